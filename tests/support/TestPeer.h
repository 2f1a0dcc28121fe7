/* SPDX-License-Identifier: Apache-2.0 */
// Test doubles for the transport tests: a loopback server that speaks the
// wire format with blocking sockets (so a test controls every byte and every
// pause), and an event sink that records what the transport posts.
#ifndef KAVRA_TESTS_SUPPORT_TESTPEER_H
#define KAVRA_TESTS_SUPPORT_TESTPEER_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion/EventSink.h"
#include "companion/Tervo.h"
#include "proto/wire/WireFormat.h"

struct ssl_st;  // OpenSSL's SSL

namespace TervoTest {

// Generous: these bound waits, never assert speed.
const int kWaitMs = 20000;

class TTestPeer;

// Listens on 127.0.0.1 (SO_REUSEADDR); port 0 picks a free port.
class TTestListener {
public:
    explicit TTestListener(uint16_t wPort = 0);
    ~TTestListener();
    bool Ok() const { return m_iFd >= 0; }
    uint16_t Port() const { return m_wPort; }
    // Null when nobody connected within iTimeoutMs.
    std::unique_ptr<TTestPeer> Accept(int iTimeoutMs = kWaitMs);
    void Close();

private:
    int m_iFd;
    uint16_t m_wPort;
};

// A free loopback port that nobody listens on (bound once, then released).
uint16_t UnusedPort();

struct TReceived {
    Kavra::Proto::Wire::TFrameHeader tHead;
    std::vector<uint8_t> vPayload;
};

// One accepted client connection, seen from the server side.
class TTestPeer {
public:
    explicit TTestPeer(int iFd);
    ~TTestPeer();

    // Reads the client's HELLO and answers with version byVersion and the
    // given heartbeat interval. False if the client's HELLO did not come.
    bool Handshake(uint32_t uHeartbeatMs = 1000, uint16_t wVersion = 1,
                   uint32_t uMaxPayload = Kavra::Proto::Wire::kDefaultMaxPayload);
    // Reads the client's HELLO only (the caller answers, or not).
    bool ReadHello(Kavra::Proto::Wire::THello* ptHello);

    // Next frame after the handshake; heartbeats are skipped unless asked
    // for. False on time-out, close or a framing error.
    bool ReadFrame(TReceived* ptFrame, int iTimeoutMs = kWaitMs, bool bKeepHeartbeats = false);
    // Next MESSAGE frame.
    bool ReadMessage(TReceived* ptFrame, int iTimeoutMs = kWaitMs);
    // Reads messages until one with the code ("LOGI") arrives, skipping up to
    // nine others (a second "LOGI", say). False when none came among ten.
    bool ReadUntil(const char* szCode, TReceived* ptFrame);
    // True when the client closed the connection within iTimeoutMs (bytes
    // that arrive meanwhile are discarded).
    bool WaitClosed(int iTimeoutMs = kWaitMs);

    bool SendRaw(const void* pData, size_t uSize);
    // The header of a "MSG_" message of uLength bytes and none of its bytes:
    // with a length over the client's limit, the client closes at once.
    bool SendHeaderOnly(uint32_t uLength);
    bool SendMessage(uint32_t uClass, uint32_t uCode, uint32_t uParam, uint32_t uStream, const void* pData,
                     uint32_t uLen);
    bool SendHello(const Kavra::Proto::Wire::THello& tHello);

    // A thread that sends a heartbeat every uIntervalMs until stopped.
    void StartHeartbeats(uint32_t uIntervalMs);
    void StopHeartbeats();

    // Shrinks the kernel's receive buffer (before the client fills it).
    void SetReceiveBuffer(int iBytes);
    // Answers the client's TLS handshake as a server with this PEM chain and
    // key; afterwards every read and send goes through TLS (Fd() still
    // reaches the raw socket). False with *pstrError when it failed.
    bool StartTls(const std::string& strCertFile, const std::string& strKeyFile, std::string* pstrError = nullptr,
                  int iTimeoutMs = kWaitMs);
    // The same with TLS 1.2 and AES-GCM only, for a test that goes on to
    // make records of its own (tests/support/TlsRecords.h) from TlsObject()
    // and the sequence numbers 1 + TlsRecordsAfterHandshake().
    bool StartTls12(const std::string& strCertFile, const std::string& strKeyFile, std::string* pstrError = nullptr);
    ::ssl_st* TlsObject() const { return m_ptSsl; }
    // Records read and written since the TLS handshake ended (StartTls12).
    uint64_t TlsRecordsAfterHandshake(bool bWritten) const { return m_auTlsRecords[bWritten ? 1 : 0]; }
    // Whether the client resumed an earlier TLS session (StartTls done).
    bool TlsResumed() const;
    void Close();
    int Fd() const { return m_iFd; }

private:
    bool FillAtLeast(size_t uWant, int iTimeoutMs);
    // One read of at most uMax bytes: > 0 bytes, 0 closed, -1 error, -2 nothing yet.
    ssize_t ReadSome(uint8_t* pbyBuf, size_t uMax);
    bool AcceptTls(const std::string& strCertFile, const std::string& strKeyFile, bool bTls12, std::string* pstrError,
                   int iTimeoutMs);

    int m_iFd;
    ::ssl_st* m_ptSsl;
    uint64_t m_auTlsRecords[2];  // {read, written} after the TLS handshake
    std::mutex m_tSslLock;  // the TLS object is used by the reader and the heartbeat thread
    std::mutex m_tWriteLock;
    std::vector<uint8_t> m_vIn;
    uint8_t m_byVersion;
    std::atomic<bool> m_bBeating;
    std::thread m_tBeatThread;
};

// Records every post; lets a test wait for one.
class TRecordingSink : public TEventSink {
public:
    TRecordingSink();
    struct TEvent {
        uint32_t uMsg;
        NET_HANDLE hNet;
    };
    // Waits until at least uCount events (uMsg, hNet) were posted; hNet 0
    // matches any handle (use it for 1127).
    bool WaitFor(uint32_t uMsg, NET_HANDLE hNet, size_t uCount = 1, int iTimeoutMs = kWaitMs);
    size_t Count(uint32_t uMsg, NET_HANDLE hNet);
    std::vector<TEvent> Events();
    size_t Total();
    // Makes later posts fail (return 0), as a full event queue would.
    void SetRefuse(bool bRefuse) { m_bRefuse.store(bRefuse); }

private:
    static int Post(TEventSink* ptSink, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);

    std::mutex m_tLock;
    std::condition_variable m_tCond;
    std::vector<TEvent> m_vEvents;
    std::atomic<bool> m_bRefuse;
};

}  // namespace TervoTest

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// What the relay's tests share beside the source double
// (tests/support/RelaySourceDouble.h): a blocking raw protocol client that
// speaks the transport's framing and the message head byte by byte,
// configuration text with cheap password hashes, and a server run in the
// test's process.
#ifndef KAVRA_TESTS_RELAY_RELAYTESTSUPPORT_H
#define KAVRA_TESTS_RELAY_RELAYTESTSUPPORT_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/Config.h"
#include "relay/Proto.h"
#include "relay/Server.h"
#include "relay/source/Source.h"
#include "tests/support/RelaySourceDouble.h"

namespace RelayTest {

using namespace Kavra::Relay;

// ---- Raw protocol client ---------------------------------------------------------

struct TMsg {
    Wire::TFrameHeader tFrame{};
    std::vector<uint8_t> vecPayload;
    Kavra::Proto::TNetMsgHead tHead{};  // when a "MSG_" payload has one
    bool bHasHead = false;
    std::string Body() const;           // after the head, up to the first NUL
    std::string Code() const;           // the frame's code as text
};

class CRawClient {
public:
    CRawClient();
    ~CRawClient();
    bool Connect(uint16_t wPort);
    // From a loopback address of 127.0.0.0/8 ("127.0.3.7").
    bool ConnectFrom(uint16_t wPort, const std::string& strFrom);
    // The HELLO exchange; false when the server's HELLO did not come.
    bool Hello(uint32_t uMaxPayload = Wire::kDefaultMaxPayload);
    bool SendRaw(const void* pData, size_t uLen);
    // A "MSG_" command: head with user, password, challenge, device, sub-type.
    bool SendCommand(const char* szCode, uint32_t uParam, const std::string& strUser = "",
                     const std::string& strPassword = "", uint32_t uChallenge = 0, const std::string& strDevId = "",
                     uint8_t bySubType = 0, const std::vector<uint8_t>& vecBody = {});
    // The next frame that is not a heartbeat; false on time-out or close.
    // Sends heartbeats meanwhile, as a live client does.
    bool Read(TMsg* ptMsg, int iTimeoutMs = kWaitMs);
    // Reads until a "MSG_" message with this code (others are kept for
    // ReadData / skipped); false when none comes.
    bool ReadMessage(const char* szCode, TMsg* ptMsg, int iTimeoutMs = kWaitMs);
    // The next "DATA" frame.
    bool ReadData(TMsg* ptMsg, int iTimeoutMs = kWaitMs);
    // True when the server closes the connection within the time (what
    // arrives meanwhile is read and dropped).
    bool WaitClosed(int iTimeoutMs = kWaitMs);
    // Logs in and returns the reply (false when none came).
    bool Login(const std::string& strUser, const std::string& strPassword, TMsg* ptReply, uint32_t uChallenge = 12345);
    void SetReceiveBuffer(int iBytes);
    void Close();
    int Fd() const { return m_iFd; }

private:
    bool Fill(size_t uWant, int iTimeoutMs);
    void BeatIfDue();

    int m_iFd = -1;
    std::vector<uint8_t> m_vecIn;
    bool m_bHandshake = false;
    std::chrono::steady_clock::time_point m_tLastSent;
};

// ---- Configuration text ------------------------------------------------------------

// A password hash of the least cost (tests only), made once per password.
std::string TestHash(const std::string& strPassword);

// TOML of a source table of the fake kind with a label.
std::string FakeSourceToml(const std::string& strTable, const std::string& strLabel, uint32_t uWidth = 352,
                           uint32_t uHeight = 288);

// ---- Server in the test's process ---------------------------------------------------

class CTestRelay {
public:
    CTestRelay();
    ~CTestRelay();
    // Parses the text and starts a server on 127.0.0.1, port 0, with the fake
    // sources. False (with the reason in Error()) when either fails.
    bool Start(const std::string& strToml, bool bStatus = false);
    // The same with the real sources (the test camera, files, URLs).
    bool StartReal(const std::string& strToml, bool bStatus = false);
    bool Reload(const std::string& strToml);
    uint16_t Port() const { return m_ptrServer->Port(); }
    // With a [tls] table the TLS listener is on 127.0.0.1 too, on this port
    // (0 before: a free one; set it to restart a relay on the same port).
    void SetTlsPort(uint16_t wPort) { m_wTlsPort = wPort; }
    uint16_t TlsPort() const { return m_ptrServer->TlsPort(); }
    uint16_t StatusPort() const { return m_ptrServer->StatusPort(); }
    CServer& Server() { return *m_ptrServer; }
    const std::string& Error() const { return m_strError; }
    void Stop();

private:
    bool StartWith(const std::string& strToml, bool bStatus, TSourceFactory fnFactory);

    std::unique_ptr<CServer> m_ptrServer;
    std::string m_strError;
    uint16_t m_wTlsPort = 0;
};

// GET of a path on a loopback port; the body, or empty on failure.
std::string HttpGet(uint16_t wPort, const std::string& strPath);
// One HTTPS exchange on a loopback port: the request sent as it is over TLS
// (1.2 or later, the server's certificate verified against strCaFile and
// 127.0.0.1), the whole answer (head and body) read until the server closes;
// empty when the connection, the handshake or the verification fails.
// uEnough > 0: the reading stops once that many bytes came (a stream that
// does not end).
std::string HttpsExchange(uint16_t wPort, const std::string& strCaFile, const std::string& strRequest,
                          size_t uEnough = 0);
// The value of one line of Prometheus text ("name{labels} value"); -1 if absent.
double Metric(const std::string& strText, const std::string& strSeries);

bool WaitFor(const std::function<bool()>& fnPred, int iTimeoutMs = kWaitMs);

}  // namespace RelayTest

#endif

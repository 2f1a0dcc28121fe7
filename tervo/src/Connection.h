// One connection handle (CConnection) and its successive TCP sessions
// (CSession): an attempt to connect, the HELLO exchange, the traffic, and the
// back-off wait before the next attempt.
//
// Threads: a connection belongs to one I/O thread (one io_context); all its
// sessions' handlers run there. Send, Close and GetPeer come from any thread
// and meet the I/O thread only under the connection's small locks.
#ifndef TERVO_SRC_CONNECTION_H
#define TERVO_SRC_CONNECTION_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>


#include "proto/wire/WireFormat.h"
#include "tervo/src/Asio.h"
#include "tervo/src/Backoff.h"
#include "tervo/src/Tls.h"
#include "tervo/src/Transport.h"

namespace Tervo {

namespace Wire = ::Kavra::Proto::Wire;

class CSession;

class CConnection : public std::enable_shared_from_this<CConnection> {
public:
    // ptTls: the trust of a TLS connection (null: plain).
    CConnection(CTervoShared& tShared, NET_HANDLE hNet, const std::string& strHost, uint16_t wPort,
                const TTlsTrustPtr& ptTls = TTlsTrustPtr());
    ~CConnection();

    NET_HANDLE Handle() const { return m_hNet; }

    // ---- any thread
    int QueueMessage(uint32_t uClass, uint32_t uCode, uint32_t uParam, const void* pData, uint32_t uLen);
    // After it returns no event of this connection is posted and no new data
    // callback begins (one that already runs may finish).
    void MarkClosed();
    // Posts the connection state that a refused post left untold (the
    // transport's housekeeping calls it). True when nothing is left to tell.
    bool RetryStateEvent();
    bool IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }
    int GetPeer(char* szAddr, uint16_t* pwPort);
    uint64_t QueuedBytes();

    // ---- the owning I/O thread, or the stopping thread once every I/O
    // thread has been joined
    void BeginAttempt(boost::asio::io_context& tCtx);
    // Ends the current session without any event; no retry follows.
    void Teardown();

    // Worker index; guarded by the transport's life lock.
    size_t m_uWorker;
    bool m_bHasWorker;

private:
    friend class CSession;

    // Session callbacks, on the I/O thread.
    void OnSessionUp(const std::shared_ptr<CSession>& ptSession, uint32_t uPeerMaxPayload, uint8_t byVersion);
    enum EEnd { END_FAILED_ATTEMPT, END_LOST, END_PROTOCOL, END_HEARTBEAT, END_STALL };
    void OnSessionEnded(const std::shared_ptr<CSession>& ptSession, bool bWasUp, EEnd eEnd);
    void ClearSendState();
    // Control frames (HELLO, heartbeat, BYE): outside the bound and the
    // connected check. False when there is no memory.
    bool AppendControl(const uint8_t* pbyFrame, size_t uSize);
    void SetPeer(const std::string& strAddr, uint16_t wPort);
    // Reports a change of state (1125 up, 1126 lost). A change the event
    // window refuses is kept and told later, coalesced: see FlushStateLocked.
    void PostStateEvent(uint32_t uMsg);
    // Under m_tEventLock: posts what the application has not been told yet.
    void FlushStateLocked();

    CTervoShared& m_tShared;
    const NET_HANDLE m_hNet;
    const std::string m_strHost;
    const uint16_t m_wPort;
    const TTlsTrustPtr m_ptTls;

    // I/O thread only.
    std::shared_ptr<CSession> m_ptSession;
    TBackoff m_tBackoff;
    bool m_bDownReported;
    uint64_t m_uUpSinceMs;  // when the current session came up

    // Send state, shared with callers of Send.
    std::mutex m_tSendLock;
    bool m_bUp;
    std::shared_ptr<CSession> m_ptUpSession;  // the session that takes messages
    std::vector<uint8_t> m_vPending;          // whole frames waiting for the writer
    uint64_t m_uQueuedBytes;                  // pending plus the writer's buffer
    bool m_bKickPosted;
    uint32_t m_uPeerMaxPayload;
    uint8_t m_byUpVersion;

    std::mutex m_tEventLock;  // posts of this connection's events versus Close
    std::atomic<bool> m_bClosed;
    // Under m_tEventLock: the state last posted (0 before the first), the
    // latest state, and the changes since the last post that are not told
    // yet (bStatePending) with whether they include a loss and an up.
    uint32_t m_uToldState;
    uint32_t m_uLatestState;
    bool m_bStatePending;
    bool m_bUntoldDown;
    bool m_bUntoldUp;
    bool m_bRetryQueued;  // in the transport's list for RetryStateEvent

    std::mutex m_tPeerLock;
    std::string m_strPeerAddr;
    uint16_t m_wPeerPort;
    bool m_bPeerKnown;
};

class CSession : public std::enable_shared_from_this<CSession> {
public:
    CSession(const std::shared_ptr<CConnection>& ptConn, boost::asio::io_context& tCtx);
    ~CSession();

    void Start();
    // Closes everything without events or retry (Close, Stop).
    void Shutdown();
    // Takes pending frames and writes them; any thread posts it, it runs on
    // the I/O thread.
    void KickWrite();
    // After the session ended: waits, then starts the connection's next attempt.
    void ScheduleRetry(uint32_t uDelayMs);

    boost::asio::io_context& Context() { return m_tCtx; }

private:
    // S_TLS: the TLS handshake (TLS connections only), before the HELLO
    // exchange of S_HANDSHAKE.
    enum EState { S_CONNECTING, S_TLS, S_HANDSHAKE, S_UP, S_DEAD };

    void OnResolved(const boost::system::error_code& tErr, const boost::asio::ip::tcp::resolver::results_type& tResults);
    void ConnectTo(const std::vector<boost::asio::ip::tcp::endpoint>& vEndpoints);
    void OnConnected(const boost::system::error_code& tErr);
    void OnTlsHandshake(const boost::system::error_code& tErr);
    // Sends our HELLO and waits for the peer's.
    void BeginHello();
    void ArmDeadline(uint32_t uMs);
    void StartRead();
    void OnRead(const boost::system::error_code& tErr, size_t uBytes);
    // False when the session ended while processing.
    bool ProcessFrames();
    bool OnHello(const Wire::TFrame& tFrame);
    void Deliver(const Wire::TFrame& tFrame, const TRouteTable* ptRoutes);
    // Room for the frame that starts at m_uStart (uNeeded bytes in all).
    bool MakeRoom(size_t uNeeded);
    void WriteSome();
    void OnWrite(const boost::system::error_code& tErr, size_t uBytes);
    uint32_t TickMs() const;
    void ArmTick();
    void OnTick();
    void SendBye(uint32_t uReason, uint32_t uDetail);
    void Fail(CConnection::EEnd eEnd, const char* szWhy);
    void CloseSocket();
    void FlushCounters();

    std::shared_ptr<CConnection> m_ptConn;
    CTervoShared& m_tShared;
    boost::asio::io_context& m_tCtx;
    boost::asio::ip::tcp::socket m_tSocket;
#if TERVO_HAVE_TLS
    std::unique_ptr<TTlsStream> m_ptTlsStream;  // over m_tSocket, for TLS connections
#endif
    boost::asio::ip::tcp::resolver m_tResolver;
    boost::asio::steady_timer m_tDeadline;
    boost::asio::steady_timer m_tTick;
    boost::asio::steady_timer m_tRetry;
    uint64_t m_uDeadlineSeq;

    EState m_eState;
    bool m_bShutdown;
    uint8_t m_byVersion;
    Wire::THeartbeat m_tHeartbeat;

    // Receive buffer: [m_uStart, m_uFill) holds bytes not yet consumed.
    std::unique_ptr<uint8_t[]> m_pbyBuf;
    size_t m_uCap;
    size_t m_uStart;
    size_t m_uFill;
    size_t m_uNeeded;

    // Writer: m_vWriting is in flight from m_uWriteOff on.
    std::vector<uint8_t> m_vWriting;
    size_t m_uWriteOff;
    bool m_bWriting;
    uint64_t m_uLastWriteMs;

    // Counted locally, added to the shared counters once per read.
    uint64_t m_uFramesIn;
    uint64_t m_uBytesIn;
    uint64_t m_uDelivered;
};

}  // namespace Tervo

#endif

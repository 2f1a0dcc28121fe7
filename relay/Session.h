/* SPDX-License-Identifier: Apache-2.0 */
// One client connection: the transport's framing (HELLO, heartbeats, BYE),
// the commands of the message head, the channels it watches and its output
// queue. Everything but the queue runs on the session's strand; sources add
// frames to the queue from their own threads under the queue's lock. It gets
// what it needs of the relay through ISessionHost (relay/SessionHost.h).
// The parts are in files of their own: Session.cpp (life), SessionRead.cpp,
// SessionAccounts.cpp, SessionChannels.cpp, SessionSubscriber.cpp and
// SessionWrite.cpp (relay/README.md).
#ifndef KAVRA_RELAY_SESSION_H
#define KAVRA_RELAY_SESSION_H

#include <stdint.h>

#include <atomic>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "relay/Config.h"
#include "relay/OutQueue.h"
#include "relay/Proto.h"
#include "relay/SessionHost.h"
#include "relay/StreamHub.h"
#include "relay/Tls.h"

namespace Kavra {
namespace Relay {

// Results in the head of the relay's replies (docs/relay.md, "Results").
enum EResult : int32_t {
    RESULT_OK = 0,
    RESULT_REFUSED = 1,       // wrong user name or password (which of them is not told)
    RESULT_RATE_LIMITED = 2,  // too many failed logins from this address: refused for a while
    RESULT_BUSY = 3,          // too many logins being checked at once: try again
    RESULT_WRONG_ROLE = 4,    // this relay does not serve that (a stream relay answering "LOGI")
    RESULT_NOT_LOGGED_IN = 5,
    RESULT_NO_CHANNEL = 6,    // no such channel for this account (or disabled, or served elsewhere)
    RESULT_BAD_REQUEST = 7,   // the message's body is malformed
    RESULT_NO_ROOM = 8        // the channel cannot be served on this connection: its key frames do not fit its queue
};

class CSession : public IStreamSubscriber,
                 public IKickedWriter,
                 public std::enable_shared_from_this<CSession> {
public:
    typedef boost::asio::strand<boost::asio::io_context::executor_type> TStrand;
    typedef std::chrono::steady_clock TClock;

    // ptrTls: the TLS context of a session that came in on the TLS listener
    // (null: plain).
    CSession(ISessionHost& tHost, boost::asio::ip::tcp::socket tSocket, TTlsContextPtr ptrTls, uint64_t uId);
    ~CSession() override;

    // Starts reading and the session's clock.
    void Start();
    // Closes now (from any thread).
    void Shutdown();
    // Closed to make room for a connection from another address (it had not
    // logged in): a BYE with reason "time-out", as at the login time-out.
    void Evict();

    uint64_t Id() const { return m_uId; }
    const std::string& Peer() const { return m_strPeer; }

    // From the server, any thread: the configuration was reloaded.
    void PostConfigChanged(const TRelayConfigPtr& ptrConfig);
    // From the server, any thread: a DVR came up or all its sources went down.
    void PostDvrState(const std::string& strDvrId, uint32_t uNumber, bool bOnline);

    // IStreamSubscriber (the source's thread, hub locked; SessionSubscriber.cpp)
    void OnStreamJoin(uint32_t uChannel, const TOutFramePtr& ptrHead, const std::vector<TOutFramePtr>& vecGop) override;
    void OnStreamHead(uint32_t uChannel, const TOutFramePtr& ptrHead) override;
    void OnStreamFrame(uint32_t uChannel, const TOutFramePtr& ptrFrame) override;
    void OnStreamFanOut(uint32_t uChannel, const TOutFramePtr& ptrFrame, CWriteKicks& tKicks) override;
    void OnStreamResend(uint32_t uChannel, const std::vector<TOutFramePtr>& vecGop) override;

private:
    enum EState { STATE_HANDSHAKE, STATE_OPEN, STATE_CLOSING, STATE_CLOSED };
    struct TWatch {
        TStreamHubPtr ptrHub;
        std::string strDvrId;
        uint32_t uChannel;
        bool bSub;      // asked for the sub stream
        bool bResent = false;         // a "FR_I" was served
        uint64_t uResentMs = 0;       // when (NowMs)
        bool bResendPending = false;  // one came sooner than kFrameRequestIntervalMs after it
    };
    // A channel the client watched that a reload took away (disabled, no
    // longer granted): it plays again by itself when a reload brings it back.
    struct TParked {
        std::string strDvrId;
        bool bSub;
    };
    typedef std::function<void(EResult)> TVerified;

    // Reading (SessionRead.cpp)
    void ReadMore();
    void OnRead(const boost::system::error_code& tErr, size_t uBytes);
    bool HandleFrames();
    bool HandleHello(const Wire::TFrame& tFrame);
    void HandleMessage(const Wire::TFrame& tFrame);
    void PauseReading() { m_bReadPaused = true; }
    void ResumeReading();

    // Accounts (SessionAccounts.cpp)
    void OnLogin(const Proto::TNetMsgHead& tHead);
    void OnDevList(const Proto::TNetMsgHead& tHead);
    // Checks an account from a head, off the network threads; fnDone runs on
    // the strand. Reading pauses meanwhile, so commands stay in order.
    void Verify(const std::string& strUser, const std::string& strPassword, TVerified fnDone);
    void OnVerdict(const TLoginVerdict& tVerdict, const std::string& strUser, const std::string& strDigest,
                   const TVerified& fnDone);
    void LoggedIn(const TAccountConfig& tAccount, const std::string& strDigest);
    const TAccountConfig* Account(const TRelayConfig& tConfig) const;
    std::string CurrentDevList(const TRelayConfig& tConfig, const TAccountConfig& tAccount);

    // Channels (SessionChannels.cpp)
    void OnOpen(const Proto::TNetMsgHead& tHead, uint32_t uParam);
    void OpenVerified(const Proto::TNetMsgHead& tHead, uint32_t uParam);
    void OnClose(uint32_t uParam);
    void OnFrameRequest(uint32_t uParam);
    // Serves the "FR_I" requests whose interval is over (from OnTick).
    void ServeFrameRequests(uint64_t uNowMs);
    void OnDeviceCommand(uint32_t uCode, const Proto::TNetMsgHead& tHead, uint32_t uParam, const uint8_t* pbyBody,
                         size_t uBodyLen);
    // The channel a message names, if this account may watch it.
    const TChannelConfig* FindChannel(const TRelayConfig& tConfig, uint32_t uCode, const std::string& strDevId,
                                      const TDvrConfig** pptDvr) const;
    void StopWatching(uint32_t uCode, const char* szWhy);
    // Starts watching a stream: the queue's channel and the hub's subscription.
    void Watch(uint32_t uCode, const TStreamHubPtr& ptrHub, const TDvrConfig& tDvr, const TChannelConfig& tChannel,
               bool bSub);
    // The queue found a channel it cannot serve: tell the client, close it.
    void Unservable(uint32_t uCode);
    // A media frame into the queue (m_mtxOut held; SessionSubscriber.cpp):
    // true when it went in and a write must take it.
    bool QueueFrame(uint32_t uChannel, const TOutFramePtr& ptrFrame);
    // After a reload: parked channels that can be watched again start again.
    void ResumeParked(const TRelayConfig& tConfig);

    // Writing (SessionWrite.cpp)
    void Reply(uint32_t uCode, uint32_t uParam, int32_t iResult, const std::string& strDevId,
               const std::string& strBody = std::string(), uint32_t uChallenge = 0);
    void SendControl(const uint8_t* pbyFrame, size_t uSize);
    void KickWriter();  // call with m_mtxOut held; posts a write when none runs
    // IKickedWriter: a write a hub's fan-out started (an I/O thread, no lock;
    // SessionSubscriber.cpp).
    void StartWrite() override;
    void DoWrite();
    void OnWrite(const boost::system::error_code& tErr, size_t uBytes);

    // Life (Session.cpp)
    void Tick();
    void OnTick();
    void ConfigChanged(const TRelayConfigPtr& ptrConfig);
    void DvrState(const std::string& strDvrId, uint32_t uNumber, bool bOnline);
    // Closes after what waits has gone out (at most kCloseFlushMs), with a
    // BYE of this reason first when the handshake was done.
    void CloseAfterFlush(uint32_t uByeReason, const char* szWhy);
    void Close(const char* szWhy, bool bFault);
    std::string Who() const;
    uint64_t NowMs() const;
    // The steady clock read coarsely (to a few milliseconds, without the
    // cost of a precise read): what the write path needs for its progress and
    // heartbeat times, once per write.
    static TClock::time_point CoarseNow();
    uint64_t CoarseNowMs() const;
    // A command code as four printable characters (szOut: 5 bytes).
    static const char* CodeText(uint32_t uCode, char szOut[5]);
    // The output queue's limits for a configuration and the client's payload limit.
    COutQueue::TLimits QueueLimits(const TRelayConfig& tConfig, uint32_t uPeerMaxPayload);
    // Resizes the input buffer and keeps the relay's count of such bytes.
    void ResizeInput(size_t uSize);

    ISessionHost& m_tHost;
    CSessionStream m_tStream;  // the socket, plain or TLS
    TStrand m_tStrand;
    boost::asio::steady_timer m_tTimer;
    const uint64_t m_uId;
    std::string m_strPeer;     // "address:port"
    std::string m_strAddress;  // the address alone (login limits)
    TClock::time_point m_tStart;

    // Set when the session starts closing: read by the login gate, whose
    // check for a client that has gone is not made.
    std::atomic<bool> m_bEnding{false};

    // Strand only
    EState m_eState = STATE_HANDSHAKE;
    uint8_t m_byVersion = 1;
    uint32_t m_uPeerHeartbeatMs = Wire::kDefaultHeartbeatMs;
    uint32_t m_uPeerMaxPayload = Wire::kMinAnnouncedPayload;
    Wire::THeartbeat m_tHeartbeat;
    std::vector<uint8_t> m_vecIn;
    size_t m_uInNeeded = 0;  // the frame being read needs this many bytes
    size_t m_uInUsed = 0;
    bool m_bReading = false;
    bool m_bReadPaused = false;
    bool m_bLoggedIn = false;
    std::string m_strUser;        // as the account has it
    std::string m_strAccountHash; // the account's hash at login: a new one ends the session
    std::string m_strDigest;      // of the credentials that logged in
    std::string m_strFailedDigest; // of the last credentials refused here
    std::string m_strListDigest;  // of the last device list sent
    std::map<uint32_t, TWatch> m_mapWatch;  // by channel code
    std::map<uint32_t, TParked> m_mapParked;  // by channel code; never one of m_mapWatch
    bool m_bWriteActive = false;
    TClock::time_point m_tLastWriteProgress;
    TClock::time_point m_tCloseDeadline;
    bool m_bFaultClose = false;  // closing for the client's fault (a time-out)
    std::vector<boost::asio::const_buffer> m_vecGather;
    std::map<uint32_t, TClock::time_point> m_mapDropLogged;

    // Under m_mtxOut (sources' threads and the strand)
    std::mutex m_mtxOut;
    COutQueue m_tOut;
    bool m_bWritePosted = false;  // a write runs or is about to
    bool m_bOutClosed = false;    // the session ended: nothing more goes in
    uint64_t m_auDropped[DROP_REASONS] = {};
};
typedef std::shared_ptr<CSession> TSessionPtr;

}  // namespace Relay
}  // namespace Kavra

#endif

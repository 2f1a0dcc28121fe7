// SPDX-License-Identifier: Apache-2.0
// A session's life: made by the server at accept, its clock, the
// configuration and DVR notices from the server, and its close. The other
// parts are in SessionRead.cpp (the socket's input and the commands),
// SessionAccounts.cpp (logins, the device list), SessionChannels.cpp (opening
// and closing streams, device commands), SessionSubscriber.cpp (frames from
// the hubs) and SessionWrite.cpp (the output queue and the socket's output).
#include "relay/Session.h"

#include <time.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "relay/Log.h"

namespace Kavra {
namespace Relay {

namespace asio = boost::asio;

// Writes the four bytes of the code, lowest first, into the caller's buffer and returns that same
// buffer, so the text lives only as long as szOut. Example: 0x54534C44 gives 0x44 'D', 0x4C 'L',
// 0x53 'S', 0x54 'T', so "DLST".
const char* CSession::CodeText(uint32_t uCode, char szOut[5])
{
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((uCode >> (8 * i)) & 0xFF);
        // Anything but printable ASCII turns into '?', so a byte such as 0x0A cannot break a log
        // line.
        szOut[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    szOut[4] = 0;
    return szOut;
}

// Media limits come from the configuration, control limits are constants. The constructor passes
// the smallest payload a peer may announce; ConfigChanged passes the peer's own, so a reload does
// not lose it.
COutQueue::TLimits CSession::QueueLimits(const TRelayConfig& tConfig, uint32_t uPeerMaxPayload)
{
    COutQueue::TLimits tLimits;
    tLimits.uMaxMediaBytes = tConfig.tLimits.uClientQueueBytes;
    tLimits.uMaxMediaPackets = tConfig.tLimits.uClientQueuePackets;
    tLimits.uMaxControlBytes = kMaxControlBytes;
    // Sessions of one host all point at the same counter, which makes the next limit a total over
    // them, unlike the control limit above.
    tLimits.puSharedControl = &m_tHost.Metrics().uControlBytes;
    tLimits.uMaxSharedControl = kMaxControlBytesTotal;
    tLimits.uPeerMaxPayload = uPeerMaxPayload;
    return tLimits;
}

// Members are initialised in the order the class declares them: m_tHost must come before the
// strand and the queue, which are made from it, and the strand before the timer. No asynchronous
// work begins here, because shared_from_this() needs an owner first; that is left to Start().
CSession::CSession(ISessionHost& tHost, asio::ip::tcp::socket tSocket, TTlsContextPtr ptrTls, uint64_t uId)
    : m_tHost(tHost),
      m_tStream(std::move(tSocket), std::move(ptrTls)),
      m_tStrand(asio::make_strand(tHost.Io())),
      m_tTimer(m_tStrand),
      m_uId(uId),
      m_tStart(TClock::now()),
      m_tOut(QueueLimits(*tHost.Config(), Wire::kMinAnnouncedPayload))
{
    boost::system::error_code tErr;
    // The peer may be gone already. The error_code form then reports it without throwing, and the
    // session goes on under the name "?".
    const asio::ip::tcp::endpoint tPeer = m_tStream.Socket().remote_endpoint(tErr);
    if (!tErr) {
        m_strAddress = tPeer.address().to_string();
        // An IPv6 address has colons of its own, so brackets keep the port apart.
        m_strPeer = (tPeer.address().is_v6() ? "[" + m_strAddress + "]" : m_strAddress) + ":" +
                    std::to_string(tPeer.port());
    } else {
        m_strAddress = m_strPeer = "?";
    }
    // Small control frames should leave at once, not wait to be merged. A failure here only costs
    // speed and is ignored.
    m_tStream.Socket().set_option(asio::ip::tcp::no_delay(true), tErr);
    const uint32_t uSendBuffer = tHost.Config()->tLimits.uSocketSendBuffer;
    // Zero leaves the system's own buffer size.
    if (uSendBuffer > 0) {
        m_tStream.Socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(uSendBuffer)), tErr);
    }
    ResizeInput(kInputBufferBytes);
    m_vecGather.reserve(kMaxGatherBuffers);
    m_tLastWriteProgress = m_tStart;
}

// The shared total is booked by capacity, not size. Code that regrows m_vecIn has to book the
// change the same way, or the total drifts. The host must outlive its sessions for this line.
CSession::~CSession() { m_tHost.Metrics().uInputBytes -= m_vecIn.capacity(); }

// Counted from the session's construction, so the handshake and login time-outs compare with it
// directly, and the time a TLS handshake takes counts towards both.
uint64_t CSession::NowMs() const
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - m_tStart).count());
}

// A cheaper clock read with coarser steps, for callers that can bear a value slightly behind
// TClock::now(). Falls back to that clock where the coarse one is absent or fails.
CSession::TClock::time_point CSession::CoarseNow()
{
#ifdef CLOCK_MONOTONIC_COARSE
    // The steady clock is CLOCK_MONOTONIC; its coarse form has the same origin.
    timespec tNow;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &tNow) == 0) {
        return TClock::time_point(std::chrono::duration_cast<TClock::duration>(
            std::chrono::seconds(tNow.tv_sec) + std::chrono::nanoseconds(tNow.tv_nsec)));
    }
#endif
    return TClock::now();
}

uint64_t CSession::CoarseNowMs() const
{
    const TClock::time_point tNow = CoarseNow();
    // m_tStart comes from the fine clock, so just after the start the coarse time can still lie
    // before it. A difference of -3 ms cast to uint64_t would be a huge age; it is given as 0.
    return tNow > m_tStart ? static_cast<uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(tNow - m_tStart).count())
                           : 0;
}

// The user name is added only after login and goes through Printable, since a client supplied it.
std::string CSession::Who() const
{
    std::string str = "session " + std::to_string(m_uId) + " " + m_strPeer;
    if (m_bLoggedIn) {
        str += " user \"" + Printable(m_strUser) + "\"";
    }
    return str;
}

// The captured ptrSelf keeps the session alive until the handler has run. Plain sessions read at
// once; TLS sessions read only after the handshake has succeeded.
void CSession::Start()
{
    auto ptrSelf = shared_from_this();
    asio::dispatch(m_tStrand, [this, ptrSelf] {
        RELAY_LOG(LOG_DEBUG, "%s: connected%s", Who().c_str(), m_tStream.IsTls() ? " (TLS)" : "");
        // The TLS handshake and then the HELLO exchange must end within the
        // handshake time-out (the session's clock closes it otherwise).
        m_tHeartbeat.Reset(NowMs(), kHeartbeatMs, Wire::kHandshakeTimeoutMs / Wire::kPeerTimeoutFactor);
        Tick();
        if (!m_tStream.IsTls()) {
            ReadMore();
            return;
        }
        m_tStream.AsyncHandshake(asio::bind_executor(m_tStrand, [this, ptrSelf](const boost::system::error_code& tErr) {
            // The clock may have closed the session during the handshake. The handler then still
            // runs, and that must not count as a TLS failure.
            if (m_eState == STATE_CLOSED) {
                return;
            }
            if (tErr) {
                m_tHost.Metrics().uTlsHandshakeFailures++;
                RELAY_LOG(LOG_INFO, "%s: TLS handshake failed: %s", Who().c_str(),
                          CSessionStream::HandshakeFailure(tErr).c_str());
                Close("TLS handshake failed", true);
                return;
            }
            m_tHost.Metrics().uTlsSessions++;
            if (m_tStream.Resumed()) {
                m_tHost.Metrics().uTlsResumed++;
            }
            ReadMore();
        }));
    });
}

// Callable from other threads: the work moves to the strand, where the session's state is changed.
void CSession::Shutdown()
{
    auto ptrSelf = shared_from_this();
    asio::dispatch(m_tStrand, [this, ptrSelf] { CloseAfterFlush(Wire::BYE_SHUTDOWN, "server stopping"); });
}

void CSession::Evict()
{
    auto ptrSelf = shared_from_this();
    asio::dispatch(m_tStrand, [this, ptrSelf] {
        m_tHost.Metrics().uSessionsDropped++;
        CloseAfterFlush(Wire::BYE_TIMEOUT, "not logged in, its address holds the most such connections: room made");
    });
}

// Arms a single wait, so the clock goes on only if OnTick calls this again. Re-arming cancels a
// wait still pending, whose handler then sees an error and does nothing, so two clocks never run
// side by side.
void CSession::Tick()
{
    m_tTimer.expires_after(std::chrono::milliseconds(kSessionTickMs));
    auto ptrSelf = shared_from_this();
    m_tTimer.async_wait(asio::bind_executor(m_tStrand, [this, ptrSelf](const boost::system::error_code& tErr) {
        // A cancel cannot recall a handler that is already queued with success, hence the state
        // check as well.
        if (!tErr && m_eState != STATE_CLOSED) {
            OnTick();
        }
    }));
}

// Runs on the strand. The checks go from the ones that end the session to the upkeep: heartbeat,
// then log lines for slow channels.
void CSession::OnTick()
{
    const TClock::time_point tNow = TClock::now();
    const uint64_t uNowMs = NowMs();
    const TRelayConfigPtr ptrConfig = m_tHost.Config();
    // While closing, only the deadline still matters; the other time-outs no longer apply.
    if (m_eState == STATE_CLOSING) {
        if (tNow >= m_tCloseDeadline) {
            Close("closed (queue not drained)", false);
            return;
        }
        Tick();
        return;
    }
    if (m_eState == STATE_HANDSHAKE && uNowMs >= Wire::kHandshakeTimeoutMs) {
        RELAY_LOG(LOG_INFO, "%s: dropped: no HELLO within %u ms", Who().c_str(), Wire::kHandshakeTimeoutMs);
        Close("no HELLO", true);
        return;
    }
    // With reading paused the relay itself takes no input, so the client is not blamed for
    // silence. The heartbeat check below makes the same exception.
    if (!m_bLoggedIn && !m_bReadPaused && uNowMs >= ptrConfig->tLimits.uLoginTimeoutMs) {
        RELAY_LOG(LOG_INFO, "%s: dropped: not logged in within %u ms", Who().c_str(),
                  ptrConfig->tLimits.uLoginTimeoutMs);
        CloseAfterFlush(Wire::BYE_TIMEOUT, "login time-out");
        return;
    }
    ServeFrameRequests(uNowMs);
    if (m_eState == STATE_OPEN && !m_bReadPaused && m_tHeartbeat.PeerDead(uNowMs)) {
        RELAY_LOG(LOG_INFO, "%s: dropped: nothing received for %u ms", Who().c_str(), m_tHeartbeat.PeerTimeoutMs());
        CloseAfterFlush(Wire::BYE_TIMEOUT, "heartbeat time-out");
        return;
    }
    // Must precede the stall test: a large TLS write can be moving slowly without having
    // completed, and would otherwise look stuck.
    if (m_bWriteActive && m_tStream.TookBytesSinceAsked()) {
        m_tLastWriteProgress = tNow;  // a TLS write's records went out in part
    }
    if (m_bWriteActive && tNow - m_tLastWriteProgress > std::chrono::milliseconds(ptrConfig->tLimits.uWriteStallMs)) {
        RELAY_LOG(LOG_WARN, "%s: dropped: took no bytes for %u ms", Who().c_str(), ptrConfig->tLimits.uWriteStallMs);
        // Closed without a BYE, which would only queue behind the bytes the client is not taking.
        Close("not reading", true);
        return;
    }
    // A beat is made only for an empty queue, since any queued frame proves life just as well. The
    // lock covers just that look and is released before SendControl.
    if (m_eState == STATE_OPEN && m_tHeartbeat.SendDue(uNowMs)) {
        bool bIdle;
        {
            std::lock_guard<std::mutex> tLock(m_mtxOut);
            bIdle = m_tOut.Empty();
        }
        if (bIdle) {
            uint8_t abyBeat[Wire::kHeaderSize];
            Wire::EncodeHeartbeatFrame(m_byVersion, abyBeat);
            SendControl(abyBeat, sizeof(abyBeat));
        }
        m_tHeartbeat.OnSent(uNowMs);  // a queued frame will go out as well
    }
    // One line per channel that dropped frames, at most every few seconds.
    for (auto& tWatch : m_mapWatch) {
        bool bDropping;
        uint64_t uDropped;
        {
            std::lock_guard<std::mutex> tLock(m_mtxOut);
            bDropping = m_tOut.IsDropping(tWatch.first);
            // Counted by cause over the whole session, not for this channel alone.
            uDropped = m_auDropped[DROP_SLOW_CLIENT];
        }
        if (!bDropping) {
            continue;
        }
        auto itLogged = m_mapDropLogged.find(tWatch.first);
        if (itLogged == m_mapDropLogged.end() ||
            tNow - itLogged->second >= std::chrono::milliseconds(kDropLogIntervalMs)) {
            m_mapDropLogged[tWatch.first] = tNow;
            RELAY_LOG(LOG_WARN, "%s: too slow for %s: frames dropped up to the next key frame (%llu so far)",
                      Who().c_str(), tWatch.second.ptrHub->Key().Name().c_str(),
                      static_cast<unsigned long long>(uDropped));
        }
    }
    // Should SendControl above have closed the session, this last wait ends at the state check in
    // Tick.
    Tick();
}

// Posted, never run inline, so the caller is not re-entered by ConfigChanged, which itself calls
// back into the host. Sessions not in STATE_OPEN by then skip it.
void CSession::PostConfigChanged(const TRelayConfigPtr& ptrConfig)
{
    auto ptrSelf = shared_from_this();
    asio::post(m_tStrand, [this, ptrSelf, ptrConfig] {
        if (m_eState == STATE_OPEN) {
            ConfigChanged(ptrConfig);
        }
    });
}

// Applies a reload in steps: queue limits, account, watched channels, device list. Each later step
// relies on the account still being valid.
void CSession::ConfigChanged(const TRelayConfigPtr& ptrConfig)
{
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        m_tOut.SetLimits(QueueLimits(*ptrConfig, m_uPeerMaxPayload));
    }
    if (!m_bLoggedIn) {
        return;
    }
    const TAccountConfig* ptAccount = Account(*ptrConfig);
    // Ends the session when the account is gone, when its stored hash differs from the one kept
    // for this session, or when a stream connection has no channel watched or parked and so
    // nothing left to serve.
    if (ptAccount == nullptr || ptAccount->strPasswordHash != m_strAccountHash ||
        (ptrConfig->eRole == ROLE_STREAM && m_mapWatch.empty() && m_mapParked.empty())) {
        RELAY_LOG(LOG_INFO, "%s: ended: %s", Who().c_str(),
                  ptAccount == nullptr ? "the account is gone" : "the account changed");
        // Queued before the BYE, so the client hears of the ending before the connection goes.
        Reply(Proto::kCodeCdsc, 0, RESULT_OK, "");
        CloseAfterFlush(Wire::BYE_NORMAL, "session ended by the configuration");
        return;
    }
    // Channels it may no longer watch, or whose stream is now another hub.
    std::vector<uint32_t> vecGone;
    std::vector<uint32_t> vecMoved;
    // Only collects codes. StopWatching may take entries out of m_mapWatch, which would upset this
    // loop.
    for (auto& tEntry : m_mapWatch) {
        const TDvrConfig* ptDvr = nullptr;
        const TChannelConfig* ptChannel = FindChannel(*ptrConfig, tEntry.first, tEntry.second.strDvrId, &ptDvr);
        TStreamHubPtr ptrHub;
        // ptDvr may be used only when a channel was found. A missing channel, a DVR not served
        // here and a missing hub all leave ptrHub null and count as gone.
        if (ptChannel != nullptr && ptDvr->ServedHere()) {
            ptrHub = m_tHost.FindHub(ptDvr->strId, ptChannel->uNumber, tEntry.second.bSub);
        }
        if (!ptrHub) {
            vecGone.push_back(tEntry.first);
        } else if (ptrHub != tEntry.second.ptrHub) {
            vecMoved.push_back(tEntry.first);
        }
    }
    for (uint32_t uCode : vecGone) {
        // Kept, to play again by itself when a reload brings it back; the
        // client hears that its view ended ("OPEN" refused: 103 with 0).
        const TWatch tWatch = m_mapWatch[uCode];
        // tWatch is a copy because this call may erase the map entry, while its DVR identifier is
        // still needed below.
        StopWatching(uCode, "no longer configured for this account");
        m_mapParked[uCode] = TParked{tWatch.strDvrId, tWatch.bSub};
        Reply(Proto::kCodeOpen, uCode, RESULT_NO_CHANNEL, tWatch.strDvrId);
    }
    ResumeParked(*ptrConfig);
    for (uint32_t uCode : vecMoved) {
        TWatch& tWatch = m_mapWatch[uCode];
        // Leave the old hub first, so that its frames stop before the channel is opened afresh for
        // the new one.
        tWatch.ptrHub->Unsubscribe(shared_from_this());
        const TDvrConfig* ptDvr = nullptr;
        const TChannelConfig* ptChannel = FindChannel(*ptrConfig, uCode, tWatch.strDvrId, &ptDvr);
        tWatch.ptrHub = m_tHost.FindHub(ptDvr->strId, ptChannel->uNumber, tWatch.bSub);
        {
            std::lock_guard<std::mutex> tLock(m_mtxOut);
            // Closing and reopening starts the channel anew in the queue. It happens before
            // Subscribe, so the new hub's first frames find an open channel.
            m_tOut.CloseChannel(uCode);
            m_tOut.OpenChannel(uCode);
        }
        RELAY_LOG(LOG_INFO, "%s: %s has a new source", Who().c_str(), tWatch.ptrHub->Key().Name().c_str());
        tWatch.ptrHub->Subscribe(shared_from_this());
    }
    if (ptrConfig->eRole == ROLE_STREAM) {
        return;  // no device list on a stream connection
    }
    // CurrentDevList renews m_strListDigest as it runs, so the old value has to be copied first.
    // Its result is not needed here.
    const std::string strOld = m_strListDigest;
    CurrentDevList(*ptrConfig, *ptAccount);
    // An unrelated reload leaves the digest equal and the client hears nothing.
    if (!DigestsEqual(strOld, m_strListDigest)) {
        RELAY_LOG(LOG_INFO, "%s: its device list changed", Who().c_str());
        Reply(Proto::kCodeDrcf, 0, RESULT_OK, "");
    }
}

// The identifier is captured by value, as the caller's string may be gone when the handler runs.
void CSession::PostDvrState(const std::string& strDvrId, uint32_t uNumber, bool bOnline)
{
    auto ptrSelf = shared_from_this();
    asio::post(m_tStrand, [this, ptrSelf, strDvrId, uNumber, bOnline] {
        if (m_eState == STATE_OPEN) {
            DvrState(strDvrId, uNumber, bOnline);
        }
    });
}

// Judged by the configuration in force when this runs, not when it was posted, so a client hears
// only of DVRs its account is granted at that time.
void CSession::DvrState(const std::string& strDvrId, uint32_t uNumber, bool bOnline)
{
    const TRelayConfigPtr ptrConfig = m_tHost.Config();
    const TAccountConfig* ptAccount = Account(*ptrConfig);
    if (ptAccount == nullptr || ptrConfig->eRole == ROLE_STREAM || !ptrConfig->Grants(*ptAccount, strDvrId)) {
        return;
    }
    // The list says which DVRs are online: the client that asks again
    // ("DLST") sees the new state.
    Reply(bOnline ? Proto::kCodeDvlg : Proto::kCodeDvds, uNumber, RESULT_OK, strDvrId);
}

// The orderly close: queue a BYE, stop the channels and let the output drain before Close ends the
// socket. A second call does nothing.
void CSession::CloseAfterFlush(uint32_t uByeReason, const char* szWhy)
{
    // Relies on STATE_CLOSING and STATE_CLOSED being ordered after the other states.
    if (m_eState >= STATE_CLOSING) {
        return;
    }
    if (m_eState == STATE_OPEN) {
        uint8_t abyBye[Wire::kHeaderSize];
        Wire::EncodeByeFrame(m_byVersion, uByeReason, 0, abyBye);
        SendControl(abyBye, sizeof(abyBye));
    }
    if (m_eState == STATE_CLOSED) {
        return;  // SendControl closed it
    }
    RELAY_LOG(LOG_DEBUG, "%s: closing: %s", Who().c_str(), szWhy);
    // Remembered for Close, which is later called with bFault false: a heartbeat time-out still
    // counts as a dropped session.
    m_bFaultClose = uByeReason == Wire::BYE_TIMEOUT;
    m_eState = STATE_CLOSING;
    m_bEnding = true;
    m_tCloseDeadline = TClock::now() + std::chrono::milliseconds(kCloseFlushMs);
    for (auto it = m_mapWatch.begin(); it != m_mapWatch.end();) {
        const uint32_t uCode = it->first;
        // Step on first: StopWatching may erase the entry, and erasing from a std::map leaves the
        // other iterators valid.
        ++it;
        StopWatching(uCode, szWhy);
    }
    std::lock_guard<std::mutex> tLock(m_mtxOut);
    // With nothing queued and no write running, no write completion will come to finish the close.
    // It is posted because Close locks m_mtxOut, which is held here; a direct call would deadlock.
    if (m_tOut.Empty() && !m_bWriteActive) {
        auto ptrSelf = shared_from_this();
        asio::post(m_tStrand, [this, ptrSelf] { Close("closed", false); });
    }
}

// The final close, without waiting for output. Needs a living owner, as it calls
// shared_from_this(), so it cannot run from the destructor.
void CSession::Close(const char* szWhy, bool bFault)
{
    if (m_eState == STATE_CLOSED) {
        return;
    }
    const bool bWasLoggedIn = m_bLoggedIn;
    // Set before anything is torn down, so a nested call or a handler woken by the teardown sees
    // it and returns.
    m_eState = STATE_CLOSED;
    m_bEnding = true;
    for (auto& tEntry : m_mapWatch) {
        tEntry.second.ptrHub->Unsubscribe(shared_from_this());
        m_tHost.Metrics().uChannelsWatched--;
    }
    m_mapWatch.clear();
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        // Set under the output lock, so other threads that use the queue see it as soon as they
        // hold that lock.
        m_bOutClosed = true;
    }
    boost::system::error_code tIgnored;
    m_tTimer.cancel();
    // Errors are ignored, as the peer may have gone first. Closing makes pending socket operations
    // end with an error, and their handlers let go of the session.
    m_tStream.Socket().shutdown(asio::ip::tcp::socket::shutdown_both, tIgnored);
    m_tStream.Socket().close(tIgnored);
    if (bWasLoggedIn) {
        m_tHost.Metrics().uSessionsLoggedIn--;
    }
    if (bFault || m_bFaultClose) {
        m_tHost.Metrics().uSessionsDropped++;
    }
    RELAY_LOG(bWasLoggedIn ? LOG_INFO : LOG_DEBUG, "%s: disconnected (%s)", Who().c_str(), szWhy);
    // Comes last because the host gives up its own reference here; afterwards only the references
    // held by running or queued handlers keep the session alive.
    m_tHost.RemoveSession(this);
}

}  // namespace Relay
}  // namespace Kavra

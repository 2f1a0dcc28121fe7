// SPDX-License-Identifier: Apache-2.0
#include "tervo/src/Connection.h"

#include <string.h>

#include <new>
#include <random>

#include "tervo/src/Link.h"
#include "tervo/src/Trace.h"

namespace Tervo {

namespace asio = boost::asio;

namespace {

const size_t kPendingKeepCapacity = 64u * 1024u;   // a drained send buffer keeps this much

// A seed of the back-off's jitter that differs between processes started at
// the same moment on many machines, not only between handles.
uint64_t BackoffSeed(NET_HANDLE hNet)
{
    // The multiplication by a large odd number spreads neighbouring handle numbers over the 64
    // bits before the clock is mixed in.
    uint64_t uSeed = (static_cast<uint64_t>(hNet) * 0x9E3779B97F4A7C15ull) ^ NowMs();
    try {
        std::random_device tDevice;
        uSeed ^= (static_cast<uint64_t>(tDevice()) << 32) | tDevice();
    } catch (...) {
        // No entropy source: the clock and the handle still differ.
    }
    return uSeed;
}

}  // namespace

CConnection::CConnection(CTervoShared& tShared, NET_HANDLE hNet, const std::string& strHost, uint16_t wPort,
                         const TTlsTrustPtr& ptTls)
    : m_uWorker(0),
      m_bHasWorker(false),
      m_tShared(tShared),
      m_hNet(hNet),
      m_strHost(strHost),
      m_wPort(wPort),
      m_ptTls(ptTls),
      m_tBackoff(tShared.tOptions.uBackoffInitialMs, tShared.tOptions.uBackoffMaxMs, BackoffSeed(hNet),
                 tShared.tOptions.uUnreachedRetryMs),
      m_bDownReported(false),
      m_uUpSinceMs(0),
      m_bUp(false),
      m_uQueuedBytes(0),
      m_bKickPosted(false),
      m_uPeerMaxPayload(0),
      m_byUpVersion(static_cast<uint8_t>(Wire::kVersion1)),
      m_bClosed(false),
      m_uToldState(0),
      m_uLatestState(0),
      m_bStatePending(false),
      m_bUntoldDown(false),
      m_bUntoldUp(false),
      m_bRetryQueued(false),
      m_strPeerAddr(strHost),
      m_wPeerPort(wPort),
      m_bPeerKnown(strHost.size() < 64)
{
}

CConnection::~CConnection() {}

int CConnection::QueueMessage(uint32_t uClass, uint32_t uCode, uint32_t uParam, const void* pData, uint32_t uLen)
{
    std::lock_guard<std::mutex> tGuard(m_tSendLock);
    if (IsClosed()) {
        return TERVO_E_NO_HANDLE;
    }
    if (!m_bUp || !m_ptUpLink) {
        m_tShared.Count(STAT_SEND_NOT_CONNECTED);
        return TERVO_E_NOT_CONNECTED;
    }
    if (uLen > m_uPeerMaxPayload) {
        m_tShared.Count(STAT_SEND_TOO_LARGE);
        return TERVO_E_TOO_LARGE;
    }
    const uint64_t uFrameSize = Wire::kHeaderSize + static_cast<uint64_t>(uLen);
    if (uFrameSize > m_tShared.tOptions.uSendQueueBytes) {
        // Could never fit in the queue.
        m_tShared.Count(STAT_SEND_TOO_LARGE);
        return TERVO_E_TOO_LARGE;
    }
    if (m_uQueuedBytes + uFrameSize > m_tShared.tOptions.uSendQueueBytes) {
        m_tShared.Count(STAT_SEND_QUEUE_FULL);
        return TERVO_E_QUEUE_FULL;
    }
    const size_t uOffset = m_vPending.size();
    try {
        m_vPending.resize(uOffset + static_cast<size_t>(uFrameSize));
    } catch (const std::bad_alloc&) {
        return TERVO_E_NO_MEMORY;
    }
    Wire::EncodeMessageHeader(m_byUpVersion, uClass, uCode, uParam, 0, uLen, m_vPending.data() + uOffset);
    if (uLen > 0) {
        memcpy(m_vPending.data() + uOffset + Wire::kHeaderSize, pData, uLen);
    }
    m_uQueuedBytes += uFrameSize;
    m_tShared.RaisePeak(m_uQueuedBytes);
    if (!m_bKickPosted) {
        try {
            std::shared_ptr<CLink> ptLink = m_ptUpLink;
            asio::post(ptLink->Context(), [ptLink]() { ptLink->KickWrite(); });
            m_bKickPosted = true;
        } catch (const std::bad_alloc&) {
            // The frame stays queued; the link's next tick writes it.
        }
    }
    return TERVO_OK;
}

// Once this returns, the state events and the queue push in Deliver do nothing more for the
// handle, because they test the flag under this same lock. A purge of the receive queue must
// therefore come after it.
void CConnection::MarkClosed()
{
    std::lock_guard<std::mutex> tGuard(m_tEventLock);
    m_bClosed.store(true, std::memory_order_release);
}

// Records the change first and then tries to tell it, so a refused post loses nothing.
// m_bRetryQueued keeps repeated changes from queuing the same connection several times.
void CConnection::PostStateEvent(uint32_t uMsg)
{
    std::lock_guard<std::mutex> tGuard(m_tEventLock);
    if (IsClosed()) {
        return;
    }
    m_uLatestState = uMsg;
    m_bStatePending = true;
    m_bUntoldDown = m_bUntoldDown || uMsg == WM_TERVO_DISCONNECTED;
    m_bUntoldUp = m_bUntoldUp || uMsg == WM_TERVO_CONNECTED;
    FlushStateLocked();
    if (m_bStatePending && !m_bRetryQueued) {
        m_bRetryQueued = m_tShared.QueueEventRetry(shared_from_this());
    }
}

// Second try for a state event the window refused. Returns true when nothing is left to tell,
// which includes a handle closed in the meantime.
bool CConnection::RetryStateEvent()
{
    std::lock_guard<std::mutex> tGuard(m_tEventLock);
    // Cleared before the flush, because this retry is used up and a new refusal has to be able to
    // queue another.
    m_bRetryQueued = false;
    if (IsClosed()) {
        return true;
    }
    FlushStateLocked();
    if (m_bStatePending) {
        m_bRetryQueued = m_tShared.QueueEventRetry(shared_from_this());
    }
    return !m_bStatePending;
}

// A state change is never lost: while the window refuses posts (a full
// queue of an application that does not dispatch), the changes of one handle
// collapse into what takes the application from the state it was told last
// to the current one, in order:
//   told up,   then lost (and maybe up and lost again)  -> 1126
//   told up,   then lost and up again (any number)      -> 1126, 1125: the
//              session was replaced, and the SDK must log in again
//   told lost, then up (and maybe lost and up again)    -> 1125
//   told lost, then up and lost again                   -> nothing: the
//              application already knows the connection is down
// A change that repeats the told state without the opposite in between (up
// again after Stop and Start) is posted as it is.
void CConnection::FlushStateLocked()
{
    // The caller holds m_tEventLock. Example: told 1125, then lost and up again while posts were
    // refused. The first pass posts 1126 and sets the told state to it; the second finds no untold
    // loss, posts 1125 and ends the loop.
    while (m_bStatePending) {
        uint32_t uNext;
        if (m_uLatestState == WM_TERVO_CONNECTED) {
            uNext = (m_uToldState == WM_TERVO_CONNECTED && m_bUntoldDown) ? WM_TERVO_DISCONNECTED : WM_TERVO_CONNECTED;
        } else {
            // Zero means there is nothing to post: the application was told of a loss and never
            // heard of the connection that came and went since.
            uNext = (m_uToldState == WM_TERVO_DISCONNECTED && m_bUntoldUp) ? 0 : WM_TERVO_DISCONNECTED;
        }
        if (uNext != 0) {
            // A refusal leaves the flags and the told state untouched, so the retry resumes at
            // this very event. If 1126 went out and 1125 was refused, only 1125 remains.
            if (!m_tShared.PostEvent(uNext, m_hNet)) {
                return;
            }
            m_uToldState = uNext;
            if (uNext != m_uLatestState) {
                // The loss of a replaced session is told; its successor follows.
                m_bUntoldDown = false;
                // The successor is up but untold. If it is lost before 1125 gets through, this
                // flag makes the next pass post nothing instead of a second 1126.
                m_bUntoldUp = true;
                continue;
            }
        }
        m_bStatePending = false;
        m_bUntoldDown = false;
        m_bUntoldUp = false;
    }
}

// szAddr must have room for 64 bytes. A longer name is refused rather than cut, and both outputs
// are then left untouched. Until a socket has connected, the answer is the host and port given at
// construction.
int CConnection::GetPeer(char* szAddr, uint16_t* pwPort)
{
    std::lock_guard<std::mutex> tGuard(m_tPeerLock);
    if (!m_bPeerKnown || m_strPeerAddr.size() >= 64) {
        return TERVO_E_NOT_CONNECTED;
    }
    memcpy(szAddr, m_strPeerAddr.c_str(), m_strPeerAddr.size() + 1);
    *pwPort = m_wPeerPort;
    return TERVO_OK;
}

void CConnection::SetPeer(const std::string& strAddr, uint16_t wPort)
{
    std::lock_guard<std::mutex> tGuard(m_tPeerLock);
    m_strPeerAddr = strAddr;
    m_wPeerPort = wPort;
    m_bPeerKnown = true;
}

uint64_t CConnection::QueuedBytes()
{
    std::lock_guard<std::mutex> tGuard(m_tSendLock);
    return m_uQueuedBytes;
}

void CConnection::BeginAttempt(asio::io_context& tCtx)
{
    if (IsClosed()) {
        return;
    }
    if (m_ptLink) {
        m_ptLink->Shutdown();
    }
    m_ptLink = std::make_shared<CLink>(shared_from_this(), tCtx);
    m_ptLink->Start();
}

void CConnection::Teardown()
{
    if (m_ptLink) {
        m_ptLink->Shutdown();
        m_ptLink.reset();
    }
    ClearSendState();
    m_tBackoff.Reset();
}

void CConnection::ClearSendState()
{
    std::lock_guard<std::mutex> tGuard(m_tSendLock);
    m_bUp = false;
    m_ptUpLink.reset();
    m_vPending.clear();
    if (m_vPending.capacity() > kPendingKeepCapacity) {
        std::vector<uint8_t>().swap(m_vPending);
    }
    m_uQueuedBytes = 0;
    m_bKickPosted = false;
}

// Queues a protocol frame without the up test or the size limit, so a HELLO or heartbeat gets
// through even when messages fill the queue. The bytes are still counted, because OnWrite later
// subtracts the whole batch. It does not start a write: the caller follows with KickWrite.
bool CConnection::AppendControl(const uint8_t* pbyFrame, size_t uSize)
{
    std::lock_guard<std::mutex> tGuard(m_tSendLock);
    try {
        m_vPending.insert(m_vPending.end(), pbyFrame, pbyFrame + uSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_uQueuedBytes += uSize;
    return true;
}

void CConnection::OnLinkUp(const std::shared_ptr<CLink>& ptLink, uint32_t uPeerMaxPayload,
                              uint8_t byVersion)
{
    {
        std::lock_guard<std::mutex> tGuard(m_tSendLock);
        m_bUp = true;
        m_byUpVersion = byVersion;
        m_ptUpLink = ptLink;
        m_uPeerMaxPayload = uPeerMaxPayload;
    }
    m_bDownReported = false;
    m_uUpSinceMs = NowMs();
    m_tShared.Count(STAT_UP);
    char szPeer[64] = "";
    uint16_t wPort = 0;
    GetPeer(szPeer, &wPort);
    TERVO_INFO("connection %u up [%s:%u]", m_hNet, szPeer, static_cast<unsigned>(wPort));
    // Messages of the TCP connection before this one still waiting for Recv
    // belong to a session that the SDK replaces by logging in again on this
    // 1125: they are dropped rather than handed out in front of (and as if
    // from) the new session. The HELLO was the first frame of this link, so
    // nothing of it waits yet.
    const size_t uStale = m_tShared.tRecvQueue.Purge(m_hNet);
    if (uStale > 0) {
        TERVO_INFO("connection %u: %llu messages of its previous connection dropped", m_hNet,
                   static_cast<unsigned long long>(uStale));
    }
    PostStateEvent(WM_TERVO_CONNECTED);
}

void CConnection::OnLinkEnded(const std::shared_ptr<CLink>& ptLink, bool bWasUp, EEnd eEnd)
{
    if (ptLink != m_ptLink) {
        return;
    }
    ClearSendState();
    m_tShared.Count(bWasUp ? STAT_LOST : STAT_ATTEMPT_FAILED);
    if (IsClosed()) {
        return;
    }
    // 1126 marks each fall from up to down, and the first failed attempt of
    // a handle that has never been up since Connect; failed retries after
    // that stay quiet until the connection has been up again.
    if (bWasUp || !m_bDownReported) {
        m_bDownReported = true;
        PostStateEvent(WM_TERVO_DISCONNECTED);
    }
    // A server that was not reached is tried again soon: a refusal costs it
    // nothing. It also ends the run of connections that a server accepted
    // and broke: the server went away (a restart, an outage), so the next
    // loss starts the schedule again. Otherwise only a connection that stayed
    // up restarts the schedule: a server that keeps accepting and breaking
    // goes on with the growing delays.
    if (eEnd == END_UNREACHED) {
        m_tBackoff.Reset();
        ptLink->ScheduleRetry(m_tBackoff.NextUnreached());
        return;
    }
    if (bWasUp && NowMs() - m_uUpSinceMs >= m_tShared.tOptions.uHealthyUpMs) {
        m_tBackoff.Reset();
    }
    ptLink->ScheduleRetry(m_tBackoff.Next());
}

}  // namespace Tervo

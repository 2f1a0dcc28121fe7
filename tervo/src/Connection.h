/* SPDX-License-Identifier: Apache-2.0 */
// One connection handle (CConnection): what outlives each TCP connection of
// the handle (its send queue, the state told to the application, the peer's
// address, the back-off schedule). Each TCP connection in turn is a link
// (CLink, tervo/src/Link.h).
//
// Threads: a connection belongs to one I/O thread (one io_context); all its
// links' handlers run there. Send, Close and GetPeer come from any thread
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

class CLink;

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
    // Ends the current link without any event; no retry follows.
    void Teardown();

    // Worker index; guarded by the transport's life lock.
    size_t m_uWorker;
    bool m_bHasWorker;

    // ---- what its link uses of it, on the I/O thread
    CTervoShared& Shared() { return m_tShared; }
    const std::string& Host() const { return m_strHost; }
    uint16_t Port() const { return m_wPort; }
    // The trust its links verify the server with; null for a plain connection.
    const TTlsTrustPtr& Tls() const { return m_ptTls; }
    // Which of the host name's addresses an attempt tries first: each attempt
    // the next one, so that a name with several addresses (several relays of
    // one site) is tried in turn when the connection comes back.
    size_t NextFirstAddress() { return m_uAddressTurn++; }
    // Whether the application was told that the connection is down since it
    // was last up.
    bool DownReported() const { return m_bDownReported; }
    // END_UNREACHED: the attempt ended before a TCP connection was made
    // (refused, connect time-out, no address); END_FAILED_ATTEMPT: the
    // server accepted, and the HELLO exchange did not complete.
    enum EEnd { END_UNREACHED, END_FAILED_ATTEMPT, END_LOST, END_PROTOCOL, END_HEARTBEAT, END_STALL };
    void OnLinkUp(const std::shared_ptr<CLink>& ptLink, uint32_t uPeerMaxPayload, uint8_t byVersion);
    void OnLinkEnded(const std::shared_ptr<CLink>& ptLink, bool bWasUp, EEnd eEnd);
    // Control frames (HELLO, heartbeat, BYE): outside the bound and the
    // connected check. False when there is no memory.
    bool AppendControl(const uint8_t* pbyFrame, size_t uSize);
    void SetPeer(const std::string& strAddr, uint16_t wPort);
    // The writer's turn: clears the posted kick and, unless the link is still
    // writing (bWriting) or nothing waits, swaps the waiting frames into
    // *pvWriting (an empty buffer). False when nothing was taken.
    bool TakePending(bool bWriting, std::vector<uint8_t>* pvWriting)
    {
        std::lock_guard<std::mutex> tGuard(m_tSendLock);
        m_bKickPosted = false;
        if (bWriting || m_vPending.empty()) {
            return false;
        }
        pvWriting->swap(m_vPending);
        return true;
    }
    // The writer's buffer of uDone bytes is out.
    void OnWritten(uint64_t uDone)
    {
        std::lock_guard<std::mutex> tGuard(m_tSendLock);
        m_uQueuedBytes = m_uQueuedBytes > uDone ? m_uQueuedBytes - uDone : 0;
    }
    // Whether frames wait for the writer.
    bool HasPending()
    {
        std::lock_guard<std::mutex> tGuard(m_tSendLock);
        return !m_vPending.empty();
    }
    // Queues a received "MSG_" message for Recv; false (and nothing queued)
    // once the connection is closed. Under the event lock, so that Close
    // (mark, then purge) never leaves a message of a closed handle behind.
    bool PushMessage(uint32_t uCode, uint32_t uParam, const uint8_t* pbyPayload, uint32_t uLength,
                     CRecvQueue::EPush* pePush)
    {
        std::lock_guard<std::mutex> tGuard(m_tEventLock);
        if (IsClosed()) {
            return false;
        }
        *pePush = m_tShared.tRecvQueue.Push(m_hNet, uCode, uParam, pbyPayload, uLength);
        return true;
    }

private:
    void ClearSendState();
    // Reports a change of state (1125 up, 1126 lost). A change the event
    // window refuses is kept and told later, coalesced: see FlushStateLocked.
    void PostStateEvent(uint32_t uMsg);
    // Under m_tEventLock: posts what the application has not been told yet.
    void FlushStateLocked();

    CTervoShared& m_tShared;
    const NET_HANDLE m_hNet;
    const std::string m_strHost;
    size_t m_uAddressTurn = 0;  // I/O thread only
    const uint16_t m_wPort;
    const TTlsTrustPtr m_ptTls;

    // I/O thread only.
    std::shared_ptr<CLink> m_ptLink;
    TBackoff m_tBackoff;
    bool m_bDownReported;
    uint64_t m_uUpSinceMs;  // when the current link came up

    // Send state, shared with callers of Send.
    std::mutex m_tSendLock;
    bool m_bUp;
    std::shared_ptr<CLink> m_ptUpLink;        // the link that takes messages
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

}  // namespace Tervo

#endif

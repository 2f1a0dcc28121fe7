// SPDX-License-Identifier: Apache-2.0
// A session as a stream's subscriber: the hubs hand it heads and frames on
// their sources' threads, with the hub's lock held; they go into the output
// queue under the session's output lock (hub lock first, then output lock).
// A frame of a hub's fan-out does not post a write of its own: the session
// adds its writer to the hub's kicks (relay/WriteKicks.h), once, when no write
// is posted or under way. A channel the queue finds it cannot serve is
// reported on the strand.
#include "relay/Session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace Kavra {
namespace Relay {

void CSession::OnStreamJoin(uint32_t uChannel, const TOutFramePtr& ptrHead, const std::vector<TOutFramePtr>& vecGop)
{
    std::lock_guard<std::mutex> tLock(m_mtxOut);
    if (m_bOutClosed) {
        return;
    }
    m_tOut.Join(uChannel, ptrHead, vecGop);
    if (!m_tOut.Empty()) {
        KickWriter();
    }
}

void CSession::OnStreamResend(uint32_t uChannel, const std::vector<TOutFramePtr>& vecGop)
{
    std::lock_guard<std::mutex> tLock(m_mtxOut);
    if (m_bOutClosed) {
        return;
    }
    if (m_tOut.Resend(uChannel, vecGop) > 0) {
        KickWriter();
    }
}

void CSession::OnStreamHead(uint32_t uChannel, const TOutFramePtr& ptrHead)
{
    std::lock_guard<std::mutex> tLock(m_mtxOut);
    if (m_bOutClosed) {
        return;
    }
    if (m_tOut.PushHead(uChannel, ptrHead) == COutQueue::PUSH_QUEUED) {
        KickWriter();
    }
}

void CSession::OnStreamFrame(uint32_t uChannel, const TOutFramePtr& ptrFrame)
{
    std::lock_guard<std::mutex> tLock(m_mtxOut);
    if (QueueFrame(uChannel, ptrFrame)) {
        KickWriter();
    }
}

void CSession::OnStreamFanOut(uint32_t uChannel, const TOutFramePtr& ptrFrame, CWriteKicks& tKicks)
{
    std::lock_guard<std::mutex> tLock(m_mtxOut);
    // A write posted or under way takes the frame from the queue: no kick.
    if (QueueFrame(uChannel, ptrFrame) && !m_bWritePosted) {
        m_bWritePosted = true;
        tKicks.Add(m_tStrand.get_inner_executor().context(), shared_from_this());
    }
}

void CSession::StartWrite()
{
    // On an I/O thread: at once when the strand is free.
    auto ptrSelf = shared_from_this();
    boost::asio::dispatch(m_tStrand, [this, ptrSelf] { DoWrite(); });
}

bool CSession::QueueFrame(uint32_t uChannel, const TOutFramePtr& ptrFrame)
{
    if (m_bOutClosed) {
        return false;
    }
    EDropReason eReason = DROP_SLOW_CLIENT;
    size_t uDropped = 0;
    const bool bQueued = m_tOut.PushMedia(uChannel, ptrFrame, &eReason, &uDropped) == COutQueue::PUSH_QUEUED;
    if (uDropped > 0) {
        m_tHost.Metrics().auFramesDropped[eReason] += uDropped;
        m_auDropped[eReason] += uDropped;
    }
    std::vector<uint32_t> vecUnservable;
    m_tOut.TakeUnservable(&vecUnservable);
    if (!vecUnservable.empty()) {
        auto ptrSelf = shared_from_this();
        boost::asio::post(m_tStrand, [this, ptrSelf, vecUnservable] {
            for (uint32_t uCode : vecUnservable) {
                Unservable(uCode);
            }
        });
    }
    return bQueued;
}

}  // namespace Relay
}  // namespace Kavra

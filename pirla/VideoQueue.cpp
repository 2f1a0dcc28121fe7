// SPDX-License-Identifier: Apache-2.0
#include "pirla/VideoQueue.h"

#include <new>

namespace Pirla {

CVideoQueue::CVideoQueue(size_t uMaxPackets, size_t uMaxBytes, int64_t iMaxBacklogUs)
    : m_uMaxPackets(uMaxPackets == 0 ? 1 : uMaxPackets), m_uMaxBytes(uMaxBytes), m_uBytes(0),
      m_iMaxBacklogUs(iMaxBacklogUs > 0 ? iMaxBacklogUs : 0), m_bWaitKey(true), m_bWaitKeyForBacklog(false),
      m_uBacklogDropped(0)
{
}

size_t CVideoQueue::DropStale(bool bKey, int64_t iNowUs, bool* pbDropThis)
{
    *pbDropThis = false;
    if (m_iMaxBacklogUs == 0 || m_dqPackets.empty() || iNowUs - m_dqPackets.front().iArrivalUs <= m_iMaxBacklogUs) {
        return 0;
    }
    // The newest group that started within the bound stays, with what follows it.
    size_t uKeep = m_dqPackets.size();
    for (size_t i = m_dqPackets.size(); i-- > 1;) {
        if (iNowUs - m_dqPackets[i].iArrivalUs > m_iMaxBacklogUs) {
            break;
        }
        if (m_dqPackets[i].IsKey()) {
            uKeep = i;
        }
    }
    size_t uDropped = DropFront(uKeep);
    if (m_dqPackets.empty() && !bKey) {
        // No key frame within the bound: the rest of the group goes, up to
        // the next key frame.
        m_bWaitKey = true;
        m_bWaitKeyForBacklog = true;
        *pbDropThis = true;
        ++uDropped;
    }
    m_uBacklogDropped += uDropped;
    return uDropped;
}

bool CVideoQueue::Fits(size_t uBytes) const
{
    // An empty queue takes any packet, so that one picture larger than the
    // byte bound still plays.
    if (m_dqPackets.empty()) {
        return true;
    }
    return m_dqPackets.size() < m_uMaxPackets && m_uBytes + uBytes <= m_uMaxBytes;
}

size_t CVideoQueue::DropFront(size_t uCount)
{
    for (size_t i = 0; i < uCount; ++i) {
        m_uBytes -= m_dqPackets.front().Bytes();
        m_dqPackets.pop_front();
    }
    return uCount;
}

size_t CVideoQueue::Push(TQueuedPacket&& tPacket, bool* pbQueued)
{
    if (pbQueued != nullptr) {
        *pbQueued = false;
    }
    const bool bKey = tPacket.IsKey();
    if (m_bWaitKey && !bKey) {
        if (m_bWaitKeyForBacklog) {
            ++m_uBacklogDropped;
        }
        return 1;
    }
    bool bDropThis = false;
    size_t uDropped = DropStale(bKey, tPacket.iArrivalUs, &bDropThis);
    if (bDropThis) {
        return uDropped;
    }
    const size_t uBytes = tPacket.Bytes();
    if (!Fits(uBytes)) {
        if (bKey) {
            // The decoder is behind: a new key frame makes everything queued
            // before it stale.
            uDropped += DropFront(m_dqPackets.size());
        } else {
            // Drop the oldest groups, up to the newest queued key frame.
            size_t uLastKey = m_dqPackets.size();
            for (size_t i = m_dqPackets.size(); i-- > 0;) {
                if (m_dqPackets[i].IsKey()) {
                    uLastKey = i;
                    break;
                }
            }
            if (uLastKey != m_dqPackets.size()) {
                uDropped += DropFront(uLastKey);
            }
            if (!Fits(uBytes)) {
                // The group being queued is larger than the queue: its tail is
                // lost, and so is everything up to the next key frame.
                m_bWaitKey = true;
                return uDropped + 1;
            }
        }
    }
    try {
        m_dqPackets.push_back(std::move(tPacket));
    } catch (const std::bad_alloc&) {
        m_bWaitKey = true;
        return uDropped + 1;
    }
    m_uBytes += uBytes;
    m_bWaitKey = false;
    m_bWaitKeyForBacklog = false;
    if (pbQueued != nullptr) {
        *pbQueued = true;
    }
    return uDropped;
}

bool CVideoQueue::Pop(TQueuedPacket* ptPacket)
{
    if (m_dqPackets.empty()) {
        return false;
    }
    *ptPacket = std::move(m_dqPackets.front());
    m_uBytes -= ptPacket->Bytes();
    m_dqPackets.pop_front();
    return true;
}

size_t CVideoQueue::Clear()
{
    const size_t uDropped = DropFront(m_dqPackets.size());
    m_bWaitKey = true;
    m_bWaitKeyForBacklog = false;
    return uDropped;
}

}  // namespace Pirla

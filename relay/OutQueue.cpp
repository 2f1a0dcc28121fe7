// SPDX-License-Identifier: Apache-2.0
#include "relay/OutQueue.h"

#include "relay/Limits.h"
#include "relay/Proto.h"

namespace Kavra {
namespace Relay {

COutQueue::COutQueue(const TLimits& tLimits) : m_tLimits(tLimits) {}

void COutQueue::OpenChannel(uint32_t uChannel) { m_mapChannels[uChannel] = TChannelState(); }

size_t COutQueue::CloseChannel(uint32_t uChannel)
{
    m_mapChannels.erase(uChannel);
    return Purge(uChannel);
}

bool COutQueue::IsDropping(uint32_t uChannel) const
{
    auto it = m_mapChannels.find(uChannel);
    return it != m_mapChannels.end() && it->second.bDropping;
}

size_t COutQueue::Protected() const
{
    const size_t uFront = m_uFrontOffset > 0 ? 1 : 0;
    return m_uInFlight > uFront ? m_uInFlight : uFront;
}

void COutQueue::Remove(const TEntry& tEntry)
{
    if (tEntry.bMedia) {
        m_uMediaBytes -= tEntry.ptrFrame->Size();
        --m_uMediaPackets;
    } else {
        m_uControlBytes -= tEntry.ptrFrame->Size();
        if (m_tLimits.puSharedControl != nullptr) {
            *m_tLimits.puSharedControl -= tEntry.ptrFrame->Size();
        }
    }
}

COutQueue::~COutQueue()
{
    if (m_tLimits.puSharedControl != nullptr) {
        *m_tLimits.puSharedControl -= m_uControlBytes;
    }
}

size_t COutQueue::Purge(uint32_t uChannel)
{
    size_t uRemoved = 0;
    const size_t uKeep = Protected();
    std::deque<TEntry> dqKept;
    for (size_t i = 0; i < m_dqEntries.size(); ++i) {
        TEntry& tEntry = m_dqEntries[i];
        if (i >= uKeep && tEntry.bMedia && tEntry.uChannel == uChannel) {
            Remove(tEntry);
            ++uRemoved;
        } else {
            dqKept.push_back(std::move(tEntry));
        }
    }
    m_dqEntries.swap(dqKept);
    return uRemoved;
}

bool COutQueue::Fits(size_t uSize) const
{
    return m_uMediaBytes + uSize <= m_tLimits.uMaxMediaBytes && m_uMediaPackets + 1 <= m_tLimits.uMaxMediaPackets;
}

COutQueue::EPush COutQueue::PushHead(uint32_t uChannel, const TOutFramePtr& ptrHead)
{
    auto it = m_mapChannels.find(uChannel);
    if (it == m_mapChannels.end()) {
        return PUSH_SKIPPED;
    }
    Purge(uChannel);
    it->second.bNeedKey = true;
    it->second.bDropping = false;
    it->second.bHasVideo = false;
    m_dqEntries.push_back(TEntry{ptrHead, uChannel, true});
    m_uMediaBytes += ptrHead->Size();
    ++m_uMediaPackets;
    return PUSH_QUEUED;
}

COutQueue::EPush COutQueue::PushMedia(uint32_t uChannel, const TOutFramePtr& ptrFrame, EDropReason* peReason,
                                      size_t* puDropped)
{
    *puDropped = 0;
    auto it = m_mapChannels.find(uChannel);
    if (it == m_mapChannels.end()) {
        return PUSH_SKIPPED;
    }
    TChannelState& tState = it->second;
    const bool bAudio = ptrFrame->uTag == Media::kTagAFrame;
    if (!bAudio) {
        tState.bHasVideo = true;
    }
    // Where a client that lost frames (or joins) can start: a key frame, or
    // any frame of a stream without video.
    const bool bResume = ptrFrame->bKeyFrame || (bAudio && !tState.bHasVideo);
    if (ptrFrame->PayloadSize() > m_tLimits.uPeerMaxPayload) {
        // The client would close the connection on it; what depends on it is
        // of no use either.
        if (!bAudio) {
            tState.bNeedKey = true;
        }
        *peReason = DROP_TOO_LARGE;
        *puDropped = 1;
        return PUSH_DROPPED;
    }
    if (tState.bNeedKey) {
        if (!bResume) {
            return PUSH_SKIPPED;
        }
        tState.bNeedKey = false;
    }
    const size_t uSize = ptrFrame->Size();
    if (tState.bDropping) {
        if (!bResume || !Fits(uSize)) {
            *peReason = DROP_SLOW_CLIENT;
            *puDropped = 1;
            return PUSH_DROPPED;
        }
        tState.bDropping = false;
    } else if (!Fits(uSize)) {
        // The client is behind: what waits of this channel is stale. Drop it
        // and this frame, and start again at the next key frame (this one, if
        // it is one and fits now).
        *puDropped = Purge(uChannel);
        if (!bResume || !Fits(uSize)) {
            tState.bDropping = true;
            *peReason = DROP_SLOW_CLIENT;
            *puDropped += 1;
            return PUSH_DROPPED;
        }
        *peReason = DROP_SLOW_CLIENT;
    }
    m_dqEntries.push_back(TEntry{ptrFrame, uChannel, true});
    m_uMediaBytes += uSize;
    ++m_uMediaPackets;
    return PUSH_QUEUED;
}

bool COutQueue::PushControl(const TOutFramePtr& ptrFrame)
{
    if (m_uControlBytes + ptrFrame->Size() > m_tLimits.uMaxControlBytes) {
        return false;
    }
    if (m_tLimits.puSharedControl != nullptr) {
        const size_t uAll = m_tLimits.puSharedControl->fetch_add(ptrFrame->Size()) + ptrFrame->Size();
        if (uAll > m_tLimits.uMaxSharedControl && m_uControlBytes > 0) {
            *m_tLimits.puSharedControl -= ptrFrame->Size();
            return false;
        }
    }
    m_dqEntries.push_back(TEntry{ptrFrame, 0, false});
    m_uControlBytes += ptrFrame->Size();
    return true;
}

size_t COutQueue::Gather(std::vector<boost::asio::const_buffer>& vecBuffers)
{
    vecBuffers.clear();
    size_t uBytes = 0;
    size_t i = 0;
    for (; i < m_dqEntries.size(); ++i) {
        if (vecBuffers.size() + 2 > kMaxGatherBuffers || uBytes >= kMaxGatherBytes) {
            break;
        }
        const TOutFrame& tFrame = *m_dqEntries[i].ptrFrame;
        size_t uSkip = i == 0 ? m_uFrontOffset : 0;
        if (uSkip < sizeof(tFrame.abyHeader)) {
            vecBuffers.emplace_back(tFrame.abyHeader + uSkip, sizeof(tFrame.abyHeader) - uSkip);
            uBytes += sizeof(tFrame.abyHeader) - uSkip;
            uSkip = 0;
        } else {
            uSkip -= sizeof(tFrame.abyHeader);
        }
        if (tFrame.PayloadSize() > uSkip) {
            vecBuffers.emplace_back(tFrame.Payload() + uSkip, tFrame.PayloadSize() - uSkip);
            uBytes += tFrame.PayloadSize() - uSkip;
        }
    }
    m_uInFlight = i;
    return uBytes;
}

void COutQueue::Consumed(size_t uBytes, uint64_t* puFrames)
{
    while (uBytes > 0 && !m_dqEntries.empty()) {
        const TEntry& tEntry = m_dqEntries.front();
        const size_t uLeft = tEntry.ptrFrame->Size() - m_uFrontOffset;
        if (uBytes < uLeft) {
            m_uFrontOffset += uBytes;
            break;
        }
        uBytes -= uLeft;
        if (tEntry.bMedia && tEntry.ptrFrame->uTag != Media::kTagHead) {
            ++*puFrames;
        }
        Remove(tEntry);
        m_dqEntries.pop_front();
        m_uFrontOffset = 0;
    }
    m_uInFlight = 0;
}

}  // namespace Relay
}  // namespace Kavra

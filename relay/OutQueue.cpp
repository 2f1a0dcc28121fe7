// SPDX-License-Identifier: Apache-2.0
#include "relay/OutQueue.h"

#include <string.h>

#include "relay/Limits.h"
#include "relay/Proto.h"

namespace Kavra {
namespace Relay {

namespace {

bool IsHead(const TOutFrame& tFrame) { return tFrame.uTag == Media::kTagHead; }

uint64_t TimestampOf(const TOutFrame& tFrame) { return tFrame.ptrMedia ? tFrame.ptrMedia->uTimestampUs : 0; }

// The frame again with the discontinuity flag set in its media header (and
// the header's CRC made anew); the payload is copied once.
TOutFramePtr Discontinuous(const TOutFramePtr& ptrFrame)
{
    if (!ptrFrame->ptrMedia || ptrFrame->ptrMedia->vecBytes.size() < Media::kFrameHeaderSize) {
        return ptrFrame;
    }
    auto ptrPacket = std::make_shared<TMediaPacket>(*ptrFrame->ptrMedia);
    uint8_t* pbyHeader = ptrPacket->vecBytes.data();
    if ((pbyHeader[6] & Media::FLAG_DISCONTINUITY) != 0) {
        return ptrFrame;
    }
    pbyHeader[6] |= Media::FLAG_DISCONTINUITY;
    const uint32_t uCrc = Media::Crc32(pbyHeader, 32);
    for (int i = 0; i < 4; ++i) {
        pbyHeader[32 + i] = static_cast<uint8_t>(uCrc >> (8 * i));
    }
    auto ptrCopy = std::make_shared<TOutFrame>(*ptrFrame);
    ptrCopy->ptrMedia = ptrPacket;
    return ptrCopy;
}

}  // namespace

COutQueue::COutQueue(const TLimits& tLimits) : m_tLimits(tLimits) {}

void COutQueue::OpenChannel(uint32_t uChannel) { m_mapChannels[uChannel] = TChannelState(); }

size_t COutQueue::CloseChannel(uint32_t uChannel)
{
    const size_t uPurged = Purge(uChannel, true);
    m_mapChannels.erase(uChannel);
    // What stays is being written; a channel opened again does not count it.
    for (TEntry& tEntry : m_dqEntries) {
        if (tEntry.bMedia && tEntry.uChannel == uChannel) {
            tEntry.bTimed = false;
        }
    }
    return uPurged;
}

bool COutQueue::IsDropping(uint32_t uChannel) const
{
    auto it = m_mapChannels.find(uChannel);
    return it != m_mapChannels.end() && it->second.bDropping;
}

void COutQueue::TakeUnservable(std::vector<uint32_t>* pvecChannels)
{
    pvecChannels->swap(m_vecUnservable);
    m_vecUnservable.clear();
}

// The number of front entries Purge must keep: those handed out by Gather, or the first one once
// part of it is written, since leaving out its rest would break the client's framing.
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

size_t COutQueue::Purge(uint32_t uChannel, bool bHeads)
{
    size_t uRemoved = 0;
    size_t uKeptFrames = 0;  // the channel's frames (not heads) that stay: the oldest, being written
    const size_t uKeep = Protected();
    std::deque<TEntry> dqKept;
    for (size_t i = 0; i < m_dqEntries.size(); ++i) {
        TEntry& tEntry = m_dqEntries[i];
        const bool bMine = tEntry.bMedia && tEntry.uChannel == uChannel;
        const bool bHead = bMine && IsHead(*tEntry.ptrFrame);
        if (bMine && i >= uKeep && (bHeads || !bHead)) {
            Remove(tEntry);
            uRemoved += bHead ? 0 : 1;
        } else {
            uKeptFrames += bMine && tEntry.bTimed ? 1 : 0;
            dqKept.push_back(std::move(tEntry));
        }
    }
    m_dqEntries.swap(dqKept);
    auto it = m_mapChannels.find(uChannel);
    if (it != m_mapChannels.end()) {
        it->second.dqTimes.resize(uKeptFrames);
    }
    return uRemoved;
}

bool COutQueue::Fits(size_t uSize) const
{
    return m_uMediaBytes + uSize <= m_tLimits.uMaxMediaBytes && m_uMediaPackets + 1 <= m_tLimits.uMaxMediaPackets;
}

bool COutQueue::WithinTime(const TChannelState& tState, uint64_t uTimestampUs)
{
    // A timestamp before the oldest waiting one (a discontinuity) does not
    // count as time waiting.
    return tState.dqTimes.empty() || uTimestampUs < tState.dqTimes.front() ||
           uTimestampUs - tState.dqTimes.front() < kMaxQueuedMediaUs;
}

void COutQueue::Append(uint32_t uChannel, TChannelState& tState, const TOutFramePtr& ptrFrame, bool bLive)
{
    const bool bTimed = bLive && !IsHead(*ptrFrame);
    m_dqEntries.push_back(TEntry{ptrFrame, uChannel, true, bTimed});
    m_uMediaBytes += ptrFrame->Size();
    ++m_uMediaPackets;
    if (bTimed) {
        tState.dqTimes.push_back(TimestampOf(*ptrFrame));
    }
}

void COutQueue::MissedKey(uint32_t uChannel, TChannelState& tState, size_t uSize)
{
    if (tState.bReported) {
        return;
    }
    if (tState.uMissedKeys++ == 0) {
        tState.uConsumedAtMiss = m_uConsumedTotal;
    }
    // A key frame larger than the whole queue never fits; otherwise the room
    // went to other channels while this client read.
    const bool bNever = uSize > m_tLimits.uMaxMediaBytes;
    if (bNever || (tState.uMissedKeys >= kMaxMissedKeyFrames && m_uConsumedTotal > tState.uConsumedAtMiss)) {
        tState.bReported = true;
        m_vecUnservable.push_back(uChannel);
    }
}

COutQueue::EPush COutQueue::PushHead(uint32_t uChannel, const TOutFramePtr& ptrHead)
{
    auto it = m_mapChannels.find(uChannel);
    if (it == m_mapChannels.end()) {
        return PUSH_SKIPPED;
    }
    Purge(uChannel, true);
    it->second.bNeedKey = true;
    it->second.bDropping = false;
    it->second.bHasVideo = false;
    Append(uChannel, it->second, ptrHead);
    return PUSH_QUEUED;
}

size_t COutQueue::Join(uint32_t uChannel, const TOutFramePtr& ptrHead, const std::vector<TOutFramePtr>& vecGop)
{
    auto it = m_mapChannels.find(uChannel);
    if (it == m_mapChannels.end()) {
        return 0;
    }
    if (ptrHead) {
        PushHead(uChannel, ptrHead);
    }
    return Resend(uChannel, vecGop);
}

size_t COutQueue::Resend(uint32_t uChannel, const std::vector<TOutFramePtr>& vecGop)
{
    auto it = m_mapChannels.find(uChannel);
    if (it == m_mapChannels.end() || vecGop.empty() || !vecGop.front()->bKeyFrame) {
        return 0;
    }
    TChannelState& tState = it->second;
    // What waits of the channel is older than the group or part of it.
    Purge(uChannel, false);
    size_t uBytes = 0;
    for (const TOutFramePtr& ptrFrame : vecGop) {
        uBytes += ptrFrame->Size();
    }
    const size_t uRoomBytes = m_tLimits.uMaxMediaBytes > m_uMediaBytes ? m_tLimits.uMaxMediaBytes - m_uMediaBytes : 0;
    const size_t uRoomPackets =
        m_tLimits.uMaxMediaPackets > m_uMediaPackets ? m_tLimits.uMaxMediaPackets - m_uMediaPackets : 0;
    const bool bWhole = uBytes <= uRoomBytes / 2 && vecGop.size() <= uRoomPackets / 2;
    const TOutFramePtr& ptrKey = vecGop.front();
    if (!bWhole && (ptrKey->PayloadSize() > m_tLimits.uPeerMaxPayload || !Fits(ptrKey->Size()))) {
        // Not even its key frame: the channel starts at its next one.
        tState.bNeedKey = true;
        tState.bDropping = false;
        return 0;
    }
    const size_t uCount = bWhole ? vecGop.size() : 1;
    bool bVideoMarked = false;
    bool bAudioMarked = false;
    for (size_t i = 0; i < uCount; ++i) {
        const TOutFramePtr& ptrFrame = vecGop[i];
        bool& bMarked = ptrFrame->uTag == Media::kTagAFrame ? bAudioMarked : bVideoMarked;
        const bool bMark = !bMarked;
        bMarked = true;
        if (ptrFrame->PayloadSize() > m_tLimits.uPeerMaxPayload) {
            continue;
        }
        if (ptrFrame->uTag != Media::kTagAFrame) {
            tState.bHasVideo = true;
        }
        // A burst at the link's pace, not media that piled up: the time bound
        // counts the live frames behind it.
        Append(uChannel, tState, bMark ? Discontinuous(ptrFrame) : ptrFrame, false);
    }
    tState.bNeedKey = false;
    tState.uMissedKeys = 0;
    // The rest of the group did not go in: what follows needs it.
    tState.bDropping = !bWhole;
    return uCount;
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
    const size_t uSize = ptrFrame->Size();
    const uint64_t uTimestampUs = TimestampOf(*ptrFrame);
    if (tState.bNeedKey || tState.bDropping) {
        if (!bResume) {
            if (tState.bNeedKey) {
                return PUSH_SKIPPED;
            }
            *peReason = DROP_SLOW_CLIENT;
            *puDropped = 1;
            return PUSH_DROPPED;
        }
        if (!WithinTime(tState, uTimestampUs)) {
            // What waits of the channel is that much older: start afresh here.
            Purge(uChannel, false);
        }
        if (!Fits(uSize)) {
            if (ptrFrame->bKeyFrame) {
                MissedKey(uChannel, tState, uSize);
            }
            if (tState.bNeedKey) {
                return PUSH_SKIPPED;
            }
            *peReason = DROP_SLOW_CLIENT;
            *puDropped = 1;
            return PUSH_DROPPED;
        }
        tState.bNeedKey = false;
        tState.bDropping = false;
        tState.uMissedKeys = 0;
    } else if (!Fits(uSize) || !WithinTime(tState, uTimestampUs)) {
        // The client is behind: what waits of this channel is stale. Drop it
        // and this frame, and start again at the next key frame (this one, if
        // it is one and fits now).
        *puDropped = Purge(uChannel, false);
        *peReason = DROP_SLOW_CLIENT;
        if (!bResume || !Fits(uSize)) {
            if (ptrFrame->bKeyFrame) {
                MissedKey(uChannel, tState, uSize);
            }
            tState.bDropping = true;
            *puDropped += 1;
            return PUSH_DROPPED;
        }
    }
    Append(uChannel, tState, ptrFrame);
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
    m_dqEntries.push_back(TEntry{ptrFrame, 0, false, false});
    m_uControlBytes += ptrFrame->Size();
    return true;
}

size_t COutQueue::Gather(std::vector<boost::asio::const_buffer>& vecBuffers)
{
    vecBuffers.clear();
    size_t uBytes = 0;
    size_t i = 0;
    for (; i < m_dqEntries.size(); ++i) {
        // An entry takes up to two buffers, header and payload. The byte limit is tested before an
        // entry is added, so the last one may go past it.
        if (vecBuffers.size() + 2 > kMaxGatherBuffers || uBytes >= kMaxGatherBytes) {
            break;
        }
        const TOutFrame& tFrame = *m_dqEntries[i].ptrFrame;
        // Only the front entry can be partly written; an offset beyond its header carries over
        // into the payload.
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
    m_uConsumedTotal += uBytes;
    while (uBytes > 0 && !m_dqEntries.empty()) {
        const TEntry& tEntry = m_dqEntries.front();
        const size_t uLeft = tEntry.ptrFrame->Size() - m_uFrontOffset;
        if (uBytes < uLeft) {
            m_uFrontOffset += uBytes;
            break;
        }
        uBytes -= uLeft;
        if (tEntry.bMedia && !IsHead(*tEntry.ptrFrame)) {
            ++*puFrames;
        }
        if (tEntry.bTimed) {
            auto it = m_mapChannels.find(tEntry.uChannel);
            if (it != m_mapChannels.end() && !it->second.dqTimes.empty()) {
                it->second.dqTimes.pop_front();
            }
        }
        Remove(tEntry);
        m_dqEntries.pop_front();
        m_uFrontOffset = 0;
    }
    m_uInFlight = 0;
}

}  // namespace Relay
}  // namespace Kavra

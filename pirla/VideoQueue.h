/* SPDX-License-Identifier: Apache-2.0 */
// The bounded queue of video packets between InputData and the decoder.
//
// When the decoder falls behind, the queue drops whole groups of pictures:
// what it keeps always starts at a key frame or continues the group the
// decoder is in, so every picture that is decoded is decoded from its
// references and the picture stays correct. Live view wants the newest
// pictures, so the oldest groups go first.
//
// The backlog is bounded in time as well: when the oldest packet has waited
// longer than the bound when a new one arrives, the decoder is behind the
// live picture, and the queue drops whole groups up to the newest key frame
// within the bound, or everything up to the next key frame to come. Waiting
// is measured by the packets' arrival, not their timestamps, so that a burst
// (a join's group of pictures, a catch-up after a stall) plays at the
// decoder's pace and a jump in the producer's clock changes nothing.
#ifndef PIRLA_VIDEOQUEUE_H
#define PIRLA_VIDEOQUEUE_H

#include <deque>

#include "pirla/Packet.h"

namespace Pirla {

class CVideoQueue {
public:
    // uMaxBacklogUs: the longest a packet may wait (0: no bound in time).
    CVideoQueue(size_t uMaxPackets, size_t uMaxBytes, int64_t iMaxBacklogUs = 0);

    // Adds a video packet (its iArrivalUs is the time now). Returns how many
    // packets were dropped for it: older queued packets, or this one (a
    // non-key packet while the queue waits for a key frame, or one that does
    // not fit). *pbQueued (when given) says whether this packet went in.
    size_t Push(TQueuedPacket&& tPacket, bool* pbQueued = nullptr);
    // Takes the oldest packet; false when empty.
    bool Pop(TQueuedPacket* ptPacket);
    // Drops every packet; the next packet to be queued must be a key frame.
    // Returns how many packets were dropped.
    size_t Clear();
    // Non-key packets are refused until a key frame comes.
    void RequireKeyFrame() { m_bWaitKey = true; }
    bool WaitsForKey() const { return m_bWaitKey; }

    // Of all the drops, those for the bound in time (the rest of a group cut
    // for it included).
    uint64_t BacklogDropped() const { return m_uBacklogDropped; }

    size_t Size() const { return m_dqPackets.size(); }
    size_t Bytes() const { return m_uBytes; }
    bool Empty() const { return m_dqPackets.empty(); }

private:
    bool Fits(size_t uBytes) const;
    size_t DropFront(size_t uCount);
    // The bound in time, for a packet arriving at iNowUs. Returns the drops;
    // *pbDropThis when the arriving packet must go too.
    size_t DropStale(bool bKey, int64_t iNowUs, bool* pbDropThis);

    std::deque<TQueuedPacket> m_dqPackets;
    size_t m_uMaxPackets;
    size_t m_uMaxBytes;
    size_t m_uBytes;
    int64_t m_iMaxBacklogUs;
    bool m_bWaitKey;
    bool m_bWaitKeyForBacklog;  // the key frame awaited was cut by the bound in time
    uint64_t m_uBacklogDropped;
};

}  // namespace Pirla

#endif

// The bounded queue of video packets between InputData and the decoder.
//
// When the decoder falls behind, the queue drops whole groups of pictures:
// what it keeps always starts at a key frame or continues the group the
// decoder is in, so every picture that is decoded is decoded from its
// references and the picture stays correct. Live view wants the newest
// pictures, so the oldest groups go first.
#ifndef PIRLA_VIDEOQUEUE_H
#define PIRLA_VIDEOQUEUE_H

#include <deque>

#include "pirla/Packet.h"

namespace Pirla {

class CVideoQueue {
public:
    CVideoQueue(size_t uMaxPackets, size_t uMaxBytes);

    // Adds a video packet. Returns how many packets were dropped for it: older
    // queued packets, or this one (a non-key packet while the queue waits for a
    // key frame, or one that does not fit). *pbQueued (when given) says
    // whether this packet went in.
    size_t Push(TQueuedPacket&& tPacket, bool* pbQueued = nullptr);
    // Takes the oldest packet; false when empty.
    bool Pop(TQueuedPacket* ptPacket);
    // Drops every packet; the next packet to be queued must be a key frame.
    // Returns how many packets were dropped.
    size_t Clear();
    // Non-key packets are refused until a key frame comes.
    void RequireKeyFrame() { m_bWaitKey = true; }
    bool WaitsForKey() const { return m_bWaitKey; }

    size_t Size() const { return m_dqPackets.size(); }
    size_t Bytes() const { return m_uBytes; }
    bool Empty() const { return m_dqPackets.empty(); }

private:
    bool Fits(size_t uBytes) const;
    size_t DropFront(size_t uCount);

    std::deque<TQueuedPacket> m_dqPackets;
    size_t m_uMaxPackets;
    size_t m_uMaxBytes;
    size_t m_uBytes;
    bool m_bWaitKey;
};

}  // namespace Pirla

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// What waits to be written to one client: replies, notifications and media
// frames, in order, bounded by bytes, by packets and, per channel, by media
// time (kMaxQueuedMediaUs). Media of a client that cannot keep up is dropped
// a whole group of pictures at a time: when a frame does not fit, or its
// channel already has that much media time waiting, the frames of that
// channel that have not started to go out are dropped too, and the channel
// resumes at its next key frame. A channel's stream head is never dropped
// that way: a channel that resumes always has its head before its key frame.
// A join (the head and the kept group of pictures) takes the group only while
// the queue has room for it, so that many channels opened at once on one
// connection all start: see Join. Control messages are never dropped; a
// client that lets them pile up past kMaxControlBytes is not reading and is
// closed by the session.
//
// Not thread-safe: the session guards it with its own lock.
#ifndef KAVRA_RELAY_OUTQUEUE_H
#define KAVRA_RELAY_OUTQUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "relay/Metrics.h"
#include "relay/source/Source.h"

namespace Kavra {
namespace Relay {

// One transport frame ready to go: its 24 header bytes and its payload,
// either a media packet shared with every client of the stream or bytes of
// its own (replies, notifications, control frames).
struct TOutFrame {
    uint8_t abyHeader[24] = {};
    TMediaPacketPtr ptrMedia;        // media: the packet is the payload
    std::vector<uint8_t> vecPayload; // otherwise
    uint32_t uTag = 0;               // media: the packet's tag
    bool bKeyFrame = false;

    const uint8_t* Payload() const { return ptrMedia ? ptrMedia->vecBytes.data() : vecPayload.data(); }
    size_t PayloadSize() const { return ptrMedia ? ptrMedia->vecBytes.size() : vecPayload.size(); }
    size_t Size() const { return sizeof(abyHeader) + PayloadSize(); }
};
typedef std::shared_ptr<const TOutFrame> TOutFramePtr;

class COutQueue {
public:
    struct TLimits {
        size_t uMaxMediaBytes;    // media bytes waiting
        size_t uMaxMediaPackets;  // media packets waiting
        size_t uMaxControlBytes;  // control bytes waiting
        uint32_t uPeerMaxPayload; // the client's announced limit
        // Control bytes waiting over all queues that share this counter, and
        // their bound (past it, only an empty queue takes a control frame).
        std::atomic<size_t>* puSharedControl = nullptr;
        size_t uMaxSharedControl = 0;
    };
    enum EPush {
        PUSH_QUEUED,
        PUSH_SKIPPED,  // not for this client (channel not open, or before its first key frame)
        PUSH_DROPPED   // dropped; *peReason says why
    };

    explicit COutQueue(const TLimits& tLimits);
    ~COutQueue();
    COutQueue(const COutQueue&) = delete;
    COutQueue& operator=(const COutQueue&) = delete;
    void SetLimits(const TLimits& tLimits) { m_tLimits = tLimits; }

    // A channel starts: frames count from its next key frame.
    void OpenChannel(uint32_t uChannel);
    // A channel ends; its frames that have not started to go out are
    // removed. Returns how many.
    size_t CloseChannel(uint32_t uChannel);
    bool IsOpen(uint32_t uChannel) const { return m_mapChannels.count(uChannel) != 0; }

    // A new stream head of an open channel: what waits of the old stream is
    // removed, the head always goes in, frames resume at the next key frame.
    EPush PushHead(uint32_t uChannel, const TOutFramePtr& ptrHead);
    // An open channel starts on a running stream: its head (null when the
    // stream has none yet) and the kept group of pictures from its key frame.
    // The whole group goes in when it takes at most half the room left (bytes
    // and packets); it goes at the link's pace, so its media time does not
    // count against kMaxQueuedMediaUs (the live frames behind it do).
    // Otherwise its key frame alone when that fits (a picture at once; the
    // channel then resumes at the next key frame); otherwise the channel
    // starts at its next key frame. Returns how many frames of the group went
    // in.
    size_t Join(uint32_t uChannel, const TOutFramePtr& ptrHead, const std::vector<TOutFramePtr>& vecGop);
    // A key frame asked for again ("FR_I"): what waits of the channel and has
    // not started to go out is removed, and the kept group goes in as Join
    // puts it, the first video and the first audio frame of it marked as
    // discontinuities (the stream steps back to the group's start), so that
    // sequence numbers and timestamps keep the media format's rules.
    size_t Resend(uint32_t uChannel, const std::vector<TOutFramePtr>& vecGop);
    // A media frame. *puDropped is the number of frames it made the channel
    // drop (with *peReason), this one included when the result is
    // PUSH_DROPPED; a key frame may go in after the stale ones were dropped.
    EPush PushMedia(uint32_t uChannel, const TOutFramePtr& ptrFrame, EDropReason* peReason, size_t* puDropped);
    // A reply, notification or control frame; false when the control bytes
    // waiting would exceed their limit (the frame is not queued).
    bool PushControl(const TOutFramePtr& ptrFrame);

    // Buffers for the next write, from where the last one stopped; marks them
    // as being written so that nothing removes them.
    size_t Gather(std::vector<boost::asio::const_buffer>& vecBuffers);
    // uBytes of the gathered buffers went out. Counts the whole media frames
    // among them in *puFrames.
    void Consumed(size_t uBytes, uint64_t* puFrames);

    bool Empty() const { return m_dqEntries.empty(); }
    size_t MediaBytes() const { return m_uMediaBytes; }
    size_t MediaPackets() const { return m_uMediaPackets; }
    size_t ControlBytes() const { return m_uControlBytes; }
    // Whether the channel is dropping until its next key frame.
    bool IsDropping(uint32_t uChannel) const;
    // Channels found unservable since the last call (their key frames can
    // never fit this queue, or kMaxMissedKeyFrames of them in a row did not
    // fit while the client went on reading); each is reported once. The
    // session tells the client and closes them.
    void TakeUnservable(std::vector<uint32_t>* pvecChannels);

private:
    struct TEntry {
        TOutFramePtr ptrFrame;
        uint32_t uChannel;
        bool bMedia;
        bool bTimed;  // its timestamp is in its channel's dqTimes
    };
    struct TChannelState {
        bool bNeedKey = true;   // before its first key frame (or after a new head)
        bool bDropping = false; // lost frames: waiting for a key frame that fits
        bool bHasVideo = false;
        bool bReported = false; // found unservable
        uint32_t uMissedKeys = 0;      // resume key frames in a row that did not fit
        uint64_t uConsumedAtMiss = 0;  // m_uConsumedTotal at the first of them
        std::deque<uint64_t> dqTimes;  // timestamps of its waiting live frames (not heads, joins, resends)
    };
    // Removes the channel's media entries that are not being written; its
    // head too when bHeads.
    size_t Purge(uint32_t uChannel, bool bHeads);
    size_t Protected() const;
    bool Fits(size_t uSize) const;
    // Whether one more frame at uTimestampUs keeps the channel's waiting
    // media within kMaxQueuedMediaUs.
    static bool WithinTime(const TChannelState& tState, uint64_t uTimestampUs);
    // bLive: a frame as it comes from the source (counted by the time bound);
    // not so a group joined or sent again.
    void Append(uint32_t uChannel, TChannelState& tState, const TOutFramePtr& ptrFrame, bool bLive = true);
    void Remove(const TEntry& tEntry);
    // A resume key frame of the channel did not fit.
    void MissedKey(uint32_t uChannel, TChannelState& tState, size_t uSize);

    TLimits m_tLimits;
    std::deque<TEntry> m_dqEntries;
    std::map<uint32_t, TChannelState> m_mapChannels;
    size_t m_uMediaBytes = 0;
    size_t m_uMediaPackets = 0;
    size_t m_uControlBytes = 0;
    size_t m_uInFlight = 0;     // entries at the front handed to the write in progress
    size_t m_uFrontOffset = 0;  // bytes of the front entry already written
    uint64_t m_uConsumedTotal = 0;  // bytes written since the start
    std::vector<uint32_t> m_vecUnservable;
};

}  // namespace Relay
}  // namespace Kavra

#endif

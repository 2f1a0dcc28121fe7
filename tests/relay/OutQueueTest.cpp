// SPDX-License-Identifier: Apache-2.0
// A client's output queue: what goes in, what is dropped when the client is
// behind (whole groups of pictures, up to a key frame), and that nothing
// being written is ever taken away.
#include <gtest/gtest.h>

#include "RelayTestSupport.h"
#include "relay/Limits.h"
#include "relay/OutQueue.h"

#include <algorithm>

using namespace Kavra::Relay;
namespace Media = Kavra::Proto::Media;

namespace {

const uint32_t kChan = 0x101;
const uint32_t kOther = 0x102;

// Builds a frame that the tests can recognise when it comes out: the low 8 bits of uId go into the
// first header byte and fill the payload. Identifiers therefore have to stay below 256 to be told
// apart.
TOutFramePtr Frame(uint32_t uTag, size_t uBytes, uint32_t uId = 0, uint64_t uTimestampUs = 0)
{
    auto ptrPacket = std::make_shared<TMediaPacket>();
    ptrPacket->uTag = uTag;
    ptrPacket->uTimestampUs = uTimestampUs;
    // Being a key frame follows from the tag alone, so a stream head made here is not one.
    ptrPacket->bKeyFrame = uTag == Media::kTagIFrame;
    ptrPacket->vecBytes.assign(uBytes, static_cast<uint8_t>(uId));
    auto ptrFrame = std::make_shared<TOutFrame>();
    ptrFrame->ptrMedia = ptrPacket;
    ptrFrame->uTag = uTag;
    ptrFrame->bKeyFrame = ptrPacket->bKeyFrame;
    ptrFrame->abyHeader[0] = static_cast<uint8_t>(uId);
    return ptrFrame;
}

COutQueue::TLimits Limits(size_t uBytes, size_t uPackets = 1000)
{
    // The third value allows 1000 bytes of waiting control frames, the fourth is the largest
    // payload the peer takes. Tests that need other values change the fields of the returned
    // limits before they build the queue.
    return COutQueue::TLimits{uBytes, uPackets, 1000, 4u * 1024u * 1024u};
}

// Pushes and returns what was dropped.
size_t Push(COutQueue& tQueue, uint32_t uChannel, const TOutFramePtr& ptrFrame, COutQueue::EPush* peResult = nullptr)
{
    EDropReason eReason = DROP_CLOSED;
    size_t uDropped = 0;
    const COutQueue::EPush eResult = tQueue.PushMedia(uChannel, ptrFrame, &eReason, &uDropped);
    if (peResult != nullptr) {
        *peResult = eResult;
    }
    // The count includes the pushed frame itself when that is dropped, besides the waiting ones
    // that went with it. A skipped or refused frame shows in the result, not necessarily here.
    return uDropped;
}

// The first header byte of each frame given to one write, and that write done.
std::vector<uint8_t> WriteOnce(COutQueue& tQueue)
{
    std::vector<uint8_t> vecIds;
    std::vector<boost::asio::const_buffer> vecBuffers;
    size_t uTotal = tQueue.Gather(vecBuffers);
    for (const auto& tBuffer : vecBuffers) {
        // A header is told from a payload by its size of 24 bytes alone, so no test may use a
        // payload of exactly 24 bytes. A frame whose header left in an earlier write is not listed
        // again.
        if (tBuffer.size() == 24) {
            vecIds.push_back(static_cast<const uint8_t*>(tBuffer.data())[0]);
        }
    }
    uint64_t uFrames = 0;
    // Reporting the full total ends the write. Until then the queue has to keep the gathered
    // frames, as the buffers point into them.
    tQueue.Consumed(uTotal, &uFrames);
    return vecIds;
}

// Writes everything out and returns the first header byte of each frame.
std::vector<uint8_t> Drain(COutQueue& tQueue)
{
    std::vector<uint8_t> vecIds;
    std::vector<boost::asio::const_buffer> vecBuffers;
    // Goes on until Gather finds nothing, so the result does not depend on how much the queue puts
    // into one write.
    while (tQueue.Gather(vecBuffers) > 0) {
        size_t uTotal = 0;
        for (const auto& tBuffer : vecBuffers) {
            if (tBuffer.size() == 24) {
                vecIds.push_back(static_cast<const uint8_t*>(tBuffer.data())[0]);
            }
            uTotal += tBuffer.size();
        }
        uint64_t uFrames = 0;
        tQueue.Consumed(uTotal, &uFrames);
    }
    return vecIds;
}

}  // namespace

TEST(RelayOutQueue, ChannelStartsAtItsFirstKeyFrame)
{
    COutQueue tQueue(Limits(100000));
    EXPECT_EQ(Push(tQueue, kChan, Frame(Media::kTagPFrame, 100, 1)), 0u);
    EXPECT_TRUE(tQueue.Empty()) << "a channel that is not open takes nothing";
    tQueue.OpenChannel(kChan);
    COutQueue::EPush eResult;
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 100, 2), &eResult);
    EXPECT_EQ(eResult, COutQueue::PUSH_SKIPPED) << "no use before a key frame";
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 100, 3), &eResult);
    EXPECT_EQ(eResult, COutQueue::PUSH_QUEUED);
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 100, 4));
    EXPECT_EQ(Drain(tQueue), (std::vector<uint8_t>{3, 4}));
}

TEST(RelayOutQueue, BehindClientDropsTheRestOfTheGroupAndResumesAtAKeyFrame)
{
    // Room for four 1000-byte frames (with their 24-byte headers).
    COutQueue tQueue(Limits(4 * 1024));
    tQueue.OpenChannel(kChan);
    tQueue.OpenChannel(kOther);
    Push(tQueue, kOther, Frame(Media::kTagIFrame, 10, 50));
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 1000, 1));
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 1000, 2));
    // The first two go out partly: the write in progress is untouchable.
    std::vector<boost::asio::const_buffer> vecBuffers;
    tQueue.Gather(vecBuffers);
    uint64_t uFrames = 0;
    // 24 + 10 bytes complete frame 50, and 24 + 500 are the header and half the payload of frame
    // 1. That makes one finished frame and one in progress.
    tQueue.Consumed(24 + 10 + 24 + 500, &uFrames);
    EXPECT_EQ(uFrames, 1u);
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 1000, 3));
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 1000, 4));
    // Full: frame 5 does not fit. What waits of the channel (2, 3, 4) is
    // dropped with it, but not frame 1, of which half went out.
    EXPECT_EQ(Push(tQueue, kChan, Frame(Media::kTagPFrame, 1000, 5)), 4u);
    EXPECT_TRUE(tQueue.IsDropping(kChan));
    EXPECT_EQ(Push(tQueue, kChan, Frame(Media::kTagPFrame, 10, 6)), 1u) << "small, but not a key frame";
    EXPECT_EQ(Push(tQueue, kOther, Frame(Media::kTagPFrame, 10, 51)), 0u) << "the other channel goes on";
    COutQueue::EPush eResult;
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 1000, 7), &eResult);
    EXPECT_EQ(eResult, COutQueue::PUSH_QUEUED);
    EXPECT_FALSE(tQueue.IsDropping(kChan));
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 100, 8));
    // Frame 1 is missing from the list because its header went out in the first write; what Drain
    // sends of it is just the rest of its payload. Frame 51 was queued before 7 and so leaves
    // before it.
    EXPECT_EQ(Drain(tQueue), (std::vector<uint8_t>{51, 7, 8})) << "frame 1 ended, then the rest";
}

TEST(RelayOutQueue, KeyFrameThatFitsAfterTheStaleOnesGoIsKept)
{
    COutQueue tQueue(Limits(2 * 1024 + 100));
    tQueue.OpenChannel(kChan);
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 1000, 1));
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 1000, 2));
    COutQueue::EPush eResult;
    // Two frames fill 2048 of the 2148 bytes and a third would need 3072. Dropping both leaves
    // room for the new key frame, which needs nothing before it, so the count is 2 and not 3.
    EXPECT_EQ(Push(tQueue, kChan, Frame(Media::kTagIFrame, 1000, 3), &eResult), 2u);
    EXPECT_EQ(eResult, COutQueue::PUSH_QUEUED);
    EXPECT_FALSE(tQueue.IsDropping(kChan));
    EXPECT_EQ(Drain(tQueue), (std::vector<uint8_t>{3}));
}

TEST(RelayOutQueue, PacketLimitCountsLikeTheByteLimit)
{
    COutQueue tQueue(Limits(1000000, 2));
    tQueue.OpenChannel(kChan);
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 10, 1));
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 10, 2));
    // The bytes are far below their limit, so it is the third packet that overflows. It is no key
    // frame, so it goes together with the two that wait, and nothing is left.
    EXPECT_EQ(Push(tQueue, kChan, Frame(Media::kTagPFrame, 10, 3)), 3u);
    EXPECT_EQ(tQueue.MediaPackets(), 0u);
}

TEST(RelayOutQueue, HeadReplacesWhatWaitsOfTheOldStream)
{
    COutQueue tQueue(Limits(100000));
    tQueue.OpenChannel(kChan);
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 100, 1));
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 100, 2));
    // The head describes a new stream, so frames 1 and 2 of the old one are removed, and the
    // channel waits for a key frame again as if just opened.
    EXPECT_EQ(tQueue.PushHead(kChan, Frame(Media::kTagHead, 40, 9)), COutQueue::PUSH_QUEUED);
    COutQueue::EPush eResult;
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 100, 3), &eResult);
    EXPECT_EQ(eResult, COutQueue::PUSH_SKIPPED) << "the new stream starts at a key frame";
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 100, 4));
    EXPECT_EQ(Drain(tQueue), (std::vector<uint8_t>{9, 4}));
}

TEST(RelayOutQueue, OversizedFramesAndControlOverflowAreRefused)
{
    COutQueue::TLimits tLimits = Limits(1000000);
    tLimits.uPeerMaxPayload = 500;
    COutQueue tQueue(tLimits);
    tQueue.OpenChannel(kChan);
    COutQueue::EPush eResult;
    // One byte over what the peer accepts. The queue has plenty of room, so the refusal comes from
    // the payload size alone.
    EXPECT_EQ(Push(tQueue, kChan, Frame(Media::kTagIFrame, 501, 1), &eResult), 1u);
    EXPECT_EQ(eResult, COutQueue::PUSH_DROPPED);
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 100, 2), &eResult);
    EXPECT_EQ(eResult, COutQueue::PUSH_SKIPPED) << "its group is of no use";
    auto ptrControl = std::make_shared<TOutFrame>();
    // With its 24-byte header the frame counts 424 bytes: two make 848, and a third would make
    // 1272, over the 1000 allowed.
    ptrControl->vecPayload.assign(400, 0);
    EXPECT_TRUE(tQueue.PushControl(ptrControl));
    EXPECT_TRUE(tQueue.PushControl(ptrControl));
    EXPECT_FALSE(tQueue.PushControl(ptrControl)) << "1000 control bytes at most";
}

TEST(RelayOutQueue, ClosingAChannelRemovesItsWaitingFrames)
{
    COutQueue tQueue(Limits(100000));
    tQueue.OpenChannel(kChan);
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 100, 1));
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 100, 2));
    EXPECT_EQ(tQueue.CloseChannel(kChan), 2u);
    EXPECT_TRUE(tQueue.Empty());
    // The byte count has to fall with the frames, or a channel opened later would find less room
    // than there is.
    EXPECT_EQ(tQueue.MediaBytes(), 0u);
}

TEST(RelayOutQueue, HeadStaysWhenItsChannelsFramesAreDropped)
{
    COutQueue tQueue(Limits(4 * 1024));
    tQueue.OpenChannel(kChan);
    tQueue.PushHead(kChan, Frame(Media::kTagHead, 40, 9));
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 1000, 1));
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 1000, 2));
    Push(tQueue, kChan, Frame(Media::kTagPFrame, 1000, 3));
    // The head takes 64 bytes and three frames 3072, so a fourth would bring the queue to 4160,
    // over 4096. The 4 counts the picture frames 1 to 4; the head is not among them.
    EXPECT_EQ(Push(tQueue, kChan, Frame(Media::kTagPFrame, 1000, 4)), 4u);
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 1000, 7));
    EXPECT_EQ(Drain(tQueue), (std::vector<uint8_t>{9, 7})) << "the head the key frame needs went out first";
}

TEST(RelayOutQueue, ManyChannelsJoiningAtOnceEachGetTheirHeadAndAPicture)
{
    // 64 channels join a 256 KiB queue, each with a head and a group of a
    // 20 KB key frame and 24 frames of 2 KB (68 KB): far more than fits.
    const uint32_t kChannels = 64;
    COutQueue tQueue(Limits(256 * 1024, 2048));
    auto fnGroup = [](uint32_t uChannel) {
        // Key frames carry the channel number 0 to 63, heads 100 to 163 and the other frames 255.
        // The ranges do not overlap, so a single byte tells the searches below what came out and
        // for which channel.
        std::vector<TOutFramePtr> vecGop{Frame(Media::kTagIFrame, 20000, static_cast<uint8_t>(uChannel))};
        for (int i = 0; i < 24; ++i) {
            vecGop.push_back(Frame(Media::kTagPFrame, 2000, 0xFF));
        }
        return vecGop;
    };
    for (uint32_t c = 0; c < kChannels; ++c) {
        tQueue.OpenChannel(c);
        // Together the 64 groups are over 4 MB against 256 KiB, so Join cannot queue them all. It
        // must still keep each channel's head for when its key frame gets a place.
        tQueue.Join(c, Frame(Media::kTagHead, 40, static_cast<uint8_t>(100 + c)), fnGroup(c));
    }
    // The client reads one write between frames of the next group, which
    // arrive for every channel in turn: each channel's first frame out must
    // be its head, then its key frame.
    std::vector<uint8_t> vecOut;
    for (int iFrame = 0; iFrame < 25; ++iFrame) {
        for (uint32_t c = 0; c < kChannels; ++c) {
            // The pushed key frame is the same as in the joined group, so a channel may be served
            // from either.
            Push(tQueue, c, iFrame == 0 ? fnGroup(c)[0] : Frame(Media::kTagPFrame, 2000, 0xFF));
            const std::vector<uint8_t> vecWritten = WriteOnce(tQueue);
            vecOut.insert(vecOut.end(), vecWritten.begin(), vecWritten.end());
        }
    }
    const std::vector<uint8_t> vecRest = Drain(tQueue);
    vecOut.insert(vecOut.end(), vecRest.begin(), vecRest.end());
    std::vector<uint32_t> vecUnservable;
    tQueue.TakeUnservable(&vecUnservable);
    // A channel that had to wait for room must not be reported as one whose key frames can never
    // fit.
    EXPECT_TRUE(vecUnservable.empty());
    for (uint32_t c = 0; c < kChannels; ++c) {
        // Finds the first occurrence, which matters because a key frame may go out more than once:
        // a head that came after the first of them would fail the comparison below.
        const auto itHead = std::find(vecOut.begin(), vecOut.end(), static_cast<uint8_t>(100 + c));
        const auto itKey = std::find(vecOut.begin(), vecOut.end(), static_cast<uint8_t>(c));
        ASSERT_NE(itHead, vecOut.end()) << "channel " << c << " got no head";
        ASSERT_NE(itKey, vecOut.end()) << "channel " << c << " got no key frame";
        EXPECT_LT(itHead, itKey) << "channel " << c;
    }
}

TEST(RelayOutQueue, StalledClientKeepsAtMostTheMediaTimeBoundAndResumesAtAKeyFrame)
{
    // The byte bound would hold all of it: 30 s at 25 fps, a key frame every 2 s.
    COutQueue tQueue(Limits(100u * 1024u * 1024u, 100000));
    tQueue.OpenChannel(kChan);
    size_t uDropped = 0;
    for (uint64_t i = 0; i < 750; ++i) {
        const uint32_t uTag = i % 50 == 0 ? Media::kTagIFrame : Media::kTagPFrame;
        // Key frames get the identifier 1 and the others 2. The timestamps are 40 ms apart, and
        // they are what the time bound is measured by, not the clock of the test.
        uDropped += Push(tQueue, kChan, Frame(uTag, 1000, i % 50 == 0 ? 1 : 2, i * 40000));
    }
    const uint64_t uWaitingUs = tQueue.MediaPackets() * 40000;
    EXPECT_LE(uWaitingUs, kMaxQueuedMediaUs) << tQueue.MediaPackets() << " frames wait";
    // Of 750 frames fewer than 150 may remain. Nothing is written in the loop, so the queue itself
    // has to let go of the old groups.
    EXPECT_GT(uDropped, 600u);
    const std::vector<uint8_t> vecOut = Drain(tQueue);
    ASSERT_FALSE(vecOut.empty());
    EXPECT_EQ(vecOut.front(), 1) << "what waits starts at a key frame";
}

TEST(RelayOutQueue, KeyFramesThatNeverFitMakeTheChannelUnservable)
{
    COutQueue tQueue(Limits(64 * 1024));
    tQueue.OpenChannel(kChan);
    tQueue.OpenChannel(kOther);
    Push(tQueue, kOther, Frame(Media::kTagIFrame, 1000, 1));
    // 100 KiB do not fit a 64 KiB queue even when it is empty, so dropping older frames cannot
    // help and waiting for the next key frame would go on for ever.
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 100 * 1024, 2));
    Push(tQueue, kChan, Frame(Media::kTagIFrame, 100 * 1024, 3));
    std::vector<uint32_t> vecUnservable;
    tQueue.TakeUnservable(&vecUnservable);
    EXPECT_EQ(vecUnservable, (std::vector<uint32_t>{kChan})) << "reported once";
    // Taking the list empties it: the second call also clears what the first left in the vector.
    tQueue.TakeUnservable(&vecUnservable);
    EXPECT_TRUE(vecUnservable.empty());
}

// Control frames waiting over all clients are bounded: past the shared bound
// a queue with frames waiting refuses more (its client is not reading), an
// empty one still takes its reply, and what leaves a queue leaves the count.
TEST(RelayOutQueue, ControlBytesOverAllQueuesAreBounded)
{
    // Declared before the queues, because each holds a pointer to it and still takes its bytes off
    // the count when it is destroyed.
    std::atomic<size_t> uShared{0};
    COutQueue::TLimits tLimits = Limits(1u << 20);
    tLimits.uMaxControlBytes = 1u << 20;
    tLimits.puSharedControl = &uShared;
    tLimits.uMaxSharedControl = 3000;
    auto fnControl = [](size_t uBytes) {
        auto ptrFrame = std::make_shared<TOutFrame>();
        // The size asked for includes the 24-byte header, so it must be at least 24. That keeps
        // the sums below round.
        ptrFrame->vecPayload.assign(uBytes - 24, 0);
        return ptrFrame;
    };
    {
        COutQueue tReader(tLimits);
        {
            COutQueue tIdle(tLimits);
            EXPECT_TRUE(tIdle.PushControl(fnControl(1000)));
            EXPECT_TRUE(tIdle.PushControl(fnControl(1000)));
            EXPECT_TRUE(tIdle.PushControl(fnControl(1000)));
            // 3 * 1000 bytes reach the shared bound of 3000. The queue's own limit is 1 MiB, so
            // the shared one is what refuses the fourth.
            EXPECT_FALSE(tIdle.PushControl(fnControl(1000))) << "past the shared bound";
            EXPECT_EQ(uShared.load(), 3000u);
            // The count is already at the bound, but this queue is empty, so it takes one frame
            // and the total goes to 3500. Its next one is refused, which limits the excess to one
            // frame per queue.
            EXPECT_TRUE(tReader.PushControl(fnControl(500))) << "a queue with nothing waiting";
            EXPECT_FALSE(tReader.PushControl(fnControl(500)));
            EXPECT_EQ(uShared.load(), 3500u);
        }
        EXPECT_EQ(uShared.load(), 500u) << "a queue that goes takes its bytes along";
        Drain(tReader);
        EXPECT_EQ(uShared.load(), 0u);
        EXPECT_TRUE(tReader.PushControl(fnControl(2000)));
    }
    EXPECT_EQ(uShared.load(), 0u);
}

// SPDX-License-Identifier: Apache-2.0
// The video queue drops whole groups of pictures under backlog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pirla/VideoQueue.h"

using namespace Pirla;

namespace {

// A packet of the given type; its first byte carries an id to follow it.
TQueuedPacket MakePacket(char cType, uint8_t byId, int iSize = 10)
{
    TQueuedPacket tPacket;
    tPacket.ptrPacket.reset(av_packet_alloc());
    av_new_packet(tPacket.ptrPacket.get(), iSize);
    tPacket.ptrPacket->data[0] = byId;
    tPacket.byFrameType = cType == 'I' ? Kavra::Proto::Media::FRAME_I : Kavra::Proto::Media::FRAME_P;
    return tPacket;
}

// Pushes "I P P I P ..." with ids 0, 1, 2...; returns the drops.
size_t PushAll(CVideoQueue* ptQueue, const std::string& strTypes, uint8_t byFirstId = 0)
{
    size_t uDropped = 0;
    uint8_t byId = byFirstId;
    for (char cType : strTypes) {
        uDropped += ptQueue->Push(MakePacket(cType, byId++));
    }
    return uDropped;
}

std::string Drain(CVideoQueue* ptQueue)
{
    std::string strIds;
    TQueuedPacket tPacket;
    while (ptQueue->Pop(&tPacket)) {
        strIds += std::to_string(tPacket.ptrPacket->data[0]) + (tPacket.IsKey() ? "I " : " ");
    }
    return strIds;
}

}  // namespace

TEST(VideoQueue, StartsAtAKeyFrame)
{
    CVideoQueue tQueue(10, 1 << 20);
    EXPECT_EQ(2u, PushAll(&tQueue, "PPIP"));
    EXPECT_EQ("2I 3 ", Drain(&tQueue));
    EXPECT_EQ(0u, tQueue.Bytes());
}

TEST(VideoQueue, OverflowDropsTheOldestGroups)
{
    CVideoQueue tQueue(6, 1 << 20);
    // Two groups fill the queue; the next P drops the older group.
    EXPECT_EQ(0u, PushAll(&tQueue, "IPPIPP"));
    EXPECT_EQ(3u, PushAll(&tQueue, "P", 6));
    EXPECT_EQ("3I 4 5 6 ", Drain(&tQueue));
}

TEST(VideoQueue, KeyFrameOnAFullQueueReplacesEverything)
{
    CVideoQueue tQueue(4, 1 << 20);
    EXPECT_EQ(0u, PushAll(&tQueue, "IPPP"));
    EXPECT_EQ(4u, PushAll(&tQueue, "I", 4));
    EXPECT_EQ("4I ", Drain(&tQueue));
}

TEST(VideoQueue, GroupLargerThanTheQueueLosesItsTailUntilTheNextKey)
{
    CVideoQueue tQueue(3, 1 << 20);
    // The group 0.. fills the queue: 3 cannot go in, and 4 and 5 must not be
    // decoded without it, so they are dropped too, although room was made.
    EXPECT_EQ(2u, PushAll(&tQueue, "IPPPP"));
    TQueuedPacket tPacket;
    ASSERT_TRUE(tQueue.Pop(&tPacket));
    EXPECT_EQ(1u, PushAll(&tQueue, "P", 5));
    // Key frame 6 goes in after 1 and 2 (still decodable); when 7 finds the
    // queue full, the older group goes.
    EXPECT_EQ(0u, PushAll(&tQueue, "I", 6));
    EXPECT_EQ(2u, PushAll(&tQueue, "P", 7));
    EXPECT_EQ("6I 7 ", Drain(&tQueue));
}

TEST(VideoQueue, ByteBoundCountsAndOnePictureLargerThanItStillPlays)
{
    CVideoQueue tQueue(100, 1000);
    EXPECT_EQ(0u, tQueue.Push(MakePacket('I', 0, 5000)));  // alone in the queue: taken
    EXPECT_EQ(5000u, tQueue.Bytes());
    EXPECT_EQ(1u, tQueue.Push(MakePacket('P', 1, 10)));    // over the bound, group too large
    EXPECT_EQ(1u, tQueue.Push(MakePacket('I', 2, 600)));   // new key: replaces the old group
    EXPECT_EQ(600u, tQueue.Bytes());
    EXPECT_EQ(0u, tQueue.Push(MakePacket('P', 3, 400)));
    EXPECT_EQ(1000u, tQueue.Bytes());
    EXPECT_EQ("2I 3 ", Drain(&tQueue));
}

TEST(VideoQueue, ClearWaitsForTheNextKeyFrame)
{
    CVideoQueue tQueue(10, 1 << 20);
    PushAll(&tQueue, "IPP");
    EXPECT_EQ(3u, tQueue.Clear());
    EXPECT_TRUE(tQueue.WaitsForKey());
    EXPECT_EQ(1u, PushAll(&tQueue, "PI", 3));
    EXPECT_EQ("4I ", Drain(&tQueue));
}

// The bound in time: packets arrive at the given milliseconds ("I@0 P@40 ...");
// what is left, and the drops counted for the bound.
TEST(VideoQueue, BacklogBoundInTimeDropsToAKeyFrameWithinIt)
{
    struct TCase {
        const char* szName;
        std::string strTypes;          // one packet each
        std::vector<int64_t> vecAtMs;  // its arrival
        std::string strLeft;           // ids left, as Drain writes them
        uint64_t uBacklogDropped;
    };
    const TCase atCases[] = {
        // Within 300 ms nothing goes.
        {"within the bound", "IPPP", {0, 100, 200, 300}, "0I 1 2 3 ", 0},
        // At 400 ms the oldest waited too long; key frame 3 (at 250) is
        // within the bound: the group before it goes.
        {"older group goes", "IPPIP", {0, 100, 200, 250, 400}, "3I 4 ", 3},
        // No key frame within the bound: everything goes, and so does the
        // rest of the group up to the next key frame (6), counted too.
        {"rest of the group", "IPPPPPIP", {0, 100, 200, 300, 400, 500, 600, 640}, "6I 7 ", 6},
        // A key frame that arrives late replaces everything.
        {"arriving key frame", "IPPI", {0, 100, 200, 400}, "3I ", 3},
        // A burst (all at once) is never stale, however long it plays.
        {"burst", "IPPPPPPPPP", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0I 1 2 3 4 5 6 7 8 9 ", 0},
    };
    for (const TCase& tCase : atCases) {
        SCOPED_TRACE(tCase.szName);
        CVideoQueue tQueue(100, 1 << 20, 300 * 1000);
        for (size_t i = 0; i < tCase.strTypes.size(); ++i) {
            TQueuedPacket tPacket = MakePacket(tCase.strTypes[i], static_cast<uint8_t>(i));
            tPacket.iArrivalUs = tCase.vecAtMs[i] * 1000;
            tQueue.Push(std::move(tPacket));
        }
        EXPECT_EQ(tCase.strLeft, Drain(&tQueue));
        EXPECT_EQ(tCase.uBacklogDropped, tQueue.BacklogDropped());
    }
    // Without a bound in time the same late stream keeps everything.
    CVideoQueue tUnbounded(100, 1 << 20, 0);
    for (int i = 0; i < 8; ++i) {
        TQueuedPacket tPacket = MakePacket(i == 0 ? 'I' : 'P', static_cast<uint8_t>(i));
        tPacket.iArrivalUs = i * 1000000ll;
        tUnbounded.Push(std::move(tPacket));
    }
    EXPECT_EQ(8u, tUnbounded.Size());
    EXPECT_EQ(0u, tUnbounded.BacklogDropped());
}

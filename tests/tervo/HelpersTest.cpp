// SPDX-License-Identifier: Apache-2.0
// The transport's small helpers: the reconnection back-off and the receive
// queue.
#include <string.h>

#include <set>

#include <gtest/gtest.h>

#include "tervo/src/Backoff.h"
#include "tervo/src/RecvQueue.h"

using namespace Tervo;

// Checks the delays drawn from a seeded back-off and the results of a bounded queue, in one
// thread. Each delay must lie between half its ceiling and the ceiling, so 50 to 100 at first and
// 500 to 1000 at the cap. The queue test is one sequence in which each step depends on what the
// earlier ones left queued.
TEST(Backoff, DoublesWithinJitterUpToTheCapAndResets)
{
    TBackoff tBackoff(100, 1000, 42);
    const uint32_t aCeilings[] = {100, 200, 400, 800, 1000, 1000, 1000};
    std::set<uint32_t> setSeen;
    for (int iRound = 0; iRound < 50; ++iRound) {
        tBackoff.Reset();
        for (uint32_t uCeiling : aCeilings) {
            const uint32_t uDelay = tBackoff.Next();
            ASSERT_GE(uDelay, uCeiling / 2);
            ASSERT_LE(uDelay, uCeiling);
            setSeen.insert(uDelay);
        }
    }
    EXPECT_GT(setSeen.size(), 20u) << "delays are spread, not fixed";
}

TEST(RecvQueue, BoundsNotifiesOncePerBatchAndPurges)
{
    CRecvQueue tQueue(3, 100);
    const uint8_t abyData[60] = {1, 2, 3};
    EXPECT_EQ(CRecvQueue::PUSH_QUEUED_NOTIFY, tQueue.Push(1, 10, 0, abyData, 10));
    EXPECT_EQ(CRecvQueue::PUSH_QUEUED, tQueue.Push(2, 11, 0, abyData, 10));
    // 20 bytes are queued, so 81 more would make 101 against a bound of 100.
    EXPECT_EQ(CRecvQueue::PUSH_FULL, tQueue.Push(1, 12, 0, abyData, 81)) << "byte bound";
    EXPECT_EQ(CRecvQueue::PUSH_QUEUED, tQueue.Push(1, 13, 0, abyData, 60));
    // Three messages are held, so even an empty one is refused.
    EXPECT_EQ(CRecvQueue::PUSH_FULL, tQueue.Push(1, 14, 0, abyData, 0)) << "count bound";

    // Drops the 10-byte and 60-byte messages of handle 1, leaving one message of 10 bytes.
    tQueue.Purge(1);
    uint64_t uCount = 0, uBytes = 0;
    tQueue.Level(&uCount, &uBytes);
    EXPECT_EQ(1u, uCount);
    EXPECT_EQ(10u, uBytes);

    TQueuedMsg tMsg;
    ASSERT_TRUE(tQueue.Pop(&tMsg));
    EXPECT_EQ(2u, tMsg.hNet);
    EXPECT_EQ(11u, tMsg.uCode);
    EXPECT_EQ(0, memcmp(abyData, tMsg.pbyData.get(), 10));
    EXPECT_FALSE(tQueue.Pop(&tMsg));
    // Found empty: the next message asks for a notification again.
    EXPECT_EQ(CRecvQueue::PUSH_QUEUED_NOTIFY, tQueue.Push(3, 15, 0, abyData, 1));
    // Only a failed notification leaves one to repeat, and asking once uses it up.
    EXPECT_FALSE(tQueue.Renotify());
    tQueue.NotifyFailed();
    EXPECT_TRUE(tQueue.Renotify());
    EXPECT_FALSE(tQueue.Renotify());
}

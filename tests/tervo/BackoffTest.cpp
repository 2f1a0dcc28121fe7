// SPDX-License-Identifier: Apache-2.0
// The reconnection schedule, computed without sockets or clocks.
#include <stdint.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tervo/src/Backoff.h"
#include "tervo/src/Transport.h"

using namespace Tervo;

namespace {

TEST(Backoff, DefaultScheduleDoublesTo2SecondsAndStaysThere)
{
    // The transport's defaults are the documented schedule.
    const TTervoOptions tOptions;
    EXPECT_EQ(kBackoffInitialMs, tOptions.uBackoffInitialMs);
    EXPECT_EQ(kBackoffMaxMs, tOptions.uBackoffMaxMs);
    EXPECT_EQ(kHealthyUpMs, tOptions.uHealthyUpMs);
    EXPECT_EQ(kUnreachedRetryMs, tOptions.uUnreachedRetryMs);

    const uint32_t auCeilings[] = {200, 400, 800, 1600, 2000, 2000, 2000, 2000};
    for (uint64_t uSeed = 1; uSeed <= 200; ++uSeed) {
        TBackoff tBackoff(tOptions.uBackoffInitialMs, tOptions.uBackoffMaxMs, uSeed);
        for (int iRound = 0; iRound < 2; ++iRound) {
            for (uint32_t uCeiling : auCeilings) {
                const uint32_t uDelay = tBackoff.Next();
                ASSERT_GE(uDelay, uCeiling / 2) << "seed " << uSeed;
                ASSERT_LE(uDelay, uCeiling) << "seed " << uSeed;
            }
            for (int i = 0; i < 100; ++i) {
                // However long a server stays away, it is tried again within 2 s.
                ASSERT_LE(tBackoff.Next(), 2000u);
            }
            // After a healthy connection the schedule starts from the beginning.
            tBackoff.Reset();
        }
    }
}

TEST(Backoff, JitterSpreadsClientsOverTheUpperHalf)
{
    // Many clients that lost one server at the same moment: their delays at
    // the cap fill [1000, 2000] instead of meeting at one instant.
    std::vector<uint32_t> vDelays;
    for (uint64_t uSeed = 1; uSeed <= 1000; ++uSeed) {
        TBackoff tBackoff(kBackoffInitialMs, kBackoffMaxMs, uSeed * 0x9E3779B97F4A7C15ull);
        for (int i = 0; i < 5; ++i) {
            tBackoff.Next();
        }
        vDelays.push_back(tBackoff.Next());
    }
    // Ten 100-ms buckets, each holding a fair share (100 expected).
    std::vector<int> viBuckets(10, 0);
    for (uint32_t uDelay : vDelays) {
        ASSERT_GE(uDelay, 1000u);
        ASSERT_LE(uDelay, 2000u);
        ++viBuckets[uDelay == 2000 ? 9 : (uDelay - 1000) / 100];
    }
    for (int iCount : viBuckets) {
        EXPECT_GT(iCount, 50);
        EXPECT_LT(iCount, 150);
    }
    EXPECT_GT(std::set<uint32_t>(vDelays.begin(), vDelays.end()).size(), 400u);
}

TEST(Backoff, UnreachedServerIsRetriedSoonAtMostFourTimesASecondAndTheScheduleStays)
{
    // Refused and timed-out connects wait 250-375 ms: a returning server is
    // found within 375 ms, a dead address sees at most 4 attempts a second.
    // They neither advance nor restart the growing schedule, which belongs to
    // servers that accept and then break.
    std::set<uint32_t> setSeen;
    for (uint64_t uSeed = 1; uSeed <= 200; ++uSeed) {
        TBackoff tBackoff(kBackoffInitialMs, kBackoffMaxMs, uSeed);
        tBackoff.Next();
        tBackoff.Next();
        ASSERT_EQ(800u, tBackoff.CurrentCeilingMs());
        for (int i = 0; i < 20; ++i) {
            const uint32_t uDelay = tBackoff.NextUnreached();
            ASSERT_GE(uDelay, 1000u / 4) << "seed " << uSeed;
            ASSERT_LE(uDelay, 375u) << "seed " << uSeed;
            setSeen.insert(uDelay);
        }
        EXPECT_EQ(800u, tBackoff.CurrentCeilingMs());
        const uint32_t uDelay = tBackoff.Next();
        EXPECT_GE(uDelay, 400u);
        EXPECT_LE(uDelay, 800u);
    }
    EXPECT_GT(setSeen.size(), 100u) << "the waits are spread over the span, not fixed";
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvel/thread/Cond.h"
#include "tests/support/TempDir.h"

using namespace Corvel::Thread;

TEST(Cond, NotifyWithNobodyAsleepLetsTheNextWaitPass)
{
    TCSLock tLock;
    TCond tCond;
    tCond.Notify();
    EXPECT_TRUE(tCond.IsSignalled());
    TLockGuard tGuard(tLock);
    tCond.Wait(tLock);  // returns at once
    EXPECT_FALSE(tCond.IsSignalled()) << "auto-reset: the passing wait takes the signal";
    EXPECT_EQ(tCond.GetWaitCount(), 0);
}

TEST(Cond, NotifyAllWithNobodyWaitingSignalsNothing)
{
    TCond tCond;
    tCond.NotifyAll();
    EXPECT_FALSE(tCond.IsSignalled());
}

TEST(Cond, NotifyAllWakesEveryCountedWaiter)
{
    TCSLock tLock;
    TCond tCond;
    std::atomic<int> iWoken(0);
    std::vector<std::thread> vecWaiters;
    for (int i = 0; i < 3; ++i) {
        vecWaiters.emplace_back([&] {
            TLockGuard tGuard(tLock);
            tCond.Wait(tLock);
            ++iWoken;
        });
    }
    // All three must be counted before the notification, because NotifyAll leaves no signal
    // behind: a thread that came later would sleep on and its join would hang.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        TLockGuard tGuard(tLock);
        return tCond.GetWaitCount() == 3;
    }));
    {
        TLockGuard tGuard(tLock);
        tCond.NotifyAll();
    }
    for (std::thread& t : vecWaiters) {
        t.join();
    }
    EXPECT_EQ(iWoken.load(), 3);
    EXPECT_FALSE(tCond.IsSignalled());
}

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corvel/thread/Lock.h"
#include "corvel/thread/RWLock.h"
#include "tests/support/AssertRecorder.h"
#include "tests/support/TempDir.h"

using namespace Corvel::Thread;
using testsupport::WaitFor;

TEST(CSLock, IsRecursiveAndReportsHeld)
{
    TCSLock tLock;
    EXPECT_FALSE(tLock.IsLocked());
    tLock.Lock();
    tLock.Lock();
    EXPECT_TRUE(tLock.IsLocked());
    std::atomic<bool> bOtherGotIt(false);
    // Started while this thread holds two levels, so the guard in it has to block until both are
    // released.
    std::thread tOther([&] {
        TLockGuard tGuard(tLock);
        bOtherGotIt = true;
    });
    tLock.Unlock();
    EXPECT_FALSE(bOtherGotIt.load()) << "one release of two must keep the lock";
    tLock.Unlock();
    tOther.join();
    EXPECT_TRUE(bOtherGotIt.load());
    EXPECT_FALSE(tLock.IsLocked());
}

TEST(RWLock, NestedWriterHoldsReadersUntilLastReleaseThenWakesAll)
{
    TRWLock tLock;
    tLock.WriteLock();
    tLock.WriteLock();
    tLock.WriteLock();
    // Nesting shows in the holder count alone; the read/write count stays at -1 for any depth.
    EXPECT_EQ(tLock.GetHolderCount(), 3);
    EXPECT_EQ(tLock.GetRWCount(), -1);

    const int kReaders = 4;
    std::atomic<int> iInside(0);
    std::atomic<bool> bRelease(false);
    std::vector<std::thread> vecReaders;
    for (int i = 0; i < kReaders; ++i) {
        vecReaders.emplace_back([&] {
            tLock.ReadLock();
            ++iInside;
            // Each reader stays inside until told to leave. If one needed another's release to
            // wake, the count inside could never reach four and the wait below would fail.
            while (!bRelease.load()) {
                std::this_thread::yield();
            }
            tLock.ReadUnlock();
        });
    }
    // Without this wait a reader that had not even tried the lock would pass for one kept out.
    ASSERT_TRUE(WaitFor([&] { return tLock.GetSleepCount() == kReaders; }));
    tLock.WriteUnlock();
    tLock.WriteUnlock();
    EXPECT_EQ(iInside.load(), 0);
    EXPECT_EQ(tLock.GetSleepCount(), kReaders) << "readers stay asleep until the third release";
    tLock.WriteUnlock();
    // Every sleeper is signalled at once: all readers get in together, none
    // needs another reader's release to wake.
    EXPECT_TRUE(WaitFor([&] { return iInside.load() == kReaders; }));
    EXPECT_EQ(tLock.GetRWCount(), kReaders);
    bRelease = true;
    for (std::thread& t : vecReaders) {
        t.join();
    }
    EXPECT_EQ(tLock.GetRWCount(), 0);
}

TEST(RWLock, ReadGuardOfTheWriterTakesNothing)
{
    TRWLock tLock;
    // False means a plain write lock; the tests pass true only where the same thread already holds
    // a read guard.
    TWriteGuard tWrite(tLock, false);
    {
        TReadGuard tRead(tLock);
        // A guard that took nothing must also give nothing back, so the write hold has to outlast
        // the inner scope unchanged.
        EXPECT_FALSE(tRead.IsLocked());
        EXPECT_EQ(tLock.GetRWCount(), -1);
    }
    EXPECT_EQ(tLock.GetRWCount(), -1);
    EXPECT_EQ(tLock.GetHolderCount(), 1);
}

TEST(RWLock, UpgradeInsideReadGuard)
{
    TRWLock tLock;
    {
        TReadGuard tRead(tLock);
        EXPECT_EQ(tLock.GetRWCount(), 1);
        {
            // The thread's own read hold is exchanged for the write hold, so the count goes from 1
            // to -1 instead of the thread waiting for itself. When the guard ends the read hold
            // returns and the count is 1 again.
            TWriteGuard tWrite(tLock, true);
            EXPECT_EQ(tLock.GetRWCount(), -1);
            EXPECT_EQ(tLock.GetHolderCount(), 1);
        }
        EXPECT_EQ(tLock.GetRWCount(), 1);
    }
    EXPECT_EQ(tLock.GetRWCount(), 0);
}

TEST(RWLock, ReadersGetInWhileAWriterSleeps)
{
    TRWLock tLock;
    tLock.ReadLock();
    std::atomic<bool> bWriterIn(false);
    std::thread tWriter([&] {
        TWriteGuard tGuard(tLock, false);
        bWriterIn = true;
    });
    // The writer has to be asleep first, or the second reader could simply have arrived before it.
    ASSERT_TRUE(WaitFor([&] { return tLock.GetSleepCount() == 1; }));
    std::atomic<bool> bSecondReaderIn(false);
    std::thread tReader([&] {
        TReadGuard tGuard(tLock);
        bSecondReaderIn = true;
    });
    // This join returns while the first read lock is still held; were a sleeping writer to hold
    // back new readers, it would hang here.
    tReader.join();
    EXPECT_TRUE(bSecondReaderIn.load());
    EXPECT_FALSE(bWriterIn.load());
    // The last read release is what lets the writer in.
    tLock.ReadUnlock();
    tWriter.join();
    EXPECT_TRUE(bWriterIn.load());
    EXPECT_EQ(tLock.GetRWCount(), 0);
}

TEST(RWLock, ReadLockByTheWriterReportsAndDoesNotWaitForItself)
{
    testsupport::TAssertRecorder tRecorder;
    TRWLock tLock;
    tLock.WriteLock();
    tLock.ReadLock();  // reported, then taken as one more level of the write hold
    ASSERT_EQ(tRecorder.Fired().size(), 1u);
    // 同一线程同时使用读写锁，请更改代码逻辑或采用其它锁 (GBK)
    EXPECT_EQ(tRecorder.Fired()[0].strExpression,
              "!\"\xcd\xac\xd2\xbb\xcf\xdf\xb3\xcc\xcd\xac\xca\xb1\xca\xb9\xd3\xc3\xb6\xc1\xd0\xb4\xcb\xf8\xa3\xac"
              "\xc7\xeb\xb8\xfc\xb8\xc4\xb4\xfa\xc2\xeb\xc2\xdf\xbc\xad\xbb\xf2\xb2\xc9\xd3\xc3\xc6\xe4\xcb\xfc\xcb"
              "\xf8\"");
    EXPECT_EQ(tLock.GetRWCount(), -1);
    // This read release removes just the level that the reported ReadLock added: the depth goes
    // from 2 to 1, and the write release after it ends the hold.
    tLock.ReadUnlock();
    EXPECT_EQ(tLock.GetRWCount(), -1) << "the outer write hold remains";
    tLock.WriteUnlock();
    EXPECT_EQ(tLock.GetRWCount(), 0);
    EXPECT_EQ(tLock.GetHolderCount(), 0);
    // The lock is usable by others afterwards.
    std::thread([&] { TWriteGuard tGuard(tLock, false); }).join();
    // Ordinary use by another thread adds no second report.
    EXPECT_EQ(tRecorder.Fired().size(), 1u);
}

TEST(RWLock, WritersExcludeEveryoneUnderLoad)
{
    TRWLock tLock;
    std::atomic<int> iReaders(0);
    std::atomic<int> iWriters(0);
    std::atomic<int> iViolations(0);
    // Deliberately not atomic: it is changed under the write lock only, which has to be enough.
    long lShared = 0;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 6; ++t) {
        vecThreads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // A third of the rounds write, and the thread number shifts which ones: thread 0
                // writes at 0, 3, 6 and thread 1 at 2, 5, 8, so reads and writes overlap.
                if ((i + t) % 3 == 0) {
                    TWriteGuard tGuard(tLock, false);
                    if (++iWriters != 1 || iReaders.load() != 0) {
                        ++iViolations;
                    }
                    ++lShared;
                    // Lowered while the guard still holds the lock; after its release the next
                    // writer could see the old value and count a false violation.
                    --iWriters;
                } else {
                    TReadGuard tGuard(tLock);
                    ++iReaders;
                    if (iWriters.load() != 0) {
                        ++iViolations;
                    }
                    if (i % 7 == 0) {
                        // An upgrade from inside the read guard.
                        --iReaders;
                        {
                            // This thread took itself off the reader count before upgrading, as
                            // the check below expects no reader inside and would otherwise count
                            // the upgrading thread.
                            TWriteGuard tWrite(tLock, true);
                            if (++iWriters != 1 || iReaders.load() != 0) {
                                ++iViolations;
                            }
                            ++lShared;
                            --iWriters;
                        }
                        // Back under the read hold, the thread counts as a reader again until the
                        // round ends.
                        ++iReaders;
                    }
                    --iReaders;
                }
            }
        });
    }
    for (std::thread& t : vecThreads) {
        t.join();
    }
    EXPECT_EQ(iViolations.load(), 0);
    EXPECT_EQ(tLock.GetRWCount(), 0);
    EXPECT_GT(lShared, 0);
}

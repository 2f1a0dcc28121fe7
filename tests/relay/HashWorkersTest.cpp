// SPDX-License-Identifier: Apache-2.0
#include "relay/HashWorkers.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/Accounts.h"
#include "relay/Limits.h"

using namespace Kavra::Relay;

namespace {

// The descriptors a process has open, from /proc.
std::set<int> OpenFds(pid_t iPid)
{
    std::set<int> setFds;
    DIR* pDir = opendir(("/proc/" + std::to_string(iPid) + "/fd").c_str());
    if (pDir == nullptr) {
        // A process that is gone gives an empty set, so a caller that needs the process to exist
        // has to check that by other means.
        return setFds;
    }
    while (struct dirent* pEntry = readdir(pDir)) {
        // Skips "." and ".."; the other names are descriptor numbers in decimal, which is why atoi
        // is enough.
        if (pEntry->d_name[0] != '.') {
            setFds.insert(atoi(pEntry->d_name));
        }
    }
    closedir(pDir);
    return setFds;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has died but was
// not yet waited for still counts as alive, so false here means ended and reaped.
bool Alive(pid_t iPid) { return kill(iPid, 0) == 0; }

}  // namespace

TEST(HashWorkers, AnswersAsTheHashFromSeveralThreadsInHelperProcesses)
{
    ASSERT_TRUE(InitCrypto());
    const std::string strHash = HashPassword("correct horse", kHashMinimal);
    CHashWorkers tWorkers;
    const unsigned uThreads = 4;
    tWorkers.Prestart(uThreads);
    EXPECT_EQ(tWorkers.Workers(), uThreads);
    EXPECT_EQ(tWorkers.IdlePids().size(), uThreads);
    // Each thread counts in its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<int> vecWrong(uThreads, 0);
    std::vector<std::thread> vecThreads;
    for (unsigned t = 0; t < uThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Even rounds send the right password and odd ones a password that differs in its
                // last letter, so an answer handed to the wrong thread is likely to show as a
                // mismatch.
                const bool bGood = i % 2 == 0;
                if (tWorkers.Verify(strHash, bGood ? "correct horse" : "correct horsf") != bGood) {
                    ++vecWrong[t];
                }
            }
        });
    }
    for (std::thread& tThread : vecThreads) {
        tThread.join();
    }
    for (unsigned t = 0; t < uThreads; ++t) {
        EXPECT_EQ(vecWrong[t], 0) << "thread " << t;
    }
    EXPECT_EQ(tWorkers.InProcess(), 0u);
    EXPECT_EQ(tWorkers.Started(), uThreads) << "the threads used the helpers started before them";
    EXPECT_EQ(tWorkers.Workers(), uThreads);
    // Not a hash at all, and an empty one: no match, as in the relay itself.
    EXPECT_FALSE(tWorkers.Verify("$argon2id$garbage", "correct horse"));
    EXPECT_FALSE(tWorkers.Verify("", ""));
    // A password too long for one request is checked in the relay.
    const std::string strLong(kHashWorkerMaxRequest, 'x');
    const std::string strLongHash = HashPassword(strLong, kHashMinimal);
    EXPECT_TRUE(tWorkers.Verify(strLongHash, strLong));
    // The count was 0 before the two bad hashes, so 1 here also shows that neither of them was
    // checked in the relay.
    EXPECT_EQ(tWorkers.InProcess(), 1u);
}

TEST(HashWorkers, HelperHoldsNoDescriptorOfTheRelayAndEndsWithThePool)
{
    ASSERT_TRUE(InitCrypto());
    const std::string strHash = HashPassword("pw", kHashMinimal);
    // A pipe open in the relay while a helper starts: a copy in the helper
    // would keep, say, a closed client's connection up.
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    for (int& iFd : aiPipe) {  // above the helper's own descriptors
        // F_DUPFD gives the lowest free number from 100 up. A copy that reached the helper would
        // keep that number, so it could not be mistaken for one of the helper's own, which end at
        // 3.
        const int iHigh = fcntl(iFd, F_DUPFD, 100);
        ASSERT_GE(iHigh, 100);
        close(iFd);
        iFd = iHigh;
    }
    pid_t iPid = -1;
    {
        CHashWorkers tWorkers;
        // Nothing was prestarted, so this check starts the helper, while both ends of the pipe are
        // open.
        ASSERT_TRUE(tWorkers.Verify(strHash, "pw"));
        const std::vector<pid_t> vecPids = tWorkers.IdlePids();
        ASSERT_EQ(vecPids.size(), 1u);
        iPid = vecPids[0];
        const std::set<int> setFds = OpenFds(iPid);
        EXPECT_EQ(setFds.count(aiPipe[0]), 0u);
        EXPECT_EQ(setFds.count(aiPipe[1]), 0u);
        for (int iFd : setFds) {
            EXPECT_LE(iFd, 3) << "the helper holds descriptor " << iFd;
        }
        close(aiPipe[1]);
        char c;
        // The read returns 0 only when no process holds the write end any more; with a copy left
        // in the helper it would block instead.
        EXPECT_EQ(read(aiPipe[0], &c, 1), 0) << "end of file once the relay closed its end";
        close(aiPipe[0]);
    }
    EXPECT_FALSE(Alive(iPid)) << "the helper ended and was reaped with the pool";
}

TEST(HashWorkers, AHelperThatDiesIsReplacedAndTheCheckStillAnswered)
{
    ASSERT_TRUE(InitCrypto());
    const std::string strHash = HashPassword("pw", kHashMinimal);
    CHashWorkers tWorkers;
    ASSERT_TRUE(tWorkers.Verify(strHash, "pw"));
    std::vector<pid_t> vecPids = tWorkers.IdlePids();
    ASSERT_EQ(vecPids.size(), 1u);
    ASSERT_EQ(kill(vecPids[0], SIGKILL), 0);
    // Reaped only by the pool: wait until the kernel has ended it.
    for (int i = 0; i < 200; ++i) {
        char szState[64] = {0};
        const int iFd = open(("/proc/" + std::to_string(vecPids[0]) + "/stat").c_str(), O_RDONLY);
        if (iFd < 0) {
            break;
        }
        const ssize_t iGot = read(iFd, szState, sizeof(szState) - 1);
        close(iFd);
        // In this file the state letter follows the process name in brackets, so ") Z" means a
        // zombie: dead, but not yet reaped. The loop gives up after 200 rounds of 10 ms, about 2
        // s.
        if (iGot > 0 && strstr(szState, ") Z") != nullptr) {
            break;
        }
        usleep(10000);
    }
    EXPECT_TRUE(tWorkers.Verify(strHash, "pw"));
    EXPECT_FALSE(tWorkers.Verify(strHash, "not it"));
    // Two starts are the killed helper and its replacement, which also served the second check.
    // With no check made in the relay, the one that met the dead helper was answered by the new
    // one.
    EXPECT_EQ(tWorkers.Started(), 2u);
    EXPECT_EQ(tWorkers.InProcess(), 0u);
    vecPids = tWorkers.IdlePids();
    ASSERT_EQ(vecPids.size(), 1u);
    EXPECT_TRUE(Alive(vecPids[0]));
}

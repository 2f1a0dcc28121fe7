// SPDX-License-Identifier: Apache-2.0
// The relay while someone works against it: guessers from many addresses,
// many guesses at once from one, and a timer on the refusals. Raw protocol
// clients on loopback addresses of their own (127.0.0.0/8); the accounts'
// hashes are real (libsodium's interactive cost where the cost matters).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "RelayTestSupport.h"
#include "relay/Accounts.h"

using namespace RelayTest;
using Kavra::Relay::HashPassword;
using Kavra::Relay::kHashInteractive;

namespace {

// A hash at the cost a server uses, made once.
const std::string& DearHash()
{
    static const std::string s_strHash = HashPassword("dear-pw", kHashInteractive);
    return s_strHash;
}

// Accounts "dear" (interactive cost) and "cheap" (the tests' minimal cost),
// and a DVR that a stream relay serves (no source here).
std::string SiegeToml(const std::string& strLimits)
{
    return "[server]\nkey = 7\nlog_level = \"error\"\n[limits]\n" + strLimits +
           "\n[[account]]\nuser = \"dear\"\npassword_hash = \"" + DearHash() +
           "\"\ndvrs = [\"*\"]\n"
           "[[account]]\nuser = \"cheap\"\npassword_hash = \"" +
           TestHash("cheap-pw") +
           "\"\ndvrs = [\"*\"]\n"
           "[[dvr]]\nid = \"FAR\"\nnumber = 3\nstream_addr = \"127.0.0.1\"\nstream_port = 9\n"
           "[[dvr.channel]]\nnumber = 1\n";
}

// One login on a new connection from an address: its result (-100 when no
// answer came) and how long the answer took.
int32_t LoginFrom(uint16_t wPort, const std::string& strFrom, const std::string& strUser,
                  const std::string& strPassword, std::chrono::microseconds* ptTook = nullptr)
{
    CRawClient tClient;
    TMsg tReply;
    if (!tClient.ConnectFrom(wPort, strFrom) || !tClient.Hello()) {
        return -100;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!tClient.Login(strUser, strPassword, &tReply)) {
        return -100;
    }
    if (ptTook != nullptr) {
        *ptTook = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    }
    return tReply.tHead.iResult;
}

}  // namespace

// "5 failures" means 5 guesses, however many arrive at once.
TEST(RelaySiege, ChecksInFlightCountTowardsTheAddressLimit)
{
    CTestRelay tRelay;
    ASSERT_TRUE(tRelay.Start(SiegeToml("login_failures = 5"), true)) << tRelay.Error();
    std::vector<std::unique_ptr<CRawClient>> vecClients;
    for (int i = 0; i < 10; ++i) {
        vecClients.emplace_back(new CRawClient);
        ASSERT_TRUE(vecClients.back()->ConnectFrom(tRelay.Port(), "127.0.9.1"));
        ASSERT_TRUE(vecClients.back()->Hello());
    }
    for (size_t i = 0; i < vecClients.size(); ++i) {
        ASSERT_TRUE(vecClients[i]->SendCommand("LOGI", 0, "dear", "guess" + std::to_string(i), 1));
    }
    int aiResults[4] = {0, 0, 0, 0};
    for (auto& ptrClient : vecClients) {
        TMsg tReply;
        ASSERT_TRUE(ptrClient->ReadMessage("LOGI", &tReply));
        ASSERT_GE(tReply.tHead.iResult, 0);
        ASSERT_LE(tReply.tHead.iResult, 3);
        aiResults[tReply.tHead.iResult]++;
    }
    EXPECT_EQ(aiResults[1], 5) << "guesses checked";
    EXPECT_EQ(aiResults[2], 5) << "refused as rate-limited";
    const std::string strMetrics = HttpGet(tRelay.StatusPort(), "/metrics");
    EXPECT_EQ(Metric(strMetrics, "kavra_relay_logins_total{result=\"refused\"}"), 5) << strMetrics;
    EXPECT_EQ(LoginFrom(tRelay.Port(), "127.0.9.1", "dear", "dear-pw"), 2) << "blocked now";
    EXPECT_EQ(LoginFrom(tRelay.Port(), "127.0.9.2", "dear", "dear-pw"), 0) << "another address is not";
}

// 60 guessers of one /24 keep the check queue full; the real user from
// another address logs in every time, and in turn.
TEST(RelaySiege, GuessersFromManyAddressesDoNotLockTheUserOut)
{
    CTestRelay tRelay;
    ASSERT_TRUE(tRelay.Start(SiegeToml("max_pending_logins = 8\nhash_threads = 1\nlogin_failures = 1000"), true))
        << tRelay.Error();
    std::atomic<bool> bStop{false};
    std::atomic<int> iGuesses{0};
    std::atomic<int> iBusy{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 6; ++t) {
        vecThreads.emplace_back([&, t] {
            std::vector<std::unique_ptr<CRawClient>> vecClients;
            for (int i = 0; i < 10; ++i) {
                vecClients.emplace_back(new CRawClient);
                if (!vecClients.back()->ConnectFrom(tRelay.Port(), "127.0.1." + std::to_string(t * 10 + i + 1)) ||
                    !vecClients.back()->Hello()) {
                    return;
                }
            }
            for (int iRound = 0; !bStop && iRound < 10000; ++iRound) {
                for (auto& ptrClient : vecClients) {
                    ptrClient->SendCommand("LOGI", 0, "dear", "g" + std::to_string(iGuesses++), 1);
                }
                for (auto& ptrClient : vecClients) {
                    TMsg tReply;
                    if (ptrClient->ReadMessage("LOGI", &tReply) && tReply.tHead.iResult == 3) {
                        iBusy++;
                    }
                }
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return iBusy > 100; })) << "the queue is full";
    int iOk = 0;
    std::vector<std::chrono::microseconds> vecTook;
    for (int i = 0; i < 4; ++i) {
        std::chrono::microseconds tTook{0};
        if (LoginFrom(tRelay.Port(), "127.0.0.1", "dear", "dear-pw", &tTook) == 0) {
            ++iOk;
        }
        vecTook.push_back(tTook);
    }
    const std::string strMetrics = HttpGet(tRelay.StatusPort(), "/metrics");
    bStop = true;
    for (std::thread& tThread : vecThreads) {
        tThread.join();
    }
    EXPECT_EQ(iOk, 4) << strMetrics;
    EXPECT_GE(Metric(strMetrics, "kavra_relay_logins_pushed_out_total"), 1) << "room made for the user";
    EXPECT_GT(Metric(strMetrics, "kavra_relay_logins_total{result=\"busy\"}"), 100);
}

// A refusal takes as long for an account with a cheap hash, and for a user
// that does not exist, as for an account with a dear one.
TEST(RelaySiege, RefusalsTakeAsLongWhateverTheAccountsHashCosts)
{
    CTestRelay tRelay;
    ASSERT_TRUE(tRelay.Start(SiegeToml("login_failures = 1000"), true)) << tRelay.Error();
    // Times on a loaded machine wander (a dear check slowed by others' work):
    // a measurement that misses is taken again, at most three times. Without
    // the floor the cheap refusals take a small fraction every time.
    std::chrono::microseconds tDear{0};
    std::string strMissed;
    int iAddr = 1;
    for (int iAttempt = 0; iAttempt < 3; ++iAttempt) {
        std::map<std::string, std::vector<std::chrono::microseconds>> mapTook;
        for (int iRound = 0; iRound < 3; ++iRound) {
            for (const char* szUser : {"dear", "cheap", "nobody"}) {
                std::chrono::microseconds tTook{0};
                EXPECT_EQ(LoginFrom(tRelay.Port(), "127.0.8." + std::to_string(iAddr++), szUser, "wrong", &tTook), 1);
                mapTook[szUser].push_back(tTook);
            }
        }
        std::vector<std::chrono::microseconds>& vecDear = mapTook["dear"];
        std::sort(vecDear.begin(), vecDear.end());
        tDear = vecDear[1];
        strMissed.clear();
        for (const char* szUser : {"cheap", "nobody"}) {
            const auto tLeast = *std::min_element(mapTook[szUser].begin(), mapTook[szUser].end());
            if (tLeast * 2 < tDear) {
                strMissed += std::string(szUser) + ": " + std::to_string(tLeast.count()) + " us against " +
                             std::to_string(tDear.count()) + " us; ";
            }
        }
        if (strMissed.empty()) {
            break;
        }
    }
    EXPECT_EQ(strMissed, "");
    const std::string strMetrics = HttpGet(tRelay.StatusPort(), "/metrics");
    EXPECT_EQ(Metric(strMetrics, "kavra_relay_weak_password_hashes"), 1) << "cheap";
    EXPECT_GE(Metric(strMetrics, "kavra_relay_login_refusal_floor_microseconds"), tDear.count() / 2);
}

// Connections that never log in: one address gets its share and no more,
// many addresses fill their bound but never the logged-in users' room, and a
// user from another address still gets in.
TEST(RelaySiege, ConnectionsThatDoNotLogInLeaveRoomForUsers)
{
    CTestRelay tRelay;
    ASSERT_TRUE(tRelay.Start(SiegeToml("max_sessions = 64\nmax_unauthenticated = 32\n"
                                       "max_unauthenticated_per_address = 8"),
                             true))
        << tRelay.Error();
    CRawClient tUser;
    ASSERT_TRUE(tUser.ConnectFrom(tRelay.Port(), "127.0.0.2"));
    ASSERT_TRUE(tUser.Hello());
    TMsg tReply;
    ASSERT_TRUE(tUser.Login("cheap", "cheap-pw", &tReply));
    ASSERT_EQ(tReply.tHead.iResult, 0);

    // One address: 8 stay, the rest are closed at once.
    std::vector<std::unique_ptr<CRawClient>> vecIdle;
    int iKept = 0;
    for (int i = 0; i < 20; ++i) {
        vecIdle.emplace_back(new CRawClient);
        ASSERT_TRUE(vecIdle.back()->ConnectFrom(tRelay.Port(), "127.0.2.1"));
        iKept += vecIdle.back()->Hello() ? 1 : 0;
    }
    EXPECT_EQ(iKept, 8);
    // Ten more addresses, 8 each: 32 in all may wait; the oldest of the
    // address with the most make room for newcomers with fewer.
    for (int a = 2; a <= 11; ++a) {
        for (int i = 0; i < 8; ++i) {
            vecIdle.emplace_back(new CRawClient);
            ASSERT_TRUE(vecIdle.back()->ConnectFrom(tRelay.Port(), "127.0.2." + std::to_string(a)));
            vecIdle.back()->Hello();
        }
    }
    const std::string strMetrics = HttpGet(tRelay.StatusPort(), "/metrics");
    EXPECT_LE(Metric(strMetrics, "kavra_relay_sessions_unauthenticated"), 32) << strMetrics;
    EXPECT_EQ(Metric(strMetrics, "kavra_relay_sessions_refused_unauthenticated_total{bound=\"per_address\"}"), 12);
    EXPECT_GT(Metric(strMetrics, "kavra_relay_sessions_refused_unauthenticated_total{bound=\"all\"}"), 0);
    EXPECT_GT(Metric(strMetrics, "kavra_relay_sessions_pushed_out_total"), 0);
    // A new user from elsewhere, and the one logged in before.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(LoginFrom(tRelay.Port(), "127.0.0.1", "cheap", "cheap-pw"), 0) << i;
    }
    ASSERT_TRUE(tUser.SendCommand("DLST", 0, "cheap", "cheap-pw"));
    EXPECT_TRUE(tUser.ReadMessage("DLST", &tReply));
}

// A frame announced long and sent short holds what arrived, not what was
// announced; the buffers shrink back when it is done.
TEST(RelaySiege, InputBuffersGrowWithWhatArrives)
{
    CTestRelay tRelay;
    ASSERT_TRUE(tRelay.Start(SiegeToml(""), true)) << tRelay.Error();
    const int kClients = 50;
    std::vector<std::unique_ptr<CRawClient>> vecClients;
    Wire::TFrameHeader tHead;
    tHead.byVersion = 1;
    tHead.byType = Wire::FRAME_MESSAGE;
    tHead.uClass = Kavra::Proto::kClassMsg;
    tHead.uCode = Kavra::Proto::kCodeDlst;
    tHead.uParam = 0;
    tHead.uStream = 0;
    tHead.uLength = 65536 - Wire::kHeaderSize;
    std::vector<uint8_t> vecPart(Wire::kHeaderSize + 4096, 0);
    Wire::EncodeHeader(tHead, vecPart.data());
    for (int i = 0; i < kClients; ++i) {
        vecClients.emplace_back(new CRawClient);
        ASSERT_TRUE(vecClients.back()->ConnectFrom(tRelay.Port(), "127.0.5." + std::to_string(i / 8 + 1)));
        ASSERT_TRUE(vecClients.back()->Hello());
        ASSERT_TRUE(vecClients.back()->SendRaw(vecPart.data(), vecPart.size()));
    }
    ASSERT_TRUE(WaitFor([&] {
        return Metric(HttpGet(tRelay.StatusPort(), "/metrics"), "kavra_relay_input_buffer_bytes") >=
               kClients * 8192.0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double dBytes = Metric(HttpGet(tRelay.StatusPort(), "/metrics"), "kavra_relay_input_buffer_bytes");
    EXPECT_LE(dBytes, kClients * 8192.0) << "twice the start, not the 64 KiB announced";
    vecClients.clear();
    ASSERT_TRUE(WaitFor([&] { return tRelay.Server().SessionCount() == 0; }));
    EXPECT_EQ(Metric(HttpGet(tRelay.StatusPort(), "/metrics"), "kavra_relay_input_buffer_bytes"), 0);
    ASSERT_TRUE(WaitFor([&] {
        return Metric(HttpGet(tRelay.StatusPort(), "/metrics"), "kavra_relay_memory_trims_total") >= 1;
    })) << "freed memory given back";
}

// SPDX-License-Identifier: Apache-2.0
// The password-check queue: checks in flight count towards an address's
// limit, a flood from some addresses cannot keep the others out, accounts
// that logged in from an address lately go first, and a refusal takes as long
// whatever the account's hash costs. The check itself is a double that waits
// for the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "RelayTestSupport.h"
#include "relay/LoginGate.h"

using namespace Kavra::Relay;
using RelayTest::WaitFor;

namespace {

class RelayLoginQueue : public ::testing::Test {
protected:
    RelayLoginQueue()
        : m_tWork(m_tIo.get_executor()),
          m_tLimiter(5, 60, 300),
          m_tGate(m_tIo, m_tLimiter, m_tMetrics, [this](const std::string& strHash, const std::string& strPassword) {
              return Verify(strHash, strPassword);
          })
    {
        m_tThread = std::thread([this] { m_tIo.run(); });
    }
    ~RelayLoginQueue() override
    {
        Open();
        m_tGate.Stop();
        m_tWork.reset();
        m_tThread.join();
    }

    // The double: "slow" hashes take 60 ms; while closed, every check waits.
    bool Verify(const std::string& strHash, const std::string& strPassword)
    {
        {
            std::unique_lock<std::mutex> tLock(m_mtx);
            ++m_iStarted;
            m_vecServed.push_back(strHash);
            m_cv.wait(tLock, [this] { return m_bOpen; });
        }
        if (strHash == "slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        return strPassword == "right";
    }
    void Open()
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_bOpen = true;
        m_cv.notify_all();
    }
    void Close()
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_bOpen = false;
    }
    int Started()
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        return m_iStarted;
    }

    // Submits a check; its answer lands in m_mapAnswers[strTag], in order.
    void Check(const std::string& strTag, const std::string& strAddr, const std::string& strUser = "ann",
               const std::string& strPassword = "wrong", const std::string& strHash = "",
               std::function<bool()> fnWanted = std::function<bool()>())
    {
        TLoginCheck tCheck;
        tCheck.strAddr = strAddr;
        tCheck.strUser = strUser;
        tCheck.strPassword = strPassword;
        tCheck.strHash = strHash.empty() ? strTag : strHash;  // tells the double which check it runs
        tCheck.bKnown = true;
        tCheck.fnDone = [this, strTag](const TLoginVerdict& tVerdict) {
            std::lock_guard<std::mutex> tLock(m_mtx);
            m_mapAnswers[strTag] = tVerdict;
            m_vecOrder.push_back(strTag);
        };
        tCheck.fnWanted = std::move(fnWanted);
        m_tGate.Submit(std::move(tCheck));
    }
    bool Answered(const std::string& strTag)
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        return m_mapAnswers.count(strTag) != 0;
    }
    ELoginResult Result(const std::string& strTag)
    {
        EXPECT_TRUE(WaitFor([&] { return Answered(strTag); })) << strTag;
        std::lock_guard<std::mutex> tLock(m_mtx);
        return m_mapAnswers[strTag].eResult;
    }
    // Where a check was in the order the checks ran.
    size_t Position(const std::string& strTag)
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        return static_cast<size_t>(std::find(m_vecServed.begin(), m_vecServed.end(), strTag) - m_vecServed.begin());
    }

    boost::asio::io_context m_tIo;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_tWork;
    std::thread m_tThread;
    TMetrics m_tMetrics;
    CLoginLimiter m_tLimiter;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bOpen = true;
    int m_iStarted = 0;
    std::map<std::string, TLoginVerdict> m_mapAnswers;
    std::vector<std::string> m_vecOrder;
    std::vector<std::string> m_vecServed;
    CLoginGate m_tGate;
};

}  // namespace

TEST_F(RelayLoginQueue, ChecksInFlightCountTowardsTheAddressLimit)
{
    m_tGate.Start(8);
    Close();
    for (int i = 0; i < 8; ++i) {
        Check("g" + std::to_string(i), "10.0.0.1");
    }
    Check("other", "10.0.0.2");
    // Five run at once, as many as may fail; the others wait.
    ASSERT_TRUE(WaitFor([&] { return Started() == 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Started(), 6) << "5 from 10.0.0.1 and 1 from 10.0.0.2, on 8 threads";
    EXPECT_EQ(m_tGate.Running(), 6u);
    EXPECT_EQ(m_tGate.Queued(), 3u);
    Open();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Result("g" + std::to_string(i)), LOGIN_REFUSED) << i;
    }
    for (int i = 5; i < 8; ++i) {
        EXPECT_EQ(Result("g" + std::to_string(i)), LOGIN_RATE_LIMITED) << i << ": blocked while it waited";
    }
    EXPECT_EQ(Result("other"), LOGIN_REFUSED);
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        int iBlocked = 0;
        for (int i = 0; i < 5; ++i) {
            iBlocked += m_mapAnswers["g" + std::to_string(i)].bNowBlocked ? 1 : 0;
        }
        EXPECT_EQ(iBlocked, 1) << "the fifth failure blocks";
    }
    Check("late", "10.0.0.1", "ann", "right");
    EXPECT_EQ(Result("late"), LOGIN_RATE_LIMITED) << "blocked, even with the right password";
    EXPECT_EQ(Started(), 6) << "5 guesses checked from 10.0.0.1, 1 from 10.0.0.2";
}

// Good logins from one address (a site behind one NAT address after a
// restart) all get in, a few at a time.
TEST_F(RelayLoginQueue, ManyGoodLoginsFromOneAddressAllGetIn)
{
    m_tGate.SetMaxQueued(64);
    m_tGate.Start(8);
    for (int i = 0; i < 40; ++i) {
        Check("u" + std::to_string(i), "10.0.6.1", "ann", "right");
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(Result("u" + std::to_string(i)), LOGIN_OK) << i;
    }
}

TEST_F(RelayLoginQueue, FloodFromOneGroupLeavesRoomAndTurnsForOthers)
{
    m_tGate.SetMaxQueued(8);
    m_tGate.Start(1);
    Close();
    // 30 addresses of one /24, one guess each (under their own limit).
    Check("f0", "10.0.1.1");
    ASSERT_TRUE(WaitFor([&] { return Started() == 1; }));
    for (int i = 1; i < 30; ++i) {
        Check("f" + std::to_string(i), "10.0.1." + std::to_string(i + 1));
    }
    // One runs, 8 wait, 21 are busy.
    auto fnAnswered = [this] {
        std::lock_guard<std::mutex> tLock(m_mtx);
        return m_mapAnswers.size();
    };
    EXPECT_TRUE(WaitFor([&] { return fnAnswered() == 21; }));
    for (int i = 0; i < 30; ++i) {
        if (Answered("f" + std::to_string(i))) {
            EXPECT_EQ(Result("f" + std::to_string(i)), LOGIN_BUSY);
        }
    }
    EXPECT_EQ(m_tGate.Queued(), 8u);
    // Users of two other groups still get places, pushing guesses out.
    Check("real", "10.0.2.7", "bob", "right");
    Check("real6", "2001:db8::5", "eve", "right");
    EXPECT_EQ(m_tGate.Queued(), 8u);
    EXPECT_EQ(m_tMetrics.uLoginsPushedOut.load(), 2u);
    // Another guess from the flood's group is the one refused now.
    Check("more", "10.0.1.200");
    EXPECT_EQ(Result("more"), LOGIN_BUSY);
    Open();
    EXPECT_EQ(Result("real"), LOGIN_OK);
    EXPECT_EQ(Result("real6"), LOGIN_OK);
    // Turns by group: after the running guess, each group in its turn.
    EXPECT_LE(Position("real"), 3u);
    EXPECT_LE(Position("real6"), 3u);
}

TEST_F(RelayLoginQueue, AccountsThatLoggedInFromAnAddressGoFirst)
{
    m_tGate.SetMaxQueued(4);
    m_tGate.Start(1);
    Check("first", "10.0.3.9", "Ann", "right");
    ASSERT_EQ(Result("first"), LOGIN_OK);
    Close();
    Check("f0", "10.0.4.1");
    ASSERT_TRUE(WaitFor([&] { return Started() == 2; }));
    for (int i = 1; i < 10; ++i) {
        Check("f" + std::to_string(i), "10.0.4." + std::to_string(i + 1));
    }
    Check("again", "10.0.3.9", "ann", "right");  // letter case as the accounts ignore it
    Check("elsewhere", "10.0.3.10", "ann", "right");
    Open();
    EXPECT_EQ(Result("again"), LOGIN_OK);
    EXPECT_EQ(Position("again"), 2u) << "right after the check that was running";
    EXPECT_EQ(m_tMetrics.uLoginsPushedOut.load(), 2u) << "a guess made room for each";
    EXPECT_EQ(Result("elsewhere"), LOGIN_OK) << "a group of its own: a place, but in turn";
    EXPECT_GT(Position("elsewhere"), 2u);
}

// A storm's clients that time out while they wait leave: their checks are not
// made, so that the threads go to the clients still waiting.
TEST_F(RelayLoginQueue, ChecksOfClientsThatHaveGoneAreNotMade)
{
    m_tGate.Start(1);
    Close();
    Check("running", "10.0.7.1", "ann", "right");
    ASSERT_TRUE(WaitFor([&] { return Started() == 1; }));
    std::atomic<bool> bGone{false};
    Check("gone", "10.0.7.2", "ann", "right", "", [&bGone] { return !bGone.load(); });
    Check("waiting", "10.0.7.3", "ann", "right", "", [] { return true; });
    bGone = true;
    Open();
    EXPECT_EQ(Result("running"), LOGIN_OK);
    EXPECT_EQ(Result("waiting"), LOGIN_OK);
    EXPECT_EQ(Result("gone"), LOGIN_BUSY) << "answered (to nobody) without a check";
    EXPECT_EQ(Position("gone"), m_vecServed.size()) << "never checked";
    EXPECT_EQ(Started(), 2);
    EXPECT_EQ(m_tGate.Abandoned(), 1u);
}

TEST_F(RelayLoginQueue, RefusalsTakeAsLongWhateverTheHashCosts)
{
    m_tGate.Start(2);
    m_tGate.Calibrate("slow");
    EXPECT_GE(m_tGate.RefusalFloor(), std::chrono::milliseconds(60));
    struct {
        const char* szTag;
        const char* szHash;
        const char* szPassword;
        bool bSlowAnswer;
    } const kCases[] = {
        {"cheap wrong", "cheap", "wrong", true},
        {"slow wrong", "slow", "wrong", true},
        {"cheap right", "cheap", "right", false},
    };
    for (const auto& tCase : kCases) {
        const auto t0 = std::chrono::steady_clock::now();
        Check(tCase.szTag, "10.0.5.1", "ann", tCase.szPassword, tCase.szHash);
        ASSERT_TRUE(WaitFor([&] { return Answered(tCase.szTag); }));
        const auto tTook = std::chrono::steady_clock::now() - t0;
        if (tCase.bSlowAnswer) {
            EXPECT_GE(tTook, std::chrono::milliseconds(60)) << tCase.szTag;
        } else {
            EXPECT_LT(tTook, std::chrono::milliseconds(60)) << tCase.szTag << ": a good login is not held";
        }
    }
}

TEST(RelayLoginGate, AddressesShareTheirTurnByGroup)
{
    struct {
        const char* szAddr;
        const char* szGroup;
    } const kCases[] = {
        {"10.1.2.3", "v4:10.1.2.0/24"},
        {"::ffff:10.1.2.200", "v4:10.1.2.0/24"},
        {"127.0.0.1", "v4:127.0.0.0/24"},
        {"2001:db8:1:2:3:4:5:6", "v6:2001:db8:1:2::/64"},
        {"::1", "v6:::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& tCase : kCases) {
        EXPECT_EQ(CLoginGate::ShareGroup(tCase.szAddr), tCase.szGroup) << tCase.szAddr;
    }
}

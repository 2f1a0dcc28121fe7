// SPDX-License-Identifier: Apache-2.0
// Login and logout through the exported functions.
#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "tests/netsdk/SdkFixture.h"

using namespace sdktest;
using doubles::TTervoCall;
using doubles::TTervoDouble;

namespace {

// Listed under encoder 1, so the channel numbers are 0x100 and 0x101 for whichever login receives
// it.
const char* const kTwoChannels =
    "<DvrList><Dvr Mobile=\"1\" EncoderID=\"1\" DeviceID=\"D1\"><Channel>"
    "<Item Value=\"0\" SM=\"1\" Caption=\"a\"/><Item Value=\"1\" SM=\"1\" Caption=\"b\"/>"
    "</Channel></Dvr></DvrList>";

}  // namespace

// Without a manager both calls answer 0 and leave the transport alone, but only Logout writes its
// log entry.
TEST_F(SdkTest, LoginAndLogoutNeedAManager)
{
    EXPECT_EQ(KAVRA_Login("h", 1, "u", "p"), 0);
    EXPECT_EQ(WorkLog().find("KAVRA_Login"), std::string::npos) << "its entry comes after, on the manager's path";
    EXPECT_EQ(KAVRA_Logout(5), 0);
    EXPECT_NE(WorkLog().find("[Info]:     KAVRA_Logout(5)\r\n"), std::string::npos);
    EXPECT_TRUE(TTervoDouble::Get().Calls().empty());
}

TEST_F(SdkTest, LoginConnectsAndSendsTheRequestAtOnceAndAgainWhenUp)
{
    InitWithCallback();
    TTervoDouble::Get().QueueConnectResults({31});
    EXPECT_EQ(KAVRA_Login("relay.test", 9000, "user", "secret"), 31);
    std::vector<TTervoCall> vecCalls = TTervoDouble::Get().Calls();
    // Four transport calls come before the connect; the login itself adds the last two, Connect
    // and the LOGI request.
    ASSERT_EQ(vecCalls.size(), 6u);
    EXPECT_EQ(vecCalls[4].strOp, "Connect");
    EXPECT_EQ(vecCalls[4].strAddr, "relay.test");
    EXPECT_EQ(vecCalls[4].uParam, 9000u);
    // The request is sent without waiting for the connection to come up, which is why a second one
    // follows the connected event below.
    EXPECT_EQ(vecCalls[5].Code(), "LOGI");
    EXPECT_EQ(vecCalls[5].hNet, 31u);
    EXPECT_EQ(vecCalls[5].uParam, 0u);
    EXPECT_EQ(g_ptNetSdk->CountLogins(), 1u);

    // The log entry for the connection shows the peer's address, so the double needs one before
    // the event is handled.
    TTervoDouble::Get().SetPeer(31, "127.0.0.1", 9000);
    TTervoDouble::Get().PostConnected(31);
    Pump();
    EXPECT_EQ(TTervoDouble::Get().SendsOf("LOGI").size(), 2u) << "once at login, once when the connection is up";
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_NETSTATE).size(), 1u);
    // [127.0.0.1:9000]网络连接成功
    EXPECT_NE(WorkLog().find("[127.0.0.1:9000]\xcd\xf8\xc2\xe7\xc1\xac\xbd\xd3\xb3\xc9\xb9\xa6"), std::string::npos);
}

TEST_F(SdkTest, ManagerEntriesNameTheManagerAsTheirSource)
{
    // The manager's code lives in several files; its entries name one source,
    // so what the log shows does not depend on where the code sits.
    InitWithCallback();
    TTervoDouble::Get().SetPeer(31, "127.0.0.1", 9000);
    // The list breaks off in the middle of a tag. The parse failure is logged, yet the login is
    // still accepted.
    LoginWithList("<DvrList><Dvr", 31);  // an unreadable list, then the accepted login
    TTervoDouble::Get().PostConnected(31);
    Pump();
    const std::string strLog = WorkLog();
    std::map<std::string, int> mapSources;
    // Captures the source name: what stands between the label and the next opening bracket.
    const std::regex tSource("\\[Source\\]:   ([^\\[]*)\\[");
    for (std::sregex_iterator it(strLog.begin(), strLog.end(), tSource), itEnd; it != itEnd; ++it) {
        ++mapSources[(*it)[1].str()];
    }
    // 解析登录的xml失败, 客户端登录成功, [127.0.0.1:9000]网络连接成功
    EXPECT_NE(strLog.find("\xbd\xe2\xce\xf6\xb5\xc7\xc2\xbc\xb5\xc4" "xml\xca\xa7\xb0\xdc"), std::string::npos);
    // The messages are spelled as GBK bytes, which keeps them independent of the encoding of this
    // source.
    EXPECT_NE(strLog.find("\xbf\xcd\xbb\xa7\xb6\xcb\xb5\xc7\xc2\xbc\xb3\xc9\xb9\xa6"), std::string::npos);
    EXPECT_NE(strLog.find("[127.0.0.1:9000]\xcd\xf8\xc2\xe7\xc1\xac\xbd\xd3\xb3\xc9\xb9\xa6"), std::string::npos);
    // The whole map is compared, so an entry under any other source name fails the test as well.
    EXPECT_EQ(mapSources, (std::map<std::string, int>{{"DllOut.cpp", 3}, {"MyNetSdk.cpp", 3}})) << strLog;
}

TEST_F(SdkTest, LoginEntryShowsEverythingButThePassword)
{
    KAVRA_Init();
    TTervoDouble::Get().QueueConnectResults({31});
    KAVRA_Login("relay.test", 9000, "operator", "Sup3rS3cret");
    const std::string strLog = WorkLog();
    EXPECT_NE(strLog.find("KAVRA_Login(relay.test, 9000, operator, ******)==>id: 31"), std::string::npos) << strLog;
    // Searches the complete log, since another entry could show the password even if the login's
    // own entry masks it.
    EXPECT_EQ(strLog.find("Sup3rS3cret"), std::string::npos);
}

// A handle of 0 from Connect means failure. No request is sent and no login stays behind.
TEST_F(SdkTest, FailedConnectRegistersNothing)
{
    KAVRA_Init();
    TTervoDouble::Get().QueueConnectResults({0});
    EXPECT_EQ(KAVRA_Login("h", 1, "u", "p"), 0);
    EXPECT_EQ(g_ptNetSdk->CountLogins(), 0u);
    EXPECT_TRUE(TTervoDouble::Get().Sends().empty());
    EXPECT_TRUE(m_tAsserts.Fired().empty());
}

TEST_F(SdkTest, ReusedHandleReplacesTheAccountOfTheSameCommand)
{
    KAVRA_Init();
    // The transport hands out the same handle twice, so the second login meets an existing entry.
    TTervoDouble::Get().QueueConnectResults({31, 31});
    KAVRA_Login("h", 1, "first", "one");
    CNetCmdPtr ptrFirst = g_ptNetSdk->FindLogin(31);
    KAVRA_Login("h", 1, "second", "two");
    EXPECT_EQ(g_ptNetSdk->CountLogins(), 1u);
    // The command object stays the same and only its account changes, so pointers taken earlier
    // see the new user.
    EXPECT_EQ(g_ptNetSdk->FindLogin(31), ptrFirst);
    std::string strUser, strPassword;
    ptrFirst->GetAccount(strUser, strPassword);
    EXPECT_EQ(strUser, "second");
    EXPECT_EQ(strPassword, "two");
    const std::vector<TTervoCall> vecLogins = TTervoDouble::Get().SendsOf("LOGI");
    ASSERT_EQ(vecLogins.size(), 2u);
    // The user name starts at byte 72 of the request body and ends with a zero byte. The second
    // request must already carry the new account.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&vecLogins[1].vecData[72])), "second");
}

TEST_F(SdkTest, LogoutClosesTheConnectionAndForgetsOnlyItsChannels)
{
    InitWithCallback();
    // Both logins get the same list, so channel 0x100 exists under 31 and under 32. Removing by
    // number alone would hit the wrong login's channel too.
    const int32_t lFirst = LoginWithList(kTwoChannels, 31);
    const int32_t lSecond = LoginWithList(kTwoChannels, 32);
    ASSERT_EQ(g_ptNetSdk->CountChannels(), 4u);
    const intptr_t lPlaying = KAVRA_RealPlay(lFirst, 0x100, 1, 0, nullptr, nullptr);
    ASSERT_NE(lPlaying, 0);
    const intptr_t lOther = KAVRA_RealPlay(lSecond, 0x100, 1, 0, nullptr, nullptr);
    ASSERT_NE(lOther, 0);

    TTervoDouble::Get().ClearCalls();
    EXPECT_EQ(KAVRA_Logout(lFirst), 1);
    EXPECT_EQ(TTervoDouble::Get().Calls().at(0).strOp, "Close");
    EXPECT_EQ(TTervoDouble::Get().Calls().at(0).hNet, 31u);
    EXPECT_TRUE(TTervoDouble::Get().SendsOf("LOGO").empty()) << "no logout message goes to the server";
    EXPECT_EQ(g_ptNetSdk->CountLogins(), 1u);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 2u);
    // The stream of the second login keeps playing.
    EXPECT_EQ(g_ptNetSdk->CountPlaying(), 1u);
    EXPECT_TRUE(g_ptNetSdk->FindChannel(MakeChannelKey(32, 0x100)));
    EXPECT_TRUE(g_ptNetSdk->FindChannel(MakeChannelKey(32, 0x101)));

    EXPECT_EQ(KAVRA_RealPlay(lFirst, 0x100, 1, 0, nullptr, nullptr), 0) << "the login's channels are gone";
    // The handle went away with its login, and stopping it still answers 1.
    EXPECT_EQ(KAVRA_StopRealPlay(lPlaying), 1);
    EXPECT_EQ(KAVRA_Logout(lFirst), 1) << "logging out twice finds nothing and still answers 1";
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 2u);
}

TEST_F(SdkTest, ManagerDestructionSendsNoLogout)
{
    KAVRA_Init();
    TTervoDouble::Get().QueueConnectResults({31});
    KAVRA_Login("h", 1, "u", "p");
    // Drops the connect and the login request, so that only the calls of the clean-up remain.
    TTervoDouble::Get().ClearCalls();
    KAVRA_Cleanup();
    EXPECT_TRUE(TTervoDouble::Get().Sends().empty());
    // With no channel playing there is nothing to close first; the transport is stopped and then
    // destroyed.
    EXPECT_EQ(TTervoDouble::Get().Ops(), (std::vector<std::string>{"Stop", "TervoDestroy"}));
}

// "Busy" (result 3) is no wrong password: the SDK says nothing to the
// application and logs in again after a delay, a bounded number of times.
TEST_F(SdkTest, BusyRelayIsAskedAgainAfterADelayNotReportedAsAFailure)
{
    InitWithCallback();
    TTervoDouble::Get().QueueConnectResults({31});
    ASSERT_EQ(KAVRA_Login("relay.test", 9000, "user", "secret"), 31);
    TTervoDouble::Get().PostConnected(31);
    Pump();
    const size_t uSent = TTervoDouble::Get().SendsOf("LOGI").size();
    // Dispatches until uWant logins were sent or the time is over.
    auto fnSends = [&](size_t uWant, int iTimeoutMs) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (TTervoDouble::Get().SendsOf("LOGI").size() < uWant && std::chrono::steady_clock::now() < tEnd) {
            KAVRA_DispatchEvents(10);
        }
        return TTervoDouble::Get().SendsOf("LOGI").size();
    };
    // Busy answers, each followed by one login after at least half the
    // first delay; the application hears of none of them.
    for (unsigned i = 0; i < kBusyRetries; ++i) {
        TTervoDouble::Get().QueueMessage(31, Kavra::Proto::kCodeLogi, 0, doubles::MakeReply(kLoginResultBusy, 0));
        EXPECT_EQ(fnSends(uSent + i + 1, kBusyRetryFirstMs / 2 - 20), uSent + i) << "not at once: " << i;
        EXPECT_EQ(fnSends(uSent + i + 1, kBusyRetryMaxMs * 3 / 2 + 100), uSent + i + 1) << "again: " << i;
    }
    EXPECT_TRUE(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_LOGIN).empty());
    // One more busy answer is the login's failure.
    TTervoDouble::Get().QueueMessage(31, Kavra::Proto::kCodeLogi, 0, doubles::MakeReply(kLoginResultBusy, 0));
    EXPECT_EQ(fnSends(uSent + kBusyRetries + 1, kBusyRetryMaxMs * 3 / 2 + 100), uSent + kBusyRetries);
    std::vector<TMsg> vecLogin = TMsgRecorder::Get().MsgsOf(KAVRA_MSG_LOGIN);
    ASSERT_EQ(vecLogin.size(), 1u);
    EXPECT_EQ(vecLogin[0].lValue, 0);

    // A new connection has its own retries, and the login that follows a busy
    // answer is reported as usual.
    TTervoDouble::Get().PostConnected(31);
    Pump();
    TTervoDouble::Get().QueueMessage(31, Kavra::Proto::kCodeLogi, 0, doubles::MakeReply(kLoginResultBusy, 0));
    const size_t uBefore = TTervoDouble::Get().SendsOf("LOGI").size();
    EXPECT_EQ(fnSends(uBefore + 1, kBusyRetryMaxMs), uBefore + 1);
    TTervoDouble::Get().QueueMessage(31, Kavra::Proto::kCodeLogi, 0,
                                     doubles::MakeReply(0, GoodAnswer(), "", kTwoChannels));
    Pump();
    vecLogin = TMsgRecorder::Get().MsgsOf(KAVRA_MSG_LOGIN);
    ASSERT_EQ(vecLogin.size(), 2u);
    EXPECT_EQ(vecLogin[1].lValue, 1);
}

TEST(SdkBusyRetry, DelaysDoubleToTheirCapWithJitterOfAHalf)
{
    const uint32_t auBase[] = {250, 500, 1000, 2000, 2000, 2000};
    for (unsigned uAttempt = 1; uAttempt <= 6; ++uAttempt) {
        const uint32_t uBase = auBase[uAttempt - 1];
        EXPECT_EQ(BusyRetryDelayMs(uAttempt, 0), uBase / 2) << uAttempt;
        EXPECT_EQ(BusyRetryDelayMs(uAttempt, uBase - 1), uBase / 2 + uBase - 1) << uAttempt;
        EXPECT_EQ(BusyRetryDelayMs(uAttempt, 0xFFFFFFFFu), uBase / 2 + 0xFFFFFFFFu % uBase) << uAttempt;
    }
    // Every retry of a connection fits in the relay's login time-out (10 s).
    uint32_t uWorst = 0;
    for (unsigned uAttempt = 1; uAttempt <= kBusyRetries; ++uAttempt) {
        uWorst += BusyRetryDelayMs(uAttempt, auBase[uAttempt - 1] - 1);
    }
    EXPECT_LT(uWorst, 10000u);
}

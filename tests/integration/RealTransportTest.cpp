// SPDX-License-Identifier: Apache-2.0
// The road of a login and of a media packet over real TCP: the SDK's manager,
// the real transport, and a relay played by the test on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestPeer.h"
#include "corvel/debug/OutTrace.h"
#include "dll/netsdk/DllOut.h"
#include "dll/netsdk/MyNetSdk.h"
#include "dll/netsdk/NetCmd.h"
#include "include/KavraSdk.h"
#include "proto/command/NetMsgHead.h"
#include "proto/media/MediaFormat.h"
#include "proto/wire/WireFormat.h"
#include "tests/support/PirlaDouble.h"
#include "tests/support/TempDir.h"

using TervoTest::TReceived;
using TervoTest::TTestListener;
using TervoTest::TTestPeer;

namespace {

// Drives the SDK from the init thread while the same thread plays the relay through TTestPeer, so
// the test decides exactly when events are dispatched. Replies go out on the socket,
// KAVRA_DispatchEvents hands the results to OnMessage, and the tests count the recorded messages
// in g_vecMsgs. The fixture's AcceptAndLogin brings a connection up to the answered login; the
// tests go on from there with reconnection, refusal, a large list, a moved stream server and a
// flood. The decoder is a double here, so media is checked by the calls it records and not by
// pictures.
const char* const kList =
    "<DvrList><Dvr Mobile=\"1\" EncoderID=\"1\" DeviceID=\"DVR-7\"><Channel>"
    "<Item Value=\"2\" SM=\"1\" Caption=\"Door\"/></Channel></Dvr></DvrList>";
// EncoderID 1 above the low byte and Value 2 in it, as kList has them: (1 << 8) | 2 = 0x102.
const uint32_t kChannel = 0x102;

struct TMsg {
    int32_t lCode;
    int32_t lHandle;
    intptr_t lValue;
};
std::vector<TMsg> g_vecMsgs;  // the init thread only
int g_iOpenWorkUs = 0;         // what the application spends on each "OPEN" reply

void KAVRA_CALL OnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t, void*)
{
    g_vecMsgs.push_back(TMsg{lCode, lHandle, lValue});
    // The message is recorded before the sleep, and the sleep blocks the dispatching thread, which
    // is how a slow application is imitated. With 0 the callback returns at once.
    if (lCode == KAVRA_MSG_OPEN && g_iOpenWorkUs > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(g_iOpenWorkUs));
    }
}

std::atomic<int> g_iFrames(0);
std::atomic<int> g_iLastType(-1);
std::atomic<uint32_t> g_uLastLen(0);

void KAVRA_CALL OnFrame(intptr_t, int32_t iType, const unsigned char*, uint32_t uLen, void*)
{
    g_iLastType = iType;
    g_uLastLen = uLen;
    // Counted last: a test that sees the new count through this atomic also sees the type and
    // length stored before it.
    ++g_iFrames;
}

// Counts since SetUp and regardless of the handle, so after a reconnection the numbers add up: a
// second successful login makes CountOf(KAVRA_MSG_LOGIN, 1) equal 2, not 1.
size_t CountOf(int32_t lCode, intptr_t lValue)
{
    size_t uCount = 0;
    for (const TMsg& tMsg : g_vecMsgs) {
        uCount += (tMsg.lCode == lCode && tMsg.lValue == lValue) ? 1 : 0;
    }
    return uCount;
}

// Dispatches the init thread's events until pred holds (bounded, not timed).
bool PumpUntil(const std::function<bool()>& pred)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the deadline, so a state reached during the last dispatch
    // still counts as success.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        KAVRA_DispatchEvents(20);
    }
    return true;
}

// Builds a head plus body as the relay would send it. A result of 0 is acceptance and 1 a refusal
// in these tests; uChallenge matters for login replies, and the others pass 0. With an empty
// strBody the message is exactly kNetMsgHeadSize bytes, which is why callers may send that length.
std::vector<uint8_t> Reply(int32_t iResult, uint32_t uChallenge, const std::string& strDevID,
                           const std::string& strBody)
{
    TNetMsgHead tHead;
    Kavra::Proto::ClearNetMsgHead(&tHead);
    Kavra::Proto::SetHeadText(tHead.szDevID, sizeof(tHead.szDevID), Kavra::Proto::kDevIdMax, strDevID);
    tHead.uChallenge = uChallenge;
    tHead.iResult = iResult;
    return Kavra::Proto::BuildNetMessage(tHead, strBody.data(), strBody.size());
}

// Gives each test a fresh log directory, listener and SDK session. The listener lives as long as
// the test, so a client that reconnects to the same port finds it again. Tests that need further
// servers add listeners of their own.
class RealTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Corvel::Debug::OverrideLogDir(m_tLogDir.Path().c_str());
        // The double is a singleton and would otherwise carry recorded calls over from the test
        // before, upsetting the exact counts; the same goes for the globals below.
        doubles::TPirlaDouble::Get().Reset();
        g_vecMsgs.clear();
        g_iOpenWorkUs = 0;
        g_iFrames = 0;
        ASSERT_TRUE(m_tListener.Ok());
        KAVRA_Init();
        KAVRA_SetMsgCallBack(&OnMessage, nullptr);
    }
    void TearDown() override
    {
        // Cleanup comes first, then one more dispatch, and only then is the log override dropped,
        // while m_tLogDir still exists.
        KAVRA_Cleanup();
        KAVRA_DispatchEvents(0);
        Corvel::Debug::OverrideLogDir(nullptr);
    }

    // Accepts the client, shakes hands, answers its login with the list.
    std::unique_ptr<TTestPeer> AcceptAndLogin(const std::string& strList = kList)
    {
        std::unique_ptr<TTestPeer> ptrPeer = m_tListener.Accept();
        if (!ptrPeer || !ptrPeer->Handshake(200)) {
            return nullptr;
        }
        // The login goes out when the init thread handles "connection up".
        const size_t uUp = CountOf(KAVRA_MSG_NETSTATE, 1);
        // Waits for one more "up" than before instead of a fixed number, so the helper also serves
        // a reconnection: there uUp is 1 and the wait ends at 2. Messages are recorded only while
        // dispatching, so none can slip in between the count and the wait.
        if (!PumpUntil([uUp] { return CountOf(KAVRA_MSG_NETSTATE, 1) > uUp; })) {
            return nullptr;
        }
        TReceived tLogin;
        // A login carries no body, so its payload must be the bare head; this also guarantees that
        // the challenge can be read at its offset.
        if (!ptrPeer->ReadUntil("LOGI", &tLogin) || tLogin.vPayload.size() != Kavra::Proto::kNetMsgHeadSize) {
            return nullptr;
        }
        const uint32_t uChallenge = Kavra::Proto::LoadLE32(&tLogin.vPayload[Kavra::Proto::kChallengeOffset]);
        const std::vector<uint8_t> vecReply = Reply(0, ExpectedChallengeAnswer(uChallenge), "", strList);
        ptrPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeLogi, 0, 0, vecReply.data(),
                             static_cast<uint32_t>(vecReply.size()));
        // The reply is only sent at this point, not yet handled. Callers must pump until the login
        // or end-of-list message arrives before they rely on the channels.
        return ptrPeer;
    }

    testsupport::TTempDir m_tLogDir;
    TTestListener m_tListener;
};

}  // namespace

TEST_F(RealTransportTest, LoginListPlayAndReconnect)
{
    const int32_t lLogin = KAVRA_Login("127.0.0.1", m_tListener.Port(), "viewer", "pw");
    ASSERT_NE(lLogin, 0);
    std::unique_ptr<TTestPeer> ptrPeer = AcceptAndLogin();
    ASSERT_TRUE(ptrPeer);
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_DEVLIST_END, 0) == 1; }));
    EXPECT_EQ(CountOf(KAVRA_MSG_NETSTATE, 1), 1u);
    EXPECT_EQ(CountOf(KAVRA_MSG_LOGIN, 1), 1u);
    ASSERT_EQ(g_ptNetSdk->CountChannels(), 1u);

    // Live view: "OPEN" reaches the server, its reply the application, and
    // media frames the decoder and the raw-data callback.
    const intptr_t lReal = KAVRA_RealPlay(lLogin, kChannel, 1, 0, &OnFrame, nullptr);
    ASSERT_NE(lReal, 0);
    TReceived tOpen;
    ASSERT_TRUE(ptrPeer->ReadUntil("OPEN", &tOpen));
    EXPECT_EQ(tOpen.tHead.uParam, kChannel);
    // The device ID is zero-terminated text starting at byte 8 of the head; the client took it
    // from the list's DeviceID, not from anything passed to KAVRA_RealPlay.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&tOpen.vPayload[8])), "DVR-7");
    const std::vector<uint8_t> vecOpenReply = Reply(0, 0, "DVR-7", "");
    ptrPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeOpen, kChannel, 0, vecOpenReply.data(), Kavra::Proto::kNetMsgHeadSize);
    const uint8_t abyHead[4] = {'H', 'E', 'A', 'D'};
    ptrPeer->SendMessage(TERVO_CLASS_DATA, Kavra::Proto::Media::kTagHead, kChannel, 7, abyHead, 4);
    // 36 bytes stand in front of the picture data and are stripped before the callback: 536 bytes
    // are sent and g_uLastLen must be 500.
    std::vector<uint8_t> vecFrame(36 + 500, 0x11);
    ptrPeer->SendMessage(TERVO_CLASS_DATA, Kavra::Proto::Media::kTagIFrame, kChannel, 7, vecFrame.data(),
                         static_cast<uint32_t>(vecFrame.size()));
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_OPEN, 1) == 1 && g_iFrames.load() == 2; }));
    EXPECT_EQ(g_iLastType.load(), KAVRA_FRAME_I);
    EXPECT_EQ(g_uLastLen.load(), 500u);
    EXPECT_EQ(doubles::TPirlaDouble::Get().CallsOf("GetDecodeCreator").at(0).uValue, 7u) << "the stream kind";
    EXPECT_EQ(doubles::TPirlaDouble::Get().Count("InputHead"), 1u);
    EXPECT_EQ(doubles::TPirlaDouble::Get().Count("InputData"), 1u);

    // The server goes away and comes back: the same login handle reconnects,
    // logs in again and asks for the open channel again.
    ptrPeer.reset();
    // The loss has to be seen before the next accept, so that the "up" awaited in AcceptAndLogin
    // belongs to the new connection.
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_NETSTATE, 0) >= 1; }));
    std::unique_ptr<TTestPeer> ptrAgain = AcceptAndLogin();
    ASSERT_TRUE(ptrAgain);
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_LOGIN, 1) == 2; }));
    TReceived tReopen;
    // The test does not call KAVRA_RealPlay again: this "OPEN" comes from the SDK, which remembers
    // the channel across the loss.
    ASSERT_TRUE(ptrAgain->ReadUntil("OPEN", &tReopen));
    EXPECT_EQ(tReopen.tHead.uParam, kChannel);
    EXPECT_EQ(CountOf(KAVRA_MSG_NETSTATE, 1), 2u);
    for (const TMsg& tMsg : g_vecMsgs) {
        EXPECT_EQ(tMsg.lHandle, lLogin) << "one handle for the login across reconnection";
    }

    EXPECT_EQ(KAVRA_StopRealPlay(lReal), 1);
    TReceived tClose;
    EXPECT_TRUE(ptrAgain->ReadUntil("CLOS", &tClose));
}

TEST_F(RealTransportTest, RefusedLoginAndAFalseServer)
{
    const int32_t lLogin = KAVRA_Login("127.0.0.1", m_tListener.Port(), "viewer", "wrong");
    std::unique_ptr<TTestPeer> ptrPeer = m_tListener.Accept();
    ASSERT_TRUE(ptrPeer && ptrPeer->Handshake(200));
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_NETSTATE, 1) == 1; }));
    TReceived tLogin;
    ASSERT_TRUE(ptrPeer->ReadUntil("LOGI", &tLogin));
    const uint32_t uChallenge = Kavra::Proto::LoadLE32(&tLogin.vPayload[Kavra::Proto::kChallengeOffset]);
    // A refusal, then an acceptance whose answer is not genuine.
    const std::vector<uint8_t> vecRefused = Reply(1, ExpectedChallengeAnswer(uChallenge), "", "");
    // Accepts with result 0 but sends the challenge back unchanged instead of the computed answer.
    // The list is included on purpose: if the client believed the reply, CountChannels would be 1
    // and not 0.
    const std::vector<uint8_t> vecFalse = Reply(0, uChallenge, "", kList);
    ptrPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeLogi, 0, 0, vecRefused.data(), Kavra::Proto::kNetMsgHeadSize);
    ptrPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeLogi, 0, 0, vecFalse.data(),
                         static_cast<uint32_t>(vecFalse.size()));
    // Both replies must be reported as a failed login, one message each. That the second is still
    // handled shows that a refusal alone does not end the connection; it closes after the logout.
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_LOGIN, 0) == 2; }));
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 0u);
    EXPECT_EQ(KAVRA_Logout(lLogin), 1);
    EXPECT_TRUE(ptrPeer->WaitClosed());
}

TEST_F(RealTransportTest, MegabyteDeviceListArrivesWhole)
{
    const int32_t lLogin = KAVRA_Login("127.0.0.1", m_tListener.Port(), "viewer", "pw");
    // 8,000 channels with long captions: about 1.1 MB.
    std::string strList = "<DvrList>";
    for (int iDvr = 1; iDvr <= 80; ++iDvr) {
        strList += "<Dvr Mobile=\"1\" EncoderID=\"" + std::to_string(iDvr) + "\" DeviceID=\"DVR\"><Channel>";
        // Values 0 to 99 fit the low byte of a channel number, so 80 encoders with 100 items each
        // stay 8,000 distinct channels even though they share one DeviceID. The captions alone
        // make 800,000 bytes, and the markup takes the list past the million asserted below.
        for (int iItem = 0; iItem < 100; ++iItem) {
            strList += "<Item Value=\"" + std::to_string(iItem) + "\" SM=\"1\" Caption=\"" + std::string(100, 'c') + "\"/>";
        }
        strList += "</Channel></Dvr>";
    }
    strList += "</DvrList>";
    ASSERT_GT(strList.size(), 1000000u);
    std::unique_ptr<TTestPeer> ptrPeer = AcceptAndLogin(strList);
    ASSERT_TRUE(ptrPeer);
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_DEVLIST_END, 0) == 1; }));
    EXPECT_EQ(CountOf(KAVRA_MSG_LOGIN, 1), 1u);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 8000u);
    EXPECT_EQ(KAVRA_Logout(lLogin), 1);
}

TEST_F(RealTransportTest, MovedStreamServerLosesTheConnection)
{
    TTestListener tServerA;
    TTestListener tServerB;
    ASSERT_TRUE(tServerA.Ok() && tServerB.Ok());
    // The lists differ in nothing but StreamPort, so whatever the client does after the second one
    // is caused by the move.
    auto fnList = [](uint16_t wPort) {
        return "<DvrList><Dvr Mobile=\"1\" EncoderID=\"1\" DeviceID=\"DVR-7\" StreamAddr=\"127.0.0.1\" StreamPort=\"" +
               std::to_string(wPort) + "\"><Channel><Item Value=\"2\" SM=\"1\" Caption=\"Door\"/></Channel></Dvr></DvrList>";
    };
    const int32_t lLogin = KAVRA_Login("127.0.0.1", m_tListener.Port(), "viewer", "pw");
    std::unique_ptr<TTestPeer> ptrRelay = AcceptAndLogin(fnList(tServerA.Port()));
    ASSERT_TRUE(ptrRelay);
    ptrRelay->StartHeartbeats(100);  // it stays quiet until the move
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_DEVLIST_END, 0) == 1; }));
    const intptr_t lReal = KAVRA_RealPlay(lLogin, kChannel, 1, 0, &OnFrame, nullptr);
    ASSERT_NE(lReal, 0);

    // The stream runs on a connection of the channel's own to server A.
    // The "OPEN" goes when the init thread hears that the connection is up.
    const auto fnAcceptStream = [](TTestListener& tServer) {
        std::unique_ptr<TTestPeer> ptrPeer = tServer.Accept();
        // A stream connection reports its "up" through the same message as the relay's, so the
        // wait is relative to the count so far. The handshake must come before the pumping, since
        // nothing else in this thread would answer the client.
        const size_t uUp = CountOf(KAVRA_MSG_NETSTATE, 1);
        if (!ptrPeer || !ptrPeer->Handshake(1000) ||
            !PumpUntil([uUp] { return CountOf(KAVRA_MSG_NETSTATE, 1) > uUp; })) {
            return std::unique_ptr<TTestPeer>();
        }
        ptrPeer->StartHeartbeats(200);
        return ptrPeer;
    };
    std::unique_ptr<TTestPeer> ptrA = fnAcceptStream(tServerA);
    ASSERT_TRUE(ptrA);
    TReceived tOpen;
    ASSERT_TRUE(ptrA->ReadUntil("OPEN", &tOpen));

    // The relay names server B: A loses the connection, B gets the stream.
    const std::string strMoved = fnList(tServerB.Port());
    // Sent without a request and under the list code instead of the login code, hence no challenge
    // answer. It counts as a second list, so DEVLIST_END goes from 1 to 2.
    const std::vector<uint8_t> vecList = Reply(0, 0, "", strMoved);
    ptrRelay->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeDlst, 0, 0, vecList.data(),
                          static_cast<uint32_t>(vecList.size()));
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_DEVLIST_END, 0) == 2; }));
    EXPECT_TRUE(ptrA->WaitClosed());
    std::unique_ptr<TTestPeer> ptrB = fnAcceptStream(tServerB);
    ASSERT_TRUE(ptrB);
    ASSERT_TRUE(ptrB->ReadUntil("OPEN", &tOpen));
    EXPECT_EQ(tOpen.tHead.uParam, kChannel);
    const uint8_t abyHead[4] = {'H', 'E', 'A', 'D'};
    ptrB->SendMessage(TERVO_CLASS_DATA, Kavra::Proto::Media::kTagHead, kChannel, 7, abyHead, 4);
    // The head alone makes the count 1. Neither stream server has answered the "OPEN", so this
    // also shows that media is passed on without that reply.
    ASSERT_TRUE(PumpUntil([] { return g_iFrames.load() == 1; }));

    EXPECT_EQ(KAVRA_StopRealPlay(lReal), 1);
    // The connection served this one channel, so stopping the view closes it, whereas the relay's
    // connection stays up.
    EXPECT_TRUE(ptrB->WaitClosed());
    EXPECT_EQ(tServerA.Accept(200), nullptr) << "nothing comes back to the old server";
}

TEST_F(RealTransportTest, FloodOfALostConnectionDoesNotDelayTheNextLogin)
{
    // A server floods replies that cost the application 500 us each, sends a
    // frame over the limit (the client closes the connection) and then
    // behaves. The flood of the closed connection is not handed out in front
    // of the new connection's login reply (at one slice a dispatch it would
    // take 30 dispatches and more), nor as if it came from the new session.
    const int32_t lLogin = KAVRA_Login("127.0.0.1", m_tListener.Port(), "viewer", "pw");
    ASSERT_NE(lLogin, 0);
    std::unique_ptr<TTestPeer> ptrPeer = AcceptAndLogin();
    ASSERT_TRUE(ptrPeer);
    ASSERT_TRUE(PumpUntil([] { return CountOf(KAVRA_MSG_LOGIN, 1) == 1; }));
    g_iOpenWorkUs = 500;
    const std::vector<uint8_t> vecOpenReply = Reply(0, 0, "DVR-7", "");
    // Nothing is dispatched during this loop or up to the new connection's handshake, so the
    // replies can pile up behind the application. Handling all of them would cost at least 2000 x
    // 500 us = 1 s, which is what makes a delayed login visible.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(ptrPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeOpen, kChannel, 0, vecOpenReply.data(),
                                         Kavra::Proto::kNetMsgHeadSize));
    }
    // One byte over the limit, and no payload follows: the client has to close on the announced
    // length alone.
    ASSERT_TRUE(ptrPeer->SendHeaderOnly(Kavra::Proto::Wire::kDefaultMaxPayload + 1));
    EXPECT_TRUE(ptrPeer->WaitClosed());

    // The server behaves from now on; the application dispatches.
    std::unique_ptr<TTestPeer> ptrAgain = m_tListener.Accept();
    ASSERT_TRUE(ptrAgain && ptrAgain->Handshake(200));
    ptrAgain->StartHeartbeats(100);
    int iDispatches = 0;
    // Bounded by rounds rather than time, and it counts just the dispatches that handled
    // something, so idle waits for the network do not spoil the figure. The counter is captured by
    // reference and adds up over both calls below.
    auto fnDispatchUntil = [&iDispatches](const std::function<bool()>& fnDone) {
        for (int i = 0; i < 1000 && !fnDone(); ++i) {
            iDispatches += KAVRA_DispatchEvents(20) > 0 ? 1 : 0;
        }
        return fnDone();
    };
    ASSERT_TRUE(fnDispatchUntil([] { return CountOf(KAVRA_MSG_NETSTATE, 1) == 2; }));
    // Some flood replies may have been handed out before the new connection came up, so their
    // number is noted here and must not grow from this point on.
    const size_t uOpenBefore = CountOf(KAVRA_MSG_OPEN, 1);
    TReceived tLogin;
    ASSERT_TRUE(ptrAgain->ReadUntil("LOGI", &tLogin));
    const uint32_t uChallenge = Kavra::Proto::LoadLE32(&tLogin.vPayload[Kavra::Proto::kChallengeOffset]);
    const std::vector<uint8_t> vecReply = Reply(0, ExpectedChallengeAnswer(uChallenge), "", kList);
    ptrAgain->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeLogi, 0, 0, vecReply.data(),
                          static_cast<uint32_t>(vecReply.size()));
    ASSERT_TRUE(fnDispatchUntil([] { return CountOf(KAVRA_MSG_LOGIN, 1) == 2; }));
    // At least two dispatches are needed, one for the "up" and one for the login reply, which is
    // sent only after the first wait; the limit leaves room for one more.
    EXPECT_LE(iDispatches, 3) << "the new login reply is handled in the first dispatches after the flood";
    EXPECT_EQ(CountOf(KAVRA_MSG_NETSTATE, 0), 1u);
    EXPECT_EQ(CountOf(KAVRA_MSG_OPEN, 1), uOpenBefore) << "no reply of the closed connection after the new one came up";
    // Shows that part of the flood was really dropped: had all 2000 replies been delivered early,
    // the comparison above would hold as well.
    EXPECT_LT(CountOf(KAVRA_MSG_OPEN, 1), 2000u);
    EXPECT_EQ(KAVRA_Logout(lLogin), 1);
}

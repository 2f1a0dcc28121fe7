// SPDX-License-Identifier: Apache-2.0
// Live view: real play, media packets, volume, capture, reconnection.
#include <atomic>
#include <chrono>
#include <thread>

#include "corvel/debug/FormatString.h"
#include "tests/netsdk/SdkFixture.h"

using namespace sdktest;
using doubles::TPirlaCall;
using doubles::TPirlaDouble;
using doubles::TTervoCall;
using doubles::TTervoDouble;

namespace {

// Three channels under two encoders. A channel number puts EncoderID above the low eight bits and
// the item's Value in them, so encoder 2 with item 3 is 0x203. Only the second Dvr names a stream
// server, so its channel is played over a connection of its own. Its port does not fit in 16 bits
// on purpose; see the own-stream test.
const char* const kList =
    "<DvrList><Dvr Mobile=\"1\" EncoderID=\"1\" DeviceID=\"D1\"><Channel>"
    "<Item Value=\"0\" SM=\"1\" Caption=\"a\"/><Item Value=\"1\" SM=\"1\" Caption=\"b\"/>"
    "</Channel></Dvr>"
    "<Dvr Mobile=\"1\" EncoderID=\"2\" DeviceID=\"D2\" StreamAddr=\"stream.test\" StreamPort=\"70001\"><Channel>"
    "<Item Value=\"3\" SM=\"1\" Caption=\"own\"/></Channel></Dvr></DvrList>";

// The connection handle that the login gets. It is also the login's handle in the exported
// functions and half of every channel key.
const uint32_t kLogin = 31;
const uint32_t kCh0 = 0x100;
const uint32_t kCh1 = 0x101;
const uint32_t kOwnCh = 0x203;
// Sent along with every media packet. The tests only need it to come out unchanged as the argument
// of GetDecodeCreator.
const uint32_t kKind = 0x4B565231;

// One call of the raw-data callback, kept with its own copy of the bytes so that a test can
// inspect it after the callback has returned.
struct TRaw {
    intptr_t lHandle;
    int32_t iType;
    std::vector<unsigned char> vecData;
    void* pUser;
};
// Guards g_vecRaw, because the concurrent test has several threads delivering packets that end in
// OnRaw.
std::mutex g_tRawMutex;
std::vector<TRaw> g_vecRaw;

// Runs on whichever thread delivers the packet. A zero length is valid and is recorded as an entry
// with empty data, which the 36-byte P_FR case relies on.
void KAVRA_CALL OnRaw(intptr_t lHandle, int32_t iType, const unsigned char* pData, uint32_t uLen, void* pUser)
{
    std::lock_guard<std::mutex> tGuard(g_tRawMutex);
    g_vecRaw.push_back(TRaw{lHandle, iType, std::vector<unsigned char>(pData, pData + uLen), pUser});
}

std::vector<unsigned char> Packet(size_t uLen, unsigned char byFill = 0x5A)
{
    return std::vector<unsigned char>(uLen, byFill);
}

class LiveViewTest : public SdkTest {
protected:
    // Leaves each test with one accepted login, three listed channels and none of them playing.
    // The records are cleared last, so call counts and indexes such as at(0) refer to what the
    // test itself does.
    void SetUp() override
    {
        SdkTest::SetUp();
        {
            // The list is global and outlives a test, so entries of the previous test have to go
            // first.
            std::lock_guard<std::mutex> tGuard(g_tRawMutex);
            g_vecRaw.clear();
        }
        InitWithCallback();
        LoginWithList(kList, kLogin);
        // Fatal on purpose: without the three channels the tests below would fail for reasons that
        // have nothing to do with them.
        ASSERT_EQ(g_ptNetSdk->CountChannels(), 3u);
        TTervoDouble::Get().ClearCalls();
        TPirlaDouble::Get().Reset();
    }
    // Hands one packet to the library on the calling thread. Its effects can be checked as soon as
    // this returns, whereas connection events and server replies wait for Pump.
    int Deliver(NET_HANDLE hNet, uint32_t uChannel, const char* szTag, const std::vector<unsigned char>& vecData)
    {
        return TTervoDouble::Get().DeliverData(hNet, kKind, uChannel, Code(szTag), vecData.data(),
                                               static_cast<uint32_t>(vecData.size()));
    }
    // Returns a copy taken under the lock, so the caller can walk it while packets still arrive.
    std::vector<TRaw> Raw()
    {
        std::lock_guard<std::mutex> tGuard(g_tRawMutex);
        return g_vecRaw;
    }
};

}  // namespace

// A channel is looked up by login and number together, and a failed lookup must leave no trace on
// the transport.
TEST_F(LiveViewTest, UnlistedChannelDoesNotPlay)
{
    EXPECT_EQ(KAVRA_RealPlay(kLogin, 0x999, 1, 0, nullptr, nullptr), 0);
    // The number is listed, but under login 31 and not 77.
    EXPECT_EQ(KAVRA_RealPlay(77, kCh0, 1, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(TTervoDouble::Get().Calls().empty());
    EXPECT_EQ(g_ptNetSdk->CountPlaying(), 0u);
    // A null pointer as the platform's printf shows it ("(nil)", or zeros on Windows).
    const std::string strNull = "0x" + Corvel::FormatString("%p", static_cast<void*>(nullptr));
    EXPECT_NE(WorkLog().find("KAVRA_RealPlay(31, 2457, 1, 0x0, " + strNull + ", " + strNull + ")==>id: 0"),
              std::string::npos);
}

// Follows one stream through two sinks with different rules. The decoder takes nothing before a
// head and whole packets after it. The raw callback also gets frames from before the head, but
// without their first 36 bytes, and gets neither short packets nor unknown tags.
TEST_F(LiveViewTest, PacketsReachTheDecoderFromTheFirstHeadOn)
{
    const intptr_t lHandle = KAVRA_RealPlay(kLogin, kCh0, 1, TestWindow(0x4400001), &OnRaw, this);
    ASSERT_NE(lHandle, 0);
    const std::vector<TTervoCall> vecOpen = TTervoDouble::Get().SendsOf("OPEN");
    ASSERT_EQ(vecOpen.size(), 1u);
    EXPECT_EQ(vecOpen[0].uParam, kCh0);
    // Byte 204 of the request body carries the low byte of the third RealPlay argument, here 1.
    // StopAndStreamFlag checks the cut-off with 256.
    EXPECT_EQ(vecOpen[0].vecData[204], 1);
    EXPECT_EQ(TPirlaDouble::Get().CallsOf("SetWindow").at(0).uValue, 0x4400001u);

    // Only the decoder drops this one. The raw callback still gets it, as the first entry of
    // vecRaw below.
    Deliver(kLogin, kCh0, "I_FR", Packet(100));   // before any head: dropped
    EXPECT_EQ(TPirlaDouble::Get().Count("InputData"), 0u);
    // A packet holding just the four letters of the tag counts as a head without content: the
    // decoder is given length 0, the raw callback all 4 bytes.
    Deliver(kLogin, kCh0, "HEAD", std::vector<unsigned char>{'H', 'E', 'A', 'D'});
    Deliver(kLogin, kCh0, "I_FR", Packet(1036));
    // 20 bytes is less than the 36 that are cut off in front, so there is nothing to hand to the
    // raw callback.
    Deliver(kLogin, kCh0, "P_FR", Packet(20));     // short: to the decoder only
    // Long enough for the raw callback, yet it gets no call, because the tag matches no frame
    // type.
    Deliver(kLogin, kCh0, "XXXX", Packet(50));     // unknown tag: to the decoder only

    EXPECT_EQ(TPirlaDouble::Get().CallsOf("GetDecodeCreator").at(0).uValue, kKind);
    // The decoder is created with -1 as its argument; the double records it widened to 64 bits.
    EXPECT_EQ(TPirlaDouble::Get().CallsOf("CreateDecoder").at(0).uValue, static_cast<uint64_t>(-1));
    const std::vector<TPirlaCall> vecHead = TPirlaDouble::Get().CallsOf("InputHead");
    ASSERT_EQ(vecHead.size(), 1u);
    EXPECT_EQ(vecHead[0].strText, "REAL");
    EXPECT_EQ(vecHead[0].uValue, 0u) << "the bare \"HEAD\" is an empty head";
    const std::vector<TPirlaCall> vecData = TPirlaDouble::Get().CallsOf("InputData");
    // I_FR, P_FR and XXXX from after the head. The I_FR sent before it must not turn up later.
    ASSERT_EQ(vecData.size(), 3u);
    EXPECT_EQ(vecData[0].strText, "I_FR");
    EXPECT_EQ(vecData[0].uValue, 1036u) << "the decoder gets the whole packet";
    EXPECT_EQ(TPirlaDouble::Get().CallsOf("AttachOutput").size(), 1u);

    const std::vector<TRaw> vecRaw = Raw();
    ASSERT_EQ(vecRaw.size(), 3u) << "I_FR before the head, HEAD, I_FR after";
    EXPECT_EQ(vecRaw[1].iType, KAVRA_FRAME_HEAD);
    EXPECT_EQ(vecRaw[1].vecData.size(), 4u);
    EXPECT_EQ(vecRaw[2].iType, KAVRA_FRAME_I);
    // 1036 bytes less the 36 in front leave 1000. The decoder got all 1036 of the same packet.
    EXPECT_EQ(vecRaw[2].vecData.size(), 1000u);
    EXPECT_EQ(vecRaw[2].lHandle, lHandle);
    EXPECT_EQ(vecRaw[2].pUser, this);
}

// Checks the mapping from tag to callback type and the lengths on both sides of the 36-byte cut.
TEST_F(LiveViewTest, HeadWithDataAndFrameTypes)
{
    KAVRA_RealPlay(kLogin, kCh0, 1, 0, &OnRaw, nullptr);
    // Unlike the bare tag, a head with other content reaches the decoder unchanged with its full
    // length. Heads are not cut for the raw callback either.
    Deliver(kLogin, kCh0, "HEAD", Packet(40, 'h'));
    Deliver(kLogin, kCh0, "A_FR", Packet(36 + 8));
    // B_FR and P_FR share one callback type, so the application cannot tell them apart by iType.
    Deliver(kLogin, kCh0, "B_FR", Packet(36 + 1));
    // The boundary case: exactly 36 bytes still produce a callback, with length 0, while the
    // 20-byte packet in the test above produces none.
    Deliver(kLogin, kCh0, "P_FR", Packet(36));
    EXPECT_EQ(TPirlaDouble::Get().CallsOf("InputHead").at(0).uValue, 40u);
    EXPECT_EQ(TPirlaDouble::Get().CallsOf("InputHead").at(0).vecData, Packet(40, 'h'));
    const std::vector<TRaw> vecRaw = Raw();
    ASSERT_EQ(vecRaw.size(), 4u);
    EXPECT_EQ(vecRaw[0].iType, KAVRA_FRAME_HEAD);
    EXPECT_EQ(vecRaw[0].vecData.size(), 40u);
    EXPECT_EQ(vecRaw[1].iType, KAVRA_FRAME_A);
    EXPECT_EQ(vecRaw[1].vecData.size(), 8u);
    EXPECT_EQ(vecRaw[2].iType, KAVRA_FRAME_BP);
    EXPECT_EQ(vecRaw[3].iType, KAVRA_FRAME_BP);
    EXPECT_EQ(vecRaw[3].vecData.size(), 0u);
}

// A packet needs a playing channel under the same connection and number. Otherwise neither the
// decoder side nor the raw callback sees it.
TEST_F(LiveViewTest, PacketsOfOtherKeysOrConnectionsAreDropped)
{
    KAVRA_RealPlay(kLogin, kCh0, 1, 0, &OnRaw, nullptr);
    Deliver(kLogin, kCh1, "HEAD", Packet(4));   // listed but not playing
    // The same channel number is playing, but on connection 31, so the number alone must not be
    // enough for a match.
    Deliver(99, kCh0, "HEAD", Packet(4));       // another connection
    EXPECT_EQ(TPirlaDouble::Get().Count("GetDecodeCreator"), 0u);
    EXPECT_TRUE(Raw().empty());
}

// Each delivery gets one stage further than the one before: output not ready, no creator, decoder
// creation failing, and at last success. A failure at any stage must leave the channel able to
// start on a later head.
TEST_F(LiveViewTest, NotReadyOutputOrNoCreatorDropsPackets)
{
    KAVRA_RealPlay(kLogin, kCh0, 1, 0, nullptr, nullptr);
    TPirlaDouble::Get().SetReady(false);
    Deliver(kLogin, kCh0, "HEAD", Packet(4));
    // An output that is not ready ends the handling before a creator is even asked for.
    EXPECT_EQ(TPirlaDouble::Get().Count("GetDecodeCreator"), 0u);
    TPirlaDouble::Get().SetReady(true);
    TPirlaDouble::Get().SetCreatorAvailable(false);
    Deliver(kLogin, kCh0, "HEAD", Packet(4));
    EXPECT_EQ(TPirlaDouble::Get().Count("CreateDecoder"), 0u);
    TPirlaDouble::Get().SetCreatorAvailable(true);
    TPirlaDouble::Get().SetCreateDecoderFails(true);
    Deliver(kLogin, kCh0, "HEAD", Packet(4));
    // The list holds exactly one expression, so the two earlier refusals raised no assertion; only
    // the failed creation does.
    EXPECT_EQ(m_tAsserts.Expressions(), (std::vector<std::string>{"ptDecodeVideo != NULL"}));
    TPirlaDouble::Get().SetCreateDecoderFails(false);
    Deliver(kLogin, kCh0, "HEAD", Packet(4));
    EXPECT_EQ(TPirlaDouble::Get().Count("InputHead"), 1u) << "the next head tries again";
}

// A second RealPlay on a playing channel is a stop followed by a fresh start under the same
// handle. Window and callback are taken from the new call, and nothing of the old decoder carries
// over.
TEST_F(LiveViewTest, RealPlayTwiceRestartsIntoTheSecondWindow)
{
    const intptr_t lFirst = KAVRA_RealPlay(kLogin, kCh0, 1, TestWindow(11), &OnRaw, nullptr);
    Deliver(kLogin, kCh0, "HEAD", Packet(4));
    const intptr_t lSecond = KAVRA_RealPlay(kLogin, kCh0, 1, TestWindow(22), nullptr, nullptr);
    EXPECT_EQ(lFirst, lSecond);
    std::vector<std::string> vecCodes;
    for (const TTervoCall& tSend : TTervoDouble::Get().Sends()) {
        vecCodes.push_back(tSend.Code());
    }
    // The old stream is closed before the new one is requested, so the server never has two
    // requests open for the channel.
    EXPECT_EQ(vecCodes, (std::vector<std::string>{"OPEN", "CLOS", "OPEN"}));
    // The old decoder is stopped and destroyed before the new window is set. No second
    // CreateDecoder appears, since creation waits for the next head.
    EXPECT_EQ(TPirlaDouble::Get().Ops(),
              (std::vector<std::string>{"SetWindow", "GetDecodeCreator", "CreateDecoder", "AttachOutput", "InputHead",
                                        "StopDecode", "DestroyDecoder", "SetWindow"}));
    EXPECT_EQ(TPirlaDouble::Get().CallsOf("SetWindow").back().uValue, 22u);
    Deliver(kLogin, kCh0, "I_FR", Packet(100));
    EXPECT_EQ(TPirlaDouble::Get().Count("InputData"), 0u) << "a new head is needed";
    // The one entry is the head from before the restart. The second call passed no callback, so
    // the I_FR is not recorded.
    EXPECT_EQ(Raw().size(), 1u) << "the first call's data callback was cleared";
    EXPECT_EQ(g_ptNetSdk->CountPlaying(), 1u);
}

TEST_F(LiveViewTest, StopAndStreamFlag)
{
    const intptr_t lHandle = KAVRA_RealPlay(kLogin, kCh0, 256, 0, nullptr, nullptr);
    // 256 is 0x100, whose low byte is 0, so the request carries 0 although the argument was not
    // zero.
    EXPECT_EQ(TTervoDouble::Get().SendsOf("OPEN").at(0).vecData[204], 0) << "only the low 8 bits count";
    EXPECT_EQ(KAVRA_StopRealPlay(lHandle), 1);
    EXPECT_EQ(TTervoDouble::Get().SendsOf("CLOS").size(), 1u);
    // Stopping a channel that is not playing still answers 1, but no second CLOS may go out.
    EXPECT_EQ(KAVRA_StopRealPlay(lHandle), 1);
    EXPECT_EQ(TTervoDouble::Get().SendsOf("CLOS").size(), 1u) << "stopping twice changes nothing";
    EXPECT_EQ(g_ptNetSdk->CountPlaying(), 0u);
    // Stopping ends the playback only. The channel stays listed and can be played again.
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 3u);
}

// Both functions need a playing handle and a decoder, and the decoder exists only once a head has
// come in.
TEST_F(LiveViewTest, VolumeAndCapture)
{
    const intptr_t lHandle = KAVRA_RealPlay(kLogin, kCh0, 1, 0, nullptr, nullptr);
    EXPECT_EQ(KAVRA_Volume(lHandle, 30), 0) << "no decoder before the head";
    EXPECT_EQ(KAVRA_CaptureImg(lHandle, "/tmp/x.jpg"), 0);
    Deliver(kLogin, kCh0, "HEAD", Packet(4));
    struct TCase {
        int32_t iIn;
        uint64_t uOut;
    };
    // Volume works as a switch: 0 mutes, and any other tested value becomes full volume. 30 and -5
    // both reach the decoder as 100.
    for (const TCase& tCase : {TCase{30, 100}, TCase{-5, 100}, TCase{0, 0}, TCase{100, 100}}) {
        EXPECT_EQ(KAVRA_Volume(lHandle, tCase.iIn), 1);
        EXPECT_EQ(TPirlaDouble::Get().CallsOf("SetVolume").back().uValue, tCase.uOut) << tCase.iIn;
    }
    // A failure reported by the decoder side becomes 0 for the caller, even though the handle is
    // valid and playing.
    TPirlaDouble::Get().SetVolumeResult(-1);
    EXPECT_EQ(KAVRA_Volume(lHandle, 1), 0);
    EXPECT_EQ(KAVRA_CaptureImg(lHandle, "/tmp/x.jpg"), 1);
    EXPECT_EQ(TPirlaDouble::Get().CallsOf("CaptureImage").back().strText, "/tmp/x.jpg");
    // Capture succeeds only with the default result; the nonzero 5 is passed on to the caller as
    // 0.
    TPirlaDouble::Get().SetCaptureResult(5);
    EXPECT_EQ(KAVRA_CaptureImg(lHandle, "/tmp/x.jpg"), 0);
    EXPECT_EQ(KAVRA_Volume(lHandle + 1, 1), 0) << "a handle that does not play";
    EXPECT_EQ(KAVRA_CaptureImg(lHandle, nullptr), 0);
}

// The exported functions must cope with being called after the clean-up. Stop answers 1, as it
// does for a handle that is not playing, while the others answer 0.
TEST_F(LiveViewTest, LiveViewFunctionsWithoutManager)
{
    KAVRA_Cleanup();
    Pump();
    // Taken after the clean-up has written its own entries, so a difference later can only come
    // from RealPlay.
    const std::string strBefore = WorkLog();
    EXPECT_EQ(KAVRA_RealPlay(kLogin, kCh0, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(WorkLog(), strBefore) << "RealPlay writes its entry only on the manager's path";
    EXPECT_EQ(KAVRA_StopRealPlay(5), 1);
    EXPECT_EQ(KAVRA_Volume(5, 1), 0);
    EXPECT_EQ(KAVRA_CaptureImg(5, "f.jpg"), 0);
    // The other three write their entries without a manager too, in contrast to RealPlay.
    const std::string strLog = WorkLog();
    EXPECT_NE(strLog.find("KAVRA_StopRealPlay(5)"), std::string::npos);
    EXPECT_NE(strLog.find("KAVRA_Volume(5, 1)"), std::string::npos);
    EXPECT_NE(strLog.find("KAVRA_CaptureImg(5, f.jpg)"), std::string::npos);
}

// Channel 0x203 has a StreamAddr, so playing it opens a second connection, here handle 80, which
// then carries its request, its packets and its reconnection. The login's connection 31 takes no
// part.
TEST_F(LiveViewTest, OwnStreamServerPathEndToEnd)
{
    // The next Connect returns 80. A value other than kLogin is needed to tell the two connections
    // apart below.
    TTervoDouble::Get().QueueConnectResults({80});
    const intptr_t lHandle = KAVRA_RealPlay(kLogin, kOwnCh, 1, 0, &OnRaw, nullptr);
    ASSERT_NE(lHandle, 0);
    const std::vector<TTervoCall> vecCalls = TTervoDouble::Get().Calls();
    ASSERT_GE(vecCalls.size(), 2u);
    EXPECT_EQ(vecCalls[0].strOp, "Connect");
    EXPECT_EQ(vecCalls[0].strAddr, "stream.test");
    // The listed port is cut to 16 bits: 70001 - 65536 = 4465.
    EXPECT_EQ(vecCalls[0].uParam, 70001u & 0xFFFFu);
    EXPECT_EQ(vecCalls[1].Code(), "OPEN");
    // The request goes out on the new connection and not on the login's.
    EXPECT_EQ(vecCalls[1].hNet, 80u);

    Deliver(kLogin, kOwnCh, "HEAD", Packet(4));  // on the login's connection: not its stream
    EXPECT_EQ(TPirlaDouble::Get().Count("InputHead"), 0u);
    Deliver(80, kOwnCh, "HEAD", Packet(4));
    Deliver(80, kOwnCh, "I_FR", Packet(100));
    EXPECT_EQ(TPirlaDouble::Get().Count("InputHead"), 1u);
    EXPECT_EQ(TPirlaDouble::Get().Count("InputData"), 1u);
    // The head and the frame from connection 80. The head sent on connection 31 reached no
    // callback.
    EXPECT_EQ(Raw().size(), 2u);

    // The own connection comes back: the stream is asked for again on it.
    TTervoDouble::Get().ClearCalls();
    // Both events are only queued here; Pump runs their handlers.
    TTervoDouble::Get().PostDisconnected(80);
    TTervoDouble::Get().PostConnected(80);
    Pump();
    const std::vector<TTervoCall> vecReopen = TTervoDouble::Get().SendsOf("OPEN");
    ASSERT_EQ(vecReopen.size(), 1u);
    EXPECT_EQ(vecReopen[0].hNet, 80u);
    EXPECT_TRUE(TTervoDouble::Get().SendsOf("LOGI").empty()) << "not a login connection";

    KAVRA_StopRealPlay(lHandle);
    // With its only stream stopped, the own connection is closed, and that is the last thing the
    // transport sees.
    EXPECT_EQ(TTervoDouble::Get().Calls().back().strOp, "Close");
    EXPECT_EQ(TTervoDouble::Get().Calls().back().hNet, 80u);
    Deliver(80, kOwnCh, "I_FR", Packet(100));
    EXPECT_EQ(TPirlaDouble::Get().Count("InputData"), 1u) << "nothing after the stop";
}

// After a reconnect the order matters: log in again first, then reopen the streams once the reply
// accepts the login. Channels that are merely listed must not be opened.
TEST_F(LiveViewTest, ReconnectResendsLoginAndReopensExactlyTheOpenChannels)
{
    KAVRA_RealPlay(kLogin, kCh1, 1, 0, nullptr, nullptr);
    TTervoDouble::Get().ClearCalls();
    TTervoDouble::Get().PostDisconnected(kLogin);
    TTervoDouble::Get().PostConnected(kLogin);
    Pump();
    EXPECT_EQ(TTervoDouble::Get().SendsOf("LOGI").size(), 1u);
    EXPECT_TRUE(TTervoDouble::Get().SendsOf("OPEN").empty()) << "channels reopen once the login is accepted";
    // The server accepts the login and sends the same list again. The playing channel has to
    // survive this.
    TTervoDouble::Get().QueueMessage(kLogin, Code("LOGI"), 0, doubles::MakeReply(0, GoodAnswer(), "", kList));
    Pump();
    const std::vector<TTervoCall> vecOpen = TTervoDouble::Get().SendsOf("OPEN");
    ASSERT_EQ(vecOpen.size(), 1u);
    // Only kCh1 was playing, so neither kCh0 nor the own-stream channel may be requested.
    EXPECT_EQ(vecOpen[0].uParam, kCh1);
    EXPECT_EQ(vecOpen[0].hNet, kLogin);
    // The count stays at the one RealPlay. If a reopen raised it, a single stop would no longer
    // bring it back to zero.
    EXPECT_EQ(g_ptNetSdk->FindChannel(MakeChannelKey(kLogin, kCh1))->GetNetCmd()->GetOpenCount(), 1)
        << "a reopen is not counted";
}

// Live view started from the callbacks of a login reply: the application
// asks for kCh0 when it hears iPlayOn.
int32_t g_lPlayOn = 0;
// The handle from the callback's RealPlay. Zero means it has not run yet, and the loop below
// resets it for each case.
intptr_t g_lPlayed = 0;
// The check of g_lPlayed limits this to one start per case. Another RealPlay on the same channel
// would be a restart and add a CLOS and an OPEN to the counts.
void PlayFromCallback(const TMsg& tMsg)
{
    if (tMsg.lCode == g_lPlayOn && g_lPlayed == 0) {
        g_lPlayed = KAVRA_RealPlay(kLogin, kCh0, 1, 0, nullptr, nullptr);
    }
}

// An accepted login reopens what was open, while a callback during the same reply may start or
// restart a channel itself. Neither path may repeat the other's request. With kCh0 already open,
// for example, the callback's restart sends CLOS and OPEN, so a further reopen would make two
// OPENs.
TEST_F(LiveViewTest, EveryOpenChannelGetsOneOpenPerLoginReply)
{
    struct TCase {
        int32_t lPlayOn;   // the callback that starts live view of kCh0
        bool bOpenBefore;  // kCh0 already played before the reply
    };
    const TCase atCases[] = {
        {KAVRA_MSG_DEVLIST_END, false},
        {KAVRA_MSG_DEVLIST_END, true},
        {KAVRA_MSG_LOGIN, false},
        {KAVRA_MSG_LOGIN, true},
    };
    const intptr_t lOther = KAVRA_RealPlay(kLogin, kCh1, 1, 0, nullptr, nullptr);  // open throughout
    for (const TCase& tCase : atCases) {
        SCOPED_TRACE(::testing::Message() << "play on " << tCase.lPlayOn << ", open before " << tCase.bOpenBefore);
        const intptr_t lBefore = tCase.bOpenBefore ? KAVRA_RealPlay(kLogin, kCh0, 1, 0, nullptr, nullptr) : 0;
        // Cleared after the optional early start, so its OPEN is not counted with those caused by
        // the reply.
        TTervoDouble::Get().ClearCalls();
        g_lPlayOn = tCase.lPlayOn;
        g_lPlayed = 0;
        TMsgRecorder::Get().SetHook(&PlayFromCallback);
        TTervoDouble::Get().QueueMessage(kLogin, Code("LOGI"), 0, doubles::MakeReply(0, GoodAnswer(), "", kList));
        Pump();
        // Taken off before the clean-up of the case, so that the hook acts only on this reply.
        TMsgRecorder::Get().SetHook(nullptr);
        ASSERT_NE(g_lPlayed, 0);
        size_t uOpen0 = 0;
        size_t uOpen1 = 0;
        // The requests are counted per channel, because a total of two could also be one channel
        // opened twice and the other forgotten.
        for (const TTervoCall& tOpen : TTervoDouble::Get().SendsOf("OPEN")) {
            uOpen0 += tOpen.uParam == kCh0 ? 1 : 0;
            uOpen1 += tOpen.uParam == kCh1 ? 1 : 0;
        }
        EXPECT_EQ(uOpen0, 1u) << "the channel started from the callback";
        EXPECT_EQ(uOpen1, 1u) << "the channel that was open on the connection";
        EXPECT_EQ(TTervoDouble::Get().SendsOf("CLOS").size(), tCase.bOpenBefore ? 1u : 0u) << "a restart";
        // A restart keeps the handle, so the one from before the reply stays valid.
        if (lBefore != 0) {
            EXPECT_EQ(lBefore, g_lPlayed);
        }
        // Puts kCh0 back to not playing. The next case must start with kCh1 as the only open
        // channel.
        KAVRA_StopRealPlay(g_lPlayed);
    }
    KAVRA_StopRealPlay(lOther);
}

// Closing a stream needs a working transport, so the channels have to be stopped before the
// transport is stopped and destroyed.
TEST_F(LiveViewTest, ManagerDestructionStopsPlayingChannelsBeforeTheTransport)
{
    KAVRA_RealPlay(kLogin, kCh0, 1, 0, nullptr, nullptr);
    KAVRA_RealPlay(kLogin, kCh1, 1, 0, nullptr, nullptr);
    // The heads create the decoders. Without them there would be nothing for StopDecode to act on.
    Deliver(kLogin, kCh0, "HEAD", Packet(4));
    Deliver(kLogin, kCh1, "HEAD", Packet(4));
    TTervoDouble::Get().ClearCalls();
    KAVRA_Cleanup();
    EXPECT_EQ(TPirlaDouble::Get().Count("StopDecode"), 2u);
    EXPECT_EQ(TPirlaDouble::Get().LiveDecoders(), 0);
    EXPECT_EQ(TPirlaDouble::Get().LiveOutputs(), 0);
    const std::vector<std::string> vecOps = TTervoDouble::Get().Ops();
    // The two sends are the CLOS requests, one for each playing channel. No Close of the login's
    // connection appears.
    EXPECT_EQ(vecOps, (std::vector<std::string>{"Send", "Send", "Stop", "TervoDestroy"}));
    EXPECT_EQ(TTervoDouble::Get().SendsOf("CLOS").size(), 2u);
}

// --- the application's callbacks may call back into the library

TEST_F(LiveViewTest, CleanupFromInsideTheLoginCallbackIsSafe)
{
    // The manager whose handler is on the stack is the one being cleaned up, so its destruction
    // has to wait until that handler has returned.
    TMsgRecorder::Get().SetHook([](const TMsg& tMsg) {
        if (tMsg.lCode == KAVRA_MSG_LOGIN) {
            KAVRA_Cleanup();
        }
    });
    // The login reply and the open reply are queued as one dispatch, with true on the last. The
    // second is thus already waiting when the clean-up happens, and must still not be reported.
    TTervoDouble::Get().QueueMessage(kLogin, Code("LOGI"), 0, doubles::MakeReply(0, GoodAnswer(), "", kList), false);
    TTervoDouble::Get().QueueMessage(kLogin, Code("OPEN"), 0, doubles::MakeReply(0, 0), true);
    Pump();
    EXPECT_EQ(g_ptNetSdk, nullptr);
    // Three reports come from the login in SetUp. The list in this reply is not worked through, or
    // there would be six.
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_CHANNEL).size(), 3u) << "only the first list's reports";
    EXPECT_TRUE(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_OPEN).empty());
    EXPECT_EQ(TTervoDouble::Get().LiveObjects(), 0) << "the manager went after its handler returned";
    EXPECT_EQ(TPirlaDouble::Get().LiveOutputs(), 0);
}

TEST_F(LiveViewTest, CleanupFromInsideAMessageCallbackEndsTheHandlerThere)
{
    // One connection event, then a device list and an open reply in one
    // dispatch. Cleaning up from a callback ends the work at that callback:
    // no later message, no request to the server, and the manager goes once
    // its handler has returned. (A channel report runs under the read hold,
    // where a clean-up is refused; the login reply has its own test above.)
    static int32_t s_lCleanupOn = 0;
    // The connection event is message 1, the list adds three channel reports and its end (5), and
    // the open reply is message 6.
    const struct {
        int32_t lCode;
        size_t uMessages;  // messages up to and including the one that cleaned up
    } aCases[] = {{KAVRA_MSG_NETSTATE, 1}, {KAVRA_MSG_DEVLIST_END, 5}, {KAVRA_MSG_OPEN, 6}};
    for (const auto& tCase : aCases) {
        SCOPED_TRACE(tCase.lCode);
        TMsgRecorder::Get().Reset();
        // The first case uses the manager from SetUp. Later ones need a new one, since the case
        // before cleaned it up.
        if (g_ptNetSdk == nullptr) {
            InitWithCallback();
            LoginWithList(kList, kLogin);
            // Drops the messages of the new login, so that the count starts at the connection
            // event.
            TMsgRecorder::Get().Reset();
        }
        TTervoDouble::Get().ClearCalls();
        s_lCleanupOn = tCase.lCode;
        TMsgRecorder::Get().SetHook([](const TMsg& tMsg) {
            if (tMsg.lCode == s_lCleanupOn) {
                KAVRA_Cleanup();
            }
        });
        TTervoDouble::Get().PostConnected(kLogin);
        TTervoDouble::Get().QueueMessage(kLogin, Code("DLST"), 0, doubles::MakeReply(0, 0, "", kList), false);
        TTervoDouble::Get().QueueMessage(kLogin, Code("OPEN"), 0, doubles::MakeReply(0, 0), true);
        Pump();
        EXPECT_EQ(g_ptNetSdk, nullptr);
        const std::vector<TMsg> vecMsgs = TMsgRecorder::Get().Msgs();
        ASSERT_EQ(vecMsgs.size(), tCase.uMessages);
        EXPECT_EQ(vecMsgs.back().lCode, tCase.lCode);
        // A connection event normally makes the library send the login request again. Here the
        // callback comes first and ends the handler before that.
        if (tCase.lCode == KAVRA_MSG_NETSTATE) {
            EXPECT_TRUE(TTervoDouble::Get().SendsOf("LOGI").empty()) << "no login request after the clean-up";
        }
        EXPECT_EQ(TTervoDouble::Get().LiveObjects(), 0);
        EXPECT_EQ(TPirlaDouble::Get().LiveOutputs(), 0);
    }
}

// Logging out is allowed from this callback, unlike from a channel report. The rest of the reply
// must then notice that its login has gone.
TEST_F(LiveViewTest, LogoutFromInsideTheLoginCallbackIsSafe)
{
    TMsgRecorder::Get().SetHook([](const TMsg& tMsg) {
        if (tMsg.lCode == KAVRA_MSG_LOGIN) {
            KAVRA_Logout(tMsg.lHandle);
        }
    });
    TTervoDouble::Get().QueueMessage(kLogin, Code("LOGI"), 0, doubles::MakeReply(0, GoodAnswer(), "", kList));
    Pump();
    EXPECT_EQ(g_ptNetSdk->CountLogins(), 0u);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 0u) << "the list of a logged-out login makes no channel";
    // One from SetUp and one from this reply: the end of the list is still reported although the
    // list made no channels.
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_DEVLIST_END).size(), 2u);
}

// Channel reports and raw-data callbacks run under the read hold. Logout, RealPlay and
// StopRealPlay need the write hold, and waiting for it there would block the thread on itself, so
// they answer 0 at once.
TEST_F(LiveViewTest, WriteHoldCallsFromReadHeldCallbacksAreRefused)
{
    TMsgRecorder::Get().SetHook([](const TMsg& tMsg) {
        if (tMsg.lCode == KAVRA_MSG_CHANNEL) {
            EXPECT_EQ(KAVRA_Logout(tMsg.lHandle), 0);
            EXPECT_EQ(KAVRA_RealPlay(tMsg.lHandle, static_cast<int32_t>(tMsg.tInfo.uChannel), 1, 0, nullptr, nullptr), 0);
        }
    });
    // A device list produces the channel reports in which the hook makes its calls.
    TTervoDouble::Get().QueueMessage(kLogin, Code("DLST"), 0, doubles::MakeReply(0, 0, "", kList));
    Pump();
    EXPECT_EQ(g_ptNetSdk->CountLogins(), 1u);
    EXPECT_EQ(g_ptNetSdk->CountPlaying(), 0u);

    const intptr_t lHandle = KAVRA_RealPlay(kLogin, kCh0, 1, 0,
                               [](intptr_t lRaw, int32_t, const unsigned char*, uint32_t, void*) {
                                   EXPECT_EQ(KAVRA_StopRealPlay(lRaw), 0);
                                   EXPECT_EQ(KAVRA_Volume(lRaw, 0), 1) << "volume may be set from inside";
                               },
                               nullptr);
    ASSERT_NE(lHandle, 0);
    Deliver(kLogin, kCh0, "HEAD", Packet(4));
    // The refused stop changed nothing, so the channel is still playing.
    EXPECT_EQ(g_ptNetSdk->CountPlaying(), 1u);
}

TEST_F(LiveViewTest, StopRealPlayGetsInBetweenThePacketsOfASlowRawCallback)
{
    // Packets come back to back on an I/O thread, and the application's
    // raw-data callback takes 20 ms each: the stop must not wait for the
    // stream to pause (up to 200 packets, 4 s here), only for the packet in
    // hand and the one after it at most.
    static std::atomic<int> s_iCalls;
    s_iCalls = 0;
    const intptr_t lHandle = KAVRA_RealPlay(kLogin, kCh0, 1, 0,
                               [](intptr_t, int32_t, const unsigned char*, uint32_t, void*) {
                                   s_iCalls.fetch_add(1);
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               },
                               nullptr);
    ASSERT_NE(lHandle, 0);
    std::atomic<bool> bDone(false);
    std::thread tFeeder([&] {
        // Must be longer than 36 bytes, or the frames would not reach the raw callback that slows
        // the stream down.
        const std::vector<unsigned char> vecFrame(200, 'F');
        Deliver(kLogin, kCh0, "HEAD", Packet(4));
        for (int i = 0; i < 200 && !bDone.load(); ++i) {
            Deliver(kLogin, kCh0, "I_FR", vecFrame);
        }
    });
    // Makes sure the stop lands in the middle of the stream and not before it has begun.
    while (s_iCalls.load() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int iBefore = s_iCalls.load();
    EXPECT_EQ(KAVRA_StopRealPlay(lHandle), 1);
    // Read before the feeder is told to end, so any callback that comes after the stop shows up in
    // the comparison after the join.
    const int iAtReturn = s_iCalls.load();
    bDone = true;
    tFeeder.join();
    // Two callbacks are the packet in hand and the one after it. The third leaves room for one
    // that starts between reading iBefore and the stop.
    EXPECT_LE(iAtReturn - iBefore, 3) << "callbacks while the stop waited";
    EXPECT_EQ(s_iCalls.load(), iAtReturn) << "no callback after the stop returned";
    EXPECT_EQ(g_ptNetSdk->CountPlaying(), 0u);
}

// Races packets on four threads against play, stop, volume and finally logout. Results within the
// race depend on timing, so the checks are made on what is left at the end.
TEST_F(LiveViewTest, ConcurrentDeliveryAgainstPlayStopAndLogout)
{
    std::atomic<bool> bStop(false);
    std::vector<std::thread> vecDelivery;
    for (int t = 0; t < 4; ++t) {
        vecDelivery.emplace_back([&, t] {
            const std::vector<unsigned char> vecHead(4, 'H');
            const std::vector<unsigned char> vecFrame(200, 'F');
            while (!bStop.load()) {
                // Even threads feed kCh0 and odd ones kCh1, so two threads compete for each
                // channel.
                const uint32_t uCh = (t % 2 == 0) ? kCh0 : kCh1;
                // A head goes before every frame, because each restart by the player needs a new
                // one before frames are decoded.
                TTervoDouble::Get().DeliverData(kLogin, kKind, uCh, Code("HEAD"), vecHead.data(), 4);
                TTervoDouble::Get().DeliverData(kLogin, kKind, uCh, Code("I_FR"), vecFrame.data(), 200);
                // The own-stream channel is never played here, so these packets exercise the
                // lookup that finds nothing.
                TTervoDouble::Get().DeliverData(80, kKind, kOwnCh, Code("I_FR"), vecFrame.data(), 200);
            }
        });
    }
    std::thread tPlayer([&] {
        for (int i = 0; i < 300; ++i) {
            const intptr_t lA = KAVRA_RealPlay(kLogin, kCh0, 1, 0, &OnRaw, nullptr);
            const intptr_t lB = KAVRA_RealPlay(kLogin, kCh1, 1, 0, nullptr, nullptr);
            // The result is ignored: whether a decoder exists yet depends on whether a head has
            // arrived since the start.
            KAVRA_Volume(lA, i % 2);
            KAVRA_StopRealPlay(lA);
            KAVRA_StopRealPlay(lB);
        }
    });
    // The player has to be done first, or its calls could start or stop channels during the logout
    // below.
    tPlayer.join();
    // Logout on the init thread while packets still flow.
    KAVRA_RealPlay(kLogin, kCh0, 1, 0, &OnRaw, nullptr);
    EXPECT_EQ(KAVRA_Logout(kLogin), 1);
    // Set only after the logout has returned, so packets keep arriving for channels that are being
    // removed.
    bStop = true;
    for (std::thread& t : vecDelivery) {
        t.join();
    }
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 0u);
    // Every decoder made during the race must have been destroyed, including that of the channel
    // still playing at logout.
    EXPECT_EQ(TPirlaDouble::Get().LiveDecoders(), 0);
    EXPECT_EQ(TPirlaDouble::Get().LiveOutputs(), 0);
    EXPECT_TRUE(m_tAsserts.Fired().empty());
}

// SPDX-License-Identifier: Apache-2.0
// The whole road of a media packet with every real component: the SDK, the
// transport over loopback TCP and the player, fed an H.264 stream that the
// test encodes; the picture the application captures is the one that was sent.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/TestPeer.h"
#include "corvel/debug/OutTrace.h"
#include "dll/netsdk/NetCmd.h"
#include "include/KavraSdk.h"
#include "proto/command/NetMsgHead.h"
#include "proto/media/MediaFormat.h"
#include "tests/support/TestStreams.h"
#include "tests/support/TempDir.h"

using TervoTest::TReceived;
using TervoTest::TTestListener;
using TervoTest::TTestPeer;

namespace {

// Plays the server's side of a session in the same thread that drives the KAVRA_ calls. Each stage
// sends something through the peer, then pumps events until a callback has moved the matching g_
// counter, so a stage starts only when the client has caught up. The stages build on each other:
// handshake, connection up, login answered with the device list, open, stream head, packets,
// capture. The counters are global because the callbacks are plain functions, and the test sets
// them back before KAVRA_Init.
const char* const kList =
    "<DvrList><Dvr Mobile=\"1\" EncoderID=\"4\" DeviceID=\"DVR-4\"><Channel>"
    "<Item Value=\"1\" SM=\"1\" Caption=\"Hall\"/></Channel></Dvr></DvrList>";
// The encoder's ID stands above the low byte and the item's Value in it: EncoderID 4 and Value 1
// of kList give 0x401, or 1025. Change the two together.
const uint32_t kChannel = (4u << 8) | 1u;

std::atomic<int> g_iUp(0);
// Starts at -1 because 0 and 1 are both values a login message can carry, so "no message yet"
// stays distinguishable.
std::atomic<int> g_iLogin(-1);
std::atomic<int> g_iListEnd(0);
std::atomic<int> g_iOpened(0);
std::atomic<int> g_iFrames(0);

void KAVRA_CALL OnMessage(int32_t lCode, int32_t, intptr_t lValue, int32_t, void*)
{
    if (lCode == KAVRA_MSG_NETSTATE && lValue == 1) {
        ++g_iUp;
    } else if (lCode == KAVRA_MSG_LOGIN) {
        g_iLogin = static_cast<int>(lValue);
    } else if (lCode == KAVRA_MSG_DEVLIST_END) {
        ++g_iListEnd;
    } else if (lCode == KAVRA_MSG_OPEN && lValue == 1) {
        ++g_iOpened;
    }
}

void KAVRA_CALL OnFrame(intptr_t, int32_t, const unsigned char*, uint32_t, void*) { ++g_iFrames; }

// Returns true as soon as pred holds, which is tested before the clock, so a condition already met
// costs no dispatch. After 30 s it gives up with false, and the caller's ASSERT turns a hang into
// a failure.
bool PumpUntil(const std::function<bool()>& pred)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        KAVRA_DispatchEvents(20);
    }
    return true;
}

// Clears the whole head first, so that only the challenge answer differs from the cleared state.
// An empty strBody gives a message that is just the head, as the "OPEN" reply uses it.
std::vector<uint8_t> Reply(uint32_t uChallenge, const std::string& strBody)
{
    TNetMsgHead tHead;
    Kavra::Proto::ClearNetMsgHead(&tHead);
    tHead.uChallenge = uChallenge;
    return Kavra::Proto::BuildNetMessage(tHead, strBody.data(), strBody.size());
}

}  // namespace

TEST(FullStack, H264FromTheServerIsDecodedAndCaptured)
{
    // The final 0 keeps a driver that the environment already names.
    setenv("SDL_AUDIODRIVER", "dummy", 0);  // no sound card on a test machine
    g_iUp = 0;
    g_iLogin = -1;
    g_iListEnd = 0;
    g_iOpened = 0;
    g_iFrames = 0;
    PirlaTest::TVideoParams tParams;
    tParams.iWidth = 320;
    tParams.iHeight = 240;
    tParams.iFrames = 12;
    tParams.iGop = 6;
    const PirlaTest::TStream tStream = PirlaTest::EncodeVideo(tParams);
    // Skipping here, before the listener and KAVRA_Init, leaves nothing to shut down.
    if (tStream.vecPackets.empty()) {
        GTEST_SKIP() << "no H.264 encoder in this FFmpeg (" << tStream.strEncoder << ")";
    }
    testsupport::TTempDir tDir;
    Corvel::Debug::OverrideLogDir(tDir.Path().c_str());
    TTestListener tListener;
    ASSERT_TRUE(tListener.Ok());

    ASSERT_EQ(KAVRA_Init(), 1);
    KAVRA_SetMsgCallBack(&OnMessage, nullptr);
    const int32_t lLogin = KAVRA_Login("127.0.0.1", tListener.Port(), "viewer", "pw");
    ASSERT_NE(lLogin, 0);
    std::unique_ptr<TTestPeer> ptrPeer = tListener.Accept();
    ASSERT_TRUE(ptrPeer && ptrPeer->Handshake(200));
    ASSERT_TRUE(PumpUntil([] { return g_iUp.load() == 1; }));
    TReceived tLogin;
    ASSERT_TRUE(ptrPeer->ReadUntil("LOGI", &tLogin));
    // The challenge changes with the login, so the reply cannot be prepared in advance: it is read
    // from the received head, and the answer computed from it goes back with the list.
    const uint32_t uChallenge = Kavra::Proto::LoadLE32(&tLogin.vPayload[Kavra::Proto::kChallengeOffset]);
    const std::vector<uint8_t> vecReply = Reply(ExpectedChallengeAnswer(uChallenge), kList);
    ptrPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeLogi, 0, 0, vecReply.data(),
                         static_cast<uint32_t>(vecReply.size()));
    ASSERT_TRUE(PumpUntil([] { return g_iListEnd.load() == 1; }));
    EXPECT_EQ(g_iLogin.load(), 1);

    const intptr_t lReal = KAVRA_RealPlay(lLogin, kChannel, 1, 0, &OnFrame, nullptr);
    ASSERT_NE(lReal, 0);
    const std::string strCapture = tDir.Path() + "hall.png";
    EXPECT_EQ(KAVRA_CaptureImg(lReal, strCapture.c_str()), 0) << "no picture before the stream";

    TReceived tOpen;
    ASSERT_TRUE(ptrPeer->ReadUntil("OPEN", &tOpen));
    ASSERT_EQ(tOpen.tHead.uParam, kChannel);
    const std::vector<uint8_t> vecOpened = Reply(0, "");
    ptrPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeOpen, kChannel, 0, vecOpened.data(), Kavra::Proto::kNetMsgHeadSize);
    const uint32_t uKind = Kavra::Proto::Media::kStreamKind;
    ptrPeer->SendMessage(TERVO_CLASS_DATA, Kavra::Proto::Media::kTagHead, kChannel, uKind, tStream.vecHead.data(),
                         static_cast<uint32_t>(tStream.vecHead.size()));
    for (size_t i = 0; i < tStream.vecPackets.size(); ++i) {
        ptrPeer->SendMessage(TERVO_CLASS_DATA, tStream.vecTags[i], kChannel, uKind, tStream.vecPackets[i].data(),
                             static_cast<uint32_t>(tStream.vecPackets[i].size()));
    }
    // The stream head reaches OnFrame as well, hence the one on top: 12 packets would make 13
    // calls.
    const int iExpected = static_cast<int>(tStream.vecPackets.size()) + 1;
    ASSERT_TRUE(PumpUntil([iExpected] { return g_iOpened.load() == 1 && g_iFrames.load() == iExpected; }));

    // Decoding runs on the player's own thread: wait until it has a picture.
    ASSERT_TRUE(PumpUntil([&] { return KAVRA_CaptureImg(lReal, strCapture.c_str()) == 1; }));
    PirlaTest::TRgbPicture tCaptured;
    ASSERT_TRUE(PirlaTest::ReadPicture(strCapture, &tCaptured));
    ASSERT_EQ(tCaptured.iWidth, 320);
    ASSERT_EQ(tCaptured.iHeight, 240);
    // Encoding is lossy and the capture may show a later picture than the first, so the test
    // bounds the mean difference instead of asking for equal pixels.
    const PirlaTest::TRgbPicture tSent = PirlaTest::MakePattern(320, 240, 0);
    EXPECT_LT(PirlaTest::MeanDifference(tCaptured, tSent, true), 12.0) << "the quadrants that were sent";
    EXPECT_EQ(KAVRA_Volume(lReal, 100), 1);

    EXPECT_EQ(KAVRA_StopRealPlay(lReal), 1);
    TReceived tClose;
    EXPECT_TRUE(ptrPeer->ReadUntil("CLOS", &tClose));
    EXPECT_EQ(KAVRA_Logout(lLogin), 1);
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);
    // Drops the override before tDir, whose path it was given, goes out of scope.
    Corvel::Debug::OverrideLogDir(nullptr);
}

// SPDX-License-Identifier: Apache-2.0
// The relay against the real SDK (libKavraSdk.so with the real transport and
// player) through the public C interface only: logins, device lists, live view
// with decoded pictures, stream relays, reloads and sources that fail.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "RelayTestSupport.h"
#include "include/KavraSdk.h"
#include "tests/support/RecordingProxy.h"
#include "tests/support/TestStreams.h"
#include "tests/support/TlsCerts.h"

using namespace RelayTest;
namespace Media = Kavra::Proto::Media;

namespace {

// These credentials serve both ends: SdkToml writes the user and the hash of the password into the
// account, and the fixture's Login sends the same pair by default. Cases that expect a refusal
// must therefore use values that differ from these.
const char kUser[] = "viewer";
const char kPassword[] = "pw-1";

// One SDK message, reduced to numbers that stay meaningful after the callback has returned.
struct TEvent {
    int32_t iCode;
    int32_t iHandle;
    intptr_t iValue;
};

// What the SDK told the application; the callbacks run on this thread (the
// one that dispatches), the raw-data callback on the transport's.
struct TSdkLog {
    // In order of arrival. The device list test relies on this order to show that channels precede
    // the list's end.
    std::vector<TEvent> vecEvents;
    // Entries accumulate over repeated lists until the log is reset, so a channel listed twice
    // appears twice. Tests therefore collect them in a set or search for one number instead of
    // comparing sizes after a reload.
    std::vector<KAVRA_CHANNEL_INFO> vecChannels;

    int Count(int32_t iCode, intptr_t iValue = -1) const
    {
        int n = 0;
        for (const TEvent& tEvent : vecEvents) {
            n += tEvent.iCode == iCode && (iValue < 0 || tEvent.iValue == iValue) ? 1 : 0;
        }
        return n;
    }
    // The value of the first event with the code, -1 when none came.
    intptr_t First(int32_t iCode) const
    {
        for (const TEvent& tEvent : vecEvents) {
            if (tEvent.iCode == iCode) {
                return tEvent.iValue;
            }
        }
        return -1;
    }
    // Code 104s before the first 107: the channels of the first list. (A DVR
    // whose state changes after the login makes the SDK read the list again,
    // so a second list may follow at any time: tests look at the first.)
    int ChannelsInFirstList() const
    {
        int n = 0;
        for (const TEvent& tEvent : vecEvents) {
            if (tEvent.iCode == KAVRA_MSG_DEVLIST_END) {
                return n;
            }
            n += tEvent.iCode == KAVRA_MSG_CHANNEL ? 1 : 0;
        }
        return -1;
    }
};
// Needs no lock: OnMessage fills it while Pump dispatches, and the predicates read it between
// dispatches on the same thread. SetUp and Login replace it with an empty log.
TSdkLog g_tLog;

// For a channel message lValue carries the address of a KAVRA_CHANNEL_INFO. The structure is
// copied here, so the log does not depend on how long the SDK keeps it, and the event stores 0 in
// place of the address.
void KAVRA_CALL OnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void*)
{
    g_tLog.vecEvents.push_back(TEvent{lCode, lHandle, lCode == KAVRA_MSG_CHANNEL ? 0 : lValue});
    // The size is checked before the cast. A message of another size still counts as an event but
    // adds no channel.
    if (lCode == KAVRA_MSG_CHANNEL && lSize == static_cast<int32_t>(sizeof(KAVRA_CHANNEL_INFO))) {
        g_tLog.vecChannels.push_back(*reinterpret_cast<const KAVRA_CHANNEL_INFO*>(lValue));
    }
}

// Frames a channel's raw-data callback saw, and the size its heads named.
struct TFrames {
    // The counters are atomic because OnData raises them on the transport's thread while the
    // test's predicates read them.
    std::atomic<int> iHeads{0};
    std::atomic<int> iKeys{0};
    std::atomic<int> iOthers{0};
    std::atomic<int> iWidth{0};
    std::atomic<int> iHeight{0};
};

// pUser must point to a TFrames that outlives the playing channel; NewFrames provides one.
void KAVRA_CALL OnData(intptr_t, int32_t iType, const unsigned char* pbyData, uint32_t uLen, void* pUser)
{
    TFrames* ptFrames = static_cast<TFrames*>(pUser);
    if (iType == KAVRA_FRAME_HEAD) {
        Media::TStreamHead tHead;
        // A head that does not parse is still counted below, but the last known size stays. The
        // size is stored before the count rises, so a test that sees the new count also sees that
        // head's size.
        if (Media::ParseStreamHead(pbyData, uLen, &tHead) == Media::MEDIA_OK) {
            ptFrames->iWidth = tHead.wWidth;
            ptFrames->iHeight = tHead.wHeight;
        }
        ++ptFrames->iHeads;
    } else if (iType == KAVRA_FRAME_I) {
        ++ptFrames->iKeys;
    } else {
        ++ptFrames->iOthers;
    }
}

// Waits for a condition while running the SDK's callbacks, without which g_tLog would never
// change. The predicate is tested first, so a condition that already holds returns true without a
// dispatch. The deadline is checked between dispatches, so the wait can overrun it by the length
// of one dispatch.
bool Pump(const std::function<bool()>& fnPred, int iTimeoutMs = kWaitMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!fnPred()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        KAVRA_DispatchEvents(20);
    }
    return true;
}

// An encoded pattern stream for a fake source to loop, made once per size.
const TFakeStream& PatternStream(int iWidth, int iHeight)
{
    // A std::map keeps its elements in place when others are added, so the references returned for
    // earlier sizes stay valid.
    static std::map<std::pair<int, int>, TFakeStream> s_mapStreams;
    TFakeStream& tStream = s_mapStreams[std::make_pair(iWidth, iHeight)];
    // Emptiness also marks failure: an encoding that gave no packets is tried again at the next
    // call, and SetUp skips the test on it.
    if (tStream.vecPackets.empty()) {
        PirlaTest::TVideoParams tParams;
        tParams.iWidth = iWidth;
        tParams.iHeight = iHeight;
        // At the 25 frames per second that PlanPatterns sets, one loop lasts a second and a GOP of
        // 5 lasts 200 ms, so a channel opened mid-stream soon meets a key frame.
        tParams.iFrames = 25;
        tParams.iGop = 5;
        const PirlaTest::TStream tEncoded = PirlaTest::EncodeVideo(tParams);
        tStream.vecHead = tEncoded.vecHead;
        tStream.vecPackets = tEncoded.vecPackets;
        tStream.vecTags = tEncoded.vecTags;
    }
    return tStream;
}

// The centre of each quadrant has its colour: abyColours, or the test
// pattern's when none are given.
void ExpectQuadrants(const PirlaTest::TRgbPicture& tPicture, const uint8_t (*pabyColours)[3] = nullptr,
                     int iTolerance = 30)
{
    // The points run top left, top right, bottom left, bottom right, and the colours must be in
    // the same order. A 704x576 picture is sampled at (176,144), (528,144), (176,432) and
    // (528,432), far from the borders between colours, where lossy coding blends them.
    const int aiX[4] = {tPicture.iWidth / 4, tPicture.iWidth * 3 / 4, tPicture.iWidth / 4, tPicture.iWidth * 3 / 4};
    const int aiY[4] = {tPicture.iHeight / 4, tPicture.iHeight / 4, tPicture.iHeight * 3 / 4,
                        tPicture.iHeight * 3 / 4};
    for (int i = 0; i < 4; ++i) {
        uint8_t abyWant[3];
        PirlaTest::QuadrantColour(i, abyWant);
        // The array given must have four rows of three bytes, one row for each quadrant.
        if (pabyColours != nullptr) {
            memcpy(abyWant, pabyColours[i], 3);
        }
        const uint8_t* pbyGot = tPicture.At(aiX[i], aiY[i]);
        // Video coding and the conversion to RGB shift the values a little, hence a tolerance and
        // not equality. EXPECT lets one run report all the quadrants that are wrong.
        EXPECT_TRUE(PirlaTest::Near(pbyGot, abyWant, iTolerance))
            << "quadrant " << i << ": " << int(pbyGot[0]) << "," << int(pbyGot[1]) << "," << int(pbyGot[2]);
    }
}

// A [[dvr]] entry of the relay configuration that SdkToml writes.
struct TDvrConfigEntry {
    std::string strId;
    uint32_t uNumber;
    bool bIndexForm;
    std::string strStreamAddr;  // a stream relay carries it
    uint16_t wStreamPort;
    std::string strStreamTls;   // its TLS listener, "HOST:PORT"
};

TDvrConfigEntry Dvr(const std::string& strId, uint32_t uNumber, bool bIndexForm = false, const std::string& strAddr = "",
             uint16_t wPort = 0)
{
    return TDvrConfigEntry{strId, uNumber, bIndexForm, strAddr, wPort, ""};
}

// The [server] lines and [tls] table of a relay that serves only TLS, with the
// test certificate for localhost and 127.0.0.1.
std::string TlsOnlyToml(const testsupport::TTlsCerts& tCerts)
{
    return "plain = false\n[tls]\nlisten = \"127.0.0.1:0\"\ncert = \"" + tCerts.Path("chain.pem") + "\"\nkey = \"" +
           tCerts.Path("server.key") + "\"\n";
}

// One account (viewer) that sees every DVR listed; each DVR has channel 1
// ("Cam <id>") with main (704x576) and sub (352x288) pattern sources.
std::string SdkToml(const std::vector<TDvrConfigEntry>& vecDvrs, const std::string& strRole = "login",
                    const std::string& strExtra = "")
{
    std::string str = "[server]\nrole = \"" + strRole + "\"\nlog_level = \"warn\"\n" + strExtra +
                      "[[account]]\nuser = \"" + kUser + "\"\npassword_hash = \"" + TestHash(kPassword) +
                      "\"\ndvrs = [\"*\"]\n";
    for (const TDvrConfigEntry& tDvr : vecDvrs) {
        str += "[[dvr]]\nid = \"" + tDvr.strId + "\"\nnumber = " + std::to_string(tDvr.uNumber) + "\n";
        if (tDvr.bIndexForm) {
            str += "form = \"index\"\n";
        }
        if (!tDvr.strStreamAddr.empty()) {
            str += "stream_addr = \"" + tDvr.strStreamAddr + "\"\nstream_port = " + std::to_string(tDvr.wStreamPort) +
                   "\n";
            if (!tDvr.strStreamTls.empty()) {
                str += "stream_tls = \"" + tDvr.strStreamTls + "\"\n";
            }
            str += "[[dvr.channel]]\nnumber = 1\ncaption = \"Cam " + tDvr.strId + "\"\n";
            continue;
        }
        str += "[[dvr.channel]]\nnumber = 1\ncaption = \"Cam " + tDvr.strId + "\"\n" +
               FakeSourceToml("dvr.channel.main", tDvr.strId + "-main", 704, 576) +
               FakeSourceToml("dvr.channel.sub", tDvr.strId + "-sub", 352, 288);
    }
    return str;
}

// Call this before the relay that reads the DVR is started or reloaded. The registry stores its
// own copy of each plan, so tPlan can be reused for the second size.
void PlanPatterns(const std::string& strId)
{
    TFakePlan tPlan;
    tPlan.uFps = 25;
    tPlan.tStream = PatternStream(704, 576);
    CFakeRegistry::Get().SetPlan(strId + "-main", tPlan);
    tPlan.tStream = PatternStream(352, 288);
    CFakeRegistry::Get().SetPlan(strId + "-sub", tPlan);
}

class RelaySdk : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 0);  // no sound card on a test machine
        if (PatternStream(352, 288).vecPackets.empty()) {
            GTEST_SKIP() << "no H.264 encoder in this FFmpeg";
        }
        CFakeRegistry::Get().Clear();
        g_tLog = TSdkLog();
        ASSERT_EQ(KAVRA_Init(), 1);
        KAVRA_SetMsgCallBack(&OnMessage, nullptr);
        m_bInit = true;
    }
    void TearDown() override
    {
        KAVRA_SetTls(KAVRA_TLS_OFF, nullptr);
        if (m_bInit) {
            KAVRA_Cleanup();
            KAVRA_DispatchEvents(0);
        }
        for (auto& ptrRelay : m_vecRelays) {
            ptrRelay->Stop();
        }
        CFakeRegistry::Get().Clear();
    }

    // Relays are held by pointer, so a returned reference stays valid when a test starts another.
    // A failed start is recorded with its reason, but the test continues, since ASSERT cannot be
    // used in a function that returns a value.
    CTestRelay& StartRelay(const std::string& strToml, bool bStatus = false)
    {
        m_vecRelays.emplace_back(new CTestRelay());
        EXPECT_TRUE(m_vecRelays.back()->Start(strToml, bStatus)) << m_vecRelays.back()->Error();
        return *m_vecRelays.back();
    }

    // Logs in and waits for the login's result; the handle, or 0.
    int32_t Login(const CTestRelay& tRelay, const char* szUser = kUser, const char* szPassword = kPassword)
    {
        return LoginAt(tRelay.Port(), szUser, szPassword);
    }
    int32_t LoginAt(uint16_t wPort, const char* szUser = kUser, const char* szPassword = kPassword)
    {
        g_tLog = TSdkLog();
        const int32_t lLogin = KAVRA_Login("127.0.0.1", wPort, szUser, szPassword);
        EXPECT_NE(lLogin, 0);
        EXPECT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_LOGIN) > 0; }));
        return lLogin;
    }

    // Plays a channel until a picture can be captured; the picture.
    PirlaTest::TRgbPicture Capture(int32_t lLogin, uint32_t uChannel, int iStream, TFrames& tFrames)
    {
        // The channel is not stopped afterwards and goes on writing to tFrames. Tests use this to
        // open a channel again and to count the sessions that remain.
        PirlaTest::TRgbPicture tPicture;
        const intptr_t lReal = KAVRA_RealPlay(lLogin, static_cast<int32_t>(uChannel), iStream, 0, &OnData, &tFrames);
        EXPECT_NE(lReal, 0);
        // EXPECT does not leave the function. Without this return the capture below would be
        // retried on an invalid handle for the full 20 seconds.
        if (lReal == 0) {
            return tPicture;
        }
        const std::string strFile = m_tDir.File("picture-" + std::to_string(uChannel) + "-" +
                                                std::to_string(iStream) + ".png");
        // Capturing fails until the player has decoded a picture, so it is retried with a dispatch
        // between attempts.
        EXPECT_TRUE(Pump([&] { return KAVRA_CaptureImg(lReal, strFile.c_str()) == 1; })) << "no picture";
        EXPECT_TRUE(PirlaTest::ReadPicture(strFile, &tPicture));
        return tPicture;
    }

    // Counters for a raw-data callback: they live as long as the fixture, so
    // that a channel still playing never writes to a counter that is gone.
    TFrames& NewFrames()
    {
        // A deque does not move its elements when it grows at the end, so earlier references stay
        // valid. A vector would have to move them, which atomics do not allow.
        m_dqFrames.emplace_back();
        return m_dqFrames.back();
    }

    std::deque<TFrames> m_dqFrames;
    PirlaTest::CTempDir m_tDir;
    std::vector<std::unique_ptr<CTestRelay>> m_vecRelays;
    bool m_bInit = false;
};

}  // namespace

TEST_F(RelaySdk, LoginIsAcceptedOnlyWithTheAccountAndTheKey)
{
    PlanPatterns("DVR-1");
    CTestRelay& tRelay = StartRelay(SdkToml({Dvr("DVR-1", 1)}));
    struct {
        const char* szName;
        const char* szUser;
        const char* szPassword;
        uint32_t uKey;
        // The value that KAVRA_MSG_LOGIN must bring.
        intptr_t iAccepted;
    } const kCases[] = {
        {"good", kUser, kPassword, Kavra::Proto::kDefaultChallengeKey, 1},
        {"password", kUser, "pw-2", Kavra::Proto::kDefaultChallengeKey, 0},
        {"user", "somebody", kPassword, Kavra::Proto::kDefaultChallengeKey, 0},
        {"key", kUser, kPassword, 0x2468ACE1u, 0},  // the relay does not prove the key this client expects
    };
    for (const auto& tCase : kCases) {
        // Set before the login that is to use it. The checks in this loop are EXPECT, so a failed
        // case still reaches the line after the loop that puts the default key back for later
        // tests.
        KAVRA_SetChallengeKey(tCase.uKey);
        const int32_t lLogin = Login(tRelay, tCase.szUser, tCase.szPassword);
        EXPECT_EQ(g_tLog.First(KAVRA_MSG_LOGIN), tCase.iAccepted) << tCase.szName;
        if (tCase.iAccepted == 1) {
            EXPECT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) > 0; }));
        }
        KAVRA_Logout(lLogin);
    }
    KAVRA_SetChallengeKey(Kavra::Proto::kDefaultChallengeKey);
}

TEST_F(RelaySdk, FailedLoginsAreRateLimited)
{
    PlanPatterns("DVR-1");
    // The limit equals the number of wrong guesses below, so the fourth attempt is the first to be
    // limited. The status port is on because the test reads the metrics.
    CTestRelay& tRelay = StartRelay(SdkToml({Dvr("DVR-1", 1)}, "login", "[limits]\nlogin_failures = 3\n"), true);
    for (int i = 0; i < 3; ++i) {
        const int32_t lLogin = Login(tRelay, kUser, ("guess-" + std::to_string(i)).c_str());
        EXPECT_EQ(g_tLog.First(KAVRA_MSG_LOGIN), 0);
        KAVRA_Logout(lLogin);
    }
    const int32_t lLogin = Login(tRelay);
    EXPECT_EQ(g_tLog.First(KAVRA_MSG_LOGIN), 0) << "refused for a while, even with the right password";
    KAVRA_Logout(lLogin);
    const std::string strStatus = HttpGet(tRelay.StatusPort(), "/metrics");
    // To the client a limited login looks like a wrong password, 0 in both cases. Only the metric
    // shows that the limit was the reason.
    EXPECT_GE(Metric(strStatus, "kavra_relay_logins_total{result=\"rate_limited\"}"), 1) << strStatus;
}

TEST_F(RelaySdk, DeviceListArrivesAsChannelsOfBothFormsWithCaptions)
{
    PlanPatterns("DVR-1");
    PlanPatterns("DVR-2");
    PlanPatterns("DVR-3");
    std::string strToml = SdkToml({Dvr("DVR-1", 1), Dvr("DVR-2", 2, true), Dvr("DVR-3", 3)});
    // DVR-1 gets a disabled channel (listed with SM 0), DVR-3 is not for
    // mobile clients (no "Mobile"): the SDK reports neither.
    const std::string strDvr3 = "id = \"DVR-3\"\nnumber = 3\n";
    strToml.insert(strToml.find(strDvr3) + strDvr3.size(), "mobile = false\n");
    const std::string strDvr2 = "[[dvr]]\nid = \"DVR-2\"";
    strToml.insert(strToml.find(strDvr2), "[[dvr.channel]]\nnumber = 7\ncaption = \"Off\"\nenabled = false\n");
    CTestRelay& tRelay = StartRelay(strToml);
    Login(tRelay);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) > 0; }));
    ASSERT_EQ(g_tLog.First(KAVRA_MSG_LOGIN), 1);
    std::set<std::string> setSeen;
    for (const KAVRA_CHANNEL_INFO& tInfo : g_tLog.vecChannels) {
        setSeen.insert(std::to_string(tInfo.uChannel) + " " + tInfo.szCaption + " " + tInfo.szDevID);
    }
    EXPECT_EQ(setSeen, (std::set<std::string>{"257 Cam DVR-1 DVR-1", "513 Cam DVR-2 DVR-2"}));
    // Code 104 came for every channel before the list's 107.
    EXPECT_EQ(g_tLog.ChannelsInFirstList(), 2);
}

TEST_F(RelaySdk, LiveViewShowsTheSourcesPicturesInMainAndSubSize)
{
    PlanPatterns("DVR-1");
    PlanPatterns("DVR-2");
    CTestRelay& tRelay = StartRelay(SdkToml({Dvr("DVR-1", 1), Dvr("DVR-2", 2, true)}));
    const int32_t lLogin = Login(tRelay);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) > 0; }));
    struct {
        uint32_t uChannel;
        int iStream;
        int iWidth;
        int iHeight;
    } const kCases[] = {
        {(1u << 8) | 1u, 0, 704, 576},
        {(1u << 8) | 1u, 1, 352, 288},  // the same channel again, now its sub stream
        {(2u << 8) | 1u, 1, 352, 288},  // a DVR of the second form
    };
    for (const auto& tCase : kCases) {
        TFrames& tFrames = NewFrames();
        // Opens accumulate over the cases, so each case waits for one more than before. The
        // message may be dispatched after the picture is captured, hence a wait and not a plain
        // check.
        const int iOpened = g_tLog.Count(KAVRA_MSG_OPEN, 1);
        const PirlaTest::TRgbPicture tPicture = Capture(lLogin, tCase.uChannel, tCase.iStream, tFrames);
        EXPECT_TRUE(Pump([&] { return g_tLog.Count(KAVRA_MSG_OPEN, 1) > iOpened; }));
        // The size is asserted before the colours, since the sample points are derived from it.
        ASSERT_EQ(tPicture.iWidth, tCase.iWidth) << tCase.uChannel << "/" << tCase.iStream;
        ASSERT_EQ(tPicture.iHeight, tCase.iHeight);
        ExpectQuadrants(tPicture);
        EXPECT_EQ(tFrames.iWidth.load(), tCase.iWidth) << "the head named the size";
        EXPECT_GE(tFrames.iKeys.load(), 1);
    }
    // One reader per source, however often its channel was opened.
    EXPECT_EQ(CFakeRegistry::Get().Created("DVR-1-main"), 1);
}

TEST_F(RelaySdk, StreamRelaysServeTheirDvrsChannels)
{
    PlanPatterns("DVR-5");
    PlanPatterns("DVR-6");
    CTestRelay& tStream5 = StartRelay(SdkToml({Dvr("DVR-5", 5)}, "stream"));
    CTestRelay& tStream6 = StartRelay(SdkToml({Dvr("DVR-6", 6)}, "stream"));
    PlanPatterns("DVR-1");
    CTestRelay& tLogin = StartRelay(SdkToml({Dvr("DVR-1", 1),
                                             Dvr("DVR-5", 5, false, "127.0.0.1", tStream5.Port()),
                                             Dvr("DVR-6", 6, false, "127.0.0.1", tStream6.Port())}),
                                    true);
    const int32_t lLogin = Login(tLogin);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) > 0; }));
    ASSERT_EQ(g_tLog.ChannelsInFirstList(), 3);
    std::set<uint32_t> setCodes;
    for (const KAVRA_CHANNEL_INFO& tInfo : g_tLog.vecChannels) {
        setCodes.insert(tInfo.uChannel);
    }
    EXPECT_EQ(setCodes, (std::set<uint32_t>{(1u << 8) | 1u, (5u << 8) | 1u, (6u << 8) | 1u}));
    for (uint32_t uDvr : {5u, 6u, 1u}) {
        TFrames& tFrames = NewFrames();
        const PirlaTest::TRgbPicture tPicture = Capture(lLogin, (uDvr << 8) | 1u, 1, tFrames);
        ASSERT_EQ(tPicture.iWidth, 352) << "DVR-" << uDvr;
        ExpectQuadrants(tPicture);
    }
    // The login relay read only its own DVR; each stream relay its own.
    EXPECT_EQ(CFakeRegistry::Get().Created("DVR-5-sub"), 1);
    EXPECT_EQ(CFakeRegistry::Get().Created("DVR-6-sub"), 1);
    EXPECT_EQ(tStream5.Server().SessionCount(), 1u) << "the channel's own connection";
    EXPECT_EQ(Metric(HttpGet(tLogin.StatusPort(), "/metrics"), "kavra_relay_channels_watched"), 1);
}

TEST_F(RelaySdk, ReloadBringsTheNewListToTheApplication)
{
    PlanPatterns("DVR-1");
    CTestRelay& tRelay = StartRelay(SdkToml({Dvr("DVR-1", 1)}));
    Login(tRelay);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) >= 1; }));
    // The new DVR's sources need their plans before the reload can start them.
    PlanPatterns("DVR-9");
    ASSERT_TRUE(tRelay.Reload(SdkToml({Dvr("DVR-1", 1), Dvr("DVR-9", 9)}))) << tRelay.Error();
    // "DRCF" makes the SDK ask for the list again; the new channel arrives.
    ASSERT_TRUE(Pump([] {
        // The log still holds DVR-1 from the first list, so the predicate looks for the new
        // number, (9 << 8) | 1 = 2305, and not for a count.
        for (const KAVRA_CHANNEL_INFO& tInfo : g_tLog.vecChannels) {
            if (tInfo.uChannel == ((9u << 8) | 1u)) {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(RelaySdk, ChannelPlaysAgainAfterItsSourceReturns)
{
    PlanPatterns("DVR-1");
    CTestRelay& tRelay = StartRelay(SdkToml({Dvr("DVR-1", 1)}), true);
    const int32_t lLogin = Login(tRelay);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) >= 1; }));
    TFrames& tFrames = NewFrames();
    const intptr_t lReal = KAVRA_RealPlay(lLogin, (1 << 8) | 1, 1, 0, &OnData, &tFrames);
    ASSERT_NE(lReal, 0);
    ASSERT_TRUE(Pump([&] { return tFrames.iKeys.load() >= 1; }));

    // Every source of the DVR goes down: "DVDS", and the SDK asks for the list.
    CFakeSource* ptMain = CFakeRegistry::Get().Wait("DVR-1-main");
    CFakeSource* ptSub = CFakeRegistry::Get().Wait("DVR-1-sub");
    ASSERT_TRUE(ptMain && ptSub);
    const int iLists = g_tLog.Count(KAVRA_MSG_DEVLIST_END);
    for (CFakeSource* ptSource : {ptMain, ptSub}) {
        ptSource->Pause(true);
        ptSource->SetOnline(false, "unplugged");
    }
    // The relay has the DVR offline before it comes back (else a quick
    // return is no change of its state, and a list that came late from the
    // DVR's first coming online stands in for the one of "DVDS").
    ASSERT_TRUE(Pump([&] {
        return Metric(HttpGet(tRelay.StatusPort(), "/metrics"), "kavra_relay_dvr_online{dvr=\"DVR-1\"}") == 0;
    }));
    ASSERT_TRUE(Pump([&] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) > iLists; }));

    // Back: "DVLG", a new head and pictures on the channel that stayed open.
    const int iHeads = tFrames.iHeads.load();
    const int iKeys = tFrames.iKeys.load();
    ptSub->SetOnline(true, "back");
    ptSub->EmitHead();
    ptSub->Pause(false);
    ASSERT_TRUE(Pump([&] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) > iLists + 1; }));
    ASSERT_TRUE(Pump([&] { return tFrames.iHeads.load() > iHeads && tFrames.iKeys.load() > iKeys; }));
    const std::string strFile = m_tDir.File("again.png");
    ASSERT_TRUE(Pump([&] { return KAVRA_CaptureImg(lReal, strFile.c_str()) == 1; }));
}

TEST_F(RelaySdk, ExampleConfigurationShowsTheTestCamera)
{
    // The file a new user starts from, with the real test camera behind it.
    std::ifstream tIn(RELAY_EXAMPLE_TOML);
    std::stringstream tText;
    tText << tIn.rdbuf();
    // StartRelay would use fake sources, so the relay is made by hand, but it is kept in
    // m_vecRelays so that TearDown stops it.
    CTestRelay& tRelay = *m_vecRelays.emplace_back(new CTestRelay());
    ASSERT_TRUE(tRelay.StartReal(tText.str())) << tRelay.Error();
    const int32_t lLogin = Login(tRelay, "demo", "demo");
    ASSERT_EQ(g_tLog.First(KAVRA_MSG_LOGIN), 1);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) >= 1; }));
    std::set<std::string> setSeen;
    for (const KAVRA_CHANNEL_INFO& tInfo : g_tLog.vecChannels) {
        setSeen.insert(std::to_string(tInfo.uChannel) + " " + tInfo.szDevID + " " + tInfo.szCaption);
    }
    // These numbers, names and captions come from the example file and must change with it.
    // Channel 2 of DVR 1 is (1 << 8) | 2 = 258.
    EXPECT_EQ(setSeen, (std::set<std::string>{"257 DEMO-1 Test camera 1", "258 DEMO-1 Test camera 2",
                                              "513 DEMO-2 Test camera 3", "514 DEMO-2 Test camera 4"}));
    // Red, green, blue and yellow, top left to bottom right.
    const uint8_t kColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
    struct {
        uint32_t uChannel;
        int iStream;
        int iWidth;
        int iHeight;
    } const kCases[] = {{257, 0, 704, 576}, {513, 1, 352, 288}};
    for (const auto& tCase : kCases) {
        TFrames& tFrames = NewFrames();
        const PirlaTest::TRgbPicture tPicture = Capture(lLogin, tCase.uChannel, tCase.iStream, tFrames);
        ASSERT_EQ(tPicture.iWidth, tCase.iWidth) << tCase.uChannel;
        ASSERT_EQ(tPicture.iHeight, tCase.iHeight);
        // The camera has its own colours, so they replace the pattern's, with a tolerance of 40
        // instead of the default 30.
        ExpectQuadrants(tPicture, kColours, 40);
    }
}

// ---- TLS

class RelaySdkTls : public RelaySdk {
protected:
    void SetUp() override
    {
        m_ptCerts = testsupport::TTlsCerts::Get();
        ASSERT_NE(m_ptCerts, nullptr) << "the openssl command makes the test certificates";
        RelaySdk::SetUp();
    }
    std::string Cert(const char* szName) const { return m_ptCerts->Path(szName); }
    // Nothing a man in the middle recorded names the account or a frame: the
    // recording is TLS records only.
    static void ExpectNothingInClear(const testsupport::CRecordingProxy& tProxy)
    {
        using testsupport::CRecordingProxy;
        EXPECT_GT(tProxy.FromClients().size(), 0u);
        for (const std::vector<uint8_t>& vecData : {tProxy.FromClients(), tProxy.ToClients()}) {
            for (const char* szClear : {kUser, kPassword, "MSG_", "DATA", "HEAD", "I_FR", "P_FR", "LOGI", "OPEN"}) {
                EXPECT_FALSE(CRecordingProxy::Contains(vecData, szClear)) << szClear;
            }
        }
    }
    const testsupport::TTlsCerts* m_ptCerts = nullptr;
};

// A login relay and a stream relay that serve only TLS, each reached through
// a proxy that records every byte: login, list, pictures from both, nothing
// readable on the way.
TEST_F(RelaySdkTls, LiveViewOnLoginAndStreamRelayWithNothingInClear)
{
    PlanPatterns("DVR-1");
    PlanPatterns("DVR-5");
    CTestRelay& tStream = StartRelay(SdkToml({Dvr("DVR-5", 5)}, "stream", TlsOnlyToml(*m_ptCerts)));
    ASSERT_NE(tStream.TlsPort(), 0);
    EXPECT_EQ(tStream.Port(), 0) << "no plain listener";
    testsupport::CRecordingProxy tStreamProxy(tStream.TlsPort());
    ASSERT_TRUE(tStreamProxy.Ok());
    TDvrConfigEntry tRemote = Dvr("DVR-5", 5, false, "127.0.0.1", 1);  // the plain address is never used here
    tRemote.strStreamTls = "127.0.0.1:" + std::to_string(tStreamProxy.Port());
    CTestRelay& tLogin = StartRelay(SdkToml({Dvr("DVR-1", 1), tRemote}, "login", TlsOnlyToml(*m_ptCerts)), true);
    testsupport::CRecordingProxy tLoginProxy(tLogin.TlsPort());
    ASSERT_TRUE(tLoginProxy.Ok());

    ASSERT_EQ(KAVRA_SetTls(KAVRA_TLS_REQUIRED, Cert("ca.pem").c_str()), 1);
    const int32_t lLogin = LoginAt(tLoginProxy.Port());
    ASSERT_EQ(g_tLog.First(KAVRA_MSG_LOGIN), 1);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) > 0; }));
    ASSERT_EQ(g_tLog.vecChannels.size(), 2u);
    for (uint32_t uDvr : {1u, 5u}) {
        TFrames& tFrames = NewFrames();
        const PirlaTest::TRgbPicture tPicture = Capture(lLogin, (uDvr << 8) | 1u, 1, tFrames);
        ASSERT_EQ(tPicture.iWidth, 352) << "DVR-" << uDvr;
        ExpectQuadrants(tPicture);
    }
    EXPECT_GE(tStreamProxy.Connections(), 1u) << "the stream went to the stream relay's TLS listener";
    ExpectNothingInClear(tLoginProxy);
    ExpectNothingInClear(tStreamProxy);
    const std::string strMetrics = HttpGet(tLogin.StatusPort(), "/metrics");
    EXPECT_GE(Metric(strMetrics, "kavra_relay_tls_sessions_total"), 1);
}

// "[status] tls = true": the metrics come over HTTPS with the relay's
// certificate, which a client verifies against the CA; a plain request on
// that port gets no answer, and a client that trusts another CA none either.
TEST_F(RelaySdkTls, StatusEndpointServesHttpsWithTheRelaysCertificate)
{
    CTestRelay& tRelay =
        StartRelay(SdkToml({Dvr("DVR-1", 1)}, "login", TlsOnlyToml(*m_ptCerts) + "[status]\ntls = true\n"), true);
    ASSERT_NE(tRelay.StatusPort(), 0);
    const std::string strGet = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string strAnswer = HttpsExchange(tRelay.StatusPort(), Cert("ca.pem"), strGet);
    ASSERT_EQ(strAnswer.compare(0, 12, "HTTP/1.1 200"), 0) << strAnswer;
    EXPECT_GE(Metric(strAnswer.substr(strAnswer.find("\r\n\r\n") + 4), "kavra_relay_tls_sessions_total"), 0)
        << strAnswer;
    EXPECT_EQ(HttpGet(tRelay.StatusPort(), "/metrics"), "") << "no plain HTTP on an HTTPS endpoint";
    EXPECT_EQ(HttpsExchange(tRelay.StatusPort(), Cert("otherca.pem"), strGet), "") << "verified against the CA";
}

// The relay restarts on the same TLS port: the SDK comes back by itself,
// logs in again and plays on.
TEST_F(RelaySdkTls, ReconnectsAfterARelayRestart)
{
    PlanPatterns("DVR-1");
    const std::string strToml = SdkToml({Dvr("DVR-1", 1)}, "login", TlsOnlyToml(*m_ptCerts));
    CTestRelay* ptRelay = &StartRelay(strToml);
    const uint16_t wTlsPort = ptRelay->TlsPort();
    ASSERT_EQ(KAVRA_SetTls(KAVRA_TLS_REQUIRED, Cert("ca.pem").c_str()), 1);
    const int32_t lLogin = LoginAt(wTlsPort);
    ASSERT_EQ(g_tLog.First(KAVRA_MSG_LOGIN), 1);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) > 0; }));
    TFrames& tFrames = NewFrames();
    const intptr_t lReal = KAVRA_RealPlay(lLogin, (1 << 8) | 1, 1, 0, &OnData, &tFrames);
    ASSERT_NE(lReal, 0);
    ASSERT_TRUE(Pump([&] { return tFrames.iKeys.load() >= 1; }));

    ptRelay->Stop();
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_NETSTATE, 0) > 0; }));
    m_vecRelays.emplace_back(new CTestRelay());
    ptRelay = m_vecRelays.back().get();
    ptRelay->SetTlsPort(wTlsPort);
    ASSERT_TRUE(ptRelay->Start(strToml)) << ptRelay->Error();
    const int iKeys = tFrames.iKeys.load();
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_LOGIN, 1) >= 2; }));
    ASSERT_TRUE(Pump([&] { return tFrames.iKeys.load() > iKeys; })) << "the channel plays again";
}

// TLS required and no TLS on the other side: a plain relay, or something that
// answers the client hello with plain protocol bytes. The connection never
// comes up and neither the account nor the password leaves the application.
TEST_F(RelaySdkTls, NoFallBackToPlain)
{
    PlanPatterns("DVR-1");
    CTestRelay& tPlain = StartRelay(SdkToml({Dvr("DVR-1", 1)}));
    uint8_t abyHello[Wire::kHelloFrameSize];
    const Wire::THello tHello = {1, 1, Wire::kDefaultMaxPayload, 1000, 0};
    Wire::EncodeHelloFrame(tHello, abyHello);
    testsupport::CRecordingProxy tToPlain(tPlain.Port());
    testsupport::CRecordingProxy tAnswersPlain(0, std::vector<uint8_t>(abyHello, abyHello + sizeof(abyHello)));
    ASSERT_TRUE(tToPlain.Ok() && tAnswersPlain.Ok());
    ASSERT_EQ(KAVRA_SetTls(KAVRA_TLS_REQUIRED, Cert("ca.pem").c_str()), 1);
    for (testsupport::CRecordingProxy* ptProxy : {&tToPlain, &tAnswersPlain}) {
        g_tLog = TSdkLog();
        const int32_t lLogin = KAVRA_Login("127.0.0.1", ptProxy->Port(), kUser, kPassword);
        ASSERT_NE(lLogin, 0);
        ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_NETSTATE, 0) > 0; }));
        // A few retries with the back-off: none comes up.
        ASSERT_TRUE(Pump([&] { return ptProxy->Connections() >= 3; }));
        EXPECT_EQ(g_tLog.Count(KAVRA_MSG_NETSTATE, 1), 0);
        EXPECT_EQ(g_tLog.Count(KAVRA_MSG_LOGIN), 0);
        const std::vector<uint8_t> vecSent = ptProxy->FromClients();
        ASSERT_FALSE(vecSent.empty());
        EXPECT_EQ(vecSent[0], 0x16) << "a TLS handshake record";
        EXPECT_FALSE(testsupport::CRecordingProxy::Contains(vecSent, kUser));
        EXPECT_FALSE(testsupport::CRecordingProxy::Contains(vecSent, kPassword));
        KAVRA_Logout(lLogin);
    }
}

// A relay whose certificate the application's CA did not sign is refused.
TEST_F(RelaySdkTls, RelayFromAnotherCaIsRefused)
{
    PlanPatterns("DVR-1");
    CTestRelay& tRelay = StartRelay(SdkToml({Dvr("DVR-1", 1)}, "login", TlsOnlyToml(*m_ptCerts)));
    ASSERT_EQ(KAVRA_SetTls(KAVRA_TLS_REQUIRED, Cert("otherca.pem").c_str()), 1);
    const int32_t lLogin = KAVRA_Login("127.0.0.1", tRelay.TlsPort(), kUser, kPassword);
    ASSERT_NE(lLogin, 0);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_NETSTATE, 0) > 0; }));
    EXPECT_EQ(g_tLog.Count(KAVRA_MSG_LOGIN), 0);
    EXPECT_TRUE(WaitFor([&] { return tRelay.Server().Metrics().uTlsHandshakeFailures.load() >= 1; }));
}

// A reload reads the certificate and key again: a pair that does not belong
// together is refused and the running one serves on; a good new pair serves
// the next connections.
TEST_F(RelaySdkTls, ReloadTakesANewPairAndKeepsTheRunningOneForABadPair)
{
    PlanPatterns("DVR-1");
    const std::string strCert = m_tDir.File("relay.pem");
    const std::string strKey = m_tDir.File("relay.key");
    auto fnCopy = [](const std::string& strFrom, const std::string& strTo) {
        std::ifstream tIn(strFrom, std::ios::binary);
        std::ofstream tOut(strTo, std::ios::binary | std::ios::trunc);
        tOut << tIn.rdbuf();
        tOut.close();
        chmod(strTo.c_str(), 0600);
    };
    fnCopy(Cert("chain.pem"), strCert);
    fnCopy(Cert("server.key"), strKey);
    const std::string strToml = SdkToml({Dvr("DVR-1", 1)}, "login",
                                        "plain = false\n[tls]\nlisten = \"127.0.0.1:0\"\ncert = \"" + strCert +
                                            "\"\nkey = \"" + strKey + "\"\n");
    CTestRelay& tRelay = StartRelay(strToml);
    ASSERT_EQ(KAVRA_SetTls(KAVRA_TLS_REQUIRED, Cert("ca.pem").c_str()), 1);
    auto fnLoginResult = [&]() {
        g_tLog = TSdkLog();
        const int32_t lLogin = KAVRA_Login("127.0.0.1", tRelay.TlsPort(), kUser, kPassword);
        EXPECT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_LOGIN) > 0 || g_tLog.Count(KAVRA_MSG_NETSTATE, 0) > 0; }));
        const intptr_t iResult = g_tLog.First(KAVRA_MSG_LOGIN);
        KAVRA_Logout(lLogin);
        return iResult;
    };
    ASSERT_EQ(fnLoginResult(), 1);

    fnCopy(Cert("othername.pem"), strCert);  // the key is still the old one
    EXPECT_FALSE(tRelay.Reload(strToml));
    EXPECT_NE(tRelay.Error().find("does not belong"), std::string::npos) << tRelay.Error();
    EXPECT_EQ(fnLoginResult(), 1) << "the running pair serves on";

    fnCopy(Cert("othername.key"), strKey);
    ASSERT_TRUE(tRelay.Reload(strToml)) << tRelay.Error();
    EXPECT_EQ(fnLoginResult(), -1) << "the new certificate names another host: refused by the application";
}

TEST_F(RelaySdk, SixtyFourChannelsOpenedAtOnceOnOneLoginAllPlay)
{
    // A wall: one DVR of 64 channels opened back to back on the login's one
    // connection. Their groups of pictures (a camera-like picture, a key
    // frame a second: about 220 KB a group) are far more than its queue
    // (1 MiB here) holds. The sources started together, so their key frames
    // come at the same moments.
    const int kChannels = 64;
    static TFakeStream s_tBusy;
    if (s_tBusy.vecPackets.empty()) {
        PirlaTest::TVideoParams tParams;
        tParams.iWidth = 352;
        tParams.iHeight = 288;
        tParams.iFrames = 25;
        tParams.iGop = 25;
        tParams.bBusy = true;
        const PirlaTest::TStream tEncoded = PirlaTest::EncodeVideo(tParams);
        s_tBusy.vecHead = tEncoded.vecHead;
        s_tBusy.vecPackets = tEncoded.vecPackets;
        s_tBusy.vecTags = tEncoded.vecTags;
    }
    TFakePlan tPlan;
    tPlan.uFps = 25;
    size_t uGopBytes = 0;
    for (const auto& vecPacket : s_tBusy.vecPackets) {
        uGopBytes += vecPacket.size();
    }
    RecordProperty("gop_bytes", static_cast<int>(uGopBytes));
    std::string strToml = "[server]\nrole = \"login\"\nlog_level = \"warn\"\n[limits]\nclient_queue_bytes = 1048576\n"
                          "[[account]]\nuser = \"" + std::string(kUser) + "\"\npassword_hash = \"" +
                          TestHash(kPassword) + "\"\ndvrs = [\"*\"]\n[[dvr]]\nid = \"WALL\"\nnumber = 1\n";
    for (int i = 1; i <= kChannels; ++i) {
        const std::string strLabel = "wall-" + std::to_string(i);
        tPlan.tStream = s_tBusy;
        CFakeRegistry::Get().SetPlan(strLabel, tPlan);
        strToml += "[[dvr.channel]]\nnumber = " + std::to_string(i) + "\ncaption = \"Cam " + std::to_string(i) +
                   "\"\n" + FakeSourceToml("dvr.channel.main", strLabel);
    }
    CTestRelay& tRelay = StartRelay(strToml);
    const int32_t lLogin = Login(tRelay);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) >= 1; }));
    std::vector<intptr_t> vecReal;
    std::vector<TFrames*> vecFrames;
    for (int i = 1; i <= kChannels; ++i) {
        vecFrames.push_back(&NewFrames());
        vecReal.push_back(KAVRA_RealPlay(lLogin, (1 << 8) | i, 0, 0, &OnData, vecFrames.back()));
        ASSERT_NE(vecReal.back(), 0);
    }
    // Every channel gets its head and a decoded picture; none is refused.
    std::vector<bool> vecShown(kChannels, false);
    const std::string strFile = m_tDir.File("wall.png");
    EXPECT_TRUE(Pump([&] {
        bool bAll = true;
        for (int i = 0; i < kChannels; ++i) {
            if (!vecShown[i] && vecFrames[i]->iHeads.load() > 0) {
                vecShown[i] = KAVRA_CaptureImg(vecReal[i], strFile.c_str()) == 1;
            }
            bAll = bAll && vecShown[i];
        }
        return bAll;
    }));
    for (int i = 0; i < kChannels; ++i) {
        EXPECT_GE(vecFrames[i]->iHeads.load(), 1) << "channel " << i + 1 << " got no head";
        EXPECT_TRUE(vecShown[i]) << "channel " << i + 1 << " showed no picture";
    }
    EXPECT_EQ(g_tLog.Count(KAVRA_MSG_OPEN, 0), 0);
}

TEST_F(RelaySdk, ChannelDisabledAndEnabledAgainPlaysAgainByItself)
{
    PlanPatterns("DVR-1");
    const std::string strOn = SdkToml({Dvr("DVR-1", 1)});
    std::string strOff = strOn;
    const std::string strCaption = "caption = \"Cam DVR-1\"\n";
    strOff.insert(strOff.find(strCaption) + strCaption.size(), "enabled = false\n");
    CTestRelay& tRelay = StartRelay(strOn);
    const int32_t lLogin = Login(tRelay);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) >= 1; }));
    TFrames& tFrames = NewFrames();
    const intptr_t lReal = KAVRA_RealPlay(lLogin, (1 << 8) | 1, 1, 0, &OnData, &tFrames);
    ASSERT_NE(lReal, 0);
    ASSERT_TRUE(Pump([&] { return tFrames.iKeys.load() >= 1 && g_tLog.Count(KAVRA_MSG_OPEN, 1) >= 1; }));

    // Disabled: the application hears that the view ended.
    ASSERT_TRUE(tRelay.Reload(strOff)) << tRelay.Error();
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_OPEN, 0) >= 1; }));
    // Enabled again: pictures come back with no call of the application.
    PlanPatterns("DVR-1");
    const int iKeys = tFrames.iKeys.load();
    ASSERT_TRUE(tRelay.Reload(strOn)) << tRelay.Error();
    ASSERT_TRUE(Pump([&] { return tFrames.iKeys.load() > iKeys; })) << "the channel stays frozen";
    // Frames reach the raw-data callback at once, the message at a dispatch.
    EXPECT_TRUE(Pump([&] { return g_tLog.Count(KAVRA_MSG_OPEN, 1) >= 2; })) << "told that it plays again";
    const std::string strFile = m_tDir.File("back.png");
    ASSERT_TRUE(Pump([&] { return KAVRA_CaptureImg(lReal, strFile.c_str()) == 1; }));
}

namespace {

// What a raw-data callback saw of a B-frame stream: each video frame's tag,
// from the 36-byte frame header the SDK keeps right before the payload it
// hands over (as bench/load's driver reads it).
struct TTags {
    std::mutex mtx;
    std::vector<uint32_t> vecTags;
    std::vector<uint64_t> vecTimes;
};

void KAVRA_CALL OnTaggedData(intptr_t, int32_t iType, const unsigned char* pbyData, uint32_t uLen, void* pUser)
{
    if (iType != KAVRA_FRAME_I && iType != KAVRA_FRAME_BP) {
        return;
    }
    Media::TFrameHeader tHeader;
    if (Media::ParseFrameHeader(pbyData - Media::kFrameHeaderSize, uLen + Media::kFrameHeaderSize, &tHeader) !=
        Media::MEDIA_OK) {
        return;
    }
    TTags* ptTags = static_cast<TTags*>(pUser);
    std::lock_guard<std::mutex> tLock(ptTags->mtx);
    ptTags->vecTags.push_back(Media::TagOfFrameType(tHeader.byFrameType));
    ptTags->vecTimes.push_back(tHeader.uTimestamp);
}

}  // namespace

TEST_F(RelaySdk, HighProfileFileWithBFramesPlaysThroughThePlayer)
{
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") != 0) {
        GTEST_SKIP() << "no ffmpeg tool with libx264";
    }
    const std::string strFile = m_tDir.File("high.mp4");
    const std::string strMake = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
                                "-c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p '" + strFile + "'";
    ASSERT_EQ(std::system(strMake.c_str()), 0);
    const std::string strToml = "[server]\nrole = \"login\"\nlog_level = \"warn\"\n[[account]]\nuser = \"" +
                                std::string(kUser) + "\"\npassword_hash = \"" + TestHash(kPassword) +
                                "\"\ndvrs = [\"*\"]\n[[dvr]]\nid = \"FILES\"\nnumber = 1\n[[dvr.channel]]\n"
                                "number = 1\n[dvr.channel.main]\nkind = \"file\"\npath = \"" + strFile + "\"\n";
    CTestRelay& tRelay = *m_vecRelays.emplace_back(new CTestRelay());
    ASSERT_TRUE(tRelay.StartReal(strToml)) << tRelay.Error();
    const int32_t lLogin = Login(tRelay);
    ASSERT_TRUE(Pump([] { return g_tLog.Count(KAVRA_MSG_DEVLIST_END) >= 1; }));
    static TTags s_tTags;  // outlives the channel's transport thread
    const intptr_t lReal = KAVRA_RealPlay(lLogin, (1 << 8) | 1, 0, 0, &OnTaggedData, &s_tTags);
    ASSERT_NE(lReal, 0);
    ASSERT_TRUE(Pump([&] {
        std::lock_guard<std::mutex> tLock(s_tTags.mtx);
        return s_tTags.vecTags.size() >= 60;
    }));
    const std::string strPicture = m_tDir.File("high.png");
    ASSERT_TRUE(Pump([&] { return KAVRA_CaptureImg(lReal, strPicture.c_str()) == 1; }));
    PirlaTest::TRgbPicture tPicture;
    ASSERT_TRUE(PirlaTest::ReadPicture(strPicture, &tPicture));
    EXPECT_EQ(tPicture.iWidth, 320);
    KAVRA_StopRealPlay(lReal);
    std::lock_guard<std::mutex> tLock(s_tTags.mtx);
    // B-frames arrive as "B_FR": exactly the frames presented before one
    // that came earlier.
    int iB = 0;
    uint64_t uLatest = s_tTags.vecTimes.front();
    for (size_t i = 1; i < s_tTags.vecTags.size(); ++i) {
        const bool bB = s_tTags.vecTags[i] == Media::kTagBFrame;
        iB += bB ? 1 : 0;
        EXPECT_EQ(bB, s_tTags.vecTimes[i] < uLatest) << "frame " << i;
        uLatest = std::max(uLatest, s_tTags.vecTimes[i]);
    }
    EXPECT_GT(iB, 10);
}

// SPDX-License-Identifier: Apache-2.0
// The whole system through the C interface: the real SDK, transport and
// player against kavra-relay processes on loopback (a login relay with the
// test camera, and a stream relay carrying one DVR).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/viewer/ChildProcess.h"
#include "tests/e2e/RelayProcess.h"
#include "include/KavraSdk.h"
#include "tests/support/TestStreams.h"

using namespace E2eTest;

namespace {

// Drives the SDK's C interface against two relay processes whose configurations are put together
// here as text. The fixture starts the stream relay first, because the login relay's configuration
// names its port. Messages pass through OnMessage into g_vecMsgs and frames through OnFrame into a
// TFrames, while the test waits in PumpUntil, which dispatches events until a condition holds. To
// tell new messages from old ones, a test notes the size of g_vecMsgs before it acts and searches
// from that index.
const char* const kAccount =
    "[[account]]\n"
    "user = \"demo\"\n"
    "password_hash = "
    "\"$argon2id$v=19$m=65536,t=2,p=1$yxuhWilLQtaZX1vn49KaDA$u9YQ+Uwe3Al20M2kaSFIeoEqXXXL0qI9dPcNJci3oPE\"\n"
    "dvrs = [\"*\"]\n";

// One test-camera channel: main 704x576, sub 352x288, both at 25 frames/s.
std::string Camera(int iNumber, const char* szCaption, const char* szQuadrants, bool bAudio)
{
    std::string str = "  [[dvr.channel]]\n  number = " + std::to_string(iNumber) + "\n  caption = \"" + szCaption +
                      "\"\n";
    for (const char* szStream : {"main", "sub"}) {
        // The first letter is enough to tell "main" from "sub".
        const bool bMain = szStream[0] == 'm';
        str += std::string("    [dvr.channel.") + szStream + "]\n    kind = \"test\"\n    width = " +
               (bMain ? "704" : "352") + "\n    height = " + (bMain ? "576" : "288") +
               "\n    fps = 25\n    quadrants = " + szQuadrants + "\n";
        if (bAudio) {
            str += "    audio = \"g711a\"\n";
        }
    }
    return str;
}

const char* const kLobbyColours = "[\"red\", \"green\", \"blue\", \"yellow\"]";
// Another set than the lobby's, so that a capture shows which DVR its picture came from. The order
// is top left, top right, bottom left, bottom right, and kYardRgb has to follow it.
const char* const kYardColours = "[\"magenta\", \"cyan\", \"yellow\", \"blue\"]";

// Both relays describe the same DVR. The login relay's copy carries the stream_addr and
// stream_port lines that point to the other relay; the stream relay's copy gets an empty string
// and no such lines.
std::string YardDvr(const std::string& strStreamServer)
{
    return "[[dvr]]\nid = \"YARD\"\nnumber = 2\n" + strStreamServer + Camera(1, "Yard gate", kYardColours, false);
}

// The extra channel has to stand before YardDvr: in TOML a [[dvr.channel]] belongs to the last
// [[dvr]] above it, so here it joins LOBBY. The SDK's channel number is the DVR's number times 256
// plus the channel's: LOBBY's third channel is 1 * 256 + 3 = 259, the yard gate 2 * 256 + 1 = 513.
std::string LoginConfig(uint16_t wStreamPort, const std::string& strExtraChannel = "")
{
    return "[server]\nlisten = \"127.0.0.1:0\"\nstatus_listen = \"127.0.0.1:0\"\nrole = \"login\"\n" +
           std::string(kAccount) + "[[dvr]]\nid = \"LOBBY\"\nnumber = 1\n" +
           Camera(1, "Lobby entrance", kLobbyColours, true) + Camera(2, "Lobby desk", kLobbyColours, false) +
           strExtraChannel + YardDvr("stream_addr = \"127.0.0.1\"\nstream_port = " + std::to_string(wStreamPort) + "\n");
}

void WriteFile(const std::string& strPath, const std::string& strText)
{
    // Replaces the old text, and the stream is closed on return, so a relay started or reloaded
    // afterwards reads the whole file.
    std::ofstream tOut(strPath);
    tOut << strText;
}

// ---- what the application sees (messages on this thread, frames on transport threads)

struct TMsg {
    int32_t lCode;
    int32_t lHandle;
    // For KAVRA_MSG_CHANNEL this is the address of the SDK's structure; OnMessage copies the
    // fields out, and the tests use those copies instead of following it.
    intptr_t lValue;
    uint32_t uChannel;   // 104
    std::string strCaption, strDvr;
    // Time of arrival on the steady clock, comparable with TFrames::iLastMs and NowMs().
    long long iAtMs;
};
// In order of arrival. Nothing is erased during a test, so an index noted earlier keeps its
// meaning; SetUp empties the list for the next test.
std::vector<TMsg> g_vecMsgs;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void KAVRA_CALL OnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void*)
{
    TMsg tMsg = {lCode, lHandle, lValue, 0, "", "", NowMs()};
    // The size is compared before the cast, so lValue is read as a KAVRA_CHANNEL_INFO only when
    // the sender's structure is as large as the one this test was built with.
    if (lCode == KAVRA_MSG_CHANNEL && lSize == static_cast<int32_t>(sizeof(KAVRA_CHANNEL_INFO))) {
        const KAVRA_CHANNEL_INFO* ptInfo = reinterpret_cast<const KAVRA_CHANNEL_INFO*>(lValue);
        tMsg.uChannel = ptInfo->uChannel;
        tMsg.strCaption = ptInfo->szCaption;
        tMsg.strDvr = ptInfo->szDevID;
    }
    g_vecMsgs.push_back(tMsg);
}

// Written on transport threads while the test thread reads, hence the atomics. OnFrame gets its
// address through pUser, so it has to live as long as frames may come.
struct TFrames {
    std::atomic<int> aiTypes[4] = {};
    std::atomic<long long> iLastMs{0};
    // Leaves out stream heads and type A frames, so a count above zero means that coded pictures
    // arrived.
    int Video() const { return aiTypes[KAVRA_FRAME_I] + aiTypes[KAVRA_FRAME_BP]; }
};

void KAVRA_CALL OnFrame(intptr_t, int32_t iType, const unsigned char*, uint32_t, void* pUser)
{
    TFrames* ptFrames = static_cast<TFrames*>(pUser);
    // The type is the index into aiTypes; a value outside 0 to 3 is not counted.
    if (iType >= 0 && iType < 4) {
        ++ptFrames->aiTypes[iType];
    }
    if (iType == KAVRA_FRAME_I || iType == KAVRA_FRAME_BP) {
        ptFrames->iLastMs = NowMs();
    }
}

// Dispatches the SDK's events until pred holds (a generous bound, not a measure).
bool PumpUntil(const std::function<bool()>& fnPred, int iTimeoutMs = 30000)
{
    const long long iEnd = NowMs() + iTimeoutMs;
    // The condition is tested before the deadline, so one that already holds returns true without
    // dispatching anything. It runs once a round and has to bear being repeated.
    while (!fnPred()) {
        if (NowMs() > iEnd) {
            return false;
        }
        KAVRA_DispatchEvents(10);
    }
    return true;
}

// Index of the first match at or after uFrom, or npos. A handle of 0 matches every handle. Passing
// npos as uFrom gives npos again, since the loop never runs; searches can therefore be chained,
// each from the last result, and a missing link shows at the end.
size_t Find(int32_t lCode, int32_t lHandle, intptr_t lValue, size_t uFrom = 0)
{
    for (size_t u = uFrom; u < g_vecMsgs.size(); ++u) {
        if (g_vecMsgs[u].lCode == lCode && (lHandle == 0 || g_vecMsgs[u].lHandle == lHandle) &&
            g_vecMsgs[u].lValue == lValue) {
            return u;
        }
    }
    return std::string::npos;
}

bool Seen(int32_t lCode, int32_t lHandle, intptr_t lValue, size_t uFrom = 0)
{
    return Find(lCode, lHandle, lValue, uFrom) != std::string::npos;
}

// Whether a captured picture has this size and these quadrant colours at the quadrants' centres.
bool CaptureShows(intptr_t lReal, const std::string& strFile, int iWidth, int iHeight, const uint8_t aabyRgb[4][3],
                  std::string* pstrWhy)
{
    PirlaTest::TRgbPicture tPicture;
    // Asked again until the capture succeeds, because a channel that was only just opened may have
    // no picture yet.
    if (!PumpUntil([&] { return KAVRA_CaptureImg(lReal, strFile.c_str()) == 1; }) ||
        !PirlaTest::ReadPicture(strFile, &tPicture)) {
        *pstrWhy = "no picture";
        return false;
    }
    if (tPicture.iWidth != iWidth || tPicture.iHeight != iHeight) {
        *pstrWhy = "picture of " + std::to_string(tPicture.iWidth) + "x" + std::to_string(tPicture.iHeight);
        return false;
    }
    for (int q = 0; q < 4; ++q) {
        // Centre of quadrant q. For 704x576, q = 2 gives x = 704 / 4 = 176 and y = 3 * 576 / 4 =
        // 432, the bottom left one. The centres lie far from the borders between the colours.
        const uint8_t* pby = tPicture.At(q % 2 == 0 ? iWidth / 4 : 3 * iWidth / 4, q < 2 ? iHeight / 4 : 3 * iHeight / 4);
        if (!PirlaTest::Near(pby, aabyRgb[q], 24)) {
            *pstrWhy = "quadrant " + std::to_string(q) + " is " + std::to_string(pby[0]) + "," +
                       std::to_string(pby[1]) + "," + std::to_string(pby[2]);
            return false;
        }
    }
    return true;
}

// The RGB values of kLobbyColours in the same order; a change to one needs the same change to the
// other.
const uint8_t kLobbyRgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
const uint8_t kYardRgb[4][3] = {{255, 0, 255}, {0, 255, 255}, {255, 255, 0}, {0, 0, 255}};

// Gives each test a fresh pair of relays on free ports and an initialised SDK, and checks at the
// end that both relays still stop with status 0.
class SdkRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        g_vecMsgs.clear();
        m_strDir = m_tDir.Path();
        WriteFile(m_tDir.File("stream.toml"), "[server]\nlisten = \"127.0.0.1:0\"\nstatus_listen = \"127.0.0.1:0\"\n"
                                              "role = \"stream\"\n" +
                                                  std::string(kAccount) + YardDvr(""));
        m_ptrStream.reset(new CRelayProcess(KAVRA_RELAY_PATH, m_tDir.File("stream.toml"), m_tDir.File("stream.log")));
        // Port() is known only after a successful start, and LoginConfig needs it below.
        ASSERT_TRUE(m_ptrStream->Start()) << m_ptrStream->Log();
        WriteFile(m_tDir.File("login.toml"), LoginConfig(m_ptrStream->Port()));
        m_ptrLogin.reset(new CRelayProcess(KAVRA_RELAY_PATH, m_tDir.File("login.toml"), m_tDir.File("login.log")));
        ASSERT_TRUE(m_ptrLogin->Start()) << m_ptrLogin->Log();
        ASSERT_EQ(KAVRA_Init(), 1);
        KAVRA_SetMsgCallBack(&OnMessage, nullptr);
    }

    void TearDown() override
    {
        // The SDK goes before the relays, so that it does not see them vanish and try to connect
        // again.
        KAVRA_Cleanup();
        KAVRA_DispatchEvents(0);
        // Still null when SetUp gave up at the stream relay. A relay that crashed during the test
        // shows here as well: Stop then returns 128 plus the signal instead of 0.
        if (m_ptrLogin) {
            EXPECT_EQ(m_ptrLogin->Stop(), 0) << m_ptrLogin->Log();
        }
        if (m_ptrStream) {
            EXPECT_EQ(m_ptrStream->Stop(), 0) << m_ptrStream->Log();
        }
    }

    // Logs in as demo and reads the device list; the login handle.
    int32_t LogIn(const char* szPassword = "demo")
    {
        // Taken before the login, so that the end of an earlier login's list does not end this
        // wait.
        const size_t uFrom = g_vecMsgs.size();
        const int32_t lLogin = KAVRA_Login("127.0.0.1", m_ptrLogin->Port(), "demo", szPassword);
        EXPECT_NE(lLogin, 0);
        // Either a refusal (102 with 0) or the end of the list finishes the wait. An accepted
        // login alone does not, because the callers go on to use the channels. The handle is
        // returned in both cases, and the caller has to check which one it was.
        EXPECT_TRUE(PumpUntil([&] {
            return Seen(KAVRA_MSG_LOGIN, lLogin, 0, uFrom) || Seen(KAVRA_MSG_DEVLIST_END, lLogin, 0, uFrom);
        }));
        return lLogin;
    }

    // Declared before the relays and so destroyed after them: their log and port files keep their
    // directory until the processes are gone.
    PirlaTest::CTempDir m_tDir;
    std::string m_strDir;
    std::unique_ptr<CRelayProcess> m_ptrStream, m_ptrLogin;
};

TEST_F(SdkRelayTest, LoginAcceptedWithTheListOfTheConfigurationAndRefusedWithAWrongPassword)
{
    const int32_t lLogin = LogIn();
    ASSERT_TRUE(Seen(KAVRA_MSG_LOGIN, lLogin, 1));
    struct TWant {
        uint32_t uChannel;
        const char* szCaption;
        const char* szDvr;
    } atWant[] = {{257, "Lobby entrance", "LOBBY"}, {258, "Lobby desk", "LOBBY"}, {513, "Yard gate", "YARD"}};
    // The first list, up to its 107 (a source that comes up later makes the
    // relay announce a change, and the list comes again).
    std::vector<TMsg> vecListed;
    const size_t uEnd = Find(KAVRA_MSG_DEVLIST_END, lLogin, 0);
    ASSERT_NE(uEnd, std::string::npos);
    for (size_t u = 0; u < uEnd; ++u) {
        if (g_vecMsgs[u].lCode == KAVRA_MSG_CHANNEL) {
            EXPECT_EQ(g_vecMsgs[u].lHandle, lLogin);
            vecListed.push_back(g_vecMsgs[u]);
        }
    }
    // The count and the order both matter: the channels have to come as the configuration lists
    // them, LOBBY's two before YARD's one.
    ASSERT_EQ(vecListed.size(), 3u);
    for (size_t u = 0; u < 3; ++u) {
        EXPECT_EQ(vecListed[u].uChannel, atWant[u].uChannel);
        EXPECT_EQ(vecListed[u].strCaption, atWant[u].szCaption);
        EXPECT_EQ(vecListed[u].strDvr, atWant[u].szDvr);
    }

    const size_t uFrom = g_vecMsgs.size();
    const int32_t lWrong = LogIn("wrong");
    EXPECT_TRUE(Seen(KAVRA_MSG_LOGIN, lWrong, 0, uFrom));
    EXPECT_FALSE(Seen(KAVRA_MSG_DEVLIST_END, lWrong, 0, uFrom)) << "no list for a refused login";
    // A refused login still holds a handle, which has to be given back like any other.
    EXPECT_EQ(KAVRA_Logout(lWrong), 1);
    EXPECT_EQ(KAVRA_Logout(lLogin), 1);
}

// Every frame type reaches the raw-data callback; the captures are the test
// camera's picture at the main and the sub stream's sizes; a channel on the
// stream relay plays over a connection of its own.
TEST_F(SdkRelayTest, FrameTypesCapturesMainAndSubAndTheStreamRelay)
{
    const int32_t lLogin = LogIn();
    // One counter for each play, so that frames of one channel cannot satisfy a check on another.
    TFrames tMain, tSub, tYard;
    const intptr_t lMain = KAVRA_RealPlay(lLogin, 257, 0, 0, &OnFrame, &tMain);
    // The third argument chooses the stream: 1 here gives the 352x288 sub stream, 0 in the other
    // two calls the 704x576 main stream.
    const intptr_t lSub = KAVRA_RealPlay(lLogin, 258, 1, 0, &OnFrame, &tSub);
    const intptr_t lYard = KAVRA_RealPlay(lLogin, 513, 0, 0, &OnFrame, &tYard);
    ASSERT_TRUE(lMain != 0 && lSub != 0 && lYard != 0);
    // Only channel 257 is configured with audio, so this is the one play where all four types can
    // be awaited.
    EXPECT_TRUE(PumpUntil([&] {
        return tMain.aiTypes[KAVRA_FRAME_HEAD] > 0 && tMain.aiTypes[KAVRA_FRAME_A] > 0 &&
               tMain.aiTypes[KAVRA_FRAME_I] > 0 && tMain.aiTypes[KAVRA_FRAME_BP] > 0;
    })) << "types seen: " << tMain.aiTypes[0] << " " << tMain.aiTypes[1] << " " << tMain.aiTypes[2] << " "
        << tMain.aiTypes[3];
    std::string strWhy;
    EXPECT_TRUE(CaptureShows(lMain, m_tDir.File("main.png"), 704, 576, kLobbyRgb, &strWhy)) << strWhy;
    EXPECT_TRUE(CaptureShows(lSub, m_tDir.File("sub.png"), 352, 288, kLobbyRgb, &strWhy)) << strWhy;
    EXPECT_TRUE(CaptureShows(lYard, m_tDir.File("yard.png"), 704, 576, kYardRgb, &strWhy)) << strWhy;
    EXPECT_GT(tYard.Video(), 0);
    // The yard's channel came over its own connection (a handle the application never got) ...
    bool bOtherConnection = false;
    for (const TMsg& tMsg : g_vecMsgs) {
        bOtherConnection = bOtherConnection || (tMsg.lCode == KAVRA_MSG_NETSTATE && tMsg.lValue == 1 &&
                                                tMsg.lHandle != lLogin);
    }
    EXPECT_TRUE(bOtherConnection);
    // ... to the stream relay, which carries exactly that one stream.
    EXPECT_EQ(m_ptrStream->Metric("kavra_relay_channels_watched"), 1);
    // Channels 257 and 258; the yard's 513 is counted at the stream relay alone.
    EXPECT_EQ(m_ptrLogin->Metric("kavra_relay_channels_watched"), 2);
    EXPECT_EQ(KAVRA_Volume(lMain, 100), 1);
    EXPECT_EQ(KAVRA_Logout(lLogin), 1);
}

// The login relay is killed during play and started again on its port. With
// no call from the application, the SDK reports the loss (101 with 0), the
// return (101 with 1, 102 with 1), opens the channel again, and frames flow.
TEST_F(SdkRelayTest, PlayGoesOnAfterTheRelayIsKilledAndRestarted)
{
    const int32_t lLogin = LogIn();
    TFrames tFrames;
    ASSERT_NE(KAVRA_RealPlay(lLogin, 257, 0, 0, &OnFrame, &tFrames), 0);
    // Play has to be well under way before the kill, or the later frames would prove a first start
    // and not a recovery.
    ASSERT_TRUE(PumpUntil([&] { return tFrames.Video() > 10; }));

    const size_t uBefore = g_vecMsgs.size();
    m_ptrLogin->Kill();
    // The loss has to be reported before the relay is started again; the searches below take it as
    // their starting point.
    ASSERT_TRUE(PumpUntil([&] { return Seen(KAVRA_MSG_NETSTATE, lLogin, 0, uBefore); }));
    KAVRA_DispatchEvents(300);  // the transport tries again meanwhile; nobody answers
    // Read after the loss, so that frames which were still on their way at the kill are not
    // counted as new ones.
    const int iFramesWhileDown = tFrames.Video();
    // Start without a port takes the one the killed process had, the only one the SDK knows.
    ASSERT_TRUE(m_ptrLogin->Start()) << m_ptrLogin->Log();
    const long long iBackMs = NowMs();
    // More frames than during the gap, and the latest of them after the relay's return: both are
    // needed to call the stream resumed.
    ASSERT_TRUE(PumpUntil([&] { return tFrames.Video() > iFramesWhileDown && tFrames.iLastMs > iBackMs; }));
    const long long iFirstFrameMs = tFrames.iLastMs;

    const size_t uLost = Find(KAVRA_MSG_NETSTATE, lLogin, 0, uBefore);
    // Each search begins at the previous result, so the messages must have come in this order:
    // loss, connection, login, opened channel.
    const size_t uUp = Find(KAVRA_MSG_NETSTATE, lLogin, 1, uLost);
    ASSERT_NE(uUp, std::string::npos);
    const size_t uLogin = Find(KAVRA_MSG_LOGIN, lLogin, 1, uUp);
    ASSERT_NE(uLogin, std::string::npos) << "101 with 1, then 102 with 1";
    EXPECT_TRUE(Seen(KAVRA_MSG_OPEN, 0, 1, uLogin)) << "the channel was opened again";
    const long long iReconnectMs = iFirstFrameMs - iBackMs;
    // Goes into the test's XML report; the time is recorded, not judged.
    RecordProperty("relay_back_to_first_frame_ms", static_cast<int>(iReconnectMs));
    printf("from the relay's return to the first frame: %lld ms (connection up after %lld ms, logged in after %lld ms)\n",
           iReconnectMs, g_vecMsgs[uUp].iAtMs - iBackMs, g_vecMsgs[uLogin].iAtMs - iBackMs);
    EXPECT_EQ(KAVRA_Logout(lLogin), 1);
}

// Logout ends every stream at both relays.
TEST_F(SdkRelayTest, LogoutStopsEveryStreamAtTheRelays)
{
    const int32_t lLogin = LogIn();
    TFrames atFrames[3];
    const uint32_t auChannel[3] = {257, 258, 513};
    for (int i = 0; i < 3; ++i) {
        // The second channel plays its sub stream, so logout has to end both kinds.
        ASSERT_NE(KAVRA_RealPlay(lLogin, static_cast<int32_t>(auChannel[i]), i == 1 ? 1 : 0, 0, &OnFrame,
                                 &atFrames[i]),
                  0);
    }
    ASSERT_TRUE(PumpUntil([&] { return atFrames[0].Video() > 0 && atFrames[1].Video() > 0 && atFrames[2].Video() > 0; }));
    // Shows that the streams really run at the relays, so that the zeros awaited below mean
    // something.
    EXPECT_EQ(m_ptrLogin->Metric("kavra_relay_channels_watched"), 2);
    EXPECT_EQ(m_ptrStream->Metric("kavra_relay_channels_watched"), 1);
    EXPECT_EQ(KAVRA_Logout(lLogin), 1);
    // The relays notice the end a little after Logout returns, so the metrics are read again until
    // they fall to 0. An unreadable metric is -1 and does not pass for 0.
    EXPECT_TRUE(PumpUntil([&] {
        return m_ptrLogin->Metric("kavra_relay_channels_watched") == 0 &&
               m_ptrStream->Metric("kavra_relay_channels_watched") == 0 &&
               m_ptrLogin->Metric("kavra_relay_sessions") == 0 && m_ptrStream->Metric("kavra_relay_sessions") == 0;
    }));
}

// A reload that adds a channel reaches the logged-in application ("DRCF"):
// the SDK asks for the list again, and the new channel comes as 104, then 107.
TEST_F(SdkRelayTest, ReloadWithANewChannelBringsTheNewList)
{
    const int32_t lLogin = LogIn();
    const size_t uFrom = g_vecMsgs.size();
    // The same path as before, since the relay reads the file it was started with. The stream
    // relay's port is unchanged, so the yard's channel stays as it was.
    WriteFile(m_tDir.File("login.toml"),
              LoginConfig(m_ptrStream->Port(), Camera(3, "Lobby back door", kLobbyColours, false)));
    m_ptrLogin->Reload();
    // The new channel, then the end of that list (earlier lists may come too:
    // a source that comes up makes the relay announce a change as well).
    auto fnNewChannel = [&] {
        // Starts at uFrom, the messages since the login; the result is the index of the first
        // entry for channel 259, or npos while there is none.
        for (size_t u = uFrom; u < g_vecMsgs.size(); ++u) {
            if (g_vecMsgs[u].lCode == KAVRA_MSG_CHANNEL && g_vecMsgs[u].uChannel == 259) {
                return u;
            }
        }
        return std::string::npos;
    };
    // The end of the list is sought from the new channel's index on, so that the end of an earlier
    // list without it does not count.
    ASSERT_TRUE(PumpUntil([&] {
        return fnNewChannel() != std::string::npos && Seen(KAVRA_MSG_DEVLIST_END, lLogin, 0, fnNewChannel());
    })) << m_ptrLogin->Log();
    EXPECT_EQ(g_vecMsgs[fnNewChannel()].strCaption, "Lobby back door");
    EXPECT_EQ(g_vecMsgs[fnNewChannel()].lHandle, lLogin);
    TFrames tFrames;
    // Being listed is not enough: the added channel also has to deliver pictures.
    ASSERT_NE(KAVRA_RealPlay(lLogin, 259, 0, 0, &OnFrame, &tFrames), 0);
    EXPECT_TRUE(PumpUntil([&] { return tFrames.Video() > 0; }));
    EXPECT_EQ(KAVRA_Logout(lLogin), 1);
}

// The guide's program, as a reader runs it.
TEST_F(SdkRelayTest, TheGuidesProgramRuns)
{
    const std::string strPicture = m_tDir.File("guide.png");
    std::string strOut;
    // Runs as a process of its own with its own SDK; the fixture only lends it the relays. It asks
    // for 513, so it too has to follow the login relay to the stream relay.
    ASSERT_EQ(ViewerTest::RunProgram({KAVRA_GUIDE_EXAMPLE, "127.0.0.1", std::to_string(m_ptrLogin->Port()), "demo",
                                      "demo", "513", strPicture},
                                     &strOut),
              0)
        << strOut;
    EXPECT_NE(strOut.find("login accepted"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("channel 513 \"Yard gate\" of DVR \"YARD\""), std::string::npos) << strOut;
    PirlaTest::TRgbPicture tPicture;
    ASSERT_TRUE(PirlaTest::ReadPicture(strPicture, &tPicture)) << strOut;
    EXPECT_EQ(tPicture.iWidth, 704);
    // Centre of the top left quadrant at (176, 144), which is magenta for the yard and would be
    // red for the lobby.
    const uint8_t* pby = tPicture.At(704 / 4, 576 / 4);
    EXPECT_TRUE(PirlaTest::Near(pby, kYardRgb[0], 24));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// kavra-view as a user runs it, against a stand-in relay on loopback: what
// it prints, the pictures it writes, the window it draws (under a private
// Xvfb, read back), and what it says when things go wrong.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "tests/viewer/ChildProcess.h"
#include "tests/viewer/ScriptedRelay.h"
#include "tests/support/TestPeer.h"
#include "tests/viewer/WallProbe.h"
#include "tests/support/TestStreams.h"
#include "tests/support/XvfbServer.h"

using namespace ViewerTest;

namespace {

const char* const kViewer = KAVRA_VIEW_PATH;
const char* const kPassword = "pw-1234";
const std::vector<TListedChannel> kChannels = {{1, 1, "Hall", "DVR-1"}, {2, 3, "Yard", "DVR-2"}};
// A caption with a terminal's escape sequence in it ("&#27;" is ESC).
const std::vector<TListedChannel> kHostileChannels = {{1, 1, "Hall&#27;[2J", "DVR-&#7;1"}};

class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);  // no sound card on a test machine
        std::string strWhy;
        if (!m_tRelay.Start(&strWhy)) {
            GTEST_SKIP() << strWhy;
        }
        m_strPort = std::to_string(m_tRelay.Port());
    }

    // kavra-view COMMAND 127.0.0.1 PORT viewer PASSWORD ARGS...
    std::vector<std::string> Args(const char* szCommand, const std::vector<std::string>& vecMore,
                                  const std::string& strPassword = kPassword) const
    {
        std::vector<std::string> vec = {kViewer, szCommand, "127.0.0.1", m_strPort, "viewer", strPassword};
        vec.insert(vec.end(), vecMore.begin(), vecMore.end());
        return vec;
    }

    static bool MatchesPattern(const std::string& strFile)
    {
        PirlaTest::TRgbPicture tPicture;
        return PirlaTest::ReadPicture(strFile, &tPicture) && tPicture.iWidth == CScriptedRelay::kWidth &&
               tPicture.iHeight == CScriptedRelay::kHeight &&
               PirlaTest::MeanDifference(tPicture, PirlaTest::MakePattern(tPicture.iWidth, tPicture.iHeight, 0),
                                         true) < 12.0;
    }

    CScriptedRelay m_tRelay{kPassword, kChannels};
    std::string m_strPort;
    PirlaTest::CTempDir m_tDir;
};

TEST_F(ViewerTest, ListPrintsEveryChannelWithCodeCaptionAndDvr)
{
    std::string strOut;
    ASSERT_EQ(RunProgram(Args("list", {}), &strOut), 0) << strOut;
    EXPECT_NE(strOut.find("2 channel(s)"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("       257  Hall                              DVR-1"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("       515  Yard                              DVR-2"), std::string::npos) << strOut;
}

TEST(ViewerText, ControlCharactersFromTheRelayAreNotPrinted)
{
    CScriptedRelay tRelay(kPassword, kHostileChannels);
    std::string strWhy, strOut;
    if (!tRelay.Start(&strWhy)) {
        GTEST_SKIP() << strWhy;
    }
    ASSERT_EQ(RunProgram({kViewer, "list", "127.0.0.1", std::to_string(tRelay.Port()), "viewer", kPassword}, &strOut),
              0)
        << strOut;
    EXPECT_NE(strOut.find("Hall?[2J"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("DVR-?1"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find_first_of("\x1b\x07"), std::string::npos) << strOut;
}

TEST_F(ViewerTest, PasswordFromTheEnvironmentOrStandardInput)
{
    std::string strOut;
    setenv("KAVRA_PASSWORD", kPassword, 1);
    EXPECT_EQ(RunProgram(Args("list", {}, "-"), &strOut), 0) << strOut;
    unsetenv("KAVRA_PASSWORD");
    EXPECT_EQ(RunProgram(Args("list", {}, "-"), &strOut, std::string(kPassword) + "\n"), 0) << strOut;
    EXPECT_EQ(m_tRelay.Logins(), 2);
}

// Each failure ends with its own message and a non-zero status; no message
// shows the password.
TEST_F(ViewerTest, FailuresSayWhatWentWrong)
{
    const std::string strUnused = std::to_string(TervoTest::UnusedPort());
    const std::string strPicture = m_tDir.File("x.png");
    struct TCase {
        std::vector<std::string> vecArgs;
        int iStatus;
        std::string strMessage;
    } atCases[] = {
        {Args("list", {}, "wrong-pw"), 1, "refused the login of user \"viewer\": wrong user name or password"},
        {{kViewer, "list", "127.0.0.1", strUnused, "viewer", kPassword}, 1,
         "cannot connect to 127.0.0.1:" + strUnused + ": no relay server answers there"},
        {Args("snap", {"999", strPicture}), 1, "channel 999 is not in the device list of 127.0.0.1:" + m_strPort},
        {Args("play", {"257", "4096", "--headless"}), 1, "channel 4096 is not in the device list"},
        {Args("play", {"257", "257"}), 2, "channel 257 is given twice"},
        {Args("snap", {"257", m_tDir.File("x.gif")}), 2, "does not end in .jpg, .png or .bmp"},
        {{kViewer, "list", "127.0.0.1", "70000", "viewer", kPassword}, 2, "\"70000\" is not a port"},
        {Args("play", {"--seconds", "soon"}), 2, "usage:"},
        {{kViewer, "frobnicate"}, 2, "usage:"},
    };
    for (const TCase& tCase : atCases) {
        std::string strOut;
        EXPECT_EQ(RunProgram(tCase.vecArgs, &strOut), tCase.iStatus) << tCase.vecArgs[1] << ": " << strOut;
        EXPECT_NE(strOut.find(tCase.strMessage), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find(kPassword), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("wrong-pw"), std::string::npos) << strOut;
    }
    EXPECT_FALSE(PirlaTest::FileExists(strPicture));
}

TEST_F(ViewerTest, SnapWritesTheFirstDecodedPicture)
{
    const std::string strPicture = m_tDir.File("hall.png");
    std::string strOut;
    ASSERT_EQ(RunProgram(Args("snap", {"257", strPicture}), &strOut), 0) << strOut;
    EXPECT_NE(strOut.find("picture of channel 257 written to " + strPicture), std::string::npos) << strOut;
    EXPECT_TRUE(MatchesPattern(strPicture));
    EXPECT_EQ(m_tRelay.StreamFlags(), std::vector<int>{0}) << "the main stream";
}

// Headless: the figures once a second, then a summary line and a snapshot
// per channel; every stream opened is closed again at the relay.
TEST_F(ViewerTest, HeadlessPlayPrintsFiguresAndASummaryPerChannel)
{
    std::string strOut;
    ASSERT_EQ(RunProgram(Args("play", {"--headless", "--sub", "--seconds", "3", "--snapshots", m_tDir.Path()}),
                         &strOut),
              0)
        << strOut;
    EXPECT_NE(strOut.find("playing channel 257 \"Hall\" of DVR \"DVR-1\" (sub stream)"), std::string::npos) << strOut;
    EXPECT_EQ(m_tRelay.StreamFlags(), (std::vector<int>{1, 1})) << "the sub stream";
    EXPECT_NE(strOut.find("  2 s  257: "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find(" fps "), std::string::npos) << strOut;
    for (const char* szChannel : {"257", "515"}) {
        const std::string strSummary = std::string("channel ") + szChannel + " \"";
        const size_t uAt = strOut.find(strSummary);
        ASSERT_NE(uAt, std::string::npos) << strOut;
        EXPECT_GT(atoi(strOut.c_str() + strOut.find(": ", uAt) + 2), 10) << "frames of " << szChannel;
        const std::string strSnapshot = m_tDir.File(std::string("channel-") + szChannel + ".png");
        EXPECT_NE(strOut.find("snapshot " + strSnapshot, uAt), std::string::npos) << strOut;
        EXPECT_TRUE(MatchesPattern(strSnapshot)) << strSnapshot;
    }
    EXPECT_EQ(m_tRelay.Opens(), 2);
    // The program sent both closes before it ended; the relay's thread may
    // read the last of them a little later.
    EXPECT_TRUE(WaitFor([&] { return m_tRelay.Closes() >= 2; }));
    EXPECT_EQ(m_tRelay.Closes(), 2);
}

// The relay drops every connection during play: the viewer says so, says
// when the library has logged in again, and video goes on without a call.
// SIGTERM ends it with its summary.
TEST_F(ViewerTest, SaysWhenTheConnectionIsLostAndBack)
{
    CChildProcess tViewer;
    ASSERT_TRUE(tViewer.Start(Args("play", {"257", "--headless"})));
    ASSERT_TRUE(tViewer.WaitForOutput("fps")) << tViewer.Output();
    m_tRelay.DropClients();
    const std::string strLost = "connection to 127.0.0.1:" + m_strPort + " lost; the library reconnects by itself";
    EXPECT_TRUE(tViewer.WaitForOutput(strLost)) << tViewer.Output();
    EXPECT_TRUE(tViewer.WaitForOutput("connection to 127.0.0.1:" + m_strPort + " is back")) << tViewer.Output();
    EXPECT_TRUE(tViewer.WaitForOutput("logged in again; the library reopens the channels")) << tViewer.Output();
    // Frames flow again: a figure line after the return shows some.
    const size_t uBack = tViewer.Output().size();
    const std::regex tFlowing("257: [1-9][0-9]*\\.[0-9] fps");
    EXPECT_TRUE(tViewer.WaitForOutput(
        [&](const std::string& str) { return std::regex_search(str.substr(uBack), tFlowing); }))
        << tViewer.Output();
    EXPECT_EQ(m_tRelay.Opens(), 2) << "the channel was opened again";
    tViewer.Signal(SIGTERM);
    EXPECT_EQ(tViewer.Wait(), 0) << tViewer.Output();
    EXPECT_NE(tViewer.Output().find("channel 257 \"Hall\": "), std::string::npos) << tViewer.Output();
}

// ---- the wall under a private X server

// Whether the tile shows the relay's test pattern.
bool ShowsPattern(Display* ptDisplay, const TTile& tTile)
{
    uint8_t aabyRgb[4][3];
    for (int q = 0; q < 4; ++q) {
        PirlaTest::QuadrantColour(q, aabyRgb[q]);
    }
    return ShowsQuadrants(ptDisplay, tTile, aabyRgb);
}

// Whether the tile's video window has the stream's shape (320x240, 4:3),
// within a pixel of rounding.
bool KeepsAspect(const TTile& tTile)
{
    return std::abs(tTile.tAttr.width * CScriptedRelay::kHeight - tTile.tAttr.height * CScriptedRelay::kWidth) <=
           CScriptedRelay::kWidth;
}

// The wall under a private X server: the viewer started with a command line,
// its window found.
class ViewerWallTest : public ViewerTest {
protected:
    void SetUp() override
    {
        ViewerTest::SetUp();
        std::string strWhy;
        if (!IsSkipped() && !m_tXvfb.Start(true, &strWhy)) {
            GTEST_SKIP() << strWhy;
        }
    }
    void TearDown() override
    {
        if (ptDisplay != nullptr) {
            XCloseDisplay(ptDisplay);
        }
    }
    // Starts kavra-view play ARGS... and finds its wall of uTiles tiles.
    void OpenWall(const std::vector<std::string>& vecMore, size_t uTiles)
    {
        ASSERT_TRUE(tViewer.Start(Args("play", vecMore)));
        ASSERT_TRUE(tViewer.WaitForOutput("keys:")) << tViewer.Output();
        ptDisplay = XOpenDisplay(nullptr);
        ASSERT_NE(ptDisplay, nullptr);
        ASSERT_TRUE(FindWall(ptDisplay, &tTop, &vecTiles));
        ASSERT_EQ(vecTiles.size(), uTiles);
    }

    PirlaTest::CXvfbServer m_tXvfb;
    CChildProcess tViewer;
    Display* ptDisplay = nullptr;
    Window tTop = 0;
    std::vector<TTile> vecTiles;
};

TEST_F(ViewerWallTest, WallShowsEachChannelInItsTileWithCaptionAndFollowsKeys)
{
    ASSERT_NO_FATAL_FAILURE(OpenWall({"--snapshots", m_tDir.Path()}, 2));

    // Both tiles show the pattern at its aspect ratio (black bars above and
    // below in 352x288), each under a caption strip with text in it.
    EXPECT_TRUE(WaitFor([&] {
        FindWall(ptDisplay, &tTop, &vecTiles);
        return vecTiles.size() == 2 && KeepsAspect(vecTiles[0]) && KeepsAspect(vecTiles[1]);
    })) << vecTiles[0].tAttr.width << "x" << vecTiles[0].tAttr.height;
    EXPECT_EQ(vecTiles[0].tAttr.width, 352);
    EXPECT_TRUE(WaitFor([&] { return ShowsPattern(ptDisplay, vecTiles[0]) && ShowsPattern(ptDisplay, vecTiles[1]); }));
    for (const TTile& tTile : vecTiles) {
        EXPECT_TRUE(WaitFor([&] { return CaptionPixels(ptDisplay, tTop, tTile, 16) > 50; })) << "a caption";
    }

    // "2" picks the second tile, "f" shows it full size (the window's whole
    // height, centred at 4:3) and hides the first; "f" again brings the wall back.
    XWindowAttributes tTopAttr;
    XGetWindowAttributes(ptDisplay, tTop, &tTopAttr);
    SendKey(ptDisplay, tTop, XK_2);
    SendKey(ptDisplay, tTop, XK_f);
    EXPECT_TRUE(WaitFor([&] {
        FindWall(ptDisplay, &tTop, &vecTiles);
        const XWindowAttributes& a = vecTiles[1].tAttr;
        return vecTiles.size() == 2 && vecTiles[0].tAttr.map_state == IsUnmapped &&
               a.height > tTopAttr.height * 9 / 10 && KeepsAspect(vecTiles[1]) &&
               std::abs(a.x + a.width / 2 - tTopAttr.width / 2) <= 2;
    }));
    SendKey(ptDisplay, tTop, XK_f);
    EXPECT_TRUE(WaitFor([&] {
        FindWall(ptDisplay, &tTop, &vecTiles);
        return vecTiles.size() == 2 && vecTiles[0].tAttr.map_state == IsViewable &&
               vecTiles[1].tAttr.width < tTopAttr.width * 6 / 10;
    }));

    // A resized window re-lays the tiles, which keep showing their video.
    XResizeWindow(ptDisplay, tTop, 900, 360);
    XFlush(ptDisplay);
    EXPECT_TRUE(WaitFor([&] {
        FindWall(ptDisplay, &tTop, &vecTiles);
        return vecTiles.size() == 2 && vecTiles[1].tAttr.x >= 450 && vecTiles[1].tAttr.width > 400;
    }));
    EXPECT_TRUE(WaitFor([&] { return ShowsPattern(ptDisplay, vecTiles[0]) && ShowsPattern(ptDisplay, vecTiles[1]); }));

    // "a" switches the selected channel's sound on; "s" writes a snapshot of it; "q" quits.
    SendKey(ptDisplay, tTop, XK_a);
    EXPECT_TRUE(tViewer.WaitForOutput("channel 515: sound on")) << tViewer.Output();
    SendKey(ptDisplay, tTop, XK_s);
    ASSERT_TRUE(tViewer.WaitForOutput("snapshot of channel 515: " + m_tDir.Path() + "/kavra-515-"))
        << tViewer.Output();
    const size_t uAt = tViewer.Output().find("snapshot of channel 515: ") + 25;
    const std::string strSnapshot = tViewer.Output().substr(uAt, tViewer.Output().find('\n', uAt) - uAt);
    EXPECT_TRUE(MatchesPattern(strSnapshot)) << strSnapshot;
    SendKey(ptDisplay, tTop, XK_q);
    EXPECT_EQ(tViewer.Wait(), 0) << tViewer.Output();
}

// --stretch: the video fills each tile's area, whatever the picture's shape.
TEST_F(ViewerWallTest, WallStretchFillsTheTiles)
{
    ASSERT_NO_FATAL_FAILURE(OpenWall({"257", "--stretch", "--seconds", "30"}, 1));
    EXPECT_TRUE(WaitFor([&] { return ShowsPattern(ptDisplay, vecTiles[0]); }));
    FindWall(ptDisplay, &tTop, &vecTiles);
    EXPECT_EQ(vecTiles[0].tAttr.width, 352);
    EXPECT_EQ(vecTiles[0].tAttr.height, 288);
    SendKey(ptDisplay, tTop, XK_q);
    EXPECT_EQ(tViewer.Wait(), 0) << tViewer.Output();
}

}  // namespace

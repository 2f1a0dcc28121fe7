// SPDX-License-Identifier: Apache-2.0
// The GTK 3 example (tools/examples/gtk_wall.c) under a private Xvfb against
// kavra-relay on loopback: each drawing area shows its own channel (read back
// from the X server), the snapshot button writes each channel's picture, and
// closing the window tears everything down (exit status 0, every stream
// closed at the relay).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "tests/e2e/RelayProcess.h"
#include "tests/support/TestStreams.h"
#include "tests/support/XvfbServer.h"
#include "tests/viewer/ChildProcess.h"
#include "tests/viewer/WallProbe.h"

using namespace E2eTest;
using ViewerTest::TTile;

namespace {

// Four channels of one DVR, each with the four colours in another order, so
// that a tile showing another tile's channel is seen.
const char* const kColourNames[4] = {"red", "green", "blue", "yellow"};
const uint8_t kRgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};

void Colours(int iChannel, uint8_t aabyRgb[4][3])
{
    for (int q = 0; q < 4; ++q) {
        memcpy(aabyRgb[q], kRgb[(q + iChannel) % 4], 3);
    }
}

std::string Config()
{
    std::string str =
        "[server]\nlisten = \"127.0.0.1:0\"\nstatus_listen = \"127.0.0.1:0\"\n"
        "[[account]]\nuser = \"demo\"\npassword_hash = "
        "\"$argon2id$v=19$m=65536,t=2,p=1$yxuhWilLQtaZX1vn49KaDA$u9YQ+Uwe3Al20M2kaSFIeoEqXXXL0qI9dPcNJci3oPE\"\n"
        "dvrs = [\"*\"]\n[[dvr]]\nid = \"WALL\"\nnumber = 1\n";
    for (int i = 0; i < 4; ++i) {
        std::string strQuadrants;
        for (int q = 0; q < 4; ++q) {
            strQuadrants += std::string(q ? ", " : "") + "\"" + kColourNames[(q + i) % 4] + "\"";
        }
        str += "  [[dvr.channel]]\n  number = " + std::to_string(i + 1) + "\n  caption = \"Tile " +
               std::to_string(i + 1) + "\"\n";
        for (const char* szStream : {"main", "sub"}) {
            str += std::string("    [dvr.channel.") + szStream +
                   "]\n    kind = \"test\"\n    width = 352\n    height = 288\n    fps = 25\n"
                   "    quadrants = [" + strQuadrants + "]\n";
        }
    }
    return str;
}

// Every window under w without children of its own, at least iMin pixels
// both ways, with its position on the screen.
void Leaves(Display* ptDisplay, Window w, int iMin, std::vector<std::pair<TTile, std::pair<int, int>>>* pvec)
{
    Window tRoot, tParent, *ptChildren = nullptr;
    unsigned int uCount = 0;
    if (!XQueryTree(ptDisplay, w, &tRoot, &tParent, &ptChildren, &uCount)) {
        return;
    }
    for (unsigned int u = 0; u < uCount; ++u) {
        Window tGrand, *ptGrand = nullptr;
        unsigned int uGrand = 0;
        XQueryTree(ptDisplay, ptChildren[u], &tRoot, &tGrand, &ptGrand, &uGrand);
        if (ptGrand != nullptr) {
            XFree(ptGrand);
        }
        if (uGrand > 0) {
            Leaves(ptDisplay, ptChildren[u], iMin, pvec);
            continue;
        }
        TTile tTile = {ptChildren[u], {}};
        if (XGetWindowAttributes(ptDisplay, tTile.tWindow, &tTile.tAttr) && tTile.tAttr.map_state == IsViewable &&
            tTile.tAttr.width >= iMin && tTile.tAttr.height >= iMin) {
            int x = 0, y = 0;
            Window tChild;
            XTranslateCoordinates(ptDisplay, tTile.tWindow, DefaultRootWindow(ptDisplay), 0, 0, &x, &y, &tChild);
            pvec->push_back({tTile, {y, x}});
        }
    }
    XFree(ptChildren);
}

// The drawing areas of the window named "gtk-wall ...", left to right, top to bottom.
std::vector<TTile> FindTiles(Display* ptDisplay)
{
    std::vector<TTile> vecTiles;
    Window tRoot, tParent, *ptChildren = nullptr;
    unsigned int uCount = 0;
    XQueryTree(ptDisplay, DefaultRootWindow(ptDisplay), &tRoot, &tParent, &ptChildren, &uCount);
    for (unsigned int u = 0; u < uCount; ++u) {
        char* szName = nullptr;
        if (XFetchName(ptDisplay, ptChildren[u], &szName) && szName != nullptr) {
            if (strncmp(szName, "gtk-wall ", 9) == 0) {
                std::vector<std::pair<TTile, std::pair<int, int>>> vec;
                Leaves(ptDisplay, ptChildren[u], 200, &vec);
                std::sort(vec.begin(), vec.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
                for (const auto& tPair : vec) {
                    vecTiles.push_back(tPair.first);
                }
            }
            XFree(szName);
        }
    }
    XFree(ptChildren);
    return vecTiles;
}

TEST(GtkWall, EachAreaShowsItsChannelAndTheSnapshotButtonAndCloseWork)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on a test machine
    PirlaTest::CXvfbServer tXvfb;
    std::string strWhy;
    if (!tXvfb.Start(true, &strWhy)) {
        GTEST_SKIP() << strWhy;
    }
    PirlaTest::CTempDir tDir;
    std::ofstream(tDir.File("relay.toml")) << Config();
    CRelayProcess tRelay(KAVRA_RELAY_PATH, tDir.File("relay.toml"), tDir.File("relay.log"));
    ASSERT_TRUE(tRelay.Start()) << tRelay.Log();

    ViewerTest::CChildProcess tApp;
    ASSERT_TRUE(tApp.Start({KAVRA_GTK_WALL, "127.0.0.1", std::to_string(tRelay.Port()), "demo", "demo", "--sub",
                            "--seconds", "4", "--snapshots", tDir.Path()}));
    ASSERT_TRUE(tApp.WaitForOutput("tile 4: channel 260 \"Tile 4\" playing")) << tApp.Output();

    Display* ptDisplay = XOpenDisplay(nullptr);
    ASSERT_NE(ptDisplay, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // the window goes when the program closes it
    std::vector<TTile> vecTiles;
    EXPECT_TRUE(ViewerTest::WaitFor([&] {
        vecTiles = FindTiles(ptDisplay);
        if (vecTiles.size() != 4) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            uint8_t aabyRgb[4][3];
            Colours(i, aabyRgb);
            if (!ViewerTest::ShowsQuadrants(ptDisplay, vecTiles[i], aabyRgb)) {
                return false;
            }
        }
        return true;
    })) << "tiles found: " << vecTiles.size();
    XCloseDisplay(ptDisplay);

    // After 4 s the program presses its snapshot button and closes its window.
    EXPECT_EQ(tApp.Wait(), 0) << tApp.Output();
    for (int i = 0; i < 4; ++i) {
        const std::string strFile = tDir.File("gtk-wall-" + std::to_string(257 + i) + ".png");
        EXPECT_NE(tApp.Output().find("snapshot of channel " + std::to_string(257 + i) + ": " + strFile),
                  std::string::npos)
            << tApp.Output();
        PirlaTest::TRgbPicture tPicture;
        ASSERT_TRUE(PirlaTest::ReadPicture(strFile, &tPicture)) << strFile;
        ASSERT_EQ(tPicture.iWidth, 352);
        uint8_t aabyRgb[4][3];
        Colours(i, aabyRgb);
        for (int q = 0; q < 4; ++q) {
            EXPECT_TRUE(PirlaTest::Near(tPicture.At(q % 2 == 0 ? 88 : 264, q < 2 ? 72 : 216), aabyRgb[q], 24))
                << strFile << " quadrant " << q;
        }
    }
    EXPECT_NE(tApp.Output().find("closed"), std::string::npos) << tApp.Output();
    // Every stream was closed at the relay before the program ended.
    EXPECT_TRUE(ViewerTest::WaitFor([&] { return tRelay.Metric("kavra_relay_channels_watched") == 0; }))
        << tRelay.Log();
    EXPECT_EQ(tRelay.Stop(), 0) << tRelay.Log();
}

}  // namespace

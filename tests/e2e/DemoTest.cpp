// SPDX-License-Identifier: Apache-2.0
// scripts/demo.sh as a newcomer runs it, on a private X server: the viewer's
// window is read back while it plays (every tile shows its camera's quadrant
// colours under a caption), and the demo ends with a snapshot and a summary
// line per channel and stops what it started.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/viewer/ChildProcess.h"
#include "tests/viewer/WallProbe.h"
#include "tests/support/TestStreams.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/TempDir.h"

using namespace ViewerTest;

namespace {

// The code and caption are matched against the demo's summary line, the code also names the
// snapshot file, and the colours are looked for in the tile.
struct TChannel {
    const char* szCode;
    const char* szCaption;
    uint8_t aabyRgb[4][3];  // top left, top right, bottom left, bottom right
};

// What scripts/demo.sh configures, in the order of the device list.
const TChannel kChannels[] = {
    {"257", "Lobby entrance", {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}}},
    {"258", "Lobby desk", {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}}},
    {"513", "Yard gate", {{255, 0, 255}, {0, 255, 255}, {255, 255, 0}, {0, 0, 255}}},
    {"514", "Yard parking", {{255, 0, 255}, {0, 255, 255}, {255, 255, 0}, {0, 0, 255}}},
    {"769", "Corridor (file)", {{255, 128, 0}, {128, 0, 255}, {0, 255, 128}, {128, 128, 128}}},
};
// Tile u is compared with entry u of the table, so the order of the entries matters as much as
// their number.
const size_t kTiles = sizeof(kChannels) / sizeof(kChannels[0]);

// Tries a TCP connection to the port on loopback; it succeeds only if some process listens there.
// The connection is closed at once, nothing is sent.
bool Listening(uint16_t wPort)
{
    const int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(wPort);
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bListening = connect(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0;
    close(iFd);
    return bListening;
}

TEST(Demo, PlaysEveryChannelInItsTileAndEndsWithSnapshotsAndASummary)
{
    PirlaTest::CXvfbServer tXvfb;
    std::string strWhy;
    if (!tXvfb.Start(true, &strWhy)) {
        GTEST_SKIP() << strWhy;
    }
    PirlaTest::CTempDir tOut;
    setenv("KAVRA_DEMO_BUILD", KAVRA_BUILD_DIR, 1);
    setenv("KAVRA_DEMO_SECONDS", "12", 1);
    setenv("KAVRA_DEMO_OUT", tOut.Path().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    CChildProcess tDemo;
    ASSERT_TRUE(tDemo.Start({"/bin/bash", KAVRA_SOURCE_DIR "/scripts/demo.sh"}));
    ASSERT_TRUE(tDemo.WaitForOutput("keys:")) << tDemo.Output();

    Display* ptDisplay = XOpenDisplay(nullptr);
    ASSERT_NE(ptDisplay, nullptr);
    Window tTop = 0;
    std::vector<TTile> vecTiles;
    ASSERT_TRUE(FindWall(ptDisplay, &tTop, &vecTiles));
    ASSERT_EQ(vecTiles.size(), kTiles);
    // Each tile takes its picture's shape once its stream head came: read
    // the tiles' places again while waiting.
    for (size_t u = 0; u < kTiles; ++u) {
        EXPECT_TRUE(WaitFor([&] {
            return FindWall(ptDisplay, &tTop, &vecTiles) && vecTiles.size() == kTiles &&
                   ShowsQuadrants(ptDisplay, vecTiles[u], kChannels[u].aabyRgb);
        })) << "tile " << u << ": " << kChannels[u].szCaption;
        EXPECT_TRUE(WaitFor([&] {
            return FindWall(ptDisplay, &tTop, &vecTiles) && vecTiles.size() == kTiles &&
                   CaptionPixels(ptDisplay, tTop, vecTiles[u], 16) > 50;
        })) << "the caption of tile " << u;
    }
    XCloseDisplay(ptDisplay);

    ASSERT_EQ(tDemo.Wait(), 0) << tDemo.Output();
    const std::string& strOut = tDemo.Output();
    for (const TChannel& tChannel : kChannels) {
        const std::string strLine = std::string("channel ") + tChannel.szCode + " \"" + tChannel.szCaption + "\": ";
        const size_t uAt = strOut.find(strLine);
        ASSERT_NE(uAt, std::string::npos) << strOut;
        EXPECT_GT(atoi(strOut.c_str() + uAt + strLine.size()), 25) << "frames of " << tChannel.szCaption;
        const std::string strSnapshot = tOut.Path() + "/snapshots/channel-" + tChannel.szCode + ".png";
        EXPECT_NE(strOut.find("snapshot " + strSnapshot, uAt), std::string::npos) << strOut;
        PirlaTest::TRgbPicture tPicture;
        EXPECT_TRUE(PirlaTest::ReadPicture(strSnapshot, &tPicture)) << strSnapshot;
    }
    // Nothing it started is left: nobody listens on the relays' ports.
    for (const char* szPortFile : {"/login.port", "/stream.port"}) {
        const int iPort = atoi(testsupport::ReadFile(tOut.Path() + szPortFile).c_str());
        ASSERT_GT(iPort, 0) << szPortFile;
        EXPECT_FALSE(Listening(static_cast<uint16_t>(iPort))) << szPortFile;
    }
    EXPECT_NE(strOut.find("CPU of kavra-view: "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("CPU of the login relay: "), std::string::npos) << strOut;
    printf("%s", strOut.substr(strOut.find("channel 257 \"")).c_str());
}

}  // namespace

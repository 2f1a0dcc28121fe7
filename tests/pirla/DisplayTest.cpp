// SPDX-License-Identifier: Apache-2.0
// Drawing into X11 windows of a private Xvfb server, read back pixel by pixel.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "pirla/DecodeCreator.h"
#include "pirla/DecodeVideo.h"
#include "pirla/VideoOut.h"
#include "tests/support/TestStreams.h"
#include "tests/support/XvfbServer.h"

using namespace Kavra::Proto::Media;
using namespace Pirla;
using namespace PirlaTest;

namespace {

// Upper limit for a wait in this file, whether for an X event or for the decoder to go idle. It is
// not a delay: a wait ends as soon as its condition holds, so only a failing test takes this long.
const int kWaitMs = 60000;

// Polls fnDone every 5 ms on the calling thread, so the condition may make Xlib calls on the
// test's connection. It is tried before the clock is read: one that already holds returns true
// without sleeping.
bool WaitFor(const std::function<bool()>& fnDone)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The application's own X error handler: counts what reaches it.
int g_iAppErrors = 0;
// Returning lets the process go on, where Xlib's default handler would print the error and exit.
// Xlib ignores the returned value.
int CountAppError(Display*, XErrorEvent*)
{
    ++g_iAppErrors;
    return 0;
}

// Counts the zero bits below a channel's mask: 0xff0000 gives 16, 0x0000ff gives 0. A zero mask
// gives 0 too; without that check in the loop it would spin forever.
int MaskShift(unsigned long uMask)
{
    int iShift = 0;
    while (uMask != 0 && (uMask & 1u) == 0) {
        uMask >>= 1;
        ++iShift;
    }
    return iShift;
}

// SetUp starts a server, opens the test's own connection to it and gives a decoder its output and
// stream head. A test then makes a window, hands it to m_ptOut, feeds packets and reads the pixels
// back over its own connection, so it sees what the server holds and not what the player believes
// it drew.
class DisplayTest : public ::testing::Test {
protected:
    virtual bool SharedMemory() const { return true; }

    void SetUp() override
    {
        std::string strWhy;
        // Without a usable server the test is skipped, not failed. GTEST_SKIP returns from SetUp
        // at once and the test body does not run, but TearDown still does, with the pointers null.
        if (!m_tServer.Start(SharedMemory(), &strWhy)) {
            GTEST_SKIP() << strWhy;
        }
        m_ptDisplay = XOpenDisplay(m_tServer.DisplayName().c_str());
        ASSERT_NE(nullptr, m_ptDisplay) << "cannot open " << m_tServer.DisplayName();
        m_ptOut = CVideoOut::Create();
        ASSERT_NE(nullptr, m_ptOut);
        m_ptDecoder = CreatorForKind(kStreamKind)->CreateDecoderWith(TDecoderOptions());
        ASSERT_NE(nullptr, m_ptDecoder);
        ASSERT_EQ(0, m_ptDecoder->AttachOutput(m_ptOut));
        TVideoParams tParams;
        tParams.iFrames = 30;
        tParams.iGop = 10;
        m_tStream = EncodeVideo(tParams);
        ASSERT_FALSE(m_tStream.vecPackets.empty()) << "no H.264 encoder: " << m_tStream.strEncoder;
        ASSERT_EQ(0, m_ptDecoder->InputHead("REAL", m_tStream.vecHead.data(),
                                            static_cast<uint32_t>(m_tStream.vecHead.size())));
    }

    // Also runs after SetUp stopped half way, hence the null checks. The decoder goes before the
    // output it is attached to, and the server goes last, after its clients.
    void TearDown() override
    {
        if (m_ptDecoder != nullptr) {
            // DestroyDecoder takes the address of an interface pointer, and a CDecodeVideo** does
            // not convert to an IDecodeVideo**, so a local copy of the right type is passed.
            IDecodeVideo* ptDecoder = m_ptDecoder;
            ptDecoder->GetCreator()->DestroyDecoder(&ptDecoder);
        }
        if (m_ptOut != nullptr) {
            CVideoOut::DestroyHandle(m_ptOut);
        }
        if (m_ptDisplay != nullptr) {
            XCloseDisplay(m_ptDisplay);
        }
        m_tServer.Stop();
    }

    // A mapped top-level window; the test (the application) selects structure
    // events on it, as applications do.
    Window MakeWindow(int iWidth, int iHeight)
    {
        const int iScreen = DefaultScreen(m_ptDisplay);
        const Window tWindow =
            XCreateSimpleWindow(m_ptDisplay, RootWindow(m_ptDisplay, iScreen), 10, 10, static_cast<unsigned>(iWidth),
                                static_cast<unsigned>(iHeight), 0, 0, BlackPixel(m_ptDisplay, iScreen));
        // Events are selected before the window is mapped; the other way round MapNotify could be
        // missed and the wait below would run into its limit.
        XSelectInput(m_ptDisplay, tWindow, StructureNotifyMask);
        XMapWindow(m_ptDisplay, tWindow);
        WaitForEvent(tWindow, MapNotify);
        return tWindow;
    }

    // Takes the first queued event of this type for this window and leaves other events queued. A
    // timeout is recorded as a failure, but the test goes on.
    void WaitForEvent(Window tWindow, int iType)
    {
        XFlush(m_ptDisplay);
        EXPECT_TRUE(WaitFor([&]() {
            XEvent tEvent;
            return XCheckTypedWindowEvent(m_ptDisplay, tWindow, iType, &tEvent) == True;
        }));
    }

    // Feeds packets uFrom up to but not including uTo, stopping early at the end of the stream. It
    // then waits for the decoder to go idle, because the tests read counters and pixels right
    // after it.
    void Feed(size_t uFrom, size_t uTo)
    {
        for (size_t i = uFrom; i < uTo && i < m_tStream.vecPackets.size(); ++i) {
            m_ptDecoder->InputData(m_tStream.vecPackets[i].data(),
                                   static_cast<uint32_t>(m_tStream.vecPackets[i].size()), &m_tStream.vecTags[i], 0);
        }
        ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    }

    TPirlaStats Stats()
    {
        TPirlaStats tStats;
        memset(&tStats, 0, sizeof(tStats));
        m_ptDecoder->GetStats(&tStats);
        return tStats;
    }

    // Asks the server for the current size, so a resize shows up here. The window must be mapped
    // and lie within the screen, as XGetImage requires of a window. If either request fails, the
    // picture is returned as constructed.
    TRgbPicture ReadWindow(Window tWindow)
    {
        TRgbPicture tPicture;
        XWindowAttributes tAttr;
        if (XGetWindowAttributes(m_ptDisplay, tWindow, &tAttr) == 0) {
            return tPicture;
        }
        XImage* ptImage = XGetImage(m_ptDisplay, tWindow, 0, 0, static_cast<unsigned>(tAttr.width),
                                    static_cast<unsigned>(tAttr.height), AllPlanes, ZPixmap);
        if (ptImage == nullptr) {
            return tPicture;
        }
        tPicture.iWidth = tAttr.width;
        tPicture.iHeight = tAttr.height;
        // Three bytes per pixel and no padding between rows: 320x240 takes 230400 bytes, and pixel
        // (2, 1) starts at (320 + 2) * 3 = 966.
        tPicture.vecPixels.resize(static_cast<size_t>(tAttr.width) * tAttr.height * 3);
        // The shifts come from the image's own masks, so the order of the channels in a pixel does
        // not matter. Values are not scaled: only channels eight bits wide cover 0 to 255.
        const int iR = MaskShift(ptImage->red_mask);
        const int iG = MaskShift(ptImage->green_mask);
        const int iB = MaskShift(ptImage->blue_mask);
        for (int y = 0; y < tAttr.height; ++y) {
            for (int x = 0; x < tAttr.width; ++x) {
                const unsigned long uPixel = XGetPixel(ptImage, x, y);
                uint8_t* p = &tPicture.vecPixels[(static_cast<size_t>(y) * tAttr.width + x) * 3];
                p[0] = static_cast<uint8_t>((uPixel & ptImage->red_mask) >> iR);
                p[1] = static_cast<uint8_t>((uPixel & ptImage->green_mask) >> iG);
                p[2] = static_cast<uint8_t>((uPixel & ptImage->blue_mask) >> iB);
            }
        }
        XDestroyImage(ptImage);
        return tPicture;
    }

    // The four quadrants of the pattern fill the window, whatever its size.
    void ExpectPatternFills(Window tWindow, int iWidth, int iHeight)
    {
        const TRgbPicture tShown = ReadWindow(tWindow);
        // The size must match before pixels are looked up, as the sample points below are worked
        // out from the expected size.
        ASSERT_EQ(iWidth, tShown.iWidth);
        ASSERT_EQ(iHeight, tShown.iHeight);
        for (int q = 0; q < 4; ++q) {
            uint8_t abyColour[3];
            QuadrantColour(q, abyColour);
            // Bit 0 of q selects the right half and bit 1 the lower half. In 320x240, q = 2 is the
            // lower left quadrant, starting at (0, 120).
            const int x0 = (q & 1) ? iWidth / 2 : 0;
            const int y0 = (q & 2) ? iHeight / 2 : 0;
            // The quadrant's centre and the window's corner in it.
            const int aiX[2] = {x0 + iWidth / 4, (q & 1) ? iWidth - 3 : 2};
            // For q = 3 in 320x240 the points are (240, 168) and (317, 237). The second lies two
            // pixels inside the window's corner, so a picture that was not stretched to the edges
            // fails there.
            const int aiY[2] = {y0 + iHeight / 5, (q & 2) ? iHeight - 3 : 2};
            for (int k = 0; k < 2; ++k) {
                const uint8_t* p = tShown.At(aiX[k], aiY[k]);
                // The tolerance leaves room for lossy encoding and colour conversion.
                EXPECT_TRUE(Near(p, abyColour, 24)) << "quadrant " << q << " at " << aiX[k] << "," << aiY[k]
                                                    << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
            }
        }
    }

    CXvfbServer m_tServer;
    Display* m_ptDisplay = nullptr;
    CVideoOut* m_ptOut = nullptr;
    CDecodeVideo* m_ptDecoder = nullptr;
    // Googletest builds a new fixture for each test, so a test may rewrite packets here without
    // affecting others. Packet i goes with tag i.
    TStream m_tStream;
};

class DisplayWithoutShmTest : public DisplayTest {
protected:
    bool SharedMemory() const override { return false; }
};

}  // namespace

TEST_F(DisplayTest, PicturesAreDrawnThroughSharedMemory)
{
    const Window tWindow = MakeWindow(320, 240);
    m_ptOut->SetWindow(tWindow);
    EXPECT_NE(0, m_ptOut->IsReady());
    Feed(0, 10);
    EXPECT_EQ(10u, Stats().uFramesDrawn);
    EXPECT_TRUE(m_ptDecoder->UsedSharedMemory());
    ExpectPatternFills(tWindow, 320, 240);
    // The picture in the window is the last one, bar and all.
    EXPECT_LT(MeanDifference(ReadWindow(tWindow), MakePattern(320, 240, 9), false), 6.0);
}

TEST_F(DisplayWithoutShmTest, PicturesAreDrawnWithPutImage)
{
    const Window tWindow = MakeWindow(320, 240);
    m_ptOut->SetWindow(tWindow);
    Feed(0, 10);
    EXPECT_EQ(10u, Stats().uFramesDrawn);
    // Together with the pixel check below this shows that the fallback path draws the same
    // picture, not merely that shared memory was unused.
    EXPECT_FALSE(m_ptDecoder->UsedSharedMemory());
    EXPECT_LT(MeanDifference(ReadWindow(tWindow), MakePattern(320, 240, 9), false), 6.0);
}

TEST_F(DisplayTest, PicturesFollowTheWindowSizeAndNoInputIsTaken)
{
    const Window tWindow = MakeWindow(320, 240);
    m_ptOut->SetWindow(tWindow);
    Feed(0, 5);
    ExpectPatternFills(tWindow, 320, 240);
    // Wider and flatter: the picture is stretched to the new size.
    XResizeWindow(m_ptDisplay, tWindow, 500, 150);
    // Once this event arrives the server has applied the new size, so the pictures fed next meet
    // the resized window.
    WaitForEvent(tWindow, ConfigureNotify);
    Feed(5, 10);
    ExpectPatternFills(tWindow, 500, 150);
    XResizeWindow(m_ptDisplay, tWindow, 90, 300);
    WaitForEvent(tWindow, ConfigureNotify);
    Feed(10, 15);
    ExpectPatternFills(tWindow, 90, 300);
    EXPECT_EQ(15u, Stats().uFramesDrawn);
    // Only the application's own selection is on the window: the player took no events.
    XWindowAttributes tAttr;
    ASSERT_NE(0, XGetWindowAttributes(m_ptDisplay, tWindow, &tAttr));
    // The first mask is this connection's selection, the second the union over all clients. An
    // event type selected by the player beyond the test's own would make them differ.
    EXPECT_EQ(tAttr.your_event_mask, tAttr.all_event_masks);
}

TEST_F(DisplayTest, HiddenWindowIsNotDrawnAndHeadlessDecodingGoesOn)
{
    const Window tWindow = MakeWindow(200, 150);
    XUnmapWindow(m_ptDisplay, tWindow);
    WaitForEvent(tWindow, UnmapNotify);
    m_ptOut->SetWindow(tWindow);
    Feed(0, 5);
    EXPECT_EQ(5u, Stats().uFramesDecoded);
    EXPECT_EQ(0u, Stats().uFramesDrawn);
    XMapWindow(m_ptDisplay, tWindow);
    WaitForEvent(tWindow, MapNotify);
    Feed(5, 10);
    // Only the second five count: pictures decoded while the window was hidden are not drawn
    // later.
    EXPECT_EQ(5u, Stats().uFramesDrawn);
    ExpectPatternFills(tWindow, 200, 150);
    // Headless again: decoding goes on, nothing is drawn.
    m_ptOut->SetWindow(0);
    Feed(10, 15);
    EXPECT_EQ(15u, Stats().uFramesDecoded);
    EXPECT_EQ(5u, Stats().uFramesDrawn);
}

TEST_F(DisplayTest, DestroyedWindowMakesTheOutputNotReadyUntilANewOne)
{
    const Window tWindow = MakeWindow(160, 120);
    m_ptOut->SetWindow(tWindow);
    Feed(0, 3);
    EXPECT_EQ(3u, Stats().uFramesDrawn);
    // The application installs its handler after the player connected: the
    // player's errors (BadWindow from now on) must still not reach it.
    g_iAppErrors = 0;
    const XErrorHandler pfnOld = XSetErrorHandler(CountAppError);
    XDestroyWindow(m_ptDisplay, tWindow);
    // The round trip makes sure the window is gone on the server before more packets are fed, so
    // none of them can still be drawn into it.
    XSync(m_ptDisplay, False);
    Feed(3, 6);
    EXPECT_EQ(0, m_ptOut->IsReady());
    EXPECT_EQ(0, g_iAppErrors);
    // The handler is global to the process, so the previous one is put back for whatever runs
    // next.
    XSetErrorHandler(pfnOld);
    EXPECT_EQ(6u, Stats().uFramesDecoded);
    EXPECT_EQ(3u, Stats().uFramesDrawn);
    // Live view restarted into a new window.
    const Window tNew = MakeWindow(240, 180);
    m_ptOut->SetWindow(tNew);
    EXPECT_NE(0, m_ptOut->IsReady());
    Feed(6, 12);
    // Three in the old window and six in the new one: changing windows does not reset the counter.
    EXPECT_EQ(9u, Stats().uFramesDrawn);
    ExpectPatternFills(tNew, 240, 180);
}

TEST_F(DisplayTest, PicturesInAWindowAreShownAtTheirTimestamps)
{
    const Window tWindow = MakeWindow(160, 120);
    m_ptOut->SetWindow(tWindow);
    // Four pictures 150 ms apart arrive together: the last is shown 450 ms
    // after the first, not at once. (Only a lower bound: a loaded machine
    // makes it later, never earlier.)
    for (size_t i = 0; i < 4; ++i) {
        std::vector<uint8_t> vecPacket = m_tStream.vecPackets[i];
        TFrameHeader tHeader;
        ASSERT_EQ(MEDIA_OK, ParseFrameHeader(vecPacket.data(), vecPacket.size(), &tHeader));
        // Timestamps are in microseconds: 5000000, 5150000, 5300000 and 5450000. Only the header
        // is rewritten, in a copy of the packet.
        tHeader.uTimestamp = 5000000 + i * 150000;
        WriteFrameHeader(tHeader, vecPacket.data());
        m_tStream.vecPackets[i] = vecPacket;
    }
    const auto tStart = std::chrono::steady_clock::now();
    Feed(0, 4);
    const auto tElapsed = std::chrono::steady_clock::now() - tStart;
    EXPECT_EQ(4u, Stats().uFramesDrawn);
    // The pictures span 450 ms; the bound leaves 50 ms of slack.
    EXPECT_GE(tElapsed, std::chrono::milliseconds(400));
    // Without a window nothing waits: pictures are decoded as they come.
    m_ptOut->SetWindow(0);
    Feed(4, 30);
    EXPECT_EQ(30u, Stats().uFramesDecoded);
}

TEST_F(DisplayTest, LostDisplayDoesNotEndTheProcess)
{
    const Window tWindow = MakeWindow(160, 120);
    m_ptOut->SetWindow(tWindow);
    Feed(0, 5);
    EXPECT_EQ(5u, Stats().uFramesDrawn);
    // The test's own connection goes first (its window stays), so that only
    // the player's connection sees the server die.
    XSetCloseDownMode(m_ptDisplay, RetainPermanent);
    XCloseDisplay(m_ptDisplay);
    // Keeps TearDown from closing the connection twice.
    m_ptDisplay = nullptr;
    m_tServer.Stop(true);
    // Getting past this call is part of the test, since Xlib by default exits the process when a
    // connection breaks.
    Feed(5, 30);
    const TPirlaStats tStats = Stats();
    EXPECT_EQ(30u, tStats.uFramesDecoded);
    EXPECT_EQ(5u, tStats.uFramesDrawn);
    CTempDir tDir;
    EXPECT_EQ(0, m_ptDecoder->CaptureImage(tDir.File("after.png").c_str()));
}

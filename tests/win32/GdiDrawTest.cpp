// SPDX-License-Identifier: Apache-2.0
// The player drawing into Windows windows with GDI, read back through GDI
// (BitBlt from the window, GetDIBits), and capturing from what it decoded.
// Needs a display: the Windows stage runs it under Xvfb (label win32-display).
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <thread>

#include "pirla/DecodeCreator.h"
#include "pirla/DecodeVideo.h"
#include "pirla/VideoOut.h"
#include "tests/support/TestStreams.h"

using namespace Kavra::Proto::Media;
using namespace Pirla;
using namespace PirlaTest;

namespace {

// Upper limit for one PumpUntil call; a condition that is met sooner ends the wait at once.
const int kWaitMs = 60000;
const char kWndClass[] = "KavraGdiDrawTest";

// Dispatches the test thread's messages while waiting, as a window's thread must.
bool PumpUntil(const std::function<bool()>& fnDone)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // The condition is tested before anything is dispatched, so one that already holds returns
    // true with the queue untouched. Otherwise the queue is emptied, the deadline checked and the
    // condition tried again about every 5 ms.
    while (!fnDone()) {
        MSG tMsg;
        while (::PeekMessageA(&tMsg, nullptr, 0, 0, PM_REMOVE)) {
            ::DispatchMessageA(&tMsg);
        }
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs each test once per codec, given as the parameter. SetUp joins an output, a decoder and an
// encoded stream; a test then makes its window, hands it to the output and feeds packets.
class GdiDrawTest : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp here, but TearDown still runs; the null defaults of the members and
        // its checks cover that case.
        if (getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs a display (scripts/win/wine-test.sh gives these tests an Xvfb)";
        }
        // The class stays registered for the life of the process. From the second test on,
        // RegisterClassA fails because the name exists, and its result is ignored since the first
        // registration still serves.
        WNDCLASSA tClass;
        ZeroMemory(&tClass, sizeof(tClass));
        tClass.lpfnWndProc = &::DefWindowProcA;
        // Areas that nobody has drawn are erased to black, so a picture that misses part of the
        // window shows up in the colour checks.
        tClass.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
        tClass.lpszClassName = kWndClass;
        ::RegisterClassA(&tClass);
        m_ptOut = CVideoOut::Create();
        ASSERT_NE(nullptr, m_ptOut);
        m_ptDecoder = CreatorForKind(kStreamKind)->CreateDecoderWith(TDecoderOptions());
        ASSERT_NE(nullptr, m_ptDecoder);
        ASSERT_EQ(0, m_ptDecoder->AttachOutput(m_ptOut));
        TVideoParams tParams;
        tParams.byCodec = GetParam();
        // Twelve pictures in groups of 6: the tests feed packets 0 to 5, which is one whole group
        // beginning with its key picture.
        tParams.iFrames = 12;
        tParams.iGop = 6;
        m_tStream = EncodeVideo(tParams);
        ASSERT_FALSE(m_tStream.vecPackets.empty()) << "no encoder: " << m_tStream.strEncoder;
        ASSERT_EQ(0, m_ptDecoder->InputHead("REAL", m_tStream.vecHead.data(),
                                            static_cast<uint32_t>(m_tStream.vecHead.size())));
    }
    // Takes things down from the user to the used: the decoder before the output attached to it,
    // and the output before the window it draws into.
    void TearDown() override
    {
        if (m_ptDecoder != nullptr) {
            // DestroyDecoder takes the address of an interface pointer, which a CDecodeVideo*
            // member cannot provide, hence the local copy.
            IDecodeVideo* ptDecoder = m_ptDecoder;
            ptDecoder->GetCreator()->DestroyDecoder(&ptDecoder);
        }
        if (m_ptOut != nullptr) {
            CVideoOut::DestroyHandle(m_ptOut);
        }
        if (m_hWnd != nullptr) {
            ::DestroyWindow(m_hWnd);
        }
    }
    HWND MakeWindow(int iWidth, int iHeight)
    {
        // WS_POPUP has no border or caption, so the client area is exactly iWidth by iHeight, as
        // ExpectPatternFills requires. WS_EX_TOPMOST keeps ordinary windows from covering the
        // pixels that are read back.
        m_hWnd = ::CreateWindowExA(WS_EX_TOPMOST, kWndClass, "draw test", WS_POPUP | WS_VISIBLE, 10, 10, iWidth,
                                   iHeight, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(m_hWnd, nullptr);
        ::UpdateWindow(m_hWnd);
        PumpUntil([this]() { return ::IsWindowVisible(m_hWnd) != FALSE; });
        return m_hWnd;
    }
    // Feeds packets uFrom up to but not including uTo, stopping at the end of the stream: Feed(0,
    // 3) and then Feed(3, 6) deliver packets 0 to 5 once each. The counters and the window may be
    // examined afterwards because the decoder is idle again.
    void Feed(size_t uFrom, size_t uTo)
    {
        for (size_t i = uFrom; i < uTo && i < m_tStream.vecPackets.size(); ++i) {
            m_ptDecoder->InputData(m_tStream.vecPackets[i].data(),
                                   static_cast<uint32_t>(m_tStream.vecPackets[i].size()), &m_tStream.vecTags[i], 0);
        }
        // WaitIdle(0) only asks and does not block. A longer wait in there would stop this thread
        // from dispatching, while drawing from another thread can depend on the window's thread
        // answering messages.
        ASSERT_TRUE(PumpUntil([this]() { return m_ptDecoder->WaitIdle(0); }));
    }
    TPirlaStats Stats()
    {
        TPirlaStats tStats;
        memset(&tStats, 0, sizeof(tStats));
        m_ptDecoder->GetStats(&tStats);
        return tStats;
    }
    // The window's client area as GDI shows it.
    static TRgbPicture ReadWindow(HWND hWnd)
    {
        TRgbPicture tPicture;
        RECT tClient;
        if (!::GetClientRect(hWnd, &tClient)) {
            return tPicture;
        }
        const int iWidth = tClient.right;
        const int iHeight = tClient.bottom;
        const HDC hWndDc = ::GetDC(hWnd);
        const HDC hMemDc = ::CreateCompatibleDC(hWndDc);
        // The bitmap is made from the window's DC, because a new memory DC holds a monochrome
        // bitmap and one compatible with it would lose the colours.
        const HBITMAP hBitmap = ::CreateCompatibleBitmap(hWndDc, iWidth, iHeight);
        // The previous object is kept so that it can be selected back before GetDIBits, which
        // requires that the bitmap is not selected into a DC.
        const HGDIOBJ hOld = ::SelectObject(hMemDc, hBitmap);
        ::BitBlt(hMemDc, 0, 0, iWidth, iHeight, hWndDc, 0, 0, SRCCOPY);
        ::SelectObject(hMemDc, hOld);
        BITMAPINFO tInfo;
        ZeroMemory(&tInfo, sizeof(tInfo));
        tInfo.bmiHeader.biSize = sizeof(tInfo.bmiHeader);
        tInfo.bmiHeader.biWidth = iWidth;
        // A negative height asks for rows from the top down, so the first byte belongs to the
        // upper left pixel.
        tInfo.bmiHeader.biHeight = -iHeight;
        tInfo.bmiHeader.biPlanes = 1;
        // With 4 bytes a pixel each row is already a multiple of 4 bytes long, so no row padding
        // has to be skipped below.
        tInfo.bmiHeader.biBitCount = 32;
        tInfo.bmiHeader.biCompression = BI_RGB;
        std::vector<uint8_t> vecBgrx(static_cast<size_t>(iWidth) * iHeight * 4);
        const int iLines = ::GetDIBits(hMemDc, hBitmap, 0, static_cast<UINT>(iHeight), vecBgrx.data(), &tInfo,
                                       DIB_RGB_COLORS);
        ::DeleteObject(hBitmap);
        ::DeleteDC(hMemDc);
        ::ReleaseDC(hWnd, hWndDc);
        if (iLines != iHeight) {
            return tPicture;
        }
        tPicture.iWidth = iWidth;
        tPicture.iHeight = iHeight;
        tPicture.vecPixels.resize(static_cast<size_t>(iWidth) * iHeight * 3);
        for (size_t i = 0; i < static_cast<size_t>(iWidth) * iHeight; ++i) {
            // GDI stores blue, green, red and an unused byte; the picture wants red, green, blue.
            // For pixel 1, byte 6 of the source goes to byte 3, byte 5 to 4 and byte 4 to 5.
            tPicture.vecPixels[i * 3 + 0] = vecBgrx[i * 4 + 2];
            tPicture.vecPixels[i * 3 + 1] = vecBgrx[i * 4 + 1];
            tPicture.vecPixels[i * 3 + 2] = vecBgrx[i * 4 + 0];
        }
        return tPicture;
    }
    // The four quadrants of the pattern fill the window, whatever its size.
    static void ExpectPatternFills(HWND hWnd, int iWidth, int iHeight)
    {
        const TRgbPicture tShown = ReadWindow(hWnd);
        ASSERT_EQ(iWidth, tShown.iWidth);
        ASSERT_EQ(iHeight, tShown.iHeight);
        // Bit 0 of q selects the right half and bit 1 the lower half. Each quadrant is probed
        // inside and close to its outer corner, the latter to notice a picture that stops short of
        // the edge. For q = 3 in a 320 by 240 window the points are (240,168) and (317,237).
        for (int q = 0; q < 4; ++q) {
            uint8_t abyColour[3];
            QuadrantColour(q, abyColour);
            const int x0 = (q & 1) ? iWidth / 2 : 0;
            const int y0 = (q & 2) ? iHeight / 2 : 0;
            const int aiX[2] = {x0 + iWidth / 4, (q & 1) ? iWidth - 3 : 2};
            const int aiY[2] = {y0 + iHeight / 5, (q & 2) ? iHeight - 3 : 2};
            for (int k = 0; k < 2; ++k) {
                const uint8_t* p = tShown.At(aiX[k], aiY[k]);
                // The tolerance allows for what lossy coding and scaling do to the flat colours.
                EXPECT_TRUE(Near(p, abyColour, 24)) << "quadrant " << q << " at " << aiX[k] << "," << aiY[k]
                                                    << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
            }
        }
    }

    CVideoOut* m_ptOut = nullptr;
    CDecodeVideo* m_ptDecoder = nullptr;
    TStream m_tStream;
    // Destroyed by TearDown unless null, so a test that destroys the window itself must clear it.
    HWND m_hWnd = nullptr;
};

}  // namespace

TEST_P(GdiDrawTest, PicturesFillTheWindowAndTheLastOneStays)
{
    const HWND hWnd = MakeWindow(320, 240);
    m_ptOut->SetWindow(reinterpret_cast<PIRLA_WINDOW>(hWnd));
    EXPECT_NE(0, m_ptOut->IsReady());
    Feed(0, 6);
    EXPECT_EQ(6u, Stats().uFramesDrawn);
    ExpectPatternFills(hWnd, 320, 240);
    // Pictures count from 0, so number 5 is the last that Feed(0, 6) delivers. The window has the
    // picture's own size, which allows a comparison without scaling.
    EXPECT_LT(MeanDifference(ReadWindow(hWnd), MakePattern(320, 240, 5), false), 8.0)
        << "the window shows the last picture, bar and all";
}

TEST_P(GdiDrawTest, PicturesAreScaledToAResizedWindow)
{
    // Smaller than the 320 by 240 pictures at first and larger after the resize, so scaling is
    // exercised in both directions.
    const HWND hWnd = MakeWindow(200, 150);
    m_ptOut->SetWindow(reinterpret_cast<PIRLA_WINDOW>(hWnd));
    Feed(0, 3);
    ExpectPatternFills(hWnd, 200, 150);
    ::SetWindowPos(hWnd, nullptr, 0, 0, 480, 360, SWP_NOMOVE | SWP_NOZORDER);
    // The new size must be in force before the next packets are drawn. The result is not checked
    // here, as ExpectPatternFills compares the size again.
    PumpUntil([hWnd]() {
        RECT tClient;
        return ::GetClientRect(hWnd, &tClient) && tClient.right == 480;
    });
    Feed(3, 6);
    ExpectPatternFills(hWnd, 480, 360);
}

// A hidden window is not drawn into; a destroyed one ends no decoding, and
// capture works from what was decoded.
TEST_P(GdiDrawTest, HiddenAndDestroyedWindowsAreSkippedAndCaptureGoesOn)
{
    const HWND hWnd = MakeWindow(160, 120);
    m_ptOut->SetWindow(reinterpret_cast<PIRLA_WINDOW>(hWnd));
    ::ShowWindow(hWnd, SW_HIDE);
    Feed(0, 3);
    EXPECT_EQ(3u, Stats().uFramesDecoded);
    EXPECT_EQ(0u, Stats().uFramesDrawn);
    ::DestroyWindow(hWnd);
    // Keeps TearDown from destroying the window a second time. The output is not told, so the next
    // packets meet a handle that no longer names a window.
    m_hWnd = nullptr;
    Feed(3, 6);
    EXPECT_EQ(6u, Stats().uFramesDecoded);
    EXPECT_EQ(0u, Stats().uFramesDrawn);
    CTempDir tDir;
    for (const char* szName : {"shot.jpg", "shot.png", "shot.bmp"}) {
        SCOPED_TRACE(szName);
        const std::string strFile = tDir.File(szName);
        ASSERT_EQ(0, m_ptDecoder->CaptureImage(strFile.c_str()));
        TRgbPicture tPicture;
        ASSERT_TRUE(ReadPicture(strFile, &tPicture));
        // The capture has the size of the decoded picture, not the 160 by 120 of the window.
        EXPECT_EQ(320, tPicture.iWidth);
        EXPECT_LT(MeanDifference(tPicture, MakePattern(320, 240, 5), false), 8.0);
    }
    EXPECT_EQ(3u, tDir.List().size()) << "no temporary file is left beside the captures";
}

INSTANTIATE_TEST_SUITE_P(Codecs, GdiDrawTest, ::testing::Values(CODEC_MJPEG, CODEC_MPEG4_VISUAL),
                         [](const ::testing::TestParamInfo<uint8_t>& tInfo) {
                             // The suffixes must be unique within the suite. Anything but MJPEG is
                             // named Mpeg4 here, so a further codec needs a name of its own.
                             return std::string(tInfo.param == CODEC_MJPEG ? "Mjpeg" : "Mpeg4");
                         });

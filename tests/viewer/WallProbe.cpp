// SPDX-License-Identifier: Apache-2.0
#include "tests/viewer/WallProbe.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <X11/Xutil.h>

#include "tests/viewer/ChildProcess.h"
#include "tests/support/TestStreams.h"

namespace ViewerTest {

namespace {

// RGB of a pixel of an image read back from a 24-bit TrueColor server.
void PixelAt(XImage* ptImage, int x, int y, uint8_t abyRgb[3])
{
    const unsigned long u = XGetPixel(ptImage, x, y);
    // The shifts fit masks of 0xff0000, 0xff00 and 0xff: pixel 0xC86432 gives 200, 100, 50.
    abyRgb[0] = static_cast<uint8_t>((u & ptImage->red_mask) >> 16);
    abyRgb[1] = static_cast<uint8_t>((u & ptImage->green_mask) >> 8);
    abyRgb[2] = static_cast<uint8_t>(u & ptImage->blue_mask);
}

// A window can go between finding and reading it (the viewer re-lays or
// quits): such errors make a read fail, not the test end.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// Rows of black bars a tile's video may have above it (a picture kept at
// its aspect ratio in a taller tile).
const int kMaxBarRows = 400;

}  // namespace

// When no title matches, *ptTop is 0 and the caller's tile list stays as it was.
bool FindWall(Display* ptDisplay, Window* ptTop, std::vector<TTile>* pvecTiles)
{
    Window tRoot, tParent, *ptChildren = nullptr;
    unsigned int uCount = 0;
    *ptTop = 0;
    XSetErrorHandler(IgnoreErrors);
    XQueryTree(ptDisplay, DefaultRootWindow(ptDisplay), &tRoot, &tParent, &ptChildren, &uCount);
    for (unsigned int u = 0; u < uCount; ++u) {
        char* szName = nullptr;
        if (XFetchName(ptDisplay, ptChildren[u], &szName) && szName != nullptr) {
            if (strncmp(szName, "kavra-view ", 11) == 0) {
                *ptTop = ptChildren[u];
            }
            XFree(szName);
        }
    }
    XFree(ptChildren);
    if (*ptTop == 0) {
        return false;
    }
    XQueryTree(ptDisplay, *ptTop, &tRoot, &tParent, &ptChildren, &uCount);
    pvecTiles->clear();
    for (unsigned int u = 0; u < uCount; ++u) {
        TTile tTile = {ptChildren[u], {}};
        XGetWindowAttributes(ptDisplay, tTile.tWindow, &tTile.tAttr);
        pvecTiles->push_back(tTile);
    }
    XFree(ptChildren);
    // XQueryTree gives stacking order, so the tiles are sorted by row, then column; index 0 is the
    // top left one.
    std::sort(pvecTiles->begin(), pvecTiles->end(), [](const TTile& a, const TTile& b) {
        return a.tAttr.y != b.tAttr.y ? a.tAttr.y < b.tAttr.y : a.tAttr.x < b.tAttr.x;
    });
    return true;
}

bool ShowsQuadrants(Display* ptDisplay, const TTile& tTile, const uint8_t aabyRgb[4][3], int iTolerance)
{
    const int iW = tTile.tAttr.width, iH = tTile.tAttr.height;
    XImage* ptImage = XGetImage(ptDisplay, tTile.tWindow, 0, 0, static_cast<unsigned>(iW), static_cast<unsigned>(iH),
                                AllPlanes, ZPixmap);
    if (ptImage == nullptr) {
        return false;
    }
    bool bAll = true;
    for (int q = 0; q < 4; ++q) {
        uint8_t abyGot[3];
        // The quarter points are the quadrants' centres: in a 400 by 200 tile, q = 1 reads (300,
        // 50) and q = 2 reads (100, 150).
        PixelAt(ptImage, q % 2 == 0 ? iW / 4 : 3 * iW / 4, q < 2 ? iH / 4 : 3 * iH / 4, abyGot);
        bAll = bAll && PirlaTest::Near(abyGot, aabyRgb[q], iTolerance);
    }
    XDestroyImage(ptImage);
    return bAll;
}

int CaptionPixels(Display* ptDisplay, Window tTop, const TTile& tTile, int iHeight)
{
    // The strip ends above the tile's video, or above the black bars of a
    // picture kept at its aspect ratio: the first row up that is not black.
    const int iTop = std::max(0, tTile.tAttr.y - kMaxBarRows - iHeight);
    const int iRows = tTile.tAttr.y - iTop;
    if (iRows <= 0 || tTile.tAttr.width <= 0) {
        return 0;
    }
    XImage* ptImage = XGetImage(ptDisplay, tTop, tTile.tAttr.x, iTop, static_cast<unsigned>(tTile.tAttr.width),
                                static_cast<unsigned>(iRows), AllPlanes, ZPixmap);
    if (ptImage == nullptr) {
        return 0;
    }
    auto fnBlack = [&](int y) {
        for (int x = 0; x < tTile.tAttr.width; ++x) {
            uint8_t aby[3];
            PixelAt(ptImage, x, y, aby);
            if (aby[0] > 8 || aby[1] > 8 || aby[2] > 8) {
                return false;
            }
        }
        return true;
    };
    int yEnd = iRows;  // one past the strip's last row
    while (yEnd > 0 && iRows - yEnd < kMaxBarRows && fnBlack(yEnd - 1)) {
        --yEnd;
    }
    int iWhite = 0;
    for (int y = std::max(0, yEnd - iHeight); y < yEnd; ++y) {
        for (int x = 0; x < tTile.tAttr.width; ++x) {
            uint8_t aby[3];
            PixelAt(ptImage, x, y, aby);
            iWhite += (aby[0] > 200 && aby[1] > 200 && aby[2] > 200) ? 1 : 0;
        }
    }
    XDestroyImage(ptImage);
    return iWhite;
}

void SendKey(Display* ptDisplay, Window tTop, KeySym uSym)
{
    XKeyEvent tKey;
    memset(&tKey, 0, sizeof(tKey));
    tKey.type = KeyPress;
    tKey.display = ptDisplay;
    tKey.window = tTop;
    tKey.root = DefaultRootWindow(ptDisplay);
    // A key event carries a keycode, not a symbol; its state stays 0, so no modifier counts as
    // held.
    tKey.keycode = XKeysymToKeycode(ptDisplay, uSym);
    tKey.same_screen = True;
    XSendEvent(ptDisplay, tTop, True, KeyPressMask, reinterpret_cast<XEvent*>(&tKey));
    // Unflushed, the request could sit in Xlib's buffer while the test waits for its effect.
    XFlush(ptDisplay);
}

bool WaitFor(const std::function<bool()>& fnDone)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildWaitMs);
    while (!fnDone()) {
        // Tested only after a failed try, so fnDone runs at least once.
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace ViewerTest

/* SPDX-License-Identifier: Apache-2.0 */
// Reading kavra-view's window back from an X server: its tiles, what they
// show, their captions; and keys sent to it.
#ifndef KAVRA_TESTS_VIEWER_WALLPROBE_H
#define KAVRA_TESTS_VIEWER_WALLPROBE_H

#include <stdint.h>

#include <functional>
#include <vector>

#include <X11/Xlib.h>

namespace ViewerTest {

struct TTile {
    Window tWindow;
    XWindowAttributes tAttr;
};

// The viewer's top-level window (named "kavra-view ...") and its tiles, left
// to right, top to bottom. False when there is no such window.
bool FindWall(Display* ptDisplay, Window* ptTop, std::vector<TTile>* pvecTiles);
// Whether the tile shows four quadrants of these colours (top left, top
// right, bottom left, bottom right), each within iTolerance at its centre.
bool ShowsQuadrants(Display* ptDisplay, const TTile& tTile, const uint8_t aabyRgb[4][3], int iTolerance = 40);
// White (text) pixels in the strip of iHeight rows above the tile (above
// the black bars over its video, when the wall keeps the picture's shape).
int CaptionPixels(Display* ptDisplay, Window tTop, const TTile& tTile, int iHeight);
// A key press sent to the window.
void SendKey(Display* ptDisplay, Window tTop, KeySym uSym);
// Polls fnDone until it holds (true) or a generous bound passes (false).
bool WaitFor(const std::function<bool()>& fnDone);

}  // namespace ViewerTest

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// The test camera's picture, drawn straight into a YUV 4:2:0 picture (BT.601,
// limited range):
//  - four solid quadrants of the configured colours;
//  - a text line at the top edge: the label, the frame number and the local
//    time, white on black, in a built-in 5x7 font (no font files);
//  - a white bar that moves along the bottom edge, one step a frame;
//  - below it a strip of kCodeBits blocks, the frame number in binary (most
//    significant bit on the left, white for 1, black for 0), so a test or an
//    operator can read which frame a picture is.
// Everything but the quadrants stays in the top and bottom eighths of the
// picture, well away from the quadrant centres, so those are exact colours.
#ifndef KAVRA_RELAY_SOURCE_TESTPICTURE_H
#define KAVRA_RELAY_SOURCE_TESTPICTURE_H

#include <stdint.h>

#include <string>

namespace Kavra {
namespace Relay {

// Picture sides the test camera accepts: even (4:2:0), at least this many
// pixels (smaller pictures have no room for the strips).
constexpr uint32_t kMinTestPictureSide = 64;
// Blocks of the frame number strip.
constexpr int kCodeBits = 32;

// Where the parts of the picture are, for a picture of iWidth x iHeight.
struct TTestPictureLayout {
    int iWidth = 0, iHeight = 0;
    int iGlyphScale = 1;            // pixels per font dot
    int iTextTop = 0;               // first row of the text line
    int iBarTop = 0, iBarBottom = 0;  // rows of the moving bar [top, bottom)
    int iBarWidth = 0, iBarStep = 0;  // its width and its step a frame
    int iCodeTop = 0, iCodeBottom = 0;  // rows of the frame number strip [top, bottom)
    int iCodeBlockWidth = 0;            // width of one block; block i starts at i * width
};
TTestPictureLayout TestPictureLayout(int iWidth, int iHeight);

// BT.601 limited-range YUV of an RGB colour (0xRRGGBB).
void RgbToYuv601(uint32_t uRgb, uint8_t* pbyY, uint8_t* pbyU, uint8_t* pbyV);

// Draws frame uFrame into the three planes of a YUV 4:2:0 picture of the
// layout's size. szTime is the time text (may be empty).
void DrawTestPicture(const TTestPictureLayout& tLayout, const uint32_t auQuadrantRgb[4], const std::string& strLabel,
                     uint64_t uFrame, const std::string& strTime, uint8_t* const apbyPlane[3],
                     const int aiStride[3]);

}  // namespace Relay
}  // namespace Kavra

#endif

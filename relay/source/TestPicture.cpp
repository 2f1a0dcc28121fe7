// SPDX-License-Identifier: Apache-2.0
#include "relay/source/TestPicture.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

namespace Kavra {
namespace Relay {

namespace {

// A 5x7 font: seven rows a glyph, the top row first, bit 4 the leftmost dot.
struct TGlyph {
    char cChar;
    uint8_t abyRows[7];
};

const TGlyph kFont[] = {
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}}, {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}}, {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}}, {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}}, {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}}, {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

// Luma runs from 16 to 235 in limited range, and 128 in both chroma planes means no colour, so the
// text, bar and strip come out as pure grey levels.
const uint8_t kWhite = 235;
const uint8_t kBlack = 16;
const uint8_t kNeutral = 128;

// The glyph of a character: lower case is drawn as upper case, anything the
// font lacks as '?'.
const uint8_t* GlyphOf(char c)
{
    // The table has no lower-case letters, so 'q' is looked up as 'Q'.
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    // The scan notes the '?' entry as it passes it, and a character that is not found falls back
    // to that entry. The font must therefore keep a '?' glyph, because the last line dereferences
    // this pointer unchecked.
    const TGlyph* ptUnknown = nullptr;
    for (const TGlyph& tGlyph : kFont) {
        if (tGlyph.cChar == c) {
            return tGlyph.abyRows;
        }
        if (tGlyph.cChar == '?') {
            ptUnknown = &tGlyph;
        }
    }
    return ptUnknown->abyRows;
}

class CPainter {
public:
    // The layout is kept by reference and the plane and stride arrays by pointer, so the caller's
    // objects must outlive the painter.
    CPainter(const TTestPictureLayout& tLayout, uint8_t* const apbyPlane[3], const int aiStride[3])
        : m_tLayout(tLayout), m_apbyPlane(apbyPlane), m_aiStride(aiStride)
    {
    }

    // Fills [x0, x1) x [y0, y1), clipped to the picture. Chroma covers every
    // 2x2 block the rectangle touches.
    void Fill(int x0, int y0, int x1, int y1, uint8_t byY, uint8_t byU, uint8_t byV) const
    {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, m_tLayout.iWidth);
        y1 = std::min(y1, m_tLayout.iHeight);
        // An empty or fully clipped rectangle ends here. Past this point both widths are positive,
        // so the casts to size_t for memset cannot turn a negative number into a huge length.
        if (x0 >= x1 || y0 >= y1) {
            return;
        }
        for (int y = y0; y < y1; ++y) {
            memset(m_apbyPlane[0] + static_cast<ptrdiff_t>(y) * m_aiStride[0] + x0, byY, static_cast<size_t>(x1 - x0));
        }
        // The start is rounded down and the end up. For x0 = 3 and x1 = 6 the chroma columns are 1
        // and 2, which also tints luma column 2 just outside the rectangle.
        const int cx0 = x0 / 2, cx1 = (x1 + 1) / 2, cy0 = y0 / 2, cy1 = (y1 + 1) / 2;
        for (int y = cy0; y < cy1; ++y) {
            memset(m_apbyPlane[1] + static_cast<ptrdiff_t>(y) * m_aiStride[1] + cx0, byU, static_cast<size_t>(cx1 - cx0));
            memset(m_apbyPlane[2] + static_cast<ptrdiff_t>(y) * m_aiStride[2] + cx0, byV, static_cast<size_t>(cx1 - cx0));
        }
    }

    // Leaves chroma alone, so a dot one pixel wide does not disturb its 2x2 neighbours. Text
    // relies on its box having set neutral chroma beforehand.
    void FillLuma(int x0, int y0, int x1, int y1, uint8_t byY) const
    {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, m_tLayout.iWidth);
        y1 = std::min(y1, m_tLayout.iHeight);
        for (int y = y0; y < y1; ++y) {
            // Without this test a rectangle clipped to nothing would give memset a negative width
            // converted to size_t.
            if (x0 < x1) {
                memset(m_apbyPlane[0] + static_cast<ptrdiff_t>(y) * m_aiStride[0] + x0, byY,
                       static_cast<size_t>(x1 - x0));
            }
        }
    }

    // White text on a black box, starting at the left margin of the text line;
    // what does not fit the width is left out.
    void Text(const std::string& strText) const
    {
        const int s = m_tLayout.iGlyphScale;
        // Five dot columns and one blank column make up a character cell.
        const int iAdvance = 6 * s;
        const int iLeft = 2 * s;
        // The margin is taken off both sides before dividing. At 640x480 the scale is 3, so (640 -
        // 12) / 18 gives 34 characters. The max keeps a negative result from becoming a huge
        // size_t.
        const size_t uFits = static_cast<size_t>(std::max(0, (m_tLayout.iWidth - 2 * iLeft) / iAdvance));
        const size_t uChars = std::min(strText.size(), uFits);
        if (uChars == 0) {
            return;
        }
        const int iTop = m_tLayout.iTextTop;
        // The box starts one dot left of and above the glyphs and ends one dot below their seven
        // rows. On the right, the last character's blank column serves as the margin.
        Fill(iLeft - s, iTop - s, iLeft + static_cast<int>(uChars) * iAdvance, iTop + 8 * s, kBlack, kNeutral,
             kNeutral);
        for (size_t i = 0; i < uChars; ++i) {
            const uint8_t* pbyRows = GlyphOf(strText[i]);
            const int x = iLeft + static_cast<int>(i) * iAdvance;
            for (int r = 0; r < 7; ++r) {
                for (int c = 0; c < 5; ++c) {
                    // Column c is bit 4 - c, so the row 0x04 lights just the middle column, c = 2.
                    if ((pbyRows[r] >> (4 - c)) & 1) {
                        FillLuma(x + c * s, iTop + r * s, x + (c + 1) * s, iTop + (r + 1) * s, kWhite);
                    }
                }
            }
        }
    }

private:
    const TTestPictureLayout& m_tLayout;
    uint8_t* const* m_apbyPlane;
    const int* m_aiStride;
};

}  // namespace

TTestPictureLayout TestPictureLayout(int iWidth, int iHeight)
{
    TTestPictureLayout t;
    t.iWidth = iWidth;
    t.iHeight = iHeight;
    // The strips are measured in units of about 1/32 of the height, forced even so that with an
    // even height their edges fall on chroma rows. A height of 1080 gives 33, rounded down to 32:
    // the bar takes rows 952 to 984 and the strip 1016 to 1048, with one unit free between them
    // and one below.
    const int iUnit = std::max(2, (iHeight / 32) & ~1);
    t.iGlyphScale = std::max(1, iHeight / 144);
    // The glyph scale is added because Text draws its box one dot above this row.
    t.iTextTop = std::max(2, iUnit / 2) + t.iGlyphScale;
    t.iBarTop = iHeight - 4 * iUnit;
    t.iBarBottom = iHeight - 3 * iUnit;
    t.iBarWidth = std::max(2, iWidth / 16);
    t.iBarStep = std::max(1, iWidth / 64);
    t.iCodeTop = iHeight - 2 * iUnit;
    t.iCodeBottom = iHeight - iUnit;
    // The division drops the remainder: a width of 720 gives blocks of 22 and a strip 704 wide,
    // and the last 16 columns keep the quadrant colour. An odd block width does no harm to colour,
    // since neighbouring blocks share the same neutral chroma.
    t.iCodeBlockWidth = iWidth / kCodeBits;
    return t;
}

void RgbToYuv601(uint32_t uRgb, uint8_t* pbyY, uint8_t* pbyU, uint8_t* pbyV)
{
    const double r = (uRgb >> 16) & 0xFF, g = (uRgb >> 8) & 0xFF, b = uRgb & 0xFF;
    // Adding 0.5 before the cast rounds to nearest. Pure red, 0xFF0000, becomes Y 81, U 90, V 240,
    // and white becomes 235, 128, 128, the same values as kWhite and kNeutral.
    auto fnClamp = [](double d) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, d + 0.5))); };
    *pbyY = fnClamp(16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0);
    *pbyU = fnClamp(128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0);
    *pbyV = fnClamp(128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0);
}

void DrawTestPicture(const TTestPictureLayout& tLayout, const uint32_t auQuadrantRgb[4], const std::string& strLabel,
                     uint64_t uFrame, const std::string& strTime, uint8_t* const apbyPlane[3], const int aiStride[3])
{
    const CPainter tPaint(tLayout, apbyPlane, aiStride);
    const int w = tLayout.iWidth, h = tLayout.iHeight;
    // Bit 0 of q selects the right half and bit 1 the bottom half, so the colours run top left,
    // top right, bottom left, bottom right. Together the quadrants cover the whole picture, so the
    // buffer needs no clearing, and they must be painted first because the later parts overwrite
    // them.
    for (int q = 0; q < 4; ++q) {
        uint8_t y, u, v;
        RgbToYuv601(auQuadrantRgb[q], &y, &u, &v);
        const int x0 = (q & 1) ? w / 2 : 0;
        const int y0 = (q & 2) ? h / 2 : 0;
        tPaint.Fill(x0, y0, (q & 1) ? w : w / 2, (q & 2) ? h : h / 2, y, u, v);
    }
    // Separators are added just between parts that exist: label "CAM", frame 12 and time "10:00"
    // give "CAM 12 10:00", while an empty label leaves no leading space.
    std::string strText = strLabel;
    if (!strText.empty()) {
        strText += ' ';
    }
    strText += std::to_string(uFrame);
    if (!strTime.empty()) {
        strText += ' ';
        strText += strTime;
    }
    tPaint.Text(strText);

    // The left edge wraps before the bar would leave the picture. For a width of 640 the bar is 40
    // wide, the step 10 and the range 600: frame 59 starts at 590 and frame 60 at 0 again. The
    // position comes from the frame number alone, so no state is kept between calls.
    const int iRange = std::max(1, w - tLayout.iBarWidth);
    const int iBarX = static_cast<int>((uFrame * static_cast<uint64_t>(tLayout.iBarStep)) % static_cast<uint64_t>(iRange));
    tPaint.Fill(iBarX, tLayout.iBarTop, iBarX + tLayout.iBarWidth, tLayout.iBarBottom, kWhite, kNeutral, kNeutral);

    for (int i = 0; i < kCodeBits; ++i) {
        // Block 0 shows bit 31, so frame 5 lights blocks 29 and 31. Just the low 32 bits of the
        // number are shown, and the pattern repeats after 2^32 frames.
        const bool bOne = ((uFrame >> (kCodeBits - 1 - i)) & 1u) != 0;
        const int x0 = i * tLayout.iCodeBlockWidth;
        tPaint.Fill(x0, tLayout.iCodeTop, x0 + tLayout.iCodeBlockWidth, tLayout.iCodeBottom, bOne ? kWhite : kBlack,
                    kNeutral, kNeutral);
    }
}

}  // namespace Relay
}  // namespace Kavra

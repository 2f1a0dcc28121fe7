/* SPDX-License-Identifier: Apache-2.0 */
// Converts decoded pictures to other pixel formats and sizes (swscale),
// with the picture's own colour range and matrix.
#ifndef PIRLA_PICTURECONVERT_H
#define PIRLA_PICTURECONVERT_H

#include <stdint.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace Pirla {

class CPictureConverter {
public:
    CPictureConverter();
    ~CPictureConverter();
    CPictureConverter(const CPictureConverter&) = delete;
    CPictureConverter& operator=(const CPictureConverter&) = delete;

    // Converts ptSrc into the planes apbyDst/aiStride of a picture of
    // iWidth x iHeight in eFormat, scaling as needed. YUV destinations are
    // written in limited range unless eFormat is a full-range (J) format.
    // iFlags are swscale's (SWS_BILINEAR, ...). False on failure.
    bool Convert(const AVFrame* ptSrc, uint8_t* const apbyDst[4], const int aiStride[4], int iWidth, int iHeight,
                 AVPixelFormat eFormat, int iFlags);

private:
    // What the context was made for.
    struct TKey {
        int iSrcWidth, iSrcHeight, iSrcFormat, iSrcRange, iMatrix;
        int iDstWidth, iDstHeight, iDstFormat, iDstRange, iFlags;
        bool operator==(const TKey& t) const;
    };

    SwsContext* m_ptSws;
    TKey m_tKey;
};

}  // namespace Pirla

#endif

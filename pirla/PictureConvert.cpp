// SPDX-License-Identifier: Apache-2.0
#include "pirla/PictureConvert.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace Pirla {

namespace {

// The full-range (J) formats are deprecated in swscale: they are read as the
// plain format with the full range set.
AVPixelFormat PlainFormat(AVPixelFormat eFormat, bool* pbFullRange)
{
    switch (eFormat) {
    case AV_PIX_FMT_YUVJ420P: *pbFullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *pbFullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *pbFullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *pbFullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: *pbFullRange = true; return AV_PIX_FMT_YUV411P;
    default: return eFormat;
    }
}

// The matrix of a picture: as tagged, else what its size says (HD pictures
// are BT.709, smaller ones BT.601), as players do.
int MatrixOf(const AVFrame* ptFrame)
{
    switch (ptFrame->colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return ptFrame->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

}  // namespace

bool CPictureConverter::TKey::operator==(const TKey& t) const
{
    return iSrcWidth == t.iSrcWidth && iSrcHeight == t.iSrcHeight && iSrcFormat == t.iSrcFormat &&
           iSrcRange == t.iSrcRange && iMatrix == t.iMatrix && iDstWidth == t.iDstWidth &&
           iDstHeight == t.iDstHeight && iDstFormat == t.iDstFormat && iDstRange == t.iDstRange && iFlags == t.iFlags;
}

CPictureConverter::CPictureConverter() : m_ptSws(nullptr), m_tKey()
{
}

CPictureConverter::~CPictureConverter()
{
    sws_freeContext(m_ptSws);
}

bool CPictureConverter::Convert(const AVFrame* ptSrc, uint8_t* const apbyDst[4], const int aiStride[4], int iWidth,
                                int iHeight, AVPixelFormat eFormat, int iFlags)
{
    if (ptSrc == nullptr || ptSrc->width <= 0 || ptSrc->height <= 0 || iWidth <= 0 || iHeight <= 0) {
        return false;
    }
    bool bSrcFull = ptSrc->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat eSrc = PlainFormat(static_cast<AVPixelFormat>(ptSrc->format), &bSrcFull);
    bool bDstFull = false;
    const AVPixelFormat eDst = PlainFormat(eFormat, &bDstFull);
    TKey tKey;
    tKey.iSrcWidth = ptSrc->width;
    tKey.iSrcHeight = ptSrc->height;
    tKey.iSrcFormat = eSrc;
    tKey.iSrcRange = bSrcFull ? 1 : 0;
    tKey.iMatrix = MatrixOf(ptSrc);
    tKey.iDstWidth = iWidth;
    tKey.iDstHeight = iHeight;
    tKey.iDstFormat = eDst;
    tKey.iDstRange = bDstFull ? 1 : 0;
    tKey.iFlags = iFlags;
    if (m_ptSws == nullptr || !(tKey == m_tKey)) {
        sws_freeContext(m_ptSws);
        // The ranges are set before the context is set up, so that swscale
        // picks a path that converts them (its plain copy would not).
        m_ptSws = sws_alloc_context();
        if (m_ptSws == nullptr) {
            return false;
        }
        av_opt_set_int(m_ptSws, "srcw", tKey.iSrcWidth, 0);
        av_opt_set_int(m_ptSws, "srch", tKey.iSrcHeight, 0);
        av_opt_set_int(m_ptSws, "src_format", eSrc, 0);
        av_opt_set_int(m_ptSws, "src_range", tKey.iSrcRange, 0);
        av_opt_set_int(m_ptSws, "dstw", iWidth, 0);
        av_opt_set_int(m_ptSws, "dsth", iHeight, 0);
        av_opt_set_int(m_ptSws, "dst_format", eDst, 0);
        av_opt_set_int(m_ptSws, "dst_range", tKey.iDstRange, 0);
        av_opt_set_int(m_ptSws, "sws_flags", iFlags, 0);
        if (sws_init_context(m_ptSws, nullptr, nullptr) < 0) {
            sws_freeContext(m_ptSws);
            m_ptSws = nullptr;
            return false;
        }
        // The matrix of the source; YUV destinations (JPEG pictures) are BT.601.
        sws_setColorspaceDetails(m_ptSws, sws_getCoefficients(tKey.iMatrix), tKey.iSrcRange,
                                 sws_getCoefficients(SWS_CS_ITU601), tKey.iDstRange, 0, 1 << 16, 1 << 16);
        m_tKey = tKey;
    }
    const int iLines = sws_scale(m_ptSws, ptSrc->data, ptSrc->linesize, 0, ptSrc->height, apbyDst, aiStride);
    return iLines == iHeight;
}

}  // namespace Pirla

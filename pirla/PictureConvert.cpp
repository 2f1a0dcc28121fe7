#include "pirla/PictureConvert.h"

extern "C" {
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

CPictureConverter::CPictureConverter() : m_ptSws(nullptr), m_iSrcRange(-1), m_iSrcMatrix(-1), m_iDstRange(-1) {}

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
    SwsContext* ptSws = sws_getCachedContext(m_ptSws, ptSrc->width, ptSrc->height, eSrc, iWidth, iHeight, eDst,
                                             iFlags, nullptr, nullptr, nullptr);
    if (ptSws == nullptr) {
        m_ptSws = nullptr;  // sws_getCachedContext freed the old one
        return false;
    }
    const int iSrcRange = bSrcFull ? 1 : 0;
    const int iDstRange = bDstFull ? 1 : 0;
    const int iMatrix = MatrixOf(ptSrc);
    if (ptSws != m_ptSws || iSrcRange != m_iSrcRange || iDstRange != m_iDstRange || iMatrix != m_iSrcMatrix) {
        // Destination YUV (JPEG pictures) is BT.601, as JPEG readers assume.
        sws_setColorspaceDetails(ptSws, sws_getCoefficients(iMatrix), iSrcRange, sws_getCoefficients(SWS_CS_ITU601),
                                 iDstRange, 0, 1 << 16, 1 << 16);
        m_iSrcRange = iSrcRange;
        m_iDstRange = iDstRange;
        m_iSrcMatrix = iMatrix;
    }
    m_ptSws = ptSws;
    const int iLines = sws_scale(ptSws, ptSrc->data, ptSrc->linesize, 0, ptSrc->height, apbyDst, aiStride);
    return iLines == iHeight;
}

}  // namespace Pirla

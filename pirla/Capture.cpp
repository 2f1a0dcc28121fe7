// SPDX-License-Identifier: Apache-2.0
#include "pirla/Capture.h"

#include <string.h>

#include <memory>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "corvel/text/AsciiCase.h"
#include "pirla/FileWrite.h"
#include "pirla/PictureConvert.h"

namespace Pirla {

using Corvel::Text::EqualNoCase;

namespace {

// The FFmpeg free functions take the address of a pointer and null it; here that is the by-value
// parameter. unique_ptr calls a deleter only for a pointer that is not null.
struct TCodecContextDeleter {
    void operator()(AVCodecContext* ptContext) const { avcodec_free_context(&ptContext); }
};
struct TPacketDeleter {
    void operator()(AVPacket* ptPacket) const { av_packet_free(&ptPacket); }
};
struct TFrameDeleter {
    void operator()(AVFrame* ptFrame) const { av_frame_free(&ptFrame); }
};

}  // namespace

ECaptureFormat CaptureFormatOf(const char* szFile)
{
    if (szFile == nullptr) {
        return FORMAT_NONE;
    }
    const char* szBase = strrchr(szFile, '/');
    szBase = szBase != nullptr ? szBase + 1 : szFile;
    const char* szDot = strrchr(szBase, '.');
    if (szDot == nullptr || szDot == szBase) {
        return FORMAT_NONE;  // no extension, or a hidden file's name only
    }
    const char* szExt = szDot + 1;
    if (EqualNoCase(szExt, "jpg") || EqualNoCase(szExt, "jpeg")) {
        return FORMAT_JPEG;
    }
    if (EqualNoCase(szExt, "png")) {
        return FORMAT_PNG;
    }
    if (EqualNoCase(szExt, "bmp")) {
        return FORMAT_BMP;
    }
    return FORMAT_NONE;
}

// Whenever this returns false, pvecOut is empty: it is cleared first and again if appending runs
// out of memory.
bool EncodePicture(const AVFrame* ptFrame, ECaptureFormat eFormat, std::vector<uint8_t>* pvecOut)
{
    pvecOut->clear();
    if (ptFrame == nullptr || ptFrame->width <= 0 || ptFrame->height <= 0) {
        return false;
    }
    AVCodecID eCodec = AV_CODEC_ID_NONE;
    AVPixelFormat ePixel = AV_PIX_FMT_NONE;
    switch (eFormat) {
    case FORMAT_JPEG: eCodec = AV_CODEC_ID_MJPEG; ePixel = AV_PIX_FMT_YUVJ420P; break;
    case FORMAT_PNG: eCodec = AV_CODEC_ID_PNG; ePixel = AV_PIX_FMT_RGB24; break;
    case FORMAT_BMP: eCodec = AV_CODEC_ID_BMP; ePixel = AV_PIX_FMT_BGR24; break;
    default: return false;
    }
    const AVCodec* ptCodec = avcodec_find_encoder(eCodec);
    if (ptCodec == nullptr) {
        return false;
    }
    std::unique_ptr<AVCodecContext, TCodecContextDeleter> ptrContext(avcodec_alloc_context3(ptCodec));
    std::unique_ptr<AVFrame, TFrameDeleter> ptrPicture(av_frame_alloc());
    std::unique_ptr<AVPacket, TPacketDeleter> ptrPacket(av_packet_alloc());
    AVPacket* ptPacket = ptrPacket.get();
    if (!ptrContext || !ptrPicture || !ptrPacket) {
        return false;
    }
    AVCodecContext* ptCtx = ptrContext.get();
    ptCtx->width = ptFrame->width;
    ptCtx->height = ptFrame->height;
    ptCtx->pix_fmt = ePixel;
    // FFmpeg's video encoders want a time base even for a single picture.
    ptCtx->time_base = AVRational{1, 25};
    // AV_LOG_DEBUG is 48 and AV_LOG_ERROR 16, so this adds 32: an error of this encoder is logged
    // as a debug message.
    ptCtx->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
    if (eFormat == FORMAT_JPEG) {
        // Fixed high quality (quantiser 2 of 1..31), full-range BT.601 as JPEG readers expect.
        ptCtx->flags |= AV_CODEC_FLAG_QSCALE;
        // FFmpeg counts quality in lambda units, so the quantiser is multiplied by FF_QP2LAMBDA.
        ptCtx->global_quality = FF_QP2LAMBDA * 2;
        ptCtx->color_range = AVCOL_RANGE_JPEG;
        ptCtx->colorspace = AVCOL_SPC_BT470BG;
    }
    if (avcodec_open2(ptCtx, ptCodec, nullptr) < 0) {
        return false;
    }
    AVFrame* ptPicture = ptrPicture.get();
    ptPicture->width = ptFrame->width;
    ptPicture->height = ptFrame->height;
    ptPicture->format = ePixel;
    // Allocates the planes from the size and format set just above, so those must come first.
    if (av_frame_get_buffer(ptPicture, 0) < 0) {
        return false;
    }
    CPictureConverter tConverter;
    const int iFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
    if (eFormat == FORMAT_JPEG) {
        // Through RGB, so that a BT.709 picture becomes the BT.601 JPEG readers assume.
        std::unique_ptr<AVFrame, TFrameDeleter> ptrRgb(av_frame_alloc());
        if (!ptrRgb) {
            return false;
        }
        ptrRgb->width = ptFrame->width;
        ptrRgb->height = ptFrame->height;
        ptrRgb->format = AV_PIX_FMT_RGB24;
        CPictureConverter tToJpeg;
        // The order matters: the RGB buffer must exist before it is filled, and be filled before
        // it is converted again.
        if (av_frame_get_buffer(ptrRgb.get(), 0) < 0 ||
            !tConverter.Convert(ptFrame, ptrRgb->data, ptrRgb->linesize, ptFrame->width, ptFrame->height,
                                AV_PIX_FMT_RGB24, iFlags) ||
            !tToJpeg.Convert(ptrRgb.get(), ptPicture->data, ptPicture->linesize, ptFrame->width, ptFrame->height,
                             ePixel, iFlags)) {
            return false;
        }
    } else if (!tConverter.Convert(ptFrame, ptPicture->data, ptPicture->linesize, ptFrame->width, ptFrame->height,
                                   ePixel, iFlags)) {
        return false;
    }
    if (eFormat == FORMAT_JPEG) {
        ptPicture->quality = ptCtx->global_quality;
        ptPicture->color_range = AVCOL_RANGE_JPEG;
    }
    // The null frame tells the encoder that no more input follows, so the loop below can drain it
    // to the end.
    if (avcodec_send_frame(ptCtx, ptPicture) < 0 || avcodec_send_frame(ptCtx, nullptr) < 0) {
        return false;
    }
    bool bGot = false;
    for (;;) {
        const int iResult = avcodec_receive_packet(ptCtx, ptPacket);
        // The drained encoder ends the loop with its end-of-stream code. Another error ends it
        // too, and whether a packet came out decides the result.
        if (iResult < 0) {
            break;
        }
        try {
            pvecOut->insert(pvecOut->end(), ptPacket->data, ptPacket->data + ptPacket->size);
        } catch (const std::bad_alloc&) {
            av_packet_unref(ptPacket);
            pvecOut->clear();
            return false;
        }
        bGot = true;
        av_packet_unref(ptPacket);
    }
    return bGot && !pvecOut->empty();
}

// The name is checked before the picture, so a bad extension is reported even when nothing has
// been decoded yet.
int CaptureToFile(const AVFrame* ptFrame, const char* szFile)
{
    const ECaptureFormat eFormat = CaptureFormatOf(szFile);
    if (eFormat == FORMAT_NONE) {
        return CAPTURE_BAD_NAME;
    }
    if (ptFrame == nullptr) {
        return CAPTURE_NO_PICTURE;
    }
    std::vector<uint8_t> vecData;
    if (!EncodePicture(ptFrame, eFormat, &vecData)) {
        return CAPTURE_ENCODE_FAILED;
    }
    return WriteFileAtomically(szFile, vecData.data(), vecData.size()) == 0 ? CAPTURE_OK : CAPTURE_WRITE_FAILED;
}

}  // namespace Pirla

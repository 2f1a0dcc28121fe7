// SPDX-License-Identifier: Apache-2.0
#include "tests/support/TestStreams.h"

#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace PirlaTest {

using namespace Kavra::Proto::Media;

namespace {

// RGB in the order top left, top right, bottom left, bottom right. MakePattern paints with this
// table and QuadrantColour hands out the same values, so a changed colour changes the picture and
// the expected value together.
const uint8_t kQuadrants[4][3] = {{200, 40, 40}, {40, 190, 40}, {40, 40, 200}, {220, 210, 40}};

// One encoder packet, kept in the order the encoder emits it, which is decoding order: with
// B-frames iPts does not rise steadily. bB stays false when the encoder attaches no picture type
// to the packet.
struct TEncoded {
    std::vector<uint8_t> vecData;
    bool bKey = false;
    bool bB = false;
    // Counts in the encoder's 1/25 s time base, so it equals the index of the source frame.
    int64_t iPts = 0;
};

// A camera-like picture: a drifting textured gradient, two moving blocks and
// sensor noise, written straight into a YUV 4:2:0 frame.
void FillBusyFrame(AVFrame* ptFrame, int iFrame, uint32_t* puSeed)
{
    const int iWidth = ptFrame->width;
    const int iHeight = ptFrame->height;
    // Xorshift state, carried from frame to frame through puSeed so that the noise differs in each
    // frame yet repeats from run to run. It must not start at zero, since the shifts and XORs
    // would then give zero for ever.
    uint32_t uSeed = *puSeed;
    auto fnNoise = [&uSeed]() {
        uSeed ^= uSeed << 13;
        uSeed ^= uSeed >> 17;
        uSeed ^= uSeed << 5;
        // The low four bits less 8, so -8 to 7.
        return static_cast<int>(uSeed & 15u) - 8;
    };
    // The box is a sixth of the picture wide and its left edge stays below three quarters, so it
    // ends before 11/12 of the width and is never cut off; the same holds for the height. Both
    // sides must be at least 2 pixels, or the modulus is zero.
    const int iBoxX = (iFrame * 7) % (iWidth * 3 / 4);
    const int iBoxY = (iFrame * 3) % (iHeight * 3 / 4);
    for (int y = 0; y < iHeight; ++y) {
        uint8_t* pbyRow = ptFrame->data[0] + static_cast<ptrdiff_t>(y) * ptFrame->linesize[0];
        for (int x = 0; x < iWidth; ++x) {
            int iValue = ((x + iFrame * 2) * 3 + y * 2) % 256;
            // Adds 24 levels in every other cell of an 8 x 8 checkerboard. The mask wraps the sum
            // into 0 to 255, which leaves hard edges for the encoder to code.
            iValue = (iValue + (((x / 8) ^ (y / 8)) & 1) * 24) & 255;
            const bool bBox = x >= iBoxX && x < iBoxX + iWidth / 6 && y >= iBoxY && y < iBoxY + iHeight / 6;
            if (bBox) {
                iValue = 255 - iValue;
            }
            iValue += fnNoise();
            // Noise can push the value to -8 or 262, so it is clamped to 16..235, the luma span of
            // limited-range video.
            pbyRow[x] = static_cast<uint8_t>(iValue < 16 ? 16 : (iValue > 235 ? 235 : iValue));
        }
    }
    for (int p = 1; p <= 2; ++p) {
        for (int y = 0; y < iHeight / 2; ++y) {
            uint8_t* pbyRow = ptFrame->data[p] + static_cast<ptrdiff_t>(y) * ptFrame->linesize[p];
            for (int x = 0; x < iWidth / 2; ++x) {
                // U ramps from left to right and V from top to bottom. For U the ramp adds -16 to
                // 15 and the noise -2 to 1, so the result lies within 110 to 144 and needs no
                // clamp.
                const int iValue = 128 + (p == 1 ? (x - iWidth / 4) : (y - iHeight / 4)) * 64 / iWidth + fnNoise() / 4;
                pbyRow[x] = static_cast<uint8_t>(iValue);
            }
        }
    }
    *puSeed = uSeed;
}

// Converts an RGB24 picture into a frame of the encoder's format (BT.601,
// the range the format says).
bool FillFrame(const TRgbPicture& tPicture, AVFrame* ptFrame)
{
    SwsContext* ptSws =
        sws_getContext(tPicture.iWidth, tPicture.iHeight, AV_PIX_FMT_RGB24, ptFrame->width, ptFrame->height,
                       static_cast<AVPixelFormat>(ptFrame->format), SWS_BICUBIC | SWS_ACCURATE_RND, nullptr,
                       nullptr, nullptr);
    // Null when swscale cannot build the conversion, for instance for an unsupported format.
    if (ptSws == nullptr) {
        return false;
    }
    // MJPEG frames use the full 0..255 range, the other codecs the limited one. It has to agree
    // with the color_range that EncodeAll sets, or decoded colours would come out with shifted
    // contrast.
    const int iDstRange = ptFrame->format == AV_PIX_FMT_YUVJ420P ? 1 : 0;
    // The RGB side is always full range (the first 1). The last three arguments are neutral:
    // brightness 0, and contrast and saturation 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(ptSws, sws_getCoefficients(SWS_CS_ITU601), 1, sws_getCoefficients(SWS_CS_ITU601),
                             iDstRange, 0, 1 << 16, 1 << 16);
    // swscale's vector code reads a little past the last pixel: give it room.
    std::vector<uint8_t> vecPadded(tPicture.vecPixels.size() + 64, 0);
    memcpy(vecPadded.data(), tPicture.vecPixels.data(), tPicture.vecPixels.size());
    const uint8_t* apbySrc[4] = {vecPadded.data(), nullptr, nullptr, nullptr};
    // The padding sits only after the last row, so the rows themselves stay packed at three bytes
    // a pixel.
    const int aiStride[4] = {tPicture.iWidth * 3, 0, 0, 0};
    const int iLines = sws_scale(ptSws, apbySrc, aiStride, 0, tPicture.iHeight, ptFrame->data, ptFrame->linesize);
    sws_freeContext(ptSws);
    return iLines == ptFrame->height;
}

// Takes the first encoder in the preference list that this libavcodec was built with, and puts its
// name in pstrName. When none is there, pstrName keeps all the names tried, such as
// "libx264/libopenh264", so the caller can say what was missing; for a codec outside the switch it
// is empty.
const AVCodec* FindVideoEncoder(uint8_t byCodec, std::string* pstrName)
{
    std::vector<const char*> vecNames;
    switch (byCodec) {
    case CODEC_H264: vecNames = {"libx264", "libopenh264"}; break;
    case CODEC_H265: vecNames = {"libx265"}; break;
    case CODEC_MJPEG: vecNames = {"mjpeg"}; break;
    case CODEC_MPEG4_VISUAL: vecNames = {"mpeg4"}; break;
    default: break;
    }
    *pstrName = "";
    for (const char* szName : vecNames) {
        if (!pstrName->empty()) {
            *pstrName += "/";
        }
        *pstrName += szName;
        const AVCodec* ptCodec = avcodec_find_encoder_by_name(szName);
        if (ptCodec != nullptr) {
            *pstrName = szName;
            return ptCodec;
        }
    }
    return nullptr;
}

// Encodes iFrames generated pictures at 25 per second. The packets go to pvecOut in coding order
// and the codec's global header, if any, to pvecExtra. On failure pvecOut is empty, but pvecExtra
// may already be filled if the encoder had opened. iGop must not be zero, because the frame loop
// divides by it.
bool EncodeAll(const TVideoParams& tParams, std::vector<TEncoded>* pvecOut, std::vector<uint8_t>* pvecExtra,
               std::string* pstrEncoder)
{
    pvecOut->clear();
    pvecExtra->clear();
    const AVCodec* ptCodec = FindVideoEncoder(tParams.byCodec, pstrEncoder);
    if (ptCodec == nullptr) {
        return false;
    }
    AVCodecContext* ptCtx = avcodec_alloc_context3(ptCodec);
    ptCtx->width = tParams.iWidth;
    ptCtx->height = tParams.iHeight;
    // One tick per frame. EncodeVideo relies on this when it turns a pts into a timestamp and a
    // frame index.
    ptCtx->time_base = AVRational{1, 25};
    ptCtx->framerate = AVRational{25, 1};
    ptCtx->pix_fmt = tParams.byCodec == CODEC_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    ptCtx->gop_size = tParams.iGop;
    ptCtx->keyint_min = tParams.iGop;
    ptCtx->max_b_frames = tParams.iBFrames;
    ptCtx->thread_count = tParams.iEncoderThreads;
    ptCtx->colorspace = AVCOL_SPC_SMPTE170M;
    ptCtx->color_range = tParams.byCodec == CODEC_MJPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // The peak rate equals the mean rate, and the rate-control buffer holds one second of it.
    if (tParams.iBitRate > 0) {
        ptCtx->bit_rate = tParams.iBitRate;
        ptCtx->rc_max_rate = tParams.iBitRate;
        ptCtx->rc_buffer_size = tParams.iBitRate;
    }
    const bool bParamCodec =
        tParams.byCodec == CODEC_H264 || tParams.byCodec == CODEC_H265 || tParams.byCodec == CODEC_MPEG4_VISUAL;
    // With this flag the parameter sets go to extradata instead of being repeated in the packets.
    // It has to be set before avcodec_open2, which produces the extradata.
    if (bParamCodec && !tParams.bInBandParams) {
        ptCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (tParams.byCodec == CODEC_MJPEG || tParams.byCodec == CODEC_MPEG4_VISUAL) {
        // Fixed quantiser 3 rather than rate control; global_quality is measured in lambda units,
        // hence the factor.
        ptCtx->flags |= AV_CODEC_FLAG_QSCALE;
        ptCtx->global_quality = FF_QP2LAMBDA * 3;
    }
    const std::string strName = ptCodec->name;
    if (strName == "libx264") {
        av_opt_set(ptCtx->priv_data, "preset", "veryfast", 0);
        // The zerolatency tune is meant for streams without B-frames, so it is left out when the
        // test asks for them.
        if (tParams.iBFrames == 0) {
            av_opt_set(ptCtx->priv_data, "tune", "zerolatency", 0);
        }
        // Without scene-cut detection no extra key frames appear, so they stay at the multiples of
        // iGop that the frame loop forces.
        av_opt_set(ptCtx->priv_data, "x264-params", "scenecut=0:log=-1", 0);
        // Constant quality applies only when no bit rate was asked for; the two are competing
        // rate-control modes.
        if (tParams.iBitRate == 0) {
            av_opt_set(ptCtx->priv_data, "crf", "18", 0);
        }
    } else if (strName == "libx265") {
        av_opt_set(ptCtx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ptCtx->priv_data, "tune", "zerolatency", 0);
        // B-frames are switched off here whatever iBFrames says. No thread pool and a single frame
        // thread keep x265 from working on several frames at once.
        av_opt_set(ptCtx->priv_data, "x265-params", "log-level=error:scenecut=0:bframes=0:pools=none:frame-threads=1",
                   0);
        av_opt_set(ptCtx->priv_data, "crf", "20", 0);
    }
    if (avcodec_open2(ptCtx, ptCodec, nullptr) < 0) {
        avcodec_free_context(&ptCtx);
        return false;
    }
    // Only valid after a successful open, and copied because the context is freed before the
    // function returns.
    if (ptCtx->extradata != nullptr && ptCtx->extradata_size > 0) {
        pvecExtra->assign(ptCtx->extradata, ptCtx->extradata + ptCtx->extradata_size);
    }
    AVFrame* ptFrame = av_frame_alloc();
    ptFrame->width = tParams.iWidth;
    ptFrame->height = tParams.iHeight;
    ptFrame->format = ptCtx->pix_fmt;
    // The size and format must be set first, as they decide how much is allocated.
    av_frame_get_buffer(ptFrame, 0);
    AVPacket* ptPacket = av_packet_alloc();
    // Takes every packet that is ready. The loop ends when the encoder wants more input or, after
    // the flush, has nothing left.
    auto fnDrain = [&]() {
        while (avcodec_receive_packet(ptCtx, ptPacket) >= 0) {
            TEncoded tOut;
            tOut.vecData.assign(ptPacket->data, ptPacket->data + ptPacket->size);
            tOut.bKey = (ptPacket->flags & AV_PKT_FLAG_KEY) != 0;
            tOut.iPts = ptPacket->pts;
            size_t uSize = 0;
            const uint8_t* pbyStats = av_packet_get_side_data(ptPacket, AV_PKT_DATA_QUALITY_STATS, &uSize);
            if (pbyStats != nullptr && uSize >= 5) {
                // Byte 4 of this side data, after a 32-bit quality value, is the picture type.
                // Without it a B picture is later labelled FRAME_P.
                tOut.bB = pbyStats[4] == AV_PICTURE_TYPE_B;
            }
            pvecOut->push_back(std::move(tOut));
            av_packet_unref(ptPacket);
        }
    };
    bool bOk = true;
    // A fixed start value, so each run encodes the same busy pictures.
    uint32_t uSeed = 2463534242u;
    for (int i = 0; i < tParams.iFrames && bOk; ++i) {
        // The encoder may still hold a reference to the previous picture's buffer. This gives the
        // frame a buffer of its own in that case, so drawing the next picture cannot alter one
        // still waiting to be encoded.
        av_frame_make_writable(ptFrame);
        // FillBusyFrame writes limited-range samples directly, so MJPEG with its full-range format
        // gets the plain pattern even when bBusy is set.
        if (tParams.bBusy && ptFrame->format == AV_PIX_FMT_YUV420P) {
            FillBusyFrame(ptFrame, i, &uSeed);
        } else {
            bOk = FillFrame(MakePattern(tParams.iWidth, tParams.iHeight, i), ptFrame);
        }
        ptFrame->pts = i;
        ptFrame->pict_type = (i % tParams.iGop == 0) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        bOk = bOk && avcodec_send_frame(ptCtx, ptFrame) >= 0;
        fnDrain();
    }
    // A null frame starts the flush. Pictures held back for reordering or lookahead come out only
    // now, and would be lost without the second drain.
    avcodec_send_frame(ptCtx, nullptr);
    fnDrain();
    av_packet_free(&ptPacket);
    av_frame_free(&ptFrame);
    avcodec_free_context(&ptCtx);
    // A sequence cut short is dropped whole, so callers never take it for a complete one.
    if (!bOk) {
        pvecOut->clear();
    }
    return bOk && !pvecOut->empty();
}

}  // namespace

void QuadrantColour(int iQuadrant, uint8_t abyRgb[3])
{
    // The mask wraps the index, so 4 means quadrant 0 again.
    memcpy(abyRgb, kQuadrants[iQuadrant & 3], 3);
}

// Draws four flat quadrants with a light grey bar that moves with iFrame; the same arguments
// always give the same picture, so a test can rebuild what a decoded frame should show. At 320 x
// 240 the bar is 20 wide, covers rows 105 to 134 and moves 10 pixels a frame. The width must be at
// least 2, or the modulus for the bar is zero.
TRgbPicture MakePattern(int iWidth, int iHeight, int iFrame)
{
    TRgbPicture tPicture;
    tPicture.iWidth = iWidth;
    tPicture.iHeight = iHeight;
    tPicture.vecPixels.resize(static_cast<size_t>(iWidth) * iHeight * 3);
    const int iBarWidth = iWidth / 16 > 0 ? iWidth / 16 : 1;
    const int iStep = iWidth / 32 > 0 ? iWidth / 32 : 1;
    // Wrapping at the width less the bar keeps the whole bar in view: at 320 wide, frame 29 puts
    // it at 290 and frame 30 back at 0.
    const int iBarX = (iFrame * iStep) % (iWidth - iBarWidth);
    for (int y = 0; y < iHeight; ++y) {
        for (int x = 0; x < iWidth; ++x) {
            const int iQuadrant = (y >= iHeight / 2 ? 2 : 0) + (x >= iWidth / 2 ? 1 : 0);
            uint8_t* p = &tPicture.vecPixels[(static_cast<size_t>(y) * iWidth + x) * 3];
            memcpy(p, kQuadrants[iQuadrant], 3);
            const bool bBar = y >= iHeight * 7 / 16 && y < iHeight * 9 / 16 && x >= iBarX && x < iBarX + iBarWidth;
            if (bBar) {
                p[0] = p[1] = p[2] = 235;
            }
        }
    }
    return tPicture;
}

// Wraps the output of EncodeAll in a stream head and one frame packet per encoded picture.
// vecPackets, vecTags and vecFrameOf run in parallel. On failure only strEncoder is filled, with
// the encoder or the names that were tried.
TStream EncodeVideo(const TVideoParams& tParams)
{
    TStream tStream;
    std::vector<TEncoded> vecEncoded;
    std::vector<uint8_t> vecExtra;
    if (!EncodeAll(tParams, &vecEncoded, &vecExtra, &tStream.strEncoder)) {
        return tStream;
    }
    TStreamHead tHead;
    ClearStreamHead(&tHead);
    tHead.byVideoCodec = tParams.byCodec;
    tHead.wWidth = static_cast<uint16_t>(tParams.iWidth);
    tHead.wHeight = static_cast<uint16_t>(tParams.iHeight);
    tHead.uFrameRateMilli = 25000;
    if (!vecExtra.empty()) {
        // Only a pointer is stored, so vecExtra must stay alive and unchanged until the head is
        // built.
        tHead.pbyVideoExtra = vecExtra.data();
        tHead.uVideoExtraLen = static_cast<uint32_t>(vecExtra.size());
    }
    BuildStreamHead(tHead, &tStream.vecHead);
    TSequenceCounter tCounter;
    for (const TEncoded& tEnc : vecEncoded) {
        TFrameHeader tFrame;
        ClearFrameHeader(&tFrame);
        // The key flag wins over the B flag, and whatever is neither counts as P.
        tFrame.byFrameType = tEnc.bKey ? FRAME_I : (tEnc.bB ? FRAME_B : FRAME_P);
        tFrame.byCodec = tParams.byCodec;
        tFrame.uSequence = tCounter.Next(tFrame.byFrameType);
        // Microseconds: at 25 frames a second each frame lasts 40000, so frame 3 gets 120000.
        tFrame.uTimestamp = static_cast<uint64_t>(tEnc.iPts) * 40000u;
        tFrame.wWidth = static_cast<uint16_t>(tParams.iWidth);
        tFrame.wHeight = static_cast<uint16_t>(tParams.iHeight);
        tFrame.uRate = 25000;
        std::vector<uint8_t> vecPacket;
        BuildFramePacket(tFrame, tEnc.vecData.data(), static_cast<uint32_t>(tEnc.vecData.size()), &vecPacket);
        tStream.vecPackets.push_back(std::move(vecPacket));
        tStream.vecTags.push_back(TagOfFrameType(tFrame.byFrameType));
        // The index to pass to MakePattern for the expected picture. Packets are in coding order,
        // so with B-frames this can run 0, 2, 1.
        tStream.vecFrameOf.push_back(static_cast<int>(tEnc.iPts));
    }
    return tStream;
}

// Gives the bare encoder packets without stream head or frame headers, with pvecKey telling for
// each one whether it is a key frame. Both lists are empty on failure.
std::vector<std::vector<uint8_t>> EncodeElementary(const TVideoParams& tParams, std::vector<bool>* pvecKey,
                                                   std::string* pstrEncoder)
{
    std::vector<TEncoded> vecEncoded;
    std::vector<uint8_t> vecExtra;
    std::vector<std::vector<uint8_t>> vecOut;
    pvecKey->clear();
    if (!EncodeAll(tParams, &vecEncoded, &vecExtra, pstrEncoder)) {
        return vecOut;
    }
    for (TEncoded& tEnc : vecEncoded) {
        pvecKey->push_back(tEnc.bKey);
        vecOut.push_back(std::move(tEnc.vecData));
    }
    // Parameter sets that were kept out of the packets go in front of the first one, so a decoder
    // can start from the byte stream alone. Later key frames do not get a copy.
    if (!vecExtra.empty() && !vecOut.empty()) {
        vecOut[0].insert(vecOut[0].begin(), vecExtra.begin(), vecExtra.end());
    }
    return vecOut;
}

// Encodes a sine at half of full scale, the same in every channel. A codec other than G.711 or AAC
// is sent as 16-bit little-endian PCM. iFrameSamples counts samples per channel and is ignored for
// AAC. If the encoder is missing or does not open, only strEncoder is set.
TStream EncodeTone(uint8_t byCodec, int iRate, int iChannels, int iFrames, int iFrameSamples, double dFrequency)
{
    TStream tStream;
    const bool bAac = byCodec == CODEC_AAC;
    AVCodecID eId = byCodec == CODEC_G711A   ? AV_CODEC_ID_PCM_ALAW
                    : byCodec == CODEC_G711U ? AV_CODEC_ID_PCM_MULAW
                    : bAac                   ? AV_CODEC_ID_AAC
                                             : AV_CODEC_ID_PCM_S16LE;
    const AVCodec* ptCodec = avcodec_find_encoder(eId);
    tStream.strEncoder = ptCodec != nullptr ? ptCodec->name : "audio encoder";
    if (ptCodec == nullptr) {
        return tStream;
    }
    AVCodecContext* ptCtx = avcodec_alloc_context3(ptCodec);
    ptCtx->sample_rate = iRate;
    // The AAC encoder takes planar floats, the PCM family interleaved 16-bit samples; the fill
    // loop below follows the same split.
    ptCtx->sample_fmt = bAac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ptCtx->ch_layout, iChannels);
    // One tick per sample, so a pts is simply a running sample count.
    ptCtx->time_base = AVRational{1, iRate};
    if (bAac) {
        ptCtx->bit_rate = 64000;
        ptCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // AudioSpecificConfig in the head, raw frames
    }
    if (avcodec_open2(ptCtx, ptCodec, nullptr) < 0) {
        avcodec_free_context(&ptCtx);
        return tStream;
    }
    if (bAac) {
        // AAC dictates its frame length, which is known only once the encoder is open.
        iFrameSamples = ptCtx->frame_size;
    }
    TStreamHead tHead;
    ClearStreamHead(&tHead);
    tHead.byAudioCodec = byCodec;
    tHead.uSampleRate = static_cast<uint32_t>(iRate);
    tHead.wChannels = static_cast<uint16_t>(iChannels);
    if (ptCtx->extradata_size > 0) {
        // Borrowed from the encoder context, so the head must be built before the context is
        // freed.
        tHead.pbyAudioExtra = ptCtx->extradata;
        tHead.uAudioExtraLen = static_cast<uint32_t>(ptCtx->extradata_size);
    }
    BuildStreamHead(tHead, &tStream.vecHead);
    AVFrame* ptFrame = av_frame_alloc();
    AVPacket* ptPacket = av_packet_alloc();
    TSequenceCounter tCounter;
    int64_t iSample = 0;
    auto fnDrain = [&]() {
        while (avcodec_receive_packet(ptCtx, ptPacket) >= 0) {
            TFrameHeader tHeader;
            ClearFrameHeader(&tHeader);
            tHeader.byFrameType = FRAME_A;
            tHeader.byCodec = byCodec;
            tHeader.uSequence = tCounter.Next(FRAME_A);
            // Encoder delay can give the first AAC packet a negative pts; cast to unsigned it
            // would become a huge time, so it is held at 0. Otherwise samples become microseconds:
            // 1024 samples at 8000 Hz give 128000.
            tHeader.uTimestamp =
                static_cast<uint64_t>(ptPacket->pts < 0 ? 0 : ptPacket->pts) * 1000000u / static_cast<uint64_t>(iRate);
            // In audio packets the width field carries the channel count and uRate the sample rate
            // in Hz.
            tHeader.wWidth = static_cast<uint16_t>(iChannels);
            tHeader.uRate = static_cast<uint32_t>(iRate);
            std::vector<uint8_t> vecPacket;
            BuildFramePacket(tHeader, ptPacket->data, static_cast<uint32_t>(ptPacket->size), &vecPacket);
            tStream.vecPackets.push_back(std::move(vecPacket));
            tStream.vecTags.push_back(kTagAFrame);
            // Audio belongs to no picture.
            tStream.vecFrameOf.push_back(-1);
            av_packet_unref(ptPacket);
        }
    };
    for (int f = 0; f < iFrames; ++f) {
        // Everything is set anew in each round, because av_frame_unref below resets the frame and
        // gives up its buffer.
        ptFrame->nb_samples = iFrameSamples;
        ptFrame->format = ptCtx->sample_fmt;
        ptFrame->sample_rate = iRate;
        av_channel_layout_default(&ptFrame->ch_layout, iChannels);
        av_frame_get_buffer(ptFrame, 0);
        for (int s = 0; s < iFrameSamples; ++s) {
            // The phase runs on from iSample, so the tone has no jump where two frames meet.
            const double dValue = 0.5 * sin(2.0 * M_PI * dFrequency * static_cast<double>(iSample + s) / iRate);
            for (int c = 0; c < iChannels; ++c) {
                if (bAac) {
                    reinterpret_cast<float*>(ptFrame->data[c])[s] = static_cast<float>(dValue);
                } else {
                    // Interleaved: in stereo, sample 3 of the second channel lands at index 7. The
                    // peak is about 16383.
                    reinterpret_cast<int16_t*>(ptFrame->data[0])[s * iChannels + c] =
                        static_cast<int16_t>(dValue * 32767.0);
                }
            }
        }
        ptFrame->pts = iSample;
        iSample += iFrameSamples;
        avcodec_send_frame(ptCtx, ptFrame);
        av_frame_unref(ptFrame);
        fnDrain();
    }
    // Flushes the encoder, which may still hold the last samples.
    avcodec_send_frame(ptCtx, nullptr);
    fnDrain();
    av_packet_free(&ptPacket);
    av_frame_free(&ptFrame);
    avcodec_free_context(&ptCtx);
    return tStream;
}

// Puts up to uAudioPerVideo audio packets after each video packet, under one head that describes
// both. Audio left over after the last video packet is dropped: 10 video packets with 2 each use
// 20 of 25 audio packets. Headers are not rewritten, so sequence numbers and timestamps stay as
// each source made them. If either head does not parse, the result is empty.
TStream MergeStreams(const TStream& tVideo, const TStream& tAudio, size_t uAudioPerVideo)
{
    TStream tMerged;
    TStreamHead tVideoHead;
    TStreamHead tAudioHead;
    if (ParseStreamHead(tVideo.vecHead.data(), tVideo.vecHead.size(), &tVideoHead) != MEDIA_OK ||
        ParseStreamHead(tAudio.vecHead.data(), tAudio.vecHead.size(), &tAudioHead) != MEDIA_OK) {
        return tMerged;
    }
    tVideoHead.byAudioCodec = tAudioHead.byAudioCodec;
    tVideoHead.uSampleRate = tAudioHead.uSampleRate;
    tVideoHead.wChannels = tAudioHead.wChannels;
    tVideoHead.pbyAudioExtra = tAudioHead.pbyAudioExtra;
    tVideoHead.uAudioExtraLen = tAudioHead.uAudioExtraLen;
    BuildStreamHead(tVideoHead, &tMerged.vecHead);
    size_t uAudio = 0;
    for (size_t v = 0; v < tVideo.vecPackets.size(); ++v) {
        tMerged.vecPackets.push_back(tVideo.vecPackets[v]);
        tMerged.vecTags.push_back(tVideo.vecTags[v]);
        tMerged.vecFrameOf.push_back(tVideo.vecFrameOf[v]);
        for (size_t a = 0; a < uAudioPerVideo && uAudio < tAudio.vecPackets.size(); ++a, ++uAudio) {
            tMerged.vecPackets.push_back(tAudio.vecPackets[uAudio]);
            tMerged.vecTags.push_back(kTagAFrame);
            tMerged.vecFrameOf.push_back(-1);
        }
    }
    return tMerged;
}

// Decodes a JPEG, PNG or BMP file into packed RGB24. The decoder is picked by the file extension,
// ignoring case, not by the content. A missing file, an empty one and an unknown extension all
// give false.
bool ReadPicture(const std::string& strFile, TRgbPicture* ptPicture)
{
    std::ifstream tIn(strFile, std::ios::binary);
    std::vector<uint8_t> vecData((std::istreambuf_iterator<char>(tIn)), std::istreambuf_iterator<char>());
    if (vecData.empty()) {
        return false;
    }
    const size_t uDot = strFile.rfind('.');
    const std::string strExt = uDot == std::string::npos ? "" : strFile.substr(uDot + 1);
    AVCodecID eId = AV_CODEC_ID_NONE;
    if (strcasecmp(strExt.c_str(), "jpg") == 0 || strcasecmp(strExt.c_str(), "jpeg") == 0) {
        eId = AV_CODEC_ID_MJPEG;
    } else if (strcasecmp(strExt.c_str(), "png") == 0) {
        eId = AV_CODEC_ID_PNG;
    } else if (strcasecmp(strExt.c_str(), "bmp") == 0) {
        eId = AV_CODEC_ID_BMP;
    }
    const AVCodec* ptCodec = avcodec_find_decoder(eId);
    if (ptCodec == nullptr) {
        return false;
    }
    AVCodecContext* ptCtx = avcodec_alloc_context3(ptCodec);
    bool bOk = avcodec_open2(ptCtx, ptCodec, nullptr) >= 0;
    AVPacket* ptPacket = av_packet_alloc();
    AVFrame* ptFrame = av_frame_alloc();
    // Decoders may read past the end of their input; av_new_packet allocates the padding they
    // need, which vecData lacks.
    bOk = bOk && av_new_packet(ptPacket, static_cast<int>(vecData.size())) >= 0;
    if (bOk) {
        memcpy(ptPacket->data, vecData.data(), vecData.size());
        bOk = avcodec_send_packet(ptCtx, ptPacket) >= 0;
        // Signals the end of input, so a decoder that delays its output hands over the one picture
        // now.
        avcodec_send_packet(ptCtx, nullptr);
        bOk = bOk && avcodec_receive_frame(ptCtx, ptFrame) >= 0;
    }
    if (bOk) {
        ptPicture->iWidth = ptFrame->width;
        ptPicture->iHeight = ptFrame->height;
        // The picture is resized before the conversion, so after a failure here its contents are
        // not to be used.
        ptPicture->vecPixels.assign(static_cast<size_t>(ptFrame->width) * ptFrame->height * 3, 0);
        // Source and target have the same size: only the pixel format changes, with chroma
        // interpolated at full horizontal resolution.
        SwsContext* ptSws = sws_getContext(ptFrame->width, ptFrame->height, static_cast<AVPixelFormat>(ptFrame->format),
                                           ptFrame->width, ptFrame->height, AV_PIX_FMT_RGB24,
                                           SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                                           nullptr);
        bOk = ptSws != nullptr;
        if (bOk) {
            uint8_t* apbyDst[4] = {ptPicture->vecPixels.data(), nullptr, nullptr, nullptr};
            const int aiStride[4] = {ptFrame->width * 3, 0, 0, 0};
            bOk = sws_scale(ptSws, ptFrame->data, ptFrame->linesize, 0, ptFrame->height, apbyDst, aiStride) ==
                  ptFrame->height;
            sws_freeContext(ptSws);
        }
    }
    // Reached on success and failure alike once the context exists; each call also copes with an
    // object that was never filled.
    av_frame_free(&ptFrame);
    av_packet_free(&ptPacket);
    avcodec_free_context(&ptCtx);
    return bOk;
}

// Mean absolute difference per colour channel, from 0 for equal pictures to 255. Pictures of
// different size, or empty ones, give 1e9, which fails any sensible upper limit.
double MeanDifference(const TRgbPicture& tA, const TRgbPicture& tB, bool bSkipBand)
{
    if (tA.iWidth != tB.iWidth || tA.iHeight != tB.iHeight || tA.vecPixels.empty()) {
        return 1e9;
    }
    double dSum = 0;
    size_t uCount = 0;
    for (int y = 0; y < tA.iHeight; ++y) {
        // The middle quarter of the rows holds MakePattern's moving bar with some margin: at
        // height 240 rows 90 to 149 are skipped, while the bar covers 105 to 134. This lets a test
        // compare the quadrants without knowing which frame it has.
        if (bSkipBand && y >= tA.iHeight * 3 / 8 && y < tA.iHeight * 5 / 8) {
            continue;
        }
        for (int x = 0; x < tA.iWidth; ++x) {
            const uint8_t* pa = tA.At(x, y);
            const uint8_t* pb = tB.At(x, y);
            for (int c = 0; c < 3; ++c) {
                dSum += abs(static_cast<int>(pa[c]) - static_cast<int>(pb[c]));
                ++uCount;
            }
        }
    }
    return uCount != 0 ? dSum / static_cast<double>(uCount) : 1e9;
}

// The tolerance applies to each channel separately and is inclusive: with 10, a 210 matches 200
// but a 211 does not.
bool Near(const uint8_t* pbyPixel, const uint8_t abyRgb[3], int iTolerance)
{
    for (int c = 0; c < 3; ++c) {
        if (abs(static_cast<int>(pbyPixel[c]) - static_cast<int>(abyRgb[c])) > iTolerance) {
            return false;
        }
    }
    return true;
}

// Makes a fresh directory under TMPDIR, or under /tmp when that is unset or empty. If it cannot be
// made, m_strPath keeps its initial value.
CTempDir::CTempDir()
{
    const char* szBase = getenv("TMPDIR");
    std::string strTemplate = std::string(szBase != nullptr && szBase[0] != '\0' ? szBase : "/tmp") + "/pirla.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
    vecName.push_back('\0');
    if (mkdtemp(vecName.data()) != nullptr) {
        m_strPath = vecName.data();
    }
}

// Deletes the files and then the directory, since rmdir only removes an empty one. The cleanup
// goes one level deep: unlink does not remove a subdirectory, and one left inside would keep the
// whole directory in place.
CTempDir::~CTempDir()
{
    if (m_strPath.empty()) {
        return;
    }
    for (const std::string& strName : List()) {
        unlink(File(strName).c_str());
    }
    rmdir(m_strPath.c_str());
}

// Names without the path, in whatever order readdir gives them, so sort before comparing. The list
// is empty when the directory cannot be opened.
std::vector<std::string> CTempDir::List() const
{
    std::vector<std::string> vecNames;
    DIR* ptDir = opendir(m_strPath.c_str());
    if (ptDir == nullptr) {
        return vecNames;
    }
    while (struct dirent* ptEntry = readdir(ptDir)) {
        if (strcmp(ptEntry->d_name, ".") != 0 && strcmp(ptEntry->d_name, "..") != 0) {
            vecNames.push_back(ptEntry->d_name);
        }
    }
    closedir(ptDir);
    return vecNames;
}

// True for a directory as well. stat follows symbolic links, so a link whose target is gone gives
// false.
bool FileExists(const std::string& strPath)
{
    struct stat tStat;
    return stat(strPath.c_str(), &tStat) == 0;
}

}  // namespace PirlaTest

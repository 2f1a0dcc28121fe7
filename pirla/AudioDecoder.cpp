// SPDX-License-Identifier: Apache-2.0
#include "pirla/AudioDecoder.h"

#include <string.h>

#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "pirla/VideoDecoder.h"
#include "proto/media/MediaFormat.h"

namespace Pirla {

// Nothing is allocated until Open; a format of -1 equals no real sample format.
CAudioDecoder::CAudioDecoder()
    : m_ptContext(nullptr), m_ptFrame(nullptr), m_ptSwr(nullptr), m_byCodec(0), m_uRate(0), m_uChannels(0),
      m_iSwrRate(0), m_iSwrFormat(-1), m_iSwrChannels(0), m_iOutChannels(0)
{
}

CAudioDecoder::~CAudioDecoder()
{
    Close();
}

// May be called again on an open decoder, since it closes the old one first. Each failure leaves
// the object closed, so Decode then returns AVERROR(EINVAL).
bool CAudioDecoder::Open(uint8_t byCodec, uint32_t uSampleRate, uint32_t uChannels, const uint8_t* pbyExtra,
                         uint32_t uExtraLen)
{
    Close();
    if (!Kavra::Proto::Media::IsAudioCodec(byCodec)) {
        return false;
    }
    const AVCodec* ptCodec = avcodec_find_decoder(CodecIdOf(byCodec));
    if (ptCodec == nullptr) {
        return false;
    }
    m_ptContext = avcodec_alloc_context3(ptCodec);
    m_ptFrame = av_frame_alloc();
    if (m_ptContext == nullptr || m_ptFrame == nullptr) {
        Close();
        return false;
    }
    // libav adds this offset to the level of the context's messages, so a decoder error is logged
    // at debug level.
    m_ptContext->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
    m_ptContext->pkt_timebase = AVRational{1, 1000000};
    // For AAC a zero rate or channel count stays unset here, leaving the decoder to learn it from
    // the extra data or the stream.
    if (byCodec != Kavra::Proto::Media::CODEC_AAC) {
        // Raw samples say nothing about themselves.
        if (uSampleRate == 0) {
            uSampleRate = 8000;
        }
        if (uChannels == 0) {
            uChannels = 1;
        }
    }
    if (uSampleRate != 0) {
        m_ptContext->sample_rate = static_cast<int>(uSampleRate);
    }
    if (uChannels != 0) {
        av_channel_layout_default(&m_ptContext->ch_layout, static_cast<int>(uChannels));
    }
    // The extra data must be in the context before avcodec_open2, because decoders read it while
    // they initialise.
    if (!SetExtraData(m_ptContext, pbyExtra, uExtraLen) || avcodec_open2(m_ptContext, ptCodec, nullptr) < 0) {
        Close();
        return false;
    }
    m_byCodec = byCodec;
    m_uRate = uSampleRate;
    m_uChannels = uChannels;
    return true;
}

// The libav free functions accept null and reset the pointer, so this works on a half-opened
// decoder and can be repeated.
void CAudioDecoder::Close()
{
    avcodec_free_context(&m_ptContext);
    av_frame_free(&m_ptFrame);
    swr_free(&m_ptSwr);
    m_byCodec = 0;
    m_uRate = 0;
    m_uChannels = 0;
    m_iSwrRate = 0;
    m_iSwrFormat = -1;
    m_iSwrChannels = 0;
    m_iOutChannels = 0;
}

bool CAudioDecoder::Convert(const AVFrame* ptFrame, const FnSamples& fnSamples)
{
    const int iChannels = ptFrame->ch_layout.nb_channels;
    if (ptFrame->sample_rate <= 0 || iChannels <= 0 || ptFrame->nb_samples <= 0) {
        return false;
    }
    // The resampler is kept from frame to frame and rebuilt only when the rate, format or channel
    // count changes.
    if (m_ptSwr == nullptr || ptFrame->sample_rate != m_iSwrRate || ptFrame->format != m_iSwrFormat ||
        iChannels != m_iSwrChannels) {
        swr_free(&m_ptSwr);
        // Mono stays mono; anything else is mixed to stereo.
        m_iOutChannels = iChannels == 1 ? 1 : 2;
        AVChannelLayout tOut = {};
        av_channel_layout_default(&tOut, m_iOutChannels);
        AVChannelLayout tIn = {};  // the copy frees what the target held: start empty
        // An input layout that gives only a channel count is replaced by the default for that
        // count, so two unspecified channels become stereo.
        if (av_channel_layout_copy(&tIn, &ptFrame->ch_layout) < 0 || tIn.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_uninit(&tIn);
            av_channel_layout_default(&tIn, iChannels);
        }
        // Input and output rates are equal, so only the sample format and channel mix change, and
        // nb_samples per channel is enough output room.
        const int iResult = swr_alloc_set_opts2(&m_ptSwr, &tOut, AV_SAMPLE_FMT_S16, ptFrame->sample_rate, &tIn,
                                                static_cast<AVSampleFormat>(ptFrame->format), ptFrame->sample_rate, 0,
                                                nullptr);
        av_channel_layout_uninit(&tIn);
        av_channel_layout_uninit(&tOut);
        if (iResult < 0 || swr_init(m_ptSwr) < 0) {
            // Leaves the pointer null, so the next frame tries to build the resampler again.
            swr_free(&m_ptSwr);
            return false;
        }
        m_iSwrRate = ptFrame->sample_rate;
        m_iSwrFormat = ptFrame->format;
        m_iSwrChannels = iChannels;
    }
    try {
        // 1024 samples per channel in stereo need 2048 values.
        m_vecSamples.resize(static_cast<size_t>(ptFrame->nb_samples) * static_cast<size_t>(m_iOutChannels));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // AV_SAMPLE_FMT_S16 is interleaved, so a single plane pointer serves both mono and stereo.
    uint8_t* apbyOut[1] = {reinterpret_cast<uint8_t*>(m_vecSamples.data())};
    const int iDone = swr_convert(m_ptSwr, apbyOut, ptFrame->nb_samples,
                                  const_cast<const uint8_t**>(ptFrame->extended_data), ptFrame->nb_samples);
    if (iDone <= 0) {
        return iDone == 0;
    }
    // These describe the source, while the callback gets the mixed count: a six-channel frame
    // stores 6 here and passes 2.
    m_uRate = static_cast<uint32_t>(ptFrame->sample_rate);
    m_uChannels = static_cast<uint32_t>(iChannels);
    fnSamples(m_vecSamples.data(), iDone, ptFrame->sample_rate, m_iOutChannels);
    return true;
}

// The callback runs inside this call, and its samples lie in a buffer the next frame overwrites.
int CAudioDecoder::Decode(const AVPacket* ptPacket, const FnSamples& fnSamples)
{
    if (m_ptContext == nullptr) {
        return AVERROR(EINVAL);
    }
    int iFrames = 0;
    auto fnDrain = [&]() {
        while (avcodec_receive_frame(m_ptContext, m_ptFrame) >= 0) {
            if (Convert(m_ptFrame, fnSamples)) {
                ++iFrames;
            }
            av_frame_unref(m_ptFrame);
        }
    };
    int iSent = avcodec_send_packet(m_ptContext, ptPacket);
    fnDrain();
    // EAGAIN means the packet was not taken because output was waiting; the drain made room, so
    // the same packet is sent once more.
    if (iSent == AVERROR(EAGAIN)) {
        iSent = avcodec_send_packet(m_ptContext, ptPacket);
        fnDrain();
    }
    // A send error takes precedence over the count, even if frames were already delivered.
    return iSent < 0 ? iSent : iFrames;
}

}  // namespace Pirla

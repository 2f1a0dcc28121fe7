/* SPDX-License-Identifier: Apache-2.0 */
// One audio decoder: an FFmpeg codec context and a resampler that turns its
// output into interleaved signed 16-bit samples (mono or stereo) for output.
#ifndef PIRLA_AUDIODECODER_H
#define PIRLA_AUDIODECODER_H

#include <stdint.h>

#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct SwrContext;

namespace Pirla {

class CAudioDecoder {
public:
    // Interleaved samples: pointer, sample frames, rate, channels.
    typedef std::function<void(const int16_t*, int, int, int)> FnSamples;

    CAudioDecoder();
    ~CAudioDecoder();
    CAudioDecoder(const CAudioDecoder&) = delete;
    CAudioDecoder& operator=(const CAudioDecoder&) = delete;

    // Opens a decoder for an audio stream codec. A rate or channel count of 0
    // means the codec's usual (8000 Hz mono for G.711 and PCM; AAC says its
    // own). False when the codec is not an audio codec or cannot be opened.
    bool Open(uint8_t byCodec, uint32_t uSampleRate, uint32_t uChannels, const uint8_t* pbyExtra, uint32_t uExtraLen);
    void Close();
    bool IsOpen() const { return m_ptContext != nullptr; }
    uint8_t Codec() const { return m_byCodec; }
    uint32_t SampleRate() const { return m_uRate; }
    uint32_t Channels() const { return m_uChannels; }

    // Decodes one packet; every decoded frame's samples go to fnSamples.
    // Returns the number of frames decoded, or a negative FFmpeg error.
    int Decode(const AVPacket* ptPacket, const FnSamples& fnSamples);

private:
    bool Convert(const AVFrame* ptFrame, const FnSamples& fnSamples);

    AVCodecContext* m_ptContext;
    AVFrame* m_ptFrame;
    SwrContext* m_ptSwr;
    uint8_t m_byCodec;
    uint32_t m_uRate;
    uint32_t m_uChannels;
    // What the resampler was set up for.
    int m_iSwrRate;
    int m_iSwrFormat;
    int m_iSwrChannels;
    int m_iOutChannels;
    std::vector<int16_t> m_vecSamples;
};

}  // namespace Pirla

#endif

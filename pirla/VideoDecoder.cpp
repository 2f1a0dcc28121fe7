// SPDX-License-Identifier: Apache-2.0
#include "pirla/VideoDecoder.h"

#include <string.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "proto/media/MediaFormat.h"

namespace Pirla {

namespace {
// The decoders' messages are shifted this far down, so that what a damaged
// stream makes FFmpeg say does not reach the application's standard error
// (the counters report it instead).
const int kLogLevelOffset = AV_LOG_DEBUG - AV_LOG_ERROR;
}  // namespace

AVCodecID CodecIdOf(uint8_t byCodec)
{
    using namespace Kavra::Proto::Media;
    switch (byCodec) {
    case CODEC_H264: return AV_CODEC_ID_H264;
    case CODEC_H265: return AV_CODEC_ID_HEVC;
    case CODEC_MJPEG: return AV_CODEC_ID_MJPEG;
    case CODEC_MPEG4_VISUAL: return AV_CODEC_ID_MPEG4;
    case CODEC_G711A: return AV_CODEC_ID_PCM_ALAW;
    case CODEC_G711U: return AV_CODEC_ID_PCM_MULAW;
    case CODEC_AAC: return AV_CODEC_ID_AAC;
    case CODEC_PCM_S16LE: return AV_CODEC_ID_PCM_S16LE;
    default: return AV_CODEC_ID_NONE;
    }
}

bool SetExtraData(AVCodecContext* ptContext, const uint8_t* pbyExtra, uint32_t uExtraLen)
{
    if (pbyExtra == nullptr || uExtraLen == 0) {
        return true;
    }
    // Decoders read past the end of their extra data: it gets FFmpeg's padding.
    ptContext->extradata = static_cast<uint8_t*>(av_mallocz(uExtraLen + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ptContext->extradata == nullptr) {
        return false;
    }
    memcpy(ptContext->extradata, pbyExtra, uExtraLen);
    ptContext->extradata_size = static_cast<int>(uExtraLen);
    return true;
}

CVideoDecoder::CVideoDecoder() : m_ptContext(nullptr), m_ptFrame(nullptr), m_byCodec(0) {}

CVideoDecoder::~CVideoDecoder()
{
    Close();
}

int CVideoDecoder::AutoThreads(uint32_t uPixels)
{
    // Frame threads add one picture of delay each, which live view feels,
    // and one thread decodes up to 1080p far faster than real time. Larger
    // pictures get more threads, within the cores there are.
    // The processors this process may run on (its affinity, as a container
    // or taskset sets it), not all the machine has.
    int iCores = av_cpu_count();
    if (iCores < 1) {
        iCores = 1;
    }
    int iWanted = 1;
    if (uPixels > 1920u * 1088u * 2u) {
        iWanted = 4;
    } else if (uPixels > 1920u * 1088u) {
        iWanted = 2;
    }
    return iWanted < iCores ? iWanted : iCores;
}

int CVideoDecoder::GetBuffer(AVCodecContext* ptContext, AVFrame* ptFrame, int iFlags)
{
    // Codec threads work on copies of the context: each carries the opaque
    // pointer, and the limit does not change while the codec is open.
    const TPictureLimit& tLimit = static_cast<const CVideoDecoder*>(ptContext->opaque)->m_tLimit;
    const uint64_t uWidth = ptFrame->width > 0 ? static_cast<uint64_t>(ptFrame->width) : 0;
    const uint64_t uHeight = ptFrame->height > 0 ? static_cast<uint64_t>(ptFrame->height) : 0;
    if (uWidth > tLimit.uMaxWidth || uHeight > tLimit.uMaxHeight || uWidth * uHeight > tLimit.uMaxPixels) {
        return AVERROR(EINVAL);
    }
    return avcodec_default_get_buffer2(ptContext, ptFrame, iFlags);
}

bool CVideoDecoder::Open(uint8_t byCodec, const uint8_t* pbyExtra, uint32_t uExtraLen, int iThreads, uint32_t uPixels,
                         const TPictureLimit& tLimit)
{
    Close();
    if (!Kavra::Proto::Media::IsVideoCodec(byCodec)) {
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
    m_ptContext->log_level_offset = kLogLevelOffset;
    m_ptContext->pkt_timebase = AVRational{1, 1000000};
    m_ptContext->thread_count = iThreads > 0 ? iThreads : AutoThreads(uPixels);
    m_ptContext->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // The size a stream announces is refused when the codec reads it
    // (max_pixels), before a picture is allocated; the allocator checks each
    // side as well.
    m_tLimit = tLimit;
    m_ptContext->max_pixels = static_cast<int64_t>(tLimit.uMaxPixels);
    m_ptContext->opaque = this;
    m_ptContext->get_buffer2 = &CVideoDecoder::GetBuffer;
    if (!SetExtraData(m_ptContext, pbyExtra, uExtraLen) || avcodec_open2(m_ptContext, ptCodec, nullptr) < 0) {
        Close();
        return false;
    }
    m_byCodec = byCodec;
    return true;
}

void CVideoDecoder::Close()
{
    avcodec_free_context(&m_ptContext);
    av_frame_free(&m_ptFrame);
    m_byCodec = 0;
}

int CVideoDecoder::Threads() const
{
    return m_ptContext != nullptr ? m_ptContext->thread_count : 0;
}

int CVideoDecoder::Decode(const AVPacket* ptPacket, const std::function<void(const AVFrame*)>& fnPicture,
                          int* piCorrupt)
{
    *piCorrupt = 0;
    if (m_ptContext == nullptr) {
        return AVERROR(EINVAL);
    }
    int iPictures = 0;
    int iFailed = 0;  // an error the codec reported while handing out pictures
    auto fnDrain = [&]() {
        for (;;) {
            const int iReceived = avcodec_receive_frame(m_ptContext, m_ptFrame);
            if (iReceived < 0) {
                if (iReceived != AVERROR(EAGAIN) && iReceived != AVERROR_EOF && iFailed == 0) {
                    iFailed = iReceived;
                }
                return;
            }
            if ((m_ptFrame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || m_ptFrame->decode_error_flags != 0) {
                ++*piCorrupt;
            } else {
                ++iPictures;
                fnPicture(m_ptFrame);
            }
            av_frame_unref(m_ptFrame);
        }
    };
    int iSent = avcodec_send_packet(m_ptContext, ptPacket);
    fnDrain();
    if (iSent == AVERROR(EAGAIN)) {
        // The decoder's output was full: it is drained now, so the packet goes in.
        iSent = avcodec_send_packet(m_ptContext, ptPacket);
        fnDrain();
    }
    if (iSent < 0) {
        return iSent;
    }
    return iFailed < 0 ? iFailed : iPictures;
}

void CVideoDecoder::Flush()
{
    if (m_ptContext != nullptr) {
        avcodec_flush_buffers(m_ptContext);
    }
}

}  // namespace Pirla

// SPDX-License-Identifier: Apache-2.0
#include "relay/web/WebTranscoder.h"

#include <string.h>

#include <string>

#include "proto/media/MediaFormat.h"
#include "relay/Log.h"

#ifdef KAVRA_RELAY_WEB_TRANSCODE
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#endif

namespace Kavra {
namespace Relay {

namespace Media = Kavra::Proto::Media;

#ifdef KAVRA_RELAY_WEB_TRANSCODE

namespace {

// The encoder: what the test camera uses, for the same latency.
constexpr const char* kTranscodePreset = "ultrafast";
// Encoder threads: one up to this many pixels, more above.
constexpr int kTranscodeSingleThreadPixels = 1280 * 720;
constexpr int kTranscodeMaxThreads = 4;

// The libavcodec free functions take the address of the pointer and set it to null; here that
// clears only the deleter's own by-value copy, which is harmless because unique_ptr has already
// given the pointer up.
struct TCodecFree {
    void operator()(AVCodecContext* pt) const { avcodec_free_context(&pt); }
};
struct TFrameFree {
    void operator()(AVFrame* pt) const { av_frame_free(&pt); }
};
struct TPacketFree {
    void operator()(AVPacket* pt) const { av_packet_free(&pt); }
};
typedef std::unique_ptr<AVCodecContext, TCodecFree> TCodecPtr;

// Maps a media-format codec to libavcodec's id. An unlisted codec gives AV_CODEC_ID_NONE, for
// which avcodec_find_decoder returns null, so Run skips the frames of such a stream instead of
// failing.
AVCodecID DecoderOf(uint8_t byCodec)
{
    switch (byCodec) {
    case Media::CODEC_H264: return AV_CODEC_ID_H264;
    case Media::CODEC_H265: return AV_CODEC_ID_HEVC;
    case Media::CODEC_MJPEG: return AV_CODEC_ID_MJPEG;
    case Media::CODEC_MPEG4_VISUAL: return AV_CODEC_ID_MPEG4;
    default: return AV_CODEC_ID_NONE;
    }
}

}  // namespace

// Everything the worker keeps between packets. It is a local of Run, so only the transcoder's
// thread touches it and none of it needs m_mtx.
struct CWebTranscoder::TState {
    uint8_t byCodec = 0;             // the source's video codec
    uint32_t uFrameRateMilli = 0;
    std::vector<uint8_t> vecExtra;   // the head's parameter sets, put before each key frame
    // The head's audio, passed on in the heads the encoder makes.
    uint8_t byAudioCodec = 0;
    uint16_t wChannels = 0;
    uint32_t uSampleRate = 0;
    std::vector<uint8_t> vecAudioExtra;
    // Both stay null until needed: the decoder opens at the first key frame after a head, the
    // encoder at the first picture decoded, since only then is the real picture size known.
    TCodecPtr ptrDecoder, ptrEncoder;
    std::unique_ptr<AVFrame, TFrameFree> ptrPicture{av_frame_alloc()};
    std::unique_ptr<AVPacket, TPacketFree> ptrIn{av_packet_alloc()}, ptrOut{av_packet_alloc()};
    // The size the encoder was opened with, 0 before that. A decoded picture of another size makes
    // Run open a new encoder.
    int iWidth = 0, iHeight = 0;
    Media::TSequenceCounter tCounter;
};

bool CWebTranscoder::Available() { return true; }

#else

// Without the transcoding build the type is still defined but holds nothing, and Run keeps no
// state.
struct CWebTranscoder::TState {};
bool CWebTranscoder::Available() { return false; }

#endif

CWebTranscoder::CWebTranscoder(TOutput fnOut) : m_fnOut(std::move(fnOut))
{
    // Started in the body, once every member is initialized, because Run uses the mutex, the
    // condition variable and the queue at once.
    m_tThread = std::thread([this] { Run(); });
}

// Packets still waiting are discarded, not transcoded. fnOut may still be running until join
// returns, so the destructor must not run on the transcoder's own thread, nor while its caller
// holds a lock that fnOut takes.
CWebTranscoder::~CWebTranscoder()
{
    {
        // The flag is set under the mutex so that it cannot fall between the worker's check of its
        // wait condition and its going to sleep, which would lose the wake-up and hang join.
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_bStop = true;
    }
    m_cv.notify_all();
    m_tThread.join();
}

void CWebTranscoder::Push(const TMediaPacketPtr& ptrPacket)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    // Heads and audio frames are not video, so the wait for a key frame does not hold them back.
    const bool bVideo = ptrPacket->uTag != Media::kTagHead && ptrPacket->uTag != Media::kTagAFrame;
    if (ptrPacket->uTag == Media::kTagHead) {
        // Packets of the old stream are useless once its decoder is replaced. They do not count as
        // dropped, and the new head becomes the front of the queue.
        m_dqIn.clear();  // a new stream
        m_bNeedKey = true;
    } else if (bVideo && m_bNeedKey) {
        // Without the pictures it refers to, a dependent frame cannot be decoded properly, so
        // video is refused here until a key frame comes.
        if (!ptrPacket->bKeyFrame) {
            m_uDropped++;
            return;
        }
        m_bNeedKey = false;
    }
    if (m_dqIn.size() >= kMaxTranscodeQueue) {
        // Too slow: the waiting video goes, decoding resumes at a key frame.
        for (auto it = m_dqIn.begin(); it != m_dqIn.end();) {
            // A head stays, as the worker could not set up for the frames that follow without it.
            // Example: a head and 63 video frames wait and a dependent frame arrives; the 63 go,
            // the new one is refused too, and m_uDropped grows by 64.
            if ((*it)->uTag != Media::kTagHead) {
                it = m_dqIn.erase(it);
                m_uDropped++;
            } else {
                ++it;
            }
        }
        // The frame just pushed depends on the ones erased above. A key frame depends on none, so
        // it is queued behind whatever head was kept.
        if (bVideo && !ptrPacket->bKeyFrame) {
            m_bNeedKey = true;
            m_uDropped++;
            return;
        }
    }
    m_dqIn.push_back(ptrPacket);
    m_cv.notify_one();
}

// The worker's loop. A head resets the codecs, audio goes straight to fnOut, and a video frame is
// decoded, each picture then being encoded and sent out before the next packet is taken. All
// output comes from this one thread, so fnOut is never called twice at once.
void CWebTranscoder::Run()
{
#ifdef KAVRA_RELAY_WEB_TRANSCODE
    TState t;
    auto fnEmitHead = [&](const uint8_t* pbyExtra, size_t uExtra) {
        Media::TStreamHead tHead;
        Media::ClearStreamHead(&tHead);
        tHead.byVideoCodec = Media::CODEC_H264;
        tHead.wWidth = static_cast<uint16_t>(t.iWidth);
        tHead.wHeight = static_cast<uint16_t>(t.iHeight);
        tHead.uFrameRateMilli = t.uFrameRateMilli;
        tHead.pbyVideoExtra = pbyExtra;
        tHead.uVideoExtraLen = static_cast<uint32_t>(uExtra);
        tHead.byAudioCodec = t.byAudioCodec;
        tHead.wChannels = t.wChannels;
        tHead.uSampleRate = t.uSampleRate;
        tHead.pbyAudioExtra = t.vecAudioExtra.empty() ? nullptr : t.vecAudioExtra.data();
        tHead.uAudioExtraLen = static_cast<uint32_t>(t.vecAudioExtra.size());
        auto ptrHead = std::make_shared<TMediaPacket>();
        ptrHead->uTag = Media::kTagHead;
        if (Media::BuildStreamHead(tHead, &ptrHead->vecBytes)) {
            m_fnOut(ptrHead);
        }
    };
    auto fnOpenEncoder = [&](int iWidth, int iHeight) -> bool {
        // The old encoder goes first. If opening the new one fails, the pointer is null and the
        // next picture tries again.
        t.ptrEncoder.reset();
        const AVCodec* ptCodec = avcodec_find_encoder_by_name("libx264");
        if (ptCodec == nullptr) {
            return false;
        }
        t.ptrEncoder.reset(avcodec_alloc_context3(ptCodec));
        AVCodecContext* ptCtx = t.ptrEncoder.get();
        ptCtx->width = iWidth;
        ptCtx->height = iHeight;
        // Microseconds, so the source's timestamps pass through decoder and encoder as they are
        // and need no rescaling.
        ptCtx->time_base = AVRational{1, 1000000};
        ptCtx->pix_fmt = AV_PIX_FMT_YUV420P;
        // B-frames would make packets leave in another order than the pictures went in, and add
        // delay.
        ptCtx->max_b_frames = 0;
        ptCtx->gop_size = 1000;  // key frames where the source has them (below)
        // Has the encoder place its parameter sets in extradata when it opens, which is where the
        // head takes them from.
        ptCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // 1280x720 is 921600 pixels and gets one thread; 1920x1080 is 2073600 and gets four.
        ptCtx->thread_count = iWidth * iHeight <= kTranscodeSingleThreadPixels ? 1 : kTranscodeMaxThreads;
        av_opt_set(ptCtx->priv_data, "preset", kTranscodePreset, 0);
        av_opt_set(ptCtx->priv_data, "tune", "zerolatency", 0);
        // scenecut=0 keeps x264 from adding key frames of its own at scene changes;
        // repeat-headers=1 puts the parameter sets in front of each key frame as well.
        av_opt_set(ptCtx->priv_data, "x264-params", "scenecut=0:repeat-headers=1:log=0", 0);
        av_opt_set(ptCtx->priv_data, "forced-idr", "1", 0);
        if (avcodec_open2(ptCtx, ptCodec, nullptr) < 0) {
            t.ptrEncoder.reset();
            return false;
        }
        // Set before fnEmitHead, which reads the size from t. The head goes out before this
        // encoder receives its first picture, so it precedes all its frames.
        t.iWidth = iWidth;
        t.iHeight = iHeight;
        fnEmitHead(ptCtx->extradata, ptCtx->extradata_size > 0 ? static_cast<size_t>(ptCtx->extradata_size) : 0);
        return true;
    };
    auto fnDrainEncoder = [&] {
        // Ends when the encoder has no more output for now; it stays open and takes the next
        // picture.
        while (avcodec_receive_packet(t.ptrEncoder.get(), t.ptrOut.get()) == 0) {
            Media::TFrameHeader tFrame;
            Media::ClearFrameHeader(&tFrame);
            const bool bKey = (t.ptrOut->flags & AV_PKT_FLAG_KEY) != 0;
            tFrame.byFrameType = bKey ? Media::FRAME_I : Media::FRAME_P;
            tFrame.byCodec = Media::CODEC_H264;
            // The counter belongs to the thread's state, so neither a new head nor a new encoder
            // replaces it.
            tFrame.uSequence = t.tCounter.Next(tFrame.byFrameType);
            tFrame.uTimestamp = static_cast<uint64_t>(t.ptrOut->pts);
            tFrame.wWidth = static_cast<uint16_t>(t.iWidth);
            tFrame.wHeight = static_cast<uint16_t>(t.iHeight);
            tFrame.uRate = t.uFrameRateMilli;
            auto ptrFrame = std::make_shared<TMediaPacket>();
            ptrFrame->uTag = Media::TagOfFrameType(tFrame.byFrameType);
            ptrFrame->bKeyFrame = bKey;
            ptrFrame->uTimestampUs = tFrame.uTimestamp;
            if (Media::BuildFramePacket(tFrame, t.ptrOut->data, static_cast<uint32_t>(t.ptrOut->size),
                                        &ptrFrame->vecBytes)) {
                m_uEncoded++;
                m_fnOut(ptrFrame);
            }
            av_packet_unref(t.ptrOut.get());
        }
    };
    for (;;) {
        TMediaPacketPtr ptrPacket;
        {
            std::unique_lock<std::mutex> tLock(m_mtx);
            m_cv.wait(tLock, [this] { return m_bStop || !m_dqIn.empty(); });
            // Checked before the queue is read, so a stop does not wait for the backlog.
            if (m_bStop) {
                return;
            }
            // Only the removal happens under the lock. Decoding and encoding run without it, so
            // Push does not wait for them.
            ptrPacket = m_dqIn.front();
            m_dqIn.pop_front();
        }
        const uint8_t* pby = ptrPacket->vecBytes.data();
        const size_t uLen = ptrPacket->vecBytes.size();
        if (ptrPacket->uTag == Media::kTagHead) {
            Media::TStreamHead tHead;
            if (Media::ParseStreamHead(pby, uLen, &tHead) != Media::MEDIA_OK) {
                continue;
            }
            t.byCodec = tHead.byVideoCodec;
            t.uFrameRateMilli = tHead.uFrameRateMilli;
            t.vecExtra.assign(tHead.pbyVideoExtra, tHead.pbyVideoExtra + tHead.uVideoExtraLen);
            t.byAudioCodec = tHead.byAudioCodec;
            t.wChannels = tHead.wChannels;
            t.uSampleRate = tHead.uSampleRate;
            t.vecAudioExtra.assign(tHead.pbyAudioExtra, tHead.pbyAudioExtra + tHead.uAudioExtraLen);
            // The new stream may have another codec or size. Both are opened again on demand, and
            // the first picture leads to a new head for the viewers.
            t.ptrDecoder.reset();
            t.ptrEncoder.reset();
            t.iWidth = t.iHeight = 0;
            // The audio's part of the head reaches the muxer with the first
            // head the encoder makes; an audio-only head goes on as it is.
            if (tHead.byVideoCodec == Media::CODEC_NONE) {
                m_fnOut(ptrPacket);
            }
            continue;
        }
        if (ptrPacket->uTag == Media::kTagAFrame) {
            m_fnOut(ptrPacket);
            continue;
        }
        Media::TFrameHeader tFrame;
        if (Media::ParseFrameHeader(pby, uLen, &tFrame) != Media::MEDIA_OK) {
            continue;
        }
        if (!t.ptrDecoder) {
            // A head that names no codec (0) leaves the choice to the frame's own header.
            const uint8_t byCodec = t.byCodec != 0 ? t.byCodec : tFrame.byCodec;
            const AVCodec* ptCodec = avcodec_find_decoder(DecoderOf(byCodec));
            // A fresh decoder has no reference pictures, so it is opened only on a key frame;
            // earlier frames are skipped.
            if (ptCodec == nullptr || !ptrPacket->bKeyFrame) {
                continue;
            }
            t.ptrDecoder.reset(avcodec_alloc_context3(ptCodec));
            // Frame threading would hold pictures back by several frames; one thread avoids that
            // delay.
            t.ptrDecoder->thread_count = 1;
            if (avcodec_open2(t.ptrDecoder.get(), ptCodec, nullptr) < 0) {
                t.ptrDecoder.reset();
                continue;
            }
        }
        std::vector<uint8_t> vecData;
        if (ptrPacket->bKeyFrame && !t.vecExtra.empty()) {
            vecData = t.vecExtra;  // parameter sets for a decoder that starts here
        }
        vecData.insert(vecData.end(), pby + Media::kFrameHeaderSize, pby + uLen);
        // libavcodec may read a little past the end of its input and requires zeroed padding
        // there. The size set below leaves it out: 40 bytes of parameter sets and a 1000-byte
        // frame give 1040.
        vecData.insert(vecData.end(), AV_INPUT_BUFFER_PADDING_SIZE, 0);
        t.ptrIn->data = vecData.data();
        t.ptrIn->size = static_cast<int>(vecData.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        t.ptrIn->pts = static_cast<int64_t>(tFrame.uTimestamp);
        t.ptrIn->flags = ptrPacket->bKeyFrame ? AV_PKT_FLAG_KEY : 0;
        if (avcodec_send_packet(t.ptrDecoder.get(), t.ptrIn.get()) < 0) {
            continue;
        }
        // One packet may yield no picture or several. Reading until none is left also keeps the
        // decoder ready to accept the next packet.
        while (avcodec_receive_frame(t.ptrDecoder.get(), t.ptrPicture.get()) == 0) {
            AVFrame* ptPicture = t.ptrPicture.get();
            if (ptPicture->format != AV_PIX_FMT_YUV420P && ptPicture->format != AV_PIX_FMT_YUVJ420P) {
                av_frame_unref(ptPicture);
                continue;  // the encoder takes 4:2:0; other layouts are left out
            }
            if ((!t.ptrEncoder || ptPicture->width != t.iWidth || ptPicture->height != t.iHeight) &&
                !fnOpenEncoder(ptPicture->width, ptPicture->height)) {
                av_frame_unref(ptPicture);
                continue;
            }
            ptPicture->format = AV_PIX_FMT_YUV420P;
            // The decoder leaves the source's picture type in the frame, and the encoder would
            // take it as an order. Only key frames keep a forced type, which forced-idr turns into
            // an IDR picture; NONE lets the encoder choose.
            ptPicture->pict_type = ptPicture->key_frame != 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            ptPicture->pts = ptPicture->best_effort_timestamp;
            if (avcodec_send_frame(t.ptrEncoder.get(), ptPicture) == 0) {
                fnDrainEncoder();
            }
            av_frame_unref(ptPicture);
        }
    }
#else
    // The thread just sleeps until the destructor sets m_bStop. A notify from Push wakes it, but
    // the condition sends it back to sleep and the queue is not read.
    std::unique_lock<std::mutex> tLock(m_mtx);
    m_cv.wait(tLock, [this] { return m_bStop; });
#endif
}

}  // namespace Relay
}  // namespace Kavra

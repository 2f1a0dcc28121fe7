// SPDX-License-Identifier: Apache-2.0
// The synthetic test camera: the test picture encoded live with libx264 (or
// libx265) through libavcodec, paced by the steady clock, with a test tone in
// G.711 or AAC when asked.
#include <math.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "relay/source/AvUtil.h"
#include "relay/source/SourceBase.h"
#include "relay/source/SourceKinds.h"
#include "relay/source/TestPicture.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace Kavra {
namespace Relay {

using namespace Kavra::Proto::Media;

// Limits of the test camera's configuration.
constexpr uint32_t kMaxTestPictureSide = 4096;
constexpr uint32_t kMaxTestFrameRate = 120;
constexpr uint32_t kMaxTestGop = 3000;                   // frames between key frames
constexpr uint32_t kMaxTestBitRate = 100u * 1000u * 1000u;  // bits per second

// Encoder settings: the cheapest presets (the demo runs several cameras at
// once), no look-ahead and no B-frames, so every frame leaves the encoder as
// soon as it went in. Parameter sets go both into the head and in front of
// every key frame.
constexpr const char* kX264Preset = "ultrafast";
constexpr const char* kX265Preset = "ultrafast";
// Encoder threads: one is the least CPU per camera; larger pictures get more
// so that a single camera still keeps its rate.
constexpr int kSingleThreadMaxPixels = 1280 * 720;
constexpr int kMaxEncoderThreads = 4;

// The test tone.
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.25;  // of full scale (-12 dBFS)
constexpr int kG711SampleRate = 8000;
constexpr int kAacSampleRate = 16000;
constexpr int kAacBitRate = 32000;

namespace {

class CTestCamera final : public CSourceBase {
public:
    using CSourceBase::CSourceBase;
    ~CTestCamera() override { Stop(); }

private:
    bool Prepare(std::string& strError) override;
    void Run() override;

    bool OpenVideo(std::string& strError);
    bool OpenAudio(std::string& strError);
    void EncodeVideo(uint64_t uFrame, int64_t iTimestampUs);
    void EncodeAudio(uint64_t uFrame);
    void DrainAudio();
    std::string TimeText() const;

    uint8_t m_byVideoCodec = CODEC_NONE;
    uint8_t m_byAudioCodec = CODEC_NONE;
    TAvCodecContextPtr m_ptVideo;
    TAvCodecContextPtr m_ptAudio;
    TAvFramePtr m_ptPicture;
    TAvFramePtr m_ptSamples;
    TAvPacketPtr m_ptPacket;
    TTestPictureLayout m_tLayout;
    std::vector<uint8_t> m_vecVideoExtra;
    std::vector<uint8_t> m_vecAudioExtra;

    // Audio: samples made so far, those waiting for a whole encoder frame,
    // and where the audio clock was last set (a sample number and its time).
    uint64_t m_uSamplesMade = 0;
    std::vector<float> m_vecPending;
    uint64_t m_uPendingFirst = 0;
    int64_t m_iAudioAnchorSample = 0;
    int64_t m_iAudioAnchorUs = 0;
};

bool CTestCamera::Prepare(std::string& strError)
{
    const TSourceConfig& c = m_tConfig;
    if (c.uWidth < kMinTestPictureSide || c.uHeight < kMinTestPictureSide || c.uWidth > kMaxTestPictureSide ||
        c.uHeight > kMaxTestPictureSide || (c.uWidth % 2) != 0 || (c.uHeight % 2) != 0) {
        strError = "test camera: the picture must be even sides of " + std::to_string(kMinTestPictureSide) + " to " +
                   std::to_string(kMaxTestPictureSide) + " pixels, not " + std::to_string(c.uWidth) + "x" +
                   std::to_string(c.uHeight);
        return false;
    }
    if (c.uFrameRate == 0 || c.uFrameRate > kMaxTestFrameRate) {
        strError = "test camera: the frame rate must be 1 to " + std::to_string(kMaxTestFrameRate);
        return false;
    }
    if (c.uGop == 0 || c.uGop > kMaxTestGop) {
        strError = "test camera: the key frame interval must be 1 to " + std::to_string(kMaxTestGop) + " frames";
        return false;
    }
    if (c.uBitRate > kMaxTestBitRate) {
        strError = "test camera: the bit rate must be at most " + std::to_string(kMaxTestBitRate);
        return false;
    }
    m_tLayout = TestPictureLayout(static_cast<int>(c.uWidth), static_cast<int>(c.uHeight));
    m_ptPacket.reset(av_packet_alloc());
    if (m_ptPacket == nullptr) {
        strError = "test camera: out of memory";
        return false;
    }
    m_ptVideo.reset();
    m_ptAudio.reset();
    m_uSamplesMade = 0;
    m_vecPending.clear();
    return OpenVideo(strError) && OpenAudio(strError);
}

bool CTestCamera::OpenVideo(std::string& strError)
{
    const TSourceConfig& c = m_tConfig;
    const char* szEncoder = nullptr;
    if (c.strVideoCodec == "h264") {
        m_byVideoCodec = CODEC_H264;
        szEncoder = "libx264";
    } else if (c.strVideoCodec == "h265") {
        m_byVideoCodec = CODEC_H265;
        szEncoder = "libx265";
    } else {
        strError = "test camera: unknown video codec \"" + c.strVideoCodec + "\" (expected \"h264\" or \"h265\")";
        return false;
    }
    const AVCodec* ptCodec = avcodec_find_encoder_by_name(szEncoder);
    if (ptCodec == nullptr) {
        strError = std::string("test camera: the encoder ") + szEncoder + " is missing from this FFmpeg";
        return false;
    }
    m_ptVideo.reset(avcodec_alloc_context3(ptCodec));
    m_ptPicture.reset(av_frame_alloc());
    if (m_ptVideo == nullptr || m_ptPicture == nullptr) {
        strError = "test camera: out of memory";
        return false;
    }
    AVCodecContext* ptCtx = m_ptVideo.get();
    ptCtx->width = static_cast<int>(c.uWidth);
    ptCtx->height = static_cast<int>(c.uHeight);
    ptCtx->time_base = AVRational{1, static_cast<int>(c.uFrameRate)};
    ptCtx->framerate = AVRational{static_cast<int>(c.uFrameRate), 1};
    ptCtx->pix_fmt = AV_PIX_FMT_YUV420P;
    ptCtx->gop_size = static_cast<int>(c.uGop);
    ptCtx->keyint_min = static_cast<int>(c.uGop);
    ptCtx->max_b_frames = 0;
    ptCtx->colorspace = AVCOL_SPC_SMPTE170M;
    ptCtx->color_primaries = AVCOL_PRI_SMPTE170M;
    ptCtx->color_trc = AVCOL_TRC_SMPTE170M;
    ptCtx->color_range = AVCOL_RANGE_MPEG;
    ptCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ptCtx->thread_count = ptCtx->width * ptCtx->height <= kSingleThreadMaxPixels ? 1 : kMaxEncoderThreads;
    if (c.uBitRate > 0) {
        ptCtx->bit_rate = c.uBitRate;
        ptCtx->rc_max_rate = c.uBitRate;
        ptCtx->rc_buffer_size = static_cast<int>(c.uBitRate);  // one second
    }
    if (m_byVideoCodec == CODEC_H264) {
        av_opt_set(ptCtx->priv_data, "preset", kX264Preset, 0);
        av_opt_set(ptCtx->priv_data, "tune", "zerolatency", 0);
        // With a bit rate, constant bit rate with filler data: the test
        // picture alone is far too simple to fill a configured rate, and a
        // camera configured for a load test must really send that much.
        av_opt_set(ptCtx->priv_data, "x264-params",
                   c.uBitRate > 0 ? "scenecut=0:repeat-headers=1:log=0:nal-hrd=cbr:force-cfr=1"
                                  : "scenecut=0:repeat-headers=1:log=0",
                   0);
    } else {
        av_opt_set(ptCtx->priv_data, "preset", kX265Preset, 0);
        av_opt_set(ptCtx->priv_data, "tune", "zerolatency", 0);
        const std::string strParams = std::string("log-level=error:scenecut=0:bframes=0:open-gop=0:repeat-headers=1") +
                                      (ptCtx->thread_count == 1 ? ":pools=none:frame-threads=1" : "");
        av_opt_set(ptCtx->priv_data, "x265-params", strParams.c_str(), 0);
    }
    const int iResult = avcodec_open2(ptCtx, ptCodec, nullptr);
    if (iResult < 0) {
        strError = std::string("test camera: cannot open ") + szEncoder + ": " + AvErrorText(iResult);
        m_ptVideo.reset();
        return false;
    }
    m_vecVideoExtra.clear();
    if (ptCtx->extradata != nullptr && ptCtx->extradata_size > 0) {
        m_vecVideoExtra.assign(ptCtx->extradata, ptCtx->extradata + ptCtx->extradata_size);
    }
    m_ptPicture->width = ptCtx->width;
    m_ptPicture->height = ptCtx->height;
    m_ptPicture->format = ptCtx->pix_fmt;
    if (av_frame_get_buffer(m_ptPicture.get(), 0) < 0) {
        strError = "test camera: out of memory";
        return false;
    }
    return true;
}

bool CTestCamera::OpenAudio(std::string& strError)
{
    const TSourceConfig& c = m_tConfig;
    AVCodecID eId = AV_CODEC_ID_NONE;
    int iRate = kG711SampleRate;
    if (c.strAudio.empty()) {
        m_byAudioCodec = CODEC_NONE;
        return true;
    } else if (c.strAudio == "g711a") {
        m_byAudioCodec = CODEC_G711A;
        eId = AV_CODEC_ID_PCM_ALAW;
    } else if (c.strAudio == "g711u") {
        m_byAudioCodec = CODEC_G711U;
        eId = AV_CODEC_ID_PCM_MULAW;
    } else if (c.strAudio == "aac") {
        m_byAudioCodec = CODEC_AAC;
        eId = AV_CODEC_ID_AAC;
        iRate = kAacSampleRate;
    } else {
        strError = "test camera: unknown audio \"" + c.strAudio + "\" (expected \"\", \"g711a\", \"g711u\" or \"aac\")";
        return false;
    }
    const AVCodec* ptCodec = avcodec_find_encoder(eId);
    if (ptCodec == nullptr) {
        strError = "test camera: no " + c.strAudio + " encoder in this FFmpeg";
        return false;
    }
    m_ptAudio.reset(avcodec_alloc_context3(ptCodec));
    m_ptSamples.reset(av_frame_alloc());
    if (m_ptAudio == nullptr || m_ptSamples == nullptr) {
        strError = "test camera: out of memory";
        return false;
    }
    AVCodecContext* ptCtx = m_ptAudio.get();
    ptCtx->sample_rate = iRate;
    ptCtx->time_base = AVRational{1, iRate};
    av_channel_layout_default(&ptCtx->ch_layout, 1);
    ptCtx->sample_fmt = m_byAudioCodec == CODEC_AAC ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    if (m_byAudioCodec == CODEC_AAC) {
        ptCtx->bit_rate = kAacBitRate;
        ptCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    const int iResult = avcodec_open2(ptCtx, ptCodec, nullptr);
    if (iResult < 0) {
        strError = "test camera: cannot open the " + c.strAudio + " encoder: " + AvErrorText(iResult);
        m_ptAudio.reset();
        return false;
    }
    m_vecAudioExtra.clear();
    if (ptCtx->extradata != nullptr && ptCtx->extradata_size > 0) {
        m_vecAudioExtra.assign(ptCtx->extradata, ptCtx->extradata + ptCtx->extradata_size);
    }
    return true;
}

std::string CTestCamera::TimeText() const
{
    const time_t tNow = time(nullptr);
    struct tm tLocal;
    char szText[16] = {0};
    if (localtime_r(&tNow, &tLocal) != nullptr) {
        strftime(szText, sizeof(szText), "%H:%M:%S", &tLocal);
    }
    return szText;
}

void CTestCamera::EncodeVideo(uint64_t uFrame, int64_t iTimestampUs)
{
    AVFrame* ptPicture = m_ptPicture.get();
    if (av_frame_make_writable(ptPicture) < 0) {
        Count(COUNTER_ENCODE_ERRORS);
        return;
    }
    const int aiStride[3] = {ptPicture->linesize[0], ptPicture->linesize[1], ptPicture->linesize[2]};
    DrawTestPicture(m_tLayout, m_tConfig.auQuadrantRgb, m_tConfig.strLabel, uFrame, TimeText(), ptPicture->data,
                    aiStride);
    ptPicture->pts = static_cast<int64_t>(uFrame);
    ptPicture->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(m_ptVideo.get(), ptPicture) < 0) {
        Count(COUNTER_ENCODE_ERRORS);
        return;
    }
    AVPacket* ptPacket = m_ptPacket.get();
    while (avcodec_receive_packet(m_ptVideo.get(), ptPacket) >= 0) {
        TFrameHeader tHeader;
        ClearFrameHeader(&tHeader);
        tHeader.byFrameType = (ptPacket->flags & AV_PKT_FLAG_KEY) != 0 ? FRAME_I : FRAME_P;
        tHeader.byCodec = m_byVideoCodec;
        // Without B-frames and look-ahead each packet is the frame just sent.
        tHeader.uTimestamp = static_cast<uint64_t>(iTimestampUs);
        tHeader.wWidth = static_cast<uint16_t>(m_tConfig.uWidth);
        tHeader.wHeight = static_cast<uint16_t>(m_tConfig.uHeight);
        tHeader.uRate = m_tConfig.uFrameRate * 1000u;
        EmitFrame(tHeader, ptPacket->data, static_cast<size_t>(ptPacket->size));
        av_packet_unref(ptPacket);
    }
}

void CTestCamera::EncodeAudio(uint64_t uFrame)
{
    AVCodecContext* ptCtx = m_ptAudio.get();
    const uint64_t uRate = static_cast<uint64_t>(ptCtx->sample_rate);
    // Samples due by the end of this frame, in whole numbers: no drift.
    const uint64_t uDue = (uFrame + 1) * uRate / m_tConfig.uFrameRate;
    if (m_vecPending.empty()) {
        m_uPendingFirst = m_uSamplesMade;
    }
    for (; m_uSamplesMade < uDue; ++m_uSamplesMade) {
        // The tone has a whole number of periods a second, so the phase can
        // start over every second without a step.
        const double dPhase = 2.0 * M_PI * kToneHz * static_cast<double>(m_uSamplesMade % uRate) / static_cast<double>(uRate);
        m_vecPending.push_back(static_cast<float>(kToneAmplitude * sin(dPhase)));
    }
    // PCM encoders take any number of samples; AAC takes whole frames.
    const size_t uFrameSize = ptCtx->frame_size > 0 ? static_cast<size_t>(ptCtx->frame_size) : m_vecPending.size();
    size_t uDone = 0;
    AVFrame* ptSamples = m_ptSamples.get();
    while (uFrameSize > 0 && m_vecPending.size() - uDone >= uFrameSize) {
        av_frame_unref(ptSamples);
        ptSamples->nb_samples = static_cast<int>(uFrameSize);
        ptSamples->format = ptCtx->sample_fmt;
        ptSamples->sample_rate = ptCtx->sample_rate;
        if (av_channel_layout_copy(&ptSamples->ch_layout, &ptCtx->ch_layout) < 0 ||
            av_frame_get_buffer(ptSamples, 0) < 0) {
            Count(COUNTER_ENCODE_ERRORS);
            break;
        }
        for (size_t i = 0; i < uFrameSize; ++i) {
            const float fValue = m_vecPending[uDone + i];
            if (ptCtx->sample_fmt == AV_SAMPLE_FMT_FLTP) {
                reinterpret_cast<float*>(ptSamples->data[0])[i] = fValue;
            } else {
                reinterpret_cast<int16_t*>(ptSamples->data[0])[i] = static_cast<int16_t>(lrint(fValue * 32767.0f));
            }
        }
        ptSamples->pts = static_cast<int64_t>(m_uPendingFirst + uDone);
        uDone += uFrameSize;
        if (avcodec_send_frame(ptCtx, ptSamples) < 0) {
            Count(COUNTER_ENCODE_ERRORS);
            continue;
        }
        DrainAudio();
    }
    m_vecPending.erase(m_vecPending.begin(), m_vecPending.begin() + static_cast<ptrdiff_t>(uDone));
    m_uPendingFirst += uDone;
}

void CTestCamera::DrainAudio()
{
    AVCodecContext* ptCtx = m_ptAudio.get();
    AVPacket* ptPacket = m_ptPacket.get();
    while (avcodec_receive_packet(ptCtx, ptPacket) >= 0) {
        TFrameHeader tHeader;
        ClearFrameHeader(&tHeader);
        tHeader.byFrameType = FRAME_A;
        tHeader.byCodec = m_byAudioCodec;
        const int64_t iOffset = (ptPacket->pts - m_iAudioAnchorSample) * 1000000 / ptCtx->sample_rate;
        tHeader.uTimestamp = static_cast<uint64_t>(m_iAudioAnchorUs + iOffset);
        tHeader.wWidth = 1;
        tHeader.uRate = static_cast<uint32_t>(ptCtx->sample_rate);
        EmitFrame(tHeader, ptPacket->data, static_cast<size_t>(ptPacket->size));
        av_packet_unref(ptPacket);
    }
}

void CTestCamera::Run()
{
    TStreamHead tHead;
    ClearStreamHead(&tHead);
    tHead.byVideoCodec = m_byVideoCodec;
    tHead.wWidth = static_cast<uint16_t>(m_tConfig.uWidth);
    tHead.wHeight = static_cast<uint16_t>(m_tConfig.uHeight);
    tHead.uFrameRateMilli = m_tConfig.uFrameRate * 1000u;
    tHead.pbyVideoExtra = m_vecVideoExtra.empty() ? nullptr : m_vecVideoExtra.data();
    tHead.uVideoExtraLen = static_cast<uint32_t>(m_vecVideoExtra.size());
    if (m_ptAudio != nullptr) {
        tHead.byAudioCodec = m_byAudioCodec;
        tHead.wChannels = 1;
        tHead.uSampleRate = static_cast<uint32_t>(m_ptAudio->sample_rate);
        tHead.pbyAudioExtra = m_vecAudioExtra.empty() ? nullptr : m_vecAudioExtra.data();
        tHead.uAudioExtraLen = static_cast<uint32_t>(m_vecAudioExtra.size());
    }
    if (!EmitHead(tHead)) {
        SetState(false, "test camera: the stream head does not fit the media format");
        WaitForStop();
        return;
    }
    const int64_t iFps = m_tConfig.uFrameRate;
    const int64_t iIntervalUs = 1000000 / iFps;
    // The schedule: frame n is due at iAnchorUs + (n - uAnchorFrame) / fps,
    // computed from the anchor each time so that rounding never adds up.
    int64_t iAnchorUs = NowUs();
    uint64_t uAnchorFrame = 0;
    m_iAudioAnchorUs = iAnchorUs;
    m_iAudioAnchorSample = 0;
    for (uint64_t uFrame = 0; !StopRequested(); ++uFrame) {
        int64_t iDueUs = iAnchorUs + static_cast<int64_t>(uFrame - uAnchorFrame) * 1000000 / iFps;
        if (!WaitUntilUs(iDueUs)) {
            break;
        }
        const int64_t iNowUs = NowUs();
        if (iNowUs - iDueUs >= iIntervalUs) {
            // A whole frame late (a loaded machine): go on from now instead of
            // catching up in a burst.
            Count(COUNTER_LATE_FRAMES);
            iAnchorUs = iDueUs = iNowUs;
            uAnchorFrame = uFrame;
            if (m_ptAudio != nullptr) {
                m_iAudioAnchorUs = iNowUs;
                m_iAudioAnchorSample = static_cast<int64_t>(uFrame * static_cast<uint64_t>(m_ptAudio->sample_rate) /
                                                            m_tConfig.uFrameRate);
            }
        }
        const uint64_t uErrors = CounterValue(COUNTER_ENCODE_ERRORS);
        EncodeVideo(uFrame, iDueUs);
        if (m_ptAudio != nullptr) {
            EncodeAudio(uFrame);
        }
        if (CounterValue(COUNTER_ENCODE_ERRORS) == uErrors) {
            SetState(true, "test camera running");
        } else {
            SetState(false, "test camera: the encoder failed");
        }
    }
}

}  // namespace

std::unique_ptr<ISource> CreateTestCamera(const TSourceConfig& tConfig, ISourceSink& tSink)
{
    return std::unique_ptr<ISource>(new CTestCamera(tConfig, tSink));
}

}  // namespace Relay
}  // namespace Kavra

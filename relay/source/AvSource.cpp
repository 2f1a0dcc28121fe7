// SPDX-License-Identifier: Apache-2.0
// Files and network URLs, read with libavformat and copied without
// re-encoding: H.264 and H.265 to Annex B (bitstream filters), MJPEG,
// MPEG-4 Visual, and audio in AAC, G.711 or 16-bit PCM.
//
// Frames go in decoding order; each carries its presentation time. A video
// frame presented before one sent earlier in the pass is a "B_FR". H.264 and
// H.265 key frames are looked at with FFmpeg's parser: when the picture size
// or the parameter sets change, a new head goes out before that key frame.
// Frame headers carry the current size and the frame rate measured over the
// last frames (kRateWindowFrames), the head the container's average rate.
//
// One pass opens the input, sends the head, then reads until the input ends,
// fails or stalls. A file that ends starts over at once (a new pass whose
// first frame carries the discontinuity flag, timestamps going on from the
// last pass); anything else that ends a pass is a failure: the source goes
// offline and opens again after a jittered exponential back-off. Every call
// into libavformat runs under an interrupt deadline, so none blocks past the
// stall timeout or Stop().
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <random>

#include "relay/source/AvUtil.h"
#include "relay/source/SourceBase.h"
#include "relay/source/SourceKinds.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace Kavra {
namespace Relay {

using namespace Kavra::Proto::Media;

// Bounds of what opening an input may read and take before it must say what
// the streams are.
constexpr int64_t kMaxProbeBytes = 4 * 1024 * 1024;
constexpr int64_t kMaxAnalyzeUs = 2 * 1000 * 1000;
// After an open, the first key frame must come within this time; frames
// before it are dropped (nothing can decode them).
constexpr int64_t kMaxWaitForKeyFrameUs = 20 * 1000 * 1000;
// A step of the input's clock larger than this (either way) is a jump: the
// timeline starts again from the local clock, so timestamps stay increasing.
constexpr int64_t kMaxTimestampJumpUs = 10 * 1000 * 1000;
// A file read later than this behind its timestamps moves its schedule on
// instead of catching up in a burst.
constexpr int64_t kMaxPacingLateUs = 1000 * 1000;
// The frame step used where the input's timestamps do not advance, and
// between the passes of a file: one frame at the input's rate, within these
// bounds (40 ms when the rate is unknown).
constexpr int64_t kDefaultFrameStepUs = 40 * 1000;
constexpr int64_t kMinFrameStepUs = 1000;
constexpr int64_t kMaxFrameStepUs = 1000 * 1000;
// The frame rate in frame headers: measured over this many video frames'
// decoding times, once at least kMinRateFrames came (before: the head's).
constexpr size_t kRateWindowFrames = 50;
constexpr size_t kMinRateFrames = 10;
// Configuration bounds of the timeouts (milliseconds).
constexpr uint32_t kMinStallTimeoutMs = 100;
constexpr uint32_t kMaxStallTimeoutMs = 10 * 60 * 1000;
constexpr uint32_t kMinReopenMs = 10;
constexpr uint32_t kMaxReopenMs = 60 * 60 * 1000;
// Closing an input (which may send a last request) gets at most this long.
constexpr int64_t kCloseTimeoutUs = 1000 * 1000;
// A read that says "try again" waits this long before the next try.
constexpr int64_t kRetryReadUs = 10 * 1000;

// The protocols libavformat may use for each kind. A "url" source never
// touches local files, whatever the remote end sends (a playlist, a redirect).
constexpr const char* kFileProtocols = "file";
constexpr const char* kUrlProtocols =
    "tcp,tls,udp,rtp,http,https,httpproxy,rtmp,rtmps,rtmpt,rtmpts,rtmpe,rtmpte,crypto";
// The URL schemes a "url" source accepts.
const char* const kUrlSchemes[] = {"rtsp", "rtsps", "rtmp", "rtmps", "rtmpt", "rtmpts", "rtmpe", "rtmpte",
                                   "http", "https", "udp",   "rtp",   "tcp"};

namespace {

uint8_t MediaCodecOf(AVCodecID eId)
{
    switch (eId) {
    case AV_CODEC_ID_H264: return CODEC_H264;
    case AV_CODEC_ID_HEVC: return CODEC_H265;
    case AV_CODEC_ID_MJPEG: return CODEC_MJPEG;
    case AV_CODEC_ID_MPEG4: return CODEC_MPEG4_VISUAL;
    case AV_CODEC_ID_AAC: return CODEC_AAC;
    case AV_CODEC_ID_PCM_ALAW: return CODEC_G711A;
    case AV_CODEC_ID_PCM_MULAW: return CODEC_G711U;
    case AV_CODEC_ID_PCM_S16LE: return CODEC_PCM_S16LE;
    default: return CODEC_NONE;
    }
}

// The bitstream filter that makes a codec's packets what the media format
// carries: Annex B for H.264/H.265 (they pass Annex B input through), and
// unpacked B-frames for MPEG-4 Visual (one picture a packet).
const char* FilterFor(AVCodecID eId)
{
    switch (eId) {
    case AV_CODEC_ID_H264: return "h264_mp4toannexb";
    case AV_CODEC_ID_HEVC: return "hevc_mp4toannexb";
    case AV_CODEC_ID_MPEG4: return "mpeg4_unpack_bframes";
    default: return nullptr;
    }
}

// An ADTS header at the start of an AAC packet: its length when the packet
// is exactly one ADTS frame with one raw block, 0 when it is no ADTS, -1 when
// it is ADTS of another shape.
int AdtsHeaderLength(const uint8_t* p, int iSize)
{
    if (iSize < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) {
        return 0;
    }
    const int iHeader = (p[1] & 0x01) != 0 ? 7 : 9;  // protection_absent
    const int iFrame = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    const int iBlocks = p[6] & 0x03;
    if (iFrame != iSize || iBlocks != 0 || iSize <= iHeader) {
        return -1;
    }
    return iHeader;
}

// The parameter set NAL units (H.264: SPS, PPS; H.265: VPS, SPS, PPS) of an
// Annex B buffer, without their start codes, in order, each once.
std::vector<std::vector<uint8_t>> ParameterSets(const uint8_t* p, size_t uLen, bool bHevc)
{
    std::vector<std::vector<uint8_t>> vecSets;
    size_t i = 0;
    size_t uStart = std::string::npos;
    auto fnEnd = [&](size_t uEnd) {
        if (uStart == std::string::npos || uEnd <= uStart) {
            return;
        }
        while (uEnd > uStart && p[uEnd - 1] == 0) {
            --uEnd;  // the zero byte of a 4-byte start code, trailing zeros
        }
        if (uEnd <= uStart) {
            return;
        }
        const int iType = bHevc ? (p[uStart] >> 1) & 0x3F : p[uStart] & 0x1F;
        const bool bSet = bHevc ? (iType >= 32 && iType <= 34) : (iType == 7 || iType == 8);
        if (bSet) {
            std::vector<uint8_t> vecUnit(p + uStart, p + uEnd);
            if (std::find(vecSets.begin(), vecSets.end(), vecUnit) == vecSets.end()) {
                vecSets.push_back(std::move(vecUnit));
            }
        }
    };
    while (i + 3 <= uLen) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            fnEnd(i);
            uStart = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    fnEnd(uLen);
    return vecSets;
}

std::vector<uint8_t> AnnexB(const std::vector<std::vector<uint8_t>>& vecUnits)
{
    std::vector<uint8_t> vecOut;
    for (const std::vector<uint8_t>& vecUnit : vecUnits) {
        vecOut.insert(vecOut.end(), {0, 0, 0, 1});
        vecOut.insert(vecOut.end(), vecUnit.begin(), vecUnit.end());
    }
    return vecOut;
}

// Maps the input's clock (microseconds) onto the steady clock. A new base is
// taken at the start of each pass and at a jump, never earlier than what was
// already sent, so the timestamps written keep increasing.
class CTimeline {
public:
    void Restart() { m_bBase = false; }
    // The gap between the last frame sent and the first of a new base.
    void SetStep(int64_t iStepUs) { m_iStepUs = iStepUs; }
    // dts orders and paces, pts is what the frame header carries.
    void Map(int64_t iDtsUs, int64_t iPtsUs, int64_t iNowUs, int64_t* piDueUs, int64_t* piOutUs)
    {
        if (!m_bBase || llabs(iDtsUs - m_iLastDtsUs) > kMaxTimestampJumpUs) {
            int64_t iStart = iNowUs;
            if (m_bSent) {
                iStart = std::max(iStart, m_iLastOutUs + m_iStepUs);
            }
            m_iOffsetUs = iStart - iDtsUs;
            m_bBase = true;
        }
        m_iLastDtsUs = iDtsUs;
        *piDueUs = iDtsUs + m_iOffsetUs;
        *piOutUs = std::max<int64_t>(0, iPtsUs + m_iOffsetUs);
        if (!m_bSent || *piOutUs > m_iLastOutUs) {
            m_iLastOutUs = *piOutUs;
        }
        m_bSent = true;
    }
    // Moves the schedule later (a file that fell behind, or timestamps that
    // do not advance).
    void Slip(int64_t iByUs) { m_iOffsetUs += iByUs; }

private:
    bool m_bBase = false;
    bool m_bSent = false;
    int64_t m_iStepUs = kDefaultFrameStepUs;
    int64_t m_iOffsetUs = 0;
    int64_t m_iLastDtsUs = 0;
    int64_t m_iLastOutUs = 0;
};

enum EPassEnd {
    PASS_STOPPED,  // Stop() was called
    PASS_ENDED,    // the input came to its end
    PASS_FAILED    // open failed, a read failed, or the input stalled
};

class CAvSource final : public CSourceBase {
public:
    CAvSource(const TSourceConfig& tConfig, ISourceSink& tSink)
        : CSourceBase(tConfig, tSink), m_bFile(tConfig.strKind == "file")
    {
    }
    ~CAvSource() override { Stop(); }

private:
    bool Prepare(std::string& strError) override;
    void Run() override;

    EPassEnd RunPass(std::string& strReason);
    bool OpenInput(std::string& strReason);
    bool SetUpStreams(std::string& strReason);
    void SendHead();
    // At a key frame of H.264 or H.265: a new head when its picture size or
    // parameter sets differ from the head's.
    void CheckParameters(const uint8_t* pbyData, size_t uSize);
    // The frame rate for frame headers after a video frame due at iDueUs.
    uint32_t MeasuredRate(int64_t iDueUs);
    // Handles one packet of the chosen streams; false when Stop() came while it waited.
    bool HandlePacket(AVPacket* ptPacket, bool bVideo);
    int64_t BackoffUs(uint32_t uFailures);
    int64_t FrameStepUs() const
    {
        return m_uFrameRateMilli == 0
                   ? kDefaultFrameStepUs
                   : std::min(kMaxFrameStepUs, std::max(kMinFrameStepUs, static_cast<int64_t>(1000000000LL / m_uFrameRateMilli)));
    }
    static int Interrupt(void* pvSource);

    const bool m_bFile;
    std::string m_strInput;        // what libavformat opens
    std::minstd_rand m_tRandom;    // back-off jitter

    // Per pass, on the reader thread.
    TAvInputPtr m_ptInput;
    TAvBsfPtr m_ptFilter;
    TAvPacketPtr m_ptPacket;
    int m_iVideo = -1, m_iAudio = -1;
    AVRational m_tVideoBase{1, 1}, m_tAudioBase{1, 1};
    uint8_t m_byVideoCodec = CODEC_NONE, m_byAudioCodec = CODEC_NONE;
    uint16_t m_wWidth = 0, m_wHeight = 0, m_wChannels = 0;
    uint32_t m_uFrameRateMilli = 0, m_uSampleRate = 0;
    std::vector<uint8_t> m_vecVideoExtra, m_vecAudioExtra;
    TAvParserPtr m_ptParser;              // H.264 / H.265: sizes of key frames
    TAvCodecContextPtr m_ptParserCodec;
    std::deque<int64_t> m_dqVideoDueUs;   // decoding times of the last video frames (rate)
    int64_t m_iMaxVideoOutUs = 0;         // the latest presentation time sent in this pass
    bool m_bHaveVideoOut = false;
    bool m_bAacConfig = false;   // the head carries an AudioSpecificConfig: frames go raw
    bool m_bWaitKey = true;      // nothing goes out before the pass's first key frame
    bool m_bMarkNext = false;    // the next frame sent carries the discontinuity flag
    uint64_t m_uPassFrames = 0;  // frames sent in this pass
    int64_t m_iOpenedUs = 0;
    int64_t m_iLastVideoDueUs = 0;
    bool m_bHaveVideoDue = false;
    int64_t m_iLastPacketUs = 0;  // when a packet of a chosen stream last came

    // Across passes.
    CTimeline m_tTimeline;
    bool m_bEverSent = false;
    bool m_bHeadAgain = false;  // a pass failed: the next one sends its head even if unchanged

    // The interrupt deadline of the libavformat call running now (reader thread only).
    int64_t m_iDeadlineUs = 0;
    bool m_bTimedOut = false;
};

bool CAvSource::Prepare(std::string& strError)
{
    const TSourceConfig& c = m_tConfig;
    const std::string& strWhere = m_bFile ? c.strPath : c.strUrl;
    if (strWhere.empty()) {
        strError = m_bFile ? "file source: no path" : "url source: no URL";
        return false;
    }
    if (c.uStallTimeoutMs < kMinStallTimeoutMs || c.uStallTimeoutMs > kMaxStallTimeoutMs) {
        strError = "the stall timeout must be " + std::to_string(kMinStallTimeoutMs) + " to " +
                   std::to_string(kMaxStallTimeoutMs) + " ms";
        return false;
    }
    if (c.uReopenMinMs < kMinReopenMs || c.uReopenMaxMs > kMaxReopenMs || c.uReopenMinMs > c.uReopenMaxMs) {
        strError = "the re-open back-off must lie within " + std::to_string(kMinReopenMs) + " to " +
                   std::to_string(kMaxReopenMs) + " ms, its minimum not above its maximum";
        return false;
    }
    if (m_bFile) {
        // The file protocol, whatever the path looks like ("rtsp://..." is a file name here).
        m_strInput = "file:" + c.strPath;
    } else {
        const size_t uColon = c.strUrl.find("://");
        const std::string strScheme = uColon == std::string::npos ? "" : c.strUrl.substr(0, uColon);
        bool bKnown = false;
        for (const char* szScheme : kUrlSchemes) {
            bKnown = bKnown || strcasecmp(strScheme.c_str(), szScheme) == 0;
        }
        if (!bKnown) {
            strError = "url source: \"" + strScheme + "\" is not a network scheme this relay reads (rtsp, rtmp, http...)";
            return false;
        }
        m_strInput = c.strUrl;
    }
    m_ptPacket.reset(av_packet_alloc());
    if (m_ptPacket == nullptr) {
        strError = "out of memory";
        return false;
    }
    m_tRandom.seed(static_cast<unsigned>(NowUs()) ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    return true;
}

int CAvSource::Interrupt(void* pvSource)
{
    CAvSource* ptThis = static_cast<CAvSource*>(pvSource);
    if (ptThis->StopRequested()) {
        return 1;
    }
    if (NowUs() > ptThis->m_iDeadlineUs) {
        ptThis->m_bTimedOut = true;
        return 1;
    }
    return 0;
}

int64_t CAvSource::BackoffUs(uint32_t uFailures)
{
    int64_t iDelayMs = m_tConfig.uReopenMinMs;
    for (uint32_t i = 0; i < uFailures && iDelayMs < m_tConfig.uReopenMaxMs; ++i) {
        iDelayMs *= 2;
    }
    iDelayMs = std::min<int64_t>(iDelayMs, m_tConfig.uReopenMaxMs);
    // Jitter: anywhere in the upper half, so that sources that failed together
    // do not all come back at the same moment.
    std::uniform_int_distribution<int64_t> tJitter(iDelayMs / 2, iDelayMs);
    return std::max<int64_t>(m_tConfig.uReopenMinMs, tJitter(m_tRandom)) * 1000;
}

void CAvSource::Run()
{
    uint32_t uFailures = 0;
    while (!StopRequested()) {
        std::string strReason;
        const EPassEnd eEnd = RunPass(strReason);
        const bool bDelivered = m_uPassFrames > 0;
        // Closing may still talk to the server (an RTSP TEARDOWN, so that a
        // camera frees its session): a short deadline of its own.
        m_iDeadlineUs =
            NowUs() + std::min<int64_t>(kCloseTimeoutUs, static_cast<int64_t>(m_tConfig.uStallTimeoutMs) * 1000);
        m_ptFilter.reset();
        m_ptInput.reset();
        if (eEnd == PASS_STOPPED || StopRequested()) {
            break;
        }
        if (eEnd == PASS_ENDED && bDelivered) {
            if (m_bFile && m_tConfig.bLoop) {
                Count(COUNTER_LOOPS);
                uFailures = 0;
                continue;
            }
            SetState(false, strReason);
            WaitForStop();
            break;
        }
        if (eEnd == PASS_ENDED) {
            strReason = strReason + " without a frame to send";
        }
        if (bDelivered) {
            uFailures = 0;
        }
        SetState(false, strReason);
        Count(COUNTER_REOPENS);
        m_bHeadAgain = true;
        const int64_t iWaitUs = BackoffUs(uFailures);
        uFailures = std::min<uint32_t>(uFailures + 1, 32);
        if (!WaitUntilUs(NowUs() + iWaitUs)) {
            break;
        }
    }
}

bool CAvSource::OpenInput(std::string& strReason)
{
    AVFormatContext* ptRaw = avformat_alloc_context();
    if (ptRaw == nullptr) {
        strReason = "out of memory";
        return false;
    }
    ptRaw->interrupt_callback.callback = &CAvSource::Interrupt;
    ptRaw->interrupt_callback.opaque = this;
    ptRaw->probesize = kMaxProbeBytes;
    ptRaw->max_analyze_duration = kMaxAnalyzeUs;
    AVDictionary* ptOptions = nullptr;
    av_dict_set(&ptOptions, "protocol_whitelist", m_bFile ? kFileProtocols : kUrlProtocols, 0);
    if (!m_bFile) {
        const std::string strTimeoutUs = std::to_string(static_cast<int64_t>(m_tConfig.uStallTimeoutMs) * 1000);
        av_dict_set(&ptOptions, "rtsp_transport", "tcp", 0);
        av_dict_set(&ptOptions, "timeout", strTimeoutUs.c_str(), 0);     // RTSP socket I/O
        av_dict_set(&ptOptions, "rw_timeout", strTimeoutUs.c_str(), 0);  // other protocols
    }
    m_bTimedOut = false;
    m_iDeadlineUs = NowUs() + static_cast<int64_t>(m_tConfig.uStallTimeoutMs) * 1000;
    int iResult = avformat_open_input(&ptRaw, m_strInput.c_str(), nullptr, &ptOptions);
    av_dict_free(&ptOptions);
    if (iResult < 0) {
        // avformat_open_input freed the context.
        strReason = "cannot open: " + std::string(m_bTimedOut ? "no answer in time" : AvErrorText(iResult));
        return false;
    }
    m_ptInput.reset(ptRaw);
    m_iDeadlineUs = NowUs() + static_cast<int64_t>(m_tConfig.uStallTimeoutMs) * 1000;
    iResult = avformat_find_stream_info(ptRaw, nullptr);
    if (iResult < 0) {
        strReason = "cannot read the streams: " + std::string(m_bTimedOut ? "no answer in time" : AvErrorText(iResult));
        return false;
    }
    return true;
}

bool CAvSource::SetUpStreams(std::string& strReason)
{
    AVFormatContext* ptInput = m_ptInput.get();
    m_iVideo = m_iAudio = -1;
    std::string strFound;
    for (unsigned i = 0; i < ptInput->nb_streams; ++i) {
        const AVCodecParameters* ptPar = ptInput->streams[i]->codecpar;
        const uint8_t byCodec = MediaCodecOf(ptPar->codec_id);
        if (ptPar->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (m_iVideo < 0 && IsVideoCodec(byCodec)) {
                m_iVideo = static_cast<int>(i);
            }
            strFound += std::string(strFound.empty() ? "" : ", ") + avcodec_get_name(ptPar->codec_id);
        } else if (ptPar->codec_type == AVMEDIA_TYPE_AUDIO && m_iAudio < 0 && IsAudioCodec(byCodec) &&
                   ptPar->ch_layout.nb_channels >= 1 &&
                   ptPar->ch_layout.nb_channels <= static_cast<int>(kMaxChannels) &&
                   ptPar->sample_rate >= static_cast<int>(kMinSampleRate) &&
                   ptPar->sample_rate <= static_cast<int>(kMaxSampleRate)) {
            m_iAudio = static_cast<int>(i);
        }
    }
    if (m_iVideo < 0) {
        strReason = "no video stream in a codec the media format carries (found: " +
                    (strFound.empty() ? std::string("no video") : strFound) + ")";
        return false;
    }
    for (unsigned i = 0; i < ptInput->nb_streams; ++i) {
        ptInput->streams[i]->discard =
            (static_cast<int>(i) == m_iVideo || static_cast<int>(i) == m_iAudio) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }

    const AVStream* ptVideo = ptInput->streams[m_iVideo];
    const AVCodecParameters* ptPar = ptVideo->codecpar;
    m_tVideoBase = ptVideo->time_base;
    m_byVideoCodec = MediaCodecOf(ptPar->codec_id);
    const AVCodecParameters* ptVideoOut = ptPar;
    m_ptFilter.reset();
    if (const char* szFilter = FilterFor(ptPar->codec_id)) {
        const AVBitStreamFilter* ptBsf = av_bsf_get_by_name(szFilter);
        AVBSFContext* ptRaw = nullptr;
        if (ptBsf == nullptr || av_bsf_alloc(ptBsf, &ptRaw) < 0) {
            strReason = std::string("the bitstream filter ") + szFilter + " is missing from this FFmpeg";
            return false;
        }
        m_ptFilter.reset(ptRaw);
        int iResult = avcodec_parameters_copy(ptRaw->par_in, ptPar);
        ptRaw->time_base_in = ptVideo->time_base;
        if (iResult >= 0) {
            iResult = av_bsf_init(ptRaw);
        }
        if (iResult < 0) {
            strReason = std::string("cannot set up ") + szFilter + ": " + AvErrorText(iResult);
            return false;
        }
        ptVideoOut = ptRaw->par_out;
        m_tVideoBase = ptRaw->time_base_out;
    }
    auto fnSide = [](int iSide) {
        return iSide > 0 && static_cast<uint32_t>(iSide) <= kMaxPictureSide ? static_cast<uint16_t>(iSide) : 0;
    };
    m_wWidth = fnSide(ptPar->width);
    m_wHeight = fnSide(ptPar->height);
    // The head's rate: the file's own average where it counts its frames and
    // states its length (MP4, MOV); elsewhere 0 (unknown), as the rates
    // libavformat gives (r_frame_rate, and avg_frame_rate from the first
    // frames' durations) are guesses, twice the real rate for many variable-
    // rate sources. Frame headers carry the measured rate (MeasuredRate).
    m_uFrameRateMilli = 0;
    if (ptVideo->nb_frames > 0 && ptVideo->duration > 0 && ptVideo->time_base.num > 0) {
        const int64_t iDurationUs = av_rescale_q(ptVideo->duration, ptVideo->time_base, AVRational{1, 1000000});
        const int64_t iMilli = iDurationUs > 0 ? ptVideo->nb_frames * 1000000000LL / iDurationUs : 0;
        m_uFrameRateMilli = iMilli > 0 && iMilli <= kMaxFrameRateMilli ? static_cast<uint32_t>(iMilli) : 0;
    }
    m_dqVideoDueUs.clear();
    m_bHaveVideoOut = false;
    m_vecVideoExtra.clear();
    if (ptVideoOut->extradata_size > 0 && m_byVideoCodec != CODEC_MJPEG) {
        if (static_cast<uint32_t>(ptVideoOut->extradata_size) <= kMaxExtraData) {
            m_vecVideoExtra.assign(ptVideoOut->extradata, ptVideoOut->extradata + ptVideoOut->extradata_size);
        } else {
            Count(COUNTER_DROPPED_OVERSIZE);  // key frames must carry their parameter sets then
        }
    }
    m_ptParser.reset();
    m_ptParserCodec.reset();
    if (m_byVideoCodec == CODEC_H264 || m_byVideoCodec == CODEC_H265) {
        m_ptParser.reset(av_parser_init(ptPar->codec_id));
        m_ptParserCodec.reset(avcodec_alloc_context3(nullptr));
        if (m_ptParser != nullptr && m_ptParserCodec != nullptr) {
            m_ptParser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        } else {
            m_ptParser.reset();  // sizes then stay the container's
        }
    }

    m_byAudioCodec = CODEC_NONE;
    m_wChannels = 0;
    m_uSampleRate = 0;
    m_vecAudioExtra.clear();
    m_bAacConfig = false;
    if (m_iAudio >= 0) {
        const AVStream* ptAudio = ptInput->streams[m_iAudio];
        const AVCodecParameters* ptAudioPar = ptAudio->codecpar;
        m_tAudioBase = ptAudio->time_base;
        m_byAudioCodec = MediaCodecOf(ptAudioPar->codec_id);
        m_wChannels = static_cast<uint16_t>(ptAudioPar->ch_layout.nb_channels);
        m_uSampleRate = static_cast<uint32_t>(ptAudioPar->sample_rate);
        if (m_byAudioCodec == CODEC_AAC && ptAudioPar->extradata_size >= 2 &&
            static_cast<uint32_t>(ptAudioPar->extradata_size) <= kMaxExtraData) {
            m_vecAudioExtra.assign(ptAudioPar->extradata, ptAudioPar->extradata + ptAudioPar->extradata_size);
            m_bAacConfig = true;
        }
    }
    return true;
}

void CAvSource::SendHead()
{
    TStreamHead tHead;
    ClearStreamHead(&tHead);
    tHead.byVideoCodec = m_byVideoCodec;
    tHead.wWidth = m_wWidth;
    tHead.wHeight = m_wHeight;
    tHead.uFrameRateMilli = m_uFrameRateMilli;
    tHead.pbyVideoExtra = m_vecVideoExtra.empty() ? nullptr : m_vecVideoExtra.data();
    tHead.uVideoExtraLen = static_cast<uint32_t>(m_vecVideoExtra.size());
    tHead.byAudioCodec = m_byAudioCodec;
    tHead.wChannels = m_wChannels;
    tHead.uSampleRate = m_uSampleRate;
    tHead.pbyAudioExtra = m_vecAudioExtra.empty() ? nullptr : m_vecAudioExtra.data();
    tHead.uAudioExtraLen = static_cast<uint32_t>(m_vecAudioExtra.size());
    EmitHead(tHead, m_bHeadAgain);
    m_bHeadAgain = false;
}

void CAvSource::CheckParameters(const uint8_t* pbyData, size_t uSize)
{
    if (m_ptParser == nullptr || uSize > static_cast<size_t>(INT32_MAX)) {
        return;
    }
    uint8_t* pbyOut = nullptr;
    int iOutSize = 0;
    av_parser_parse2(m_ptParser.get(), m_ptParserCodec.get(), &pbyOut, &iOutSize, pbyData, static_cast<int>(uSize),
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    const int iWidth = m_ptParser->width, iHeight = m_ptParser->height;
    bool bChanged = false;
    if (iWidth > 0 && iHeight > 0 && static_cast<uint32_t>(iWidth) <= kMaxPictureSide &&
        static_cast<uint32_t>(iHeight) <= kMaxPictureSide && (iWidth != m_wWidth || iHeight != m_wHeight)) {
        m_wWidth = static_cast<uint16_t>(iWidth);
        m_wHeight = static_cast<uint16_t>(iHeight);
        bChanged = true;
    }
    const bool bHevc = m_byVideoCodec == CODEC_H265;
    const std::vector<std::vector<uint8_t>> vecSets = ParameterSets(pbyData, uSize, bHevc);
    std::vector<std::vector<uint8_t>> vecSorted = vecSets;
    std::vector<std::vector<uint8_t>> vecHead = ParameterSets(m_vecVideoExtra.data(), m_vecVideoExtra.size(), bHevc);
    std::sort(vecSorted.begin(), vecSorted.end());
    std::sort(vecHead.begin(), vecHead.end());
    if (!vecSets.empty() && vecSorted != vecHead) {
        const std::vector<uint8_t> vecExtra = AnnexB(vecSets);
        if (vecExtra.size() <= kMaxExtraData) {
            m_vecVideoExtra = vecExtra;
            bChanged = true;
        }
    }
    if (bChanged) {
        SendHead();
    }
}

uint32_t CAvSource::MeasuredRate(int64_t iDueUs)
{
    m_dqVideoDueUs.push_back(iDueUs);
    if (m_dqVideoDueUs.size() > kRateWindowFrames) {
        m_dqVideoDueUs.pop_front();
    }
    const int64_t iSpanUs = m_dqVideoDueUs.back() - m_dqVideoDueUs.front();
    if (m_dqVideoDueUs.size() < kMinRateFrames || iSpanUs <= 0) {
        return m_uFrameRateMilli;
    }
    const int64_t iMilli = static_cast<int64_t>(m_dqVideoDueUs.size() - 1) * 1000000000LL / iSpanUs;
    return iMilli > 0 && iMilli <= kMaxFrameRateMilli ? static_cast<uint32_t>(iMilli) : m_uFrameRateMilli;
}

EPassEnd CAvSource::RunPass(std::string& strReason)
{
    m_uPassFrames = 0;
    m_bWaitKey = true;
    m_bHaveVideoDue = false;
    m_tTimeline.Restart();
    if (!OpenInput(strReason) || !SetUpStreams(strReason)) {
        Count(COUNTER_OPEN_FAILURES);
        return StopRequested() ? PASS_STOPPED : PASS_FAILED;
    }
    Count(COUNTER_OPENS);
    SendHead();
    m_tTimeline.SetStep(FrameStepUs());
    m_bMarkNext = m_bEverSent;
    m_iOpenedUs = m_iLastPacketUs = NowUs();
    const int64_t iStallUs = static_cast<int64_t>(m_tConfig.uStallTimeoutMs) * 1000;
    AVPacket* ptPacket = m_ptPacket.get();
    AVPacket* ptFiltered = av_packet_alloc();
    if (ptFiltered == nullptr) {
        strReason = "out of memory";
        return PASS_FAILED;
    }
    const TAvPacketPtr ptFilteredOwner(ptFiltered);
    while (!StopRequested()) {
        const int64_t iNowUs = NowUs();
        if (m_bWaitKey && iNowUs - m_iOpenedUs > kMaxWaitForKeyFrameUs) {
            strReason = "no key frame within " + std::to_string(kMaxWaitForKeyFrameUs / 1000000) + " s";
            Count(COUNTER_STALLS);
            return PASS_FAILED;
        }
        if (iNowUs - m_iLastPacketUs > iStallUs) {
            strReason = "stalled: nothing for " + std::to_string(m_tConfig.uStallTimeoutMs) + " ms";
            Count(COUNTER_STALLS);
            return PASS_FAILED;
        }
        // m_bTimedOut stays set for the rest of the pass: after an interrupt
        // libavformat may hand out what it had buffered first and report the
        // interrupt (AVERROR_EXIT) on a later call.
        m_iDeadlineUs = m_iLastPacketUs + iStallUs;
        const int iResult = av_read_frame(m_ptInput.get(), ptPacket);
        if (StopRequested()) {
            av_packet_unref(ptPacket);
            return PASS_STOPPED;
        }
        if (iResult == AVERROR(EAGAIN)) {
            if (!WaitUntilUs(NowUs() + kRetryReadUs)) {
                return PASS_STOPPED;
            }
            continue;
        }
        if (iResult < 0) {
            if (m_bTimedOut || iResult == AVERROR_EXIT) {
                strReason = "stalled: nothing for " + std::to_string(m_tConfig.uStallTimeoutMs) + " ms";
                Count(COUNTER_STALLS);
                return PASS_FAILED;
            }
            if (iResult == AVERROR_EOF || m_bFile) {
                // A file's read error (a truncated or damaged tail) ends the pass like its end.
                if (iResult != AVERROR_EOF) {
                    Count(COUNTER_READ_ERRORS);
                }
                strReason = m_bFile ? "end of file" : "the stream ended";
                return m_bFile ? PASS_ENDED : PASS_FAILED;
            }
            Count(COUNTER_READ_ERRORS);
            strReason = "read failed: " + AvErrorText(iResult);
            return PASS_FAILED;
        }
        const bool bVideo = ptPacket->stream_index == m_iVideo;
        const bool bAudio = ptPacket->stream_index == m_iAudio;
        bool bGoOn = true;
        if (bVideo || bAudio) {
            m_iLastPacketUs = NowUs();
        }
        if (bVideo && m_ptFilter != nullptr) {
            if (av_bsf_send_packet(m_ptFilter.get(), ptPacket) < 0) {
                Count(COUNTER_DROPPED_UNSUPPORTED);
                av_packet_unref(ptPacket);
            }
            while (bGoOn && av_bsf_receive_packet(m_ptFilter.get(), ptFiltered) >= 0) {
                bGoOn = HandlePacket(ptFiltered, true);
                av_packet_unref(ptFiltered);
            }
        } else if (bVideo || bAudio) {
            bGoOn = HandlePacket(ptPacket, bVideo);
        }
        av_packet_unref(ptPacket);
        if (!bGoOn) {
            return PASS_STOPPED;
        }
    }
    return PASS_STOPPED;
}

bool CAvSource::HandlePacket(AVPacket* ptPacket, bool bVideo)
{
    const bool bKey = bVideo && (m_byVideoCodec == CODEC_MJPEG || (ptPacket->flags & AV_PKT_FLAG_KEY) != 0);
    if (m_bWaitKey && !bKey) {
        Count(COUNTER_DROPPED_BEFORE_KEY);
        return true;
    }
    if (ptPacket->size <= 0) {
        Count(COUNTER_DROPPED_UNSUPPORTED);
        return true;
    }
    if (bKey) {
        CheckParameters(ptPacket->data, static_cast<size_t>(ptPacket->size));
    }
    const uint8_t* pbyData = ptPacket->data;
    size_t uSize = static_cast<size_t>(ptPacket->size);
    if (!bVideo && m_byAudioCodec == CODEC_AAC) {
        // Raw frames go under an AudioSpecificConfig, ADTS frames without one.
        const int iAdts = AdtsHeaderLength(pbyData, ptPacket->size);
        if (m_bAacConfig && iAdts > 0) {
            pbyData += iAdts;
            uSize -= static_cast<size_t>(iAdts);
        } else if ((m_bAacConfig && iAdts < 0) || (!m_bAacConfig && iAdts <= 0)) {
            Count(COUNTER_DROPPED_UNSUPPORTED);
            return true;
        }
    }

    // Timestamps: dts orders and paces, pts goes into the header.
    const AVRational tBase = bVideo ? m_tVideoBase : m_tAudioBase;
    int64_t iDts = ptPacket->dts != AV_NOPTS_VALUE ? ptPacket->dts : ptPacket->pts;
    int64_t iPts = ptPacket->pts != AV_NOPTS_VALUE ? ptPacket->pts : iDts;
    const int64_t iNowUs = NowUs();
    int64_t iDueUs = 0, iOutUs = 0;
    if (iDts == AV_NOPTS_VALUE) {
        // No timestamp at all: one frame step after the last video frame.
        iDueUs = iOutUs = m_bHaveVideoDue ? m_iLastVideoDueUs + kDefaultFrameStepUs : iNowUs;
    } else {
        const AVRational tMicro{1, 1000000};
        m_tTimeline.Map(av_rescale_q(iDts, tBase, tMicro), av_rescale_q(iPts, tBase, tMicro), iNowUs, &iDueUs, &iOutUs);
    }
    if (bVideo && m_bHaveVideoDue && iDueUs <= m_iLastVideoDueUs) {
        // Timestamps that do not advance: a frame step apart.
        const int64_t iStep = m_iLastVideoDueUs + FrameStepUs() - iDueUs;
        m_tTimeline.Slip(iStep);
        iDueUs += iStep;
        iOutUs += iStep;
    }
    if (m_bFile) {
        if (iNowUs - iDueUs > kMaxPacingLateUs) {
            m_tTimeline.Slip(iNowUs - iDueUs);
            iOutUs += iNowUs - iDueUs;
            iDueUs = iNowUs;
        } else if (!WaitUntilUs(iDueUs)) {
            return false;
        }
    }
    uint8_t byType = FRAME_A;
    uint32_t uRate = m_uSampleRate;
    if (bVideo) {
        m_iLastVideoDueUs = iDueUs;
        m_bHaveVideoDue = true;
        uRate = MeasuredRate(iDueUs);
        // Presented before a frame sent earlier: reordered, a B-frame.
        byType = bKey ? FRAME_I : (m_bHaveVideoOut && iOutUs < m_iMaxVideoOutUs ? FRAME_B : FRAME_P);
        if (!m_bHaveVideoOut || iOutUs > m_iMaxVideoOutUs) {
            m_iMaxVideoOutUs = iOutUs;
        }
        m_bHaveVideoOut = true;
    }

    TFrameHeader tHeader;
    ClearFrameHeader(&tHeader);
    tHeader.byFrameType = byType;
    tHeader.byCodec = bVideo ? m_byVideoCodec : m_byAudioCodec;
    tHeader.uTimestamp = static_cast<uint64_t>(iOutUs);
    if (bVideo) {
        tHeader.wWidth = m_wWidth;
        tHeader.wHeight = m_wHeight;
    } else {
        tHeader.wWidth = m_wChannels;
    }
    tHeader.uRate = uRate;
    if (m_bMarkNext) {
        tHeader.byFlags |= FLAG_DISCONTINUITY;
    }
    if (!EmitFrame(tHeader, pbyData, uSize)) {
        return true;
    }
    m_bMarkNext = false;
    m_bWaitKey = false;
    m_bEverSent = true;
    if (m_uPassFrames++ == 0) {
        SetState(true, m_bFile ? "playing " + m_tConfig.strPath : "receiving " + RedactedUrl(m_tConfig.strUrl));
    }
    return true;
}

}  // namespace

std::string RedactedUrl(const std::string& strUrl)
{
    const size_t uScheme = strUrl.find("://");
    if (uScheme == std::string::npos) {
        return strUrl;
    }
    const size_t uHost = uScheme + 3;
    const size_t uEnd = strUrl.find_first_of("/?#", uHost);
    const size_t uAt = strUrl.rfind('@', uEnd == std::string::npos ? std::string::npos : uEnd - 1);
    if (uAt == std::string::npos || uAt < uHost) {
        return strUrl;
    }
    return strUrl.substr(0, uHost) + "***" + strUrl.substr(uAt);
}

std::unique_ptr<ISource> CreateAvSource(const TSourceConfig& tConfig, ISourceSink& tSink)
{
    return std::unique_ptr<ISource>(new CAvSource(tConfig, tSink));
}

}  // namespace Relay
}  // namespace Kavra

// SPDX-License-Identifier: Apache-2.0
#include "tests/relay-source/SourceTestKit.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "pirla/VideoDecoder.h"
#include "relay/StreamHub.h"
#include "relay/source/TestPicture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswscale/swscale.h>
}

namespace SourceTest {

using namespace Kavra::Proto::Media;

namespace {
// FFmpeg's information lines would bury the tests' own output.
const bool kQuietFfmpeg = []() {
    // Runs while this file's statics are initialised, so the level is set before a test body runs.
    // The constant itself is not read; it exists to hold the call. Errors are still printed.
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();
}  // namespace

void CRecordingSink::OnHead(const TMediaPacketPtr& ptHead)
{
    // The head is stored before the waiters are woken, so a thread blocked in Wait tests its
    // predicate against a list that already holds it.
    std::lock_guard<std::mutex> tLock(m_tMutex);
    m_vecHeads.push_back(ptHead);
    m_tCond.notify_all();
}

void CRecordingSink::OnFrame(const TMediaPacketPtr& ptFrame)
{
    std::lock_guard<std::mutex> tLock(m_tMutex);
    m_vecFrames.push_back(ptFrame);
    // Whatever is not tagged as audio counts as video, so waiting for video is not satisfied by
    // sound. The counter changes under the same lock as the list, which keeps the two in step for
    // a predicate.
    if (ptFrame->uTag != kTagAFrame) {
        ++m_uVideo;
    }
    m_tCond.notify_all();
}

void CRecordingSink::OnState(bool bOnline, const std::string& strReason)
{
    std::lock_guard<std::mutex> tLock(m_tMutex);
    // A state is appended even when it equals the one before, so a test can count the reports as
    // well as read the latest.
    m_vecStates.push_back(TState{bOnline, strReason});
    m_tCond.notify_all();
}

namespace {

// Takes what a joining client gets.
class CJoinRecorder : public Kavra::Relay::IStreamSubscriber {
public:
    // The hub hands over its kept group here. Taking the media pointers out of the outgoing frames
    // lets a test compare them with the packets the sink recorded.
    void OnStreamJoin(uint32_t, const Kavra::Relay::TOutFramePtr&,
                      const std::vector<Kavra::Relay::TOutFramePtr>& vecGop) override
    {
        for (const Kavra::Relay::TOutFramePtr& ptrFrame : vecGop) {
            m_vecGroup.push_back(ptrFrame->ptrMedia);
        }
    }
    // The interface demands these two, but KeptGroup needs only the join, so later heads and
    // frames are dropped.
    void OnStreamHead(uint32_t, const Kavra::Relay::TOutFramePtr&) override {}
    void OnStreamFrame(uint32_t, const Kavra::Relay::TOutFramePtr&) override {}

    std::vector<TMediaPacketPtr> m_vecGroup;
};

}  // namespace

// Only a reference to tNext is held, so the next sink must outlive the tap. The hub gets a fixed
// key and a default configuration, which are the same for every tap.
CHubTap::CHubTap(Kavra::Relay::ISourceSink& tNext) : m_tNext(tNext)
{
    Kavra::Relay::TStreamKey tKey;
    tKey.strDvrId = "DVR-1";
    tKey.uChannel = 1;
    // Works out to 0x0101, or 257: a one in each of the two low bytes.
    tKey.uChannelCode = (1u << 8) | 1u;
    m_ptrHub = std::make_shared<Kavra::Relay::CStreamHub>(tKey, Kavra::Relay::TSourceConfig());
}

CHubTap::~CHubTap() = default;

void CHubTap::OnHead(const TMediaPacketPtr& ptHead)
{
    m_ptrHub->OnHead(ptHead);
    m_tNext.OnHead(ptHead);
}

void CHubTap::OnFrame(const TMediaPacketPtr& ptFrame)
{
    // The hub gets the frame before the recorder does. When a thread waiting on the recorder wakes
    // up, the hub has therefore finished with that frame, and KeptGroup is not behind what the
    // recorder counted.
    m_ptrHub->OnFrame(ptFrame);
    m_tNext.OnFrame(ptFrame);
}

void CHubTap::OnState(bool bOnline, const std::string& strReason)
{
    m_ptrHub->OnState(bOnline, strReason);
    m_tNext.OnState(bOnline, strReason);
}

// Reads the group by joining the hub as a client for a moment. The list is read straight after, so
// this counts on the hub calling OnStreamJoin before Unsubscribe returns; without a join call the
// result is empty.
std::vector<TMediaPacketPtr> CHubTap::KeptGroup() const
{
    auto ptrJoin = std::make_shared<CJoinRecorder>();
    m_ptrHub->Subscribe(ptrJoin);
    // Leaves no recorder behind in the hub, so repeated calls do not pile up subscribers.
    m_ptrHub->Unsubscribe(ptrJoin);
    return ptrJoin->m_vecGroup;
}

std::vector<TMediaPacketPtr> CRecordingSink::Heads() const
{
    // The copy is made under the lock, so the caller can walk through it while the source is still
    // delivering.
    std::lock_guard<std::mutex> tLock(m_tMutex);
    return m_vecHeads;
}

std::vector<TMediaPacketPtr> CRecordingSink::Frames() const
{
    std::lock_guard<std::mutex> tLock(m_tMutex);
    return m_vecFrames;
}

std::vector<TState> CRecordingSink::States() const
{
    std::lock_guard<std::mutex> tLock(m_tMutex);
    return m_vecStates;
}

size_t CRecordingSink::Calls() const
{
    // One lock covers the three sizes, so the sum belongs to a single moment. Two equal readings
    // mean that nothing arrived in between, as the lists only grow.
    std::lock_guard<std::mutex> tLock(m_tMutex);
    return m_vecHeads.size() + m_vecFrames.size() + m_vecStates.size();
}

size_t CRecordingSink::VideoFrames() const
{
    std::lock_guard<std::mutex> tLock(m_tMutex);
    return m_uVideo;
}

bool CRecordingSink::Wait(const std::function<bool()>& fnPred, int iTimeoutMs)
{
    // The predicate runs with m_tMutex held, before the first sleep and after each wake-up, so it
    // must not call Frames, Calls or another method that locks: the mutex is not recursive. A
    // predicate that already holds returns at once, and at the timeout it is tested one last time.
    std::unique_lock<std::mutex> tLock(m_tMutex);
    return m_tCond.wait_for(tLock, std::chrono::milliseconds(iTimeoutMs), fnPred);
}

bool CRecordingSink::WaitVideoFrames(size_t uCount, int iTimeoutMs)
{
    // Reads the counter directly, because VideoFrames would lock the mutex that Wait already
    // holds.
    return Wait([&]() { return m_uVideo >= uCount; }, iTimeoutMs);
}

bool CRecordingSink::WaitState(bool bOnline, int iTimeoutMs)
{
    // Only the latest state counts. If the source went online and offline again before this thread
    // ran, a wait for online goes on. The empty check protects back().
    return Wait([&]() { return !m_vecStates.empty() && m_vecStates.back().bOnline == bOnline; }, iTimeoutMs);
}

bool ParseFrame(const TMediaPacketPtr& ptPacket, TFrame* ptFrame)
{
    // A null packet or a rejected header returns false and leaves vecPayload as it was. The null
    // test must come first, as the parser call reads through the pointer.
    if (ptPacket == nullptr ||
        ParseFrameHeader(ptPacket->vecBytes.data(), ptPacket->vecBytes.size(), &ptFrame->tHeader) != MEDIA_OK) {
        return false;
    }
    // Stepping over the header relies on the parser having checked that the packet is at least
    // that long. A packet of just a header gives an empty payload, and assign drops what an
    // earlier call left.
    ptFrame->vecPayload.assign(ptPacket->vecBytes.begin() + kFrameHeaderSize, ptPacket->vecBytes.end());
    return true;
}

std::vector<int> NalTypes(const uint8_t* pbyData, size_t uLen, bool bHevc)
{
    std::vector<int> vecTypes;
    // Adding to i instead of subtracting from uLen keeps short buffers from wrapping the unsigned
    // length. A start code at the very end, with no byte after it, is not reported, as there is no
    // type to read.
    for (size_t i = 0; i + 3 < uLen; ++i) {
        // The three-byte start code also matches inside the four-byte form 00 00 00 01, one
        // position later, so both forms are found once.
        if (pbyData[i] == 0 && pbyData[i + 1] == 0 && pbyData[i + 2] == 1) {
            const uint8_t byNal = pbyData[i + 3];
            // H.264 keeps the type in the low five bits: 0x67 gives 7. H.265 keeps it in the six
            // bits above the lowest one: 0x40 gives 32.
            vecTypes.push_back(bHevc ? (byNal >> 1) & 0x3F : byNal & 0x1F);
            // Together with the loop's own step this moves three bytes on, to the NAL header, so
            // the start code is not scanned again.
            i += 2;
        }
    }
    return vecTypes;
}


// Keeps the FFmpeg types out of the header and owns the four objects, so replacing the TImpl
// releases the whole set.
struct CVideoDecoder::TImpl {
    AVCodecContext* ptCtx = nullptr;
    AVFrame* ptFrame = nullptr;
    AVPacket* ptPacket = nullptr;
    SwsContext* ptSws = nullptr;
    ~TImpl()
    {
        // These functions accept null, so a TImpl that was never opened, or has no scaler yet, is
        // destroyed the same way.
        sws_freeContext(ptSws);
        av_packet_free(&ptPacket);
        av_frame_free(&ptFrame);
        avcodec_free_context(&ptCtx);
    }
};

// An empty TImpl lets Decode run before Open: it finds a null context and returns false.
CVideoDecoder::CVideoDecoder() : m_ptImpl(new TImpl) {}
// Has to stand after the definition of TImpl, because unique_ptr needs the complete type to delete
// it and the header only declares it.
CVideoDecoder::~CVideoDecoder() = default;

bool CVideoDecoder::Open(const TMediaPacketPtr& ptHead)
{
    TStreamHead tHead;
    if (ptHead == nullptr || ParseStreamHead(ptHead->vecBytes.data(), ptHead->vecBytes.size(), &tHead) != MEDIA_OK) {
        return false;
    }
    const AVCodec* ptCodec = avcodec_find_decoder(Pirla::CodecIdOf(tHead.byVideoCodec));
    if (ptCodec == nullptr) {
        return false;
    }
    // Frees the earlier context, frame, packet and scaler, so a second Open starts without
    // reference pictures of the old stream. The failures above return before this point and leave
    // an earlier decoder as it was.
    m_ptImpl.reset(new TImpl);
    m_ptImpl->ptCtx = avcodec_alloc_context3(ptCodec);
    // Frame threading would hold pictures back for later packets, while Decode expects the picture
    // of the packet it has just sent.
    m_ptImpl->ptCtx->thread_count = 1;
    // The decoder reads its extra data, such as H.264 parameter sets, while it opens, so this must
    // come before avcodec_open2. A failure is remembered in bExtra and keeps the codec from being
    // opened.
    const bool bExtra = Pirla::SetExtraData(m_ptImpl->ptCtx, tHead.pbyVideoExtra, tHead.uVideoExtraLen);
    m_ptImpl->ptFrame = av_frame_alloc();
    m_ptImpl->ptPacket = av_packet_alloc();
    return bExtra && avcodec_open2(m_ptImpl->ptCtx, ptCodec, nullptr) >= 0;
}

bool CVideoDecoder::Decode(const TMediaPacketPtr& ptFrame, TRgbPicture* ptPicture)
{
    TFrame tFrame;
    // Refuses a decoder that was not opened, a packet that does not parse, and sound. The order
    // matters: the frame type is read only after ParseFrame has filled the header.
    if (m_ptImpl->ptCtx == nullptr || !ParseFrame(ptFrame, &tFrame) || tFrame.tHeader.byFrameType == FRAME_A) {
        return false;
    }
    AVPacket* ptPacket = m_ptImpl->ptPacket;
    // Allocates the payload size plus the zeroed padding that FFmpeg's readers may touch past the
    // end, which the payload vector does not have.
    if (av_new_packet(ptPacket, static_cast<int>(tFrame.vecPayload.size())) < 0) {
        return false;
    }
    memcpy(ptPacket->data, tFrame.vecPayload.data(), tFrame.vecPayload.size());
    const int iSent = avcodec_send_packet(m_ptImpl->ptCtx, ptPacket);
    // The decoder holds its own reference to what it accepted, so ours is dropped whether or not
    // the send worked, and the packet can be used again by the next call.
    av_packet_unref(ptPacket);
    // A decoder that needs more input also answers with a negative value, so false can mean "no
    // picture yet" as well as an error.
    if (iSent < 0 || avcodec_receive_frame(m_ptImpl->ptCtx, m_ptImpl->ptFrame) < 0) {
        return false;
    }
    AVFrame* ptDecoded = m_ptImpl->ptFrame;
    // Gives back the same scaler while size and format stay the same, and otherwise frees it and
    // builds a new one, so the result must replace the stored pointer. Width and height are equal
    // on both sides: only the pixel format changes.
    m_ptImpl->ptSws = sws_getCachedContext(m_ptImpl->ptSws, ptDecoded->width, ptDecoded->height,
                                           static_cast<AVPixelFormat>(ptDecoded->format), ptDecoded->width,
                                           ptDecoded->height, AV_PIX_FMT_RGB24,
                                           SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                                           nullptr);
    if (m_ptImpl->ptSws == nullptr) {
        return false;
    }
    // Both sides use the BT.601 coefficients. The source range follows the decoded frame, 1 for
    // full and 0 for limited, and the RGB side is full range. The last three values are neutral:
    // brightness 0, and contrast and saturation 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(m_ptImpl->ptSws, sws_getCoefficients(SWS_CS_ITU601),
                             ptDecoded->color_range == AVCOL_RANGE_JPEG ? 1 : 0, sws_getCoefficients(SWS_CS_ITU601), 1,
                             0, 1 << 16, 1 << 16);
    ptPicture->iWidth = ptDecoded->width;
    ptPicture->iHeight = ptDecoded->height;
    // Room past the end: swscale's vector code may write a little beyond.
    ptPicture->vecPixels.assign(static_cast<size_t>(ptDecoded->width) * ptDecoded->height * 3 + 64, 0);
    uint8_t* apbyDst[4] = {ptPicture->vecPixels.data(), nullptr, nullptr, nullptr};
    // Rows are packed without padding, which is what TRgbPicture::At counts on: 352 pixels give a
    // stride of 1056 bytes.
    const int aiStride[4] = {ptDecoded->width * 3, 0, 0, 0};
    const int iRows = sws_scale(m_ptImpl->ptSws, ptDecoded->data, ptDecoded->linesize, 0, ptDecoded->height, apbyDst,
                                aiStride);
    av_frame_unref(ptDecoded);
    // A short conversion is reported as a failure, but by then ptPicture has already been
    // overwritten.
    return iRows == ptPicture->iHeight;
}

// Samples are appended to what pvecSamples already holds, and *piRate is written only when a frame
// was decoded, so the caller sets both up first. Video packets are skipped, so a mixed frame list
// may be passed.
bool DecodeAudio(const TMediaPacketPtr& ptHead, const std::vector<TMediaPacketPtr>& vecFrames,
                 std::vector<float>* pvecSamples, int* piRate)
{
    TStreamHead tHead;
    if (ptHead == nullptr || ParseStreamHead(ptHead->vecBytes.data(), ptHead->vecBytes.size(), &tHead) != MEDIA_OK) {
        return false;
    }
    const AVCodec* ptCodec = avcodec_find_decoder(Pirla::CodecIdOf(tHead.byAudioCodec));
    if (ptCodec == nullptr) {
        return false;
    }
    AVCodecContext* ptCtx = avcodec_alloc_context3(ptCodec);
    // Raw G.711 carries neither rate nor channel count, so the decoder must be told before it
    // opens. A head with zero channels is taken as mono.
    ptCtx->sample_rate = static_cast<int>(tHead.uSampleRate);
    av_channel_layout_default(&ptCtx->ch_layout, tHead.wChannels != 0 ? tHead.wChannels : 1);
    // A failure here does not return. It clears bOk, the loop then passes over the packets, and
    // the common clean-up below still runs.
    bool bOk = Pirla::SetExtraData(ptCtx, tHead.pbyAudioExtra, tHead.uAudioExtraLen) &&
               avcodec_open2(ptCtx, ptCodec, nullptr) >= 0;
    AVPacket* ptPacket = av_packet_alloc();
    AVFrame* ptFrame = av_frame_alloc();
    for (const TMediaPacketPtr& ptPacketIn : vecFrames) {
        TFrame tFrame;
        if (!bOk || !ParseFrame(ptPacketIn, &tFrame) || tFrame.tHeader.byFrameType != FRAME_A) {
            continue;
        }
        av_new_packet(ptPacket, static_cast<int>(tFrame.vecPayload.size()));
        memcpy(ptPacket->data, tFrame.vecPayload.data(), tFrame.vecPayload.size());
        // A refused packet ends the decoding and makes the result false; samples appended before
        // it stay.
        bOk = avcodec_send_packet(ptCtx, ptPacket) >= 0;
        av_packet_unref(ptPacket);
        // One packet may give no frame or several, so the decoder is emptied before the next send.
        // The negative answer that ends this loop is the normal end and does not touch bOk.
        while (bOk && avcodec_receive_frame(ptCtx, ptFrame) >= 0) {
            for (int i = 0; i < ptFrame->nb_samples; ++i) {
                // Both sample kinds end on the same scale: 16-bit values are divided by 32768, so
                // 16384 becomes 0.5 and -32768 becomes -1.0. Frames in another format add no
                // samples.
                if (ptFrame->format == AV_SAMPLE_FMT_FLTP || ptFrame->format == AV_SAMPLE_FMT_FLT) {
                    pvecSamples->push_back(reinterpret_cast<const float*>(ptFrame->data[0])[i]);
                } else if (ptFrame->format == AV_SAMPLE_FMT_S16) {
                    pvecSamples->push_back(static_cast<float>(reinterpret_cast<const int16_t*>(ptFrame->data[0])[i]) /
                                           32768.0f);
                }
            }
            *piRate = ptFrame->sample_rate;
            av_frame_unref(ptFrame);
        }
    }
    av_frame_free(&ptFrame);
    av_packet_free(&ptPacket);
    avcodec_free_context(&ptCtx);
    return bOk;
}

bool NearColour(const uint8_t* pbyPixel, uint32_t uRgb, int iTolerance)
{
    const int aiWant[3] = {static_cast<int>((uRgb >> 16) & 0xFF), static_cast<int>((uRgb >> 8) & 0xFF),
                           static_cast<int>(uRgb & 0xFF)};
    for (int c = 0; c < 3; ++c) {
        // The limit itself still passes: for a wanted 0xE0, which is 224, a tolerance of 12
        // accepts 212 to 236. The casts to int let the difference go below zero.
        if (abs(static_cast<int>(pbyPixel[c]) - aiWant[c]) > iTolerance) {
            return false;
        }
    }
    return true;
}

uint64_t ReadFrameNumber(const TRgbPicture& tPicture)
{
    const Kavra::Relay::TTestPictureLayout tLayout = Kavra::Relay::TestPictureLayout(tPicture.iWidth, tPicture.iHeight);
    const int y = (tLayout.iCodeTop + tLayout.iCodeBottom) / 2;
    uint64_t uNumber = 0;
    for (int i = 0; i < Kavra::Relay::kCodeBits; ++i) {
        // Samples the middle of the block, as lossy coding and chroma scaling blur its edges.
        const int x = i * tLayout.iCodeBlockWidth + tLayout.iCodeBlockWidth / 2;
        // The leftmost block is the highest bit, and a green value above 128 reads as one. Bright,
        // dark, bright builds up 1, 2, 5.
        uNumber = (uNumber << 1) | (tPicture.At(x, y)[1] > 128 ? 1u : 0u);
    }
    return uNumber;
}

std::string WriteMediaFile(const std::string& strPath, const TMediaPacketPtr& ptHead,
                           const std::vector<TMediaPacketPtr>& vecFrames,
                           const std::function<void(size_t, std::vector<uint8_t>&)>& fnEditVideo)
{
    TStreamHead tHead;
    if (ptHead == nullptr || ParseStreamHead(ptHead->vecBytes.data(), ptHead->vecBytes.size(), &tHead) != MEDIA_OK) {
        return "no head";
    }
    AVFormatContext* ptOut = nullptr;
    if (avformat_alloc_output_context2(&ptOut, nullptr, nullptr, strPath.c_str()) < 0 || ptOut == nullptr) {
        return "no muxer for " + strPath;
    }
    // The muxer context later frees extradata with FFmpeg's allocator, so it must come from
    // av_mallocz; the zeroed padding is for readers that run past the end. Empty extra data leaves
    // the pointer null.
    auto fnExtra = [](AVCodecParameters* ptPar, const uint8_t* pbyExtra, uint32_t uLen) {
        if (uLen > 0) {
            ptPar->extradata = static_cast<uint8_t*>(av_mallocz(uLen + AV_INPUT_BUFFER_PADDING_SIZE));
            memcpy(ptPar->extradata, pbyExtra, uLen);
            ptPar->extradata_size = static_cast<int>(uLen);
        }
    };
    AVStream* ptVideo = avformat_new_stream(ptOut, nullptr);
    ptVideo->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    ptVideo->codecpar->codec_id = Pirla::CodecIdOf(tHead.byVideoCodec);
    ptVideo->codecpar->width = tHead.wWidth;
    ptVideo->codecpar->height = tHead.wHeight;
    fnExtra(ptVideo->codecpar, tHead.pbyVideoExtra, tHead.uVideoExtraLen);
    // This is a request: avformat_write_header may choose another time base, so the loop below
    // reads it from the stream again.
    ptVideo->time_base = AVRational{1, 90000};
    // The head counts in thousandths, so 25000 becomes 25000/1000, or 25 frames a second. Zero
    // leaves the rate unset.
    if (tHead.uFrameRateMilli != 0) {
        ptVideo->avg_frame_rate = AVRational{static_cast<int>(tHead.uFrameRateMilli), 1000};
    }
    AVStream* ptAudio = nullptr;
    if (tHead.byAudioCodec != CODEC_NONE) {
        ptAudio = avformat_new_stream(ptOut, nullptr);
        ptAudio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        ptAudio->codecpar->codec_id = Pirla::CodecIdOf(tHead.byAudioCodec);
        ptAudio->codecpar->sample_rate = static_cast<int>(tHead.uSampleRate);
        av_channel_layout_default(&ptAudio->codecpar->ch_layout, tHead.wChannels);
        // An AAC frame holds 1024 samples per channel. The other branch describes one byte per
        // sample, as in G.711, where a block is one byte for each channel.
        if (tHead.byAudioCodec == CODEC_AAC) {
            ptAudio->codecpar->frame_size = 1024;
        } else {
            ptAudio->codecpar->bits_per_coded_sample = 8;
            ptAudio->codecpar->block_align = tHead.wChannels;
        }
        fnExtra(ptAudio->codecpar, tHead.pbyAudioExtra, tHead.uAudioExtraLen);
        ptAudio->time_base = AVRational{1, static_cast<int>(tHead.uSampleRate)};
    }
    std::string strError;
    if (avio_open(&ptOut->pb, strPath.c_str(), AVIO_FLAG_WRITE) < 0) {
        strError = "cannot write " + strPath;
    } else if (avformat_write_header(ptOut, nullptr) < 0) {
        strError = "cannot write the header";
    }
    AVPacket* ptPacket = av_packet_alloc();
    uint64_t uFirst = 0;
    bool bFirst = true;
    size_t uVideo = 0;
    for (const TMediaPacketPtr& ptFramePacket : vecFrames) {
        TFrame tFrame;
        // After the first error the remaining frames are passed over, so that error is the one
        // returned. A packet that does not parse is left out without an error.
        if (!strError.empty() || !ParseFrame(ptFramePacket, &tFrame)) {
            continue;
        }
        const bool bAudio = tFrame.tHeader.byFrameType == FRAME_A;
        if (!bAudio && fnEditVideo) {
            // The editor works on tFrame's own copy, so the recorded packet stays as it was. It
            // may also change the length, since the size is read afterwards.
            fnEditVideo(uVideo++, tFrame.vecPayload);
        }
        if (bFirst && bAudio) {
            continue;  // the file starts with the first video frame
        }
        if (bAudio && ptAudio == nullptr) {
            continue;
        }
        if (bFirst) {
            uFirst = tFrame.tHeader.uTimestamp;
            bFirst = false;
        }
        // Sound may follow the first video frame in the list and still be stamped earlier. The
        // unsigned subtraction below would then wrap to a huge time.
        if (tFrame.tHeader.uTimestamp < uFirst) {
            continue;
        }
        AVStream* ptStream = bAudio ? ptAudio : ptVideo;
        av_new_packet(ptPacket, static_cast<int>(tFrame.vecPayload.size()));
        memcpy(ptPacket->data, tFrame.vecPayload.data(), tFrame.vecPayload.size());
        ptPacket->stream_index = ptStream->index;
        // Converts microseconds to stream ticks: 40000 becomes 3600 at 1/90000. Equal pts and dts
        // assume that frames are shown in the order they are decoded.
        ptPacket->pts = ptPacket->dts = av_rescale_q(static_cast<int64_t>(tFrame.tHeader.uTimestamp - uFirst),
                                                     AVRational{1, 1000000}, ptStream->time_base);
        ptPacket->flags = (tFrame.tHeader.byFrameType == FRAME_I || bAudio) ? AV_PKT_FLAG_KEY : 0;
        if (av_interleaved_write_frame(ptOut, ptPacket) < 0) {
            strError = "cannot write a frame";
        }
        av_packet_unref(ptPacket);
    }
    // The trailer needs a written header, so it is left out after an error. Some containers, MP4
    // among them, store their index at this point.
    if (strError.empty() && av_write_trailer(ptOut) < 0) {
        strError = "cannot write the trailer";
    }
    av_packet_free(&ptPacket);
    // pb is still null when the file could not be opened. Freeing the context does not close the
    // file, so this has to come first.
    if (ptOut->pb != nullptr) {
        avio_closep(&ptOut->pb);
    }
    avformat_free_context(ptOut);
    return strError;
}

std::string WriteEncodedFile(const std::string& strPath, const char* szEncoder, int iWidth, int iHeight,
                             int iFrames, int iGop)
{
    const AVCodec* ptCodec = avcodec_find_encoder_by_name(szEncoder);
    if (ptCodec == nullptr) {
        return std::string("no encoder ") + szEncoder;
    }
    AVFormatContext* ptOut = nullptr;
    if (avformat_alloc_output_context2(&ptOut, nullptr, nullptr, strPath.c_str()) < 0 || ptOut == nullptr) {
        return "no muxer for " + strPath;
    }
    AVCodecContext* ptCtx = avcodec_alloc_context3(ptCodec);
    ptCtx->width = iWidth;
    ptCtx->height = iHeight;
    // One tick is one frame, which is why the loop below can use the frame number as pts.
    ptCtx->time_base = AVRational{1, 25};
    ptCtx->framerate = AVRational{25, 1};
    ptCtx->gop_size = iGop;
    ptCtx->max_b_frames = 0;
    ptCtx->pix_fmt = ptCodec->id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    // The flag makes the encoder work at a constant quantiser, here 4, given in FFmpeg's lambda
    // units.
    ptCtx->flags |= AV_CODEC_FLAG_QSCALE;
    ptCtx->global_quality = FF_QP2LAMBDA * 4;
    // Containers such as MP4 want the codec headers once, in the extra data. The flag must be set
    // before the encoder opens, as it builds them there, and the parameters are copied only after
    // that.
    if ((ptOut->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        ptCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    std::string strError;
    AVStream* ptStream = avformat_new_stream(ptOut, nullptr);
    if (avcodec_open2(ptCtx, ptCodec, nullptr) < 0 || avcodec_parameters_from_context(ptStream->codecpar, ptCtx) < 0) {
        strError = std::string("cannot open ") + szEncoder;
    }
    ptStream->time_base = ptCtx->time_base;
    if (strError.empty() && avio_open(&ptOut->pb, strPath.c_str(), AVIO_FLAG_WRITE) < 0) {
        strError = "cannot write " + strPath;
    }
    if (strError.empty() && avformat_write_header(ptOut, nullptr) < 0) {
        strError = "cannot write the header";
    }
    AVFrame* ptFrame = av_frame_alloc();
    AVPacket* ptPacket = av_packet_alloc();
    ptFrame->width = iWidth;
    ptFrame->height = iHeight;
    ptFrame->format = ptCtx->pix_fmt;
    av_frame_get_buffer(ptFrame, 0);
    auto fnDrain = [&]() {
        while (strError.empty() && avcodec_receive_packet(ptCtx, ptPacket) >= 0) {
            // The muxer may have replaced the 1/25 time base when it wrote the header. With
            // 1/12800, for example, one frame becomes 512 ticks.
            av_packet_rescale_ts(ptPacket, ptCtx->time_base, ptStream->time_base);
            ptPacket->stream_index = 0;
            if (av_interleaved_write_frame(ptOut, ptPacket) < 0) {
                strError = "cannot write a frame";
            }
            av_packet_unref(ptPacket);
        }
    };
    for (int i = 0; strError.empty() && i < iFrames; ++i) {
        // The encoder may still refer to the last picture's buffer; this gives the frame its own
        // copy in that case, so drawing does not change a picture already sent.
        av_frame_make_writable(ptFrame);
        for (int y = 0; y < iHeight; ++y) {
            // Draws four horizontal bands that brighten by one level a frame and wrap within 40 to
            // 219. With a height of 100, row 30 is in band 1: grey 90 in frame 0 and 95 in frame
            // 5.
            memset(ptFrame->data[0] + y * ptFrame->linesize[0], 40 + ((y * 4 / iHeight) * 50 + i) % 180, iWidth);
        }
        for (int p = 1; p <= 2; ++p) {
            for (int y = 0; y < iHeight / 2; ++y) {
                // 128 is neutral chroma, so the picture stays grey. The planes have half the width
                // and height in 4:2:0.
                memset(ptFrame->data[p] + y * ptFrame->linesize[p], 128, iWidth / 2);
            }
        }
        ptFrame->pts = i;
        if (avcodec_send_frame(ptCtx, ptFrame) < 0) {
            strError = "cannot encode";
        }
        fnDrain();
    }
    // A null frame tells the encoder that the input has ended, so that packets it still holds come
    // out in the drain below.
    avcodec_send_frame(ptCtx, nullptr);
    fnDrain();
    if (strError.empty() && av_write_trailer(ptOut) < 0) {
        strError = "cannot write the trailer";
    }
    av_packet_free(&ptPacket);
    av_frame_free(&ptFrame);
    avcodec_free_context(&ptCtx);
    if (ptOut->pb != nullptr) {
        avio_closep(&ptOut->pb);
    }
    avformat_free_context(ptOut);
    return strError;
}

bool RecordTestCamera(const Kavra::Relay::TSourceConfig& tConfig, size_t uVideoFrames, CRecordingSink* ptSink)
{
    std::unique_ptr<Kavra::Relay::ISource> ptSource = Kavra::Relay::CreateSource(tConfig, *ptSink);
    std::string strError;
    if (!ptSource->Start(strError)) {
        return false;
    }
    // The source runs on until Stop, so the sink may hold more frames than were asked for.
    // Stopping before the return also means that the caller reads a finished recording.
    const bool bOk = ptSink->WaitVideoFrames(uVideoFrames);
    ptSource->Stop();
    return bOk;
}

}  // namespace SourceTest

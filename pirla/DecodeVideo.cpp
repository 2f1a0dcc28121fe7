// SPDX-License-Identifier: Apache-2.0
#include "pirla/DecodeVideo.h"

#include <string.h>

#include <chrono>
#include <new>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "pirla/AudioDecoder.h"
#include "pirla/AudioOut.h"
#include "pirla/Capture.h"
#include "pirla/Renderer.h"
#include "pirla/VideoDecoder.h"
#include "pirla/VideoOut.h"
#include "proto/media/MediaFormat.h"

namespace Pirla {

using namespace Kavra::Proto::Media;

// What the decoder's thread owns. Made and destroyed on that thread, so the
// display connection and the audio device are used by one thread only.
struct CDecodeVideo::TWorker {
    // The head in force on the thread. It can lag behind the input side's m_byInputVideoCodec and
    // m_byInputAudioCodec until Run takes the pending head.
    THeadConfig tHead;
    CVideoDecoder tVideo;
    CAudioDecoder tAudio;
    CAudioOut tAudioOut;
    // Made when the first picture with a window to go to arrives; a decoder without a window never
    // makes one.
    std::unique_ptr<CRenderer> ptrRenderer;
    // While true, packets other than key frames are dropped. A new head, a flush or a packet the
    // codec refused sets it.
    bool bVideoWaitKey = true;
    uint8_t byFailedVideoCodec = 0;  // a codec that would not open with the current head
    bool bAudioOutFailed = false;    // no audio device: try again only when sound is asked for again
    // The presentation clock: the picture with timestamp iAnchorPts was (or is
    // to be) shown at tAnchorWall.
    bool bAnchored = false;
    // In microseconds, the unit PaceToTimestamp takes timestamps to be in.
    int64_t iAnchorPts = 0;
    std::chrono::steady_clock::time_point tAnchorWall;
};

namespace {
// Smoothing of pictures shown in a window. While no more than this many
// pictures wait, each is shown at its time; with more waiting the player is
// behind and shows them at once, so live view never builds up delay.
const size_t kSmoothingDepth = 2;
// A picture due further ahead than this, or later than kMaxLate, restarts the
// presentation clock (a jump in the producer's clock, or a stall).
const std::chrono::milliseconds kMaxEarly(300);
// A picture 150 ms late is shown at once and the clock stays as it is; one 250 ms late also moves
// the clock.
const std::chrono::milliseconds kMaxLate(200);
}  // namespace

// The backlog limit comes in milliseconds and goes to the queue in microseconds, the unit of
// iArrivalUs: 500 becomes 500000. No thread is started here; Start does that, so that a failure
// can be returned.
CDecodeVideo::CDecodeVideo(IDecodeCreator* ptCreator, uint32_t uStreamKind, const TDecoderOptions& tOptions)
    : m_ptCreator(ptCreator), m_uStreamKind(uStreamKind), m_tOptions(tOptions),
      m_tVideo(tOptions.uMaxVideoPackets, tOptions.uMaxVideoBytes, static_cast<int64_t>(tOptions.uMaxBacklogMs) * 1000),
      m_bHaveInputHead(false), m_byInputVideoCodec(0),
      m_byInputAudioCodec(0), m_bHaveVideoSequence(false), m_uVideoSequence(0), m_bFlushPending(false),
      m_bVolumeChanged(false), m_bPaused(false), m_bStop(false), m_bBusy(false), m_ptOut(nullptr), m_bStarted(false),
      m_ptLastPicture(nullptr), m_iVolume(0), m_bUsedShm(false), m_iVideoThreads(0), m_uPacketsIn(0),
      m_uFramesDecoded(0), m_uFramesDrawn(0), m_uDropped(0), m_uMalformed(0), m_uAudioFrames(0)
{
}

// The thread is stopped first because OnPicture uses both the output and the last picture, which
// are let go after it.
CDecodeVideo::~CDecodeVideo()
{
    StopDecode();
    if (m_ptOut != nullptr) {
        m_ptOut->Release();
        m_ptOut = nullptr;
    }
    av_frame_free(&m_ptLastPicture);
}

// A second call returns true without making another thread. std::thread reports failure by
// throwing, which is turned into false here. Holding m_mtxStop keeps StopDecode from looking at
// m_tThread while it is being assigned.
bool CDecodeVideo::Start()
{
    std::lock_guard<std::mutex> tStop(m_mtxStop);
    if (m_bStarted) {
        return true;
    }
    try {
        m_tThread = std::thread(&CDecodeVideo::Run, this);
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_bStarted = true;
    return true;
}

uint32_t CDecodeVideo::GetStreamKind()
{
    return m_uStreamKind;
}

IDecodeCreator* CDecodeVideo::GetCreator()
{
    return m_ptCreator;
}

// The new output is acquired before the old one is given up, so a pointer that Acquire rejects
// leaves the current output attached. The old one is released after m_mtx is let go. A picture
// being drawn at that moment is not disturbed, as OnPicture holds a reference of its own.
int CDecodeVideo::AttachOutput(IVideoOut* ptOut)
{
    CVideoOut* ptOur = nullptr;
    if (ptOut != nullptr) {
        ptOur = CVideoOut::Acquire(ptOut);
        if (ptOur == nullptr) {
            return -1;
        }
    }
    CVideoOut* ptOld = nullptr;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        ptOld = m_ptOut;
        m_ptOut = ptOur;
    }
    if (ptOld != nullptr) {
        ptOld->Release();
    }
    return 0;
}

int CDecodeVideo::DetachOutput()
{
    return AttachOutput(nullptr);
}

int CDecodeVideo::Pause(int bPause)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    // Only the change from running to paused empties the queues; a repeated pause finds nothing to
    // do. Packets that arrive during the pause are turned away in InputData.
    if (bPause != 0 && !m_bPaused) {
        CountDropped(m_tVideo.Clear() + m_dqAudio.size());
        m_dqAudio.clear();
    }
    // Clear() left the queue waiting for a key frame: resuming starts there.
    m_bPaused = bPause != 0;
    return 0;
}

// The counters are read one after another while the thread goes on, so they need not belong to the
// same instant. Only the backlog count lives in the queue and needs m_mtx.
int CDecodeVideo::GetStats(TPirlaStats* ptStats)
{
    if (ptStats == nullptr) {
        return -1;
    }
    ptStats->uPacketsIn = m_uPacketsIn.load();
    ptStats->uFramesDecoded = m_uFramesDecoded.load();
    ptStats->uFramesDrawn = m_uFramesDrawn.load();
    ptStats->uDropped = m_uDropped.load();
    ptStats->uMalformed = m_uMalformed.load();
    ptStats->uAudioFrames = m_uAudioFrames.load();
    std::lock_guard<std::mutex> tLock(m_mtx);
    ptStats->uDroppedBacklog = m_tVideo.BacklogDropped();
    return 0;
}

int CDecodeVideo::InputHead(const char* szTag, const unsigned char* pbyHead, uint32_t uLen)
{
    // Four bytes of the tag are compared, so it needs no terminating zero but must have four
    // readable bytes. A null head is accepted here only with length 0.
    if (szTag == nullptr || memcmp(szTag, "REAL", 4) != 0 || (pbyHead == nullptr && uLen != 0)) {
        CountMalformed();
        return -1;
    }
    return SubmitHead(pbyHead, uLen);
}

// Parsing and copying are done before m_mtx is taken, so the thread and other callers are held up
// only for the swap. Returns 0 when the head is taken or merely repeats the current one, and -1
// when it is malformed, memory runs out or the decoder has stopped.
int CDecodeVideo::SubmitHead(const unsigned char* pbyHead, uint32_t uLen)
{
    TStreamHead tParsed;
    if (ParseStreamHead(pbyHead, uLen, &tParsed) != MEDIA_OK) {
        CountMalformed();
        return -1;
    }
    std::unique_ptr<THeadConfig> ptrHead(new (std::nothrow) THeadConfig);
    if (!ptrHead) {
        return -1;
    }
    std::vector<uint8_t> vecBytes;
    try {
        // The extra data is copied because the thread reads it after this call has returned and
        // the caller has its buffer back.
        ptrHead->vecVideoExtra.assign(tParsed.pbyVideoExtra, tParsed.pbyVideoExtra + tParsed.uVideoExtraLen);
        ptrHead->vecAudioExtra.assign(tParsed.pbyAudioExtra, tParsed.pbyAudioExtra + tParsed.uAudioExtraLen);
        // The empty head's 4 bytes and no bytes are the same head.
        if (uLen > 4) {
            vecBytes.assign(pbyHead, pbyHead + uLen);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    ptrHead->byVideoCodec = tParsed.byVideoCodec;
    ptrHead->byAudioCodec = tParsed.byAudioCodec;
    ptrHead->wWidth = tParsed.wWidth;
    ptrHead->wHeight = tParsed.wHeight;
    ptrHead->wChannels = tParsed.wChannels;
    ptrHead->uSampleRate = tParsed.uSampleRate;

    std::lock_guard<std::mutex> tLock(m_mtx);
    if (m_bStop) {
        return -1;
    }
    // The flag is needed beside the bytes: an empty head is stored as no bytes, just like the
    // initial state, and without the flag the first empty head would pass for a repeat.
    if (m_bHaveInputHead && vecBytes == m_vecInputHead) {
        return 0;  // the stream repeats its head: nothing changes
    }
    // A new head starts a new stream: what waits belongs to the old one.
    CountDropped(m_tVideo.Clear() + m_dqAudio.size());
    m_dqAudio.clear();
    m_vecInputHead.swap(vecBytes);
    m_bHaveInputHead = true;
    // Set here and not by the thread, so that the very next InputData call is checked against the
    // new head.
    m_byInputVideoCodec = ptrHead->byVideoCodec;
    m_byInputAudioCodec = ptrHead->byAudioCodec;
    // The new stream's numbering has nothing to do with the old one, so its first frame is not
    // compared with the last number seen.
    m_bHaveVideoSequence = false;
    // A head the thread has not taken yet is replaced; only the newest counts.
    m_ptrPendingHead = std::move(ptrHead);
    m_cvWork.notify_one();
    return 0;
}

// Returns 0 when the packet is queued, -1 when it is malformed or does not fit the head, -2 when
// it is dropped (paused, no memory or refused by the queue) and -3 after a stop. A packet tagged
// as a head gets SubmitHead's result instead.
int CDecodeVideo::InputData(const unsigned char* pbyData, uint32_t uLen, const uint32_t* puFrame, int iReserved)
{
    (void)iReserved;
    m_uPacketsIn.fetch_add(1, std::memory_order_relaxed);
    if (pbyData == nullptr) {
        CountMalformed();
        return -1;
    }
    if (puFrame != nullptr && *puFrame == kTagHead) {
        // A later head: the 4 bytes "HEAD" alone are the empty head.
        return SubmitHead(pbyData, uLen);
    }
    TFrameHeader tHeader;
    if (ParseFrameHeader(pbyData, uLen, &tHeader) != MEDIA_OK ||
        (puFrame != nullptr && *puFrame != TagOfFrameType(tHeader.byFrameType))) {
        CountMalformed();
        return -1;
    }
    // A video frame that names a picture over the limit goes no further; the
    // codec holds the others to the limit by the size their bitstream says.
    const TPictureLimit& tLimit = m_tOptions.tPictureLimit;
    // Audio is left out because its wWidth carries the channel count. The product is formed in 64
    // bits: 65535 by 65535 gives 4294836225, more than an int holds.
    if (tHeader.byFrameType != FRAME_A &&
        (tHeader.wWidth > tLimit.uMaxWidth || tHeader.wHeight > tLimit.uMaxHeight ||
         static_cast<uint64_t>(tHeader.wWidth) * tHeader.wHeight > tLimit.uMaxPixels)) {
        CountMalformed();
        return -1;
    }
    // The copy is made before the lock is taken, so other callers do not wait for it.
    TQueuedPacket tPacket;
    tPacket.ptrPacket.reset(av_packet_alloc());
    // av_new_packet also adds the zeroed padding behind the payload that FFmpeg's bitstream
    // readers may read into.
    if (!tPacket.ptrPacket || av_new_packet(tPacket.ptrPacket.get(), static_cast<int>(tHeader.uPayloadLen)) < 0) {
        CountDropped(1);
        return -2;
    }
    AVPacket* ptPacket = tPacket.ptrPacket.get();
    memcpy(ptPacket->data, pbyData + kFrameHeaderSize, tHeader.uPayloadLen);
    // Clearing the top bit keeps the timestamp from turning negative: 0x8000000000000005 becomes
    // 5. Otherwise 0x8000000000000000 would be AV_NOPTS_VALUE and mean no timestamp at all.
    ptPacket->pts = static_cast<int64_t>(tHeader.uTimestamp & 0x7FFFFFFFFFFFFFFFull);
    ptPacket->dts = AV_NOPTS_VALUE;
    if (tHeader.byFrameType == FRAME_I) {
        ptPacket->flags |= AV_PKT_FLAG_KEY;
    }
    tPacket.byFrameType = tHeader.byFrameType;
    tPacket.byCodec = tHeader.byCodec;
    tPacket.wWidth = tHeader.wWidth;
    tPacket.wHeight = tHeader.wHeight;
    tPacket.uRate = tHeader.uRate;
    // Taken from the steady clock, so a change of the system time does not make packets look older
    // or newer.
    tPacket.iArrivalUs = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    const bool bAudio = tHeader.byFrameType == FRAME_A;

    std::lock_guard<std::mutex> tLock(m_mtx);
    if (m_bStop) {
        return -3;
    }
    // A head that names a codec binds the frames to it.
    const uint8_t byHeadCodec = bAudio ? m_byInputAudioCodec : m_byInputVideoCodec;
    if (byHeadCodec != CODEC_NONE && byHeadCodec != tHeader.byCodec) {
        CountMalformed();
        return -1;
    }
    if (m_bPaused) {
        CountDropped(1);
        return -2;
    }
    if (bAudio) {
        // The oldest packet makes room for the new one: with a limit of 50 and 50 waiting, one is
        // dropped and the new one goes in, so the sound kept is the latest.
        if (m_dqAudio.size() >= m_tOptions.uMaxAudioPackets) {
            m_dqAudio.pop_front();
            CountDropped(1);
        }
        try {
            m_dqAudio.push_back(std::move(tPacket));
        } catch (const std::bad_alloc&) {
            CountDropped(1);
            return -2;
        }
        m_cvWork.notify_one();
        return 0;
    }
    // A frame missing before this one breaks the references of its group:
    // everything up to the next key frame is dropped.
    const bool bContinues = !m_bHaveVideoSequence || (tHeader.byFlags & FLAG_DISCONTINUITY) != 0 ||
                            tHeader.uSequence == m_uVideoSequence + 1u;
    // After number 7, an 8 continues and a 9 does not, unless it carries FLAG_DISCONTINUITY. A key
    // frame may follow a gap, as it needs no earlier picture.
    if (!bContinues && tHeader.byFrameType != FRAME_I) {
        m_tVideo.RequireKeyFrame();
    }
    // Remembered whether or not the queue takes the packet, so one gap is not noticed again at
    // each frame after it.
    m_bHaveVideoSequence = true;
    m_uVideoSequence = tHeader.uSequence;
    bool bQueued = false;
    CountDropped(m_tVideo.Push(std::move(tPacket), &bQueued));  // counts this packet when it did not go in
    m_cvWork.notify_one();
    return bQueued ? 0 : -2;
}

// m_mtxStop is held through the join, so a second caller returns only once the first has finished.
// Packets thrown away here are not added to the dropped count.
int CDecodeVideo::StopDecode()
{
    std::lock_guard<std::mutex> tStop(m_mtxStop);
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (m_bStop && !m_tThread.joinable()) {
            return 0;
        }
        // Set under m_mtx, so that Run cannot miss it between testing its condition and going to
        // sleep.
        m_bStop = true;
        m_tVideo.Clear();
        m_dqAudio.clear();
        m_ptrPendingHead.reset();
    }
    m_cvWork.notify_all();
    // A thread cannot join itself. When the call comes from the decoder's own thread it only asks
    // for the stop, and the thread stays joinable for a later call from elsewhere.
    if (m_tThread.joinable() && m_tThread.get_id() != std::this_thread::get_id()) {
        m_tThread.join();
    }
    return 0;
}

// Empties the queues at once but leaves the codec to the thread that owns it: m_bFlushPending
// makes Run flush it before the next packet.
int CDecodeVideo::Flush()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    if (m_bStop) {
        return -1;
    }
    CountDropped(m_tVideo.Clear() + m_dqAudio.size());
    m_dqAudio.clear();
    m_bFlushPending = true;
    m_cvWork.notify_one();
    return 0;
}

int CDecodeVideo::GetPictureSize(int* piWidth, int* piHeight)
{
    if (piWidth == nullptr || piHeight == nullptr) {
        return -1;
    }
    // The lock keeps OnPicture from replacing the picture between the reading of its width and its
    // height.
    std::lock_guard<std::mutex> tLock(m_mtxPicture);
    if (m_ptLastPicture == nullptr) {
        return -1;
    }
    *piWidth = m_ptLastPicture->width;
    *piHeight = m_ptLastPicture->height;
    return 0;
}

int CDecodeVideo::SetVolume(int iVolume)
{
    if (iVolume < 0 || iVolume > 100) {
        return -1;
    }
    // Stored before the flag is raised, so the thread that sees the flag reads the new value. The
    // flag wakes it even when no audio arrives, which lets volume 0 silence what is already queued
    // in the device.
    m_iVolume.store(iVolume);
    std::lock_guard<std::mutex> tLock(m_mtx);
    m_bVolumeChanged = true;
    m_cvWork.notify_one();
    return 0;
}

int CDecodeVideo::GetVolume()
{
    return m_iVolume.load();
}

int CDecodeVideo::CaptureImage(const char* szFileName)
{
    if (CaptureFormatOf(szFileName) == FORMAT_NONE) {
        return CAPTURE_BAD_NAME;
    }
    AVFrame* ptPicture = av_frame_alloc();
    if (ptPicture == nullptr) {
        return CAPTURE_ENCODE_FAILED;
    }
    {
        std::lock_guard<std::mutex> tLock(m_mtxPicture);
        if (m_ptLastPicture == nullptr) {
            av_frame_free(&ptPicture);
            return CAPTURE_NO_PICTURE;
        }
        // Adds a reference to the picture's buffers and copies no pixels, so the lock is held only
        // briefly. The buffers stay alive even when OnPicture replaces the last picture during the
        // encoding.
        if (av_frame_ref(ptPicture, m_ptLastPicture) < 0) {
            av_frame_free(&ptPicture);
            return CAPTURE_ENCODE_FAILED;
        }
    }
    // Encoding runs on the caller's thread, without holding the picture.
    const int iResult = CaptureToFile(ptPicture, szFileName);
    av_frame_free(&ptPicture);
    return iResult;
}

// Returns false only on a timeout; a stopped decoder counts as idle. m_bBusy covers the packet
// that has left its queue but is still being decoded.
bool CDecodeVideo::WaitIdle(int iTimeoutMs)
{
    std::unique_lock<std::mutex> tLock(m_mtx);
    return m_cvIdle.wait_for(tLock, std::chrono::milliseconds(iTimeoutMs), [this]() {
        return m_bStop || (!m_bBusy && !m_ptrPendingHead && !m_bFlushPending && !m_bVolumeChanged &&
                           m_dqAudio.empty() && m_tVideo.Empty());
    });
}

// The thread's loop. Each round takes one thing, in fixed order: stop, new head, flush, volume
// change, audio packet, video packet. The lock is let go before the work itself, so callers can go
// on queueing meanwhile.
void CDecodeVideo::Run()
{
    std::unique_ptr<TWorker> ptrWorker(new (std::nothrow) TWorker);
    if (!ptrWorker) {
        return;
    }
    TWorker& tWorker = *ptrWorker;
    for (;;) {
        TQueuedPacket tPacket;
        bool bAudio = false;
        {
            std::unique_lock<std::mutex> tLock(m_mtx);
            // The work of the previous round is done. Waiters in WaitIdle are woken even if more
            // is queued, since they test the whole condition again.
            if (m_bBusy) {
                m_bBusy = false;
                m_cvIdle.notify_all();
            }
            m_cvWork.wait(tLock, [this]() {
                return m_bStop || m_ptrPendingHead || m_bFlushPending || m_bVolumeChanged || !m_dqAudio.empty() ||
                       !m_tVideo.Empty();
            });
            if (m_bStop) {
                break;
            }
            // Set under the same lock that takes the work out, so WaitIdle cannot find empty
            // queues while a packet is in hand.
            m_bBusy = true;
            // The head goes before the packets: SubmitHead emptied the queues when it set the
            // head, so what waits now came after it and must be decoded with it.
            if (m_ptrPendingHead) {
                std::unique_ptr<THeadConfig> ptrHead = std::move(m_ptrPendingHead);
                tLock.unlock();
                tWorker.tHead = std::move(*ptrHead);
                tWorker.tVideo.Close();
                tWorker.tAudio.Close();
                tWorker.bVideoWaitKey = true;
                // A codec that failed may open with the new head's extra data, so it gets another
                // chance.
                tWorker.byFailedVideoCodec = 0;
                m_iVideoThreads.store(0);
                // A head that names the codec (and the size that sets the
                // thread count) opens it now, so the first key frame decodes
                // without waiting for the codec's set-up.
                if (tWorker.tHead.wWidth != 0 || m_tOptions.iThreads > 0) {
                    // The zeros leave the size to the head. The result is not needed: a head
                    // without a codec waits for the first key frame, and a codec that fails is
                    // noted in byFailedVideoCodec.
                    OpenVideoDecoder(tWorker, tWorker.tHead.byVideoCodec, 0, 0);
                }
                continue;
            }
            if (m_bFlushPending) {
                m_bFlushPending = false;
                tLock.unlock();
                // Drops what the codec still holds. Later frames could refer to those pictures, so
                // decoding resumes at a key frame.
                tWorker.tVideo.Flush();
                tWorker.bVideoWaitKey = true;
                continue;
            }
            if (m_bVolumeChanged) {
                m_bVolumeChanged = false;
                tLock.unlock();
                // The only place that allows the audio device to be tried again after it failed to
                // open.
                tWorker.bAudioOutFailed = false;
                ApplyVolume(tWorker);
                continue;
            }
            // Video packets wait as long as there are audio packets.
            if (!m_dqAudio.empty()) {
                tPacket = std::move(m_dqAudio.front());
                m_dqAudio.pop_front();
                bAudio = true;
            } else {
                m_tVideo.Pop(&tPacket);
            }
        }
        if (m_tOptions.fnBeforePacket) {
            m_tOptions.fnBeforePacket();
        }
        if (bAudio) {
            DecodeAudioPacket(tWorker, tPacket);
        } else {
            DecodeVideoPacket(tWorker, tPacket);
        }
    }
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_bBusy = false;
    }
    m_cvIdle.notify_all();
    // The display connection and the audio device close on this thread.
    if (tWorker.ptrRenderer) {
        tWorker.ptrRenderer->Reset();
    }
    // Closing calls into SDL, so it has to come before this thread's SDL state is released.
    tWorker.tAudioOut.Close();
    CAudioOut::ReleaseThreadState();
}

// A packet reaches the codec only after two checks: the right codec must be open, and a key frame
// must have come since the last break. The codec named by the head wins over the one in the
// packet.
void CDecodeVideo::DecodeVideoPacket(TWorker& tWorker, TQueuedPacket& tPacket)
{
    if (!tPacket.ptrPacket) {
        return;
    }
    const THeadConfig& tHead = tWorker.tHead;
    const uint8_t byCodec = tHead.byVideoCodec != CODEC_NONE ? tHead.byVideoCodec : tPacket.byCodec;
    if (!tWorker.tVideo.IsOpen() || tWorker.tVideo.Codec() != byCodec) {
        // Without this, each key frame would try again to open a codec that has already failed
        // with this head.
        if (byCodec == tWorker.byFailedVideoCodec) {
            CountMalformed();
            return;
        }
        if (!tPacket.IsKey()) {
            CountDropped(1);  // a decoder can only start at a key frame
            return;
        }
        if (!OpenVideoDecoder(tWorker, byCodec, tPacket.wWidth, tPacket.wHeight)) {
            CountMalformed();
            return;
        }
        tWorker.bVideoWaitKey = false;
    }
    if (tWorker.bVideoWaitKey) {
        if (!tPacket.IsKey()) {
            CountDropped(1);
            return;
        }
        tWorker.bVideoWaitKey = false;
    }
    int iCorrupt = 0;
    // The lambda runs on this thread for the pictures the codec gives out, which need not be one
    // for each packet, since codecs may hold pictures back.
    const int iResult = tWorker.tVideo.Decode(
        tPacket.ptrPacket.get(), [&](const AVFrame* ptFrame) { OnPicture(tWorker, ptFrame); }, &iCorrupt);
    m_uMalformed.fetch_add(static_cast<uint64_t>(iCorrupt), std::memory_order_relaxed);
    if (iResult < 0) {
        // The codec refused the packet: pictures that refer to it would be wrong.
        CountMalformed();
        tWorker.bVideoWaitKey = true;
    }
}

// The head's picture size is preferred, and the packet's is used when the head's product is 0;
// 1920 by 1080 gives 2073600 pixels. The head's extra data is passed on only when the head names
// this very codec, as it would mean nothing to another.
bool CDecodeVideo::OpenVideoDecoder(TWorker& tWorker, uint8_t byCodec, uint16_t wWidth, uint16_t wHeight)
{
    if (byCodec == CODEC_NONE) {
        return false;
    }
    const THeadConfig& tHead = tWorker.tHead;
    const bool bHeadExtra = tHead.byVideoCodec == byCodec && !tHead.vecVideoExtra.empty();
    uint32_t uPixels = static_cast<uint32_t>(tHead.wWidth) * tHead.wHeight;
    if (uPixels == 0) {
        uPixels = static_cast<uint32_t>(wWidth) * wHeight;
    }
    if (!tWorker.tVideo.Open(byCodec, bHeadExtra ? tHead.vecVideoExtra.data() : nullptr,
                             bHeadExtra ? static_cast<uint32_t>(tHead.vecVideoExtra.size()) : 0, m_tOptions.iThreads,
                             uPixels, m_tOptions.tPictureLimit)) {
        tWorker.byFailedVideoCodec = byCodec;
        return false;
    }
    m_iVideoThreads.store(tWorker.tVideo.Threads());
    return true;
}

// Keeps the picture for CaptureImage and GetPictureSize first, then draws it if there is a window.
// It is kept even when paused or without an output.
void CDecodeVideo::OnPicture(TWorker& tWorker, const AVFrame* ptFrame)
{
    m_uFramesDecoded.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> tLock(m_mtxPicture);
        if (m_ptLastPicture == nullptr) {
            m_ptLastPicture = av_frame_alloc();
        }
        if (m_ptLastPicture != nullptr) {
            av_frame_unref(m_ptLastPicture);
            if (av_frame_ref(m_ptLastPicture, ptFrame) < 0) {
                // Frees and nulls the pointer, so that m_ptLastPicture is either null or a full
                // picture; its readers test for null alone.
                av_frame_free(&m_ptLastPicture);
            }
        }
    }
    CVideoOut* ptOut = nullptr;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        // A packet already in the codec when Pause was called can still end up here. Leaving
        // before AddRef means there is no reference to release.
        if (m_bPaused) {
            return;
        }
        ptOut = m_ptOut;
        if (ptOut != nullptr) {
            // Taken under m_mtx, where AttachOutput swaps the pointer, so the output cannot be
            // released between reading the pointer and adding the reference.
            ptOut->AddRef();
        }
    }
    uint32_t uGeneration = 0;
    // The generation is handed back with ReportWindowGone, so the report belongs to the target
    // that was drawn to and not to one set since.
    const PIRLA_WINDOW hWnd = ptOut != nullptr ? ptOut->GetTarget(&uGeneration) : 0;
    if (hWnd == 0) {
        // Headless: no display connection is kept.
        if (tWorker.ptrRenderer) {
            tWorker.ptrRenderer->Reset();
        }
    } else {
        if (!tWorker.ptrRenderer) {
            // If no renderer can be made, the picture goes undrawn and the next one tries again.
            tWorker.ptrRenderer = CreateRenderer();
        }
        if (tWorker.ptrRenderer) {
            PaceToTimestamp(tWorker, ptFrame->best_effort_timestamp);
            const EDrawResult eResult = tWorker.ptrRenderer->Draw(hWnd, ptFrame);
            if (eResult == DRAW_OK) {
                m_uFramesDrawn.fetch_add(1, std::memory_order_relaxed);
                m_bUsedShm.store(tWorker.ptrRenderer->UsedSharedMemory());
            } else if (eResult == DRAW_WINDOW_GONE) {
                ptOut->ReportWindowGone(uGeneration);
            }
        }
    }
    if (ptOut != nullptr) {
        ptOut->Release();
    }
}

// Waits until the picture is due. With an anchor of 1000000 at time T, a picture stamped 1040000
// is due at T + 40 ms; arriving at T + 10 ms, it waits 30 ms. A picture without a timestamp is
// shown at once and leaves the clock alone.
void CDecodeVideo::PaceToTimestamp(TWorker& tWorker, int64_t iPts)
{
    if (iPts == AV_NOPTS_VALUE) {
        return;
    }
    const auto tNow = std::chrono::steady_clock::now();
    auto fnAnchor = [&]() {
        tWorker.bAnchored = true;
        tWorker.iAnchorPts = iPts;
        tWorker.tAnchorWall = tNow;
    };
    // The first picture, a timestamp before the anchor, or one more than an hour after it (3600
    // seconds in microseconds) starts the clock afresh.
    if (!tWorker.bAnchored || iPts < tWorker.iAnchorPts || iPts - tWorker.iAnchorPts > 3600ll * 1000000ll) {
        fnAnchor();
        return;
    }
    const auto tDue = tWorker.tAnchorWall + std::chrono::microseconds(iPts - tWorker.iAnchorPts);
    if (tDue <= tNow) {
        // A small delay keeps the anchor, so the following pictures can return to their original
        // times.
        if (tNow - tDue > kMaxLate) {
            fnAnchor();
        }
        return;
    }
    std::unique_lock<std::mutex> tLock(m_mtx);
    // With three packets waiting, the anchor moves to now, which takes the wait out of the
    // schedule for later pictures too. The lock is needed to read the queue's size, and the wait
    // below lets go of it, so input can continue. Audio and volume changes do not end that wait,
    // but it lasts 300 ms at most.
    if (tDue - tNow > kMaxEarly || m_tVideo.Size() > kSmoothingDepth) {
        fnAnchor();
        return;
    }
    // Woken early by a stop, a new head, a flush or a backlog.
    m_cvWork.wait_until(tLock, tDue, [this]() {
        return m_bStop || m_ptrPendingHead || m_bFlushPending || m_tVideo.Size() > kSmoothingDepth;
    });
}

// In an audio packet wWidth is the channel count. A rate or channel count of 0 in the packet falls
// back to the head's.
void CDecodeVideo::DecodeAudioPacket(TWorker& tWorker, TQueuedPacket& tPacket)
{
    if (!tPacket.ptrPacket) {
        return;
    }
    const THeadConfig& tHead = tWorker.tHead;
    const uint8_t byCodec = tHead.byAudioCodec != CODEC_NONE ? tHead.byAudioCodec : tPacket.byCodec;
    const uint32_t uRate = tPacket.uRate != 0 ? tPacket.uRate : tHead.uSampleRate;
    const uint32_t uChannels = tPacket.wWidth != 0 ? tPacket.wWidth : tHead.wChannels;
    CAudioDecoder& tAudio = tWorker.tAudio;
    // Raw samples decode as the header says; AAC says its own rate and channels.
    const bool bReopen = !tAudio.IsOpen() || tAudio.Codec() != byCodec ||
                         (byCodec != CODEC_AAC && ((uRate != 0 && uRate != tAudio.SampleRate()) ||
                                                   (uChannels != 0 && uChannels != tAudio.Channels())));
    // A decoder open for 8000 Hz is opened again when a raw packet says 16000; a value of 0 says
    // nothing and changes nothing. For AAC only a different codec reopens it.
    if (bReopen) {
        const bool bHeadExtra = tHead.byAudioCodec == byCodec && !tHead.vecAudioExtra.empty();
        if (!tAudio.Open(byCodec, uRate, uChannels, bHeadExtra ? tHead.vecAudioExtra.data() : nullptr,
                         bHeadExtra ? static_cast<uint32_t>(tHead.vecAudioExtra.size()) : 0)) {
            CountMalformed();
            return;
        }
    }
    const int iResult = tAudio.Decode(tPacket.ptrPacket.get(), [&](const int16_t* psSamples, int iFrames, int iRate,
                                                                   int iChannels) {
        // Read anew for each run of samples, so a change takes effect even within a packet. At
        // volume 0 no device is opened.
        const int iVolume = m_iVolume.load();
        if (iVolume <= 0) {
            tWorker.tAudioOut.Mute();
            return;
        }
        CAudioOut& tOut = tWorker.tAudioOut;
        // The device follows the format of the decoded samples. Open closes the old device first,
        // so a change of rate or channels needs no Close here.
        if (!tOut.IsOpen() || tOut.Rate() != iRate || tOut.Channels() != iChannels) {
            if (tWorker.bAudioOutFailed) {
                return;
            }
            if (!tOut.Open(iRate, iChannels)) {
                // No audio device: video goes on without sound.
                tWorker.bAudioOutFailed = true;
                return;
            }
        }
        tOut.Play(psSamples, iFrames, iVolume);
    });
    if (iResult < 0) {
        CountMalformed();
    } else {
        m_uAudioFrames.fetch_add(static_cast<uint64_t>(iResult), std::memory_order_relaxed);
    }
}

// Only silence needs action here, as it has to cut off sound already queued. Another volume is
// picked up when the next samples are decoded.
void CDecodeVideo::ApplyVolume(TWorker& tWorker)
{
    if (m_iVolume.load() == 0) {
        tWorker.tAudioOut.Mute();
    }
}

}  // namespace Pirla

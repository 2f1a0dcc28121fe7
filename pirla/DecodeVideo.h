/* SPDX-License-Identifier: Apache-2.0 */
// The decoder of one live stream.
//
// Callers (the SDK, from transport threads under its lock) only queue: the
// frame header is checked and the payload copied on the caller's thread, and
// everything else (decoding, drawing, sound) happens on the decoder's own
// thread. Video packets wait in a bounded queue that drops whole groups of
// pictures under backlog; audio packets wait in a queue of their own so that
// sound does not wait behind pictures.
#ifndef PIRLA_DECODEVIDEO_H
#define PIRLA_DECODEVIDEO_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/Pirla.h"
#include "pirla/Packet.h"
#include "pirla/PictureLimit.h"
#include "pirla/VideoQueue.h"

struct AVFrame;

namespace Pirla {

class CVideoOut;

// Live view stays live when the decoder falls behind (too few cores): a video
// packet that has waited longer than this for the decoder is stale, and the
// queue drops to the next key frame (CVideoQueue; counted in
// TPirlaStats::uDroppedBacklog).
const unsigned kMaxVideoBacklogMs = 300;

struct TDecoderOptions {
    int iThreads = 0;                              // decoding threads; 0 chooses by picture size
    size_t uMaxVideoPackets = 100;                 // 4 s at 25 frames per second
    size_t uMaxVideoBytes = 32u * 1024u * 1024u;
    size_t uMaxAudioPackets = 100;
    unsigned uMaxBacklogMs = kMaxVideoBacklogMs;  // 0: no bound in time (benchmarks of the decode rate)
    // Larger decoded pictures are dropped as malformed (PictureLimit.h).
    TPictureLimit tPictureLimit;
    // Tests: called on the decoder's thread before each packet it takes.
    std::function<void()> fnBeforePacket;
};

// What a stream head said, kept by the decoder.
struct THeadConfig {
    uint8_t byVideoCodec = 0;
    uint8_t byAudioCodec = 0;
    uint16_t wWidth = 0;
    uint16_t wHeight = 0;
    uint16_t wChannels = 0;
    uint32_t uSampleRate = 0;
    std::vector<uint8_t> vecVideoExtra;
    std::vector<uint8_t> vecAudioExtra;
};

class CDecodeVideo final : public IDecodeVideo {
public:
    CDecodeVideo(IDecodeCreator* ptCreator, uint32_t uStreamKind, const TDecoderOptions& tOptions);
    ~CDecodeVideo();
    CDecodeVideo(const CDecodeVideo&) = delete;
    CDecodeVideo& operator=(const CDecodeVideo&) = delete;

    // Starts the decoder's thread; false when it cannot be started.
    bool Start();

    uint32_t GetStreamKind() override;
    IDecodeCreator* GetCreator() override;
    // Draws into the output from now on (null: no output). -1 for an output
    // that is not a live output of this library.
    int AttachOutput(IVideoOut* ptOut) override;
    int DetachOutput() override;
    // Pause(1) stops decoding and drawing: the last picture stays, packets are
    // dropped; Pause(0) goes on from the next key frame.
    int Pause(int bPause) override;
    int GetStats(TPirlaStats* ptStats) override;
    // szTag must be the 4 characters "REAL"; a length of 0 is the empty head.
    int InputHead(const char* szTag, const unsigned char* pbyHead, uint32_t uLen) override;
    // A whole packet: a frame packet, or a later "HEAD" packet (a new head).
    // 0 when it was queued.
    int InputData(const unsigned char* pbyData, uint32_t uLen, const uint32_t* puFrame, int iReserved) override;
    // Stops and joins the decoder's thread; later input is refused. Idempotent.
    int StopDecode() override;
    // Drops what waits and what the codec holds; decoding goes on from the
    // next key frame.
    int Flush() override;
    // The size of the last decoded picture; -1 when there is none.
    int GetPictureSize(int* piWidth, int* piHeight) override;
    // 0 to 100 (0 mutes; a new decoder is muted); -1 for other values.
    int SetVolume(int iVolume) override;
    int GetVolume() override;
    // Writes the last decoded picture as the extension says (ECaptureResult).
    int CaptureImage(const char* szFileName) override;

    // For tests and benchmarks: waits until nothing waits for the thread and
    // it is between packets. False on time-out.
    bool WaitIdle(int iTimeoutMs);
    // For tests: whether the last picture drawn went through shared memory,
    // and the decoding threads of the open video decoder.
    bool UsedSharedMemory() const { return m_bUsedShm.load(); }
    int VideoThreads() const { return m_iVideoThreads.load(); }

private:
    struct TWorker;  // what the decoder's thread owns

    int SubmitHead(const unsigned char* pbyHead, uint32_t uLen);
    void CountDropped(size_t uCount) { m_uDropped.fetch_add(uCount, std::memory_order_relaxed); }
    void CountMalformed() { m_uMalformed.fetch_add(1, std::memory_order_relaxed); }
    void Run();
    void DecodeVideoPacket(TWorker& tWorker, TQueuedPacket& tPacket);
    void DecodeAudioPacket(TWorker& tWorker, TQueuedPacket& tPacket);
    void OnPicture(TWorker& tWorker, const AVFrame* ptFrame);
    // Waits, when the picture is early, until it is due by its timestamp.
    void PaceToTimestamp(TWorker& tWorker, int64_t iPts);
    // Opens the video codec for the current head; the size (from a frame
    // header) counts when the head has none. False when it cannot be opened.
    bool OpenVideoDecoder(TWorker& tWorker, uint8_t byCodec, uint16_t wWidth, uint16_t wHeight);
    void ApplyVolume(TWorker& tWorker);

    IDecodeCreator* const m_ptCreator;
    const uint32_t m_uStreamKind;
    const TDecoderOptions m_tOptions;

    // Guards everything below up to the counters.
    std::mutex m_mtx;
    std::condition_variable m_cvWork;
    CVideoQueue m_tVideo;
    std::deque<TQueuedPacket> m_dqAudio;
    std::unique_ptr<THeadConfig> m_ptrPendingHead;  // a new head for the thread to apply
    std::vector<uint8_t> m_vecInputHead;            // the bytes of the last head taken
    bool m_bHaveInputHead;
    uint8_t m_byInputVideoCodec;  // codecs of the last head taken (0: frames say)
    uint8_t m_byInputAudioCodec;
    bool m_bHaveVideoSequence;
    uint32_t m_uVideoSequence;
    bool m_bFlushPending;
    bool m_bVolumeChanged;
    bool m_bPaused;
    bool m_bStop;
    bool m_bBusy;  // the thread works on something it took
    std::condition_variable m_cvIdle;
    CVideoOut* m_ptOut;

    std::mutex m_mtxStop;  // one StopDecode joins at a time
    std::thread m_tThread;
    bool m_bStarted;

    // The last decoded picture, kept for capture.
    std::mutex m_mtxPicture;
    AVFrame* m_ptLastPicture;

    std::atomic<int> m_iVolume;
    std::atomic<bool> m_bUsedShm;
    std::atomic<int> m_iVideoThreads;
    std::atomic<uint64_t> m_uPacketsIn;
    std::atomic<uint64_t> m_uFramesDecoded;
    std::atomic<uint64_t> m_uFramesDrawn;
    std::atomic<uint64_t> m_uDropped;
    std::atomic<uint64_t> m_uMalformed;
    std::atomic<uint64_t> m_uAudioFrames;
};

}  // namespace Pirla

#endif

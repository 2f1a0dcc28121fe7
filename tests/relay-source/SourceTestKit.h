/* SPDX-License-Identifier: Apache-2.0 */
// What the source tests share: a sink that records what a source reports, the
// relay core's stream hub fed from a source (the group of pictures it keeps), a
// decoder that turns the packets back into pictures and sound (libavcodec,
// swscale for RGB), and a writer of small media files (libavformat).
#ifndef KAVRA_TESTS_RELAY_SOURCE_SOURCETESTKIT_H
#define KAVRA_TESTS_RELAY_SOURCE_SOURCETESTKIT_H

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/media/MediaFormat.h"
#include "relay/source/Source.h"

namespace Kavra {
namespace Relay {
class CStreamHub;
}  // namespace Relay
}  // namespace Kavra

namespace SourceTest {

using Kavra::Relay::TMediaPacketPtr;

struct TState {
    bool bOnline;
    std::string strReason;
};

// Records every sink call; Wait* block until a condition holds or the
// timeout passes (generous: sanitizer builds are slow).
class CRecordingSink : public Kavra::Relay::ISourceSink {
public:
    void OnHead(const TMediaPacketPtr& ptHead) override;
    void OnFrame(const TMediaPacketPtr& ptFrame) override;
    void OnState(bool bOnline, const std::string& strReason) override;

    std::vector<TMediaPacketPtr> Heads() const;
    std::vector<TMediaPacketPtr> Frames() const;
    std::vector<TState> States() const;
    size_t Calls() const;
    // Video frames only.
    size_t VideoFrames() const;
    // True when pred() held within iTimeoutMs (pred runs under the sink's lock).
    bool Wait(const std::function<bool()>& fnPred, int iTimeoutMs = 20000);
    bool WaitVideoFrames(size_t uCount, int iTimeoutMs = 20000);
    bool WaitState(bool bOnline, int iTimeoutMs = 20000);

    // Unlocked views for predicates passed to Wait.
    const std::vector<TMediaPacketPtr>& FramesLocked() const { return m_vecFrames; }
    const std::vector<TState>& StatesLocked() const { return m_vecStates; }

private:
    mutable std::mutex m_tMutex;
    std::condition_variable m_tCond;
    std::vector<TMediaPacketPtr> m_vecHeads;
    std::vector<TMediaPacketPtr> m_vecFrames;
    std::vector<TState> m_vecStates;
    size_t m_uVideo = 0;
};

// A source's sink that feeds a stream hub of the relay core, as the relay runs
// one, and then passes every call on to tNext. KeptGroup() is the group of
// pictures the hub keeps: what a client that opens the stream now is sent
// after the head.
class CHubTap : public Kavra::Relay::ISourceSink {
public:
    explicit CHubTap(Kavra::Relay::ISourceSink& tNext);
    ~CHubTap() override;
    void OnHead(const TMediaPacketPtr& ptHead) override;
    void OnFrame(const TMediaPacketPtr& ptFrame) override;
    void OnState(bool bOnline, const std::string& strReason) override;
    // The packets of the kept group (empty when none is kept).
    std::vector<TMediaPacketPtr> KeptGroup() const;

private:
    Kavra::Relay::ISourceSink& m_tNext;
    std::shared_ptr<Kavra::Relay::CStreamHub> m_ptrHub;
};

// A parsed frame packet: header and payload.
struct TFrame {
    Kavra::Proto::Media::TFrameHeader tHeader;
    std::vector<uint8_t> vecPayload;
};
bool ParseFrame(const TMediaPacketPtr& ptPacket, TFrame* ptFrame);

// NAL unit types found in an Annex B buffer (H.264: 5 bits, H.265: 6 bits).
std::vector<int> NalTypes(const uint8_t* pbyData, size_t uLen, bool bHevc);

struct TRgbPicture {
    int iWidth = 0;
    int iHeight = 0;
    std::vector<uint8_t> vecPixels;
    const uint8_t* At(int x, int y) const { return &vecPixels[(static_cast<size_t>(y) * iWidth + x) * 3]; }
};

// Decodes a stream's video as the player gets it: head first, then frames.
class CVideoDecoder {
public:
    CVideoDecoder();
    ~CVideoDecoder();
    CVideoDecoder(const CVideoDecoder&) = delete;
    CVideoDecoder& operator=(const CVideoDecoder&) = delete;
    // False when the head does not parse or names no video codec FFmpeg has.
    bool Open(const TMediaPacketPtr& ptHead);
    // Decodes one video frame packet; true with the picture when one came out.
    bool Decode(const TMediaPacketPtr& ptFrame, TRgbPicture* ptPicture);

private:
    struct TImpl;
    std::unique_ptr<TImpl> m_ptImpl;
};

// Decodes audio frame packets under their head to float samples (the first channel).
bool DecodeAudio(const TMediaPacketPtr& ptHead, const std::vector<TMediaPacketPtr>& vecFrames,
                 std::vector<float>* pvecSamples, int* piRate);

// True when every channel is within iTolerance of the colour (0xRRGGBB).
bool NearColour(const uint8_t* pbyPixel, uint32_t uRgb, int iTolerance);
// Reads the frame number strip of a test camera picture.
uint64_t ReadFrameNumber(const TRgbPicture& tPicture);

// Writes the video frames of a test camera stream (head and frames) into a
// file whose container follows the file name (.mp4, .mkv, .ts...), with
// timestamps from the frames. fnEditVideo, when given, may change the
// payload of each video frame (by its number) before it is written. Empty on
// success, else what failed.
std::string WriteMediaFile(const std::string& strPath, const TMediaPacketPtr& ptHead,
                           const std::vector<TMediaPacketPtr>& vecFrames,
                           const std::function<void(size_t, std::vector<uint8_t>&)>& fnEditVideo = nullptr);

// Encodes iFrames grey-level pictures of iWidth x iHeight with an FFmpeg
// encoder ("mjpeg", "mpeg4"), a key frame every iGop frames, at 25 frames a
// second, into a file whose container follows the name. Empty on success.
std::string WriteEncodedFile(const std::string& strPath, const char* szEncoder, int iWidth, int iHeight,
                             int iFrames, int iGop);

// Runs a test camera until it delivered uVideoFrames video frames and stops
// it; the sink keeps what it delivered.
bool RecordTestCamera(const Kavra::Relay::TSourceConfig& tConfig, size_t uVideoFrames, CRecordingSink* ptSink);

}  // namespace SourceTest

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// The web view's transcoder (web_transcode = "h264"): a stream whose video a
// browser cannot show (H.265, MJPEG, MPEG-4 Part 2) decoded with libavcodec
// and encoded again as H.264 with libx264 (ultrafast, zero latency), once per
// stream, on a thread of its own, for every browser that watches it. Key frames
// stay key frames (the encoder makes an IDR picture for each), so a browser
// that drops to a key frame finds one where the source has one. Audio passes
// through. Its output is media-format packets: a head with the encoder's
// parameter sets whenever the picture size changes, then the frames.
//
// Bounded: at most kMaxTranscodeQueue packets wait; when more come the
// waiting video is dropped and decoding resumes at the next key frame.
#ifndef KAVRA_RELAY_WEB_WEBTRANSCODER_H
#define KAVRA_RELAY_WEB_WEBTRANSCODER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/source/Source.h"

namespace Kavra {
namespace Relay {

// Packets waiting for the transcoder.
constexpr size_t kMaxTranscodeQueue = 64;

class CWebTranscoder {
public:
    // fnOut gets each packet made (a head, a frame, or an audio frame passed
    // through), on the transcoder's thread.
    typedef std::function<void(const TMediaPacketPtr&)> TOutput;

    explicit CWebTranscoder(TOutput fnOut);
    ~CWebTranscoder();  // stops and joins
    CWebTranscoder(const CWebTranscoder&) = delete;
    CWebTranscoder& operator=(const CWebTranscoder&) = delete;

    // Whether this build transcodes at all.
    static bool Available();

    // The source's head and frames, in order (any thread; never blocks).
    void Push(const TMediaPacketPtr& ptrPacket);
    uint64_t Dropped() const { return m_uDropped.load(); }
    uint64_t Encoded() const { return m_uEncoded.load(); }

private:
    struct TState;
    void Run();

    TOutput m_fnOut;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<TMediaPacketPtr> m_dqIn;
    bool m_bStop = false;
    bool m_bNeedKey = true;
    std::atomic<uint64_t> m_uDropped{0};
    std::atomic<uint64_t> m_uEncoded{0};
    std::thread m_tThread;
};

}  // namespace Relay
}  // namespace Kavra

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// What every source shares: the reader thread and its stop, the last head, the
// online state and the counters. The group of pictures a joining client gets
// is kept by the relay core's stream hub (relay/StreamHub.h), not here. A source class fills
// in Prepare (on the caller's thread) and Run (on the reader thread) and hands
// its packets to EmitHead / EmitFrame.
#ifndef KAVRA_RELAY_SOURCE_SOURCEBASE_H
#define KAVRA_RELAY_SOURCE_SOURCEBASE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "proto/media/MediaFormat.h"
#include "relay/source/Source.h"

namespace Kavra {
namespace Relay {

namespace Media = ::Kavra::Proto::Media;

// The counters every source keeps; the names are what Counters() reports.
enum ECounter {
    COUNTER_VIDEO_FRAMES,      // video frames handed to the sink
    COUNTER_AUDIO_FRAMES,      // audio frames handed to the sink
    COUNTER_KEY_FRAMES,        // of the video frames, key frames
    COUNTER_BYTES,             // bytes of every packet handed to the sink, heads included
    COUNTER_HEADS,             // heads handed to the sink
    COUNTER_DROPPED_OVERSIZE,  // packets dropped because a size was outside the media format's limits
    COUNTER_DROPPED_UNSUPPORTED,  // packets dropped because the media format cannot carry them
    COUNTER_DROPPED_BEFORE_KEY,   // packets dropped while waiting for the first key frame after an open
    COUNTER_OPENS,             // successful opens (files: every pass of a loop)
    COUNTER_OPEN_FAILURES,     // opens that failed
    COUNTER_READ_ERRORS,       // reads that failed after an open
    COUNTER_STALLS,            // streams that delivered nothing for the stall timeout
    COUNTER_REOPENS,           // waits before another open after a failure
    COUNTER_LOOPS,             // files started again at their end
    COUNTER_LATE_FRAMES,       // test camera: frames made later than one frame interval (schedule moved on)
    COUNTER_ENCODE_ERRORS,     // test camera: encoder calls that failed
    COUNTER_COUNT
};
const char* CounterName(int iCounter);

class CSourceBase : public ISource {
public:
    CSourceBase(const TSourceConfig& tConfig, ISourceSink& tSink);
    // A derived class calls Stop() in its own destructor, before its members go.
    ~CSourceBase() override;
    CSourceBase(const CSourceBase&) = delete;
    CSourceBase& operator=(const CSourceBase&) = delete;

    bool Start(std::string& strError) final;
    // Must not be called from a sink callback (the reader thread cannot join itself).
    void Stop() final;
    TMediaPacketPtr LastHead() const final;
    bool IsOnline() const final;
    std::map<std::string, uint64_t> Counters() const final;

    // Microseconds of the steady clock: the origin of every frame timestamp
    // the sources write.
    static int64_t NowUs();

protected:
    // Checks the configuration and sets up what Run needs; called by Start on
    // the caller's thread. False with strError filled when it cannot work.
    virtual bool Prepare(std::string& strError) = 0;
    // The reader thread. Returns once StopRequested() is true (or earlier).
    virtual void Run() = 0;

    bool StopRequested() const { return m_bStop.load(std::memory_order_acquire); }
    // Waits until the steady-clock time (microseconds, as NowUs); false when
    // Stop() was called meanwhile.
    bool WaitUntilUs(int64_t iDeadlineUs);
    // Waits until Stop() is called.
    void WaitForStop();

    // A new head. A head equal byte for byte to the last one is not sent
    // again, unless bAgain (a source that came back: its clients start the
    // returned stream at its head). False when the head could not be built
    // (counted).
    bool EmitHead(const Media::TStreamHead& tHead, bool bAgain = false);
    // One frame: the sequence number is assigned here. The payload is checked
    // against the media format's limits first; a frame that does not fit is
    // dropped and counted (a dropped video frame still takes its sequence
    // number, so that a player sees the gap and waits for the next key frame).
    // tHeader's frame type, codec, flags, timestamp and picture fields are used.
    bool EmitFrame(Media::TFrameHeader tHeader, const uint8_t* pbyPayload, size_t uLen);
    // Reports a change of the online state to the sink (only changes; the
    // first failure is reported even when the source never was online).
    void SetState(bool bOnline, const std::string& strReason);
    void Count(ECounter eCounter, uint64_t uBy = 1) { m_auCounters[eCounter].fetch_add(uBy, std::memory_order_relaxed); }
    uint64_t CounterValue(ECounter eCounter) const { return m_auCounters[eCounter].load(std::memory_order_relaxed); }

    const TSourceConfig m_tConfig;

private:
    ISourceSink& m_tSink;
    std::thread m_tThread;
    std::atomic<bool> m_bStop{false};
    std::mutex m_tWaitMutex;
    std::condition_variable m_tWaitCond;

    mutable std::mutex m_tHeadMutex;  // guards the last head
    TMediaPacketPtr m_ptHead;

    Media::TSequenceCounter m_tSequence;  // reader thread only
    std::atomic<int> m_iState{0};         // 0 not yet known, 1 online, -1 offline
    std::atomic<uint64_t> m_auCounters[COUNTER_COUNT];
};

}  // namespace Relay
}  // namespace Kavra

#endif

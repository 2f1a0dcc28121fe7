/* SPDX-License-Identifier: Apache-2.0 */
// The relay's source double: a source that a test (or the relay's benchmark)
// drives frame by frame, or that paces a stream by itself, made by the server
// through the registry's factory, by the label of its configuration.
#ifndef KAVRA_TESTS_SUPPORT_RELAYSOURCEDOUBLE_H
#define KAVRA_TESTS_SUPPORT_RELAYSOURCEDOUBLE_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/source/Source.h"

namespace RelayTest {

using namespace Kavra::Relay;

// Generous bounds on waits; they never assert speed.
const int kWaitMs = 20000;

// ---- Source double ------------------------------------------------------------

// A stream for a fake source to play: a head and frame packets that it loops
// (sequence numbers and timestamps continue across loops).
struct TFakeStream {
    std::vector<uint8_t> vecHead;
    std::vector<std::vector<uint8_t>> vecPackets;
    std::vector<uint32_t> vecTags;
};
// Synthetic H.264 packets (payload bytes that no decoder reads): a key frame
// every uGop frames, each uPayload bytes; the head names the size.
TFakeStream MakeSyntheticStream(uint16_t wWidth, uint16_t wHeight, uint32_t uGop, uint32_t uPayload,
                                uint32_t uFrames);

class CFakeSource;

// What a fake source does, per label (the TSourceConfig's strLabel); a test
// sets it before the server starts the source.
struct TFakePlan {
    TFakeStream tStream;
    uint32_t uFps = 0;          // 0: the test pushes frames itself
    bool bFailStart = false;
    // The stream's packets go out as they are, each one shared packet made
    // once: neither copied nor renumbered (a benchmark's source, whose cost
    // must not count against the relay).
    bool bAsIs = false;
};

// The fake sources alive, by label. Thread-safe.
class CFakeRegistry {
public:
    static CFakeRegistry& Get();
    void SetPlan(const std::string& strLabel, const TFakePlan& tPlan);
    void Clear();
    // Waits until a source with the label exists; null after the time-out.
    CFakeSource* Wait(const std::string& strLabel, int iTimeoutMs = kWaitMs);
    // How many sources with this label were made so far.
    int Created(const std::string& strLabel);
    std::unique_ptr<ISource> Make(const TSourceConfig& tConfig, ISourceSink& tSink);

    void Remove(CFakeSource* ptSource);

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::map<std::string, TFakePlan> m_mapPlans;
    std::map<std::string, CFakeSource*> m_mapLive;
    std::map<std::string, int> m_mapCreated;
};

class CFakeSource : public ISource {
public:
    CFakeSource(const TSourceConfig& tConfig, ISourceSink& tSink, const TFakePlan& tPlan);
    ~CFakeSource() override;

    bool Start(std::string& strError) override;
    void Stop() override;
    TMediaPacketPtr LastHead() const override;
    bool IsOnline() const override { return m_bOnline.load(); }
    std::map<std::string, uint64_t> Counters() const override;

    // Driven by the test (from its thread):
    void EmitHead();
    // The next packet of the stream; returns its tag.
    uint32_t EmitNext();
    // Emits until the next key frame has been emitted (that frame included).
    void EmitGop();
    void SetOnline(bool bOnline, const std::string& strReason = "test");
    // A paced source emits nothing while paused.
    void Pause(bool bPaused) { m_bPaused = bPaused; }
    uint64_t Emitted() const { return m_uEmitted.load(); }
    const TSourceConfig& Config() const { return m_tConfig; }

private:
    void Pace();

    TSourceConfig m_tConfig;
    ISourceSink& m_tSink;
    TFakePlan m_tPlan;
    mutable std::mutex m_mtx;  // one emitter at a time
    TMediaPacketPtr m_ptrHead;
    std::vector<TMediaPacketPtr> m_vecAsIs;  // bAsIs: the stream's packets
    size_t m_uNext = 0;
    uint32_t m_uSequence = 0;
    uint64_t m_uTimestamp = 0;
    std::atomic<bool> m_bOnline{false};
    std::atomic<bool> m_bRun{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<uint64_t> m_uEmitted{0};
    std::thread m_tThread;
};

}  // namespace RelayTest

#endif

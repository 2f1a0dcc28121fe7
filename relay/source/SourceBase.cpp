// SPDX-License-Identifier: Apache-2.0
#include "relay/source/SourceBase.h"

#include <string.h>

namespace Kavra {
namespace Relay {

using namespace Kavra::Proto::Media;

namespace {

const char* const kCounterNames[COUNTER_COUNT] = {
    "video_frames",     "audio_frames",        "key_frames",         "bytes",         "heads",
    "dropped_oversize", "dropped_unsupported", "dropped_before_key", "opens",         "open_failures",
    "read_errors",      "stalls",              "reopens",            "loops",         "late_frames",
    "encode_errors"};

}  // namespace

const char* CounterName(int iCounter)
{
    return iCounter >= 0 && iCounter < COUNTER_COUNT ? kCounterNames[iCounter] : "unknown";
}

CSourceBase::CSourceBase(const TSourceConfig& tConfig, ISourceSink& tSink) : m_tConfig(tConfig), m_tSink(tSink)
{
    for (std::atomic<uint64_t>& uCounter : m_auCounters) {
        uCounter.store(0, std::memory_order_relaxed);
    }
}

CSourceBase::~CSourceBase()
{
    // The derived class has stopped the thread already; this is a last guard
    // that never leaves a joinable thread behind.
    Stop();
}

int64_t CSourceBase::NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool CSourceBase::Start(std::string& strError)
{
    if (m_tThread.joinable()) {
        strError = "the source is running already";
        return false;
    }
    m_bStop.store(false, std::memory_order_release);
    if (!Prepare(strError)) {
        return false;
    }
    try {
        m_tThread = std::thread([this]() { Run(); });
    } catch (const std::exception& e) {
        strError = std::string("cannot start the reader thread: ") + e.what();
        return false;
    }
    return true;
}

void CSourceBase::Stop()
{
    {
        std::lock_guard<std::mutex> tLock(m_tWaitMutex);
        m_bStop.store(true, std::memory_order_release);
    }
    m_tWaitCond.notify_all();
    if (m_tThread.joinable() && m_tThread.get_id() != std::this_thread::get_id()) {
        m_tThread.join();
    }
}

bool CSourceBase::WaitUntilUs(int64_t iDeadlineUs)
{
    const auto tDeadline = std::chrono::steady_clock::time_point(std::chrono::microseconds(iDeadlineUs));
    std::unique_lock<std::mutex> tLock(m_tWaitMutex);
    m_tWaitCond.wait_until(tLock, tDeadline, [this]() { return StopRequested(); });
    return !StopRequested();
}

void CSourceBase::WaitForStop()
{
    std::unique_lock<std::mutex> tLock(m_tWaitMutex);
    m_tWaitCond.wait(tLock, [this]() { return StopRequested(); });
}

TMediaPacketPtr CSourceBase::LastHead() const
{
    std::lock_guard<std::mutex> tLock(m_tHeadMutex);
    return m_ptHead;
}

bool CSourceBase::IsOnline() const
{
    return m_iState.load(std::memory_order_acquire) > 0;
}

std::map<std::string, uint64_t> CSourceBase::Counters() const
{
    std::map<std::string, uint64_t> mapCounters;
    for (int i = 0; i < COUNTER_COUNT; ++i) {
        mapCounters[kCounterNames[i]] = m_auCounters[i].load(std::memory_order_relaxed);
    }
    mapCounters["online"] = IsOnline() ? 1 : 0;
    return mapCounters;
}

bool CSourceBase::EmitHead(const TStreamHead& tHead, bool bAgain)
{
    auto ptPacket = std::make_shared<TMediaPacket>();
    ptPacket->uTag = kTagHead;
    if (!BuildStreamHead(tHead, &ptPacket->vecBytes)) {
        Count(COUNTER_DROPPED_OVERSIZE);
        return false;
    }
    {
        std::lock_guard<std::mutex> tLock(m_tHeadMutex);
        if (!bAgain && m_ptHead != nullptr && m_ptHead->vecBytes == ptPacket->vecBytes) {
            return true;
        }
        m_ptHead = ptPacket;
    }
    Count(COUNTER_HEADS);
    Count(COUNTER_BYTES, ptPacket->vecBytes.size());
    m_tSink.OnHead(ptPacket);
    return true;
}

bool CSourceBase::EmitFrame(TFrameHeader tHeader, const uint8_t* pbyPayload, size_t uLen)
{
    const bool bAudio = tHeader.byFrameType == FRAME_A;
    const size_t uMax = bAudio ? kMaxAudioPayload : kMaxVideoPayload;
    tHeader.uSequence = m_tSequence.Next(tHeader.byFrameType);
    auto ptPacket = std::make_shared<TMediaPacket>();
    ptPacket->uTag = TagOfFrameType(tHeader.byFrameType);
    ptPacket->bKeyFrame = tHeader.byFrameType == FRAME_I;
    ptPacket->uTimestampUs = tHeader.uTimestamp;
    if (pbyPayload == nullptr || uLen == 0 || uLen > uMax ||
        !BuildFramePacket(tHeader, pbyPayload, static_cast<uint32_t>(uLen), &ptPacket->vecBytes)) {
        Count(COUNTER_DROPPED_OVERSIZE);
        return false;
    }
    Count(bAudio ? COUNTER_AUDIO_FRAMES : COUNTER_VIDEO_FRAMES);
    if (ptPacket->bKeyFrame) {
        Count(COUNTER_KEY_FRAMES);
    }
    Count(COUNTER_BYTES, ptPacket->vecBytes.size());
    m_tSink.OnFrame(ptPacket);
    return true;
}

void CSourceBase::SetState(bool bOnline, const std::string& strReason)
{
    const int iNew = bOnline ? 1 : -1;
    if (m_iState.exchange(iNew, std::memory_order_acq_rel) == iNew) {
        return;
    }
    m_tSink.OnState(bOnline, strReason);
}

}  // namespace Relay
}  // namespace Kavra

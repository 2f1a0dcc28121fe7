// SPDX-License-Identifier: Apache-2.0
#include "tests/support/RelaySourceDouble.h"

#include <chrono>

#include "proto/media/MediaFormat.h"

namespace RelayTest {

namespace Media = Kavra::Proto::Media;

// ---------------------------------------------------------------------------
// Streams

TFakeStream MakeSyntheticStream(uint16_t wWidth, uint16_t wHeight, uint32_t uGop, uint32_t uPayload, uint32_t uFrames)
{
    TFakeStream tStream;
    Media::TStreamHead tHead;
    Media::ClearStreamHead(&tHead);
    tHead.byVideoCodec = Media::CODEC_H264;
    tHead.wWidth = wWidth;
    tHead.wHeight = wHeight;
    tHead.uFrameRateMilli = 25000;
    Media::BuildStreamHead(tHead, &tStream.vecHead);
    std::vector<uint8_t> vecPayload(uPayload);
    for (uint32_t i = 0; i < uFrames; ++i) {
        for (size_t j = 0; j < vecPayload.size(); ++j) {
            vecPayload[j] = static_cast<uint8_t>(i * 31 + j);
        }
        const bool bKey = i % uGop == 0;
        Media::TFrameHeader tFrame;
        Media::ClearFrameHeader(&tFrame);
        tFrame.byFrameType = bKey ? Media::FRAME_I : Media::FRAME_P;
        tFrame.byCodec = Media::CODEC_H264;
        tFrame.wWidth = wWidth;
        tFrame.wHeight = wHeight;
        tFrame.uRate = 25000;
        std::vector<uint8_t> vecPacket;
        Media::BuildFramePacket(tFrame, vecPayload.data(), static_cast<uint32_t>(vecPayload.size()), &vecPacket);
        tStream.vecPackets.push_back(vecPacket);
        tStream.vecTags.push_back(bKey ? Media::kTagIFrame : Media::kTagPFrame);
    }
    return tStream;
}

// ---------------------------------------------------------------------------
// Fake sources

CFakeRegistry& CFakeRegistry::Get()
{
    static CFakeRegistry s_tRegistry;
    return s_tRegistry;
}

void CFakeRegistry::SetPlan(const std::string& strLabel, const TFakePlan& tPlan)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    m_mapPlans[strLabel] = tPlan;
}

void CFakeRegistry::Clear()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    m_mapPlans.clear();
    m_mapCreated.clear();
}

CFakeSource* CFakeRegistry::Wait(const std::string& strLabel, int iTimeoutMs)
{
    std::unique_lock<std::mutex> tLock(m_mtx);
    m_cv.wait_for(tLock, std::chrono::milliseconds(iTimeoutMs), [&] { return m_mapLive.count(strLabel) != 0; });
    auto it = m_mapLive.find(strLabel);
    return it != m_mapLive.end() ? it->second : nullptr;
}

int CFakeRegistry::Created(const std::string& strLabel)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_mapCreated[strLabel];
}

std::unique_ptr<ISource> CFakeRegistry::Make(const TSourceConfig& tConfig, ISourceSink& tSink)
{
    TFakePlan tPlan;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        auto it = m_mapPlans.find(tConfig.strLabel);
        if (it != m_mapPlans.end()) {
            tPlan = it->second;
        } else {
            tPlan.tStream = MakeSyntheticStream(static_cast<uint16_t>(tConfig.uWidth),
                                                static_cast<uint16_t>(tConfig.uHeight), 10, 1000, 20);
        }
        m_mapCreated[tConfig.strLabel]++;
    }
    auto ptrSource = std::make_unique<CFakeSource>(tConfig, tSink, tPlan);
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_mapLive[tConfig.strLabel] = ptrSource.get();
    }
    m_cv.notify_all();
    return ptrSource;
}

void CFakeRegistry::Remove(CFakeSource* ptSource)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    for (auto it = m_mapLive.begin(); it != m_mapLive.end(); ++it) {
        if (it->second == ptSource) {
            m_mapLive.erase(it);
            break;
        }
    }
}

CFakeSource::CFakeSource(const TSourceConfig& tConfig, ISourceSink& tSink, const TFakePlan& tPlan)
    : m_tConfig(tConfig), m_tSink(tSink), m_tPlan(tPlan)
{
    auto ptrHead = std::make_shared<TMediaPacket>();
    ptrHead->uTag = Media::kTagHead;
    ptrHead->vecBytes = m_tPlan.tStream.vecHead;
    m_ptrHead = ptrHead;
    if (m_tPlan.bAsIs) {
        const TFakeStream& tStream = m_tPlan.tStream;
        for (size_t i = 0; i < tStream.vecPackets.size(); ++i) {
            auto ptrPacket = std::make_shared<TMediaPacket>();
            ptrPacket->uTag = tStream.vecTags[i];
            ptrPacket->bKeyFrame = ptrPacket->uTag == Media::kTagIFrame;
            ptrPacket->vecBytes = tStream.vecPackets[i];
            m_vecAsIs.push_back(ptrPacket);
        }
    }
}

CFakeSource::~CFakeSource()
{
    Stop();
    CFakeRegistry::Get().Remove(this);
}

bool CFakeSource::Start(std::string& strError)
{
    if (m_tPlan.bFailStart) {
        strError = "this fake source refuses to start";
        return false;
    }
    if (m_tPlan.uFps > 0) {
        m_bRun = true;
        m_tThread = std::thread([this] { Pace(); });
    }
    return true;
}

void CFakeSource::Stop()
{
    m_bRun = false;
    if (m_tThread.joinable()) {
        m_tThread.join();
    }
}

TMediaPacketPtr CFakeSource::LastHead() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_ptrHead;
}

std::map<std::string, uint64_t> CFakeSource::Counters() const { return {{"frames_read", m_uEmitted.load()}}; }

void CFakeSource::Pace()
{
    SetOnline(true, "paced");
    EmitHead();
    const auto tStep = std::chrono::microseconds(1000000 / m_tPlan.uFps);
    auto tNext = std::chrono::steady_clock::now();
    while (m_bRun.load()) {
        if (!m_bPaused.load()) {
            EmitNext();
        }
        tNext += tStep;
        std::this_thread::sleep_until(tNext);
    }
}

void CFakeSource::EmitHead()
{
    TMediaPacketPtr ptrHead;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        ptrHead = m_ptrHead;
    }
    m_tSink.OnHead(ptrHead);
}

uint32_t CFakeSource::EmitNext()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    const TFakeStream& tStream = m_tPlan.tStream;
    const size_t uIndex = m_uNext++ % tStream.vecPackets.size();
    if (m_tPlan.bAsIs) {
        m_uEmitted++;
        m_tSink.OnFrame(m_vecAsIs[uIndex]);
        return m_vecAsIs[uIndex]->uTag;
    }
    auto ptrPacket = std::make_shared<TMediaPacket>();
    ptrPacket->uTag = tStream.vecTags[uIndex];
    ptrPacket->bKeyFrame = ptrPacket->uTag == Media::kTagIFrame;
    ptrPacket->vecBytes = tStream.vecPackets[uIndex];
    if (ptrPacket->uTag != Media::kTagAFrame && ptrPacket->vecBytes.size() >= Media::kFrameHeaderSize) {
        // Continue the numbering across loops, so clients see no gap.
        Media::TFrameHeader tHeader;
        if (Media::ParseFrameHeader(ptrPacket->vecBytes.data(), ptrPacket->vecBytes.size(), &tHeader) ==
            Media::MEDIA_OK) {
            tHeader.uSequence = m_uSequence++;
            tHeader.uTimestamp = m_uTimestamp;
            m_uTimestamp += 40000;
            Media::WriteFrameHeader(tHeader, ptrPacket->vecBytes.data());
        }
    }
    ptrPacket->uTimestampUs = m_uTimestamp;
    m_uEmitted++;
    m_tSink.OnFrame(ptrPacket);
    return ptrPacket->uTag;
}

void CFakeSource::EmitGop()
{
    while (EmitNext() != Media::kTagIFrame) {
    }
}

void CFakeSource::SetOnline(bool bOnline, const std::string& strReason)
{
    m_bOnline = bOnline;
    m_tSink.OnState(bOnline, strReason);
}

}  // namespace RelayTest

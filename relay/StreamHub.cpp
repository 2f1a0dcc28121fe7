// SPDX-License-Identifier: Apache-2.0
#include "relay/StreamHub.h"

#include <algorithm>

#include "relay/Limits.h"
#include "relay/Log.h"
#include "relay/Proto.h"

namespace Kavra {
namespace Relay {

// Takes the packets of one source and hands them to every subscriber, keeping the last head and
// the current group for those that join later. The source calls OnHead, OnFrame and OnState;
// Subscribe, Unsubscribe and ResendGop come from the clients' side. m_mtx guards the subscriber
// list and the cache together, and subscribers are called with it held, so a joiner gets the
// cached group and then the next live frame with no gap or repeat. The traffic counters and the
// online flag are atomics, read without that lock.
std::string TStreamKey::Name() const { return strDvrId + "/" + std::to_string(uChannel) + (bSub ? "/sub" : "/main"); }

// A field added to TSourceConfig must be added here too, or two configurations that differ only in
// it count as the same.
bool SameSource(const TSourceConfig& tA, const TSourceConfig& tB)
{
    return tA.strKind == tB.strKind && tA.uWidth == tB.uWidth && tA.uHeight == tB.uHeight &&
           tA.uFrameRate == tB.uFrameRate && tA.uGop == tB.uGop && tA.uBitRate == tB.uBitRate &&
           tA.strVideoCodec == tB.strVideoCodec && tA.strAudio == tB.strAudio &&
           std::equal(tA.auQuadrantRgb, tA.auQuadrantRgb + 4, tB.auQuadrantRgb) && tA.strLabel == tB.strLabel &&
           tA.strPath == tB.strPath && tA.strUrl == tB.strUrl && tA.bLoop == tB.bLoop &&
           tA.uStallTimeoutMs == tB.uStallTimeoutMs && tA.uReopenMinMs == tB.uReopenMinMs &&
           tA.uReopenMaxMs == tB.uReopenMaxMs;
}

CStreamHub::CStreamHub(const TStreamKey& tKey, const TSourceConfig& tSource) : m_tKey(tKey), m_tSource(tSource) {}

// The source is stopped while all members still exist, because it calls back into them. After an
// explicit Stop this is a second one, which the source must accept.
CStreamHub::~CStreamHub() { Stop(); }

bool CStreamHub::Start(const TSourceFactory& fnFactory, TStateListener fnListener, std::string& strError)
{
    // Stored before the source starts, since OnState may call it as soon as the source runs.
    m_fnListener = std::move(fnListener);
    m_ptrSource = fnFactory ? fnFactory(m_tSource, *this) : nullptr;
    if (!m_ptrSource) {
        strError = "no source of kind \"" + m_tSource.strKind + "\" in this build";
        return false;
    }
    if (!m_ptrSource->Start(strError)) {
        // With the failed source gone, Stop and Counters skip it.
        m_ptrSource.reset();
        return false;
    }
    return true;
}

void CStreamHub::Stop()
{
    if (m_ptrSource) {
        m_ptrSource->Stop();
    }
}

size_t CStreamHub::Subscribers() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_vecSubscribers.size();
}

std::map<std::string, uint64_t> CStreamHub::Counters() const
{
    std::map<std::string, uint64_t> mapCounters;
    if (m_ptrSource) {
        mapCounters = m_ptrSource->Counters();
    }
    // Written after the source's own counters, so the hub's values win where names are equal.
    mapCounters["relay_frames_in"] = m_uFramesIn.load();
    mapCounters["relay_bytes_in"] = m_uBytesIn.load();
    mapCounters["gop_cache_overflows"] = m_uGopOverflows.load();
    return mapCounters;
}

TOutFramePtr CStreamHub::MakeFrame(const TMediaPacketPtr& ptrPacket) const
{
    auto ptrFrame = std::make_shared<TOutFrame>();
    Wire::EncodeMessageHeader(static_cast<uint8_t>(Wire::kVersion1), Proto::kClassData, ptrPacket->uTag,
                              m_tKey.uChannelCode, Media::kStreamKind,
                              static_cast<uint32_t>(ptrPacket->vecBytes.size()), ptrFrame->abyHeader);
    // The payload is shared with the packet, not copied.
    ptrFrame->ptrMedia = ptrPacket;
    ptrFrame->uTag = ptrPacket->uTag;
    ptrFrame->bKeyFrame = ptrPacket->bKeyFrame;
    return ptrFrame;
}

// A repeated call adds no second entry but does send the join again.
void CStreamHub::Subscribe(const TSubscriberPtr& ptrSubscriber)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    if (std::find(m_vecSubscribers.begin(), m_vecSubscribers.end(), ptrSubscriber) == m_vecSubscribers.end()) {
        m_vecSubscribers.push_back(ptrSubscriber);
    }
    static const std::vector<TOutFramePtr> kNone;
    ptrSubscriber->OnStreamJoin(m_tKey.uChannelCode, m_ptrHead, m_bGopKept ? m_vecGop : kNone);
}

// The mutex is not recursive, so a subscriber must not call this from its callbacks. Once it
// returns, a fan-out can no longer reach the subscriber.
void CStreamHub::Unsubscribe(const TSubscriberPtr& ptrSubscriber)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    m_vecSubscribers.erase(std::remove(m_vecSubscribers.begin(), m_vecSubscribers.end(), ptrSubscriber),
                           m_vecSubscribers.end());
}

// True also when no group is kept: the subscriber then gets nothing now and waits for the next key
// frame.
bool CStreamHub::ResendGop(const TSubscriberPtr& ptrSubscriber)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    if (std::find(m_vecSubscribers.begin(), m_vecSubscribers.end(), ptrSubscriber) == m_vecSubscribers.end()) {
        return false;
    }
    if (m_bGopKept && !m_vecGop.empty()) {
        ptrSubscriber->OnStreamResend(m_tKey.uChannelCode, m_vecGop);
    }
    return true;
}

void CStreamHub::OnHead(const TMediaPacketPtr& ptHead)
{
    if (!ptHead) {
        return;
    }
    const TOutFramePtr ptrFrame = MakeFrame(ptHead);
    std::lock_guard<std::mutex> tLock(m_mtx);
    m_ptrHead = ptrFrame;
    // A new head starts a new stream: the group kept belongs to the old one.
    m_vecGop.clear();
    m_uGopBytes = 0;
    m_bGopKept = false;
    for (const TSubscriberPtr& ptrSubscriber : m_vecSubscribers) {
        ptrSubscriber->OnStreamHead(m_tKey.uChannelCode, ptrFrame);
    }
}

void CStreamHub::OnFrame(const TMediaPacketPtr& ptFrame)
{
    if (!ptFrame) {
        return;
    }
    m_uFramesIn.fetch_add(1, std::memory_order_relaxed);
    m_uBytesIn.fetch_add(ptFrame->vecBytes.size(), std::memory_order_relaxed);
    const TOutFramePtr ptrFrame = MakeFrame(ptFrame);
    std::unique_lock<std::mutex> tLock(m_mtx);
    if (ptFrame->bKeyFrame) {
        m_vecGop.clear();
        m_uGopBytes = 0;
        m_bGopKept = true;
    }
    if (m_bGopKept) {
        // A packet that brings the total exactly to kMaxGopBytes is still kept; one byte more
        // drops the whole group. As m_bGopKept then turns false, each overlong group counts once.
        if (m_vecGop.size() < kMaxGopPackets && m_uGopBytes + ptFrame->vecBytes.size() <= kMaxGopBytes) {
            m_vecGop.push_back(ptrFrame);
            m_uGopBytes += ptFrame->vecBytes.size();
        } else {
            // Too long to keep: joining clients wait for the next key frame.
            m_uGopOverflows.fetch_add(1, std::memory_order_relaxed);
            m_vecGop.clear();
            m_uGopBytes = 0;
            m_bGopKept = false;
        }
    }
    for (const TSubscriberPtr& ptrSubscriber : m_vecSubscribers) {
        ptrSubscriber->OnStreamFanOut(m_tKey.uChannelCode, ptrFrame, m_tKicks);
    }
    // Posting touches only m_tKicks, so other threads need not wait for it.
    tLock.unlock();
    // The writes this frame started, together (each writer holds its client).
    if (!m_tKicks.Empty()) {
        m_tKicks.Post();
    }
}

void CStreamHub::OnState(bool bOnline, const std::string& strReason)
{
    // The flag starts false, so a first report of offline is neither logged nor passed on.
    const bool bWas = m_bOnline.exchange(bOnline);
    if (bWas != bOnline) {
        RELAY_LOG(bOnline ? LOG_INFO : LOG_WARN, "source %s: %s%s%s", m_tKey.Name().c_str(),
                  bOnline ? "online" : "offline", strReason.empty() ? "" : ": ",
                  Printable(strReason, kMaxLoggedText).c_str());
    }
    // Runs on repeated offline reports too. The head stays, so a client joining now gets it with
    // an empty group.
    if (!bOnline) {
        // What is kept would join new clients to a stream that has ended.
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_vecGop.clear();
        m_uGopBytes = 0;
        m_bGopKept = false;
    }
    // Called without m_mtx, so the listener may use the hub's locking methods. It must not call
    // Stop from here, which would join the thread it runs on.
    if (bWas != bOnline && m_fnListener) {
        m_fnListener(*this, bOnline);
    }
}

}  // namespace Relay
}  // namespace Kavra

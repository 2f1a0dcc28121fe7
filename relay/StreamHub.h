/* SPDX-License-Identifier: Apache-2.0 */
// One stream of one channel (its main or its sub stream): the one reader of
// its source and every client that watches it. The hub keeps the last stream
// head and the current group of pictures (the relay's only copy of it, bounded
// by kMaxGopBytes and kMaxGopPackets in relay/Limits.h), so that a client that
// opens the channel, or asks for a key frame, gets pictures at once; each
// frame is built into a transport frame once and shared by every client's
// queue.
#ifndef KAVRA_RELAY_STREAMHUB_H
#define KAVRA_RELAY_STREAMHUB_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/OutQueue.h"
#include "relay/WriteKicks.h"
#include "relay/source/Source.h"

namespace Kavra {
namespace Relay {

// A client of a stream. Called with the hub's lock held: queue and return.
class IStreamSubscriber {
public:
    virtual ~IStreamSubscriber() = default;
    // The stream starts for this client: the last head (null before the
    // first) and the current group of pictures (empty when none is kept).
    virtual void OnStreamJoin(uint32_t uChannel, const TOutFramePtr& ptrHead,
                              const std::vector<TOutFramePtr>& vecGop) = 0;
    virtual void OnStreamHead(uint32_t uChannel, const TOutFramePtr& ptrHead) = 0;
    virtual void OnStreamFrame(uint32_t uChannel, const TOutFramePtr& ptrFrame) = 0;
    // A frame as the hub fans it out to all its subscribers. A subscriber
    // that writes on the I/O threads may leave starting its write to the hub
    // (it adds its writer to tKicks, which the hub posts once the frame went
    // to everyone: relay/WriteKicks.h). The default takes it as OnStreamFrame.
    virtual void OnStreamFanOut(uint32_t uChannel, const TOutFramePtr& ptrFrame, CWriteKicks& tKicks)
    {
        (void)tKicks;
        OnStreamFrame(uChannel, ptrFrame);
    }
    // The current group of pictures again, from its key frame, for a client
    // that asked for a key frame. A subscriber that keeps no queue of its own
    // may take the frames one by one (the default).
    virtual void OnStreamResend(uint32_t uChannel, const std::vector<TOutFramePtr>& vecGop)
    {
        for (const TOutFramePtr& ptrFrame : vecGop) {
            OnStreamFrame(uChannel, ptrFrame);
        }
    }
};
typedef std::shared_ptr<IStreamSubscriber> TSubscriberPtr;

typedef std::function<std::unique_ptr<ISource>(const TSourceConfig&, ISourceSink&)> TSourceFactory;

// The stream a hub carries.
struct TStreamKey {
    std::string strDvrId;
    uint32_t uChannel = 0;  // channel number within the DVR
    bool bSub = false;
    uint32_t uChannelCode = 0;  // the DATA frames' parameter
    std::string Name() const;   // "DVR-1/2/main"
};

bool SameSource(const TSourceConfig& tA, const TSourceConfig& tB);

class CStreamHub : public ISourceSink, public std::enable_shared_from_this<CStreamHub> {
public:
    typedef std::function<void(CStreamHub&, bool bOnline)> TStateListener;

    CStreamHub(const TStreamKey& tKey, const TSourceConfig& tSource);
    ~CStreamHub() override;

    // Makes and starts the source. False with strError when it cannot work.
    bool Start(const TSourceFactory& fnFactory, TStateListener fnListener, std::string& strError);
    // Stops the source (joins its thread); no packet comes after it.
    void Stop();

    const TStreamKey& Key() const { return m_tKey; }
    const TSourceConfig& SourceConfig() const { return m_tSource; }
    bool IsOnline() const { return m_bOnline.load(); }
    size_t Subscribers() const;
    std::map<std::string, uint64_t> Counters() const;

    void Subscribe(const TSubscriberPtr& ptrSubscriber);
    void Unsubscribe(const TSubscriberPtr& ptrSubscriber);
    // The current group of pictures again, for "FR_I"; false when the
    // subscriber does not watch this stream.
    bool ResendGop(const TSubscriberPtr& ptrSubscriber);

    // ISourceSink (the source's thread)
    void OnHead(const TMediaPacketPtr& ptHead) override;
    void OnFrame(const TMediaPacketPtr& ptFrame) override;
    void OnState(bool bOnline, const std::string& strReason) override;

private:
    TOutFramePtr MakeFrame(const TMediaPacketPtr& ptrPacket) const;

    const TStreamKey m_tKey;
    const TSourceConfig m_tSource;
    TStateListener m_fnListener;
    std::atomic<bool> m_bOnline{false};
    std::atomic<uint64_t> m_uFramesIn{0};
    std::atomic<uint64_t> m_uBytesIn{0};
    std::atomic<uint64_t> m_uGopOverflows{0};  // groups dropped for growing past kMaxGopBytes/Packets

    mutable std::mutex m_mtx;
    std::vector<TSubscriberPtr> m_vecSubscribers;
    TOutFramePtr m_ptrHead;
    std::vector<TOutFramePtr> m_vecGop;  // from the last key frame; empty when too long to keep
    size_t m_uGopBytes = 0;
    bool m_bGopKept = false;
    CWriteKicks m_tKicks;  // the source's thread only (OnFrame): the writes a frame starts

    std::unique_ptr<ISource> m_ptrSource;  // last: goes first
};
typedef std::shared_ptr<CStreamHub> TStreamHubPtr;

}  // namespace Relay
}  // namespace Kavra

#endif

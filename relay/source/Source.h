/* SPDX-License-Identifier: Apache-2.0 */
// The relay's media sources: one reader per configured source, whatever the
// number of clients watching. A source turns what it reads (a synthetic test
// camera, a file, a network URL) into packets of the system's media format and
// hands them to its sink on the source's own thread. The fan-out to clients,
// their queues and what they drop live in the relay core, not here.
#ifndef KAVRA_RELAY_SOURCE_SOURCE_H
#define KAVRA_RELAY_SOURCE_SOURCE_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kavra {
namespace Relay {

// One packet as the relay sends it in a "DATA" message: the bytes are a whole
// media-format packet ("HEAD" stream head, or a 36-byte frame header and its
// payload), built with kavra_media's BuildStreamHead / BuildFramePacket.
struct TMediaPacket {
    uint32_t uTag = 0;          // Kavra::Proto::Media::kTagHead, kTagIFrame, kTagPFrame, kTagBFrame, kTagAFrame
    bool bKeyFrame = false;     // true for "I_FR": a client that lost frames may resume here
    uint64_t uTimestampUs = 0;  // the frame header's timestamp (0 for a head)
    std::vector<uint8_t> vecBytes;
};
typedef std::shared_ptr<const TMediaPacket> TMediaPacketPtr;

// What a source reports. Called on the source's thread; must not block for
// long (the core copies the pointer into per-client queues and returns).
class ISourceSink {
public:
    virtual ~ISourceSink() = default;
    // A new stream head: sent first to every client that opens the stream, and
    // again to every watching client when the stream's parameters change.
    virtual void OnHead(const TMediaPacketPtr& ptHead) = 0;
    // A frame, in the order it is to be sent, at the source's pace.
    virtual void OnFrame(const TMediaPacketPtr& ptFrame) = 0;
    // The source came up (first frame after a start or a re-open) or went down
    // (failed, stalled, ended without looping). The DVR's "online" state and
    // its "DVLG"/"DVDS" notices follow it.
    virtual void OnState(bool bOnline, const std::string& strReason) = 0;
};

// A source's configuration, as the relay's configuration file gives it.
struct TSourceConfig {
    std::string strKind;  // "test", "file" or "url"
    // test camera
    uint32_t uWidth = 704, uHeight = 576;
    uint32_t uFrameRate = 25;               // frames per second
    uint32_t uGop = 50;                     // frames from one key frame to the next
    uint32_t uBitRate = 0;                  // bits per second, 0: the encoder's default for the size
    std::string strVideoCodec = "h264";     // "h264" or "h265"
    std::string strAudio;                   // "", "g711a", "g711u" or "aac"
    uint32_t auQuadrantRgb[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};  // top left, top right, bottom left, bottom right
    std::string strLabel;                   // text drawn into the picture (may be empty)
    // file and url
    std::string strPath;                    // "file": a path to any container FFmpeg reads
    std::string strUrl;                     // "url": rtsp://, rtmp://, http://...
    bool bLoop = true;                      // "file": start again at the end
    uint32_t uStallTimeoutMs = 5000;        // "url": no packet for this long counts as a failure
    uint32_t uReopenMinMs = 500, uReopenMaxMs = 30000;  // "url": back-off between re-opens
};

class ISource {
public:
    virtual ~ISource() = default;
    // Starts the reader thread. False with strError filled when the
    // configuration cannot work at all (unknown kind, codec missing).
    virtual bool Start(std::string& strError) = 0;
    // Stops and joins the reader thread; no sink call after it returns.
    virtual void Stop() = 0;
    // The last stream head handed to the sink (null before the first).
    // Thread-safe. The group of pictures a client that opens the stream gets
    // is the relay core's to keep (CStreamHub), from what the sink is given.
    virtual TMediaPacketPtr LastHead() const = 0;
    virtual bool IsOnline() const = 0;
    // Counters for the status endpoint: name -> value (frames read, bytes read,
    // re-opens, errors...).
    virtual std::map<std::string, uint64_t> Counters() const = 0;
};

// Makes the source for a configuration; the sink must outlive it.
std::unique_ptr<ISource> CreateSource(const TSourceConfig& tConfig, ISourceSink& tSink);

}  // namespace Relay
}  // namespace Kavra

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// The transport's framing on TCP, shared by the client transport and the relay
// server. docs/wire-format.md describes the same bytes for other implementers.
//
// Every frame is a 24-byte header followed by `uLength` payload bytes; all
// integers are little-endian. A connection starts with a HELLO exchange
// (version and limits), then carries MESSAGE frames and HEARTBEAT frames; BYE
// tells the peer why the sender is about to close.
//
// This code does no I/O and keeps no threads: the caller feeds it bytes and
// millisecond clock readings.
#ifndef KAVRA_PROTO_WIRE_WIREFORMAT_H
#define KAVRA_PROTO_WIRE_WIREFORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace Kavra {
namespace Proto {
namespace Wire {

// ---- Constants -----------------------------------------------------------

const uint8_t kMagic0 = 0x4B;  // 'K'
const uint8_t kMagic1 = 0x54;  // 'T'

// Versions of the frame format this code speaks. A HELLO frame always carries
// version 1 in its header, whatever the versions it offers.
const uint16_t kVersion1 = 1;
const uint16_t kMinVersion = 1;
const uint16_t kMaxVersion = 1;

const size_t kHeaderSize = 24;
const size_t kHelloPayloadSize = 16;
// A HELLO payload may grow in later versions; receivers read the first 16
// bytes and ignore the rest, up to this length.
const uint32_t kHelloMaxLength = 256;

// Message payload limits. A peer announces in its HELLO the largest payload it
// accepts; the announcement must lie in [kMinAnnouncedPayload,
// kMaxAnnouncedPayload]. Our own side accepts kDefaultMaxPayload.
const uint32_t kDefaultMaxPayload = 4u * 1024u * 1024u;    // 4 MiB
const uint32_t kMinAnnouncedPayload = 64u * 1024u;         // 64 KiB
const uint32_t kMaxAnnouncedPayload = 256u * 1024u * 1024u;  // 256 MiB

// Heartbeat: each side sends at least one frame every `heartbeat_ms` that it
// announced in its HELLO (a HEARTBEAT frame when it has nothing else to send);
// a side that has waited kPeerTimeoutFactor times the peer's announced
// interval without receiving a byte considers the peer dead and closes.
const uint32_t kDefaultHeartbeatMs = 1000;
const uint32_t kMinHeartbeatMs = 50;
const uint32_t kMaxHeartbeatMs = 10000;
const uint32_t kPeerTimeoutFactor = 5;

// The client must have the server's HELLO within this many milliseconds of
// the TCP connection coming up; a server should drop a client whose HELLO has
// not arrived within it.
const uint32_t kHandshakeTimeoutMs = 5000;

// ---- Frame header --------------------------------------------------------

enum EFrameType {
    FRAME_HELLO = 1,      // version and limits, once per side, first
    FRAME_MESSAGE = 2,    // class tag, code, parameter, stream and payload
    FRAME_HEARTBEAT = 3,  // nothing; proves the sender alive
    FRAME_BYE = 4         // the sender closes next; code = reason, param = detail
};

// Reasons that a BYE frame carries in its code field.
enum EByeReason {
    BYE_NORMAL = 0,
    BYE_VERSION = 1,    // no common version; param = (max << 16) | min of the sender
    BYE_PROTOCOL = 2,   // the peer broke the framing rules
    BYE_TOO_LARGE = 3,  // a frame exceeded the announced limit
    BYE_TIMEOUT = 4,    // handshake or heartbeat time-out
    BYE_SHUTDOWN = 5    // the sender is shutting down
};

struct TFrameHeader {
    uint8_t byVersion;
    uint8_t byType;      // EFrameType
    uint32_t uClass;     // four-character class tag ("MSG_", "DATA"); 0 for control frames
    uint32_t uCode;      // four-character code; BYE: EByeReason
    uint32_t uParam;     // 32-bit parameter; BYE: detail
    uint32_t uStream;    // stream kind of media messages; 0 otherwise
    uint32_t uLength;    // payload bytes after the header
};

// Writes the 24 header bytes. Does not check the fields.
void EncodeHeader(const TFrameHeader& tHead, uint8_t* pbyOut);

// ---- MESSAGE frames ----------------------------------------------------------

// The header of a MESSAGE frame in version byVersion (the version agreed in
// the HELLO exchange) carrying uLength payload bytes. Does not check the
// fields: the sender checks the length against the peer's limit.
TFrameHeader MessageHeader(uint8_t byVersion, uint32_t uClass, uint32_t uCode, uint32_t uParam, uint32_t uStream,
                           uint32_t uLength);

// Writes the 24 bytes of that header to pbyOut; returns kHeaderSize.
size_t EncodeMessageHeader(uint8_t byVersion, uint32_t uClass, uint32_t uCode, uint32_t uParam, uint32_t uStream,
                           uint32_t uLength, uint8_t* pbyOut);

// A whole MESSAGE frame: that header followed by a copy of the uLength bytes
// at pPayload (which may be null when uLength is 0).
std::vector<uint8_t> BuildMessageFrame(uint8_t byVersion, uint32_t uClass, uint32_t uCode, uint32_t uParam,
                                       uint32_t uStream, const void* pPayload, uint32_t uLength);

// What a receiver allows at this point of the conversation.
struct TDecodeLimits {
    // Version every frame must carry: kVersion1 before the HELLO exchange
    // (only HELLO and BYE frames are allowed then), the agreed one after.
    uint8_t byVersion;
    bool bHandshakeDone;
    // Largest MESSAGE payload accepted (the receiver's own announcement).
    uint32_t uMaxPayload;
};

enum EDecodeResult {
    DECODE_OK = 0,
    DECODE_NEED_MORE,     // the bytes so far are a valid beginning of a frame
    DECODE_BAD_MAGIC,     // the first two bytes are not 'K' 'T'
    DECODE_BAD_VERSION,   // header version differs from the expected one
    DECODE_BAD_TYPE,      // unknown frame type, or a type not allowed now
    DECODE_TOO_LARGE,     // length beyond the limit for this frame type
    DECODE_BAD_LENGTH     // length not allowed for a control frame
};

const char* DecodeResultText(EDecodeResult eResult);

// A complete frame found in a receive buffer. The payload points into the
// caller's bytes.
struct TFrame {
    TFrameHeader tHead;
    const uint8_t* pbyPayload;
    size_t uFrameSize;  // header plus payload: bytes to consume
};

// Looks at the start of `pbyData` (uSize bytes) and either cuts one complete
// frame (DECODE_OK, *ptFrame filled), asks for more bytes (DECODE_NEED_MORE;
// *puNeeded, when given, is set to the whole frame's size once the header is
// complete, or to kHeaderSize before), or reports why the bytes cannot be a
// valid frame. Garbage is reported as soon as the first bytes show it: the
// header fields are checked as they arrive. Every length is checked against
// the limits before the caller could use it.
EDecodeResult CutFrame(const uint8_t* pbyData, size_t uSize, const TDecodeLimits& tLimits, TFrame* ptFrame,
                       size_t* puNeeded);

// ---- HELLO ---------------------------------------------------------------

struct THello {
    uint16_t wMinVersion;  // client: lowest it speaks; server: the version chosen
    uint16_t wMaxVersion;  // client: highest it speaks; server: the version chosen
    uint32_t uMaxPayload;  // largest MESSAGE payload the sender accepts
    uint32_t uHeartbeatMs; // the sender sends at least one frame this often
    uint32_t uFlags;       // 0; receivers ignore it
};

const size_t kHelloFrameSize = kHeaderSize + kHelloPayloadSize;  // 40

// A whole HELLO frame (header with version 1, then the payload) into pbyOut.
size_t EncodeHelloFrame(const THello& tHello, uint8_t* pbyOut);

// Reads a HELLO payload (at least 16 bytes) and checks its ranges: versions
// non-zero and min <= max, the payload limit and the heartbeat interval
// within the bounds above. False for anything else.
bool DecodeHello(const uint8_t* pbyPayload, size_t uLength, THello* ptHello);

// The version a server answers with: the highest version both ranges share,
// or 0 when they share none.
uint16_t ChooseVersion(uint16_t wLocalMin, uint16_t wLocalMax, const THello& tPeer);

// ---- Other control frames --------------------------------------------------

size_t EncodeHeartbeatFrame(uint8_t byVersion, uint8_t* pbyOut);  // 24 bytes
size_t EncodeByeFrame(uint8_t byVersion, uint32_t uReason, uint32_t uDetail, uint8_t* pbyOut);  // 24 bytes

// ---- Heartbeat bookkeeping -------------------------------------------------

// Tracks one connection's heartbeat in caller-supplied milliseconds of a
// monotonic clock.
class THeartbeat {
public:
    THeartbeat();
    // Starts both clocks at uNowMs. uSendMs: our announced interval;
    // uPeerMs: the interval the peer announced.
    void Reset(uint64_t uNowMs, uint32_t uSendMs, uint32_t uPeerMs);
    // Bytes went out.
    void OnSent(uint64_t uNowMs) { m_uLastSentMs = uNowMs; }
    // Bytes came in, or the receiver starts waiting again after a pause of
    // its own (time spent not reading must not count against the peer).
    void OnReceived(uint64_t uNowMs) { m_uLastReceivedMs = uNowMs; }
    // True when nothing went out for a whole interval: send a HEARTBEAT.
    bool SendDue(uint64_t uNowMs) const;
    // True when nothing came in for kPeerTimeoutFactor peer intervals.
    bool PeerDead(uint64_t uNowMs) const;
    uint32_t PeerTimeoutMs() const { return m_uPeerTimeoutMs; }
    uint32_t SendIntervalMs() const { return m_uSendMs; }

private:
    uint64_t m_uLastSentMs;
    uint64_t m_uLastReceivedMs;
    uint32_t m_uSendMs;
    uint32_t m_uPeerTimeoutMs;
};

}  // namespace Wire
}  // namespace Proto
}  // namespace Kavra

#endif

// SPDX-License-Identifier: Apache-2.0
#include "proto/wire/WireFormat.h"

#include <string.h>

#include "proto/ByteOrder.h"

namespace Kavra {
namespace Proto {
namespace Wire {

using Kavra::Proto::LoadLE16;
using Kavra::Proto::LoadLE32;
using Kavra::Proto::StoreLE16;
using Kavra::Proto::StoreLE32;

// Turns frame fields into wire bytes and back, and tracks when a heartbeat is owed or a peer has
// gone silent. Each encoder fills a TFrameHeader and passes it to EncodeHeader, which writes into
// a buffer the caller has already sized. In the other direction, CutFrame checks the front of a
// receive buffer and describes one frame in place. A HELLO payload cut that way can go to
// DecodeHello, whose result feeds ChooseVersion. Only THeartbeat keeps state between calls, and it
// needs Reset before its answers mean anything.
void EncodeHeader(const TFrameHeader& tHead, uint8_t* pbyOut)
{
    pbyOut[0] = kMagic0;
    pbyOut[1] = kMagic1;
    pbyOut[2] = tHead.byVersion;
    pbyOut[3] = tHead.byType;
    StoreLE32(pbyOut + 4, tHead.uClass);
    StoreLE32(pbyOut + 8, tHead.uCode);
    StoreLE32(pbyOut + 12, tHead.uParam);
    StoreLE32(pbyOut + 16, tHead.uStream);
    StoreLE32(pbyOut + 20, tHead.uLength);
}

TFrameHeader MessageHeader(uint8_t byVersion, uint32_t uClass, uint32_t uCode, uint32_t uParam, uint32_t uStream,
                           uint32_t uLength)
{
    TFrameHeader tHead;
    tHead.byVersion = byVersion;
    tHead.byType = FRAME_MESSAGE;
    tHead.uClass = uClass;
    tHead.uCode = uCode;
    tHead.uParam = uParam;
    tHead.uStream = uStream;
    tHead.uLength = uLength;
    return tHead;
}

size_t EncodeMessageHeader(uint8_t byVersion, uint32_t uClass, uint32_t uCode, uint32_t uParam, uint32_t uStream,
                           uint32_t uLength, uint8_t* pbyOut)
{
    EncodeHeader(MessageHeader(byVersion, uClass, uCode, uParam, uStream, uLength), pbyOut);
    return kHeaderSize;
}

std::vector<uint8_t> BuildMessageFrame(uint8_t byVersion, uint32_t uClass, uint32_t uCode, uint32_t uParam,
                                       uint32_t uStream, const void* pPayload, uint32_t uLength)
{
    std::vector<uint8_t> vecFrame(kHeaderSize + static_cast<size_t>(uLength));
    EncodeMessageHeader(byVersion, uClass, uCode, uParam, uStream, uLength, vecFrame.data());
    // memcpy must not be given a null pointer even for zero bytes, so this test is what lets
    // pPayload be null for an empty message.
    if (uLength > 0) {
        memcpy(vecFrame.data() + kHeaderSize, pPayload, uLength);
    }
    return vecFrame;
}

const char* DecodeResultText(EDecodeResult eResult)
{
    switch (eResult) {
    case DECODE_OK:
        return "ok";
    case DECODE_NEED_MORE:
        return "incomplete frame";
    case DECODE_BAD_MAGIC:
        return "bad magic";
    case DECODE_BAD_VERSION:
        return "unexpected frame version";
    case DECODE_BAD_TYPE:
        return "frame type not allowed";
    case DECODE_TOO_LARGE:
        return "frame larger than the announced limit";
    case DECODE_BAD_LENGTH:
        return "bad control frame length";
    }
    return "unknown";
}

namespace {

// A second HELLO is refused once the handshake is done, and messages and heartbeats are refused
// before it. BYE passes in both phases, so a side can also give its reason when the handshake
// fails.
bool TypeAllowed(uint8_t byType, bool bHandshakeDone)
{
    switch (byType) {
    case FRAME_HELLO:
        return !bHandshakeDone;
    case FRAME_MESSAGE:
    case FRAME_HEARTBEAT:
        return bHandshakeDone;
    case FRAME_BYE:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Checks run in byte order, each guarded by uSize, so a short or empty buffer is never read past
// its end. Nothing is consumed: the caller advances by uFrameSize. *ptFrame is written only on
// DECODE_OK.
EDecodeResult CutFrame(const uint8_t* pbyData, size_t uSize, const TDecodeLimits& tLimits, TFrame* ptFrame,
                       size_t* puNeeded)
{
    if (puNeeded != nullptr) {
        *puNeeded = kHeaderSize;
    }
    // The fixed bytes are checked as soon as they are there, so garbage is
    // refused without waiting for a whole header.
    if (uSize >= 1 && pbyData[0] != kMagic0) {
        return DECODE_BAD_MAGIC;
    }
    if (uSize >= 2 && pbyData[1] != kMagic1) {
        return DECODE_BAD_MAGIC;
    }
    // Before the handshake tLimits.byVersion is ignored and version 1 is required.
    const uint8_t byWantVersion = tLimits.bHandshakeDone ? tLimits.byVersion : static_cast<uint8_t>(kVersion1);
    if (uSize >= 3 && pbyData[2] != byWantVersion) {
        return DECODE_BAD_VERSION;
    }
    if (uSize >= 4 && !TypeAllowed(pbyData[3], tLimits.bHandshakeDone)) {
        return DECODE_BAD_TYPE;
    }
    if (uSize < kHeaderSize) {
        return DECODE_NEED_MORE;
    }
    TFrameHeader tHead;
    tHead.byVersion = pbyData[2];
    tHead.byType = pbyData[3];
    tHead.uClass = LoadLE32(pbyData + 4);
    tHead.uCode = LoadLE32(pbyData + 8);
    tHead.uParam = LoadLE32(pbyData + 12);
    tHead.uStream = LoadLE32(pbyData + 16);
    tHead.uLength = LoadLE32(pbyData + 20);
    // The length is held to its type's limit before it enters the size sum below, so an oversized
    // claim fails on the header alone instead of asking the caller to buffer it.
    switch (tHead.byType) {
    case FRAME_HELLO:
        if (tHead.uLength < kHelloPayloadSize || tHead.uLength > kHelloMaxLength) {
            return DECODE_BAD_LENGTH;
        }
        break;
    case FRAME_HEARTBEAT:
    case FRAME_BYE:
        if (tHead.uLength != 0) {
            return DECODE_BAD_LENGTH;
        }
        break;
    default:  // FRAME_MESSAGE
        if (tHead.uLength > tLimits.uMaxPayload) {
            return DECODE_TOO_LARGE;
        }
        break;
    }
    // A MESSAGE with uLength 100 makes 124 bytes; with 60 of them received, the result is
    // DECODE_NEED_MORE and *puNeeded is 124.
    const size_t uFrameSize = kHeaderSize + static_cast<size_t>(tHead.uLength);
    if (puNeeded != nullptr) {
        *puNeeded = uFrameSize;
    }
    if (uSize < uFrameSize) {
        return DECODE_NEED_MORE;
    }
    ptFrame->tHead = tHead;
    // With uLength 0 this points just past the header, possibly at the end of the buffer, so it
    // must not be read.
    ptFrame->pbyPayload = pbyData + kHeaderSize;
    ptFrame->uFrameSize = uFrameSize;
    return DECODE_OK;
}

// Needs room for 40 bytes at pbyOut. The values are not checked here; DecodeHello at the other end
// rejects those out of range.
size_t EncodeHelloFrame(const THello& tHello, uint8_t* pbyOut)
{
    TFrameHeader tHead;
    memset(&tHead, 0, sizeof(tHead));
    tHead.byVersion = static_cast<uint8_t>(kVersion1);
    tHead.byType = FRAME_HELLO;
    tHead.uLength = static_cast<uint32_t>(kHelloPayloadSize);
    EncodeHeader(tHead, pbyOut);
    uint8_t* p = pbyOut + kHeaderSize;
    StoreLE16(p + 0, tHello.wMinVersion);
    StoreLE16(p + 2, tHello.wMaxVersion);
    StoreLE32(p + 4, tHello.uMaxPayload);
    StoreLE32(p + 8, tHello.uHeartbeatMs);
    StoreLE32(p + 12, tHello.uFlags);
    return kHelloFrameSize;
}

bool DecodeHello(const uint8_t* pbyPayload, size_t uLength, THello* ptHello)
{
    if (pbyPayload == nullptr || uLength < kHelloPayloadSize || uLength > kHelloMaxLength) {
        return false;
    }
    // Decoded into a local first, so *ptHello stays untouched when a check fails.
    THello tHello;
    tHello.wMinVersion = LoadLE16(pbyPayload + 0);
    tHello.wMaxVersion = LoadLE16(pbyPayload + 2);
    tHello.uMaxPayload = LoadLE32(pbyPayload + 4);
    tHello.uHeartbeatMs = LoadLE32(pbyPayload + 8);
    tHello.uFlags = LoadLE32(pbyPayload + 12);
    // Testing only the minimum for zero is enough, since the maximum may not be below it.
    if (tHello.wMinVersion == 0 || tHello.wMinVersion > tHello.wMaxVersion) {
        return false;
    }
    if (tHello.uMaxPayload < kMinAnnouncedPayload || tHello.uMaxPayload > kMaxAnnouncedPayload) {
        return false;
    }
    if (tHello.uHeartbeatMs < kMinHeartbeatMs || tHello.uHeartbeatMs > kMaxHeartbeatMs) {
        return false;
    }
    *ptHello = tHello;
    return true;
}

// Takes the lower maximum and the higher minimum. Local 1..3 against peer 2..5 gives 3 and 2, so 3
// is chosen; local 1..1 against peer 2..4 gives 1 and 2, so the result is 0.
uint16_t ChooseVersion(uint16_t wLocalMin, uint16_t wLocalMax, const THello& tPeer)
{
    const uint16_t wHigh = wLocalMax < tPeer.wMaxVersion ? wLocalMax : tPeer.wMaxVersion;
    const uint16_t wLow = wLocalMin > tPeer.wMinVersion ? wLocalMin : tPeer.wMinVersion;
    return wHigh >= wLow ? wHigh : 0;
}

size_t EncodeHeartbeatFrame(uint8_t byVersion, uint8_t* pbyOut)
{
    TFrameHeader tHead;
    // Zeroing also sets uLength to 0, the only length CutFrame accepts for a heartbeat.
    memset(&tHead, 0, sizeof(tHead));
    tHead.byVersion = byVersion;
    tHead.byType = FRAME_HEARTBEAT;
    EncodeHeader(tHead, pbyOut);
    return kHeaderSize;
}

// Reason and detail travel in the header itself, so the frame has no payload.
size_t EncodeByeFrame(uint8_t byVersion, uint32_t uReason, uint32_t uDetail, uint8_t* pbyOut)
{
    TFrameHeader tHead;
    memset(&tHead, 0, sizeof(tHead));
    tHead.byVersion = byVersion;
    tHead.byType = FRAME_BYE;
    tHead.uCode = uReason;
    tHead.uParam = uDetail;
    EncodeHeader(tHead, pbyOut);
    return kHeaderSize;
}

// Both clocks start at 0, so until Reset any reading of 5000 or more counts as a dead peer.
THeartbeat::THeartbeat()
    : m_uLastSentMs(0), m_uLastReceivedMs(0), m_uSendMs(kDefaultHeartbeatMs),
      m_uPeerTimeoutMs(kDefaultHeartbeatMs * kPeerTimeoutFactor)
{
}

void THeartbeat::Reset(uint64_t uNowMs, uint32_t uSendMs, uint32_t uPeerMs)
{
    m_uLastSentMs = uNowMs;
    m_uLastReceivedMs = uNowMs;
    m_uSendMs = uSendMs;
    // The product is 32-bit; intervals accepted by DecodeHello give 250 to 50000 ms, far from
    // overflow.
    m_uPeerTimeoutMs = uPeerMs * kPeerTimeoutFactor;
}

// Adding to the last time, rather than subtracting it from uNowMs, avoids unsigned wrap-around
// when the reading is slightly older than the last send.
bool THeartbeat::SendDue(uint64_t uNowMs) const { return uNowMs >= m_uLastSentMs + m_uSendMs; }

// With a peer interval of 1000 ms and the last bytes at 7000, this turns true at exactly 12000.
bool THeartbeat::PeerDead(uint64_t uNowMs) const { return uNowMs >= m_uLastReceivedMs + m_uPeerTimeoutMs; }

}  // namespace Wire
}  // namespace Proto
}  // namespace Kavra

// SPDX-License-Identifier: Apache-2.0
#include "proto/media/MediaFormat.h"

#include <string.h>

#include "proto/ByteOrder.h"

namespace Kavra {
namespace Proto {
namespace Media {

namespace {

// Field offsets of the stream head.
enum : size_t {
    HEAD_MAGIC = 0,
    HEAD_VERSION = 4,
    HEAD_RESERVED = 5,
    // The extra data starts at the offset stored here, so the parser can step over a fixed part
    // longer than the one it knows.
    HEAD_FIXED_SIZE = 6,
    HEAD_VIDEO_CODEC = 8,
    HEAD_AUDIO_CODEC = 9,
    HEAD_CHANNELS = 10,
    HEAD_WIDTH = 12,
    HEAD_HEIGHT = 14,
    HEAD_FRAME_RATE = 16,
    HEAD_SAMPLE_RATE = 20,
    HEAD_VIDEO_EXTRA_LEN = 24,
    HEAD_AUDIO_EXTRA_LEN = 28,
    HEAD_TOTAL_LEN = 32,
    HEAD_CRC = 36
};

// Field offsets of the frame header.
enum : size_t {
    FRAME_TAG = 0,
    FRAME_VERSION = 4,
    FRAME_CODEC = 5,
    FRAME_FLAGS = 6,
    FRAME_RESERVED = 7,
    FRAME_SEQUENCE = 8,
    // Eight bytes at an offset that is no multiple of eight, hence the bytewise load and store.
    FRAME_TIMESTAMP = 12,
    FRAME_PAYLOAD_LEN = 20,
    // In an audio frame this field carries the channel count, the height is 0 and the rate is the
    // sample rate.
    FRAME_WIDTH = 24,
    FRAME_HEIGHT = 26,
    FRAME_RATE = 28,
    FRAME_CRC = 32
};

using Kavra::Proto::LoadLE16;
using Kavra::Proto::LoadLE32;
using Kavra::Proto::LoadLE64;
using Kavra::Proto::StoreLE16;
using Kavra::Proto::StoreLE32;
using Kavra::Proto::StoreLE64;

// Lookup table for the reflected CRC-32 polynomial: entry n is what the eight single-bit steps
// make of byte n. For n = 128, seven steps only shift the bit down to 1, and the eighth shifts it
// out and leaves 0xEDB88320.
struct TCrcTable {
    uint32_t auValue[256];
    TCrcTable()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            }
            auValue[n] = c;
        }
    }
};

// Continues a CRC over more bytes; start with 0.
uint32_t CrcUpdate(uint32_t uCrc, const uint8_t* pbyData, size_t uLen)
{
    // Built once, on the first call; C++ makes the initialization of a local static safe when
    // several threads arrive together.
    static const TCrcTable s_tTable;
    // Undoes the final inversion of the previous call, so a CRC taken in pieces equals the CRC of
    // the joined bytes. A start value of 0 becomes the usual all-ones state.
    uint32_t c = uCrc ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < uLen; ++i) {
        c = s_tTable.auValue[(c ^ pbyData[i]) & 0xFFu] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// The head's CRC covers every byte but its own four.
uint32_t HeadCrc(const uint8_t* pbyData, size_t uLen)
{
    // Runs over bytes 0 to 35 and then from 40 to the end. uLen must be at least 40, or the
    // subtraction in the second call wraps. As the CRC field is skipped, its content does not
    // matter while the sum is formed.
    uint32_t uCrc = CrcUpdate(0, pbyData, HEAD_CRC);
    return CrcUpdate(uCrc, pbyData + HEAD_CRC + 4, uLen - HEAD_CRC - 4);
}

// A sample rate of 0 passes although it lies below the minimum, and so does a channel count of 0.
bool AudioParamsValid(uint32_t uSampleRate, uint32_t uChannels)
{
    if (uSampleRate != 0 && (uSampleRate < kMinSampleRate || uSampleRate > kMaxSampleRate)) {
        return false;
    }
    return uChannels <= kMaxChannels;
}

// Checks a head's fields (not its lengths).
int CheckHeadFields(const TStreamHead& tHead)
{
    if (tHead.byVideoCodec != CODEC_NONE && !IsVideoCodec(tHead.byVideoCodec)) {
        return MEDIA_BAD_FIELD;
    }
    if (tHead.byAudioCodec != CODEC_NONE && !IsAudioCodec(tHead.byAudioCodec)) {
        return MEDIA_BAD_FIELD;
    }
    if (tHead.wWidth > kMaxPictureSide || tHead.wHeight > kMaxPictureSide ||
        tHead.uFrameRateMilli > kMaxFrameRateMilli) {
        return MEDIA_BAD_FIELD;
    }
    // Without an audio codec every audio field has to be 0, so a head cannot describe sound that
    // it says is absent.
    if (tHead.byAudioCodec == CODEC_NONE) {
        if (tHead.uSampleRate != 0 || tHead.wChannels != 0 || tHead.uAudioExtraLen != 0) {
            return MEDIA_BAD_FIELD;
        }
    } else if (!AudioParamsValid(tHead.uSampleRate, tHead.wChannels)) {
        return MEDIA_BAD_FIELD;
    }
    // Only the extra data is tied to the video codec; picture size and frame rate may be set
    // without one.
    if (tHead.byVideoCodec == CODEC_NONE && tHead.uVideoExtraLen != 0) {
        return MEDIA_BAD_FIELD;
    }
    return MEDIA_OK;
}

// The parser and BuildFramePacket share these rules, so a packet that is built also passes the
// field checks when it is read. Fields are judged before the payload length, so a frame wrong in
// both reports MEDIA_BAD_FIELD. An empty payload is refused for every frame type.
int CheckFrameFields(const TFrameHeader& tHeader)
{
    if (TagOfFrameType(tHeader.byFrameType) == 0) {
        return MEDIA_BAD_FIELD;
    }
    if (tHeader.byFrameType == FRAME_A) {
        if (!IsAudioCodec(tHeader.byCodec) || tHeader.wHeight != 0 ||
            !AudioParamsValid(tHeader.uRate, tHeader.wWidth)) {
            return MEDIA_BAD_FIELD;
        }
        if (tHeader.uPayloadLen == 0 || tHeader.uPayloadLen > kMaxAudioPayload) {
            return MEDIA_BAD_LENGTH;
        }
    } else {
        if (!IsVideoCodec(tHeader.byCodec) || tHeader.wWidth > kMaxPictureSide ||
            tHeader.wHeight > kMaxPictureSide || tHeader.uRate > kMaxFrameRateMilli) {
            return MEDIA_BAD_FIELD;
        }
        if (tHeader.uPayloadLen == 0 || tHeader.uPayloadLen > kMaxVideoPayload) {
            return MEDIA_BAD_LENGTH;
        }
    }
    return MEDIA_OK;
}

}  // namespace

// These bytes are the magic of a full head and, standing alone, a complete head that describes
// nothing.
const uint8_t kEmptyHead[4] = {'H', 'E', 'A', 'D'};

// CODEC_NONE does not count as a codec here, so a caller that allows an absent stream has to test
// for it first.
bool IsVideoCodec(uint8_t byCodec)
{
    return byCodec == CODEC_H264 || byCodec == CODEC_H265 || byCodec == CODEC_MJPEG || byCodec == CODEC_MPEG4_VISUAL;
}

bool IsAudioCodec(uint8_t byCodec)
{
    return byCodec == CODEC_G711A || byCodec == CODEC_G711U || byCodec == CODEC_AAC || byCodec == CODEC_PCM_S16LE;
}

const char* CodecName(uint8_t byCodec)
{
    switch (byCodec) {
    case CODEC_NONE: return "none";
    case CODEC_H264: return "h264";
    case CODEC_H265: return "h265";
    case CODEC_MJPEG: return "mjpeg";
    case CODEC_MPEG4_VISUAL: return "mpeg4";
    case CODEC_G711A: return "g711a";
    case CODEC_G711U: return "g711u";
    case CODEC_AAC: return "aac";
    case CODEC_PCM_S16LE: return "pcm_s16le";
    default: return "unknown";
    }
}

// 0 means an unknown type, as it means an unknown tag in FrameTypeOfTag; callers test for it, so
// no real type or tag may be 0.
uint32_t TagOfFrameType(uint8_t byType)
{
    switch (byType) {
    case FRAME_I: return kTagIFrame;
    case FRAME_P: return kTagPFrame;
    case FRAME_B: return kTagBFrame;
    case FRAME_A: return kTagAFrame;
    default: return 0;
    }
}

uint8_t FrameTypeOfTag(uint32_t uTag)
{
    switch (uTag) {
    case kTagIFrame: return FRAME_I;
    case kTagPFrame: return FRAME_P;
    case kTagBFrame: return FRAME_B;
    case kTagAFrame: return FRAME_A;
    default: return 0;
    }
}

const char* MediaResultText(int iResult)
{
    switch (iResult) {
    case MEDIA_OK: return "ok";
    case MEDIA_TRUNCATED: return "truncated";
    case MEDIA_BAD_MAGIC: return "bad magic";
    case MEDIA_BAD_VERSION: return "unsupported version";
    case MEDIA_BAD_LENGTH: return "bad length";
    case MEDIA_BAD_CHECKSUM: return "bad checksum";
    case MEDIA_BAD_FIELD: return "field out of range";
    default: return "unknown result";
    }
}

uint32_t Crc32(const uint8_t* pbyData, size_t uLen)
{
    return CrcUpdate(0, pbyData, uLen);
}

void ClearStreamHead(TStreamHead* ptHead)
{
    memset(ptHead, 0, sizeof(*ptHead));
}

void ClearFrameHeader(TFrameHeader* ptHeader)
{
    memset(ptHeader, 0, sizeof(*ptHeader));
}

// Works on a local head and copies it out only after the last check, so a failure leaves *ptHead
// all zero. The checks go from magic and size over version and lengths to checksum and fields,
// each relying on those before it.
int ParseStreamHead(const uint8_t* pbyData, size_t uLen, TStreamHead* ptHead)
{
    ClearStreamHead(ptHead);
    // Tested before the null check, so no data at all, even a null pointer, is a valid empty head.
    if (uLen == 0) {
        return MEDIA_OK;
    }
    if (pbyData == nullptr) {
        return MEDIA_TRUNCATED;
    }
    if (uLen < 4) {
        return MEDIA_TRUNCATED;
    }
    if (memcmp(pbyData, kEmptyHead, 4) != 0) {
        return MEDIA_BAD_MAGIC;
    }
    // Just the magic is a complete head; from five bytes on, the whole fixed part is required.
    if (uLen == 4) {
        return MEDIA_OK;
    }
    if (uLen < kHeadFixedSize) {
        return MEDIA_TRUNCATED;
    }
    if (uLen > kMaxHeadSize) {
        return MEDIA_BAD_LENGTH;
    }
    // Comes before the lengths and the CRC, because their positions are only known for this
    // version's layout.
    if (pbyData[HEAD_VERSION] != kVersion) {
        return MEDIA_BAD_VERSION;
    }
    // The parts must fill the input exactly: a fixed part of 40 with 30 video and 2 audio bytes
    // needs a stored total and a uLen of 72, and the audio data then starts at 70.
    const uint32_t uFixed = LoadLE16(pbyData + HEAD_FIXED_SIZE);
    const uint32_t uVideoExtra = LoadLE32(pbyData + HEAD_VIDEO_EXTRA_LEN);
    const uint32_t uAudioExtra = LoadLE32(pbyData + HEAD_AUDIO_EXTRA_LEN);
    const uint32_t uTotal = LoadLE32(pbyData + HEAD_TOTAL_LEN);
    // Each bound is checked before the sum is formed, so the sum cannot wrap.
    if (uFixed < kHeadFixedSize || uVideoExtra > kMaxExtraData || uAudioExtra > kMaxExtraData ||
        uTotal != uLen || static_cast<uint64_t>(uFixed) + uVideoExtra + uAudioExtra != uLen) {
        return MEDIA_BAD_LENGTH;
    }
    if (LoadLE32(pbyData + HEAD_CRC) != HeadCrc(pbyData, uLen)) {
        return MEDIA_BAD_CHECKSUM;
    }
    TStreamHead tHead;
    ClearStreamHead(&tHead);
    tHead.byVideoCodec = pbyData[HEAD_VIDEO_CODEC];
    tHead.byAudioCodec = pbyData[HEAD_AUDIO_CODEC];
    tHead.wChannels = LoadLE16(pbyData + HEAD_CHANNELS);
    tHead.wWidth = LoadLE16(pbyData + HEAD_WIDTH);
    tHead.wHeight = LoadLE16(pbyData + HEAD_HEIGHT);
    tHead.uFrameRateMilli = LoadLE32(pbyData + HEAD_FRAME_RATE);
    tHead.uSampleRate = LoadLE32(pbyData + HEAD_SAMPLE_RATE);
    tHead.uVideoExtraLen = uVideoExtra;
    tHead.uAudioExtraLen = uAudioExtra;
    // These point into the caller's buffer, nothing is copied: the buffer must outlive every use
    // of the parsed head. Absent data gives null.
    tHead.pbyVideoExtra = uVideoExtra != 0 ? pbyData + uFixed : nullptr;
    tHead.pbyAudioExtra = uAudioExtra != 0 ? pbyData + uFixed + uVideoExtra : nullptr;
    const int iResult = CheckHeadFields(tHead);
    if (iResult != MEDIA_OK) {
        return iResult;
    }
    *ptHead = tHead;
    return MEDIA_OK;
}

bool BuildStreamHead(const TStreamHead& tHead, std::vector<uint8_t>* pvecOut)
{
    // Leaves the output empty on failure. The extra data must not lie inside this vector, which is
    // emptied and refilled before that data is copied.
    pvecOut->clear();
    // CheckHeadFields leaves the lengths unbounded, so they are limited here, before they are
    // added up and used for copying.
    if (CheckHeadFields(tHead) != MEDIA_OK || tHead.uVideoExtraLen > kMaxExtraData ||
        tHead.uAudioExtraLen > kMaxExtraData || (tHead.uVideoExtraLen != 0 && tHead.pbyVideoExtra == nullptr) ||
        (tHead.uAudioExtraLen != 0 && tHead.pbyAudioExtra == nullptr)) {
        return false;
    }
    const uint32_t uTotal = kHeadFixedSize + tHead.uVideoExtraLen + tHead.uAudioExtraLen;
    pvecOut->assign(uTotal, 0);
    uint8_t* p = pvecOut->data();
    memcpy(p + HEAD_MAGIC, kEmptyHead, 4);
    p[HEAD_VERSION] = kVersion;
    p[HEAD_RESERVED] = 0;
    StoreLE16(p + HEAD_FIXED_SIZE, static_cast<uint16_t>(kHeadFixedSize));
    p[HEAD_VIDEO_CODEC] = tHead.byVideoCodec;
    p[HEAD_AUDIO_CODEC] = tHead.byAudioCodec;
    StoreLE16(p + HEAD_CHANNELS, tHead.wChannels);
    StoreLE16(p + HEAD_WIDTH, tHead.wWidth);
    StoreLE16(p + HEAD_HEIGHT, tHead.wHeight);
    StoreLE32(p + HEAD_FRAME_RATE, tHead.uFrameRateMilli);
    StoreLE32(p + HEAD_SAMPLE_RATE, tHead.uSampleRate);
    StoreLE32(p + HEAD_VIDEO_EXTRA_LEN, tHead.uVideoExtraLen);
    StoreLE32(p + HEAD_AUDIO_EXTRA_LEN, tHead.uAudioExtraLen);
    StoreLE32(p + HEAD_TOTAL_LEN, uTotal);
    if (tHead.uVideoExtraLen != 0) {
        memcpy(p + kHeadFixedSize, tHead.pbyVideoExtra, tHead.uVideoExtraLen);
    }
    if (tHead.uAudioExtraLen != 0) {
        memcpy(p + kHeadFixedSize + tHead.uVideoExtraLen, tHead.pbyAudioExtra, tHead.uAudioExtraLen);
    }
    // Has to come last, since the checksum covers the fields and the extra data written above.
    StoreLE32(p + HEAD_CRC, HeadCrc(p, uTotal));
    return true;
}

// uLen is the size of the whole packet, header and payload. The payload is measured but not read,
// and the checksum covers the header alone. On failure *ptHeader stays all zero.
int ParseFrameHeader(const uint8_t* pbyData, size_t uLen, TFrameHeader* ptHeader)
{
    ClearFrameHeader(ptHeader);
    if (pbyData == nullptr || uLen < kFrameHeaderSize) {
        return MEDIA_TRUNCATED;
    }
    const uint8_t byType = FrameTypeOfTag(LoadLE32(pbyData + FRAME_TAG));
    if (byType == 0) {
        return MEDIA_BAD_MAGIC;
    }
    if (pbyData[FRAME_VERSION] != kVersion) {
        return MEDIA_BAD_VERSION;
    }
    if (LoadLE32(pbyData + FRAME_CRC) != Crc32(pbyData, FRAME_CRC)) {
        return MEDIA_BAD_CHECKSUM;
    }
    // Not cleared, so each field needs its own assignment below; a field added to the struct must
    // be set here too.
    TFrameHeader tHeader;
    tHeader.byFrameType = byType;
    tHeader.byCodec = pbyData[FRAME_CODEC];
    tHeader.byFlags = pbyData[FRAME_FLAGS];
    tHeader.uSequence = LoadLE32(pbyData + FRAME_SEQUENCE);
    tHeader.uTimestamp = LoadLE64(pbyData + FRAME_TIMESTAMP);
    tHeader.uPayloadLen = LoadLE32(pbyData + FRAME_PAYLOAD_LEN);
    tHeader.wWidth = LoadLE16(pbyData + FRAME_WIDTH);
    tHeader.wHeight = LoadLE16(pbyData + FRAME_HEIGHT);
    tHeader.uRate = LoadLE32(pbyData + FRAME_RATE);
    // The subtraction cannot wrap, as the length was checked at the top. The match is exact: with
    // a 36-byte header, a packet of 1036 bytes must state 1000, and neither a cut payload nor
    // trailing bytes pass.
    if (static_cast<uint64_t>(tHeader.uPayloadLen) != uLen - kFrameHeaderSize) {
        return MEDIA_BAD_LENGTH;
    }
    const int iResult = CheckFrameFields(tHeader);
    if (iResult != MEDIA_OK) {
        return iResult;
    }
    *ptHeader = tHeader;
    return MEDIA_OK;
}

// Validates nothing: an unknown frame type is written with tag 0, and pbyOut must have room for
// kFrameHeaderSize bytes. BuildFramePacket does the checking before it calls this.
void WriteFrameHeader(const TFrameHeader& tHeader, uint8_t* pbyOut)
{
    memset(pbyOut, 0, kFrameHeaderSize);
    StoreLE32(pbyOut + FRAME_TAG, TagOfFrameType(tHeader.byFrameType));
    pbyOut[FRAME_VERSION] = kVersion;
    pbyOut[FRAME_CODEC] = tHeader.byCodec;
    pbyOut[FRAME_FLAGS] = tHeader.byFlags;
    pbyOut[FRAME_RESERVED] = 0;
    StoreLE32(pbyOut + FRAME_SEQUENCE, tHeader.uSequence);
    StoreLE64(pbyOut + FRAME_TIMESTAMP, tHeader.uTimestamp);
    StoreLE32(pbyOut + FRAME_PAYLOAD_LEN, tHeader.uPayloadLen);
    StoreLE16(pbyOut + FRAME_WIDTH, tHeader.wWidth);
    StoreLE16(pbyOut + FRAME_HEIGHT, tHeader.wHeight);
    StoreLE32(pbyOut + FRAME_RATE, tHeader.uRate);
    // Covers the 32 bytes before it, so every other field must already be in place.
    StoreLE32(pbyOut + FRAME_CRC, Crc32(pbyOut, FRAME_CRC));
}

bool BuildFramePacket(const TFrameHeader& tHeader, const uint8_t* pbyPayload, uint32_t uPayloadLen,
                      std::vector<uint8_t>* pvecOut)
{
    pvecOut->clear();
    // The length argument replaces whatever the caller left in uPayloadLen, so the header always
    // states the number of bytes appended.
    TFrameHeader tFixed = tHeader;
    tFixed.uPayloadLen = uPayloadLen;
    if (CheckFrameFields(tFixed) != MEDIA_OK || pbyPayload == nullptr) {
        return false;
    }
    // The payload is copied in once, not zeroed first: this runs once per
    // frame of every stream the relay reads.
    pvecOut->reserve(kFrameHeaderSize + static_cast<size_t>(uPayloadLen));
    // Stays within the reserved capacity, as does the insert below, so the buffer is not
    // reallocated in between.
    pvecOut->resize(kFrameHeaderSize);
    WriteFrameHeader(tFixed, pvecOut->data());
    // pbyPayload must not point into *pvecOut, which was cleared and partly overwritten by now.
    pvecOut->insert(pvecOut->end(), pbyPayload, pbyPayload + uPayloadLen);
    return true;
}

}  // namespace Media
}  // namespace Proto
}  // namespace Kavra

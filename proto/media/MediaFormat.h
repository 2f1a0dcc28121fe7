/* SPDX-License-Identifier: Apache-2.0 */
// The media format of live streams: the stream head ("HEAD" packet) and the
// 36-byte header in front of every frame packet ("I_FR", "P_FR", "B_FR",
// "A_FR"). The byte layout is documented in docs/media-format.md; this is the
// one implementation that producers (the relay server) and the player share.
//
// Every multi-byte field is little-endian. Parsing never reads past the given
// length, checks every length against its bound before using it, and reports
// what was wrong instead of guessing.
#ifndef KAVRA_PROTO_MEDIA_MEDIAFORMAT_H
#define KAVRA_PROTO_MEDIA_MEDIAFORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "proto/ByteOrder.h"

namespace Kavra {
namespace Proto {
namespace Media {

// The stream kind value of streams in this format. The transport hands it to
// the SDK with every packet and the player picks its decoder creator by it.
constexpr uint32_t kStreamKind = Kavra::Proto::FourCC('K', 'M', 'F', '1');

// Packet tags.
constexpr uint32_t kTagHead = Kavra::Proto::FourCC('H', 'E', 'A', 'D');
constexpr uint32_t kTagIFrame = Kavra::Proto::FourCC('I', '_', 'F', 'R');
constexpr uint32_t kTagPFrame = Kavra::Proto::FourCC('P', '_', 'F', 'R');
constexpr uint32_t kTagBFrame = Kavra::Proto::FourCC('B', '_', 'F', 'R');
constexpr uint32_t kTagAFrame = Kavra::Proto::FourCC('A', '_', 'F', 'R');

// Codecs. One numbering for video and audio, so a frame's codec byte alone
// says what its payload is.
enum ECodec : uint8_t {
    CODEC_NONE = 0,
    CODEC_H264 = 1,   // Annex B byte stream, one access unit per frame
    CODEC_H265 = 2,   // Annex B byte stream, one access unit per frame
    CODEC_MJPEG = 3,  // one JPEG picture per frame
    CODEC_MPEG4_VISUAL = 4,  // MPEG-4 Visual elementary stream, one picture per frame
    CODEC_G711A = 0x41,  // G.711 A-law, 8-bit samples
    CODEC_G711U = 0x42,  // G.711 mu-law, 8-bit samples
    CODEC_AAC = 0x43,    // AAC: raw frames with an AudioSpecificConfig in the head, or ADTS
    CODEC_PCM_S16LE = 0x44  // signed 16-bit little-endian PCM, interleaved
};

bool IsVideoCodec(uint8_t byCodec);
bool IsAudioCodec(uint8_t byCodec);
// A short lower-case name ("h264", "g711a"...), "none" or "unknown".
const char* CodecName(uint8_t byCodec);

// Frame types of the frame header; each has exactly one tag.
enum EFrameType : uint8_t {
    FRAME_I = 1,  // video key frame: decoding can start here
    FRAME_P = 2,
    FRAME_B = 3,
    FRAME_A = 4   // audio
};

// The tag of a frame type (0 for an unknown type) and the frame type of a tag
// (0 for a tag that is not a frame tag).
uint32_t TagOfFrameType(uint8_t byType);
uint8_t FrameTypeOfTag(uint32_t uTag);

// Limits. Anything above them is rejected as malformed.
constexpr uint32_t kFrameHeaderSize = 36;
constexpr uint32_t kMaxVideoPayload = 16u * 1024u * 1024u;
constexpr uint32_t kMaxAudioPayload = 64u * 1024u;
constexpr uint32_t kMaxExtraData = 64u * 1024u;
constexpr uint32_t kHeadFixedSize = 40;  // size of the fixed part written by version 1
constexpr uint32_t kMaxHeadSize = 4096u + 2u * kMaxExtraData;
constexpr uint32_t kMaxPictureSide = 16384;
constexpr uint32_t kMaxFrameRateMilli = 1000u * 1000u;  // 1000 frames per second
constexpr uint32_t kMinSampleRate = 4000;
constexpr uint32_t kMaxSampleRate = 192000;
constexpr uint32_t kMaxChannels = 8;
constexpr uint8_t kVersion = 1;

// Frame header flags. Unknown bits are ignored by readers and written as 0.
enum EFrameFlags : uint8_t {
    FLAG_DISCONTINUITY = 0x01  // the sequence restarts here: no frame was lost before it
};

// Results of the parsers.
enum EMediaResult {
    MEDIA_OK = 0,
    MEDIA_TRUNCATED,        // fewer bytes than the structure needs
    MEDIA_BAD_MAGIC,        // the packet does not start with its magic
    MEDIA_BAD_VERSION,      // a version this code does not read
    MEDIA_BAD_LENGTH,       // a length field disagrees with the packet, or exceeds its limit
    MEDIA_BAD_CHECKSUM,     // the frame header's CRC does not match
    MEDIA_BAD_FIELD         // a field holds a value outside its range
};
const char* MediaResultText(int iResult);

// What a stream head says. Parsed heads point into the parsed bytes; to build
// a head, point the extra data at your own bytes.
struct TStreamHead {
    uint8_t byVideoCodec;      // ECodec, CODEC_NONE when the stream has no video
    uint8_t byAudioCodec;      // ECodec, CODEC_NONE when the stream has no audio
    uint16_t wWidth;           // picture size; 0 when unknown
    uint16_t wHeight;
    uint16_t wChannels;        // audio channels; 0 when unknown or no audio
    uint32_t uFrameRateMilli;  // frames per 1000 s (25 fps = 25000); 0 when unknown
    uint32_t uSampleRate;      // audio samples per second; 0 when unknown or no audio
    const uint8_t* pbyVideoExtra;  // the video codec's extra data (H.264: SPS/PPS); may be null
    uint32_t uVideoExtraLen;
    const uint8_t* pbyAudioExtra;  // the audio codec's extra data (AAC: AudioSpecificConfig); may be null
    uint32_t uAudioExtraLen;
};
void ClearStreamHead(TStreamHead* ptHead);

// Parses a whole "HEAD" packet. The 4 bytes "HEAD" alone, or no bytes, are
// the empty head: MEDIA_OK with every field 0 (the frames' own headers then
// say which codecs play).
int ParseStreamHead(const uint8_t* pbyData, size_t uLen, TStreamHead* ptHead);
// Builds a "HEAD" packet; false when a field is outside its limits (the output
// is then left empty).
bool BuildStreamHead(const TStreamHead& tHead, std::vector<uint8_t>* pvecOut);
// The 4 bytes of the empty head.
extern const uint8_t kEmptyHead[4];

// One frame header.
struct TFrameHeader {
    uint8_t byFrameType;   // EFrameType
    uint8_t byCodec;       // ECodec of the payload
    uint8_t byFlags;       // EFrameFlags
    uint32_t uSequence;    // counts the stream's video frames, and separately its audio frames
    uint64_t uTimestamp;   // capture time in microseconds (any fixed origin)
    uint32_t uPayloadLen;  // bytes after the header
    uint16_t wWidth;       // video: picture size (0 unknown); audio: channels in wWidth, wHeight 0
    uint16_t wHeight;
    uint32_t uRate;        // video: frames per 1000 s (0 unknown); audio: samples per second
};
void ClearFrameHeader(TFrameHeader* ptHeader);

// Parses the header at the start of a whole frame packet of uLen bytes and
// checks it: magic, version, CRC, frame type, codec class, limits, and that
// the payload length is exactly uLen - 36.
int ParseFrameHeader(const uint8_t* pbyData, size_t uLen, TFrameHeader* ptHeader);
// Writes the 36 header bytes (with their CRC) for tHeader as it stands.
void WriteFrameHeader(const TFrameHeader& tHeader, uint8_t* pbyOut);
// Builds a whole frame packet: header (payload length and CRC filled in) and
// payload. False when the header would not parse back (bad type, codec,
// length or limits); the output is then left empty.
bool BuildFramePacket(const TFrameHeader& tHeader, const uint8_t* pbyPayload, uint32_t uPayloadLen,
                      std::vector<uint8_t>* pvecOut);

// The sequence numbers of one stream's frames: video frames and audio frames
// are counted apart, each from 0.
struct TSequenceCounter {
    uint32_t uNextVideo = 0;
    uint32_t uNextAudio = 0;
    // The number for the next frame of this type.
    uint32_t Next(uint8_t byFrameType) { return byFrameType == FRAME_A ? uNextAudio++ : uNextVideo++; }
};

// CRC-32 (IEEE 802.3, as zlib's crc32) of the bytes.
uint32_t Crc32(const uint8_t* pbyData, size_t uLen);

}  // namespace Media
}  // namespace Proto
}  // namespace Kavra

#endif

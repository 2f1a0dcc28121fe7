/* SPDX-License-Identifier: Apache-2.0 */
// Fragmented MP4 (ISO BMFF) from the media format, for Media Source
// Extensions in a browser: an initialisation segment (ftyp + moov with one
// video track, H.264 "avc1"/avcC or H.265 "hvc1"/hvcC, and an AAC track
// "mp4a"/esds when the stream has AAC), then one fragment (moof + mdat) per
// frame, written as soon as the frame is there: nothing waits for the next
// frame. Decode time is the frame's capture timestamp (microseconds for
// video, samples for audio), so a player sees the producer's clock; the
// composition time equals it (the web view takes streams without B-frames).
//
// The parameter sets come from the stream head, or from the first key frame
// when the head has none; a key frame whose parameter sets differ from the
// current ones (a new picture size without a new head) makes a new
// initialisation segment. Annex B access units become length-prefixed NAL
// units; parameter sets and access unit delimiters are taken out of the
// samples (they live in the initialisation segment).
//
// Not thread-safe: one muxer per stream, fed in order.
#ifndef KAVRA_RELAY_WEB_FMP4MUXER_H
#define KAVRA_RELAY_WEB_FMP4MUXER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace Kavra {
namespace Relay {

// Time scale of the video track: microseconds, the media format's own unit.
constexpr uint32_t kFmp4VideoTimescale = 1000000;
// Parameter sets of one kind kept for the initialisation segment (the
// hvcC/avcC arrays hold a handful in practice).
constexpr size_t kFmp4MaxParameterSets = 16;

// One NAL unit inside a buffer (without its start code).
struct TNalUnit {
    const uint8_t* pbyData;
    size_t uLen;
};

class CFmp4Muxer {
public:
    enum EResult {
        MUX_FRAGMENT,  // *pvecOut is one fragment
        MUX_NEW_INIT,  // the initialisation segment changed: send InitSegment(), then *pvecOut
        MUX_SKIPPED,   // nothing to send (before the first key frame, audio without a track, ...)
        MUX_REFUSED    // the packet is malformed or not muxable; *pstrWhy says why
    };

    // A stream head packet ("HEAD" bytes). The fragment stream starts over:
    // frames are skipped until the next key frame. False (with strWhy) for a
    // head that is malformed or whose video cannot go into MP4 here (no video,
    // MJPEG, MPEG-4 Part 2): the muxer then skips every frame until a head
    // it can mux.
    bool SetHead(const uint8_t* pbyHead, size_t uLen, std::string& strWhy);
    // One frame packet (its 36-byte header and payload).
    EResult Mux(const uint8_t* pbyPacket, size_t uLen, std::vector<uint8_t>* pvecOut, std::string* pstrWhy);

    bool HasInit() const { return !m_vecInit.empty(); }
    const std::vector<uint8_t>& InitSegment() const { return m_vecInit; }
    // The type for MediaSource.isTypeSupported / addSourceBuffer, as
    // 'video/mp4; codecs="avc1.64001f,mp4a.40.2"'. Empty before the init.
    const std::string& MimeType() const { return m_strMime; }
    uint8_t VideoCodec() const { return m_byVideoCodec; }
    uint16_t Width() const { return m_wWidth; }
    uint16_t Height() const { return m_wHeight; }
    bool HasAudioTrack() const { return m_bAudioTrack; }

private:
    bool TakeParameterSets(const std::vector<TNalUnit>& vecNals, bool* pbChanged);
    bool BuildInit(std::string& strWhy);

    uint8_t m_byVideoCodec = 0;
    uint8_t m_byAudioCodec = 0;
    uint16_t m_wWidth = 0, m_wHeight = 0;
    uint32_t m_uFrameRateMilli = 0;
    uint32_t m_uSampleRate = 0;
    uint16_t m_wChannels = 0;
    std::vector<uint8_t> m_vecAudioConfig;  // AudioSpecificConfig
    bool m_bAudioTrack = false;
    bool m_bHeadOk = false;
    bool m_bNeedKey = true;
    // Parameter sets: H.264 SPS, PPS; H.265 VPS, SPS, PPS (index by kind).
    std::vector<std::vector<uint8_t>> m_avecParams[3];
    std::vector<uint8_t> m_vecInit;
    std::string m_strMime;
    uint32_t m_uSequence = 0;  // mfhd sequence number
};

// Annex B byte stream -> its NAL units. Bytes before the first start code
// are ignored; empty units are dropped; the trailing zero bytes of a unit
// (before the next start code) are not part of it.
std::vector<TNalUnit> SplitAnnexB(const uint8_t* pbyData, size_t uLen);

}  // namespace Relay
}  // namespace Kavra

#endif

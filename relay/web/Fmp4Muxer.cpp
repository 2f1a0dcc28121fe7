// SPDX-License-Identifier: Apache-2.0
#include "relay/web/Fmp4Muxer.h"

#include <stdio.h>
#include <string.h>

#include "proto/media/MediaFormat.h"

namespace Kavra {
namespace Relay {

namespace Media = Kavra::Proto::Media;

namespace {

// The two numbers must stay consecutive: BuildInit loops from the video to the audio track when it
// writes the trex boxes, and writes 2 or 3 as the next free track number.
constexpr uint32_t kVideoTrack = 1;
constexpr uint32_t kAudioTrack = 2;
// The audio track's timescale is its sample rate, so this count is also the duration of one AAC
// frame.
constexpr uint32_t kAacFrameSamples = 1024;
// A frame's duration when the head names no frame rate (25 frames/s).
constexpr uint32_t kDefaultFrameDurationUs = 40000;
// The sample flags of ISO/IEC 14496-12 8.8.3.1: a sync sample depends on
// nothing; any other depends on others and is not a sync sample.
constexpr uint32_t kSampleFlagsKey = 0x02000000;
constexpr uint32_t kSampleFlagsNonKey = 0x01010000;

// H.264 and H.265 NAL unit types the muxer looks at.
constexpr uint8_t kAvcSps = 7, kAvcPps = 8, kAvcAud = 9;
constexpr uint8_t kHevcVps = 32, kHevcSps = 33, kHevcPps = 34, kHevcAud = 35;

// Writes boxes into a byte vector; Open/Close patch the size.
class CBoxWriter {
public:
    // The writer appends to the caller's vector through a reference, so that vector must outlive
    // it.
    explicit CBoxWriter(std::vector<uint8_t>& vecOut) : m_vec(vecOut) {}
    // Keeps the low 8 bits and drops the rest. The wider writers depend on that when they pass
    // unmasked values, and by putting the high part first they give the big-endian order MP4
    // needs.
    void U8(uint32_t u) { m_vec.push_back(static_cast<uint8_t>(u)); }
    void U16(uint32_t u)
    {
        U8(u >> 8);
        U8(u);
    }
    void U24(uint32_t u)
    {
        U8(u >> 16);
        U16(u);
    }
    void U32(uint32_t u)
    {
        U16(u >> 16);
        U16(u);
    }
    void U64(uint64_t u)
    {
        U32(static_cast<uint32_t>(u >> 32));
        U32(static_cast<uint32_t>(u));
    }
    void Bytes(const uint8_t* p, size_t n) { m_vec.insert(m_vec.end(), p, p + n); }
    void Zeros(size_t n) { m_vec.insert(m_vec.end(), n, 0); }
    // Copies exactly four characters without a terminator, so the string must have at least four.
    void Type(const char* sz) { Bytes(reinterpret_cast<const uint8_t*>(sz), 4); }
    // Writes a zero size as a placeholder and returns its offset. An offset stays valid when the
    // vector reallocates, which a pointer would not.
    size_t Open(const char* szType)
    {
        const size_t uAt = m_vec.size();
        U32(0);
        Type(szType);
        return uAt;
    }
    size_t OpenFull(const char* szType, uint8_t byVersion, uint32_t uFlags)
    {
        const size_t uAt = Open(szType);
        U8(byVersion);
        U24(uFlags);
        return uAt;
    }
    // The size runs from the box's first byte to the current end of the vector, its 8-byte header
    // included. Inner boxes must therefore be closed before outer ones, and a box must be closed
    // before anything that follows it is written.
    void Close(size_t uAt)
    {
        const uint32_t uSize = static_cast<uint32_t>(m_vec.size() - uAt);
        m_vec[uAt] = static_cast<uint8_t>(uSize >> 24);
        m_vec[uAt + 1] = static_cast<uint8_t>(uSize >> 16);
        m_vec[uAt + 2] = static_cast<uint8_t>(uSize >> 8);
        m_vec[uAt + 3] = static_cast<uint8_t>(uSize);
    }
    size_t Size() const { return m_vec.size(); }
    void Matrix()
    {
        // The identity transform: the entries 0x00010000 are 1.0 in 16.16 fixed point, and the
        // last one is 1.0 in 2.30.
        static const uint32_t kUnity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t u : kUnity) {
            U32(u);
        }
    }

private:
    std::vector<uint8_t>& m_vec;
};

// H.264 keeps the type in the low five bits of the first byte, so 0x67 is 7. H.265 keeps it in the
// six bits below the top one, so 0x42 is 33. The unit must not be empty, which SplitAnnexB ensures
// by dropping empty ones.
uint8_t NalType(uint8_t byCodec, const TNalUnit& tNal)
{
    return byCodec == Media::CODEC_H264 ? (tNal.pbyData[0] & 0x1F) : ((tNal.pbyData[0] >> 1) & 0x3F);
}

// Which parameter set a NAL unit is: 0..2 (SPS, PPS / VPS, SPS, PPS), -1 for none.
int ParamKind(uint8_t byCodec, uint8_t byType)
{
    if (byCodec == Media::CODEC_H264) {
        return byType == kAvcSps ? 0 : byType == kAvcPps ? 1 : -1;
    }
    return byType == kHevcVps ? 0 : byType == kHevcSps ? 1 : byType == kHevcPps ? 2 : -1;
}

bool IsAud(uint8_t byCodec, uint8_t byType)
{
    return byCodec == Media::CODEC_H264 ? byType == kAvcAud : byType == kHevcAud;
}

// The first bytes of a NAL unit's payload without emulation prevention bytes.
std::vector<uint8_t> Unescape(const std::vector<uint8_t>& vecNal, size_t uMax)
{
    std::vector<uint8_t> vec;
    int iZeros = 0;
    for (size_t i = 0; i < vecNal.size() && vec.size() < uMax; ++i) {
        const uint8_t by = vecNal[i];
        // A 3 after two zeros was inserted by the encoder, so 00 00 03 01 reads as 00 00 01.
        // Without this step the fixed byte positions in ReadHevcProfile would shift.
        if (iZeros >= 2 && by == 3) {
            iZeros = 0;
            continue;
        }
        iZeros = by == 0 ? iZeros + 1 : 0;
        vec.push_back(by);
    }
    return vec;
}

// What an H.265 SPS says about its profile, tier and level (the general part
// of profile_tier_level), for hvcC and the codec string.
struct THevcProfile {
    uint8_t abyPtl[12] = {};  // profile space/tier/idc, 4 compatibility bytes, 6 constraint bytes, level
    uint8_t byMaxSubLayersMinus1 = 0;
    bool bTemporalIdNested = false;
};

// Returns false, leaving the profile untouched, when fewer than 15 bytes remain after unescaping.
// BuildInit then refuses to build.
bool ReadHevcProfile(const std::vector<uint8_t>& vecSps, THevcProfile* ptProfile)
{
    // NAL header (2 bytes), then vps id (4 bits), max_sub_layers_minus1 (3),
    // temporal_id_nesting (1), then the 12 bytes of the general profile.
    const std::vector<uint8_t> vec = Unescape(vecSps, 15);
    if (vec.size() < 15) {
        return false;
    }
    ptProfile->byMaxSubLayersMinus1 = (vec[2] >> 1) & 0x07;
    ptProfile->bTemporalIdNested = (vec[2] & 0x01) != 0;
    memcpy(ptProfile->abyPtl, &vec[3], 12);
    return true;
}

std::string HevcCodecString(const THevcProfile& tProfile)
{
    const uint8_t* p = tProfile.abyPtl;
    const unsigned uSpace = p[0] >> 6;
    const bool bHighTier = (p[0] & 0x20) != 0;
    const unsigned uProfile = p[0] & 0x1F;
    uint32_t uCompat = (static_cast<uint32_t>(p[1]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
                       (static_cast<uint32_t>(p[3]) << 8) | p[4];
    // The codec string wants the compatibility flags in reverse bit order: 0x60000000 becomes 6.
    uint32_t uReversed = 0;
    for (int i = 0; i < 32; ++i) {
        uReversed = (uReversed << 1) | ((uCompat >> i) & 1u);
    }
    char sz[96];
    snprintf(sz, sizeof(sz), "hvc1.%s%u.%X.%c%u", uSpace == 0 ? "" : uSpace == 1 ? "A" : uSpace == 2 ? "B" : "C",
             uProfile, uReversed, bHighTier ? 'H' : 'L', static_cast<unsigned>(p[11]));
    std::string str = sz;
    // Trailing zero constraint bytes are left out. Profile 1 with those flags, main tier, level 93
    // and the constraint bytes B0 00 00 00 00 00 gives "hvc1.1.6.L93.B0".
    int iLast = 5;
    while (iLast >= 0 && p[5 + iLast] == 0) {
        --iLast;
    }
    for (int i = 0; i <= iLast; ++i) {
        snprintf(sz, sizeof(sz), ".%X", static_cast<unsigned>(p[5 + i]));
        str += sz;
    }
    return str;
}

// AAC sampling frequency index of ISO/IEC 14496-3.
const uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Splits a run of ADTS frames into raw frames; false when it is not ADTS.
// *pvecConfig gets the AudioSpecificConfig of the first header.
bool SplitAdts(const uint8_t* p, size_t n, std::vector<TNalUnit>* pvecFrames, std::vector<uint8_t>* pvecConfig,
               uint32_t* puRate, uint16_t* pwChannels)
{
    pvecFrames->clear();
    size_t uAt = 0;
    while (uAt < n) {
        // The mask ignores the MPEG version bit and the CRC bit, so both 0xF1 and 0xF9 pass as the
        // second byte, while a non-zero layer fails.
        if (n - uAt < 7 || p[uAt] != 0xFF || (p[uAt + 1] & 0xF6) != 0xF0) {
            return false;
        }
        const bool bCrc = (p[uAt + 1] & 0x01) == 0;
        // ADTS stores the object type less one, so a stored 1 means type 2, AAC LC.
        const unsigned uObject = (p[uAt + 2] >> 6) + 1;
        const unsigned uRateIndex = (p[uAt + 2] >> 2) & 0x0F;
        const unsigned uChannels = ((p[uAt + 2] & 0x01) << 2) | (p[uAt + 3] >> 6);
        // The 13-bit length is spread over three bytes and includes the header.
        const size_t uFrameLen = (static_cast<size_t>(p[uAt + 3] & 0x03) << 11) |
                                 (static_cast<size_t>(p[uAt + 4]) << 3) | (p[uAt + 5] >> 5);
        const size_t uHeader = bCrc ? 9 : 7;
        // Requiring more than the header rules out empty frames and also guarantees that the loop
        // advances. The last test keeps the frame inside the buffer.
        if (uRateIndex >= 13 || uFrameLen <= uHeader || uFrameLen > n - uAt) {
            return false;
        }
        if (pvecFrames->empty()) {
            // Packs five bits of object type, four of rate index and four of channels. Type 2,
            // index 4 (44100 Hz) and two channels give 0x12 0x10.
            pvecConfig->assign({static_cast<uint8_t>((uObject << 3) | (uRateIndex >> 1)),
                                static_cast<uint8_t>(((uRateIndex & 1) << 7) | (uChannels << 3))});
            *puRate = kAacRates[uRateIndex];
            *pwChannels = static_cast<uint16_t>(uChannels);
        }
        pvecFrames->push_back(TNalUnit{p + uAt + uHeader, uFrameLen - uHeader});
        uAt += uFrameLen;
    }
    return !pvecFrames->empty();
}

// The sample rate and channels an AudioSpecificConfig names (0 when it
// uses an escape the muxer does not read).
void ReadAudioConfig(const std::vector<uint8_t>& vecConfig, uint32_t* puRate, uint16_t* pwChannels)
{
    if (vecConfig.size() < 2) {
        return;
    }
    // The rate index straddles the two bytes: 0x12 0x10 gives 4, which is 44100 Hz.
    const unsigned uRateIndex = ((vecConfig[0] & 0x07) << 1) | (vecConfig[1] >> 7);
    // Values the head already gave take precedence, and just a zero is filled in. With an index of
    // 13 or more a zero rate stays zero, and BuildInit then leaves out the audio track.
    if (uRateIndex < 13 && *puRate == 0) {
        *puRate = kAacRates[uRateIndex];
    }
    if (*pwChannels == 0) {
        *pwChannels = static_cast<uint16_t>((vecConfig[1] >> 3) & 0x0F);
    }
}

void WriteDescriptor(CBoxWriter& w, uint8_t byTag, size_t uLen)
{
    // Lengths here are far below 2^21: the 4-byte form keeps them simple.
    w.U8(byTag);
    // Each byte carries seven bits of the length, and the top bit says that another byte follows.
    // A length of 20 is written as 80 80 80 14. The header is thus five bytes with its tag, the 5
    // that the esds length sums count.
    w.U8(0x80 | ((uLen >> 21) & 0x7F));
    w.U8(0x80 | ((uLen >> 14) & 0x7F));
    w.U8(0x80 | ((uLen >> 7) & 0x7F));
    w.U8(uLen & 0x7F);
}

}  // namespace

// The units point into pbyData, so the buffer must outlive the result. Bytes before the first
// start code are ignored, and data without any start code gives an empty list. For example, 00 00
// 00 01 67 42 00 00 00 01 68 CE yields 67 42 and 68 CE.
std::vector<TNalUnit> SplitAnnexB(const uint8_t* pbyData, size_t uLen)
{
    std::vector<TNalUnit> vec;
    size_t i = 0;
    size_t uStart = SIZE_MAX;
    while (i + 3 <= uLen) {
        if (pbyData[i] == 0 && pbyData[i + 1] == 0 && pbyData[i + 2] == 1) {
            if (uStart != SIZE_MAX) {
                size_t uEnd = i;
                // Zeros before a start code are padding or the first byte of a four-byte start
                // code. A NAL unit cannot itself end in a zero byte, so trimming loses nothing of
                // it.
                while (uEnd > uStart && pbyData[uEnd - 1] == 0) {
                    --uEnd;
                }
                if (uEnd > uStart) {
                    vec.push_back(TNalUnit{pbyData + uStart, uEnd - uStart});
                }
            }
            i += 3;
            uStart = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it and ends with the buffer.
    if (uStart != SIZE_MAX && uStart < uLen) {
        size_t uEnd = uLen;
        while (uEnd > uStart && pbyData[uEnd - 1] == 0) {
            --uEnd;
        }
        if (uEnd > uStart) {
            vec.push_back(TNalUnit{pbyData + uStart, uEnd - uStart});
        }
    }
    return vec;
}

// Clears the state of the previous stream before parsing, so after a refusal Mux skips well-formed
// frames until a good head arrives. No init segment is built here; that waits for the first key
// frame. The fragment sequence number is not reset and goes on counting.
bool CFmp4Muxer::SetHead(const uint8_t* pbyHead, size_t uLen, std::string& strWhy)
{
    m_bHeadOk = false;
    m_bNeedKey = true;
    m_vecInit.clear();
    m_strMime.clear();
    for (auto& vec : m_avecParams) {
        vec.clear();
    }
    m_vecAudioConfig.clear();
    m_bAudioTrack = false;
    m_byVideoCodec = m_byAudioCodec = 0;
    m_wWidth = m_wHeight = m_wChannels = 0;
    m_uFrameRateMilli = m_uSampleRate = 0;

    Media::TStreamHead tHead;
    const int iResult = Media::ParseStreamHead(pbyHead, uLen, &tHead);
    if (iResult != Media::MEDIA_OK) {
        strWhy = std::string("malformed stream head: ") + Media::MediaResultText(iResult);
        return false;
    }
    // A head that names neither codec is accepted, but one with audio and no video is refused by
    // the next test.
    const bool bEmpty = tHead.byVideoCodec == Media::CODEC_NONE && tHead.byAudioCodec == Media::CODEC_NONE;
    if (!bEmpty && tHead.byVideoCodec != Media::CODEC_H264 && tHead.byVideoCodec != Media::CODEC_H265) {
        strWhy = std::string("video ") + Media::CodecName(tHead.byVideoCodec) + " cannot go into the web view";
        return false;
    }
    m_byVideoCodec = tHead.byVideoCodec;  // none for the empty head: the first key frame says
    m_byAudioCodec = tHead.byAudioCodec;
    m_wWidth = tHead.wWidth;
    m_wHeight = tHead.wHeight;
    m_uFrameRateMilli = tHead.uFrameRateMilli;
    m_uSampleRate = tHead.uSampleRate;
    m_wChannels = tHead.wChannels;
    // An AudioSpecificConfig needs at least two bytes. With less, the stored config stays empty
    // and the stream is muxed without sound.
    if (m_byAudioCodec == Media::CODEC_AAC && tHead.uAudioExtraLen >= 2) {
        m_vecAudioConfig.assign(tHead.pbyAudioExtra, tHead.pbyAudioExtra + tHead.uAudioExtraLen);
        ReadAudioConfig(m_vecAudioConfig, &m_uSampleRate, &m_wChannels);
    }
    if (m_byVideoCodec != Media::CODEC_NONE && tHead.uVideoExtraLen > 0) {
        bool bChanged = false;
        // The codec must be set before this call, because it decides how NAL types are read. The
        // change flag is not needed: the init segment was just cleared, so the first key frame
        // builds it in any case.
        TakeParameterSets(SplitAnnexB(tHead.pbyVideoExtra, tHead.uVideoExtraLen), &bChanged);
    }
    m_bHeadOk = true;
    return true;
}

// Returns whether any parameter set was found. *pbChanged is written just in that case, so callers
// initialise it to false.
bool CFmp4Muxer::TakeParameterSets(const std::vector<TNalUnit>& vecNals, bool* pbChanged)
{
    std::vector<std::vector<uint8_t>> avecNew[3];
    bool bAny = false;
    for (const TNalUnit& tNal : vecNals) {
        const int iKind = ParamKind(m_byVideoCodec, NalType(m_byVideoCodec, tNal));
        // The configuration records store each set's length in 16 bits, so longer sets are passed
        // over, as are those beyond the limit for their kind.
        if (iKind < 0 || avecNew[iKind].size() >= kFmp4MaxParameterSets || tNal.uLen > 0xFFFF) {
            continue;
        }
        avecNew[iKind].emplace_back(tNal.pbyData, tNal.pbyData + tNal.uLen);
        bAny = true;
    }
    if (!bAny) {
        return false;
    }
    bool bChanged = false;
    for (int i = 0; i < 3; ++i) {
        // Kinds missing from this batch keep their stored sets. Encoders often repeat identical
        // sets at each key frame, and the comparison keeps those repeats from causing a new init
        // segment.
        if (!avecNew[i].empty() && avecNew[i] != m_avecParams[i]) {
            m_avecParams[i].swap(avecNew[i]);
            bChanged = true;
        }
    }
    *pbChanged = bChanged;
    return true;
}

// Needs the codec, the size and the parameter sets to be in place. The segment is assembled in a
// local vector and swapped in at the end, so a failure leaves the previous init segment and MIME
// string as they were.
bool CFmp4Muxer::BuildInit(std::string& strWhy)
{
    const bool bHevc = m_byVideoCodec == Media::CODEC_H265;
    const size_t uNeeded = bHevc ? 3 : 2;
    for (size_t i = 0; i < uNeeded; ++i) {
        if (m_avecParams[i].empty()) {
            strWhy = "the stream has no parameter sets";
            return false;
        }
    }
    // The SPS is kind 0 for H.264 but kind 1 for H.265, where the VPS comes first.
    const std::vector<uint8_t>& vecSps = m_avecParams[bHevc ? 1 : 0].front();
    THevcProfile tHevc;
    // For H.264 the avcC box and the codec string read bytes 1 to 3, the profile, constraint and
    // level bytes, hence the minimum of four.
    if (bHevc ? !ReadHevcProfile(vecSps, &tHevc) : vecSps.size() < 4) {
        strWhy = "the sequence parameter set is too short";
        return false;
    }
    // Mux tests this flag for audio frames, so sound is muxed exactly when the init segment
    // declares its track. Unusable audio drops the track without failing the video.
    m_bAudioTrack = m_byAudioCodec == Media::CODEC_AAC && m_vecAudioConfig.size() >= 2 && m_uSampleRate > 0;

    std::vector<uint8_t> vec;
    vec.reserve(1024);
    CBoxWriter w(vec);
    size_t b = w.Open("ftyp");
    w.Type("isom");
    w.U32(0x200);
    w.Type("isom");
    w.Type("iso6");
    w.Type(bHevc ? "hvc1" : "avc1");
    w.Type("mp41");
    w.Close(b);

    const size_t uMoov = w.Open("moov");
    b = w.OpenFull("mvhd", 0, 0);
    w.U32(0);  // creation
    w.U32(0);  // modification
    w.U32(1000);
    w.U32(0);  // duration: unknown (live)
    w.U32(0x00010000);
    w.U16(0x0100);
    w.Zeros(10);
    w.Matrix();
    w.Zeros(24);
    w.U32(m_bAudioTrack ? 3 : 2);  // next track
    w.Close(b);

    // Writes one complete trak box. Both kinds share the skeleton and differ in the header fields,
    // the media header box and the sample entry.
    auto fnTrack = [&](bool bVideo) {
        const size_t uTrak = w.Open("trak");
        size_t t = w.OpenFull("tkhd", 0, 3);  // enabled, in movie
        w.U32(0);
        w.U32(0);
        w.U32(bVideo ? kVideoTrack : kAudioTrack);
        w.U32(0);
        w.U32(0);  // duration
        w.Zeros(8);
        w.U16(0);                       // layer
        w.U16(bVideo ? 0 : 1);          // alternate group
        w.U16(bVideo ? 0 : 0x0100);     // volume
        w.U16(0);
        w.Matrix();
        // Track width and height are 16.16 fixed point, hence the shift.
        w.U32(bVideo ? static_cast<uint32_t>(m_wWidth) << 16 : 0);
        w.U32(bVideo ? static_cast<uint32_t>(m_wHeight) << 16 : 0);
        w.Close(t);
        const size_t uMdia = w.Open("mdia");
        t = w.OpenFull("mdhd", 0, 0);
        w.U32(0);
        w.U32(0);
        // This sets the unit of the decode times and durations in the fragments. Mux passes video
        // times through in microseconds and converts audio times to samples, so both must agree
        // with it.
        w.U32(bVideo ? kFmp4VideoTimescale : m_uSampleRate);
        w.U32(0);
        // Three letters of five bits, each less 0x60: 21, 14 and 4 pack to 0x55C4.
        w.U16(0x55C4);  // "und"
        w.U16(0);
        w.Close(t);
        t = w.OpenFull("hdlr", 0, 0);
        w.U32(0);
        w.Type(bVideo ? "vide" : "soun");
        w.Zeros(12);
        const char* szName = bVideo ? "VideoHandler" : "SoundHandler";
        // The added one writes the terminating zero, which the handler name needs.
        w.Bytes(reinterpret_cast<const uint8_t*>(szName), strlen(szName) + 1);
        w.Close(t);
        const size_t uMinf = w.Open("minf");
        if (bVideo) {
            t = w.OpenFull("vmhd", 0, 1);
            w.Zeros(8);
        } else {
            t = w.OpenFull("smhd", 0, 0);
            w.Zeros(4);
        }
        w.Close(t);
        const size_t uDinf = w.Open("dinf");
        t = w.OpenFull("dref", 0, 0);
        w.U32(1);
        const size_t uUrl = w.OpenFull("url ", 0, 1);  // the data is in this file
        w.Close(uUrl);
        w.Close(t);
        w.Close(uDinf);
        const size_t uStbl = w.Open("stbl");
        t = w.OpenFull("stsd", 0, 0);
        w.U32(1);
        if (bVideo) {
            const size_t uEntry = w.Open(bHevc ? "hvc1" : "avc1");
            w.Zeros(6);
            w.U16(1);  // data reference index
            w.Zeros(16);
            w.U16(m_wWidth);
            w.U16(m_wHeight);
            // 72 dots per inch in 16.16 fixed point, horizontally and then vertically.
            w.U32(0x00480000);
            w.U32(0x00480000);
            w.U32(0);
            w.U16(1);  // frame count
            w.Zeros(32);
            w.U16(0x0018);
            w.U16(0xFFFF);
            if (bHevc) {
                const size_t uC = w.Open("hvcC");
                w.U8(1);
                w.Bytes(tHevc.abyPtl, 11);  // profile, compatibility, constraints
                w.U8(tHevc.abyPtl[11]);     // level
                w.U16(0xF000);              // min_spatial_segmentation_idc 0
                w.U8(0xFC);                 // parallelism unknown
                w.U8(0xFC | 1);             // 4:2:0
                w.U8(0xF8);                 // 8-bit luma
                w.U8(0xF8);                 // 8-bit chroma
                w.U16(0);                   // average frame rate unknown
                // Holds the number of temporal layers, the nesting flag and the NAL length size
                // less one. One nested layer gives 0x08 | 0x04 | 0x03 = 0x0F, and the 3 stands for
                // the 4-byte lengths Mux writes.
                w.U8(((tHevc.byMaxSubLayersMinus1 + 1) << 3) | (tHevc.bTemporalIdNested ? 0x04 : 0) | 0x03);
                // The number of arrays that follow, one for each entry of kTypes.
                w.U8(3);
                static const uint8_t kTypes[3] = {kHevcVps, kHevcSps, kHevcPps};
                for (int i = 0; i < 3; ++i) {
                    // Mux removes parameter sets from the samples, so the claim of completeness
                    // holds. kTypes must keep the order of ParamKind, since i indexes both.
                    w.U8(0x80 | kTypes[i]);  // complete: no other sets of the kind in band
                    w.U16(static_cast<uint32_t>(m_avecParams[i].size()));
                    for (const auto& vecNal : m_avecParams[i]) {
                        w.U16(static_cast<uint32_t>(vecNal.size()));
                        w.Bytes(vecNal.data(), vecNal.size());
                    }
                }
                w.Close(uC);
            } else {
                const size_t uC = w.Open("avcC");
                w.U8(1);
                w.U8(vecSps[1]);
                w.U8(vecSps[2]);
                w.U8(vecSps[3]);
                w.U8(0xFF);  // 4-byte lengths
                // The count shares its byte with three reserved bits that are set, so it must stay
                // at 31 or below.
                w.U8(0xE0 | static_cast<uint32_t>(m_avecParams[0].size()));
                for (const auto& vecNal : m_avecParams[0]) {
                    w.U16(static_cast<uint32_t>(vecNal.size()));
                    w.Bytes(vecNal.data(), vecNal.size());
                }
                w.U8(static_cast<uint32_t>(m_avecParams[1].size()));
                for (const auto& vecNal : m_avecParams[1]) {
                    w.U16(static_cast<uint32_t>(vecNal.size()));
                    w.Bytes(vecNal.data(), vecNal.size());
                }
                w.Close(uC);
            }
            w.Close(uEntry);
        } else {
            const size_t uEntry = w.Open("mp4a");
            w.Zeros(6);
            w.U16(1);
            w.Zeros(8);
            w.U16(m_wChannels == 0 ? 1 : m_wChannels);
            w.U16(16);
            w.U16(0);
            w.U16(0);
            // The field is 16.16 and cannot hold rates such as 96000, which are written as 0. The
            // mdhd timescale still carries the full rate.
            w.U32(m_uSampleRate < 65536 ? m_uSampleRate << 16 : 0);
            const size_t uEsds = w.OpenFull("esds", 0, 0);
            const size_t uConfig = m_vecAudioConfig.size();
            // 13 fixed bytes, then a 5-byte descriptor header and the config. A 2-byte config
            // gives 20 here and 34 for the outer descriptor. These sums must follow any change to
            // the fields written below.
            const size_t uDecoderConfig = 13 + 5 + uConfig;
            WriteDescriptor(w, 0x03, 3 + 5 + uDecoderConfig + 5 + 1);
            w.U16(kAudioTrack);
            w.U8(0);
            WriteDescriptor(w, 0x04, uDecoderConfig);
            w.U8(0x40);  // MPEG-4 audio
            w.U8(0x15);  // audio stream
            w.U24(0);
            w.U32(0);
            w.U32(0);
            WriteDescriptor(w, 0x05, uConfig);
            w.Bytes(m_vecAudioConfig.data(), uConfig);
            WriteDescriptor(w, 0x06, 1);
            w.U8(0x02);
            w.Close(uEsds);
            w.Close(uEntry);
        }
        w.Close(t);
        // These sample tables are mandatory but stay empty, because the samples are described in
        // the fragments. The stsz box is written separately as it has one more field.
        for (const char* szEmpty : {"stts", "stsc", "stco"}) {
            t = w.OpenFull(szEmpty, 0, 0);
            w.U32(0);
            w.Close(t);
        }
        t = w.OpenFull("stsz", 0, 0);
        w.U32(0);
        w.U32(0);
        w.Close(t);
        w.Close(uStbl);
        w.Close(uMinf);
        w.Close(uMdia);
        w.Close(uTrak);
    };
    fnTrack(true);
    if (m_bAudioTrack) {
        fnTrack(false);
    }
    // The mvex box announces that fragments follow. Its default duration, size and flags can be
    // zero since each trun states them per sample.
    const size_t uMvex = w.Open("mvex");
    for (uint32_t uTrack = kVideoTrack; uTrack <= (m_bAudioTrack ? kAudioTrack : kVideoTrack); ++uTrack) {
        const size_t t = w.OpenFull("trex", 0, 0);
        w.U32(uTrack);
        w.U32(1);
        w.U32(0);
        w.U32(0);
        w.U32(0);
        w.Close(t);
    }
    w.Close(uMvex);
    w.Close(uMoov);

    char szCodec[16];
    std::string strCodecs;
    if (bHevc) {
        strCodecs = HevcCodecString(tHevc);
    } else {
        // An SPS starting 67 42 E0 1E gives "avc1.42e01e".
        snprintf(szCodec, sizeof(szCodec), "avc1.%02x%02x%02x", vecSps[1], vecSps[2], vecSps[3]);
        strCodecs = szCodec;
    }
    if (m_bAudioTrack) {
        // The object type is the top five bits of the config, so 0x12 gives "mp4a.40.2".
        snprintf(szCodec, sizeof(szCodec), ",mp4a.40.%u", static_cast<unsigned>(m_vecAudioConfig[0] >> 3));
        strCodecs += szCodec;
    }
    m_strMime = "video/mp4; codecs=\"" + strCodecs + "\"";
    m_vecInit.swap(vec);
    return true;
}

namespace {

// The duration is in the timescale of the sample's track.
struct TSample {
    uint32_t uSize;
    uint32_t uDuration;
    uint32_t uFlags;
};

// moof (mfhd, traf with tfhd, tfdt and one trun) and the header of the mdat;
// the caller appends the sample data (uDataLen bytes) after it.
void WriteFragmentHead(std::vector<uint8_t>& vec, uint32_t uSequence, uint32_t uTrack, uint64_t uDecodeTime,
                       const std::vector<TSample>& vecSamples, size_t uDataLen)
{
    CBoxWriter w(vec);
    const size_t uMoof = w.Open("moof");
    size_t b = w.OpenFull("mfhd", 0, 0);
    w.U32(uSequence);
    w.Close(b);
    const size_t uTraf = w.Open("traf");
    // With this flag the data offset in the trun counts from the first byte of the moof.
    b = w.OpenFull("tfhd", 0, 0x020000);  // default-base-is-moof
    w.U32(uTrack);
    w.Close(b);
    b = w.OpenFull("tfdt", 1, 0);
    w.U64(uDecodeTime);
    w.Close(b);
    // data offset, sample durations, sizes and flags
    b = w.OpenFull("trun", 0, 0x000701);
    w.U32(static_cast<uint32_t>(vecSamples.size()));
    // The offset depends on the finished moof size, so its place is remembered and filled in after
    // the boxes are closed.
    const size_t uOffsetAt = w.Size();
    w.U32(0);
    for (const TSample& tSample : vecSamples) {
        w.U32(tSample.uDuration);
        w.U32(tSample.uSize);
        w.U32(tSample.uFlags);
    }
    w.Close(b);
    w.Close(uTraf);
    w.Close(uMoof);
    // The 8 skips the mdat header. With one sample the moof is 100 bytes and the offset 108; each
    // further sample adds 12.
    const uint32_t uDataOffset = static_cast<uint32_t>(w.Size() - uMoof + 8);
    vec[uOffsetAt] = static_cast<uint8_t>(uDataOffset >> 24);
    vec[uOffsetAt + 1] = static_cast<uint8_t>(uDataOffset >> 16);
    vec[uOffsetAt + 2] = static_cast<uint8_t>(uDataOffset >> 8);
    vec[uOffsetAt + 3] = static_cast<uint8_t>(uDataOffset);
    // The size is written directly instead of through Close, because the data is appended later.
    // The caller must append exactly uDataLen bytes.
    w.U32(static_cast<uint32_t>(8 + uDataLen));
    w.Type("mdat");
}

}  // namespace

// Turns one packet into at most one fragment. The output is cleared first, so it stays empty when
// the packet is skipped or refused. Refusals set *pstrWhy if it is given, while skips leave it
// alone. MUX_NEW_INIT means the init segment was rebuilt and this fragment depends on the new one;
// the output itself holds just the fragment.
CFmp4Muxer::EResult CFmp4Muxer::Mux(const uint8_t* pbyPacket, size_t uLen, std::vector<uint8_t>* pvecOut,
                                    std::string* pstrWhy)
{
    pvecOut->clear();
    Media::TFrameHeader tFrame;
    const int iResult = Media::ParseFrameHeader(pbyPacket, uLen, &tFrame);
    if (iResult != Media::MEDIA_OK) {
        if (pstrWhy) {
            *pstrWhy = std::string("malformed frame: ") + Media::MediaResultText(iResult);
        }
        return MUX_REFUSED;
    }
    if (!m_bHeadOk) {
        return MUX_SKIPPED;
    }
    const uint8_t* pbyPayload = pbyPacket + Media::kFrameHeaderSize;
    const size_t uPayload = tFrame.uPayloadLen;

    if (tFrame.byFrameType == Media::FRAME_A) {
        // Audio waits for the first key frame, because that is when BuildInit decides whether
        // there is an audio track.
        if (!m_bAudioTrack || m_bNeedKey || tFrame.byCodec != Media::CODEC_AAC) {
            return MUX_SKIPPED;
        }
        std::vector<TNalUnit> vecFrames;
        std::vector<uint8_t> vecConfig;
        uint32_t uRate = 0;
        uint16_t wChannels = 0;
        if (!SplitAdts(pbyPayload, uPayload, &vecFrames, &vecConfig, &uRate, &wChannels)) {
            // A payload that is not clean ADTS from start to end is taken as one raw AAC frame.
            vecFrames.assign(1, TNalUnit{pbyPayload, uPayload});
        }
        std::vector<TSample> vecSamples;
        size_t uData = 0;
        for (const TNalUnit& t : vecFrames) {
            vecSamples.push_back(TSample{static_cast<uint32_t>(t.uLen), kAacFrameSamples, kSampleFlagsKey});
            uData += t.uLen;
        }
        // Converts microseconds to samples. Multiplying first keeps fractions of a second: 500000
        // at 48000 Hz gives 24000.
        const uint64_t uDecode = tFrame.uTimestamp * m_uSampleRate / 1000000u;
        // Both tracks draw on one sequence counter, which advances just when a fragment is
        // written.
        WriteFragmentHead(*pvecOut, ++m_uSequence, kAudioTrack, uDecode, vecSamples, uData);
        for (const TNalUnit& t : vecFrames) {
            pvecOut->insert(pvecOut->end(), t.pbyData, t.pbyData + t.uLen);
        }
        return MUX_FRAGMENT;
    }

    if (tFrame.byCodec != Media::CODEC_H264 && tFrame.byCodec != Media::CODEC_H265) {
        if (pstrWhy) {
            *pstrWhy = std::string("video ") + Media::CodecName(tFrame.byCodec) + " cannot go into the web view";
        }
        return MUX_REFUSED;
    }
    if (m_byVideoCodec == Media::CODEC_NONE) {
        m_byVideoCodec = tFrame.byCodec;  // an empty head: the frames say
    } else if (tFrame.byCodec != m_byVideoCodec) {
        if (pstrWhy) {
            *pstrWhy = "a frame's codec differs from the head's";
        }
        return MUX_REFUSED;
    }
    const bool bKey = tFrame.byFrameType == Media::FRAME_I;
    // Until a key frame has been accepted, other frames have no reference picture to decode from.
    if (m_bNeedKey && !bKey) {
        return MUX_SKIPPED;
    }
    const std::vector<TNalUnit> vecNals = SplitAnnexB(pbyPayload, uPayload);
    bool bNewInit = false;
    if (bKey) {
        bool bChanged = false;
        TakeParameterSets(vecNals, &bChanged);
        // A zero size means the frame does not state one. A new size needs a new init segment
        // because the track header and the sample entry both carry it.
        if (tFrame.wWidth != 0 && tFrame.wHeight != 0 && (tFrame.wWidth != m_wWidth || tFrame.wHeight != m_wHeight)) {
            m_wWidth = tFrame.wWidth;
            m_wHeight = tFrame.wHeight;
            bChanged = true;
        }
        // The second test covers a key frame whose sets match those already taken from the head,
        // where nothing has changed but no segment exists yet.
        if (bChanged || m_vecInit.empty()) {
            std::string strWhy;
            if (!BuildInit(strWhy)) {
                if (pstrWhy) {
                    *pstrWhy = strWhy;
                }
                return MUX_REFUSED;
            }
            bNewInit = true;
        }
        m_bNeedKey = false;
    }
    std::vector<TSample> vecSamples(1);
    size_t uData = 0;
    // The trun comes before the data, so the size is added up in a first pass. Its filter must
    // match that of the copying loop below, or the sizes in the boxes would be wrong. Each unit
    // kept costs four bytes extra for its length.
    for (const TNalUnit& t : vecNals) {
        const uint8_t byType = NalType(m_byVideoCodec, t);
        if (ParamKind(m_byVideoCodec, byType) < 0 && !IsAud(m_byVideoCodec, byType)) {
            uData += 4 + t.uLen;
        }
    }
    if (uData == 0) {
        return MUX_SKIPPED;
    }
    // The frame's own rate wins over the head's. Rates are in thousandths of a frame per second,
    // so 25000 gives 40000 microseconds and 29970 gives 33366.
    const uint32_t uRate = tFrame.uRate != 0 ? tFrame.uRate : m_uFrameRateMilli;
    vecSamples[0].uSize = static_cast<uint32_t>(uData);
    vecSamples[0].uDuration =
        uRate != 0 ? static_cast<uint32_t>(1000000000ull / uRate) : kDefaultFrameDurationUs;
    vecSamples[0].uFlags = bKey ? kSampleFlagsKey : kSampleFlagsNonKey;
    // The boxes before the data take 108 bytes for a single sample, so 128 avoids a second
    // allocation.
    pvecOut->reserve(128 + uData);
    WriteFragmentHead(*pvecOut, ++m_uSequence, kVideoTrack, tFrame.uTimestamp, vecSamples, uData);
    for (const TNalUnit& t : vecNals) {
        const uint8_t byType = NalType(m_byVideoCodec, t);
        if (ParamKind(m_byVideoCodec, byType) >= 0 || IsAud(m_byVideoCodec, byType)) {
            continue;
        }
        const uint32_t uNal = static_cast<uint32_t>(t.uLen);
        // Start codes are replaced by big-endian lengths, in the 4-byte form that avcC and hvcC
        // announce. The unit is copied with its emulation prevention bytes intact.
        const uint8_t abyLen[4] = {static_cast<uint8_t>(uNal >> 24), static_cast<uint8_t>(uNal >> 16),
                                   static_cast<uint8_t>(uNal >> 8), static_cast<uint8_t>(uNal)};
        pvecOut->insert(pvecOut->end(), abyLen, abyLen + 4);
        pvecOut->insert(pvecOut->end(), t.pbyData, t.pbyData + t.uLen);
    }
    return bNewInit ? MUX_NEW_INIT : MUX_FRAGMENT;
}

}  // namespace Relay
}  // namespace Kavra

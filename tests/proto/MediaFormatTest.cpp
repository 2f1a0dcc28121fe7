// SPDX-License-Identifier: Apache-2.0
// The media format from its documented bytes (docs/media-format.md).
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "proto/media/MediaFormat.h"

using namespace Kavra::Proto::Media;

namespace {

// Writes uValue over four existing bytes, lowest byte first: 0x31464D4B becomes 4B 4D 46 31. The
// vector is not grown, so uAt + 4 must not exceed its size.
void Put32(std::vector<uint8_t>* pvec, size_t uAt, uint32_t uValue)
{
    for (int i = 0; i < 4; ++i) {
        (*pvec)[uAt + i] = static_cast<uint8_t>(uValue >> (8 * i));
    }
}

// Re-seals a frame header after a test changed a field.
void Reseal(std::vector<uint8_t>* pvec)
{
    // The checksum covers bytes 0 to 31 and is stored right behind them, so this has to come after
    // the last change to those bytes.
    Put32(pvec, 32, Crc32(pvec->data(), 32));
}

// The values behind the expected bytes in FrameHeaderHasTheDocumentedBytes. The payload length is
// not set here, because BuildFramePacket takes it as an argument.
TFrameHeader DocumentedHeader()
{
    TFrameHeader tHeader;
    ClearFrameHeader(&tHeader);
    tHeader.byFrameType = FRAME_P;
    tHeader.byCodec = CODEC_H264;
    tHeader.uSequence = 7;
    tHeader.uTimestamp = 1000000;
    tHeader.wWidth = 704;
    tHeader.wHeight = 576;
    tHeader.uRate = 25000;
    return tHeader;
}

}  // namespace

TEST(MediaFormat, Crc32MatchesTheStandardCheckValue)
{
    const char* szCheck = "123456789";
    // This is the published check value of CRC-32 for these nine digits; the length of 9 leaves
    // out the string's terminator.
    EXPECT_EQ(0xCBF43926u, Crc32(reinterpret_cast<const uint8_t*>(szCheck), 9));
}

TEST(MediaFormat, FourCharacterCodesAreTheirBytesInOrder)
{
    // The first character is the lowest byte: H is 0x48, E 0x45, A 0x41 and D 0x44, which gives
    // 0x44414548.
    EXPECT_EQ(0x44414548u, kTagHead);
    EXPECT_EQ(0x31464D4Bu, kStreamKind);
    const uint32_t uTag = kTagIFrame;
    // Compares the tag as it lies in memory, which gives the characters in order on a
    // little-endian host.
    EXPECT_EQ(0, memcmp(&uTag, "I_FR", 4));
    for (uint8_t byType : {FRAME_I, FRAME_P, FRAME_B, FRAME_A}) {
        EXPECT_EQ(byType, FrameTypeOfTag(TagOfFrameType(byType)));
    }
    // Zero stands for "no match" in both directions; the head's tag is a valid tag but belongs to
    // no frame type.
    EXPECT_EQ(0u, TagOfFrameType(0));
    EXPECT_EQ(0, FrameTypeOfTag(kTagHead));
}

TEST(MediaFormat, FrameHeaderHasTheDocumentedBytes)
{
    std::vector<uint8_t> vecPayload(1000, 0xAB);
    std::vector<uint8_t> vecPacket;
    ASSERT_TRUE(BuildFramePacket(DocumentedHeader(), vecPayload.data(), 1000, &vecPacket));
    // 36 bytes of header, made of 32 covered bytes and the 4-byte checksum, followed by 1000 of
    // payload.
    ASSERT_EQ(1036u, vecPacket.size());
    const uint8_t abyExpected[32] = {0x50, 0x5F, 0x46, 0x52, 0x01, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00,
                                     0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x03,
                                     0x00, 0x00, 0xC0, 0x02, 0x40, 0x02, 0xA8, 0x61, 0x00, 0x00};
    // Fixed bytes catch a mistake that the builder and the parser share, which a round trip alone
    // would let through.
    EXPECT_EQ(0, memcmp(abyExpected, vecPacket.data(), 32));
    // The checksum is first computed over the expected bytes and then read from its place in the
    // packet, so a failure tells a wrong sum from a wrong position.
    EXPECT_EQ(0x4227E71Au, Crc32(abyExpected, 32));
    // The top byte is widened to uint32_t before the shift, since a promoted int shifted by 24
    // could run into its sign bit.
    EXPECT_EQ(0x4227E71Au, static_cast<uint32_t>(vecPacket[32] | (vecPacket[33] << 8) | (vecPacket[34] << 16) |
                                          (static_cast<uint32_t>(vecPacket[35]) << 24)));
    EXPECT_EQ(0xAB, vecPacket[36]);

    TFrameHeader tParsed;
    ASSERT_EQ(MEDIA_OK, ParseFrameHeader(vecPacket.data(), vecPacket.size(), &tParsed));
    EXPECT_EQ(FRAME_P, tParsed.byFrameType);
    EXPECT_EQ(CODEC_H264, tParsed.byCodec);
    EXPECT_EQ(7u, tParsed.uSequence);
    EXPECT_EQ(1000000u, tParsed.uTimestamp);
    EXPECT_EQ(1000u, tParsed.uPayloadLen);
    EXPECT_EQ(704, tParsed.wWidth);
    EXPECT_EQ(576, tParsed.wHeight);
    EXPECT_EQ(25000u, tParsed.uRate);
}

TEST(MediaFormat, FrameHeaderKeepsEveryFieldThroughARoundTrip)
{
    TFrameHeader tHeader;
    ClearFrameHeader(&tHeader);
    tHeader.byFrameType = FRAME_A;
    tHeader.byCodec = CODEC_AAC;
    tHeader.byFlags = FLAG_DISCONTINUITY;
    // The largest sequence number and a timestamp of eight different bytes reveal a field that is
    // cut short or has bytes swapped.
    tHeader.uSequence = 0xFFFFFFFFu;
    tHeader.uTimestamp = 0x0123456789ABCDEFull;
    tHeader.wWidth = 2;
    tHeader.uRate = 48000;
    const uint8_t abyPayload[3] = {1, 2, 3};
    std::vector<uint8_t> vecPacket;
    ASSERT_TRUE(BuildFramePacket(tHeader, abyPayload, 3, &vecPacket));
    TFrameHeader tParsed;
    ASSERT_EQ(MEDIA_OK, ParseFrameHeader(vecPacket.data(), vecPacket.size(), &tParsed));
    EXPECT_EQ(FLAG_DISCONTINUITY, tParsed.byFlags);
    EXPECT_EQ(0xFFFFFFFFu, tParsed.uSequence);
    EXPECT_EQ(0x0123456789ABCDEFull, tParsed.uTimestamp);
    EXPECT_EQ(2, tParsed.wWidth);
    EXPECT_EQ(48000u, tParsed.uRate);
}

TEST(MediaFormat, MalformedFrameHeadersAreRejected)
{
    std::vector<uint8_t> vecPayload(100, 1);
    std::vector<uint8_t> vecGood;
    ASSERT_TRUE(BuildFramePacket(DocumentedHeader(), vecPayload.data(), 100, &vecGood));
    struct TCase {
        const char* szName;
        size_t uAt;       // byte to change (then the CRC is fixed), or SIZE_MAX
        uint8_t byValue;
        bool bReseal;
        int iExpected;
    };
    // The good packet has 100 payload bytes, so a length of 101 or 99 contradicts its size, and
    // 0xFF in the field's top byte makes it 0xFF000064. The width is 704, or 0x02C0; 0x50 in its
    // high byte makes it 0x50C0, which is 20672.
    const TCase atCases[] = {
        {"unknown tag", 0, 'X', true, MEDIA_BAD_MAGIC},
        {"version 2", 4, 2, true, MEDIA_BAD_VERSION},
        {"changed byte, old crc", 9, 1, false, MEDIA_BAD_CHECKSUM},
        {"audio codec in a video frame", 5, CODEC_G711A, true, MEDIA_BAD_FIELD},
        {"unknown codec", 5, 99, true, MEDIA_BAD_FIELD},
        {"payload length one more", 20, 101, true, MEDIA_BAD_LENGTH},
        {"payload length one less", 20, 99, true, MEDIA_BAD_LENGTH},
        {"payload length wraps", 23, 0xFF, true, MEDIA_BAD_LENGTH},
        {"width too large", 25, 0x50, true, MEDIA_BAD_FIELD},
    };
    for (const TCase& tCase : atCases) {
        std::vector<uint8_t> vecBad = vecGood;
        vecBad[tCase.uAt] = tCase.byValue;
        // Resealing makes the checksum right again, so the refusal must come from the changed
        // field itself. The "old crc" row skips this because the checksum is what it tests.
        if (tCase.bReseal) {
            Reseal(&vecBad);
        }
        TFrameHeader tParsed;
        EXPECT_EQ(tCase.iExpected, ParseFrameHeader(vecBad.data(), vecBad.size(), &tParsed)) << tCase.szName;
        // A refused header must still leave the output with payload length 0, so no length from a
        // bad packet reaches the caller.
        EXPECT_EQ(0u, tParsed.uPayloadLen) << tCase.szName;
    }
    // Every truncation of the packet is refused.
    TFrameHeader tParsed;
    // Runs from length 0 to one byte short of the packet, so cuts inside the header and inside the
    // payload are both covered. The exact error may differ with the cut, hence the check for
    // anything but MEDIA_OK.
    for (size_t uLen = 0; uLen < vecGood.size(); ++uLen) {
        EXPECT_NE(MEDIA_OK, ParseFrameHeader(vecGood.data(), uLen, &tParsed)) << uLen;
    }
    // The length claims 100 bytes, but a null pointer has to be reported before any of them is
    // read.
    EXPECT_EQ(MEDIA_TRUNCATED, ParseFrameHeader(nullptr, 100, &tParsed));
}

TEST(MediaFormat, BuildRefusesWhatWouldNotParse)
{
    std::vector<uint8_t> vecOut;
    const uint8_t byPayload = 0;
    TFrameHeader tHeader = DocumentedHeader();
    // The payload pointer is valid, so the length of 0 is what gets refused.
    EXPECT_FALSE(BuildFramePacket(tHeader, &byPayload, 0, &vecOut));  // empty payload
    EXPECT_TRUE(vecOut.empty());
    // One byte over the audio limit. The same header and buffer are accepted at exactly
    // kMaxAudioPayload below, which shows that the limit itself is allowed.
    std::vector<uint8_t> vecBig(kMaxAudioPayload + 1);
    tHeader.byFrameType = FRAME_A;
    // Type and codec must change together, as an audio codec in a video frame is a bad field.
    tHeader.byCodec = CODEC_G711U;
    tHeader.wWidth = 1;
    tHeader.wHeight = 0;
    tHeader.uRate = 8000;
    EXPECT_FALSE(BuildFramePacket(tHeader, vecBig.data(), static_cast<uint32_t>(vecBig.size()), &vecOut));
    EXPECT_TRUE(BuildFramePacket(tHeader, vecBig.data(), kMaxAudioPayload, &vecOut));
    // The build just before succeeded with 8000, and 10 bytes is a legal payload size, so the rate
    // is the reason for this refusal.
    tHeader.uRate = 1000;  // below the lowest sample rate
    EXPECT_FALSE(BuildFramePacket(tHeader, vecBig.data(), 10, &vecOut));
}

TEST(MediaFormat, EmptyHeadIsFourBytesOrNone)
{
    TStreamHead tHead;
    EXPECT_EQ(MEDIA_OK, ParseStreamHead(kEmptyHead, 4, &tHead));
    EXPECT_EQ(CODEC_NONE, tHead.byVideoCodec);
    EXPECT_EQ(CODEC_NONE, tHead.byAudioCodec);
    // No data at all is a valid empty head, unlike a null frame header with a nonzero length,
    // which counts as truncated.
    EXPECT_EQ(MEDIA_OK, ParseStreamHead(nullptr, 0, &tHead));
    const uint8_t abyOther[4] = {'H', 'E', 'A', 'X'};
    EXPECT_EQ(MEDIA_BAD_MAGIC, ParseStreamHead(abyOther, 4, &tHead));
}

TEST(MediaFormat, HeadHasTheDocumentedLayoutAndRoundTrips)
{
    // These 11 bytes follow the 40 fixed ones, so the 0x67 at index 4 lands at 44. The audio bytes
    // start at 40 + 11 = 51, and the whole head is 53 bytes long.
    const uint8_t abyVideoExtra[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68};
    const uint8_t abyAudioExtra[] = {0x12, 0x10};
    TStreamHead tHead;
    ClearStreamHead(&tHead);
    tHead.byVideoCodec = CODEC_H264;
    tHead.byAudioCodec = CODEC_AAC;
    tHead.wWidth = 1920;
    tHead.wHeight = 1080;
    tHead.uFrameRateMilli = 29970;
    tHead.uSampleRate = 44100;
    tHead.wChannels = 2;
    tHead.pbyVideoExtra = abyVideoExtra;
    tHead.uVideoExtraLen = sizeof(abyVideoExtra);
    tHead.pbyAudioExtra = abyAudioExtra;
    tHead.uAudioExtraLen = sizeof(abyAudioExtra);
    std::vector<uint8_t> vecHead;
    ASSERT_TRUE(BuildStreamHead(tHead, &vecHead));
    ASSERT_EQ(40u + sizeof(abyVideoExtra) + sizeof(abyAudioExtra), vecHead.size());
    EXPECT_EQ(0, memcmp(vecHead.data(), "HEAD", 4));
    EXPECT_EQ(1, vecHead[4]);
    EXPECT_EQ(40, vecHead[6]);
    EXPECT_EQ(CODEC_H264, vecHead[8]);
    EXPECT_EQ(CODEC_AAC, vecHead[9]);
    EXPECT_EQ(2, vecHead[10]);
    EXPECT_EQ(0x80, vecHead[12]);  // 1920 = 0x0780
    EXPECT_EQ(0x07, vecHead[13]);
    // Byte 32 is the low byte of the total length; 53 fits in it, so one byte is enough to
    // compare.
    EXPECT_EQ(vecHead.size(), vecHead[32]);
    EXPECT_EQ(0x67, vecHead[44]);
    EXPECT_EQ(0x12, vecHead[51]);

    TStreamHead tParsed;
    ASSERT_EQ(MEDIA_OK, ParseStreamHead(vecHead.data(), vecHead.size(), &tParsed));
    EXPECT_EQ(CODEC_H264, tParsed.byVideoCodec);
    EXPECT_EQ(CODEC_AAC, tParsed.byAudioCodec);
    EXPECT_EQ(1920, tParsed.wWidth);
    EXPECT_EQ(1080, tParsed.wHeight);
    EXPECT_EQ(29970u, tParsed.uFrameRateMilli);
    EXPECT_EQ(44100u, tParsed.uSampleRate);
    EXPECT_EQ(2, tParsed.wChannels);
    ASSERT_EQ(sizeof(abyVideoExtra), tParsed.uVideoExtraLen);
    EXPECT_EQ(0, memcmp(abyVideoExtra, tParsed.pbyVideoExtra, sizeof(abyVideoExtra)));
    ASSERT_EQ(sizeof(abyAudioExtra), tParsed.uAudioExtraLen);
    EXPECT_EQ(0, memcmp(abyAudioExtra, tParsed.pbyAudioExtra, sizeof(abyAudioExtra)));
}

TEST(MediaFormat, MalformedHeadsAreRejected)
{
    const uint8_t abyExtra[8] = {0, 0, 0, 1, 0x67, 1, 2, 3};
    TStreamHead tHead;
    ClearStreamHead(&tHead);
    tHead.byVideoCodec = CODEC_H265;
    tHead.pbyVideoExtra = abyExtra;
    tHead.uVideoExtraLen = sizeof(abyExtra);
    std::vector<uint8_t> vecGood;
    ASSERT_TRUE(BuildStreamHead(tHead, &vecGood));
    // Does for a head what Reseal does for a frame header, but this checksum sits at 36 to 39 with
    // covered bytes on both sides. The two parts are joined in a copy first, because Crc32 takes
    // one continuous run.
    auto fnReseal = [](std::vector<uint8_t>* pvec) {
        // The CRC covers every byte but its own four.
        std::vector<uint8_t> vecCovered(pvec->begin(), pvec->begin() + 36);
        vecCovered.insert(vecCovered.end(), pvec->begin() + 40, pvec->end());
        Put32(pvec, 36, Crc32(vecCovered.data(), vecCovered.size()));
    };
    struct TCase {
        const char* szName;
        size_t uAt;
        uint8_t byValue;
        int iExpected;
    };
    // The good head is 40 + 8 = 48 bytes long, so a total of 47 or an extra length of 9
    // contradicts it. 0x80 in the top byte of the extra length makes it 0x80000008. Byte 45 lies
    // in the extra data, which shows that the checksum reaches past the fixed part.
    const TCase atCases[] = {
        {"version 0", 4, 0, MEDIA_BAD_VERSION},
        {"fixed size below 40", 6, 39, MEDIA_BAD_LENGTH},
        {"video extra length one more", 24, 9, MEDIA_BAD_LENGTH},
        {"video extra length huge", 27, 0x80, MEDIA_BAD_LENGTH},
        {"total length wrong", 32, 47, MEDIA_BAD_LENGTH},
        {"audio codec in the video field", 8, CODEC_G711A, MEDIA_BAD_FIELD},
        {"sample rate without audio", 20, 0x40, MEDIA_BAD_FIELD},
        {"changed extra data", 45, 9, -1},  // checked without resealing: bad checksum
    };
    for (const TCase& tCase : atCases) {
        std::vector<uint8_t> vecBad = vecGood;
        vecBad[tCase.uAt] = tCase.byValue;
        int iExpected = tCase.iExpected;
        // A negative value is a marker, not a result: the row stays unsealed and expects a bad
        // checksum. Rows with a real result are resealed, which relies on their codes not being
        // negative.
        if (iExpected >= 0) {
            fnReseal(&vecBad);
        } else {
            iExpected = MEDIA_BAD_CHECKSUM;
        }
        TStreamHead tParsed;
        EXPECT_EQ(iExpected, ParseStreamHead(vecBad.data(), vecBad.size(), &tParsed)) << tCase.szName;
        // After a refusal the output must name no video codec, although the damaged head still
        // carries one in most rows.
        EXPECT_EQ(CODEC_NONE, tParsed.byVideoCodec) << tCase.szName;
    }
    TStreamHead tParsed;
    // Starts at 5 because no bytes and four bytes are the lengths an empty head may have, so those
    // cuts are not errors in themselves.
    for (size_t uLen = 5; uLen < vecGood.size(); ++uLen) {
        EXPECT_NE(MEDIA_OK, ParseStreamHead(vecGood.data(), uLen, &tParsed)) << uLen;
    }
}

TEST(MediaFormat, LongerFixedPartOfALaterRevisionIsSkipped)
{
    const uint8_t abyExtra[3] = {7, 8, 9};
    TStreamHead tHead;
    ClearStreamHead(&tHead);
    tHead.byVideoCodec = CODEC_MPEG4_VISUAL;
    tHead.pbyVideoExtra = abyExtra;
    tHead.uVideoExtraLen = 3;
    std::vector<uint8_t> vecHead;
    ASSERT_TRUE(BuildStreamHead(tHead, &vecHead));
    // Four more bytes of fixed part, as a later revision of version 1 may write.
    vecHead.insert(vecHead.begin() + 40, 4, 0xEE);
    vecHead[6] = 44;
    Put32(&vecHead, 32, static_cast<uint32_t>(vecHead.size()));
    std::vector<uint8_t> vecCovered(vecHead.begin(), vecHead.begin() + 36);
    vecCovered.insert(vecCovered.end(), vecHead.begin() + 40, vecHead.end());
    Put32(&vecHead, 36, Crc32(vecCovered.data(), vecCovered.size()));
    TStreamHead tParsed;
    ASSERT_EQ(MEDIA_OK, ParseStreamHead(vecHead.data(), vecHead.size(), &tParsed));
    ASSERT_EQ(3u, tParsed.uVideoExtraLen);
    EXPECT_EQ(0, memcmp(abyExtra, tParsed.pbyVideoExtra, 3));
}

TEST(MediaFormat, SequenceCounterCountsVideoAndAudioApart)
{
    TSequenceCounter tCounter;
    // Next returns the number before advancing it. The I, P and B frames share one count, 0, 1, 2,
    // and the audio frames between them take 0 and 1 from their own, so neither leaves a gap in
    // the other.
    EXPECT_EQ(0u, tCounter.Next(FRAME_I));
    EXPECT_EQ(0u, tCounter.Next(FRAME_A));
    EXPECT_EQ(1u, tCounter.Next(FRAME_P));
    EXPECT_EQ(2u, tCounter.Next(FRAME_B));
    EXPECT_EQ(1u, tCounter.Next(FRAME_A));
}

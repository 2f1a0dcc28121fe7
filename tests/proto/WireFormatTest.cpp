// SPDX-License-Identifier: Apache-2.0
// The framing code against the bytes that docs/wire-format.md shows, the
// decoder's refusals, version choice and heartbeat bookkeeping.
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "proto/ByteOrder.h"
#include "proto/wire/WireFormat.h"

using namespace Kavra::Proto::Wire;

namespace {

// Holds the frame encoder and decoder to fixed byte vectors in both directions, then feeds the
// decoder short, wrong and random input. CutFrame gets a buffer and the limits for the
// connection's state, and answers with a result, a view of the frame and the total size it waits
// for. HELLO payloads go through a second step, DecodeHello, whose version range is what
// ChooseVersion works on. The tests share only constant vectors and a header builder, so they can
// run in any order.
const TDecodeLimits kAfterHello = {1, true, kDefaultMaxPayload};
const TDecodeLimits kBeforeHello = {1, false, kDefaultMaxPayload};

// The example frames of docs/wire-format.md.
const std::vector<uint8_t> kDocMessage = {
    0x4B, 0x54, 0x01, 0x02,  // magic "KT", version 1, MESSAGE
    0x4D, 0x53, 0x47, 0x5F,  // class "MSG_"
    0x4C, 0x4F, 0x47, 0x49,  // code "LOGI"
    0x07, 0x00, 0x00, 0x00,  // param 7
    0x00, 0x00, 0x00, 0x00,  // stream 0
    0x03, 0x00, 0x00, 0x00,  // length 3
    0x61, 0x62, 0x63};       // "abc"

// Numbers are stored lowest byte first: 4 MiB is 0x00400000 and becomes 00 00 40 00, 1000 is
// 0x03E8 and becomes E8 03. With the 24-byte header the frame is 40 bytes long.
const std::vector<uint8_t> kDocClientHello = {
    0x4B, 0x54, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // HELLO, class..stream 0
    0x10, 0x00, 0x00, 0x00,                                                   // length 16
    0x01, 0x00, 0x01, 0x00,                                                   // versions 1..1
    0x00, 0x00, 0x40, 0x00,                                                   // max payload 4 MiB
    0xE8, 0x03, 0x00, 0x00,                                                   // heartbeat 1000 ms
    0x00, 0x00, 0x00, 0x00};                                                  // flags

// Gives the header alone, without the payload that uLength announces. A case can therefore claim a
// length of 2 GiB without allocating it, and a non-zero length that passes the checks ends in
// DECODE_NEED_MORE.
std::vector<uint8_t> Header(uint8_t byVersion, uint8_t byType, uint32_t uLength, uint32_t uCode = 0)
{
    std::vector<uint8_t> v(kHeaderSize);
    TFrameHeader tHead = {byVersion, byType, 0, uCode, 0, 0, uLength};
    EncodeHeader(tHead, v.data());
    return v;
}

}  // namespace

TEST(WireFormat, DocumentedMessageFrameDecodesAndEncodesBack)
{
    TFrame tFrame;
    size_t uNeeded = 0;
    // A fatal check, because the lines below read through the payload pointer, which means
    // something only after DECODE_OK.
    ASSERT_EQ(DECODE_OK, CutFrame(kDocMessage.data(), kDocMessage.size(), kAfterHello, &tFrame, &uNeeded));
    EXPECT_EQ(FRAME_MESSAGE, tFrame.tHead.byType);
    // The bytes 4D 53 47 5F read little-endian, so the first letter of the class ends up in the
    // lowest byte.
    EXPECT_EQ(0x5F47534Du, tFrame.tHead.uClass);
    EXPECT_EQ(0x49474F4Cu, tFrame.tHead.uCode);  // "LOGI" read little-endian
    EXPECT_EQ(7u, tFrame.tHead.uParam);
    EXPECT_EQ(0u, tFrame.tHead.uStream);
    EXPECT_EQ(3u, tFrame.tHead.uLength);
    // The frame size counts header and payload, 24 + 3 = 27 here; it is what a reader has to drop
    // from its buffer to reach the next frame.
    EXPECT_EQ(kDocMessage.size(), tFrame.uFrameSize);
    EXPECT_EQ(0, memcmp(tFrame.pbyPayload, "abc", 3));
    // Since the payload points into the caller's buffer, that buffer must stay unchanged for as
    // long as the frame is used.
    EXPECT_EQ(kDocMessage.data() + kHeaderSize, tFrame.pbyPayload);  // in place, no copy

    std::vector<uint8_t> vEncoded(kHeaderSize);
    EncodeHeader(tFrame.tHead, vEncoded.data());
    // Compares the 24 header bytes only, as vEncoded sets the length; the payload is not part of
    // what EncodeHeader writes.
    EXPECT_TRUE(std::equal(vEncoded.begin(), vEncoded.end(), kDocMessage.begin()));
}

TEST(WireFormat, MessageFrameIsBuiltFromItsFieldsAsDocumented)
{
    const uint32_t uClass = Kavra::Proto::FourCC('M', 'S', 'G', '_');
    const uint32_t uCode = Kavra::Proto::FourCC('L', 'O', 'G', 'I');
    EXPECT_EQ(kDocMessage, BuildMessageFrame(1, uClass, uCode, 7, 0, "abc", 3));

    std::vector<uint8_t> vHeader(kHeaderSize);
    // Writes into the caller's buffer, which must have room for kHeaderSize bytes, and returns the
    // number written. The payload length 3 is passed without the payload itself.
    EXPECT_EQ(kHeaderSize, EncodeMessageHeader(1, uClass, uCode, 7, 0, 3, vHeader.data()));
    EXPECT_TRUE(std::equal(vHeader.begin(), vHeader.end(), kDocMessage.begin()));

    // The stream kind sits at offset 16; an empty payload may come without bytes.
    const std::vector<uint8_t> vData = BuildMessageFrame(1, uClass, uCode, 0, 0x04030201u, nullptr, 0);
    ASSERT_EQ(kHeaderSize, vData.size());
    EXPECT_EQ(FRAME_MESSAGE, vData[3]);
    // The stream value 0x04030201 has four different bytes, so the lowest at offset 16 and the
    // highest at 19 prove the byte order as well as the place.
    EXPECT_EQ(0x01, vData[16]);
    EXPECT_EQ(0x04, vData[19]);
    EXPECT_EQ(0u, Kavra::Proto::LoadLE32(vData.data() + 20));
}

TEST(WireFormat, DocumentedHelloRoundTrips)
{
    THello tHello = {1, 1, kDefaultMaxPayload, 1000, 0};
    uint8_t abyFrame[kHelloFrameSize];
    ASSERT_EQ(kHelloFrameSize, EncodeHelloFrame(tHello, abyFrame));
    EXPECT_EQ(kDocClientHello, std::vector<uint8_t>(abyFrame, abyFrame + sizeof(abyFrame)));

    TFrame tFrame;
    // The limits must be those from before the HELLO, as kAfterHello would refuse this type. The
    // last argument is null: a caller that does not need the byte count may leave it out.
    ASSERT_EQ(DECODE_OK, CutFrame(abyFrame, sizeof(abyFrame), kBeforeHello, &tFrame, nullptr));
    THello tRead;
    ASSERT_TRUE(DecodeHello(tFrame.pbyPayload, tFrame.tHead.uLength, &tRead));
    EXPECT_EQ(1, tRead.wMinVersion);
    EXPECT_EQ(1, tRead.wMaxVersion);
    EXPECT_EQ(kDefaultMaxPayload, tRead.uMaxPayload);
    EXPECT_EQ(1000u, tRead.uHeartbeatMs);
}

TEST(WireFormat, FrameArrivingByteByByteAsksForTheRightAmount)
{
    // Stops one byte short of the whole frame, so each round has to ask for more.
    for (size_t uHave = 0; uHave < kDocMessage.size(); ++uHave) {
        TFrame tFrame;
        size_t uNeeded = 0;
        ASSERT_EQ(DECODE_NEED_MORE, CutFrame(kDocMessage.data(), uHave, kAfterHello, &tFrame, &uNeeded)) << uHave;
        // The answer is the total to have in the buffer, not what is still missing: with 10 bytes
        // it is 24, not 14. From 24 bytes on the length field can be read and the answer becomes
        // 27.
        EXPECT_EQ(uHave < kHeaderSize ? kHeaderSize : kDocMessage.size(), uNeeded) << uHave;
    }
}

TEST(WireFormat, RefusesBadFramesAsSoonAsTheBytesShowIt)
{
    struct TCase {
        const char* szName;
        std::vector<uint8_t> vBytes;
        TDecodeLimits tLimits;
        EDecodeResult eExpected;
    };
    std::vector<uint8_t> vHuge = Header(1, FRAME_MESSAGE, 0x80000000u);  // a 2 GiB length
    std::vector<uint8_t> vJustOver = Header(1, FRAME_MESSAGE, kDefaultMaxPayload + 1);
    // The limit itself is still allowed. Only the header is supplied, so acceptance shows as a
    // wait for the payload and not as DECODE_OK.
    std::vector<uint8_t> vAtLimit = Header(1, FRAME_MESSAGE, kDefaultMaxPayload);
    // The vectors shorter than a header show that each byte is judged once it is there: three
    // bytes are enough for a wrong version. The second HELLO has a valid length of 16, so its
    // refusal can come only from the connection's state.
    const TCase aCases[] = {
        {"first byte wrong", {0x47}, kAfterHello, DECODE_BAD_MAGIC},
        {"second byte wrong", {0x4B, 0x00}, kAfterHello, DECODE_BAD_MAGIC},
        {"http text", {'G', 'E', 'T', ' ', '/'}, kAfterHello, DECODE_BAD_MAGIC},
        {"version 2 after agreeing on 1", {0x4B, 0x54, 0x02}, kAfterHello, DECODE_BAD_VERSION},
        {"HELLO header not version 1", {0x4B, 0x54, 0x02, 0x01}, kBeforeHello, DECODE_BAD_VERSION},
        {"unknown type", {0x4B, 0x54, 0x01, 0x09}, kAfterHello, DECODE_BAD_TYPE},
        {"type 0", {0x4B, 0x54, 0x01, 0x00}, kAfterHello, DECODE_BAD_TYPE},
        {"message before HELLO", Header(1, FRAME_MESSAGE, 0), kBeforeHello, DECODE_BAD_TYPE},
        {"heartbeat before HELLO", Header(1, FRAME_HEARTBEAT, 0), kBeforeHello, DECODE_BAD_TYPE},
        {"second HELLO", Header(1, FRAME_HELLO, 16), kAfterHello, DECODE_BAD_TYPE},
        {"2 GiB length", vHuge, kAfterHello, DECODE_TOO_LARGE},
        {"one byte over the limit", vJustOver, kAfterHello, DECODE_TOO_LARGE},
        {"heartbeat with payload", Header(1, FRAME_HEARTBEAT, 1), kAfterHello, DECODE_BAD_LENGTH},
        {"bye with payload", Header(1, FRAME_BYE, 4), kAfterHello, DECODE_BAD_LENGTH},
        {"short HELLO", Header(1, FRAME_HELLO, 15), kBeforeHello, DECODE_BAD_LENGTH},
        {"long HELLO", Header(1, FRAME_HELLO, kHelloMaxLength + 1), kBeforeHello, DECODE_BAD_LENGTH},
        {"at the limit waits for the payload", vAtLimit, kAfterHello, DECODE_NEED_MORE},
        {"bye before HELLO is fine", Header(1, FRAME_BYE, 0, BYE_VERSION), kBeforeHello, DECODE_OK},
        {"empty message", Header(1, FRAME_MESSAGE, 0), kAfterHello, DECODE_OK},
    };
    for (const TCase& tCase : aCases) {
        TFrame tFrame;
        size_t uNeeded = 0;
        EXPECT_EQ(tCase.eExpected, CutFrame(tCase.vBytes.data(), tCase.vBytes.size(), tCase.tLimits, &tFrame, &uNeeded))
            << tCase.szName;
    }
}

TEST(WireFormat, RandomBytesNeverYieldAFrameBeyondTheBuffer)
{
    // The fixed seed gives the same bytes on each run, so a failing round can be repeated.
    std::mt19937 tRandom(12345);
    std::vector<uint8_t> vBytes(256);
    size_t uOk = 0;
    for (int i = 0; i < 200000; ++i) {
        const size_t uSize = tRandom() % vBytes.size();
        for (size_t j = 0; j < uSize; ++j) {
            vBytes[j] = static_cast<uint8_t>(tRandom());
        }
        // Half the buffers start like a frame (magic, version 1, any type,
        // a small length), so the later checks and complete frames are
        // reached too.
        if (uSize >= kHeaderSize && (i % 2) == 0) {
            // The overwriting has to come after the random fill, which would otherwise destroy the
            // frame start again.
            vBytes[0] = kMagic0;
            vBytes[1] = kMagic1;
            vBytes[2] = 1;
            vBytes[3] = static_cast<uint8_t>(tRandom() % 6);
            // Lengths run from 0 to 299 while the limit below is 128, so both accepted and too
            // large lengths occur.
            Kavra::Proto::StoreLE32(&vBytes[20], tRandom() % 300);
        }
        // One round in three runs in the state before the HELLO. As 2 and 3 share no factor, both
        // states meet both kinds of buffer within six rounds.
        const TDecodeLimits tLimits = {1, (i % 3) != 0, 128};
        TFrame tFrame;
        size_t uNeeded = 0;
        const EDecodeResult eResult = CutFrame(vBytes.data(), uSize, tLimits, &tFrame, &uNeeded);
        if (eResult == DECODE_OK) {
            ++uOk;
            ASSERT_LE(tFrame.uFrameSize, uSize);
            ASSERT_EQ(kHeaderSize + tFrame.tHead.uLength, tFrame.uFrameSize);
            // This one bound has to cover messages, limited to 128 here, and HELLO frames, which
            // have kHelloMaxLength as their own maximum.
            ASSERT_LE(tFrame.tHead.uLength, kHelloMaxLength);
        } else if (eResult == DECODE_NEED_MORE) {
            // Must be strictly more than is there: a reader told to wait for bytes it already has
            // would never get on.
            ASSERT_GT(uNeeded, uSize);
            ASSERT_LE(uNeeded, kHeaderSize + kHelloMaxLength);
        }
    }
    // Without one complete frame the checks in the loop's first branch would have passed without
    // running.
    EXPECT_GT(uOk, 0u);
}

TEST(WireFormat, HelloRangesAreChecked)
{
    struct TCase {
        THello tHello;
        bool bValid;
    };
    // Both ends of each range are valid and one step outside is not. A minimum version of 0 and a
    // range turned round, 2..1, are refused, while flags of 7 do no harm.
    const TCase aCases[] = {
        {{1, 1, kDefaultMaxPayload, 1000, 0}, true},
        {{1, 3, kMinAnnouncedPayload, kMinHeartbeatMs, 7}, true},
        {{1, 1, kMaxAnnouncedPayload, kMaxHeartbeatMs, 0}, true},
        {{0, 1, kDefaultMaxPayload, 1000, 0}, false},
        {{2, 1, kDefaultMaxPayload, 1000, 0}, false},
        {{1, 1, kMinAnnouncedPayload - 1, 1000, 0}, false},
        {{1, 1, kMaxAnnouncedPayload + 1, 1000, 0}, false},
        {{1, 1, kDefaultMaxPayload, kMinHeartbeatMs - 1, 0}, false},
        {{1, 1, kDefaultMaxPayload, kMaxHeartbeatMs + 1, 0}, false},
    };
    for (const TCase& tCase : aCases) {
        uint8_t abyFrame[kHelloFrameSize];
        // The encoder has to write out-of-range values as they are, since the refusal under test
        // is the decoder's.
        EncodeHelloFrame(tCase.tHello, abyFrame);
        THello tRead;
        EXPECT_EQ(tCase.bValid, DecodeHello(abyFrame + kHeaderSize, kHelloPayloadSize, &tRead))
            << tCase.tHello.wMinVersion << ".." << tCase.tHello.wMaxVersion << " " << tCase.tHello.uMaxPayload << " "
            << tCase.tHello.uHeartbeatMs;
    }
    // The bytes behind the 16 known ones stay zero and play the part of fields that a later
    // version has added.
    uint8_t abyLong[kHelloMaxLength] = {};
    THello tBase = {1, 1, kDefaultMaxPayload, 1000, 0};
    uint8_t abyFrame[kHelloFrameSize];
    EncodeHelloFrame(tBase, abyFrame);
    memcpy(abyLong, abyFrame + kHeaderSize, kHelloPayloadSize);
    THello tRead;
    EXPECT_TRUE(DecodeHello(abyLong, sizeof(abyLong), &tRead)) << "later versions may append fields";
    EXPECT_FALSE(DecodeHello(abyLong, kHelloPayloadSize - 1, &tRead));
}

TEST(WireFormat, ChooseVersionTakesTheHighestShared)
{
    struct TCase {
        uint16_t wLocalMin, wLocalMax, wPeerMin, wPeerMax, wExpected;
    };
    // Each row holds local range, peer range and result. For 1..3 and 2..5 the lower maximum is 3
    // and the higher minimum 2, so 3 is chosen. For 1..1 and 2..3 the maximum 1 is below the
    // minimum 2, which gives 0; no valid HELLO has version 0, so it can mean "none shared".
    const TCase aCases[] = {
        {1, 1, 1, 1, 1}, {1, 3, 2, 5, 3}, {2, 5, 1, 3, 3}, {1, 1, 2, 3, 0}, {4, 6, 1, 3, 0}, {1, 9, 4, 4, 4},
    };
    for (const TCase& tCase : aCases) {
        THello tPeer = {tCase.wPeerMin, tCase.wPeerMax, kDefaultMaxPayload, 1000, 0};
        EXPECT_EQ(tCase.wExpected, ChooseVersion(tCase.wLocalMin, tCase.wLocalMax, tPeer));
    }
}

TEST(WireFormat, HeartbeatDueAndPeerDeadFollowTheIntervals)
{
    THeartbeat tBeat;
    // The clock starts at 1000 and the first beat is due 200 later, at 1200 and not before. All
    // times are passed in, so the test never has to sleep.
    tBeat.Reset(1000, 200, 100);
    EXPECT_EQ(500u, tBeat.PeerTimeoutMs());
    EXPECT_FALSE(tBeat.SendDue(1199));
    EXPECT_TRUE(tBeat.SendDue(1200));
    tBeat.OnSent(1200);
    EXPECT_FALSE(tBeat.SendDue(1300));
    EXPECT_FALSE(tBeat.PeerDead(1499));
    // Silence is counted from the reset: 1000 + 500 = 1500. The frame sent at 1200 has not moved
    // this point, as only received frames do.
    EXPECT_TRUE(tBeat.PeerDead(1500));
    tBeat.OnReceived(1490);
    EXPECT_FALSE(tBeat.PeerDead(1500));
    // The frame received at 1490 starts the timeout anew, which ends at exactly 1490 + 500 = 1990.
    EXPECT_TRUE(tBeat.PeerDead(1990));
}

TEST(WireFormat, ControlFramesEncodeAsDocumented)
{
    uint8_t abyFrame[kHeaderSize];
    EncodeByeFrame(1, BYE_VERSION, 0x00030001u, abyFrame);
    // The code at offset 8 is the bye reason, and the parameter 0x00030001 follows at offset 12 as
    // 01 00 03 00.
    const uint8_t abyBye[kHeaderSize] = {0x4B, 0x54, 1, FRAME_BYE, 0, 0, 0, 0, 1, 0, 0, 0,
                                         1,    0,    3, 0,         0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(abyBye, abyFrame, kHeaderSize));
    // Uses the buffer that still holds the bye frame, so the encoder must clear the old code and
    // parameter to match the zeros below.
    EncodeHeartbeatFrame(1, abyFrame);
    const uint8_t abyBeat[kHeaderSize] = {0x4B, 0x54, 1, FRAME_HEARTBEAT};
    EXPECT_EQ(0, memcmp(abyBeat, abyFrame, kHeaderSize));
}

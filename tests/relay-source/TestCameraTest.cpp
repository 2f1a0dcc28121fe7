// SPDX-License-Identifier: Apache-2.0
// The synthetic test camera: what it encodes decodes to the configured
// picture, at the configured size, rate and key frame interval, with the
// parameter sets in the head; the kept group starts at a key frame; the tone
// decodes to a tone; a configuration that cannot work is refused at Start.
#include <math.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "relay/source/Source.h"
#include "tests/relay-source/SourceTestKit.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace Kavra::Proto::Media;
using namespace Kavra::Relay;
using namespace SourceTest;

// Colours on purpose unlike the defaults, so that a camera that ignores the
// configuration fails.
const uint32_t kColours[4] = {0xE08020, 0x20A0E0, 0x8040C0, 0xF0F0F0};
// Largest difference per channel, out of 255. Lossy coding and the trip through YUV rule out exact
// equality.
const int kColourTolerance = 12;

// One row of the codec table. szCodec names the test, and its first four characters are the codec
// in the configuration, so two rows can share a codec.
struct TVideoCase {
    const char* szCodec;
    const char* szEncoder;
    uint8_t byCodec;
    std::vector<int> vecHeadNals;  // parameter sets the head must carry
    uint32_t uBitRate;             // 0: the encoder's own choice
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const TVideoCase& tCase, std::ostream* ptOut)
{
    *ptOut << tCase.szCodec;
}

class TestCameraVideo : public ::testing::TestWithParam<TVideoCase> {};

TEST_P(TestCameraVideo, DecodesToTheConfiguredPictureWithKeyFramesEveryGop)
{
    const TVideoCase& tCase = GetParam();
    // libx264 and libx265 are optional parts of FFmpeg, so a build without them skips the case.
    if (avcodec_find_encoder_by_name(tCase.szEncoder) == nullptr) {
        GTEST_SKIP() << tCase.szEncoder << " is not in this FFmpeg";
    }
    TSourceConfig tConfig;
    tConfig.strKind = "test";
    tConfig.uWidth = 352;
    tConfig.uHeight = 288;
    tConfig.uFrameRate = 25;
    // With 19 frames, key frames are due at 0, 8 and 16, so the interval is seen twice in full.
    tConfig.uGop = 8;
    // Turns "h264_800k" into "h264"; the shorter names stay as they are.
    tConfig.strVideoCodec = std::string(tCase.szCodec).substr(0, 4);
    tConfig.strLabel = "cam 1";
    tConfig.uBitRate = tCase.uBitRate;
    std::copy(kColours, kColours + 4, tConfig.auQuadrantRgb);
    CRecordingSink tSink;
    ASSERT_TRUE(RecordTestCamera(tConfig, 19, &tSink));

    const std::vector<TMediaPacketPtr> vecHeads = tSink.Heads();
    ASSERT_EQ(1u, vecHeads.size());
    TStreamHead tHead;
    ASSERT_EQ(MEDIA_OK, ParseStreamHead(vecHeads[0]->vecBytes.data(), vecHeads[0]->vecBytes.size(), &tHead));
    EXPECT_EQ(tCase.byCodec, tHead.byVideoCodec);
    EXPECT_EQ(CODEC_NONE, tHead.byAudioCodec);
    EXPECT_EQ(352, tHead.wWidth);
    EXPECT_EQ(288, tHead.wHeight);
    EXPECT_EQ(25000u, tHead.uFrameRateMilli);
    const std::vector<int> vecNals = NalTypes(tHead.pbyVideoExtra, tHead.uVideoExtraLen, tCase.byCodec == CODEC_H265);
    for (int iNal : tCase.vecHeadNals) {
        EXPECT_NE(vecNals.end(), std::find(vecNals.begin(), vecNals.end(), iNal)) << "parameter set " << iNal;
    }
    // The sink is read after the source was stopped, so a single entry also shows that Stop does
    // not report an offline state.
    ASSERT_EQ(1u, tSink.States().size());
    EXPECT_TRUE(tSink.States()[0].bOnline);

    CVideoDecoder tDecoder;
    ASSERT_TRUE(tDecoder.Open(vecHeads[0]));
    const std::vector<TMediaPacketPtr> vecFrames = tSink.Frames();
    // Frames can still arrive between the end of the wait and Stop, so the count is a lower bound
    // and the loop checks whatever came.
    ASSERT_GE(vecFrames.size(), 19u);
    uint64_t uLastTimestamp = 0;
    int iPictures = 0;
    size_t uPayloadBytes = 0;
    for (size_t i = 0; i < vecFrames.size(); ++i) {
        TFrame tFrame;
        ASSERT_TRUE(ParseFrame(vecFrames[i], &tFrame)) << i;
        const bool bKey = tFrame.tHeader.byFrameType == FRAME_I;
        EXPECT_EQ(i % 8 == 0, bKey) << "frame " << i;
        EXPECT_EQ(bKey, vecFrames[i]->bKeyFrame);
        // Audio is off here, so the place in the list and the video sequence number are the same,
        // both from zero.
        EXPECT_EQ(i, tFrame.tHeader.uSequence);
        EXPECT_EQ(tCase.byCodec, tFrame.tHeader.byCodec);
        EXPECT_EQ(352, tFrame.tHeader.wWidth);
        EXPECT_EQ(25000u, tFrame.tHeader.uRate);
        EXPECT_EQ(tFrame.tHeader.uTimestamp, vecFrames[i]->uTimestampUs);
        // At 25 frames a second one interval is 40000 microseconds. The first frame has no
        // predecessor to compare with.
        if (i > 0) {
            // The schedule steps by exactly one frame interval (or moves on
            // after a late frame, never back).
            EXPECT_GE(tFrame.tHeader.uTimestamp, uLastTimestamp + 40000) << i;
        }
        uLastTimestamp = tFrame.tHeader.uTimestamp;
        uPayloadBytes += tFrame.vecPayload.size();
        TRgbPicture tPicture;
        // Frames are decoded in order, since later ones build on earlier ones, and each packet
        // must give its picture at once. An encoder that reordered or held back frames would fail
        // here.
        ASSERT_TRUE(tDecoder.Decode(vecFrames[i], &tPicture)) << "frame " << i;
        ++iPictures;
        ASSERT_EQ(352, tPicture.iWidth);
        ASSERT_EQ(288, tPicture.iHeight);
        // Bit 0 of q selects the right half and bit 1 the lower half, and the probe is the middle
        // of the quadrant, away from the colour borders: q = 2 looks at x 88, y 216.
        for (int q = 0; q < 4; ++q) {
            const int x = (q & 1) ? 352 * 3 / 4 : 352 / 4;
            const int y = (q & 2) ? 288 * 3 / 4 : 288 / 4;
            const uint8_t* p = tPicture.At(x, y);
            EXPECT_TRUE(NearColour(p, kColours[q], kColourTolerance))
                << "frame " << i << " quadrant " << q << ": " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        }
        // The number drawn in the picture must match its place in the stream, which would show a
        // lost, repeated or swapped picture even where the headers look right.
        EXPECT_EQ(i, ReadFrameNumber(tPicture)) << "the picture's frame number strip";
    }
    EXPECT_EQ(static_cast<int>(vecFrames.size()), iPictures);
    if (tCase.uBitRate != 0) {
        // The rate holds although the picture alone would need far less.
        const double dBitRate = static_cast<double>(uPayloadBytes) * 8.0 * 25.0 / static_cast<double>(vecFrames.size());
        // Bits per frame times 25 gives the rate: at 800000 a frame averages 4000 bytes. The
        // tolerance accepts 640000 to 960000, as a short recording does not settle exactly.
        EXPECT_NEAR(static_cast<double>(tCase.uBitRate), dBitRate, tCase.uBitRate * 0.2);
    }
}

// The head must carry SPS and PPS for H.264 (7, 8), and VPS, SPS and PPS for H.265 (32, 33, 34).
// The last argument makes test names, which must be unique, so the second H.264 row has its own
// szCodec.
INSTANTIATE_TEST_SUITE_P(Codecs, TestCameraVideo,
                         ::testing::Values(TVideoCase{"h264", "libx264", CODEC_H264, {7, 8}, 0},
                                           TVideoCase{"h264_800k", "libx264", CODEC_H264, {7, 8}, 800000},
                                           TVideoCase{"h265", "libx265", CODEC_H265, {32, 33, 34}, 0}),
                         [](const ::testing::TestParamInfo<TVideoCase>& tInfo) { return std::string(tInfo.param.szCodec); });

TEST(TestCamera, KeptGroupStartsAtTheLastKeyFrameAndHoldsEveryFrameSince)
{
    TSourceConfig tConfig;
    tConfig.strKind = "test";
    tConfig.uWidth = 176;
    tConfig.uHeight = 144;
    tConfig.uFrameRate = 50;
    tConfig.uGop = 10;
    // Sound is on so that audio packets fall between the video frames and the kept group has to
    // hold both.
    tConfig.strAudio = "g711a";
    CRecordingSink tSink;
    CHubTap tHub(tSink);  // the group is kept by the relay core's hub
    std::unique_ptr<ISource> ptSource = CreateSource(tConfig, tHub);
    // Before Start there must be no group, no head and no online state, so what is found later
    // comes from this run.
    EXPECT_TRUE(tHub.KeptGroup().empty());
    EXPECT_EQ(nullptr, ptSource->LastHead());
    EXPECT_FALSE(ptSource->IsOnline());
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    ASSERT_TRUE(tSink.WaitVideoFrames(25));
    EXPECT_TRUE(ptSource->IsOnline());
    ptSource->Stop();
    // Taken right after Stop and compared again at the end, to show that no late call arrives.
    const size_t uCalls = tSink.Calls();

    const std::vector<TMediaPacketPtr> vecFrames = tSink.Frames();
    const std::vector<TMediaPacketPtr> vecGop = tHub.KeptGroup();
    ASSERT_FALSE(vecGop.empty());
    EXPECT_TRUE(vecGop.front()->bKeyFrame);
    EXPECT_EQ(kTagIFrame, vecGop.front()->uTag);
    // The kept group is exactly the tail of what the sink got, from its last key frame.
    size_t uLastKey = vecFrames.size();
    // Ends one past the last key frame, so its index is uLastKey - 1, and zero means that none was
    // found. With 30 packets and the last key frame at index 24, uLastKey is 25 and the group must
    // hold 6.
    while (uLastKey > 0 && !vecFrames[uLastKey - 1]->bKeyFrame) {
        --uLastKey;
    }
    ASSERT_GT(uLastKey, 0u);
    ASSERT_EQ(vecFrames.size() - (uLastKey - 1), vecGop.size());
    for (size_t i = 0; i < vecGop.size(); ++i) {
        // Compares the pointers, so the hub must keep the very packets the sink got, not equal
        // copies.
        EXPECT_EQ(vecFrames[uLastKey - 1 + i], vecGop[i]) << i;
    }
    EXPECT_EQ(tSink.Heads().back(), ptSource->LastHead());

    const std::map<std::string, uint64_t> mapCounters = ptSource->Counters();
    size_t uVideo = 0;
    // Counts the video frames again from the recorded packets, so the source's counters are
    // checked against what was really delivered.
    for (const TMediaPacketPtr& ptFrame : vecFrames) {
        uVideo += ptFrame->uTag != kTagAFrame ? 1 : 0;
    }
    EXPECT_EQ(uVideo, mapCounters.at("video_frames"));
    EXPECT_EQ(vecFrames.size() - uVideo, mapCounters.at("audio_frames"));
    // At least 25 video frames with a key frame every 10 puts key frames at 0, 10 and 20.
    EXPECT_GE(mapCounters.at("key_frames"), 3u);
    EXPECT_EQ(1u, mapCounters.at("heads"));
    // Nothing reaches the sink after Stop returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The pause above is three frame intervals at 50 frames a second, long enough for a source
    // that was still running to be noticed.
    EXPECT_EQ(uCalls, tSink.Calls());
}

struct TAudioCase {
    const char* szAudio;
    uint8_t byCodec;
    uint32_t uRate;
    bool bExtra;  // an AudioSpecificConfig in the head
};

void PrintTo(const TAudioCase& tCase, std::ostream* ptOut)
{
    *ptOut << tCase.szAudio;
}

class TestCameraAudio : public ::testing::TestWithParam<TAudioCase> {};

TEST_P(TestCameraAudio, ToneFramesParseAndDecodeToTheTone)
{
    const TAudioCase& tCase = GetParam();
    TSourceConfig tConfig;
    tConfig.strKind = "test";
    tConfig.uWidth = 128;
    tConfig.uHeight = 96;
    tConfig.uFrameRate = 50;
    tConfig.strAudio = tCase.szAudio;
    CRecordingSink tSink;
    ASSERT_TRUE(RecordTestCamera(tConfig, 40, &tSink));  // 0.8 s

    // at() throws on an empty list, so a missing head fails the test instead of reading past the
    // vector.
    const TMediaPacketPtr ptHead = tSink.Heads().at(0);
    TStreamHead tHead;
    ASSERT_EQ(MEDIA_OK, ParseStreamHead(ptHead->vecBytes.data(), ptHead->vecBytes.size(), &tHead));
    EXPECT_EQ(tCase.byCodec, tHead.byAudioCodec);
    EXPECT_EQ(tCase.uRate, tHead.uSampleRate);
    EXPECT_EQ(1, tHead.wChannels);
    // AAC needs its configuration to be decoded, while G.711 has none, so extra data in the head
    // would be wrong there.
    EXPECT_EQ(tCase.bExtra, tHead.uAudioExtraLen > 0);

    std::vector<TMediaPacketPtr> vecAudio;
    uint64_t uLast = 0;
    uint32_t uSequence = 0;
    for (const TMediaPacketPtr& ptFrame : tSink.Frames()) {
        if (ptFrame->uTag != kTagAFrame) {
            continue;
        }
        TFrame tFrame;
        ASSERT_TRUE(ParseFrame(ptFrame, &tFrame));
        EXPECT_EQ(tCase.byCodec, tFrame.tHeader.byCodec);
        EXPECT_EQ(tCase.uRate, tFrame.tHeader.uRate);
        // Audio has its own sequence from zero, without gaps for the video frames in between.
        EXPECT_EQ(uSequence++, tFrame.tHeader.uSequence);
        if (!vecAudio.empty()) {
            EXPECT_GT(tFrame.tHeader.uTimestamp, uLast);
        }
        uLast = tFrame.tHeader.uTimestamp;
        vecAudio.push_back(ptFrame);
    }
    ASSERT_GE(vecAudio.size(), 5u);
    std::vector<float> vecSamples;
    int iRate = 0;
    ASSERT_TRUE(DecodeAudio(ptHead, vecAudio, &vecSamples, &iRate));
    ASSERT_EQ(static_cast<int>(tCase.uRate), iRate);
    // Past the encoder's start-up: count rising zero crossings and the level.
    const size_t uSkip = 2048;
    // Asks for a quarter of a second after the skipped part: 4048 samples at 8000 Hz, 6048 at
    // 16000 Hz. It also keeps the subtraction below from wrapping.
    ASSERT_GT(vecSamples.size(), uSkip + tCase.uRate / 4);
    const size_t uCount = vecSamples.size() - uSkip;
    int iCrossings = 0;
    double dSquares = 0;
    for (size_t i = uSkip; i < vecSamples.size(); ++i) {
        dSquares += static_cast<double>(vecSamples[i]) * static_cast<double>(vecSamples[i]);
        // A sine rises through zero once per period, so this counts periods. The test on i keeps
        // the pair of samples inside the counted range.
        if (i > uSkip && vecSamples[i - 1] < 0 && vecSamples[i] >= 0) {
            ++iCrossings;
        }
    }
    // Periods per sample times samples per second: 500 crossings in 4000 samples at 8000 Hz make
    // 1000 Hz. A crossing cut off at either end moves that by only 2 Hz.
    const double dHz = iCrossings * static_cast<double>(tCase.uRate) / static_cast<double>(uCount);
    EXPECT_NEAR(1000.0, dHz, 25.0);
    // The RMS of a sine is its amplitude over the square root of two, so an amplitude of 0.25
    // gives about 0.177.
    EXPECT_NEAR(0.25 / sqrt(2.0), sqrt(dSquares / static_cast<double>(uCount)), 0.03);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TestCameraAudio,
                         ::testing::Values(TAudioCase{"g711a", CODEC_G711A, 8000, false},
                                           TAudioCase{"g711u", CODEC_G711U, 8000, false},
                                           TAudioCase{"aac", CODEC_AAC, 16000, true}),
                         [](const ::testing::TestParamInfo<TAudioCase>& tInfo) { return std::string(tInfo.param.szAudio); });

TEST(TestCamera, ConfigurationsThatCannotWorkAreRefusedAtStart)
{
    struct TCase {
        const char* szWhat;
        // Spoils a single setting of an otherwise working configuration, so a refusal can be put
        // down to that setting.
        std::function<void(TSourceConfig&)> fnBreak;
    };
    const TCase atCases[] = {
        {"odd width", [](TSourceConfig& c) { c.uWidth = 353; }},
        {"too small", [](TSourceConfig& c) { c.uHeight = 32; }},
        {"too large", [](TSourceConfig& c) { c.uWidth = 20000; }},
        {"no frame rate", [](TSourceConfig& c) { c.uFrameRate = 0; }},
        {"frame rate too high", [](TSourceConfig& c) { c.uFrameRate = 100000; }},
        {"no key frame interval", [](TSourceConfig& c) { c.uGop = 0; }},
        {"bit rate too high", [](TSourceConfig& c) { c.uBitRate = 4000000000u; }},
        {"unknown video codec", [](TSourceConfig& c) { c.strVideoCodec = "vp9"; }},
        {"unknown audio", [](TSourceConfig& c) { c.strAudio = "opus"; }},
        {"unknown kind", [](TSourceConfig& c) { c.strKind = "camera"; }},
    };
    for (const TCase& tCase : atCases) {
        // Built anew for each case, so one broken setting does not carry over. The kind is set
        // before fnBreak runs, which lets the last case replace it.
        TSourceConfig tConfig;
        tConfig.strKind = "test";
        tCase.fnBreak(tConfig);
        CRecordingSink tSink;
        // CreateSource has to return an object even for an unknown kind, since the refusal and its
        // reason are expected from Start.
        std::unique_ptr<ISource> ptSource = CreateSource(tConfig, tSink);
        std::string strError;
        EXPECT_FALSE(ptSource->Start(strError)) << tCase.szWhat;
        EXPECT_FALSE(strError.empty()) << tCase.szWhat;
        // Stop must be harmless after a refused Start, and neither call may have sent the sink a
        // head, a frame or a state.
        ptSource->Stop();
        EXPECT_EQ(0u, tSink.Calls()) << tCase.szWhat;
    }
}

}  // namespace

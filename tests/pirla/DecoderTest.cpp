// SPDX-License-Identifier: Apache-2.0
// The decoder without a window: decoding, capture, malformed input, backlog,
// stopping.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

extern "C" {
#include <libavutil/cpu.h>
}

#include "pirla/Capture.h"
#include "pirla/DecodeCreator.h"
#include "pirla/DecodeVideo.h"
#include "pirla/VideoDecoder.h"
#include "pirla/VideoOut.h"
#include "tests/support/TestStreams.h"

using namespace Kavra::Proto::Media;
using namespace Pirla;
using namespace PirlaTest;

namespace {

const int kWaitMs = 60000;

class DecoderTest : public ::testing::Test {
protected:
    void TearDown() override { Destroy(); }

    CDecodeVideo* Make(const TDecoderOptions& tOptions = TDecoderOptions())
    {
        Destroy();
        m_ptDecoder = CreatorForKind(kStreamKind)->CreateDecoderWith(tOptions);
        return m_ptDecoder;
    }

    void Destroy()
    {
        if (m_ptDecoder != nullptr) {
            IDecodeVideo* ptDecoder = m_ptDecoder;
            ptDecoder->GetCreator()->DestroyDecoder(&ptDecoder);
            EXPECT_EQ(nullptr, ptDecoder);
            m_ptDecoder = nullptr;
        }
    }

    void Head(const TStream& tStream) { ASSERT_EQ(0, InputHead(tStream.vecHead)); }

    int InputHead(const std::vector<uint8_t>& vecHead)
    {
        return m_ptDecoder->InputHead("REAL", vecHead.data(), static_cast<uint32_t>(vecHead.size()));
    }

    int Input(const std::vector<uint8_t>& vecPacket, uint32_t uTag)
    {
        return m_ptDecoder->InputData(vecPacket.data(), static_cast<uint32_t>(vecPacket.size()), &uTag, 0);
    }

    void Feed(const TStream& tStream, size_t uFrom = 0, size_t uTo = SIZE_MAX)
    {
        for (size_t i = uFrom; i < tStream.vecPackets.size() && i < uTo; ++i) {
            Input(tStream.vecPackets[i], tStream.vecTags[i]);
        }
    }

    TPirlaStats Stats()
    {
        TPirlaStats tStats;
        memset(&tStats, 0, sizeof(tStats));
        m_ptDecoder->GetStats(&tStats);
        return tStats;
    }

    // Captures and reads the picture back.
    TRgbPicture Capture(const std::string& strName)
    {
        TRgbPicture tPicture;
        const std::string strFile = m_tDir.File(strName);
        EXPECT_EQ(CAPTURE_OK, m_ptDecoder->CaptureImage(strFile.c_str())) << strFile;
        EXPECT_TRUE(ReadPicture(strFile, &tPicture)) << strFile;
        return tPicture;
    }

    CDecodeVideo* m_ptDecoder = nullptr;
    CTempDir m_tDir;
};

TStream H264(int iFrames = 25, int iGop = 10)
{
    TVideoParams tParams;
    tParams.iFrames = iFrames;
    tParams.iGop = iGop;
    return EncodeVideo(tParams);
}

// A grey baseline JPEG of any size in few bytes: one component, and Huffman
// tables of one code each, so that every 8x8 block (DC difference 0, then
// end of block) is two 0 bits. 16000 x 16000 is 1 MB of JPEG and 256 MB of
// decoded picture.
std::vector<uint8_t> FlatJpeg(int iWidth, int iHeight)
{
    std::vector<uint8_t> v = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};  // SOI, DQT
    v.insert(v.end(), 64, 1);
    const uint8_t abySof[] = {0xFF, 0xC0, 0x00, 0x0B, 8,
                              static_cast<uint8_t>(iHeight >> 8), static_cast<uint8_t>(iHeight),
                              static_cast<uint8_t>(iWidth >> 8), static_cast<uint8_t>(iWidth),
                              1, 1, 0x11, 0};
    v.insert(v.end(), abySof, abySof + sizeof(abySof));
    for (uint8_t byClass : {0x00, 0x10}) {  // DC table 0, AC table 0: one code "0" for symbol 0
        const uint8_t abyDht[] = {0xFF, 0xC4, 0x00, 20, byClass, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        v.insert(v.end(), abyDht, abyDht + sizeof(abyDht));
    }
    const uint8_t abySos[] = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0};
    v.insert(v.end(), abySos, abySos + sizeof(abySos));
    const uint64_t uBits = 2ull * static_cast<uint64_t>((iWidth + 7) / 8) * static_cast<uint64_t>((iHeight + 7) / 8);
    v.insert(v.end(), static_cast<size_t>(uBits / 8), 0);
    if (uBits % 8 != 0) {
        v.push_back(static_cast<uint8_t>(0xFF >> (uBits % 8)));  // padded with 1 bits
    }
    v.push_back(0xFF);
    v.push_back(0xD9);
    return v;
}

// The frame packet of a key frame; its header names the picture's size or,
// when bNamed is false, none.
std::vector<uint8_t> MjpegPacket(int iWidth, int iHeight, uint32_t uSequence, bool bNamed)
{
    const std::vector<uint8_t> vecJpeg = FlatJpeg(iWidth, iHeight);
    TFrameHeader tHeader;
    ClearFrameHeader(&tHeader);
    tHeader.byFrameType = FRAME_I;
    tHeader.byCodec = CODEC_MJPEG;
    tHeader.uSequence = uSequence;
    tHeader.uTimestamp = 40000ull * uSequence;
    tHeader.wWidth = static_cast<uint16_t>(bNamed ? iWidth : 0);
    tHeader.wHeight = static_cast<uint16_t>(bNamed ? iHeight : 0);
    std::vector<uint8_t> vecPacket;
    EXPECT_TRUE(BuildFramePacket(tHeader, vecJpeg.data(), static_cast<uint32_t>(vecJpeg.size()), &vecPacket));
    return vecPacket;
}

// The process's peak resident memory since ResetPeakMemory, in KiB; -1 when
// the system does not say.
bool ResetPeakMemory()
{
    std::ofstream tOut("/proc/self/clear_refs");
    tOut << "5";
    tOut.close();
    return !tOut.fail();
}

long PeakMemoryKiB()
{
    std::ifstream tIn("/proc/self/status");
    std::string strLine;
    while (std::getline(tIn, strLine)) {
        if (strLine.compare(0, 6, "VmHWM:") == 0) {
            return std::stol(strLine.substr(6));
        }
    }
    return -1;
}

#define REQUIRE_STREAM(stream)                                                                         \
    do {                                                                                               \
        if ((stream).vecPackets.empty()) {                                                             \
            GTEST_SKIP() << "no encoder for the test stream here (" << (stream).strEncoder << ")";     \
        }                                                                                              \
    } while (0)

}  // namespace

TEST_F(DecoderTest, H264DecodesAndTheCaptureIsTheLastPicture)
{
    const TStream tStream = H264();
    // H.264 must be tested: a missing H.264 encoder is a failure, not a skip.
    ASSERT_FALSE(tStream.vecPackets.empty()) << "no H.264 encoder: " << tStream.strEncoder;
    ASSERT_NE(nullptr, Make());
    Head(tStream);
    Feed(tStream);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    const TPirlaStats tStats = Stats();
    EXPECT_EQ(25u, tStats.uPacketsIn);
    EXPECT_EQ(25u, tStats.uFramesDecoded);
    EXPECT_EQ(0u, tStats.uFramesDrawn);
    EXPECT_EQ(0u, tStats.uDropped);
    EXPECT_EQ(0u, tStats.uMalformed);
    int iWidth = 0;
    int iHeight = 0;
    ASSERT_EQ(0, m_ptDecoder->GetPictureSize(&iWidth, &iHeight));
    EXPECT_EQ(320, iWidth);
    EXPECT_EQ(240, iHeight);
    EXPECT_EQ(1, m_ptDecoder->VideoThreads());
    const TRgbPicture tCaptured = Capture("last.png");
    EXPECT_LT(MeanDifference(tCaptured, MakePattern(320, 240, 24), false), 4.0);
    // The bar of an earlier frame is elsewhere: the capture is not just close to any frame.
    EXPECT_GT(MeanDifference(tCaptured, MakePattern(320, 240, 20), false),
              MeanDifference(tCaptured, MakePattern(320, 240, 24), false) + 1.0);
}

TEST_F(DecoderTest, OtherVideoCodecsDecode)
{
    struct TCase {
        uint8_t byCodec;
        double dTolerance;
    };
    for (const TCase& tCase : {TCase{CODEC_H265, 4.0}, TCase{CODEC_MJPEG, 4.0}, TCase{CODEC_MPEG4_VISUAL, 5.0}}) {
        TVideoParams tParams;
        tParams.byCodec = tCase.byCodec;
        tParams.iFrames = 12;
        const TStream tStream = EncodeVideo(tParams);
        if (tStream.vecPackets.empty()) {
            ADD_FAILURE() << "no encoder for " << CodecName(tCase.byCodec) << ": " << tStream.strEncoder;
            continue;
        }
        SCOPED_TRACE(CodecName(tCase.byCodec));
        ASSERT_NE(nullptr, Make());
        Head(tStream);
        Feed(tStream);
        ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
        EXPECT_EQ(12u, Stats().uFramesDecoded);
        EXPECT_EQ(0u, Stats().uMalformed);
        EXPECT_LT(MeanDifference(Capture("c.png"), MakePattern(320, 240, 11), false), tCase.dTolerance);
    }
}

TEST_F(DecoderTest, BFramesDecodeInOrder)
{
    TVideoParams tParams;
    tParams.iFrames = 30;
    tParams.iBFrames = 2;
    const TStream tStream = EncodeVideo(tParams);
    REQUIRE_STREAM(tStream);
    size_t uB = 0;
    for (uint32_t uTag : tStream.vecTags) {
        uB += uTag == kTagBFrame ? 1 : 0;
    }
    ASSERT_GT(uB, 0u) << "the encoder made no B frames";
    ASSERT_NE(nullptr, Make());
    Head(tStream);
    Feed(tStream);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    // Pictures still held for reordering wait for the stream to go on.
    EXPECT_GE(Stats().uFramesDecoded, 27u);
    EXPECT_EQ(0u, Stats().uMalformed);
    EXPECT_LT(MeanDifference(Capture("b.png"), MakePattern(320, 240, 0), true), 4.0);
}

TEST_F(DecoderTest, PicturesOverTheLimitAreRefusedBeforeTheirMemoryIsTaken)
{
    struct TCase {
        int iWidth, iHeight;
        bool bDecoded;
    };
    const TCase aCases[] = {
        {320, 240, true},
        {8192, 4608, true},     // at both limits: 36 Mi pixels, 8192 wide
        {16000, 16000, false},  // 256 M pixels, a 1 MB JPEG
        {6200, 6200, false},    // sides within, 38.4 M pixels
        {8200, 64, false},      // a side over 8192
        {64, 8200, false},
        {320, 240, true},       // and the channel goes on
    };
    ASSERT_NE(nullptr, Make());
    ASSERT_EQ(0, InputHead(std::vector<uint8_t>(kEmptyHead, kEmptyHead + 4)));
    uint32_t uSequence = 0;
    uint64_t uDecoded = 0;
    uint64_t uMalformed = 0;
    // Each size named in the frame header (refused on input), and only in the
    // bitstream (refused by the codec when it reads the size).
    for (const bool bNamed : {true, false}) {
        for (const TCase& tCase : aCases) {
            SCOPED_TRACE(std::to_string(tCase.iWidth) + "x" + std::to_string(tCase.iHeight) +
                         (bNamed ? ", named" : ", not named"));
            const std::vector<uint8_t> vecPacket = MjpegPacket(tCase.iWidth, tCase.iHeight, uSequence++, bNamed);
            ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
            ASSERT_TRUE(ResetPeakMemory());
            const long lBeforeKiB = PeakMemoryKiB();
            EXPECT_EQ(tCase.bDecoded || !bNamed ? 0 : -1, Input(vecPacket, kTagIFrame));
            ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
            const long lGrowthKiB = PeakMemoryKiB() - lBeforeKiB;
            (tCase.bDecoded ? uDecoded : uMalformed) += 1;
            EXPECT_EQ(uDecoded, Stats().uFramesDecoded);
            EXPECT_EQ(uMalformed, Stats().uMalformed);
            if (tCase.bDecoded) {
                int iWidth = 0;
                int iHeight = 0;
                ASSERT_EQ(0, m_ptDecoder->GetPictureSize(&iWidth, &iHeight));
                EXPECT_EQ(tCase.iWidth, iWidth);
                EXPECT_EQ(tCase.iHeight, iHeight);
            } else {
                // Decoding it would take 38 MB and more (256 MB for 16000 x 16000).
                EXPECT_LT(lGrowthKiB, 24 * 1024) << "KiB";
            }
        }
    }
}

TEST_F(DecoderTest, PictureLimitIsPerDecoder)
{
    const TStream tStream = H264(5, 5);
    REQUIRE_STREAM(tStream);
    struct TCase {
        TPictureLimit tLimit;
        bool bDecoded;
    };
    TCase aCases[4];
    aCases[0].bDecoded = true;  // the default
    aCases[1].tLimit.uMaxWidth = 319;
    aCases[1].bDecoded = false;
    aCases[2].tLimit.uMaxHeight = 239;
    aCases[2].bDecoded = false;
    aCases[3].tLimit.uMaxPixels = 320 * 240 - 1;
    aCases[3].bDecoded = false;
    for (const TCase& tCase : aCases) {
        SCOPED_TRACE(std::to_string(tCase.tLimit.uMaxWidth) + "x" + std::to_string(tCase.tLimit.uMaxHeight) + ", " +
                     std::to_string(tCase.tLimit.uMaxPixels));
        TDecoderOptions tOptions;
        tOptions.tPictureLimit = tCase.tLimit;
        ASSERT_NE(nullptr, Make(tOptions));
        Head(tStream);
        Feed(tStream);
        ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
        EXPECT_EQ(tCase.bDecoded ? 5u : 0u, Stats().uFramesDecoded);
        if (!tCase.bDecoded) {
            EXPECT_GE(Stats().uMalformed, 1u);
        }
    }
}

TEST_F(DecoderTest, EmptyHeadTakesTheCodecFromTheFrames)
{
    TVideoParams tParams;
    tParams.iFrames = 10;
    tParams.bInBandParams = true;
    const TStream tStream = EncodeVideo(tParams);
    REQUIRE_STREAM(tStream);
    ASSERT_NE(nullptr, Make());
    // The SDK passes the 4 bytes "HEAD" with a length of 0.
    ASSERT_EQ(0, m_ptDecoder->InputHead("REAL", kEmptyHead, 0));
    Feed(tStream);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(10u, Stats().uFramesDecoded);
    EXPECT_LT(MeanDifference(Capture("e.bmp"), MakePattern(320, 240, 9), false), 4.0);
}

TEST_F(DecoderTest, CaptureWritesEachFormat)
{
    const TStream tStream = H264(5);
    REQUIRE_STREAM(tStream);
    ASSERT_NE(nullptr, Make());
    Head(tStream);
    Feed(tStream);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    const TRgbPicture tSource = MakePattern(320, 240, 4);
    struct TCase {
        const char* szName;
        const uint8_t* pbyMagic;
        size_t uMagic;
        double dTolerance;
    };
    const uint8_t abyJpeg[] = {0xFF, 0xD8, 0xFF};
    const uint8_t abyPng[] = {0x89, 'P', 'N', 'G'};
    const uint8_t abyBmp[] = {'B', 'M'};
    const TCase atCases[] = {{"a.jpg", abyJpeg, 3, 5.0}, {"b.JPEG", abyJpeg, 3, 5.0}, {"c.png", abyPng, 4, 4.0},
                             {"d.Bmp", abyBmp, 2, 4.0}};
    for (const TCase& tCase : atCases) {
        const TRgbPicture tPicture = Capture(tCase.szName);
        EXPECT_LT(MeanDifference(tPicture, tSource, false), tCase.dTolerance) << tCase.szName;
        std::ifstream tIn(m_tDir.File(tCase.szName), std::ios::binary);
        char acStart[4] = {0, 0, 0, 0};
        tIn.read(acStart, 4);
        EXPECT_EQ(0, memcmp(acStart, tCase.pbyMagic, tCase.uMagic)) << tCase.szName;
    }
    // A capture replaces a file of the same name.
    {
        std::ofstream tOld(m_tDir.File("old.png"));
        tOld << "old";
    }
    EXPECT_LT(MeanDifference(Capture("old.png"), tSource, false), 4.0);
    // Nothing but the captures is left in the folder.
    EXPECT_EQ(5u, m_tDir.List().size());
}

TEST_F(DecoderTest, CaptureErrorsLeaveNoFile)
{
    ASSERT_NE(nullptr, Make());
    // No picture yet.
    const std::string strEarly = m_tDir.File("early.png");
    EXPECT_EQ(CAPTURE_NO_PICTURE, m_ptDecoder->CaptureImage(strEarly.c_str()));
    EXPECT_FALSE(FileExists(strEarly));

    const TStream tStream = H264(3);
    REQUIRE_STREAM(tStream);
    Head(tStream);
    Feed(tStream);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    for (const char* szName : {"a.gif", "noextension", ".png", "a.png.txt"}) {
        const std::string strFile = m_tDir.File(szName);
        EXPECT_EQ(CAPTURE_BAD_NAME, m_ptDecoder->CaptureImage(strFile.c_str())) << szName;
        EXPECT_FALSE(FileExists(strFile)) << szName;
    }
    EXPECT_EQ(CAPTURE_BAD_NAME, m_ptDecoder->CaptureImage(nullptr));
    // Write failures: a folder that does not exist, and a name taken by a folder.
    const std::string strMissing = m_tDir.File("missing/x.jpg");
    EXPECT_EQ(CAPTURE_WRITE_FAILED, m_ptDecoder->CaptureImage(strMissing.c_str()));
    const std::string strFolder = m_tDir.File("folder.png");
    ASSERT_EQ(0, mkdir(strFolder.c_str(), 0700));
    EXPECT_EQ(CAPTURE_WRITE_FAILED, m_ptDecoder->CaptureImage(strFolder.c_str()));
    // No temporary file is left behind.
    const std::vector<std::string> vecLeft = m_tDir.List();
    ASSERT_EQ(1u, vecLeft.size());
    EXPECT_EQ("folder.png", vecLeft[0]);
    rmdir(strFolder.c_str());
}

TEST_F(DecoderTest, MalformedInputIsCountedAndAGoodHeadRecovers)
{
    const TStream tStream = H264(20);
    REQUIRE_STREAM(tStream);
    ASSERT_NE(nullptr, Make());
    // A bad head before any good one.
    const std::vector<uint8_t> vecGarbageHead = {'H', 'E', 'A', 'D', 1, 2, 3, 4, 5};
    EXPECT_NE(0, InputHead(vecGarbageHead));
    EXPECT_NE(0, m_ptDecoder->InputHead("XXXX", tStream.vecHead.data(), 40));
    EXPECT_NE(0, m_ptDecoder->InputHead(nullptr, tStream.vecHead.data(), 40));
    uint64_t uExpected = 3;

    std::mt19937 tRandom(1234);
    const std::vector<uint8_t>& vecGood = tStream.vecPackets[1];
    std::vector<std::vector<uint8_t>> vecBad;
    vecBad.push_back({});                                          // empty
    vecBad.push_back(std::vector<uint8_t>(vecGood.begin(), vecGood.begin() + 20));  // truncated header
    vecBad.push_back(std::vector<uint8_t>(vecGood.begin(), vecGood.end() - 1));     // truncated payload
    std::vector<uint8_t> vecLonger = vecGood;
    vecLonger.push_back(0);
    vecBad.push_back(vecLonger);                                   // payload longer than its length
    std::vector<uint8_t> vecNoise(3000);
    for (uint8_t& by : vecNoise) {
        by = static_cast<uint8_t>(tRandom());
    }
    vecBad.push_back(vecNoise);                                    // garbage
    std::vector<uint8_t> vecFlipped = vecGood;
    vecFlipped[9] ^= 0x40;
    vecBad.push_back(vecFlipped);                                  // header changed after its CRC
    for (const std::vector<uint8_t>& vecPacket : vecBad) {
        EXPECT_NE(0, m_ptDecoder->InputData(vecPacket.empty() ? nullptr : vecPacket.data(),
                                            static_cast<uint32_t>(vecPacket.size()), &kTagPFrame, 0));
        ++uExpected;
    }
    // A good packet given with another tag than its own.
    EXPECT_NE(0, Input(tStream.vecPackets[0], kTagBFrame));
    ++uExpected;
    // A tag that is no frame tag.
    const uint32_t uOdd = Kavra::Proto::FourCC('X', '_', 'F', 'R');
    EXPECT_NE(0, Input(tStream.vecPackets[0], uOdd));
    ++uExpected;
    EXPECT_EQ(uExpected, Stats().uMalformed);

    // The good head recovers; frames of another codec than the head's are refused.
    Head(tStream);
    TVideoParams tMjpeg;
    tMjpeg.byCodec = CODEC_MJPEG;
    tMjpeg.iFrames = 1;
    const TStream tOther = EncodeVideo(tMjpeg);
    ASSERT_FALSE(tOther.vecPackets.empty());
    EXPECT_NE(0, Input(tOther.vecPackets[0], kTagIFrame));
    ++uExpected;
    Feed(tStream, 0, 10);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(10u, Stats().uFramesDecoded);
    EXPECT_EQ(uExpected, Stats().uMalformed);

    // A key frame whose payload is noise (its header is good): the codec
    // refuses it and nothing wrong is shown; the next key frame recovers.
    TFrameHeader tHeader;
    ASSERT_EQ(MEDIA_OK, ParseFrameHeader(tStream.vecPackets[10].data(), tStream.vecPackets[10].size(), &tHeader));
    std::vector<uint8_t> vecJunk(2000);
    for (uint8_t& by : vecJunk) {
        by = static_cast<uint8_t>(tRandom());
    }
    std::vector<uint8_t> vecJunkPacket;
    ASSERT_TRUE(BuildFramePacket(tHeader, vecJunk.data(), static_cast<uint32_t>(vecJunk.size()), &vecJunkPacket));
    EXPECT_EQ(0, Input(vecJunkPacket, kTagIFrame));  // queued: only the codec can tell
    Feed(tStream, 11, 20);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    const TPirlaStats tStats = Stats();
    EXPECT_GT(tStats.uMalformed + tStats.uDropped, uExpected);
    EXPECT_LE(tStats.uFramesDecoded, 20u);
    // The last good picture is still a correct one.
    EXPECT_LT(MeanDifference(Capture("after.png"), MakePattern(320, 240, 19), true), 6.0);
}

TEST_F(DecoderTest, RandomBytesNeverBreakTheDecoder)
{
    const TStream tStream = H264(10);
    REQUIRE_STREAM(tStream);
    ASSERT_NE(nullptr, Make());
    Head(tStream);
    std::mt19937 tRandom(99);
    // Good headers with damaged payloads, and damaged headers, in any order.
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> vecPacket = tStream.vecPackets[static_cast<size_t>(i) % tStream.vecPackets.size()];
        const size_t uFlips = 1 + tRandom() % 8;
        for (size_t f = 0; f < uFlips; ++f) {
            const size_t uAt = tRandom() % vecPacket.size();
            vecPacket[uAt] = static_cast<uint8_t>(tRandom());
        }
        TFrameHeader tHeader;
        if (ParseFrameHeader(vecPacket.data(), vecPacket.size(), &tHeader) != MEDIA_OK && (i % 2) == 0 &&
            vecPacket.size() > kFrameHeaderSize) {
            // Keep the damage in the payload only, so the codec sees it.
            ParseFrameHeader(tStream.vecPackets[static_cast<size_t>(i) % tStream.vecPackets.size()].data(),
                             tStream.vecPackets[static_cast<size_t>(i) % tStream.vecPackets.size()].size(), &tHeader);
            WriteFrameHeader(tHeader, vecPacket.data());
        }
        const uint32_t uTag = tStream.vecTags[static_cast<size_t>(i) % tStream.vecTags.size()];
        Input(vecPacket, uTag);
    }
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(300u, Stats().uPacketsIn);
    // The clean stream plays again afterwards.
    const uint64_t uBefore = Stats().uFramesDecoded;
    Feed(tStream);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_GE(Stats().uFramesDecoded, uBefore + 9);
    EXPECT_LT(MeanDifference(Capture("clean.png"), MakePattern(320, 240, 9), false), 4.0);
}

TEST_F(DecoderTest, BacklogDropsWholeGroupsAndRecoversAtTheNextKeyFrame)
{
    const TStream tStream = H264(50, 10);
    REQUIRE_STREAM(tStream);
    // The decoder's thread is held at its first packet while a burst arrives.
    std::mutex mtxGate;
    std::condition_variable cvGate;
    bool bOpen = false;
    TDecoderOptions tOptions;
    tOptions.uMaxVideoPackets = 12;
    tOptions.fnBeforePacket = [&]() {
        std::unique_lock<std::mutex> tLock(mtxGate);
        cvGate.wait(tLock, [&]() { return bOpen; });
    };
    ASSERT_NE(nullptr, Make(tOptions));
    Head(tStream);
    Feed(tStream);
    {
        std::lock_guard<std::mutex> tLock(mtxGate);
        bOpen = true;
    }
    cvGate.notify_all();
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    const TPirlaStats tStats = Stats();
    EXPECT_GT(tStats.uDropped, 20u);
    EXPECT_EQ(0u, tStats.uMalformed);
    // Every packet was decoded to a picture or dropped, none decoded wrongly...
    EXPECT_EQ(50u, tStats.uFramesDecoded + tStats.uDropped);
    // ...and the newest group is whole: the last picture is the last frame.
    EXPECT_LT(MeanDifference(Capture("last.png"), MakePattern(320, 240, 49), false), 4.0);
}

TEST_F(DecoderTest, PacketsThatWaitedPastTheBacklogBoundAreDroppedToTheNextKeyFrame)
{
    const TStream tStream = H264(50, 10);
    REQUIRE_STREAM(tStream);
    // The decoder's thread is held at its first packet (frame 0): it is
    // behind, as with too few cores.
    std::mutex mtxGate;
    std::condition_variable cvGate;
    bool bOpen = false;
    TDecoderOptions tOptions;
    ASSERT_EQ(kMaxVideoBacklogMs, tOptions.uMaxBacklogMs);
    tOptions.fnBeforePacket = [&]() {
        std::unique_lock<std::mutex> tLock(mtxGate);
        cvGate.wait(tLock, [&]() { return bOpen; });
    };
    ASSERT_NE(nullptr, Make(tOptions));
    Head(tStream);
    Feed(tStream, 0, 15);
    // Frames 1 to 14 (key frame 10 among them) now wait longer than the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(kMaxVideoBacklogMs + 100));
    Feed(tStream, 15);
    {
        std::lock_guard<std::mutex> tLock(mtxGate);
        bOpen = true;
    }
    cvGate.notify_all();
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    const TPirlaStats tStats = Stats();
    // Frame 15 found everything stale: 1 to 14 went, and 15 to 19 with them
    // (their group's start is gone); key frame 20 and its followers play.
    EXPECT_EQ(19u, tStats.uDroppedBacklog);
    EXPECT_EQ(19u, tStats.uDropped);
    EXPECT_EQ(31u, tStats.uFramesDecoded);
    EXPECT_EQ(0u, tStats.uMalformed);
    EXPECT_LT(MeanDifference(Capture("last.png"), MakePattern(320, 240, 49), false), 4.0);
}

TEST_F(DecoderTest, LostFrameDropsTheRestOfItsGroup)
{
    const TStream tStream = H264(20, 10);
    REQUIRE_STREAM(tStream);
    ASSERT_NE(nullptr, Make());
    Head(tStream);
    Feed(tStream, 0, 3);
    Feed(tStream, 4);  // frame 3 never arrives
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    const TPirlaStats tStats = Stats();
    EXPECT_EQ(6u, tStats.uDropped);  // 4 to 9
    EXPECT_EQ(13u, tStats.uFramesDecoded);
    EXPECT_LT(MeanDifference(Capture("last.png"), MakePattern(320, 240, 19), false), 4.0);
}

TEST_F(DecoderTest, LaterHeadsStartANewStreamAndRepeatedHeadsChangeNothing)
{
    const TStream tFirst = H264(10);
    REQUIRE_STREAM(tFirst);
    TVideoParams tParams;
    tParams.byCodec = CODEC_MJPEG;
    tParams.iWidth = 176;
    tParams.iHeight = 144;
    tParams.iFrames = 5;
    const TStream tSecond = EncodeVideo(tParams);
    ASSERT_FALSE(tSecond.vecPackets.empty());
    ASSERT_NE(nullptr, Make());
    Head(tFirst);
    Feed(tFirst, 0, 5);
    // The same head again, as a packet: nothing is dropped or reset.
    EXPECT_EQ(0, Input(tFirst.vecHead, kTagHead));
    Feed(tFirst, 5);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(10u, Stats().uFramesDecoded);
    EXPECT_EQ(0u, Stats().uDropped);
    // A new head in the packet stream switches to another codec and size.
    EXPECT_EQ(0, Input(tSecond.vecHead, kTagHead));
    Feed(tSecond);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(15u, Stats().uFramesDecoded);
    int iWidth = 0;
    int iHeight = 0;
    ASSERT_EQ(0, m_ptDecoder->GetPictureSize(&iWidth, &iHeight));
    EXPECT_EQ(176, iWidth);
    EXPECT_EQ(144, iHeight);
    EXPECT_LT(MeanDifference(Capture("second.png"), MakePattern(176, 144, 4), false), 5.0);
}

TEST_F(DecoderTest, PauseFlushAndVolume)
{
    const TStream tStream = H264(30, 10);
    REQUIRE_STREAM(tStream);
    ASSERT_NE(nullptr, Make());
    int iWidth = 0;
    int iHeight = 0;
    EXPECT_EQ(-1, m_ptDecoder->GetPictureSize(&iWidth, &iHeight));
    EXPECT_EQ(-1, m_ptDecoder->GetPictureSize(nullptr, &iHeight));
    EXPECT_EQ(0, m_ptDecoder->GetVolume());  // a new decoder is muted
    EXPECT_EQ(-1, m_ptDecoder->SetVolume(101));
    EXPECT_EQ(-1, m_ptDecoder->SetVolume(-1));
    EXPECT_EQ(0, m_ptDecoder->SetVolume(100));
    EXPECT_EQ(100, m_ptDecoder->GetVolume());
    EXPECT_EQ(0, m_ptDecoder->SetVolume(0));
    EXPECT_EQ(0, m_ptDecoder->GetVolume());

    Head(tStream);
    Feed(tStream, 0, 5);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(0, m_ptDecoder->Pause(1));
    Feed(tStream, 5, 12);  // dropped while paused
    EXPECT_EQ(7u, Stats().uDropped);
    EXPECT_EQ(0, m_ptDecoder->Pause(0));
    Feed(tStream, 12, 20);  // 12..19: goes on from key frame 20 only
    Feed(tStream, 20, 25);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(15u, Stats().uDropped);
    EXPECT_EQ(10u, Stats().uFramesDecoded);
    EXPECT_EQ(0, m_ptDecoder->Flush());
    Feed(tStream, 25, 30);  // after a flush, also from the next key frame
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(10u, Stats().uFramesDecoded);
    EXPECT_EQ(20u, Stats().uDropped);
    EXPECT_LT(MeanDifference(Capture("p.png"), MakePattern(320, 240, 24), false), 4.0);
}

TEST_F(DecoderTest, StopWhileDecodingJoinsAndRefusesInput)
{
    TVideoParams tParams;
    tParams.iWidth = 640;
    tParams.iHeight = 480;
    tParams.iFrames = 60;
    tParams.iGop = 30;
    const TStream tStream = EncodeVideo(tParams);
    REQUIRE_STREAM(tStream);
    for (int iRound = 0; iRound < 3; ++iRound) {
        ASSERT_NE(nullptr, Make());
        Head(tStream);
        Feed(tStream);
        EXPECT_EQ(0, m_ptDecoder->StopDecode());
        const uint64_t uDecoded = Stats().uFramesDecoded;
        EXPECT_LE(uDecoded, 60u);
        EXPECT_NE(0, Input(tStream.vecPackets[0], kTagIFrame));
        EXPECT_NE(0, InputHead(tStream.vecHead));
        EXPECT_EQ(0, m_ptDecoder->StopDecode());  // again: nothing more to do
        EXPECT_EQ(uDecoded, Stats().uFramesDecoded);
    }
    // Destroyed while it decodes, without StopDecode (a channel destroyed in live view).
    ASSERT_NE(nullptr, Make());
    Head(tStream);
    Feed(tStream);
    Destroy();
}

TEST_F(DecoderTest, CreatorAndOutputsCheckWhatTheyAreGiven)
{
    EXPECT_EQ(nullptr, CreatorForKind(0));
    EXPECT_EQ(nullptr, CreatorForKind(Kavra::Proto::FourCC('K', 'M', 'F', '2')));
    CDecodeCreator* ptCreator = CreatorForKind(kStreamKind);
    ASSERT_NE(nullptr, ptCreator);
    EXPECT_EQ(kStreamKind, ptCreator->GetStreamKind());
    IDecodeVideo* ptDecoder = ptCreator->CreateDecoder(-1);
    ASSERT_NE(nullptr, ptDecoder);
    EXPECT_EQ(ptCreator, ptDecoder->GetCreator());
    EXPECT_EQ(kStreamKind, ptDecoder->GetStreamKind());

    // An output of ours, and one that is not.
    CVideoOut* ptOut = CVideoOut::Create();
    ASSERT_NE(nullptr, ptOut);
    EXPECT_NE(0, ptOut->IsReady());  // headless is ready
    EXPECT_EQ(0, ptDecoder->AttachOutput(ptOut));
    struct TForeign : IVideoOut {
        PIRLA_WINDOW GetWindow() override { return 0; }
        int SetWindow(PIRLA_WINDOW) override { return 0; }
        intptr_t IsReady() override { return 1; }
    } tForeign;
    EXPECT_EQ(-1, ptDecoder->AttachOutput(&tForeign));
    EXPECT_FALSE(CVideoOut::DestroyHandle(&tForeign));
    // The handle goes while the decoder still holds the output.
    EXPECT_TRUE(CVideoOut::DestroyHandle(ptOut));
    EXPECT_FALSE(CVideoOut::DestroyHandle(ptOut));
    EXPECT_EQ(0, ptDecoder->DetachOutput());

    // A pointer that is not a live decoder of this creator is left alone.
    IDecodeVideo* ptStranger = reinterpret_cast<IDecodeVideo*>(&tForeign);
    ptCreator->DestroyDecoder(&ptStranger);
    EXPECT_EQ(reinterpret_cast<IDecodeVideo*>(&tForeign), ptStranger);
    ptCreator->DestroyDecoder(nullptr);
    ptCreator->DestroyDecoder(&ptDecoder);
    EXPECT_EQ(nullptr, ptDecoder);
}

TEST(DecoderThreads, ChosenByPictureSizeWithinTheCores)
{
    const int iCores = av_cpu_count();
    auto fnCap = [&](int iWanted) { return iCores > 0 && iWanted > iCores ? iCores : iWanted; };
    EXPECT_EQ(1, CVideoDecoder::AutoThreads(0));
    EXPECT_EQ(1, CVideoDecoder::AutoThreads(704 * 576));
    EXPECT_EQ(1, CVideoDecoder::AutoThreads(1920 * 1080));
    EXPECT_EQ(fnCap(2), CVideoDecoder::AutoThreads(2560 * 1440));
    EXPECT_EQ(fnCap(4), CVideoDecoder::AutoThreads(3840 * 2160));
}

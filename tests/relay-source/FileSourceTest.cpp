// SPDX-License-Identifier: Apache-2.0
// The file source over small files that the tests make from the test camera:
// it loops with increasing timestamps and a discontinuity flag at each
// restart, copies video (to Annex B) and audio without re-encoding, and
// answers broken, truncated and missing files by going offline, never by
// crashing.
#include <math.h>
#include <stdlib.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "relay/source/Source.h"
#include "tests/relay-source/SourceTestKit.h"
#include "tests/support/TempDir.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace Kavra::Proto::Media;
using namespace Kavra::Relay;
using namespace SourceTest;

// Runs the file source from end to end: a test writes a media file, starts a source on it and
// examines the heads, frames and states that a recording sink collected. Files come from a
// recording of the test camera, from an encoder helper, from raw bytes or from the ffmpeg tool,
// depending on what the case needs. The sink is filled while the test waits, so each test first
// waits for a frame count or a state and then looks at the packets. With looping switched off, the
// offline state marks the end of the one pass, which makes exact frame counts possible.
const size_t kFileFrames = 30;  // video frames in each test file
// At 100 frames a second one pass of 30 frames takes 0.3 seconds, which keeps the looping tests
// short.
const uint32_t kFileRate = 100;
// Puts key frames at 0, 10 and 20 of each file. As 10 divides 30, the spacing stays even over a
// restart.
const uint32_t kFileGop = 10;

// A recording of the test camera, ready to be written into files.
struct TRecording {
    TMediaPacketPtr ptHead;
    std::vector<TMediaPacketPtr> vecFrames;
};

// Runs the test camera into a sink of its own and keeps the head and the first kFileFrames video
// frames with the audio between them. Returns false if the camera could not be recorded;
// ptRecording is then untouched.
bool Record(const std::string& strCodec, const std::string& strAudio, TRecording* ptRecording)
{
    TSourceConfig tConfig;
    tConfig.strKind = "test";
    tConfig.uWidth = 176;
    tConfig.uHeight = 144;
    tConfig.uFrameRate = kFileRate;
    tConfig.uGop = kFileGop;
    tConfig.strVideoCodec = strCodec;
    tConfig.strAudio = strAudio;
    CRecordingSink tSink;
    if (!RecordTestCamera(tConfig, kFileFrames, &tSink)) {
        return false;
    }
    ptRecording->ptHead = tSink.Heads().at(0);
    size_t uVideo = 0;
    for (const TMediaPacketPtr& ptFrame : tSink.Frames()) {
        // The order of the two conditions matters: audio fails the first, so uVideo counts video
        // frames only. The loop ends at the 31st video frame, and audio that arrived before it is
        // kept.
        if (ptFrame->uTag != kTagAFrame && uVideo++ == kFileFrames) {
            break;
        }
        ptRecording->vecFrames.push_back(ptFrame);
    }
    return true;
}

// Back-off between 20 and 200 ms lets the tests for bad files see several attempts quickly.
// Looping is left at its default, which the loop tests rely on; tests that need a single pass
// switch it off.
TSourceConfig FileConfig(const std::string& strPath)
{
    TSourceConfig tConfig;
    tConfig.strKind = "file";
    tConfig.strPath = strPath;
    tConfig.uReopenMinMs = 20;
    tConfig.uReopenMaxMs = 200;
    return tConfig;
}

// One container with the codecs inside it. An empty szAudio means a file without sound and goes
// with CODEC_NONE, which also switches off the audio checks at the end of the test.
struct TFileCase {
    const char* szName;
    const char* szExtension;
    const char* szCodec;
    const char* szAudio;
    uint8_t byAudioCodec;
};

// GoogleTest finds this overload through the argument's type and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const TFileCase& tCase, std::ostream* ptOut)
{
    *ptOut << tCase.szName;
}

class FileSourceLoop : public ::testing::TestWithParam<TFileCase> {};

TEST_P(FileSourceLoop, LoopsWithIncreasingTimestampsAndADiscontinuityAtEachRestart)
{
    const TFileCase& tCase = GetParam();
    // H.265 depends on how the FFmpeg libraries were built, so the case is skipped before anything
    // is recorded.
    if (std::string(tCase.szCodec) == "h265" && avcodec_find_encoder_by_name("libx265") == nullptr) {
        GTEST_SKIP() << "libx265 is not in this FFmpeg";
    }
    TRecording tRecording;
    ASSERT_TRUE(Record(tCase.szCodec, tCase.szAudio, &tRecording));
    testsupport::TTempDir tDir;
    const std::string strFile = tDir.Path() + "clip" + tCase.szExtension;
    // The writer returns an error text and an empty string on success, so a failure prints its
    // reason.
    ASSERT_EQ("", WriteMediaFile(strFile, tRecording.ptHead, tRecording.vecFrames));

    // Declared before the source and so destroyed after it: the source delivers into this sink for
    // as long as it runs.
    CRecordingSink tSink;
    std::unique_ptr<ISource> ptSource = CreateSource(FileConfig(strFile), tSink);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    // 75 frames are two full passes and half of a third. That takes in the restarts at frames 30
    // and 60, hence at least two loops in the counters.
    ASSERT_TRUE(tSink.WaitVideoFrames(2 * kFileFrames + kFileFrames / 2));
    const std::map<std::string, uint64_t> mapCounters = ptSource->Counters();
    ptSource->Stop();

    // One head (every pass has the same), online once, never offline.
    const std::vector<TMediaPacketPtr> vecHeads = tSink.Heads();
    ASSERT_EQ(1u, vecHeads.size());
    TStreamHead tHead;
    ASSERT_EQ(MEDIA_OK, ParseStreamHead(vecHeads[0]->vecBytes.data(), vecHeads[0]->vecBytes.size(), &tHead));
    const bool bHevc = std::string(tCase.szCodec) == "h265";
    EXPECT_EQ(bHevc ? CODEC_H265 : CODEC_H264, tHead.byVideoCodec);
    EXPECT_EQ(176, tHead.wWidth);
    EXPECT_EQ(144, tHead.wHeight);
    const std::vector<int> vecNals = NalTypes(tHead.pbyVideoExtra, tHead.uVideoExtraLen, bHevc);
    // The SPS is NAL unit type 33 in H.265 and type 7 in H.264.
    EXPECT_NE(vecNals.end(), std::find(vecNals.begin(), vecNals.end(), bHevc ? 33 : 7)) << "SPS in Annex B";
    EXPECT_EQ(tCase.byAudioCodec, tHead.byAudioCodec);
    ASSERT_EQ(1u, tSink.States().size());
    EXPECT_TRUE(tSink.States()[0].bOnline);
    EXPECT_GE(mapCounters.at("loops"), 2u);

    CVideoDecoder tDecoder;
    // One decoder serves all passes, without being opened again at a restart. This works because
    // there is a single head and each pass begins with a key frame.
    ASSERT_TRUE(tDecoder.Open(vecHeads[0]));
    std::vector<TMediaPacketPtr> vecAudio;
    size_t uVideo = 0;
    // Video and audio times are followed separately; how the two are interleaved is not checked.
    uint64_t uLastVideoTs = 0;
    uint64_t uLastAudioTs = 0;
    uint32_t uSequence = 0;
    for (const TMediaPacketPtr& ptPacket : tSink.Frames()) {
        TFrame tFrame;
        ASSERT_TRUE(ParseFrame(ptPacket, &tFrame));
        const bool bRestart = (tFrame.tHeader.byFlags & FLAG_DISCONTINUITY) != 0;
        if (tFrame.tHeader.byFrameType == FRAME_A) {
            // The restart is marked on the first video frame of a pass, never on audio.
            EXPECT_FALSE(bRestart);
            // The first audio frame has no predecessor and may start at time 0, which would fail
            // against the initial 0.
            if (!vecAudio.empty()) {
                EXPECT_GT(tFrame.tHeader.uTimestamp, uLastAudioTs);
            }
            uLastAudioTs = tFrame.tHeader.uTimestamp;
            vecAudio.push_back(ptPacket);
            continue;
        }
        const size_t uInFile = uVideo % kFileFrames;
        // Frame 0 begins the stream and is no restart, so the flag is expected at 30 and 60 but
        // not at 0.
        EXPECT_EQ(uVideo > 0 && uInFile == 0, bRestart) << "video frame " << uVideo;
        // Video frame 45 is number 15 in the file, and 15 % 10 = 5, so it must not be a key frame;
        // 50 is number 20 and must be one.
        EXPECT_EQ(uInFile % kFileGop == 0, tFrame.tHeader.byFrameType == FRAME_I) << "video frame " << uVideo;
        // The numbers run on over restarts without a gap. Audio has left the loop body by now, so
        // it takes no number from the video.
        EXPECT_EQ(uSequence++, tFrame.tHeader.uSequence);
        if (uVideo > 0) {
            EXPECT_GT(tFrame.tHeader.uTimestamp, uLastVideoTs) << "video frame " << uVideo;
        }
        uLastVideoTs = tFrame.tHeader.uTimestamp;
        // Annex B, and the picture of the frame the file holds at that place.
        ASSERT_GE(tFrame.vecPayload.size(), 4u);
        // The three-byte and the four-byte start code both begin with two zero bytes.
        EXPECT_TRUE(tFrame.vecPayload[0] == 0 && tFrame.vecPayload[1] == 0) << "a start code";
        TRgbPicture tPicture;
        ASSERT_TRUE(tDecoder.Decode(ptPacket, &tPicture)) << "video frame " << uVideo;
        // The test camera's picture carries its own frame number. Video frame 37 has to show
        // number 7 of the file, which proves that each pass delivers the right pictures and not
        // just the right count.
        EXPECT_EQ(uInFile, ReadFrameNumber(tPicture) % kFileFrames) << "video frame " << uVideo;
        ++uVideo;
    }

    if (tCase.byAudioCodec != CODEC_NONE) {
        ASSERT_GE(vecAudio.size(), 3u);
        std::vector<float> vecSamples;
        int iRate = 0;
        ASSERT_TRUE(DecodeAudio(vecHeads[0], vecAudio, &vecSamples, &iRate));
        ASSERT_GT(vecSamples.size(), 1000u);
        float fPeak = 0;
        for (float fSample : vecSamples) {
            // The absolute value is needed because the tone swings to both sides of zero.
            fPeak = std::max(fPeak, fabsf(fSample));
        }
        // The tone's level (AAC overshoots a little where a loop cuts it).
        EXPECT_NEAR(0.25, static_cast<double>(fPeak), 0.1);
    }
}

// MP4 and Matroska store NAL units with length prefixes, a transport stream stores them with start
// codes, so both ways to Annex B are covered. The lambda names each case; GoogleTest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Containers, FileSourceLoop,
                         ::testing::Values(TFileCase{"mp4_h264_aac", ".mp4", "h264", "aac", CODEC_AAC},
                                           TFileCase{"mp4_h265", ".mp4", "h265", "", CODEC_NONE},
                                           TFileCase{"ts_h264_adts", ".ts", "h264", "aac", CODEC_AAC},
                                           TFileCase{"mkv_h264_g711", ".mkv", "h264", "g711a", CODEC_G711A}),
                         [](const ::testing::TestParamInfo<TFileCase>& tInfo) { return std::string(tInfo.param.szName); });

TEST(FileSource, MjpegAndMpeg4AreCopiedAsTheyAre)
{
    struct TCase {
        const char* szEncoder;
        const char* szFile;
        uint8_t byCodec;
        bool bEveryFrameKey;
    };
    // Each MJPEG picture stands alone, so all are key frames. The MPEG-4 file has a key frame
    // interval of 6, which makes frames 0 and 6 the key frames.
    const TCase atCases[] = {{"mjpeg", "clip.avi", CODEC_MJPEG, true},
                             {"mpeg4", "clip.mkv", CODEC_MPEG4_VISUAL, false}};
    for (const TCase& tCase : atCases) {
        testsupport::TTempDir tDir;
        const std::string strFile = tDir.Path() + tCase.szFile;
        ASSERT_EQ("", WriteEncodedFile(strFile, tCase.szEncoder, 160, 120, 12, 6)) << tCase.szEncoder;
        TSourceConfig tConfig = FileConfig(strFile);
        tConfig.bLoop = false;
        CRecordingSink tSink;
        std::unique_ptr<ISource> ptSource = CreateSource(tConfig, tSink);
        std::string strError;
        ASSERT_TRUE(ptSource->Start(strError)) << strError;
        // Without looping the source goes offline at the end of the file, so the frames can be
        // counted exactly after this wait.
        ASSERT_TRUE(tSink.WaitState(false)) << tCase.szEncoder;
        ptSource->Stop();

        TStreamHead tHead;
        const TMediaPacketPtr ptHead = tSink.Heads().at(0);
        ASSERT_EQ(MEDIA_OK, ParseStreamHead(ptHead->vecBytes.data(), ptHead->vecBytes.size(), &tHead));
        EXPECT_EQ(tCase.byCodec, tHead.byVideoCodec) << tCase.szEncoder;
        EXPECT_EQ(160, tHead.wWidth);
        if (tCase.byCodec == CODEC_MPEG4_VISUAL) {
            // The visual object sequence and VOL headers.
            ASSERT_GE(tHead.uVideoExtraLen, 4u);
            // The OR of the two bytes is zero only if both are; with the 1 that follows they form
            // the start code 00 00 01.
            EXPECT_EQ(0, tHead.pbyVideoExtra[0] | tHead.pbyVideoExtra[1]);
            EXPECT_EQ(1, tHead.pbyVideoExtra[2]);
        } else {
            // A JPEG picture brings its own tables, so the head has nothing to add for the
            // decoder.
            EXPECT_EQ(0u, tHead.uVideoExtraLen);
        }
        CVideoDecoder tDecoder;
        ASSERT_TRUE(tDecoder.Open(ptHead));
        const std::vector<TMediaPacketPtr> vecFrames = tSink.Frames();
        ASSERT_EQ(12u, vecFrames.size()) << tCase.szEncoder;
        for (size_t i = 0; i < vecFrames.size(); ++i) {
            EXPECT_EQ(tCase.bEveryFrameKey || i % 6 == 0, vecFrames[i]->bKeyFrame) << tCase.szEncoder << " " << i;
            TRgbPicture tPicture;
            // Each packet must give its picture at once; neither file may need frames to be held
            // back and reordered.
            ASSERT_TRUE(tDecoder.Decode(vecFrames[i], &tPicture)) << tCase.szEncoder << " " << i;
            EXPECT_EQ(120, tPicture.iHeight);
        }
    }
}

TEST(FileSource, AFileThatEndsWithoutLoopingGoesOffline)
{
    TRecording tRecording;
    ASSERT_TRUE(Record("h264", "", &tRecording));
    testsupport::TTempDir tDir;
    const std::string strFile = tDir.Path() + "once.mkv";
    ASSERT_EQ("", WriteMediaFile(strFile, tRecording.ptHead, tRecording.vecFrames));
    TSourceConfig tConfig = FileConfig(strFile);
    tConfig.bLoop = false;
    CRecordingSink tSink;
    // The tap stands between source and sink: the source delivers to it, and tSink still records
    // what passes through. It must outlive the source as the sink does.
    CHubTap tHub(tSink);  // the group is kept by the relay core's hub
    std::unique_ptr<ISource> ptSource = CreateSource(tConfig, tHub);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    ASSERT_TRUE(tSink.WaitState(false));
    EXPECT_EQ(kFileFrames, tSink.VideoFrames());
    // Asked before Stop, so it is the end of the file that took the source offline.
    EXPECT_FALSE(ptSource->IsOnline());
    // Going offline must also empty the kept group of frames, or frames of the ended stream would
    // remain there.
    EXPECT_TRUE(tHub.KeptGroup().empty());
    const std::vector<TState> vecStates = tSink.States();
    // Exactly two states, online and then offline: the end is reported once.
    ASSERT_EQ(2u, vecStates.size());
    EXPECT_TRUE(vecStates[0].bOnline);
    EXPECT_NE(std::string::npos, vecStates[1].strReason.find("end of file")) << vecStates[1].strReason;
    ptSource->Stop();
}

// A file of the given bytes.
void WriteBytes(const std::string& strPath, const std::string& strBytes)
{
    std::ofstream tOut(strPath, std::ios::binary | std::ios::trunc);
    // A std::string is written by its length, so zero bytes in the middle of the media data do not
    // cut it short.
    tOut << strBytes;
}

TEST(FileSource, BrokenOrMissingFilesGoOfflineAndAreTriedAgain)
{
    TRecording tRecording;
    ASSERT_TRUE(Record("h264", "", &tRecording));
    testsupport::TTempDir tDir;
    const std::string strGood = tDir.Path() + "good.mp4";
    ASSERT_EQ("", WriteMediaFile(strGood, tRecording.ptHead, tRecording.vecFrames));
    const std::string strMp4 = testsupport::ReadFile(strGood);
    // Also protects the subtraction of 200 below, which would wrap round for a smaller file.
    ASSERT_GT(strMp4.size(), 1000u);

    std::string strNoise(4096, '\0');
    uint32_t uSeed = 12345;
    for (char& c : strNoise) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the noise is the same on each run
        // and platform.
        uSeed = uSeed * 1103515245u + 12345u;
        // Takes the top byte, since the low bits of such a generator repeat after a short period.
        c = static_cast<char>(uSeed >> 24);
    }
    struct TCase {
        const char* szName;
        std::string strBytes;  // written to the file; empty name: no file at all
        bool bCreate;
    };
    const TCase atCases[] = {
        {"missing.mp4", "", false},
        {"empty.mp4", "", true},
        {"noise.mp4", strNoise, true},
        // The index of an MP4 is written at its end: cut in half, it has none.
        {"truncated.mp4", strMp4.substr(0, strMp4.size() / 2), true},
        // A good start, then garbage where the index should be.
        {"damaged.mp4", strMp4.substr(0, strMp4.size() - 200) + strNoise.substr(0, 200), true},
    };
    for (const TCase& tCase : atCases) {
        const std::string strPath = tDir.Path() + tCase.szName;
        if (tCase.bCreate) {
            WriteBytes(strPath, tCase.strBytes);
        }
        CRecordingSink tSink;
        std::unique_ptr<ISource> ptSource = CreateSource(FileConfig(strPath), tSink);
        std::string strError;
        // Start succeeds even when the file is missing or unreadable. The failure arrives as an
        // offline state in the sink, not as an error from this call.
        ASSERT_TRUE(ptSource->Start(strError)) << tCase.szName << ": " << strError;
        ASSERT_TRUE(tSink.WaitState(false)) << tCase.szName;
        // It keeps trying with its back-off, and stays offline.
        ASSERT_TRUE(testsupport::WaitFor([&]() { return ptSource->Counters().at("open_failures") >= 2; }))
            << tCase.szName;
        ptSource->Stop();
        EXPECT_FALSE(ptSource->IsOnline()) << tCase.szName;
        const std::vector<TState> vecStates = tSink.States();
        // Repeated failures do not add states: the first one is reported, and neither the later
        // attempts nor Stop add another.
        ASSERT_EQ(1u, vecStates.size()) << tCase.szName;
        EXPECT_FALSE(vecStates[0].strReason.empty());
        EXPECT_EQ(0u, tSink.VideoFrames()) << tCase.szName;
        EXPECT_GE(ptSource->Counters().at("reopens"), 1u) << tCase.szName;
    }
}

TEST(FileSource, AFrameTooLargeForTheMediaFormatIsDroppedAndCounted)
{
    TRecording tRecording;
    ASSERT_TRUE(Record("h264", "", &tRecording));
    testsupport::TTempDir tDir;
    const std::string strFile = tDir.Path() + "huge.mkv";
    // Frame 3 (not a key frame) grows one byte past what a video payload may hold.
    ASSERT_EQ("", WriteMediaFile(strFile, tRecording.ptHead, tRecording.vecFrames,
                                 [](size_t uFrame, std::vector<uint8_t>& vecPayload) {
                                     // The hook changes the payload on its way into the file, so
                                     // the recording itself stays as it was. Frames are counted
                                     // from 0, and 3 lies between the key frames at 0 and 10.
                                     if (uFrame == 3) {
                                         // Growing the vector keeps the original bytes in front
                                         // and fills only the added part with 0x55.
                                         vecPayload.resize(kMaxVideoPayload + 1, 0x55);
                                     }
                                 }));
    TSourceConfig tConfig = FileConfig(strFile);
    tConfig.bLoop = false;
    CRecordingSink tSink;
    std::unique_ptr<ISource> ptSource = CreateSource(tConfig, tSink);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    ASSERT_TRUE(tSink.WaitState(false));
    ptSource->Stop();
    EXPECT_EQ(1u, ptSource->Counters().at("dropped_oversize"));
    // Every other frame went out; the dropped one left a gap in the sequence
    // numbers, so that a player waits for the next key frame.
    std::vector<uint32_t> vecSequence;
    for (const TMediaPacketPtr& ptPacket : tSink.Frames()) {
        TFrame tFrame;
        ASSERT_TRUE(ParseFrame(ptPacket, &tFrame));
        vecSequence.push_back(tFrame.tHeader.uSequence);
    }
    // 30 frames were written and one dropped, so 29 arrive.
    ASSERT_EQ(kFileFrames - 1, vecSequence.size());
    for (size_t i = 0; i < vecSequence.size(); ++i) {
        // The dropped frame still uses up its number: position 2 has number 2, position 3 has
        // number 4, and the last, position 28, has number 29.
        EXPECT_EQ(i < 3 ? i : i + 1, vecSequence[i]) << i;
    }
}

}  // namespace

namespace {

// Runs the ffmpeg tool with arguments of the test's own (no shell); false
// when it is missing or fails.
bool RunFfmpeg(const std::vector<std::string>& vecArgs)
{
    // With -nostdin the tool never waits for input, and -y lets it overwrite an output file
    // without asking.
    std::string strCommand = "ffmpeg -nostdin -loglevel error -y";
    for (const std::string& strArg : vecArgs) {
        // The command line goes through the system's command interpreter, and the single quotes
        // keep parentheses, backslashes and semicolons in an argument as they are. An argument
        // must therefore not contain a single quote itself.
        strCommand += " '" + strArg + "'";
    }
    return std::system(strCommand.c_str()) == 0;
}

bool HasFfmpegWithX264()
{
    // The exit status of a pipe is that of its last command. Without the tool grep gets no lines
    // and fails, so a missing ffmpeg and a missing encoder both give false.
    return std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") == 0;
}

// Video frames of one pass: until the first restart after frame 0.
std::vector<TFrame> FirstPass(const std::vector<TMediaPacketPtr>& vecPackets)
{
    std::vector<TFrame> vecFrames;
    for (const TMediaPacketPtr& ptPacket : vecPackets) {
        TFrame tFrame;
        // Audio and packets that do not parse are passed over, so the result can be indexed by
        // video frame.
        if (!ParseFrame(ptPacket, &tFrame) || tFrame.tHeader.byFrameType == FRAME_A) {
            continue;
        }
        // The flag ends the pass only once a frame has been taken. If no restart was recorded, all
        // video frames are returned.
        if (!vecFrames.empty() && (tFrame.tHeader.byFlags & FLAG_DISCONTINUITY) != 0) {
            break;
        }
        vecFrames.push_back(tFrame);
    }
    return vecFrames;
}

}  // namespace

TEST(FileSource, BFramesTravelInDecodingOrderTaggedWithTheirPresentationTimes)
{
    if (!HasFfmpegWithX264()) {
        GTEST_SKIP() << "no ffmpeg tool with libx264";
    }
    testsupport::TTempDir tDir;
    const std::string strFile = tDir.Path() + "high.mp4";
    // Two seconds at 25 frames a second are the 50 frames expected below, with key frames at 0 and
    // 25 and up to three B frames in a row.
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2", "-c:v", "libx264",
                           "-profile:v", "high", "-bf", "3", "-g", "25", "-pix_fmt", "yuv420p", strFile}));
    CRecordingSink tSink;
    std::unique_ptr<ISource> ptSource = CreateSource(FileConfig(strFile), tSink);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    // More than the 50 frames of one pass, so the restart is certain to be in the recording and
    // FirstPass returns a complete pass.
    ASSERT_TRUE(tSink.WaitVideoFrames(60));
    ptSource->Stop();
    const std::vector<TFrame> vecFrames = FirstPass(tSink.Frames());
    ASSERT_EQ(50u, vecFrames.size());
    // B_FR exactly for the frames shown before one that came earlier; I_FR
    // and P_FR each later than everything before them.
    size_t uB = 0;
    uint64_t uLatest = 0;
    std::vector<uint64_t> vecTimes;
    for (size_t i = 0; i < vecFrames.size(); ++i) {
        const TFrameHeader& tHeader = vecFrames[i].tHeader;
        // With display order 0 1 2 3 4 the frames may travel as 0 4 1 2 3. Frame 4 sets uLatest to
        // 160 ms, and the three after it, at 40, 80 and 120 ms, lie before that and must be B
        // frames.
        const bool bEarlier = i > 0 && tHeader.uTimestamp < uLatest;
        EXPECT_EQ(bEarlier, tHeader.byFrameType == FRAME_B) << "frame " << i;
        EXPECT_EQ(i % 25 == 0, tHeader.byFrameType == FRAME_I) << "frame " << i;
        uB += tHeader.byFrameType == FRAME_B ? 1 : 0;
        // Keeps the maximum, not the last time: a B frame must not lower the mark against which
        // the next one is judged.
        uLatest = std::max(uLatest, tHeader.uTimestamp);
        vecTimes.push_back(tHeader.uTimestamp);
    }
    EXPECT_GT(uB, 10u);
    // In presentation order the times are the file's: 40 ms apart.
    std::sort(vecTimes.begin(), vecTimes.end());
    for (size_t i = 1; i < vecTimes.size(); ++i) {
        // Timestamps are in microseconds, so 40 ms are 40000; a deviation of 1 ms is allowed.
        EXPECT_NEAR(40000.0, static_cast<double>(vecTimes[i] - vecTimes[i - 1]), 1000.0) << "picture " << i;
    }
    // Decoded in the order they came, all but the decoder's delay (the
    // reordering: at most three pictures) come out.
    CVideoDecoder tDecoder;
    ASSERT_TRUE(tDecoder.Open(tSink.Heads().at(0)));
    int iPictures = 0;
    size_t uVideo = 0;
    for (const TMediaPacketPtr& ptPacket : tSink.Frames()) {
        if (ptPacket->uTag == kTagAFrame) {
            continue;
        }
        // Stops after the 50 frames of the first pass, as the recording goes on into the second.
        if (uVideo++ == vecFrames.size()) {
            break;
        }
        TRgbPicture tPicture;
        // A packet that yields no picture yet is no error here. The decoder is not drained at the
        // end, so the last pictures may stay inside it.
        iPictures += tDecoder.Decode(ptPacket, &tPicture) ? 1 : 0;
    }
    EXPECT_GE(iPictures, 50 - 3);
}

TEST(FileSource, NewSizeGetsANewHeadAndFrameHeadersSayTheCurrentSize)
{
    if (!HasFfmpegWithX264()) {
        GTEST_SKIP() << "no ffmpeg tool with libx264";
    }
    // Two transport stream pieces one after the other: 320x240, then 640x480.
    testsupport::TTempDir tDir;
    const std::string strSmall = tDir.Path() + "small.ts", strLarge = tDir.Path() + "large.ts";
    const std::string strBoth = tDir.Path() + "both.ts";
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "1", "-c:v", "libx264", "-bf",
                           "0", "-g", "25", "-pix_fmt", "yuv420p", strSmall}));
    // The offset of one second lets the second piece's timestamps follow those of the first, which
    // is one second long.
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25", "-t", "1", "-c:v", "libx264", "-bf",
                           "0", "-g", "25", "-pix_fmt", "yuv420p", "-output_ts_offset", "1", strLarge}));
    {
        // The inner block closes the output before the source opens the file; otherwise its last
        // bytes could still sit in the stream's buffer.
        std::ofstream tOut(strBoth, std::ios::binary);
        for (const std::string& strPart : {strSmall, strLarge}) {
            std::ifstream tIn(strPart, std::ios::binary);
            // A transport stream is a run of self-contained packets, so two files joined byte by
            // byte are a valid stream again.
            tOut << tIn.rdbuf();
        }
    }
    TSourceConfig tConfig = FileConfig(strBoth);
    tConfig.bLoop = false;
    CRecordingSink tSink;
    std::unique_ptr<ISource> ptSource = CreateSource(tConfig, tSink);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    ASSERT_TRUE(tSink.WaitState(false));
    ptSource->Stop();
    // Heads and frames in the order the sink got them.
    const std::vector<TMediaPacketPtr> vecHeads = tSink.Heads();
    // One head for each size: frames that keep the size must not bring another.
    ASSERT_EQ(2u, vecHeads.size());
    std::vector<uint16_t> vecWidths;
    for (const TMediaPacketPtr& ptHead : vecHeads) {
        TStreamHead tHead;
        ASSERT_EQ(MEDIA_OK, ParseStreamHead(ptHead->vecBytes.data(), ptHead->vecBytes.size(), &tHead));
        vecWidths.push_back(tHead.wWidth);
    }
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as one
    // between macro arguments.
    EXPECT_EQ((std::vector<uint16_t>{320, 640}), vecWidths);
    // Every frame says the size of its picture, and the large ones decode
    // under the second head.
    size_t uSmall = 0, uLarge = 0;
    CVideoDecoder tDecoder;
    // Opened with the second head and given only the large frames, so it also shows that this head
    // is enough to decode them.
    ASSERT_TRUE(tDecoder.Open(vecHeads[1]));
    for (const TMediaPacketPtr& ptPacket : tSink.Frames()) {
        TFrame tFrame;
        ASSERT_TRUE(ParseFrame(ptPacket, &tFrame));
        // Decided before counting: the first 25 frames have to be small. From then on uSmall stays
        // at 25 and each further frame has to be large.
        const bool bLarge = uSmall == 25;
        EXPECT_EQ(bLarge ? 640 : 320, tFrame.tHeader.wWidth);
        EXPECT_EQ(bLarge ? 480 : 240, tFrame.tHeader.wHeight);
        if (bLarge) {
            ++uLarge;
            TRgbPicture tPicture;
            // The decoder may hold a picture back, so the size is checked only when one comes out;
            // the frames themselves are counted either way.
            if (tDecoder.Decode(ptPacket, &tPicture)) {
                EXPECT_EQ(640, tPicture.iWidth);
            }
        } else {
            ++uSmall;
        }
    }
    EXPECT_EQ(25u, uSmall);
    EXPECT_EQ(25u, uLarge);
}

TEST(FileSource, VariableRateSourceIsLabelledWithItsMeasuredRate)
{
    if (!HasFfmpegWithX264()) {
        GTEST_SKIP() << "no ffmpeg tool with libx264";
    }
    // 25 frames a second on average, 20 and 60 ms apart in turn: the
    // container's own rates say 50.
    testsupport::TTempDir tDir;
    const std::string strFile = tDir.Path() + "vfr.mkv";
    // Of each four frames at 50 a second the filter keeps the first two: 0, 20, 80, 100, 160 ms.
    // The backslashes keep the filter parser from splitting at the commas, and the vfr mode leaves
    // the gaps instead of filling them with repeated frames.
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=50", "-t", "4", "-vf",
                           "select=lt(mod(n\\,4)\\,2)", "-fps_mode", "vfr", "-c:v", "libx264", "-bf", "0", "-g", "25",
                           "-pix_fmt", "yuv420p", strFile}));
    CRecordingSink tSink;
    std::unique_ptr<ISource> ptSource = CreateSource(FileConfig(strFile), tSink);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    ASSERT_TRUE(tSink.WaitVideoFrames(40));
    ptSource->Stop();
    TStreamHead tHead;
    const TMediaPacketPtr ptHead = tSink.Heads().at(0);
    ASSERT_EQ(MEDIA_OK, ParseStreamHead(ptHead->vecBytes.data(), ptHead->vecBytes.size(), &tHead));
    // The head gives the rate in thousandths of a frame per second, so 50000 would be the 50 of
    // the container.
    EXPECT_NE(50000u, tHead.uFrameRateMilli) << "the container's guess is not the stream's rate";
    const std::vector<TFrame> vecFrames = FirstPass(tSink.Frames());
    // The loop below reads up to index 39, so 40 frames must be there.
    ASSERT_GE(vecFrames.size(), 40u);
    // The first ten frames are left out, as a measured rate needs some frames to settle.
    for (size_t i = 10; i < 40; ++i) {
        // A single gap of 20 ms would mean 50000 and one of 60 ms about 16667. Only a rate taken
        // over several frames stays within 23000 to 27000.
        EXPECT_NEAR(25000.0, static_cast<double>(vecFrames[i].tHeader.uRate), 2000.0) << "frame " << i;
    }
}

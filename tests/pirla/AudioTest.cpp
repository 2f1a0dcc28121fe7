// SPDX-License-Identifier: Apache-2.0
// Sound through SDL2: its disk driver writes what is played to a file at real
// pace, so the test can tell sound from silence; a missing driver stands for
// a server without any audio device.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "pirla/DecodeCreator.h"
#include "pirla/DecodeVideo.h"
#include "tests/support/TestStreams.h"

using namespace Kavra::Proto::Media;
using namespace Pirla;
using namespace PirlaTest;

namespace {

const int kWaitMs = 60000;

class AudioTest : public ::testing::Test {
protected:
    void TearDown() override { Destroy(); }

    CDecodeVideo* Make()
    {
        m_ptDecoder = CreatorForKind(kStreamKind)->CreateDecoderWith(TDecoderOptions());
        return m_ptDecoder;
    }

    void Destroy()
    {
        if (m_ptDecoder != nullptr) {
            IDecodeVideo* ptDecoder = m_ptDecoder;
            ptDecoder->GetCreator()->DestroyDecoder(&ptDecoder);
            m_ptDecoder = nullptr;
        }
    }

    void Head(const TStream& tStream)
    {
        ASSERT_EQ(0, m_ptDecoder->InputHead("REAL", tStream.vecHead.data(),
                                            static_cast<uint32_t>(tStream.vecHead.size())));
    }

    // Feeds packets at the pace of live audio (iFrameMs a packet).
    void FeedLive(const TStream& tStream, size_t uFrom, size_t uTo, int iFrameMs)
    {
        auto tNext = std::chrono::steady_clock::now();
        for (size_t i = uFrom; i < uTo && i < tStream.vecPackets.size(); ++i) {
            m_ptDecoder->InputData(tStream.vecPackets[i].data(), static_cast<uint32_t>(tStream.vecPackets[i].size()),
                                   &tStream.vecTags[i], 0);
            tNext += std::chrono::milliseconds(iFrameMs);
            std::this_thread::sleep_until(tNext);
        }
    }

    TPirlaStats Stats()
    {
        TPirlaStats tStats;
        memset(&tStats, 0, sizeof(tStats));
        m_ptDecoder->GetStats(&tStats);
        return tStats;
    }

    CDecodeVideo* m_ptDecoder = nullptr;
    CTempDir m_tDir;
};

std::vector<int16_t> ReadSamples(const std::string& strFile)
{
    std::ifstream tIn(strFile, std::ios::binary);
    std::vector<char> vecBytes((std::istreambuf_iterator<char>(tIn)), std::istreambuf_iterator<char>());
    std::vector<int16_t> vecSamples(vecBytes.size() / 2);
    memcpy(vecSamples.data(), vecBytes.data(), vecSamples.size() * 2);
    return vecSamples;
}

double Rms(const std::vector<int16_t>& vecSamples, size_t uFrom, size_t uTo)
{
    double dSum = 0;
    size_t uCount = 0;
    for (size_t i = uFrom; i < uTo && i < vecSamples.size(); ++i) {
        dSum += static_cast<double>(vecSamples[i]) * vecSamples[i];
        ++uCount;
    }
    return uCount != 0 ? sqrt(dSum / static_cast<double>(uCount)) : 0.0;
}

}  // namespace

TEST_F(AudioTest, ToneIsPlayedAtVolume100AndSilencedAtVolume0)
{
    const std::string strOut = m_tDir.File("played.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", strOut.c_str(), 1);
    // G.711 mu-law, 8 kHz mono, 20 ms a packet, 440 Hz at half scale.
    const TStream tTone = EncodeTone(CODEC_G711U, 8000, 1, 100, 160, 440.0);
    ASSERT_EQ(100u, tTone.vecPackets.size()) << tTone.strEncoder;
    ASSERT_NE(nullptr, Make());
    Head(tTone);
    ASSERT_EQ(0, m_ptDecoder->SetVolume(100));
    // 200 ms at once fill the device's queue, so a slow machine does not play
    // gaps; then live pace.
    FeedLive(tTone, 0, 10, 0);
    FeedLive(tTone, 10, 50, 20);
    ASSERT_EQ(0, m_ptDecoder->SetVolume(0));
    FeedLive(tTone, 50, 100, 20);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(100u, Stats().uAudioFrames);
    EXPECT_EQ(0u, Stats().uMalformed);
    Destroy();  // closes the device and its file

    const std::vector<int16_t> vecPlayed = ReadSamples(strOut);
    // About 2 s were written at 8 kHz; allow for a slow start on a loaded machine.
    ASSERT_GT(vecPlayed.size(), 8000u);
    size_t uLoud = 0;
    size_t uFirstLoud = vecPlayed.size();
    size_t uLastLoud = 0;
    for (size_t i = 0; i < vecPlayed.size(); ++i) {
        if (abs(vecPlayed[i]) > 12000) {
            ++uLoud;
            uFirstLoud = i < uFirstLoud ? i : uFirstLoud;
            uLastLoud = i;
        }
    }
    // Half a second of tone at least (a sine at half scale is above 12000 a
    // quarter of the time)...
    EXPECT_GT(uLoud, 4000u / 4);
    ASSERT_LT(uFirstLoud, uLastLoud);
    // (A sine at half scale has an RMS of 11585; silence 0.)
    EXPECT_GT(Rms(vecPlayed, uFirstLoud, uFirstLoud + 2000), 6000.0);
    // ...and silence after the mute, to the end of the file.
    ASSERT_LT(uLastLoud + 2000, vecPlayed.size()) << "no silence after the mute";
    EXPECT_LT(Rms(vecPlayed, uLastLoud + 1000, vecPlayed.size()), 100.0);
}

TEST_F(AudioTest, NewDecoderIsMutedAndOpensNoDevice)
{
    const std::string strOut = m_tDir.File("played.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", strOut.c_str(), 1);
    const TStream tTone = EncodeTone(CODEC_G711A, 8000, 1, 20, 160, 440.0);
    ASSERT_FALSE(tTone.vecPackets.empty());
    ASSERT_NE(nullptr, Make());
    Head(tTone);
    FeedLive(tTone, 0, 20, 0);
    ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
    EXPECT_EQ(20u, Stats().uAudioFrames);
    Destroy();
    EXPECT_FALSE(FileExists(strOut));
}

TEST_F(AudioTest, NoAudioDeviceDoesNotStopVideo)
{
    TVideoParams tParams;
    tParams.iFrames = 20;
    const TStream tVideo = EncodeVideo(tParams);
    ASSERT_FALSE(tVideo.vecPackets.empty()) << tVideo.strEncoder;
    // No driver at all (a server without sound), and SDL's dummy device.
    for (const char* szDriver : {"no-such-driver", "dummy"}) {
        setenv("SDL_AUDIODRIVER", szDriver, 1);
        for (uint8_t byCodec : {CODEC_G711A, CODEC_AAC, CODEC_PCM_S16LE}) {
            SCOPED_TRACE(std::string(szDriver) + " " + CodecName(byCodec));
            const TStream tAudio = EncodeTone(byCodec, byCodec == CODEC_AAC ? 48000 : 8000,
                                              byCodec == CODEC_AAC ? 2 : 1, 40, 320, 440.0);
            ASSERT_FALSE(tAudio.vecPackets.empty()) << tAudio.strEncoder;
            const TStream tBoth = MergeStreams(tVideo, tAudio, 2);
            ASSERT_FALSE(tBoth.vecHead.empty());
            ASSERT_NE(nullptr, Make());
            Head(tBoth);
            EXPECT_EQ(0, m_ptDecoder->SetVolume(100));
            FeedLive(tBoth, 0, tBoth.vecPackets.size(), 0);
            ASSERT_TRUE(m_ptDecoder->WaitIdle(kWaitMs));
            const TPirlaStats tStats = Stats();
            EXPECT_EQ(20u, tStats.uFramesDecoded);
            EXPECT_EQ(0u, tStats.uMalformed);
            // AAC's encoder delay adds a frame or two; every packet decodes to a frame.
            EXPECT_GE(tStats.uAudioFrames, static_cast<uint64_t>(tAudio.vecPackets.size()) - 2);
            Destroy();
        }
    }
}

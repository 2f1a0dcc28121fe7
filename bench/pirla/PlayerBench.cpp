// SPDX-License-Identifier: Apache-2.0
// Decode rate of the player through InputData (drawing off), next to the
// ffmpeg command-line tool decoding the same stream with the same thread
// count in the same run; and the CPU one channel takes at 25 frames a second.
//
//   pirla_bench [frames [rate]]   (default 500 frames a stream; "rate" skips the CPU table)
//
// Prints Markdown tables for docs/benchmarks.md.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
}

#include "pirla/DecodeCreator.h"
#include "pirla/DecodeVideo.h"
#include "tests/support/TestStreams.h"

using namespace Kavra::Proto::Media;
using namespace Pirla;
using namespace PirlaTest;

namespace {

// The name serves twice: as the row label in both tables and as the stem of the stream's file
// name.
struct TCase {
    const char* szName;
    int iWidth;
    int iHeight;
    int iBitRate;
};

// The epoch of the steady clock is arbitrary, so only differences between two calls mean anything.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Covers all threads of this process, the decoders' included, but not child processes; ffmpeg's
// CPU time has to come from its own output.
double ProcessCpu()
{
    struct timespec tNow;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &tNow);
    return static_cast<double>(tNow.tv_sec) + static_cast<double>(tNow.tv_nsec) / 1e9;
}

// Sorts its own copy, so the caller's order stays. Seven runs give index 3, the fourth smallest;
// an even count gives the upper of the two middle values.
double Median(std::vector<double> vec)
{
    std::sort(vec.begin(), vec.end());
    return vec.empty() ? 0.0 : vec[vec.size() / 2];
}

// Frames per second of the player decoding the whole stream as fast as it
// comes; *pdPerCpu gets the frames per second of CPU time the process spent.
double PlayerRate(const TStream& tStream, int iThreads, double* pdPerCpu)
{
    TDecoderOptions tOptions;
    tOptions.iThreads = iThreads;
    // Room for the whole stream: a rate measurement must not drop.
    tOptions.uMaxVideoPackets = tStream.vecPackets.size() + 1;
    tOptions.uMaxVideoBytes = 1u << 30;
    tOptions.uMaxBacklogMs = 0;
    CDecodeVideo* ptDecoder = CreatorForKind(kStreamKind)->CreateDecoderWith(tOptions);
    // *pdPerCpu is not written on this path, so the caller must set it beforehand.
    if (ptDecoder == nullptr) {
        return 0;
    }
    ptDecoder->InputHead("REAL", tStream.vecHead.data(), static_cast<uint32_t>(tStream.vecHead.size()));
    // Lets the decoder finish with the head before the clocks start, so its set-up is not charged
    // to the frame rate.
    ptDecoder->WaitIdle(60000);
    const double dCpuStart = ProcessCpu();
    const double dStart = Now();
    for (size_t i = 0; i < tStream.vecPackets.size(); ++i) {
        ptDecoder->InputData(tStream.vecPackets[i].data(), static_cast<uint32_t>(tStream.vecPackets[i].size()),
                             &tStream.vecTags[i], 0);
    }
    // Inside the timed span: packets may still be queued when the last InputData returns, and
    // their decoding has to count.
    ptDecoder->WaitIdle(600000);
    const double dElapsed = Now() - dStart;
    const double dCpu = ProcessCpu() - dCpuStart;
    TPirlaStats tStats;
    // Has to come before DestroyDecoder, after which the decoder may no longer be used.
    ptDecoder->GetStats(&tStats);
    // DestroyDecoder takes the address of an interface pointer, and the address of a CDecodeVideo
    // pointer does not convert to that.
    IDecodeVideo* ptVideo = ptDecoder;
    ptDecoder->GetCreator()->DestroyDecoder(&ptVideo);
    // Only a warning: the rate is still returned, based on the frames really decoded. It goes to
    // stderr to keep the Markdown on stdout intact.
    if (tStats.uDropped != 0 || tStats.uMalformed != 0) {
        fprintf(stderr, "player dropped %llu and refused %llu packets\n",
                static_cast<unsigned long long>(tStats.uDropped), static_cast<unsigned long long>(tStats.uMalformed));
    }
    *pdPerCpu = static_cast<double>(tStats.uFramesDecoded) / dCpu;
    return static_cast<double>(tStats.uFramesDecoded) / dElapsed;
}

// Frames per second of `ffmpeg -threads N -benchmark -i FILE -f null -`, by its
// own frame count and real time.
double FfmpegRate(const std::string& strFile, int iThreads, double* pdCpu, bool bRealTime)
{
    // ffmpeg writes its statistics to stderr, hence the redirection into the pipe. Placed before
    // -i, -threads applies to the decoder and -re paces the reading at the input's frame rate.
    const std::string strCommand = std::string("ffmpeg -hide_banner -nostdin ") + (bRealTime ? "-re " : "") +
                                   "-threads " + std::to_string(iThreads) + " -benchmark -i " + strFile +
                                   " -f null - 2>&1";
    FILE* ptPipe = popen(strCommand.c_str(), "r");
    if (ptPipe == nullptr) {
        return 0;
    }
    std::string strOut;
    char acBuf[4096];
    size_t uRead = 0;
    // Reads to the end of the output before pclose, so ffmpeg cannot stall on a full pipe.
    while ((uRead = fread(acBuf, 1, sizeof(acBuf), ptPipe)) > 0) {
        strOut.append(acBuf, uRead);
    }
    pclose(ptPipe);
    std::smatch tMatch;
    double dFrames = 0;
    const std::regex tFrame("frame=\\s*([0-9]+)");
    // ffmpeg repeats its progress line while it runs, so the last match wins: "frame= 120"
    // followed by "frame= 500" gives 500.
    for (auto it = std::sregex_iterator(strOut.begin(), strOut.end(), tFrame); it != std::sregex_iterator(); ++it) {
        dFrames = atof((*it)[1].str().c_str());
    }
    const std::regex tBench("utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s");
    // A failed run ends here too, since it lacks the benchmark line or a frame count. *pdCpu then
    // keeps the caller's value.
    if (!std::regex_search(strOut, tMatch, tBench) || dFrames == 0) {
        fprintf(stderr, "could not read ffmpeg's output:\n%s\n", strOut.c_str());
        return 0;
    }
    if (pdCpu != nullptr) {
        *pdCpu = atof(tMatch[1].str().c_str()) + atof(tMatch[2].str().c_str());
    }
    // For example, 500 frames with rtime=2.5s give 200 frames a second.
    return dFrames / atof(tMatch[3].str().c_str());
}

// CPU (% of one core) that iChannels decoders take, each fed at 25 frames a
// second for the stream's length, with the player's own thread choice.
double PlayerCpuAt25(const TStream& tStream, int iChannels, size_t uFrames)
{
    std::vector<CDecodeVideo*> vecDecoders;
    for (int c = 0; c < iChannels; ++c) {
        // Default options, unlike PlayerRate: the queue limits are the player's own, so packets
        // can be dropped and are checked for at the end.
        CDecodeVideo* ptDecoder = CreatorForKind(kStreamKind)->CreateDecoderWith(TDecoderOptions());
        ptDecoder->InputHead("REAL", tStream.vecHead.data(), static_cast<uint32_t>(tStream.vecHead.size()));
        vecDecoders.push_back(ptDecoder);
    }
    const double dCpuStart = ProcessCpu();
    const double dStart = Now();
    auto tNext = std::chrono::steady_clock::now();
    for (size_t i = 0; i < uFrames && i < tStream.vecPackets.size(); ++i) {
        for (CDecodeVideo* ptDecoder : vecDecoders) {
            ptDecoder->InputData(tStream.vecPackets[i].data(), static_cast<uint32_t>(tStream.vecPackets[i].size()),
                                 &tStream.vecTags[i], 0);
        }
        // The deadline advances by a fixed 40 ms (1000 / 25) from the previous deadline, not from
        // now, so time spent feeding does not add up: 250 frames take about 10 s.
        tNext += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(tNext);
    }
    for (CDecodeVideo* ptDecoder : vecDecoders) {
        ptDecoder->WaitIdle(60000);
    }
    const double dCpu = ProcessCpu() - dCpuStart;
    const double dWall = Now() - dStart;
    uint64_t uDropped = 0;
    for (CDecodeVideo* ptDecoder : vecDecoders) {
        TPirlaStats tStats;
        ptDecoder->GetStats(&tStats);
        uDropped += tStats.uDropped;
        IDecodeVideo* ptVideo = ptDecoder;
        ptDecoder->GetCreator()->DestroyDecoder(&ptVideo);
    }
    if (uDropped != 0) {
        fprintf(stderr, "%llu packets dropped at 25 fps\n", static_cast<unsigned long long>(uDropped));
    }
    // Averaged over the channels: 2 s of CPU in 10 s of wall time with 4 channels is 100 * 2 / 10
    // / 4 = 5%.
    return 100.0 * dCpu / dWall / iChannels;
}

}  // namespace

int main(int argc, char** argv)
{
    const int iFrames = argc > 1 ? atoi(argv[1]) : 500;
    const int iRepeats = 7;
    // The processors this process may use (taskset narrows them).
    const int iCores = std::max(1, av_cpu_count());
    // Four threads at most, and no more than there are processors: 2 processors give 2, and 1
    // gives 1, which makes the second row needless.
    const int iMany = std::min(4, iCores);
    // Must outlive both tables, as the second one has ffmpeg read the stream files again.
    CTempDir tDir;
    const TCase atCases[] = {{"1920x1080", 1920, 1080, 4000000}, {"704x576", 704, 576, 1500000}};

    printf("Machine: %d usable processors; %d frames a stream, GOP 50, H.264 (libx264 veryfast, no B frames), median of %d runs\n\n",
           iCores, iFrames, iRepeats);
    printf("| Stream | Threads | Player (frames/s) | ffmpeg (frames/s) | Player / ffmpeg | Player (frames/CPU-s) | ffmpeg "
           "(frames/CPU-s) |\n");
    printf("|---|---|---|---|---|---|---|\n");
    std::vector<TStream> vecStreams;
    std::vector<std::string> vecFiles;
    for (const TCase& tCase : atCases) {
        TVideoParams tParams;
        tParams.iWidth = tCase.iWidth;
        tParams.iHeight = tCase.iHeight;
        tParams.iFrames = iFrames;
        tParams.iGop = 50;
        tParams.iBitRate = tCase.iBitRate;
        tParams.bBusy = true;
        // The file for ffmpeg is written from the packets alone, without vecHead, so the parameter
        // sets have to travel inside the stream.
        tParams.bInBandParams = true;
        tParams.iEncoderThreads = 0;
        TStream tStream = EncodeVideo(tParams);
        if (tStream.vecPackets.empty()) {
            fprintf(stderr, "no H.264 encoder (%s)\n", tStream.strEncoder.c_str());
            return 1;
        }
        // The same access units as an Annex B file for ffmpeg.
        const std::string strFile = tDir.File(std::string(tCase.szName) + ".h264");
        {
            // The enclosing block closes the file, and so flushes it, before ffmpeg opens it.
            std::ofstream tOut(strFile, std::ios::binary);
            for (const std::vector<uint8_t>& vecPacket : tStream.vecPackets) {
                // Skips the frame header in front of each access unit, which is not part of the
                // H.264 data.
                tOut.write(reinterpret_cast<const char*>(vecPacket.data()) + kFrameHeaderSize,
                           static_cast<std::streamsize>(vecPacket.size() - kFrameHeaderSize));
            }
        }
        for (int iThreads : {1, iMany}) {
            std::vector<double> vecOurs;
            std::vector<double> vecTheirs;
            std::vector<double> vecOursCpu;
            std::vector<double> vecTheirsCpu;
            // Player and ffmpeg take turns within each repeat, so a slow spell of the machine
            // tends to hit both.
            for (int r = 0; r < iRepeats; ++r) {
                double dPerCpu = 0;
                vecOurs.push_back(PlayerRate(tStream, iThreads, &dPerCpu));
                vecOursCpu.push_back(dPerCpu);
                double dCpu = 0;
                const double dRate = FfmpegRate(strFile, iThreads, &dCpu, false);
                vecTheirs.push_back(dRate);
                // Divides the requested frame count by ffmpeg's user plus system time: 500 frames
                // in 2 s of CPU give 250. A failed run leaves dCpu at 0 and enters the median as
                // 0.
                vecTheirsCpu.push_back(dCpu > 0 ? static_cast<double>(iFrames) / dCpu : 0.0);
            }
            const double dOurs = Median(vecOurs);
            const double dTheirs = Median(vecTheirs);
            printf("| %s | %d | %.0f | %.0f | %.1f%% | %.0f | %.0f |\n", tCase.szName, iThreads, dOurs, dTheirs,
                   dTheirs > 0 ? 100.0 * dOurs / dTheirs : 0.0, Median(vecOursCpu), Median(vecTheirsCpu));
            fflush(stdout);
            // With one processor both entries of the list are 1, and the same row would be printed
            // twice.
            if (iMany == 1) {
                break;
            }
        }
        // Moved only after the last use of tStream. vecStreams, vecFiles and atCases share one
        // index, which the second table relies on.
        vecStreams.push_back(std::move(tStream));
        vecFiles.push_back(strFile);
    }

    // "rate" is recognised only as the second argument, so a frame count has to precede it.
    if (argc > 2 && strcmp(argv[2], "rate") == 0) {
        return 0;
    }
    const size_t uLive = std::min<size_t>(250, static_cast<size_t>(iFrames));  // 10 s at 25 fps
    printf("\nCPU at 25 frames/s (%% of one core per channel, %zu frames fed at real pace):\n\n", uLive);
    printf("| Stream | Player, 1 channel | Player, 4 channels | ffmpeg -re -threads 1 |\n");
    printf("|---|---|---|---|\n");
    for (size_t s = 0; s < vecStreams.size(); ++s) {
        const double dOne = PlayerCpuAt25(vecStreams[s], 1, uLive);
        const double dFour = PlayerCpuAt25(vecStreams[s], 4, uLive);
        double dCpu = 0;
        const double dRate = FfmpegRate(vecFiles[s], 1, &dCpu, true);
        // Turns the rate back into ffmpeg's running time: 500 frames at 25 a second are 20 s, and
        // 1 s of CPU in that time is 5%. ffmpeg plays the whole file, while the player gets only
        // the first uLive frames.
        const double dSeconds = dRate > 0 ? static_cast<double>(iFrames) / dRate : 0;
        printf("| %s | %.1f%% | %.1f%% | %.1f%% |\n", atCases[s].szName, dOne, dFour,
               dSeconds > 0 ? 100.0 * dCpu / dSeconds : 0.0);
        fflush(stdout);
    }
    return 0;
}

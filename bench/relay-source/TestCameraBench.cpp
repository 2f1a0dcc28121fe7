// SPDX-License-Identifier: Apache-2.0
// CPU per test camera: N cameras of one configuration run in real time into
// a sink that only counts, and the process's CPU time over the wall time is
// divided by N. Medians of several runs.
//
//   relay_source_bench [seconds a run [runs]]   (default 5 s, 3 runs)
//
// Prints a Markdown table.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "relay/source/Source.h"

using namespace Kavra::Relay;

namespace {

// Measures the CPU, bit rate and frame rate of test cameras, one table row per case. main calls
// RunOnce several times for each case and takes the median of each figure separately, so a row's
// figures may come from different runs. RunOnce gives each camera its own sink, starts them all,
// sleeps, stops them and divides the totals by wall time and camera count. Bytes come from the
// sinks, frames from the sources' counters.
class CCountingSink : public ISourceSink {
public:
    void OnHead(const TMediaPacketPtr&) override {}
    void OnFrame(const TMediaPacketPtr& ptFrame) override
    {
        // Relaxed order is enough for plain totals that guard no other data.
        m_uFrames.fetch_add(1, std::memory_order_relaxed);
        m_uBytes.fetch_add(ptFrame->vecBytes.size(), std::memory_order_relaxed);
    }
    void OnState(bool, const std::string&) override {}
    std::atomic<uint64_t> m_uFrames{0};
    std::atomic<uint64_t> m_uBytes{0};
};

// CPU seconds summed over all threads of the process, so work a source does on threads of its own
// is counted too.
double ProcessCpu()
{
    struct timespec tNow;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &tNow);
    return static_cast<double>(tNow.tv_sec) + static_cast<double>(tNow.tv_nsec) / 1e9;
}

// The steady clock has an arbitrary zero, so only differences count; a change of the system time
// can't bend them.
double Wall()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct TCase {
    uint32_t uWidth, uHeight;
    const char* szCodec;
    const char* szAudio;
    int iCameras;
    uint32_t uBitRate;  // 0: the encoder's choice
};

struct TResult {
    double dCpuPercent = 0;  // of one core, per camera
    double dKbits = 0;       // per camera
    double dFps = 0;         // per camera
};

TResult RunOnce(const TCase& tCase, double dSeconds)
{
    // Declared before the sources so that the sinks are destroyed after them: each source was
    // given a reference to its sink.
    std::vector<std::unique_ptr<CCountingSink>> vecSinks;
    std::vector<std::unique_ptr<ISource>> vecSources;
    for (int i = 0; i < tCase.iCameras; ++i) {
        TSourceConfig tConfig;
        tConfig.strKind = "test";
        tConfig.uWidth = tCase.uWidth;
        tConfig.uHeight = tCase.uHeight;
        tConfig.uFrameRate = 25;
        tConfig.strVideoCodec = tCase.szCodec;
        tConfig.strAudio = tCase.szAudio;
        tConfig.uBitRate = tCase.uBitRate;
        tConfig.strLabel = "camera " + std::to_string(i + 1);
        vecSinks.emplace_back(new CCountingSink);
        vecSources.push_back(CreateSource(tConfig, *vecSinks.back()));
    }
    // Read after the sources are made, so creating them stays out of the figures while Start and
    // Stop are in them.
    const double dCpu0 = ProcessCpu();
    const double dWall0 = Wall();
    for (auto& ptSource : vecSources) {
        std::string strError;
        if (!ptSource->Start(strError)) {
            fprintf(stderr, "cannot start: %s\n", strError.c_str());
            exit(1);
        }
    }
    // The window is longer than this sleep by the time of starting and stopping, hence the
    // measured dWall in the divisions.
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    for (auto& ptSource : vecSources) {
        ptSource->Stop();
    }
    const double dCpu = ProcessCpu() - dCpu0;
    const double dWall = Wall() - dWall0;
    TResult tResult;
    uint64_t uBytes = 0, uFrames = 0;
    for (auto& ptSource : vecSources) {
        const auto mapCounters = ptSource->Counters();
        uFrames += mapCounters.at("video_frames");
    }
    for (auto& ptSink : vecSinks) {
        uBytes += ptSink->m_uBytes.load();
    }
    // Example: 4 cameras that use 1 s of CPU in 5 s give 100 * 1 / 5 / 4 = 5 % of a core each.
    tResult.dCpuPercent = 100.0 * dCpu / dWall / tCase.iCameras;
    tResult.dKbits = static_cast<double>(uBytes) * 8.0 / dWall / 1000.0 / tCase.iCameras;
    tResult.dFps = static_cast<double>(uFrames) / dWall / tCase.iCameras;
    return tResult;
}

// Sorts its own copy. An even count gives the upper middle value: of 4 runs, index 2, the third
// smallest.
double Median(std::vector<double> vec)
{
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR);
    const double dSeconds = argc > 1 ? atof(argv[1]) : 5.0;
    const int iRuns = argc > 2 ? atoi(argv[2]) : 3;
    // Most rows differ from the first in one setting, so that its cost can be read off by
    // comparison.
    const TCase atCases[] = {
        {704, 576, "h264", "", 1, 0},      {704, 576, "h264", "", 4, 0},        {352, 288, "h264", "", 1, 0},
        {352, 288, "h264", "", 4, 0},      {704, 576, "h264", "g711a", 1, 0},   {704, 576, "h264", "aac", 1, 0},
        {704, 576, "h264", "", 1, 2000000}, {1920, 1080, "h264", "", 1, 0},     {704, 576, "h265", "", 1, 0},
        {352, 288, "h265", "", 1, 0},
    };
    printf("| picture | codec | audio | bit rate set | cameras at once | CPU per camera (%% of one core) "
           "| kbit/s per camera | frames/s |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (const TCase& tCase : atCases) {
        std::vector<double> vecCpu, vecKbits, vecFps;
        for (int i = 0; i < iRuns; ++i) {
            const TResult tResult = RunOnce(tCase, dSeconds);
            vecCpu.push_back(tResult.dCpuPercent);
            vecKbits.push_back(tResult.dKbits);
            vecFps.push_back(tResult.dFps);
        }
        const std::string strRate = tCase.uBitRate != 0 ? std::to_string(tCase.uBitRate / 1000) + " kbit/s" : "no";
        printf("| %ux%u@25 | %s | %s | %s | %d | %.2f | %.0f | %.1f |\n", tCase.uWidth, tCase.uHeight, tCase.szCodec,
               tCase.szAudio[0] != '\0' ? tCase.szAudio : "none", strRate.c_str(), tCase.iCameras, Median(vecCpu),
               Median(vecKbits), Median(vecFps));
        // Shows each row as soon as it is measured, also when the output goes to a pipe.
        fflush(stdout);
    }
    return 0;
}

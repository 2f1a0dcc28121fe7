// SPDX-License-Identifier: Apache-2.0
// The load run's application: one process that logs in to a relay and plays N
// channels headless through include/KavraSdk.h, for a fixed time, and prints
// what it cost and how late the pictures were (bench/load/load.py runs it).
//
//   kavra_load_driver --port P --user U --password W --key K --channels 257,258,...
//                     [--stream S] [--seconds S] [--warmup S] [--tls CAFILE]
//
// --tls: every connection over TLS (KAVRA_SetTls), the relay's certificate
// verified against CAFILE and 127.0.0.1.
//
// Measuring from outside the SDK, as a profiler would:
// - Latency to the raw-data callback: the relay's sources stamp each frame
//   with the steady clock (CLOCK_MONOTONIC) at which it is due to go out, and
//   this process reads the same clock. The callback is handed the payload of a
//   frame packet whose 36-byte header the SDK keeps just before it in the same
//   buffer; the driver parses that header (proto/media) and counts a frame
//   whose header does not check out as unmeasured rather than guess.
// - Latency to the decoded picture: this executable exports
//   avcodec_receive_frame, which the player's decoders call when a picture is
//   ready, and forwards it to FFmpeg's; the picture's pts is the frame's
//   timestamp. The same hook names the decoder threads.
// - CPU: per thread (/proc/self/task), split by what the threads were seen
//   doing: raw-data callbacks (the transport's I/O threads, which also run
//   the SDK's packet path and the player's input copy), decoding (the player's
//   threads), and the rest (the application's thread with the SDK's events).
//
// - First picture: from the KAVRA_RealPlay calls (all channels opened back to
//   back, as a wall does) to each channel's first picture, found by asking
//   KAVRA_CaptureImg every 20 ms once its raw-data callback saw a head and a
//   key frame (first_pic_p50_ms, first_pic_max_ms; channels_shown of them).
//
// Output: one line "load KEY=VALUE ..." with the figures.
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "include/KavraSdk.h"
#include "proto/media/MediaFormat.h"

namespace {

int64_t NowUs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

pid_t Tid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Latencies in microseconds, kept only after the warm-up.
struct TSamples {
    std::mutex mtx;
    std::vector<int64_t> vec;
    void Add(int64_t i)
    {
        std::lock_guard<std::mutex> tLock(mtx);
        vec.push_back(i);
    }
};

std::atomic<bool> g_bMeasure{false};
TSamples g_tRawLatency;
TSamples g_tPictureLatency;
std::atomic<uint64_t> g_uRawFrames{0};
std::atomic<uint64_t> g_uRawUnmeasured{0};
std::atomic<uint64_t> g_uPictures{0};
std::atomic<uint64_t> g_uPicturesTotal{0};
std::atomic<uint64_t> g_uRawFramesTotal{0};

std::mutex g_mtxTids;
std::set<pid_t> g_setTransportTids;
std::set<pid_t> g_setPlayerTids;

void NoteTid(std::set<pid_t>& set)
{
    thread_local bool bNoted = false;
    if (!bNoted) {
        bNoted = true;
        std::lock_guard<std::mutex> tLock(g_mtxTids);
        set.insert(Tid());
    }
}

// What one channel's raw-data callback saw (for the first picture).
struct TChannelSeen {
    std::atomic<bool> bHead{false};
    std::atomic<bool> bKey{false};
};

void KAVRA_CALL OnData(intptr_t, int32_t iType, const unsigned char* pData, uint32_t uLength, void* pUser)
{
    TChannelSeen* ptSeen = static_cast<TChannelSeen*>(pUser);
    if (iType == KAVRA_FRAME_HEAD && ptSeen != nullptr) {
        ptSeen->bHead = true;
    }
    if (iType == KAVRA_FRAME_I && ptSeen != nullptr && ptSeen->bHead) {
        ptSeen->bKey = true;
    }
    if (iType != KAVRA_FRAME_I && iType != KAVRA_FRAME_BP) {
        return;
    }
    NoteTid(g_setTransportTids);
    g_uRawFramesTotal.fetch_add(1, std::memory_order_relaxed);
    if (!g_bMeasure.load(std::memory_order_relaxed)) {
        return;
    }
    g_uRawFrames.fetch_add(1, std::memory_order_relaxed);
    Kavra::Proto::Media::TFrameHeader tHeader;
    const unsigned char* pbyPacket = pData - Kavra::Proto::Media::kFrameHeaderSize;
    if (Kavra::Proto::Media::ParseFrameHeader(pbyPacket, uLength + Kavra::Proto::Media::kFrameHeaderSize, &tHeader) !=
        Kavra::Proto::Media::MEDIA_OK) {
        g_uRawUnmeasured.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    g_tRawLatency.Add(NowUs() - static_cast<int64_t>(tHeader.uTimestamp));
}

typedef int (*ReceiveFrameFn)(AVCodecContext*, AVFrame*);

}  // namespace

// The player's decoders call this when they take a picture from the codec.
extern "C" __attribute__((visibility("default"))) int avcodec_receive_frame(AVCodecContext* ptContext,
                                                                             AVFrame* ptFrame)
{
    static ReceiveFrameFn s_fnReal =
        reinterpret_cast<ReceiveFrameFn>(dlsym(RTLD_NEXT, "avcodec_receive_frame"));
    if (s_fnReal == nullptr) {
        return AVERROR(ENOSYS);
    }
    const int iResult = s_fnReal(ptContext, ptFrame);
    if (iResult == 0 && ptContext != nullptr && ptContext->codec_type == AVMEDIA_TYPE_VIDEO) {
        NoteTid(g_setPlayerTids);
        g_uPicturesTotal.fetch_add(1, std::memory_order_relaxed);
        if (g_bMeasure.load(std::memory_order_relaxed) && ptFrame->pts != AV_NOPTS_VALUE) {
            g_uPictures.fetch_add(1, std::memory_order_relaxed);
            g_tPictureLatency.Add(NowUs() - ptFrame->pts);
        }
    }
    return iResult;
}

namespace {

// CPU seconds of each thread of this process.
std::map<pid_t, double> ThreadCpu()
{
    std::map<pid_t, double> map;
    const double dTick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* pd = opendir("/proc/self/task");
    if (pd == nullptr) {
        return map;
    }
    while (dirent* pe = readdir(pd)) {
        if (pe->d_name[0] == '.') {
            continue;
        }
        const std::string strPath = std::string("/proc/self/task/") + pe->d_name + "/stat";
        FILE* pf = fopen(strPath.c_str(), "r");
        if (pf == nullptr) {
            continue;
        }
        char szLine[1024];
        if (fgets(szLine, sizeof(szLine), pf) != nullptr) {
            // After the command name in parentheses: state is field 3, utime 14, stime 15.
            const char* pcAfter = strrchr(szLine, ')');
            unsigned long ulUser = 0, ulSystem = 0;
            if (pcAfter != nullptr &&
                sscanf(pcAfter + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ulUser, &ulSystem) == 2) {
                map[atoi(pe->d_name)] = static_cast<double>(ulUser + ulSystem) / dTick;
            }
        }
        fclose(pf);
    }
    closedir(pd);
    return map;
}

long RssKb()
{
    long lRss = 0;
    if (FILE* pf = fopen("/proc/self/status", "r")) {
        char szLine[256];
        while (fgets(szLine, sizeof(szLine), pf) != nullptr) {
            if (strncmp(szLine, "VmRSS:", 6) == 0) {
                lRss = strtol(szLine + 6, nullptr, 10);
            }
        }
        fclose(pf);
    }
    return lRss;
}

double Percentile(std::vector<int64_t>& vec, double dP)
{
    if (vec.empty()) {
        return -1;
    }
    std::sort(vec.begin(), vec.end());
    const size_t uIdx = static_cast<size_t>(static_cast<double>(vec.size() - 1) * dP / 100.0);
    return static_cast<double>(vec[uIdx]) / 1000.0;
}

struct TLoginState {
    int32_t hLogin = 0;
    int iResult = -1;
    bool bListEnd = false;
};
TLoginState g_tLogin;

void KAVRA_CALL OnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t, void*)
{
    if (lHandle != g_tLogin.hLogin) {
        return;
    }
    if (lCode == KAVRA_MSG_LOGIN) {
        g_tLogin.iResult = static_cast<int>(lValue);
    } else if (lCode == KAVRA_MSG_DEVLIST_END) {
        g_tLogin.bListEnd = true;
    }
}

void Dispatch(int64_t iForUs)
{
    const int64_t iEnd = NowUs() + iForUs;
    while (NowUs() < iEnd) {
        KAVRA_DispatchEvents(50);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int iPort = 0;
    std::string strUser = "load", strPassword = "load", strChannels;
    uint32_t uKey = 0;
    bool bKey = false;
    int iStream = 0;
    double dSeconds = 60, dWarmup = 5;
    std::string strTlsCa;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strArg = argv[i];
        const char* szValue = argv[i + 1];
        if (strArg == "--port") {
            iPort = atoi(szValue);
        } else if (strArg == "--user") {
            strUser = szValue;
        } else if (strArg == "--password") {
            strPassword = szValue;
        } else if (strArg == "--key") {
            bKey = true;
            uKey = static_cast<uint32_t>(strtoul(szValue, nullptr, 0));
        } else if (strArg == "--channels") {
            strChannels = szValue;
        } else if (strArg == "--stream") {
            iStream = atoi(szValue);
        } else if (strArg == "--seconds") {
            dSeconds = atof(szValue);
        } else if (strArg == "--warmup") {
            dWarmup = atof(szValue);
        } else if (strArg == "--tls") {
            strTlsCa = szValue;
        } else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<int> vecChannels;
    for (const char* pc = strChannels.c_str(); *pc != '\0';) {
        vecChannels.push_back(atoi(pc));
        pc = strchr(pc, ',');
        if (pc == nullptr) {
            break;
        }
        ++pc;
    }
    if (iPort <= 0 || vecChannels.empty()) {
        fprintf(stderr, "usage: kavra_load_driver --port P --channels CH,CH,... [options]\n");
        return 2;
    }
    const long lRssStart = RssKb();
    KAVRA_Init();
    if (bKey) {
        KAVRA_SetChallengeKey(uKey);
    }
    if (!strTlsCa.empty() && KAVRA_SetTls(KAVRA_TLS_REQUIRED, strTlsCa.c_str()) != 1) {
        fprintf(stderr, "no TLS with %s\n", strTlsCa.c_str());
        return 2;
    }
    KAVRA_SetMsgCallBack(OnMessage, nullptr);
    g_tLogin.hLogin = KAVRA_Login("127.0.0.1", static_cast<uint16_t>(iPort), strUser.c_str(), strPassword.c_str());
    const int64_t iLoginEnd = NowUs() + 20 * 1000000;
    while (!g_tLogin.bListEnd && g_tLogin.iResult != 0 && NowUs() < iLoginEnd) {
        KAVRA_DispatchEvents(50);
    }
    if (!g_tLogin.bListEnd) {
        fprintf(stderr, "no login\n");
        return 1;
    }
    std::vector<intptr_t> vecPlays;
    std::vector<TChannelSeen> vecSeen(vecChannels.size());
    const int64_t iOpenUs = NowUs();
    for (size_t i = 0; i < vecChannels.size(); ++i) {
        vecPlays.push_back(KAVRA_RealPlay(g_tLogin.hLogin, vecChannels[i], iStream, 0, OnData, &vecSeen[i]));
    }
    // The warm-up: each channel's first picture, then the rest of the time.
    char szCapture[] = "/tmp/kavra-load-XXXXXX";
    const int iCaptureFd = mkstemp(szCapture);
    const std::string strCapture = std::string(szCapture) + ".bmp";
    std::vector<int64_t> vecFirstPicture;
    std::vector<bool> vecShown(vecChannels.size(), false);
    const int64_t iWarmEnd = iOpenUs + static_cast<int64_t>(dWarmup * 1e6);
    while (NowUs() < iWarmEnd) {
        KAVRA_DispatchEvents(20);
        for (size_t i = 0; i < vecPlays.size() && vecFirstPicture.size() < vecPlays.size(); ++i) {
            if (!vecShown[i] && vecSeen[i].bKey && KAVRA_CaptureImg(vecPlays[i], strCapture.c_str()) == 1) {
                vecShown[i] = true;
                vecFirstPicture.push_back(NowUs() - iOpenUs);
            }
        }
    }
    if (iCaptureFd >= 0) {
        close(iCaptureFd);
        unlink(szCapture);
    }
    unlink(strCapture.c_str());
    const size_t uShown = vecFirstPicture.size();
    const double dFirstP50 = Percentile(vecFirstPicture, 50);
    const double dFirstMax = Percentile(vecFirstPicture, 100);
    const long lRssPlaying = RssKb();
    const std::map<pid_t, double> mapCpuStart = ThreadCpu();
    const uint64_t uRawStart = g_uRawFramesTotal.load(), uPicStart = g_uPicturesTotal.load();
    const int64_t iStart = NowUs();
    g_bMeasure.store(true);
    Dispatch(static_cast<int64_t>(dSeconds * 1e6));
    g_bMeasure.store(false);
    const double dElapsed = static_cast<double>(NowUs() - iStart) / 1e6;
    const std::map<pid_t, double> mapCpuEnd = ThreadCpu();
    const uint64_t uRaw = g_uRawFramesTotal.load() - uRawStart, uPic = g_uPicturesTotal.load() - uPicStart;
    const long lRssEnd = RssKb();

    double dTransport = 0, dPlayer = 0, dRest = 0;
    {
        std::lock_guard<std::mutex> tLock(g_mtxTids);
        for (const auto& tEntry : mapCpuEnd) {
            auto it = mapCpuStart.find(tEntry.first);
            const double dCpu = tEntry.second - (it != mapCpuStart.end() ? it->second : 0.0);
            if (g_setTransportTids.count(tEntry.first) != 0) {
                dTransport += dCpu;
            } else if (g_setPlayerTids.count(tEntry.first) != 0) {
                dPlayer += dCpu;
            } else {
                dRest += dCpu;
            }
        }
    }
    for (intptr_t hPlay : vecPlays) {
        KAVRA_StopRealPlay(hPlay);
    }
    KAVRA_Logout(g_tLogin.hLogin);
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);

    const double dN = static_cast<double>(vecChannels.size());
    printf("load channels=%zu seconds=%.1f cpu_transport=%.4f cpu_player=%.4f cpu_rest=%.4f "
           "raw_frames=%llu pictures=%llu raw_unmeasured=%llu raw_p50_ms=%.2f raw_p99_ms=%.2f pic_p50_ms=%.2f "
           "pic_p99_ms=%.2f pic_max_ms=%.2f rss_start_kb=%ld rss_playing_kb=%ld rss_end_kb=%ld transport_threads=%zu "
           "player_threads=%zu channels_shown=%zu first_pic_p50_ms=%.1f first_pic_max_ms=%.1f\n",
           vecChannels.size(), dElapsed, dTransport / dElapsed / dN, dPlayer / dElapsed / dN, dRest / dElapsed / dN,
           static_cast<unsigned long long>(uRaw), static_cast<unsigned long long>(uPic),
           static_cast<unsigned long long>(g_uRawUnmeasured.load()), Percentile(g_tRawLatency.vec, 50),
           Percentile(g_tRawLatency.vec, 99), Percentile(g_tPictureLatency.vec, 50),
           Percentile(g_tPictureLatency.vec, 99), Percentile(g_tPictureLatency.vec, 100), lRssStart, lRssPlaying,
           lRssEnd, g_setTransportTids.size(), g_setPlayerTids.size(), uShown, dFirstP50, dFirstMax);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The soak runs' application: a program written against include/KavraSdk.h
// alone, as any application is. It plays channels, or churns through logins
// and live views, and prints what happens as lines on standard output for the
// run script (tests/soak/soak.py) to judge. Every time is milliseconds of the
// monotonic clock (CLOCK_MONOTONIC, the script's clock too).
//
//   kavra_soak_driver play  --port P [options] --login CH:ST,CH:ST... [--login ...]
//   kavra_soak_driver churn --port P [options] --rounds N --channel CH
//
// Options: --addr A (127.0.0.1), --user U, --password W, --key K (challenge
// key, decimal or 0x...), --seconds S (play: how long; churn: the time limit),
// --slow-cb-ms M (the raw-data callback sleeps M ms per frame), --slow-every N
// (churn: only in every Nth round), --capture-dir D (churn: where the capture
// thread writes).
//
// Lines:
//   res T RSS_KB FDS THREADS PHASE       resource levels (phase: pre, run, post)
//   ev T CODE HANDLE VALUE               messages 101, 102, 103, 107
//   play T LOGIN CHANNEL STREAM IDX H    a live view started (IDX: its number here)
//   resume T IDX GAP_MS                  the first video frame after a stream head, or after a gap of
//                                        at least kGapMs (GAP_MS -1: the first frame of the view)
//   rate T IDX FRAMES                    video frames of each view in the last status period
//   round T N OK                         churn: a round done (every 100th, and the last)
//   done T KEY=VALUE...                  the summary at the end
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/KavraSdk.h"

namespace {

// A video frame later than this after the one before marks a resumption.
const int64_t kGapMs = 250;
// How often resource levels and rates are printed while playing.
const int64_t kStatusPeriodMs = 1000;
// Churn: the longest wait for a login's result or a view's first frame.
const int64_t kChurnWaitMs = 5000;
// Churn: dispatching before a resource level is read, so that the connection
// of the last logout has closed.
const int64_t kSettleMs = 500;
// Churn: rounds before the start level is taken.
const int kWarmRounds = 50;

std::mutex g_mtxOut;
std::atomic<bool> g_bStop{false};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

__attribute__((format(printf, 1, 2))) void Out(const char* szFormat, ...)
{
    std::lock_guard<std::mutex> tLock(g_mtxOut);
    va_list ap;
    va_start(ap, szFormat);
    vfprintf(stdout, szFormat, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

struct TResources {
    long lRssKb = 0;
    int iFds = 0;
    int iThreads = 0;
};

TResources ReadResources()
{
    TResources t;
    if (FILE* pf = fopen("/proc/self/status", "r")) {
        char szLine[256];
        while (fgets(szLine, sizeof(szLine), pf) != nullptr) {
            if (strncmp(szLine, "VmRSS:", 6) == 0) {
                t.lRssKb = strtol(szLine + 6, nullptr, 10);
            } else if (strncmp(szLine, "Threads:", 8) == 0) {
                t.iThreads = static_cast<int>(strtol(szLine + 8, nullptr, 10));
            }
        }
        fclose(pf);
    }
    if (DIR* pd = opendir("/proc/self/fd")) {
        while (dirent* pe = readdir(pd)) {
            if (pe->d_name[0] != '.') {
                ++t.iFds;
            }
        }
        closedir(pd);
        --t.iFds;  // the directory's own descriptor
    }
    return t;
}

void PrintResources(const char* szPhase)
{
    const TResources t = ReadResources();
    Out("res %lld %ld %d %d %s", static_cast<long long>(NowMs()), t.lRssKb, t.iFds, t.iThreads, szPhase);
}

struct TOptions {
    std::string strMode;
    std::string strAddr = "127.0.0.1";
    int iPort = 0;
    std::string strUser = "soak";
    std::string strPassword = "soak";
    bool bKey = false;
    uint32_t uKey = 0;
    double dSeconds = 60;
    int iSlowCbMs = 0;
    std::vector<std::vector<std::pair<int, int>>> vecLogins;  // per login: channel, stream
    int iRounds = 100;
    int iSlowEvery = 1;  // churn: the callback is slow in every Nth round
    int iChannel = 257;
    std::string strCaptureDir = "/tmp";
};

// One live view of the play mode.
struct TView {
    int iIdx = 0;
    int iLogin = 0;  // index into the logins
    int iChannel = 0;
    int iStream = 0;
    intptr_t hPlay = 0;
    std::atomic<int64_t> iLastFrameMs{0};
    std::atomic<uint64_t> uFrames{0};
    std::atomic<uint64_t> uHeads{0};
    std::atomic<bool> bFresh{false};  // a stream head came: the next frame starts a stream
    uint64_t uFramesReported = 0;
    bool bQuiet = false;  // no resume lines (churn)
};

int g_iSlowCbMs = 0;

void KAVRA_CALL OnData(intptr_t, int32_t iType, const unsigned char*, uint32_t, void* pUser)
{
    TView* ptView = static_cast<TView*>(pUser);
    if (iType == KAVRA_FRAME_HEAD) {
        ptView->uHeads.fetch_add(1);
        ptView->bFresh.store(true);
    } else if (iType == KAVRA_FRAME_I || iType == KAVRA_FRAME_BP) {
        const int64_t iNow = NowMs();
        const int64_t iLast = ptView->iLastFrameMs.exchange(iNow);
        ptView->uFrames.fetch_add(1);
        const bool bFresh = ptView->bFresh.exchange(false);
        if (!ptView->bQuiet && (bFresh || iLast == 0 || iNow - iLast >= kGapMs)) {
            Out("resume %lld %d %lld", static_cast<long long>(iNow), ptView->iIdx,
                static_cast<long long>(iLast == 0 ? -1 : iNow - iLast));
        }
    }
    if (g_iSlowCbMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_iSlowCbMs));
    }
}

// ---- play ---------------------------------------------------------------------

struct TPlayState {
    TOptions* ptOptions = nullptr;
    std::vector<int32_t> vecLoginHandles;
    std::vector<bool> vecStarted;
    std::vector<TView*> vecViews;
    int iViewCount = 0;
};
TPlayState g_tPlay;

void StartViews(int iLogin)
{
    TPlayState& s = g_tPlay;
    if (s.vecStarted[iLogin]) {
        return;  // the SDK opens them again by itself after a reconnection
    }
    s.vecStarted[iLogin] = true;
    for (const auto& tPair : s.ptOptions->vecLogins[iLogin]) {
        TView* ptView = new TView;
        ptView->iIdx = s.iViewCount++;
        ptView->iLogin = iLogin;
        ptView->iChannel = tPair.first;
        ptView->iStream = tPair.second;
        s.vecViews.push_back(ptView);
        ptView->hPlay = KAVRA_RealPlay(s.vecLoginHandles[iLogin], tPair.first, tPair.second, 0, OnData, ptView);
        Out("play %lld %d %d %d %d %lld", static_cast<long long>(NowMs()), iLogin, tPair.first, tPair.second,
            ptView->iIdx, static_cast<long long>(ptView->hPlay));
    }
}

void KAVRA_CALL OnPlayMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t, void*)
{
    if (lCode == KAVRA_MSG_CHANNEL) {
        return;
    }
    Out("ev %lld %d %d %lld", static_cast<long long>(NowMs()), lCode, lHandle, static_cast<long long>(lValue));
    if (lCode == KAVRA_MSG_DEVLIST_END) {
        for (size_t i = 0; i < g_tPlay.vecLoginHandles.size(); ++i) {
            if (g_tPlay.vecLoginHandles[i] == lHandle) {
                StartViews(static_cast<int>(i));
            }
        }
    }
}

int RunPlay(TOptions& tOptions)
{
    g_tPlay.ptOptions = &tOptions;
    PrintResources("pre");
    KAVRA_Init();
    if (tOptions.bKey) {
        KAVRA_SetChallengeKey(tOptions.uKey);
    }
    KAVRA_SetMsgCallBack(OnPlayMessage, nullptr);
    g_tPlay.vecStarted.assign(tOptions.vecLogins.size(), false);
    for (size_t i = 0; i < tOptions.vecLogins.size(); ++i) {
        const int32_t hLogin = KAVRA_Login(tOptions.strAddr.c_str(), static_cast<uint16_t>(tOptions.iPort),
                                           tOptions.strUser.c_str(), tOptions.strPassword.c_str());
        Out("login %lld %zu %d", static_cast<long long>(NowMs()), i, hLogin);
        g_tPlay.vecLoginHandles.push_back(hLogin);
    }
    const int iFd = KAVRA_GetEventFd();
    const int64_t iEnd = NowMs() + static_cast<int64_t>(tOptions.dSeconds * 1000);
    int64_t iNextStatus = NowMs() + kStatusPeriodMs;
    while (!g_bStop.load() && NowMs() < iEnd) {
        pollfd tPoll = {iFd, POLLIN, 0};
        if (poll(&tPoll, 1, 50) > 0) {
            KAVRA_DispatchEvents(0);
        }
        const int64_t iNow = NowMs();
        if (iNow >= iNextStatus) {
            iNextStatus += kStatusPeriodMs;
            PrintResources("run");
            for (TView* ptView : g_tPlay.vecViews) {
                const uint64_t uFrames = ptView->uFrames.load();
                Out("rate %lld %d %llu", static_cast<long long>(iNow), ptView->iIdx,
                    static_cast<unsigned long long>(uFrames - ptView->uFramesReported));
                ptView->uFramesReported = uFrames;
            }
        }
    }
    uint64_t uFrames = 0;
    for (TView* ptView : g_tPlay.vecViews) {
        KAVRA_StopRealPlay(ptView->hPlay);
        uFrames += ptView->uFrames.load();
    }
    for (int32_t hLogin : g_tPlay.vecLoginHandles) {
        KAVRA_Logout(hLogin);
    }
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);  // closes the queue
    for (TView* ptView : g_tPlay.vecViews) {
        delete ptView;
    }
    PrintResources("post");
    Out("done %lld views=%d frames=%llu", static_cast<long long>(NowMs()), g_tPlay.iViewCount,
        static_cast<unsigned long long>(uFrames));
    return 0;
}

// ---- churn --------------------------------------------------------------------

struct TChurnState {
    std::atomic<intptr_t> hCurrent{0};  // the live view the other threads poke at
    std::atomic<int> iLoginResult{-1};
    std::atomic<bool> bListEnd{false};
    int32_t hLogin = 0;
    std::atomic<uint64_t> uCaptures{0}, uCapturesOk{0}, uVolumes{0};
};
TChurnState g_tChurn;

void KAVRA_CALL OnChurnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t, void*)
{
    if (lHandle != g_tChurn.hLogin) {
        return;
    }
    if (lCode == KAVRA_MSG_LOGIN) {
        g_tChurn.iLoginResult.store(static_cast<int>(lValue));
    } else if (lCode == KAVRA_MSG_DEVLIST_END) {
        g_tChurn.bListEnd.store(true);
    }
}

// Dispatches until the predicate holds or the time is up.
template <typename F>
bool DispatchUntil(F fnDone, int64_t iTimeoutMs)
{
    const int64_t iEnd = NowMs() + iTimeoutMs;
    while (!fnDone()) {
        const int64_t iLeft = iEnd - NowMs();
        if (iLeft <= 0) {
            return false;
        }
        KAVRA_DispatchEvents(static_cast<int>(iLeft < 20 ? iLeft : 20));
    }
    return true;
}

int RunChurn(TOptions& tOptions)
{
    PrintResources("pre");
    KAVRA_Init();
    if (tOptions.bKey) {
        KAVRA_SetChallengeKey(tOptions.uKey);
    }
    KAVRA_SetMsgCallBack(OnChurnMessage, nullptr);
    // The other threads: one captures, one changes the volume of whatever
    // view is current, stale handles included.
    std::atomic<bool> bRun{true};
    const std::string strCapture = tOptions.strCaptureDir + "/churn-capture.jpg";
    std::thread tCapture([&]() {
        while (bRun.load()) {
            const intptr_t h = g_tChurn.hCurrent.load();
            if (h != 0) {
                g_tChurn.uCaptures.fetch_add(1);
                if (KAVRA_CaptureImg(h, strCapture.c_str()) == 1) {
                    g_tChurn.uCapturesOk.fetch_add(1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread tVolume([&]() {
        int i = 0;
        while (bRun.load()) {
            const intptr_t h = g_tChurn.hCurrent.load();
            if (h != 0) {
                KAVRA_Volume(h, (++i & 1) != 0 ? 100 : 0);
                g_tChurn.uVolumes.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const int64_t iEnd = NowMs() + static_cast<int64_t>(tOptions.dSeconds * 1000);
    TView tView;
    tView.bQuiet = true;
    std::vector<int64_t> vecStopMs;
    int iOk = 0, iLoginFailed = 0, iNoFrame = 0, iPlayFailed = 0, iRound = 0;
    const int iWarmRound = std::min(tOptions.iRounds / 2, std::max(tOptions.iRounds / 10, kWarmRounds));
    for (iRound = 0; iRound < tOptions.iRounds && !g_bStop.load() && NowMs() < iEnd; ++iRound) {
        if (iRound == iWarmRound) {
            // Once caches and pools are made (the first tenth, at least
            // kWarmRounds), and the last logout's connection has closed.
            DispatchUntil([]() { return false; }, kSettleMs);
            PrintResources("warm");
        }
        // The last round of every N: an odd one, which waits for frames.
        g_iSlowCbMs = iRound % tOptions.iSlowEvery == tOptions.iSlowEvery - 1 ? tOptions.iSlowCbMs : 0;
        g_tChurn.iLoginResult.store(-1);
        g_tChurn.bListEnd.store(false);
        g_tChurn.hLogin = KAVRA_Login(tOptions.strAddr.c_str(), static_cast<uint16_t>(tOptions.iPort),
                                      tOptions.strUser.c_str(), tOptions.strPassword.c_str());
        bool bOk = g_tChurn.hLogin != 0 &&
                   DispatchUntil([]() { return g_tChurn.bListEnd.load() || g_tChurn.iLoginResult.load() == 0; },
                                 kChurnWaitMs) &&
                   g_tChurn.iLoginResult.load() == 1;
        if (!bOk) {
            ++iLoginFailed;
        } else {
            tView.uFrames.store(0);
            tView.iLastFrameMs.store(0);
            const intptr_t hPlay = KAVRA_RealPlay(g_tChurn.hLogin, tOptions.iChannel, iRound & 1, 0, OnData, &tView);
            if (hPlay == 0) {
                ++iPlayFailed;
                bOk = false;
            } else {
                g_tChurn.hCurrent.store(hPlay);
                // Odd rounds wait for a frame; even rounds stop at once, so
                // that stops also come while the open is on its way.
                if ((iRound & 1) != 0 &&
                    !DispatchUntil([&]() { return tView.uFrames.load() > 0; }, kChurnWaitMs)) {
                    ++iNoFrame;
                    bOk = false;
                }
                const int64_t iStopStart = NowMs();
                KAVRA_StopRealPlay(hPlay);
                const int64_t iStopMs = NowMs() - iStopStart;
                vecStopMs.push_back(iStopMs);
                // hCurrent keeps the stale handle: the other threads go on
                // calling with it until the next view starts.
            }
        }
        KAVRA_Logout(g_tChurn.hLogin);
        KAVRA_DispatchEvents(0);
        iOk += bOk ? 1 : 0;
        if ((iRound + 1) % 100 == 0) {
            Out("round %lld %d %d", static_cast<long long>(NowMs()), iRound + 1, iOk);
        }
    }
    DispatchUntil([]() { return false; }, kSettleMs);
    PrintResources("end");
    bRun.store(false);
    tCapture.join();
    tVolume.join();
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);
    PrintResources("post");
    std::sort(vecStopMs.begin(), vecStopMs.end());
    auto fnPercentile = [&](size_t uP) {
        return vecStopMs.empty() ? 0ll : static_cast<long long>(vecStopMs[(vecStopMs.size() - 1) * uP / 100]);
    };
    Out("done %lld rounds=%d ok=%d login_failed=%d play_failed=%d no_frame=%d stop_ms_p50=%lld stop_ms_p99=%lld "
        "stop_ms_max=%lld captures=%llu captures_ok=%llu volumes=%llu",
        static_cast<long long>(NowMs()), iRound, iOk, iLoginFailed, iPlayFailed, iNoFrame, fnPercentile(50),
        fnPercentile(99), fnPercentile(100),
        static_cast<unsigned long long>(g_tChurn.uCaptures.load()),
        static_cast<unsigned long long>(g_tChurn.uCapturesOk.load()),
        static_cast<unsigned long long>(g_tChurn.uVolumes.load()));
    return 0;
}

// ---- command line -----------------------------------------------------------------

bool ParseLogin(const char* szList, std::vector<std::pair<int, int>>* pvec)
{
    std::string str(szList);
    size_t uPos = 0;
    while (uPos < str.size()) {
        size_t uEnd = str.find(',', uPos);
        if (uEnd == std::string::npos) {
            uEnd = str.size();
        }
        const std::string strItem = str.substr(uPos, uEnd - uPos);
        const size_t uColon = strItem.find(':');
        if (uColon == std::string::npos) {
            return false;
        }
        pvec->emplace_back(atoi(strItem.c_str()), atoi(strItem.c_str() + uColon + 1));
        uPos = uEnd + 1;
    }
    return !pvec->empty();
}

int Usage()
{
    fprintf(stderr,
            "usage: kavra_soak_driver play|churn --port P [--addr A] [--user U] [--password W] [--key K]\n"
            "       [--seconds S] [--slow-cb-ms M] [--login CH:ST,...]... [--rounds N] [--channel CH]\n"
            "       [--capture-dir D]\n");
    return 2;
}

void OnSignal(int)
{
    g_bStop.store(true);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return Usage();
    }
    TOptions tOptions;
    tOptions.strMode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        const char* szValue = argv[++i];
        if (strArg == "--addr") {
            tOptions.strAddr = szValue;
        } else if (strArg == "--port") {
            tOptions.iPort = atoi(szValue);
        } else if (strArg == "--user") {
            tOptions.strUser = szValue;
        } else if (strArg == "--password") {
            tOptions.strPassword = szValue;
        } else if (strArg == "--key") {
            tOptions.bKey = true;
            tOptions.uKey = static_cast<uint32_t>(strtoul(szValue, nullptr, 0));
        } else if (strArg == "--seconds") {
            tOptions.dSeconds = atof(szValue);
        } else if (strArg == "--slow-cb-ms") {
            tOptions.iSlowCbMs = atoi(szValue);
        } else if (strArg == "--login") {
            std::vector<std::pair<int, int>> vec;
            if (!ParseLogin(szValue, &vec)) {
                return Usage();
            }
            tOptions.vecLogins.push_back(vec);
        } else if (strArg == "--rounds") {
            tOptions.iRounds = atoi(szValue);
        } else if (strArg == "--slow-every") {
            tOptions.iSlowEvery = atoi(szValue) > 0 ? atoi(szValue) : 1;
        } else if (strArg == "--channel") {
            tOptions.iChannel = atoi(szValue);
        } else if (strArg == "--capture-dir") {
            tOptions.strCaptureDir = szValue;
        } else {
            return Usage();
        }
    }
    if (tOptions.iPort <= 0 || tOptions.iPort > 65535) {
        return Usage();
    }
    g_iSlowCbMs = tOptions.iSlowCbMs;
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    if (tOptions.strMode == "play") {
        if (tOptions.vecLogins.empty()) {
            return Usage();
        }
        return RunPlay(tOptions);
    }
    if (tOptions.strMode == "churn") {
        return RunChurn(tOptions);
    }
    return Usage();
}

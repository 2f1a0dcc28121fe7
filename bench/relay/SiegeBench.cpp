// SPDX-License-Identifier: Apache-2.0
// The relay under siege, measured (docs/benchmarks.md, "Relay under siege").
// kavra-relay runs as a child process; the figures come from the clients and
// from the relay's status endpoint and /proc.
//
// storm: what a relay meets after a restart, when every client comes back at
//   once. One account whose password hash has libsodium's interactive cost
//   (what hash-password makes) and one channel of the test camera; a few SDK
//   processes (this program with --sdk) log in many handles each, all at once,
//   and open the channel on each. Prints when the last handle was logged in
//   and when the last one had its first frame, the medians, the relay's busy
//   answers and its CPU time.
// memory: clients that log in and ask for the device list over and over
//   without reading the replies. Prints the relay's RSS before, at the peak
//   while they ask, and after they left, with the replies waiting.
//
// Usage: relay_siege_bench storm [--clients N] [--processes P] [--limits "TOML lines"] [--trace] [--logins-only]
//        (--trace: a line a second with the relay's sessions and checks; the relay logs at info, its
//        log is left in the run's folder)
//        relay_siege_bench memory [--clients N] [--seconds S]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RelayTestSupport.h"
#include "include/KavraSdk.h"
#include "relay/Accounts.h"

// Measures how a relay holds up under load by starting it on loopback with a generated
// configuration and driving it from outside. The storm mode starts further copies of this program,
// which log in and play through the SDK and print a pair of times per handle; the parent collects
// those from files and turns them into percentiles. The memory mode keeps raw clients in its own
// process and samples the relay while they leave replies unread. Both modes go through the same
// steps: make a folder, write the configuration, start the relay, wait for its ports, measure, and
// stop it last, because the status endpoint and /proc only answer while it lives.
extern char** environ;

namespace {

// Written into the relay's configuration and also set in each SDK process, so both ends use the
// same value.
const uint32_t kKey = 0x5EED5EEDu;
// The value is 257, with 1 in both bytes. The storm configuration numbers its device 1 and its
// channel 1, so a change there has to be matched here.
const int kChannel = (1 << 8) | 1;
const int kWaitS = 60;  // every phase ends by then

// The monotonic clock is shared by all processes of the machine and does not jump when the time of
// day is set. That lets the parent hand its start time to the children. Example: 12 s and
// 345678901 ns give 12345.
int64_t NowMs()
{
    struct timespec tNow;
    clock_gettime(CLOCK_MONOTONIC, &tNow);
    return static_cast<int64_t>(tNow.tv_sec) * 1000 + tNow.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------
// An SDK process: N handles, all at once.

struct TClient {
    // Both times are milliseconds since the parent's start, and -1 means it has not happened. The
    // -1 is printed as it is, and the parent counts such a client as missing.
    int64_t iLoginMs = -1;
    int64_t iFrameMs = -1;
    intptr_t lPlay = 0;
};
// Used without a lock, like g_mapPlays and g_vecToPlay, so only the thread that runs the loop in
// SdkChild may touch them. Only g_vecFramed is shared with other threads, under g_mtxFrames.
std::map<int32_t, TClient> g_mapClients;
std::map<intptr_t, int32_t> g_mapPlays;
int64_t g_iStartMs = 0;
std::vector<int32_t> g_vecToPlay;  // logged in, RealPlay not yet called (called outside the callback)
bool g_bPlay = true;               // false: logins only
std::mutex g_mtxFrames;
std::vector<intptr_t> g_vecFramed;  // first frames, from the transport's threads

// Records the first successful login of a known handle and queues it for playing. A later login
// message for the same handle changes nothing, so its time stays and no second play starts. A
// failed login leaves -1, and the loop in SdkChild then waits for that handle until its deadline.
void KAVRA_CALL OnMsg(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t, void*)
{
    if (lCode == KAVRA_MSG_LOGIN && lValue == 1) {
        auto it = g_mapClients.find(lHandle);
        if (it != g_mapClients.end() && it->second.iLoginMs < 0) {
            it->second.iLoginMs = NowMs() - g_iStartMs;
            g_vecToPlay.push_back(lHandle);
        }
    }
}

// Adds the handle for every call, later frames included; SdkChild sorts out the repeats. The time
// is taken there too, when the list is drained, so this stays short on the calling thread.
void KAVRA_CALL OnData(intptr_t lReal, int32_t, const unsigned char*, uint32_t, void*)
{
    std::lock_guard<std::mutex> tLock(g_mtxFrames);
    g_vecFramed.push_back(lReal);
}

// Starts all logins, then loops on one thread: dispatch messages, open the channel for handles
// that have logged in, take over the frames that arrived. It ends when each handle in the map has
// its first frame or the time is up. The start time comes from the parent, so the figures include
// the time this process took to start.
int SdkChild(int iClients, uint16_t wPort, int64_t iStartMs, bool bPlay)
{
    g_bPlay = bPlay;
    struct rlimit tLimit;
    if (getrlimit(RLIMIT_NOFILE, &tLimit) == 0) {
        // A process with hundreds of handles can need more descriptors than the usual soft limit
        // allows, so it is raised to the hard limit, which needs no privilege.
        tLimit.rlim_cur = tLimit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &tLimit);
    }
    g_iStartMs = iStartMs;
    KAVRA_Init();
    KAVRA_SetChallengeKey(kKey);
    KAVRA_SetMsgCallBack(&OnMsg, nullptr);
    for (int i = 0; i < iClients; ++i) {
        const int32_t lLogin = KAVRA_Login("127.0.0.1", wPort, "storm", "storm-pw");
        if (lLogin != 0) {
            // Creates the entry with both times at -1. It has to exist before messages are
            // dispatched, since OnMsg ignores handles it does not find.
            g_mapClients[lLogin];
        }
    }
    int iDone = 0;
    const int64_t iEnd = NowMs() + kWaitS * 1000;
    // With an empty map the loop ends at once. Otherwise iDone must rise exactly once per handle,
    // or the loop would end too early or run to the deadline.
    while (iDone < static_cast<int>(g_mapClients.size()) && NowMs() < iEnd) {
        KAVRA_DispatchEvents(10);
        for (int32_t lLogin : g_vecToPlay) {
            if (!g_bPlay) {
                // Without playing, the login time also stands in for the frame time, so a login
                // after 840 ms prints as 840 840 and the parent does not take it for missing.
                g_mapClients[lLogin].iFrameMs = g_mapClients[lLogin].iLoginMs;
                ++iDone;
                continue;
            }
            const intptr_t lPlay = KAVRA_RealPlay(lLogin, kChannel, 0, 0, &OnData, nullptr);
            g_mapClients[lLogin].lPlay = lPlay;
            // A frame can arrive on another thread before this line has run. It waits in
            // g_vecFramed, which is drained only after this loop, so the lookup below still finds
            // its play handle.
            g_mapPlays[lPlay] = lLogin;
        }
        g_vecToPlay.clear();
        std::vector<intptr_t> vecFramed;
        {
            std::lock_guard<std::mutex> tLock(g_mtxFrames);
            // Swapping keeps the lock for a moment only, so the threads in OnData are not held up
            // while the frames are matched to their clients.
            vecFramed.swap(g_vecFramed);
        }
        for (intptr_t lPlay : vecFramed) {
            auto it = g_mapPlays.find(lPlay);
            if (it != g_mapPlays.end()) {
                TClient& tClient = g_mapClients[it->second];
                // Later frames of the same handle stop here; otherwise they would overwrite the
                // time and count the client twice.
                if (tClient.iFrameMs < 0) {
                    tClient.iFrameMs = NowMs() - g_iStartMs;
                    ++iDone;
                }
            }
        }
    }
    for (const auto& tEntry : g_mapClients) {
        printf("%lld %lld\n", static_cast<long long>(tEntry.second.iLoginMs),
               static_cast<long long>(tEntry.second.iFrameMs));
    }
    // _exit does not flush stdio buffers, so without this the lines printed above could be lost.
    fflush(stdout);
    _exit(0);  // the relay goes next; a clean-up of 1000 handles is not what is measured
}

// ---------------------------------------------------------------------------
// The parent.

std::string ReadAll(const std::string& strPath)
{
    std::ifstream tIn(strPath);
    std::stringstream tOut;
    tOut << tIn.rdbuf();
    return tOut.str();
}

// Starts a program with stdout and stderr sent to two files, and returns its pid, or -1 on
// failure. The first argument is used as a path and is not looked up in PATH. The strings are
// copied because the argument array needs writable pointers, which must stay valid until the call
// returns.
pid_t Spawn(const std::vector<std::string>& vecArgs, const std::string& strOut, const std::string& strErr)
{
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_addopen(&tActions, 1, strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&tActions, 2, strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> vecCopy = vecArgs;
    std::vector<char*> vecArgv;
    for (std::string& str : vecCopy) {
        vecArgv.push_back(&str[0]);
    }
    vecArgv.push_back(nullptr);
    pid_t iPid = -1;
    if (posix_spawn(&iPid, vecArgv[0], &tActions, nullptr, vecArgv.data(), environ) != 0) {
        iPid = -1;
    }
    posix_spawn_file_actions_destroy(&tActions);
    return iPid;
}

// User and system time of one process (fields 14 and 15 of its stat), and
// its parent (field 4).
long OwnTicks(const std::string& strStat, pid_t* piParent)
{
    // The process name stands in parentheses and may itself hold spaces or parentheses, so
    // counting starts after the last closing one. In "42 (a b) S 7", the S is field 3 and the 7 is
    // field 4, the parent.
    const size_t uClose = strStat.rfind(')');
    if (uClose == std::string::npos) {
        return -1;
    }
    std::istringstream tIn(strStat.substr(uClose + 2));
    std::string strField;
    long lTicks = 0;
    for (int i = 3; i <= 15 && tIn >> strField; ++i) {
        if (i == 4 && piParent != nullptr) {
            *piParent = static_cast<pid_t>(atol(strField.c_str()));
        }
        if (i == 14 || i == 15) {
            lTicks += atol(strField.c_str());
        }
    }
    return lTicks;
}

// The relay's CPU time with its running children's (the password-check
// helpers do the hashing).
long CpuTicks(pid_t iPid)
{
    long lTicks = OwnTicks(ReadAll("/proc/" + std::to_string(iPid) + "/stat"), nullptr);
    if (lTicks < 0) {
        return -1;
    }
    DIR* pDir = opendir("/proc");
    while (pDir != nullptr) {
        struct dirent* pEntry = readdir(pDir);
        if (pEntry == nullptr) {
            break;
        }
        // Entries of /proc that start with a digit are processes; the others are skipped.
        if (pEntry->d_name[0] < '1' || pEntry->d_name[0] > '9') {
            continue;
        }
        pid_t iParent = 0;
        const long lChild = OwnTicks(ReadAll(std::string("/proc/") + pEntry->d_name + "/stat"), &iParent);
        // A process that ended between the listing and the read gives -1, which must not be added.
        if (iParent == iPid && lChild > 0) {
            lTicks += lChild;
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return lTicks;
}

// The value of a series in the relay's status text (a plain GET).
double Metric(uint16_t wStatus, const std::string& strSeries)
{
    const int iFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(wStatus);
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string strText;
    if (connect(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0) {
        const char kGet[] = "GET /metrics HTTP/1.0\r\n\r\n";
        if (send(iFd, kGet, sizeof(kGet) - 1, 0) == static_cast<ssize_t>(sizeof(kGet) - 1)) {
            char szBuf[65536];
            ssize_t iGot;
            // Reads until the relay closes the connection, which marks the end of the reply here;
            // the length header is not looked at.
            while ((iGot = recv(iFd, szBuf, sizeof(szBuf), 0)) > 0) {
                strText.append(szBuf, static_cast<size_t>(iGot));
            }
        }
    }
    close(iFd);
    // The newline before and the space after make the whole name match. Without the space,
    // kavra_relay_sessions would also match kavra_relay_sessions_unauthenticated. The 2 added
    // below skips these same two characters.
    const size_t uPos = strText.find("\n" + strSeries + " ");
    return uPos == std::string::npos ? -1 : atof(strText.c_str() + uPos + strSeries.size() + 2);
}

}  // namespace

namespace {

// The relay as a child process with a configuration; false when it did not
// start. Its ports are read from its port file.
struct TRelayChild {
    pid_t iPid = -1;
    uint16_t wPort = 0;
    uint16_t wStatus = 0;
};

bool StartRelay(const std::string& strDir, const std::string& strToml, TRelayChild& tRelay)
{
    {
        // The enclosing block closes the stream, so the whole text is in the file before the relay
        // is started.
        std::ofstream tOut(strDir + "relay.toml");
        tOut << strToml;
    }
    // Port 0 lets the system pick free ports, so runs side by side do not collide. The relay
    // reports its choice through the port file.
    tRelay.iPid = Spawn({KAVRA_RELAY_EXE, "--config", strDir + "relay.toml", "--listen", "127.0.0.1:0",
                         "--status-listen", "127.0.0.1:0", "--port-file", strDir + "port"},
                        strDir + "relay.out", strDir + "relay.err");
    const int64_t iWaitEnd = NowMs() + 10000;
    while (ReadAll(strDir + "port").empty() && NowMs() < iWaitEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The file holds the client port first and the status port second. If it is still empty after
    // ten seconds, uPort stays 0 and the start counts as failed.
    std::istringstream tPorts(ReadAll(strDir + "port"));
    unsigned uPort = 0;
    unsigned uStatus = 0;
    tPorts >> uPort >> uStatus;
    tRelay.wPort = static_cast<uint16_t>(uPort);
    tRelay.wStatus = static_cast<uint16_t>(uStatus);
    if (uPort == 0) {
        fprintf(stderr, "the relay did not start: %s\n", ReadAll(strDir + "relay.err").c_str());
        kill(tRelay.iPid, SIGKILL);
        return false;
    }
    return true;
}

// Asks the relay to end and blocks until it has, which also reaps it.
void StopRelay(const TRelayChild& tRelay)
{
    kill(tRelay.iPid, SIGTERM);
    int iStatus = 0;
    waitpid(tRelay.iPid, &iStatus, 0);
}

// The array must be writable, since mkdtemp puts the real name in place of the X's. The result
// ends in a slash so that file names can be appended directly; an empty string means failure, and
// both modes check for it.
std::string MakeDir()
{
    char szDir[] = "/tmp/kavra-siege-XXXXXX";
    return mkdtemp(szDir) != nullptr ? std::string(szDir) + "/" : std::string();
}

// Resident memory of a process, in MiB.
double RssMiB(pid_t iPid)
{
    std::istringstream tIn(ReadAll("/proc/" + std::to_string(iPid) + "/status"));
    std::string strLine;
    while (std::getline(tIn, strLine)) {
        if (strLine.compare(0, 6, "VmRSS:") == 0) {
            // The kernel gives the figure in kB, so "VmRSS: 20480 kB" becomes 20 MiB. atof skips
            // the blanks before the number and stops at the unit.
            return atof(strLine.c_str() + 6) / 1024.0;
        }
    }
    return -1;
}

// Logs the clients in one after another, then lets threads send requests while this thread samples
// the relay. Afterwards it closes the clients and waits for the relay to settle before the last
// reading.
int MemoryMain(int argc, char** argv)
{
    int iClients = 100;
    int iSeconds = 10;
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--clients" && i + 1 < argc) {
            iClients = atoi(argv[++i]);
        } else if (strArg == "--seconds" && i + 1 < argc) {
            iSeconds = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: relay_siege_bench memory [--clients N] [--seconds S]\n");
            return 2;
        }
    }
    const std::string strDir = MakeDir();
    // A long device list: 40 DVRs of 16 channels with captions.
    std::ostringstream tToml;
    // All clients come from one address, hence the raised bound per address. The minimal hash cost
    // keeps the logins short; they are not measured here.
    tToml << "[server]\nkey = " << kKey << "\nlog_level = \"error\"\n[limits]\nmax_unauthenticated_per_address = 4096\n"
          << "[[account]]\nuser = \"mem\"\npassword_hash = \""
          << Kavra::Relay::HashPassword("mem-pw", Kavra::Relay::kHashMinimal) << "\"\ndvrs = [\"*\"]\n";
    for (int d = 0; d < 40; ++d) {
        tToml << "[[dvr]]\nid = \"DVR-" << d << "\"\nnumber = " << d + 1
              << "\nstream_addr = \"127.0.0.1\"\nstream_port = 9\n";
        for (int c = 0; c < 16; ++c) {
            tToml << "[[dvr.channel]]\nnumber = " << c << "\ncaption = \"Camera " << c << " of the yard and the gate\"\n";
        }
    }
    TRelayChild tRelay;
    if (strDir.empty() || !StartRelay(strDir, tToml.str(), tRelay)) {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double dBefore = RssMiB(tRelay.iPid);
    std::vector<std::unique_ptr<RelayTest::CRawClient>> vecClients;
    for (int i = 0; i < iClients; ++i) {
        vecClients.emplace_back(new RelayTest::CRawClient);
        RelayTest::TMsg tReply;
        if (!vecClients.back()->Connect(tRelay.wPort) || !vecClients.back()->Hello() ||
            !vecClients.back()->Login("mem", "mem-pw", &tReply) || tReply.tHead.iResult != 0) {
            fprintf(stderr, "client %d did not log in\n", i);
            StopRelay(tRelay);
            return 1;
        }
        // With a small receive buffer little fits on the client's side, so unread replies back up
        // in the relay, where they are to be measured. It is set only once the login reply has
        // been read.
        vecClients.back()->SetReceiveBuffer(4096);
    }
    // Every client asks again and again and reads nothing; each send waits
    // at most its socket's time-out (the relay drops the ones it gives up on).
    std::atomic<bool> bStop{false};
    std::vector<std::thread> vecThreads;
    const int kThreads = 8;
    for (int t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            while (!bStop) {
                // Each thread serves its own clients, so no two threads send on the same one. With
                // 20 clients, thread 3 has 3, 11 and 19.
                for (int i = t; i < iClients; i += kThreads) {
                    vecClients[static_cast<size_t>(i)]->SendCommand("DLST", 0, "mem", "mem-pw");
                }
            }
        });
    }
    double dPeak = 0;
    double dControlPeak = 0;
    const int64_t iEnd = NowMs() + iSeconds * 1000;
    while (NowMs() < iEnd) {
        // The peaks are the highest of samples taken at least 100 ms apart, so a shorter spike can
        // go unseen. A failed reading of -1 does no harm, as both start at 0.
        dPeak = std::max(dPeak, RssMiB(tRelay.iPid));
        dControlPeak = std::max(dControlPeak, Metric(tRelay.wStatus, "kavra_relay_control_bytes"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Read before the clients close, so the figure belongs to the time of asking.
    const double dDropped = Metric(tRelay.wStatus, "kavra_relay_sessions_dropped_total");
    bStop = true;
    for (int i = 0; i < iClients; ++i) {
        vecClients[static_cast<size_t>(i)]->Close();
    }
    for (std::thread& tThread : vecThreads) {
        tThread.join();
    }
    // The threads use these objects through references, so they may be destroyed only after the
    // joins.
    vecClients.clear();
    const int64_t iGone = NowMs() + 10000;
    // Waits up to ten seconds for the sessions to go. A status endpoint that does not answer gives
    // -1 and also ends the wait.
    while (Metric(tRelay.wStatus, "kavra_relay_sessions") > 0 && NowMs() < iGone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the trim after sessions end
    const double dAfter = RssMiB(tRelay.iPid);
    printf("memory under unread replies: %d logged-in clients asking for the device list (40 DVRs of 16 channels) "
           "without reading, %d s\n",
           iClients, iSeconds);
    printf("  relay RSS: before %.0f MiB, peak %.0f MiB, after they left %.0f MiB\n", dBefore, dPeak, dAfter);
    printf("  replies waiting at the peak: %.0f MiB (bound %zu MiB over all clients); sessions dropped for not "
           "reading: %.0f\n",
           dControlPeak / (1024.0 * 1024.0), Kavra::Relay::kMaxControlBytesTotal >> 20, dDropped);
    StopRelay(tRelay);
    return 0;
}

// Starts the relay and the SDK processes, polls until the last of these has exited, then reads
// their output files and prints the figures. The exit code is 0 only when no client was reported
// missing.
int StormMain(int argc, char** argv)
{
    int iClients = 1000;
    int iProcesses = 4;
    std::string strLimits;
    bool bTrace = false;
    bool bPlay = true;
    for (int i = 2; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--logins-only") {
            bPlay = false;
        } else if (strArg == "--clients" && i + 1 < argc) {
            iClients = atoi(argv[++i]);
        } else if (strArg == "--processes" && i + 1 < argc) {
            iProcesses = atoi(argv[++i]);
        } else if (strArg == "--trace") {
            bTrace = true;
        } else if (strArg == "--limits" && i + 1 < argc) {
            strLimits = argv[++i];
        } else {
            fprintf(stderr, "usage: relay_siege_bench storm [--clients N] [--processes P] [--limits \"TOML lines\"] "
                            "[--trace] [--logins-only]\n");
            return 2;
        }
    }
    const std::string strDir = MakeDir();
    // Hashed before the start time is taken, so this costly step does not show in the results.
    const std::string strHash = Kavra::Relay::HashPassword("storm-pw", Kavra::Relay::kHashInteractive);
    std::ostringstream tToml;
    // The text from --limits lands directly under the [limits] header, so its lines belong to that
    // table.
    tToml << "[server]\nkey = " << kKey << "\nlog_level = \"" << (bTrace ? "info" : "warn") << "\"\n[limits]\n"
          << strLimits << "\n"
          << "[[account]]\nuser = \"storm\"\npassword_hash = \"" << strHash << "\"\ndvrs = [\"*\"]\n"
          << "[[dvr]]\nid = \"D\"\nnumber = 1\n[[dvr.channel]]\nnumber = 1\n"
          << "[dvr.channel.main]\nkind = \"test\"\nwidth = 352\nheight = 288\nfps = 10\ngop = 10\n";
    TRelayChild tRelay;
    if (strDir.empty() || !StartRelay(strDir, tToml.str(), tRelay)) {
        return 1;
    }
    const pid_t iRelay = tRelay.iPid;
    const unsigned uPort = tRelay.wPort;
    const unsigned uStatus = tRelay.wStatus;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the test camera's first group
    const long lTicks0 = CpuTicks(iRelay);
    const int64_t iStart = NowMs();
    std::vector<pid_t> vecChildren;
    for (int p = 0; p < iProcesses; ++p) {
        // The remainder goes to the first processes, one each: 10 clients in 4 processes make 3,
        // 3, 2 and 2.
        const int iMine = iClients / iProcesses + (p < iClients % iProcesses ? 1 : 0);
        // The order of the arguments must match what main passes to SdkChild. argv[0] serves as
        // the path of the program, so it has to be valid from the current directory.
        vecChildren.push_back(Spawn({argv[0], "--sdk", std::to_string(iMine), std::to_string(uPort),
                                     std::to_string(iStart), bPlay ? "1" : "0"},
                                    strDir + "sdk" + std::to_string(p) + ".out",
                                    strDir + "sdk" + std::to_string(p) + ".err"));
    }
    // Meanwhile, once a second: the relay's sessions and checks.
    size_t uLeft = vecChildren.size();
    int64_t iNextLine = NowMs() + 1000;
    while (uLeft > 0) {
        for (pid_t& iChild : vecChildren) {
            int iStatus = 0;
            // WNOHANG keeps the loop free for the trace lines. A reaped child is set to -1 so that
            // it is not waited for or counted again.
            if (iChild > 0 && waitpid(iChild, &iStatus, WNOHANG) == iChild) {
                iChild = -1;
                --uLeft;
            }
        }
        if (bTrace && NowMs() >= iNextLine) {
            // Stepping from the planned time, not from now, keeps the lines at one a second
            // without drift.
            iNextLine += 1000;
            const uint16_t w = static_cast<uint16_t>(uStatus);
            // Each value is a request of its own, so the six figures in a line come from slightly
            // different moments.
            printf("  %5.1f s: sessions %.0f, not logged in %.0f, logins ok %.0f, busy %.0f, checks waiting %.0f, "
                   "running %.0f\n",
                   static_cast<double>(NowMs() - iStart) / 1000.0, Metric(w, "kavra_relay_sessions"),
                   Metric(w, "kavra_relay_sessions_unauthenticated"),
                   Metric(w, "kavra_relay_logins_total{result=\"ok\"}"),
                   Metric(w, "kavra_relay_logins_total{result=\"busy\"}"), Metric(w, "kavra_relay_login_checks_waiting"),
                   Metric(w, "kavra_relay_login_checks_running"));
            fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long lTicks = CpuTicks(iRelay) - lTicks0;
    std::vector<int64_t> vecLogin;
    std::vector<int64_t> vecFrame;
    int iMissing = 0;
    for (int p = 0; p < iProcesses; ++p) {
        std::istringstream tIn(ReadAll(strDir + "sdk" + std::to_string(p) + ".out"));
        long long iLogin = 0;
        long long iFrame = 0;
        while (tIn >> iLogin >> iFrame) {
            // A client lacking either time is left out of both lists, so the login figures cover
            // only clients that also got their frame.
            if (iLogin < 0 || iFrame < 0) {
                ++iMissing;
            } else {
                vecLogin.push_back(iLogin);
                vecFrame.push_back(iFrame);
            }
        }
    }
    std::sort(vecLogin.begin(), vecLogin.end());
    std::sort(vecFrame.begin(), vecFrame.end());
    // Takes the value at the rounded-down position in a sorted list and converts it to seconds.
    // With 1000 values, 0.5 gives index 499, 0.99 gives 989 and 1.0 gives 999, the last. An empty
    // list gives -1.
    auto fnAt = [](const std::vector<int64_t>& vec, double dQ) {
        return vec.empty() ? -1.0 : static_cast<double>(vec[static_cast<size_t>(dQ * (vec.size() - 1))]) / 1000.0;
    };
    printf("login storm: %d SDK handles in %d processes, password hash at libsodium's interactive cost\n", iClients,
           iProcesses);
    printf("  logged in and playing: %zu, not within %d s: %d\n", vecFrame.size(), kWaitS, iMissing);
    printf("  logged in:  median %.2f s, p99 %.2f s, last %.2f s\n", fnAt(vecLogin, 0.5), fnAt(vecLogin, 0.99),
           fnAt(vecLogin, 1.0));
    printf("  first frame: median %.2f s, p99 %.2f s, last %.2f s\n", fnAt(vecFrame, 0.5), fnAt(vecFrame, 0.99),
           fnAt(vecFrame, 1.0));
    printf("  relay: %.0f logins ok, %.0f busy answers, %.0f pushed out, %.0f connections refused (per address); "
           "CPU %.1f s on %u cores\n",
           Metric(static_cast<uint16_t>(uStatus), "kavra_relay_logins_total{result=\"ok\"}"),
           Metric(static_cast<uint16_t>(uStatus), "kavra_relay_logins_total{result=\"busy\"}"),
           Metric(static_cast<uint16_t>(uStatus), "kavra_relay_logins_pushed_out_total"),
           Metric(static_cast<uint16_t>(uStatus),
                  "kavra_relay_sessions_refused_unauthenticated_total{bound=\"per_address\"}"),
           static_cast<double>(lTicks) / static_cast<double>(sysconf(_SC_CLK_TCK)), std::thread::hardware_concurrency());
    printf("  wall time of the run: %.2f s\n", static_cast<double>(NowMs() - iStart) / 1000.0);
    // Comes after the last use of Metric and CpuTicks, which both need the relay running.
    StopRelay(tRelay);
    if (bTrace) {
        printf("  the relay's log: %srelay.err\n", strDir.c_str());
    }
    return iMissing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string strMode = argc > 1 ? argv[1] : "";
    // The mode StormMain uses for its own children. It needs all four values after the mode; with
    // fewer, the usage text is printed. The start time is read as 64 bits, and SdkChild ends the
    // process itself.
    if (strMode == "--sdk" && argc > 5) {
        return SdkChild(atoi(argv[2]), static_cast<uint16_t>(atoi(argv[3])), atoll(argv[4]), atoi(argv[5]) != 0);
    }
    if (strMode == "storm") {
        return StormMain(argc, argv);
    }
    if (strMode == "memory") {
        return MemoryMain(argc, argv);
    }
    fprintf(stderr, "usage: relay_siege_bench storm|memory [options] (the file's first lines say which)\n");
    return 2;
}

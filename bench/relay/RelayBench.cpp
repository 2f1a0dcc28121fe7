// SPDX-License-Identifier: Apache-2.0
// The relay's fan-out: one source to 1, 16, 64 and 256 loopback clients that
// read as fast as frames come, beside the floor measured in the same run: the
// same frames written to the same number of sockets by a minimal loop with no
// protocol (no HELLO, no login, no queue: one thread, blocking writes).
//
// Each server runs in a child process of its own (this program started again
// with --child), so that its CPU time is its own; the parent holds the clients.
//
//   flood: the source gives the next frame as soon as the previous ones have
//          gone out (the relay: when every client's queue holds at most a few
//          frames; the floor: its blocking writes). Delivered MB/s.
//   pace:  a 2 Mbit/s stream at 25 frames/s for every client. Server CPU per
//          delivered stream, in % of one core.
//
// With --tls the same relay serves its clients over TLS (its TLS listener,
// certificates made with tests/support/make-tls-certs.sh) beside plain:
//   pace over TLS against pace over plain: relay CPU per stream and the ratio;
//   handshakes: time from the TCP connect to the first frame of the channel,
//   plain, TLS with a full handshake, TLS resuming the session of the
//   connection before (a ticket).
//
// Usage: relay_bench [--seconds S] [--repeat N] [--clients 1,16,64,256] [--tls CERTDIR]
// RELAY_BENCH_CHILD_PREFIX="valgrind --tool=callgrind ..." runs each server's
// child under that command (a profiler; its figures are then its own).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bench/relay/LightClient.h"
#include "relay/Accounts.h"
#include "relay/Config.h"
#include "relay/Proto.h"
#include "relay/Server.h"
#include "tests/support/RelaySourceDouble.h"

// Measures what a relay server costs beyond bare socket writes. For each run main starts this
// program again as a child: RelayChild runs a CServer fed by a CBenchSource, FloorChild writes the
// same MakeStream frames itself. In the parent, Measure takes the port from the child's output,
// connects the clients, lets reader threads count bytes, and asks for the child's CPU time at both
// ends of a timed window. Parent and child talk over the child's standard input and output, and
// closing that input ends the child. Median then merges repeated runs into one table row.
extern char** environ;

using namespace Kavra::Relay;
namespace Media = Kavra::Proto::Media;
namespace Proto = Kavra::Proto;
using RelayTest::CFakeRegistry;
using RelayTest::CFakeSource;
using RelayTest::TFakePlan;

namespace {

const uint32_t kFps = 25;
const uint32_t kGop = 50;
// One group is 40000 + 49 * 9400 = 500600 bytes, so 10012 bytes a frame, and it lasts 50 / 25 = 2
// s. Changing a size, kGop or kFps changes the rate that the printed title states as fixed text.
const uint32_t kKeyBytes = 40000;
const uint32_t kOtherBytes = 9400;  // with the key frames: 10 kB a frame on average, 2.0 Mbit/s at 25 frames/s
// Comes to 257, with a 1 in each of the two low bytes. It has to agree with the device and channel
// numbers in RelayChild's configuration, both 1, since Subscribe opens the channel by this code.
const uint32_t kChannelCode = (1u << 8) | 1u;
const uint32_t kSlackFrames = 32;   // flood: frames a relay client may have waiting (320 kB)
// FloorChild takes its number of writers from this too, so a change here moves both sides of the
// comparison together.
const unsigned kRelayThreads = 4;   // the relay's network threads (its default on a machine of 4 cores or more)

// One group of pictures, as media packets.
struct TStream {
    TMediaPacketPtr ptrHead;
    std::vector<TMediaPacketPtr> vecFrames;
};

// Builds everything once, before any timing, so that sending costs no encoding. Both children loop
// over these same packets, so sequence numbers and timestamps start again at 0 after every 50
// frames.
TStream MakeStream()
{
    TStream tStream;
    Media::TStreamHead tHead;
    Media::ClearStreamHead(&tHead);
    tHead.byVideoCodec = Media::CODEC_H264;
    tHead.wWidth = 704;
    tHead.wHeight = 576;
    tHead.uFrameRateMilli = kFps * 1000;
    auto ptrHead = std::make_shared<TMediaPacket>();
    ptrHead->uTag = Media::kTagHead;
    Media::BuildStreamHead(tHead, &ptrHead->vecBytes);
    tStream.ptrHead = ptrHead;
    for (uint32_t i = 0; i < kGop; ++i) {
        // The group opens with its one key frame, so index 0 is where a receiver can start;
        // CBenchSource::Run and the floor's writers both begin there.
        const bool bKey = i == 0;
        Media::TFrameHeader tFrame;
        Media::ClearFrameHeader(&tFrame);
        tFrame.byFrameType = bKey ? Media::FRAME_I : Media::FRAME_P;
        tFrame.byCodec = Media::CODEC_H264;
        tFrame.uSequence = i;
        // In microseconds: frame 1 gets 40000 and frame 49, the last, 1960000.
        tFrame.uTimestamp = static_cast<uint64_t>(i) * 1000000 / kFps;
        std::vector<uint8_t> vecPayload(bKey ? kKeyBytes : kOtherBytes, static_cast<uint8_t>(i));
        auto ptrPacket = std::make_shared<TMediaPacket>();
        ptrPacket->uTag = bKey ? Media::kTagIFrame : Media::kTagPFrame;
        ptrPacket->bKeyFrame = bKey;
        Media::BuildFramePacket(tFrame, vecPayload.data(), static_cast<uint32_t>(vecPayload.size()),
                                &ptrPacket->vecBytes);
        tStream.vecFrames.push_back(ptrPacket);
    }
    return tStream;
}

// User plus system time of the whole process, every thread included, which is why each server
// needs a process to itself. The microsecond parts may add up to more than a second without harm:
// 1.2 s user and 0.9 s system give 1 * 1000000 + 1100000 = 2100000.
uint64_t CpuMicros()
{
    struct rusage tUsage;
    getrusage(RUSAGE_SELF, &tUsage);
    return static_cast<uint64_t>(tUsage.ru_utime.tv_sec + tUsage.ru_stime.tv_sec) * 1000000ull +
           static_cast<uint64_t>(tUsage.ru_utime.tv_usec + tUsage.ru_stime.tv_usec);
}

// The child's control line: "CPU" is answered with the process's CPU time;
// the end of standard input ends the child.
void ServeControl(std::atomic<bool>& bStop)
{
    std::string strLine;
    while (std::getline(std::cin, strLine)) {
        if (strLine == "CPU") {
            // endl flushes, which matters because standard output is a pipe here and would
            // otherwise be buffered, leaving the parent waiting in CChild::Read.
            std::cout << "CPU " << CpuMicros() << std::endl;
        }
    }
    bStop = true;
}

// ---- The relay's child ----------------------------------------------------------

// The relay's source is the tests' source double with the stream as it is
// (shared packets, nothing copied); this loop drives it: the head, then, from
// when every client watches, a frame at the stream's pace or, flooding, as
// soon as the clients' queues hold at most kSlackFrames each.
void DriveSource(CFakeSource& tSource, TMetrics& tMetrics, bool bFlood, uint32_t uClients,
                 const std::atomic<bool>& bStop)
{
    tSource.SetOnline(true, "bench");
    tSource.EmitHead();
    while (!bStop && tMetrics.uChannelsWatched.load() < uClients) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint64_t uEmitted = 0;
    const uint64_t uSent0 = tMetrics.uFramesSent.load();
    auto tNext = std::chrono::steady_clock::now();
    while (!bStop) {
        if (bFlood) {
            while (!bStop && (uEmitted * uClients) - (tMetrics.uFramesSent.load() - uSent0) >
                                 static_cast<uint64_t>(kSlackFrames) * uClients) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        } else {
            tNext += std::chrono::microseconds(1000000 / kFps);
            std::this_thread::sleep_until(tNext);
        }
        tSource.EmitNext();
        ++uEmitted;
    }
}

// The certificate folder of --tls (made by tests/support/make-tls-certs.sh).
std::string g_strTlsDir;

int RelayChild(bool bFlood, uint32_t uClients, bool bTls)
{
    const std::string strTls = bTls ? "[tls]\nlisten = \"127.0.0.1:0\"\ncert = \"" + g_strTlsDir +
                                          "/chain.pem\"\nkey = \"" + g_strTlsDir + "/server.key\"\n"
                                    : std::string();
    const std::string strToml =
        "[server]\nlisten = \"127.0.0.1:0\"\nlog_level = \"error\"\nthreads = " + std::to_string(kRelayThreads) +
        "\n" + strTls +
        "[limits]\nmax_sessions = 2000\nmax_pending_logins = 4096\n"
        "[[account]]\nuser = \"bench\"\npassword_hash = \"" +
        HashPassword("bench", kHashMinimal) +
        "\"\ndvrs = [\"*\"]\n"
        "[[dvr]]\nid = \"BENCH\"\nnumber = 1\n[[dvr.channel]]\nnumber = 1\n"
        "[dvr.channel.main]\nkind = \"test\"\nlabel = \"bench\"\n";
    std::string strError;
    TRelayConfigPtr ptrConfig = ParseConfigText(strToml, "bench.toml", ".", strError);
    if (!ptrConfig) {
        std::cerr << strError << std::endl;
        return 1;
    }
    TServerOptions tOptions;
    tOptions.strStatusOverride = "off";
    TFakePlan tPlan;
    const TStream tStream = MakeStream();
    tPlan.tStream.vecHead = tStream.ptrHead->vecBytes;
    for (const TMediaPacketPtr& ptrFrame : tStream.vecFrames) {
        tPlan.tStream.vecPackets.push_back(ptrFrame->vecBytes);
        tPlan.tStream.vecTags.push_back(ptrFrame->uTag);
    }
    tPlan.bAsIs = true;
    CFakeRegistry::Get().SetPlan("bench", tPlan);
    tOptions.fnSourceFactory = [](const TSourceConfig& tConfig, ISourceSink& tSink) {
        return CFakeRegistry::Get().Make(tConfig, tSink);
    };
    CServer tServer(tOptions);
    if (!tServer.Start(ptrConfig, strError)) {
        std::cerr << strError << std::endl;
        return 1;
    }
    CFakeSource* ptSource = CFakeRegistry::Get().Wait("bench");
    if (ptSource == nullptr) {
        std::cerr << "the relay made no source" << std::endl;
        tServer.Stop();
        return 1;
    }
    std::atomic<bool> bStop{false};
    std::thread tDriver([&] { DriveSource(*ptSource, tServer.Metrics(), bFlood, uClients, bStop); });
    std::cout << "PORT " << (bTls ? tServer.TlsPort() : tServer.Port()) << std::endl;
    ServeControl(bStop);
    tDriver.join();  // before the server stops (and destroys) the source
    tServer.Stop();
    return 0;
}

// ---- The floor's child ------------------------------------------------------------

int FloorChild(bool bFlood, uint32_t uClients)
{
    const int iListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(iListen, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0 || listen(iListen, 1024) != 0) {
        return 1;
    }
    socklen_t uLen = sizeof(tAddr);
    getsockname(iListen, reinterpret_cast<sockaddr*>(&tAddr), &uLen);
    std::cout << "PORT " << ntohs(tAddr.sin_port) << std::endl;
    std::vector<int> vecFds;
    while (vecFds.size() < uClients) {
        const int iFd = accept(iListen, nullptr, nullptr);
        if (iFd < 0) {
            return 1;
        }
        const int iOne = 1;
        setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        vecFds.push_back(iFd);
    }
    // The same transport frames as the relay's: header and packet.
    const TStream tStream = MakeStream();
    std::vector<std::vector<uint8_t>> vecWire;
    for (const TMediaPacketPtr& ptrFrame : tStream.vecFrames) {
        vecWire.push_back(
            Wire::BuildMessageFrame(1, Proto::kClassData, ptrFrame->uTag, kChannelCode, Media::kStreamKind,
                                    ptrFrame->vecBytes.data(), static_cast<uint32_t>(ptrFrame->vecBytes.size())));
    }
    std::atomic<bool> bStop{false};
    // As many writers as the relay has network threads, each with its share
    // of the sockets.
    std::vector<std::thread> vecWriters;
    const unsigned uThreads = std::min<unsigned>(uClients, kRelayThreads);
    for (unsigned t = 0; t < uThreads; ++t) {
        vecWriters.emplace_back([&, t] {
            auto tNext = std::chrono::steady_clock::now();
            for (uint64_t i = 0; !bStop; ++i) {
                if (!bFlood) {
                    tNext += std::chrono::microseconds(1000000 / kFps);
                    std::this_thread::sleep_until(tNext);
                }
                const std::vector<uint8_t>& vecFrame = vecWire[i % vecWire.size()];
                for (size_t j = t; j < vecFds.size(); j += uThreads) {
                    size_t uDone = 0;
                    while (uDone < vecFrame.size() && !bStop) {
                        const ssize_t iSent =
                            send(vecFds[j], vecFrame.data() + uDone, vecFrame.size() - uDone, MSG_NOSIGNAL);
                        if (iSent <= 0) {
                            bStop = true;
                            break;
                        }
                        uDone += static_cast<size_t>(iSent);
                    }
                }
            }
        });
    }
    ServeControl(bStop);
    for (int iFd : vecFds) {
        shutdown(iFd, SHUT_RDWR);
    }
    for (std::thread& tWriter : vecWriters) {
        tWriter.join();
    }
    for (int iFd : vecFds) {
        close(iFd);
    }
    close(iListen);
    return 0;
}

// ---- The parent: clients and figures -----------------------------------------------

class CChild {
public:
    CChild(const std::string& strKind, bool bFlood, uint32_t uClients)
    {
        int aiIn[2], aiOut[2];
        if (pipe(aiIn) != 0 || pipe(aiOut) != 0) {
            return;
        }
        posix_spawn_file_actions_t tActions;
        posix_spawn_file_actions_init(&tActions);
        posix_spawn_file_actions_adddup2(&tActions, aiIn[0], 0);
        posix_spawn_file_actions_adddup2(&tActions, aiOut[1], 1);
        posix_spawn_file_actions_addclose(&tActions, aiIn[1]);
        posix_spawn_file_actions_addclose(&tActions, aiOut[0]);
        std::string strExe = "/proc/self/exe";
        std::string strChild = "--child";
        std::string strMode = bFlood ? "flood" : "pace";
        std::string strCount = std::to_string(uClients);
        std::string strKindCopy = strKind;
        std::string strTlsDir = g_strTlsDir.empty() ? std::string("-") : g_strTlsDir;
        char szSelf[4096];
        const ssize_t iLen = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
        szSelf[iLen > 0 ? iLen : 0] = 0;
        // RELAY_BENCH_CHILD_PREFIX: a command the server's child runs under
        // (words split at spaces), e.g. "valgrind --tool=callgrind".
        std::vector<std::string> vecWords;
        if (const char* szPrefix = getenv("RELAY_BENCH_CHILD_PREFIX")) {
            std::stringstream tWords(szPrefix);
            std::string strWord;
            while (tWords >> strWord) {
                vecWords.push_back(strWord);
            }
        }
        if (!vecWords.empty()) {
            strExe = szSelf;
        }
        std::vector<char*> vecArgv;
        for (std::string& strWord : vecWords) {
            vecArgv.push_back(&strWord[0]);
        }
        for (std::string* pstr : {&strExe, &strChild, &strKindCopy, &strMode, &strCount, &strTlsDir}) {
            vecArgv.push_back(&(*pstr)[0]);
        }
        vecArgv.push_back(nullptr);
        if (vecWords.empty()) {
            posix_spawn(&m_iPid, szSelf, &tActions, nullptr, vecArgv.data(), environ);
        } else {
            posix_spawnp(&m_iPid, vecArgv[0], &tActions, nullptr, vecArgv.data(), environ);
        }
        posix_spawn_file_actions_destroy(&tActions);
        close(aiIn[0]);
        close(aiOut[1]);
        m_iIn = aiIn[1];
        m_ptOut = fdopen(aiOut[0], "r");
    }
    ~CChild()
    {
        close(m_iIn);
        int iStatus = 0;
        waitpid(m_iPid, &iStatus, 0);
        fclose(m_ptOut);
    }
    // The next line's number after the word.
    uint64_t Read(const char* szWord)
    {
        char szLine[256];
        while (fgets(szLine, sizeof(szLine), m_ptOut) != nullptr) {
            if (strncmp(szLine, szWord, strlen(szWord)) == 0) {
                return strtoull(szLine + strlen(szWord) + 1, nullptr, 10);
            }
        }
        return 0;
    }
    uint64_t Cpu()
    {
        if (write(m_iIn, "CPU\n", 4) != 4) {
            return 0;
        }
        return Read("CPU");
    }

private:
    pid_t m_iPid = -1;
    int m_iIn = -1;
    FILE* m_ptOut = nullptr;
};

// A client's TLS session (the benchmark trusts the relay: no verification).
SSL_CTX* ClientTlsContext()
{
    static SSL_CTX* s_ptCtx = [] {
        SSL_CTX* ptCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ptCtx, TLS1_2_VERSION);
        SSL_CTX_set_session_cache_mode(ptCtx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        return ptCtx;
    }();
    return s_ptCtx;
}

// The TLS object of each client socket (by descriptor), null for plain ones.
std::vector<SSL*> g_vecSsl(65536, nullptr);

// Blocking TLS handshake on a connected socket; false when it failed.
bool StartTls(int iFd, SSL_SESSION* ptResume = nullptr)
{
    SSL* ptSsl = SSL_new(ClientTlsContext());
    SSL_set_fd(ptSsl, iFd);
    if (ptResume != nullptr) {
        SSL_set_session(ptSsl, ptResume);
    }
    const int iOne = 1;  // as the SDK's transport: no Nagle delay between the small writes of a login
    setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    if (SSL_connect(ptSsl) != 1) {
        SSL_free(ptSsl);
        return false;
    }
    g_vecSsl[static_cast<size_t>(iFd)] = ptSsl;
    return true;
}

void CloseClient(int iFd)
{
    SSL*& ptSsl = g_vecSsl[static_cast<size_t>(iFd)];
    if (ptSsl != nullptr) {
        SSL_free(ptSsl);
        ptSsl = nullptr;
    }
    close(iFd);
}

// One read of what waits: bytes, 0 when nothing more waits now, -1 closed.
ssize_t ReadSome(int iFd, uint8_t* pbyBuf, size_t uLen)
{
    SSL* ptSsl = g_vecSsl[static_cast<size_t>(iFd)];
    if (ptSsl == nullptr) {
        const ssize_t iGot = recv(iFd, pbyBuf, uLen, MSG_DONTWAIT);
        return iGot > 0 ? iGot : (iGot < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1);
    }
    const int iGot = SSL_read(ptSsl, pbyBuf, static_cast<int>(uLen));
    if (iGot > 0) {
        return iGot;
    }
    const int iErr = SSL_get_error(ptSsl, iGot);
    ERR_clear_error();
    return iErr == SSL_ERROR_WANT_READ || iErr == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

bool SendAllTls(int iFd, const std::vector<uint8_t>& vec)
{
    SSL* ptSsl = g_vecSsl[static_cast<size_t>(iFd)];
    return ptSsl != nullptr && SSL_write(ptSsl, vec.data(), static_cast<int>(vec.size())) == static_cast<int>(vec.size());
}

std::vector<uint8_t> Command(uint32_t uCode, uint32_t uParam)
{
    Proto::TNetMsgHead tHead;
    Proto::ClearNetMsgHead(&tHead);
    Proto::SetHeadText(tHead.szUser, sizeof(tHead.szUser), Proto::kUserMax, "bench");
    Proto::SetHeadText(tHead.szPassword, sizeof(tHead.szPassword), Proto::kPasswordMax, "bench");
    tHead.uChallenge = 1;
    const std::vector<uint8_t> vecMsg = Proto::BuildNetMessage(tHead, nullptr, 0);
    return Wire::BuildMessageFrame(1, Proto::kClassMsg, uCode, uParam, 0, vecMsg.data(),
                                   static_cast<uint32_t>(vecMsg.size()));
}

// HELLO, login and open of the channel over TLS, without waiting for the
// answers (RelayBench::SubscribeRelay's bytes, through the TLS session).
bool SubscribeTls(int iFd)
{
    std::vector<uint8_t> vecHello(Wire::kHelloFrameSize);
    Wire::EncodeHelloFrame(Wire::THello{1, 1, Wire::kDefaultMaxPayload, 1000, 0}, vecHello.data());
    return SendAllTls(iFd, vecHello) && SendAllTls(iFd, Command(Proto::kCodeLogi, 0)) &&
           SendAllTls(iFd, Command(Proto::kCodeOpen, kChannelCode));
}

bool Subscribe(int iFd)
{
    return RelayBench::SubscribeRelay(iFd, "bench", "bench", kChannelCode);
}

// The zero defaults are also what a failed run reports, and such a run takes part in the median
// like the others.
struct TFigures {
    double dMBps = 0;          // delivered, 10^6 bytes per second over every client
    double dCpuPerStream = 0;  // server CPU per client, % of one core
    double dCpuPerGB = 0;      // server CPU seconds per 10^9 bytes delivered
};

TFigures Measure(const std::string& strKind, bool bFlood, uint32_t uClients, double dSeconds)
{
    TFigures tFigures;
    CChild tChild(strKind, bFlood, uClients);
    const uint16_t wPort = static_cast<uint16_t>(tChild.Read("PORT"));
    if (wPort == 0) {
        return tFigures;
    }
    std::vector<int> vecFds;
    for (uint32_t i = 0; i < uClients; ++i) {
        const int iFd = RelayBench::Connect(wPort);
        const bool bTlsClient = strKind == "relay-tls";
        if (iFd < 0 || (bTlsClient && (!StartTls(iFd) || !SubscribeTls(iFd))) ||
            (strKind == "relay" && !Subscribe(iFd))) {
            return tFigures;
        }
        if (g_vecSsl[static_cast<size_t>(iFd)] != nullptr) {
            fcntl(iFd, F_SETFL, fcntl(iFd, F_GETFL) | O_NONBLOCK);
        }
        vecFds.push_back(iFd);
    }
    // Readers: a few threads, each with its share of the sockets.
    std::atomic<uint64_t> uBytes{0};
    std::atomic<bool> bStop{false};
    std::vector<std::thread> vecReaders;
    RelayBench::TReaderIo tIo;
    if (strKind == "relay-tls") {
        tIo.fnRead = [](int iFd, uint8_t* pbyBuf, size_t uLen) {
            // Everything the records hold now (they may hold more than one read).
            ssize_t iTotal = 0;
            ssize_t iGot;
            while ((iGot = ReadSome(iFd, pbyBuf, uLen)) > 0) {
                iTotal += iGot;
                if (g_vecSsl[static_cast<size_t>(iFd)] == nullptr) {
                    break;
                }
            }
            return iTotal;
        };
        tIo.fnSend = [](int iFd, const uint8_t* pbyData, size_t uLen) {
            if (SSL* ptSsl = g_vecSsl[static_cast<size_t>(iFd)]) {
                SSL_write(ptSsl, pbyData, static_cast<int>(uLen));
                ERR_clear_error();
            } else {
                send(iFd, pbyData, uLen, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        };
    }
    vecReaders = RelayBench::StartReaders(vecFds, 4, strKind == "relay" || strKind == "relay-tls", uBytes, bStop, tIo);
    // Warm up, then the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint64_t uCpu0 = tChild.Cpu();
    const uint64_t uBytes0 = uBytes.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(dSeconds * 1000)));
    const uint64_t uCpu1 = tChild.Cpu();
    const uint64_t uBytes1 = uBytes.load();
    const double dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bStop = true;
    for (std::thread& tReader : vecReaders) {
        tReader.join();
    }
    for (int iFd : vecFds) {
        CloseClient(iFd);
    }
    const double dCpu = static_cast<double>(uCpu1 - uCpu0) / 1e6;
    const double dBytes = static_cast<double>(uBytes1 - uBytes0);
    tFigures.dMBps = dBytes / dElapsed / 1e6;
    tFigures.dCpuPerStream = dCpu / dElapsed / uClients * 100.0;
    tFigures.dCpuPerGB = dBytes > 0 ? dCpu / (dBytes / 1e9) : 0;
    return tFigures;
}

// Each figure's median over the runs.
TFigures Median(std::vector<TFigures> vecRuns)
{
    TFigures tOut;
    auto fnMedian = [&vecRuns](double TFigures::*pdField) {
        std::vector<double> vec;
        for (const TFigures& tRun : vecRuns) {
            vec.push_back(tRun.*pdField);
        }
        std::sort(vec.begin(), vec.end());
        return vec[vec.size() / 2];
    };
    tOut.dMBps = fnMedian(&TFigures::dMBps);
    tOut.dCpuPerStream = fnMedian(&TFigures::dCpuPerStream);
    tOut.dCpuPerGB = fnMedian(&TFigures::dCpuPerGB);
    return tOut;
}

// Connect to the first DATA frame of the channel, in milliseconds: plain, TLS
// with a full handshake, or TLS resuming *pptSession (which takes the new
// session for the next round).
double FirstFrameMs(uint16_t wPort, int iMode, SSL_SESSION** pptSession, bool* pbResumed = nullptr)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int iFd = RelayBench::Connect(wPort);
    if (iFd < 0 || (iMode > 0 && !StartTls(iFd, iMode == 2 ? *pptSession : nullptr))) {
        return -1;
    }
    if (iMode > 0 ? !SubscribeTls(iFd) : !Subscribe(iFd)) {
        return -1;
    }
    std::vector<uint8_t> vecIn;
    uint8_t abyBuf[65536];
    bool bFrame = false;
    while (!bFrame) {
        pollfd tPoll = {iFd, POLLIN, 0};
        SSL* ptSsl = g_vecSsl[static_cast<size_t>(iFd)];
        if ((ptSsl == nullptr || SSL_pending(ptSsl) == 0) && poll(&tPoll, 1, 5000) <= 0) {
            break;
        }
        const ssize_t iGot = ptSsl != nullptr ? SSL_read(ptSsl, abyBuf, sizeof(abyBuf)) : recv(iFd, abyBuf, sizeof(abyBuf), 0);
        if (iGot <= 0) {
            break;
        }
        vecIn.insert(vecIn.end(), abyBuf, abyBuf + iGot);
        // Frames one after the other: a DATA frame that is not the head ends the wait.
        size_t uPos = 0;
        Wire::TFrame tFrame;
        size_t uNeeded = 0;
        // The relay's HELLO first, then frames of the session.
        for (;;) {
            const Wire::TDecodeLimits tLimits = {1, uPos != 0, Wire::kDefaultMaxPayload};
            if (Wire::CutFrame(vecIn.data() + uPos, vecIn.size() - uPos, tLimits, &tFrame, &uNeeded) !=
                Wire::DECODE_OK) {
                break;
            }
            if (tFrame.tHead.uClass == Proto::kClassData && tFrame.tHead.uCode != Media::kTagHead) {
                bFrame = true;
                break;
            }
            uPos += tFrame.uFrameSize;
        }
    }
    const double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (SSL* ptSsl = g_vecSsl[static_cast<size_t>(iFd)]) {
        if (pbResumed != nullptr) {
            *pbResumed = SSL_session_reused(ptSsl) == 1;
        }
        if (iMode > 0) {
            if (*pptSession != nullptr) {
                SSL_SESSION_free(*pptSession);
            }
            *pptSession = SSL_get1_session(ptSsl);
        }
        SSL_shutdown(ptSsl);
    }
    CloseClient(iFd);
    return bFrame ? dMs : -1;
}

void MeasureHandshakes(int iRounds)
{
    printf("\nTime from the TCP connect to the first frame of the channel (the relay paces 25 frames/s, so up to 40 ms "
           "of it is the wait for the next frame), median of %d connections\n\n| connection | ms | resumed |\n|---|---:|---:|\n",
           iRounds);
    const char* const aszNames[] = {"plain", "TLS, full handshake", "TLS, resuming the last session"};
    for (int iMode = 0; iMode < 3; ++iMode) {
        CChild tChild(iMode == 0 ? "relay" : "relay-tls", false, 0);  // paces from the start
        const uint16_t wPort = static_cast<uint16_t>(tChild.Read("PORT"));
        SSL_SESSION* ptSession = nullptr;
        if (iMode == 2) {
            FirstFrameMs(wPort, 1, &ptSession);  // the first session to resume
        }
        std::vector<double> vecMs;
        int iResumed = 0;
        for (int i = 0; i < iRounds; ++i) {
            bool bResumed = false;
            const double dMs = FirstFrameMs(wPort, iMode, &ptSession, &bResumed);
            if (dMs >= 0) {
                vecMs.push_back(dMs);
            }
            iResumed += bResumed ? 1 : 0;
        }
        if (ptSession != nullptr) {
            SSL_SESSION_free(ptSession);
        }
        std::sort(vecMs.begin(), vecMs.end());
        printf("| %s | %.2f | %s |\n", aszNames[iMode], vecMs.empty() ? -1.0 : vecMs[vecMs.size() / 2],
               iMode == 2 ? (std::to_string(iResumed) + " of " + std::to_string(iRounds)).c_str() : "-");
        fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && strcmp(argv[1], "--child") == 0) {
        const bool bFlood = strcmp(argv[3], "flood") == 0;
        const uint32_t uClients = static_cast<uint32_t>(atoi(argv[4]));
        g_strTlsDir = strcmp(argv[5], "-") == 0 ? std::string() : std::string(argv[5]);
        signal(SIGPIPE, SIG_IGN);
        if (strcmp(argv[2], "floor") == 0) {
            return FloorChild(bFlood, uClients);
        }
        return RelayChild(bFlood, uClients, strcmp(argv[2], "relay-tls") == 0);
    }
    double dSeconds = 3.0;
    int iRepeat = 3;
    std::vector<uint32_t> vecClients = {1, 16, 64, 256};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) {
            dSeconds = atof(argv[i + 1]);
        } else if (strcmp(argv[i], "--repeat") == 0) {
            iRepeat = std::max(1, atoi(argv[i + 1]));
        } else if (strcmp(argv[i], "--tls") == 0) {
            g_strTlsDir = argv[i + 1];
        } else if (strcmp(argv[i], "--clients") == 0) {
            vecClients.clear();
            std::stringstream tList(argv[i + 1]);
            std::string strItem;
            while (std::getline(tList, strItem, ',')) {
                vecClients.push_back(static_cast<uint32_t>(atoi(strItem.c_str())));
            }
        }
    }
    struct rlimit tLimit;
    getrlimit(RLIMIT_NOFILE, &tLimit);
    tLimit.rlim_cur = tLimit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &tLimit);
    signal(SIGPIPE, SIG_IGN);
    printf("Fan-out of one stream (2.0 Mbit/s at 25 frames/s, 10 kB frames on average), %.1f s windows, "
           "median of %d runs\n\n",
           dSeconds, iRepeat);
    if (!g_strTlsDir.empty()) {
        printf("| clients | pace: relay plain %% core/stream | relay TLS %% core/stream | TLS/plain | flood: plain MB/s | "
               "TLS MB/s |\n|---:|---:|---:|---:|---:|---:|\n");
        for (uint32_t uClients : vecClients) {
            std::vector<TFigures> vecRuns[4];
            for (int iRun = 0; iRun < iRepeat; ++iRun) {
                vecRuns[0].push_back(Measure("relay", false, uClients, dSeconds));
                vecRuns[1].push_back(Measure("relay-tls", false, uClients, dSeconds));
                vecRuns[2].push_back(Measure("relay", true, uClients, dSeconds));
                vecRuns[3].push_back(Measure("relay-tls", true, uClients, dSeconds));
            }
            const TFigures tPlain = Median(vecRuns[0]);
            const TFigures tTls = Median(vecRuns[1]);
            printf("| %u | %.3f | %.3f | %.2f | %.0f | %.0f |\n", uClients, tPlain.dCpuPerStream, tTls.dCpuPerStream,
                   tPlain.dCpuPerStream > 0 ? tTls.dCpuPerStream / tPlain.dCpuPerStream : 0, Median(vecRuns[2]).dMBps,
                   Median(vecRuns[3]).dMBps);
            fflush(stdout);
        }
        MeasureHandshakes(50);
        return 0;
    }
    printf("| clients | flood: relay MB/s | floor MB/s | relay/floor | relay CPU s/GB | floor CPU s/GB |"
           " pace: relay %% core/stream | floor %% core/stream |\n");
    printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (uint32_t uClients : vecClients) {
        // Relay and floor take turns; each figure is the median of its runs.
        std::vector<TFigures> vecRuns[4];
        for (int iRun = 0; iRun < iRepeat; ++iRun) {
            vecRuns[0].push_back(Measure("relay", true, uClients, dSeconds));
            vecRuns[1].push_back(Measure("floor", true, uClients, dSeconds));
            vecRuns[2].push_back(Measure("relay", false, uClients, dSeconds));
            vecRuns[3].push_back(Measure("floor", false, uClients, dSeconds));
        }
        const TFigures tRelayFlood = Median(vecRuns[0]);
        const TFigures tFloorFlood = Median(vecRuns[1]);
        const TFigures tRelayPace = Median(vecRuns[2]);
        const TFigures tFloorPace = Median(vecRuns[3]);
        printf("| %u | %.0f | %.0f | %.2f | %.2f | %.2f | %.3f | %.3f |\n", uClients, tRelayFlood.dMBps,
               tFloorFlood.dMBps, tFloorFlood.dMBps > 0 ? tRelayFlood.dMBps / tFloorFlood.dMBps : 0,
               tRelayFlood.dCpuPerGB, tFloorFlood.dCpuPerGB, tRelayPace.dCpuPerStream, tFloorPace.dCpuPerStream);
        fflush(stdout);
    }
    return 0;
}

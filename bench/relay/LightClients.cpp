// Light clients for the side-by-side fan-out benchmark (bench/relay/compare.py):
// N loopback connections to one stream that read and discard, either of the
// relay's protocol (HELLO, login, open, heartbeats) or RTMP (handshake,
// connect, createStream, play). A few threads read with epoll; the program
// says "START" when its window opens and "END bytes=B seconds=S" when it
// closes, so that the caller samples the servers' CPU over the same window.
//
//   relay_light_clients kavra PORT N WARMUP_S SECONDS USER PASSWORD CHANNEL
//   relay_light_clients rtmp PORT N WARMUP_S SECONDS APP STREAM
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay/Proto.h"

namespace Media = Kavra::Proto::Media;
namespace Proto = Kavra::Proto;
namespace Wire = Kavra::Proto::Wire;

namespace {

// Reader threads: the clients' cost stays off the servers' measurement
// either way (it is the caller's process), but they must keep up.
const unsigned kReaders = 4;
const int kConnectTimeoutMs = 5000;

int Connect(uint16_t wPort)
{
    const int iFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(wPort);
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (iFd < 0 || connect(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
        if (iFd >= 0) {
            close(iFd);
        }
        return -1;
    }
    return iFd;
}

bool SendAll(int iFd, const std::vector<uint8_t>& vec)
{
    size_t uDone = 0;
    while (uDone < vec.size()) {
        const ssize_t iSent = send(iFd, vec.data() + uDone, vec.size() - uDone, MSG_NOSIGNAL);
        if (iSent <= 0) {
            return false;
        }
        uDone += static_cast<size_t>(iSent);
    }
    return true;
}

bool ReadExactly(int iFd, uint8_t* pby, size_t uLen)
{
    size_t uDone = 0;
    while (uDone < uLen) {
        pollfd tPoll{iFd, POLLIN, 0};
        if (poll(&tPoll, 1, kConnectTimeoutMs) <= 0) {
            return false;
        }
        const ssize_t iGot = recv(iFd, pby + uDone, uLen - uDone, 0);
        if (iGot <= 0) {
            return false;
        }
        uDone += static_cast<size_t>(iGot);
    }
    return true;
}

// ---- The relay's protocol ------------------------------------------------------

std::vector<uint8_t> Command(uint32_t uCode, uint32_t uParam, const std::string& strUser,
                             const std::string& strPassword)
{
    Proto::TNetMsgHead tHead;
    Proto::ClearNetMsgHead(&tHead);
    Proto::SetHeadText(tHead.szUser, sizeof(tHead.szUser), Proto::kUserMax, strUser);
    Proto::SetHeadText(tHead.szPassword, sizeof(tHead.szPassword), Proto::kPasswordMax, strPassword);
    tHead.uChallenge = 1;
    const std::vector<uint8_t> vecMsg = Proto::BuildNetMessage(tHead, nullptr, 0);
    return Wire::BuildMessageFrame(1, Proto::kClassMsg, uCode, uParam, 0, vecMsg.data(),
                                   static_cast<uint32_t>(vecMsg.size()));
}

bool SubscribeKavra(int iFd, const std::string& strUser, const std::string& strPassword, uint32_t uChannel)
{
    std::vector<uint8_t> vecHello(Wire::kHelloFrameSize);
    Wire::EncodeHelloFrame(Wire::THello{1, 1, Wire::kDefaultMaxPayload, 1000, 0}, vecHello.data());
    return SendAll(iFd, vecHello) && SendAll(iFd, Command(Proto::kCodeLogi, 0, strUser, strPassword)) &&
           SendAll(iFd, Command(Proto::kCodeOpen, uChannel, strUser, strPassword));
}

// ---- RTMP -------------------------------------------------------------------------

void AmfString(std::vector<uint8_t>& vec, const std::string& str, bool bMarker = true)
{
    if (bMarker) {
        vec.push_back(0x02);
    }
    vec.push_back(static_cast<uint8_t>(str.size() >> 8));
    vec.push_back(static_cast<uint8_t>(str.size()));
    vec.insert(vec.end(), str.begin(), str.end());
}

void AmfNumber(std::vector<uint8_t>& vec, double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof(u));
    vec.push_back(0x00);
    for (int i = 7; i >= 0; --i) {
        vec.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
}

// One command message (type 20, AMF0) on a chunk stream, in 128-byte chunks
// (the protocol's chunk size until a peer sets another).
std::vector<uint8_t> RtmpCommand(uint8_t byChunkStream, uint32_t uMessageStream, const std::vector<uint8_t>& vecBody)
{
    std::vector<uint8_t> vec;
    vec.push_back(byChunkStream);  // format 0
    vec.insert(vec.end(), {0, 0, 0});
    vec.push_back(static_cast<uint8_t>(vecBody.size() >> 16));
    vec.push_back(static_cast<uint8_t>(vecBody.size() >> 8));
    vec.push_back(static_cast<uint8_t>(vecBody.size()));
    vec.push_back(20);
    for (int i = 0; i < 4; ++i) {
        vec.push_back(static_cast<uint8_t>(uMessageStream >> (8 * i)));
    }
    for (size_t i = 0; i < vecBody.size(); i += 128) {
        if (i > 0) {
            vec.push_back(static_cast<uint8_t>(0xC0 | byChunkStream));  // format 3
        }
        vec.insert(vec.end(), vecBody.begin() + static_cast<long>(i),
                   vecBody.begin() + static_cast<long>(std::min(vecBody.size(), i + 128)));
    }
    return vec;
}

bool SubscribeRtmp(int iFd, uint16_t wPort, const std::string& strApp, const std::string& strStream)
{
    std::vector<uint8_t> vecC0C1(1 + 1536, 0);
    vecC0C1[0] = 3;
    std::minstd_rand tRandom(static_cast<unsigned>(iFd));
    for (size_t i = 9; i < vecC0C1.size(); ++i) {
        vecC0C1[i] = static_cast<uint8_t>(tRandom());
    }
    std::vector<uint8_t> vecS(1 + 1536 + 1536);
    if (!SendAll(iFd, vecC0C1) || !ReadExactly(iFd, vecS.data(), vecS.size())) {
        return false;
    }
    const std::vector<uint8_t> vecC2(vecS.begin() + 1, vecS.begin() + 1 + 1536);
    std::vector<uint8_t> vecConnect;
    AmfString(vecConnect, "connect");
    AmfNumber(vecConnect, 1);
    vecConnect.push_back(0x03);
    AmfString(vecConnect, "app", false);
    AmfString(vecConnect, strApp);
    AmfString(vecConnect, "tcUrl", false);
    AmfString(vecConnect, "rtmp://127.0.0.1:" + std::to_string(wPort) + "/" + strApp);
    vecConnect.insert(vecConnect.end(), {0, 0, 9});
    std::vector<uint8_t> vecCreate;
    AmfString(vecCreate, "createStream");
    AmfNumber(vecCreate, 2);
    vecCreate.push_back(0x05);
    std::vector<uint8_t> vecPlay;
    AmfString(vecPlay, "play");
    AmfNumber(vecPlay, 0);
    vecPlay.push_back(0x05);
    AmfString(vecPlay, strStream);
    // The stream createStream makes first is 1.
    return SendAll(iFd, vecC2) && SendAll(iFd, RtmpCommand(3, 0, vecConnect)) &&
           SendAll(iFd, RtmpCommand(3, 0, vecCreate)) && SendAll(iFd, RtmpCommand(8, 1, vecPlay));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 8) {
        fprintf(stderr,
                "usage: relay_light_clients kavra PORT N WARMUP_S SECONDS USER PASSWORD CHANNEL\n"
                "       relay_light_clients rtmp PORT N WARMUP_S SECONDS APP STREAM\n");
        return 2;
    }
    const bool bKavra = strcmp(argv[1], "kavra") == 0;
    const uint16_t wPort = static_cast<uint16_t>(atoi(argv[2]));
    const int iClients = atoi(argv[3]);
    const double dWarmup = atof(argv[4]), dSeconds = atof(argv[5]);
    if ((bKavra && argc < 9) || iClients <= 0) {
        return 2;
    }
    struct rlimit tLimit;
    getrlimit(RLIMIT_NOFILE, &tLimit);
    tLimit.rlim_cur = tLimit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &tLimit);
    std::vector<int> vecFds;
    for (int i = 0; i < iClients; ++i) {
        const int iFd = Connect(wPort);
        const bool bUp = iFd >= 0 && (bKavra ? SubscribeKavra(iFd, argv[6], argv[7], static_cast<uint32_t>(atoi(argv[8])))
                                             : SubscribeRtmp(iFd, wPort, argv[6], argv[7]));
        if (!bUp) {
            fprintf(stderr, "client %d: no connection\n", i);
            return 1;
        }
        vecFds.push_back(iFd);
    }
    std::atomic<uint64_t> uBytes{0};
    std::atomic<bool> bStop{false};
    std::vector<std::thread> vecReaders;
    const unsigned uThreads = std::min<unsigned>(kReaders, static_cast<unsigned>(iClients));
    for (unsigned t = 0; t < uThreads; ++t) {
        vecReaders.emplace_back([&, t] {
            const int iEpoll = epoll_create1(0);
            std::vector<int> vecMine;
            for (size_t i = t; i < vecFds.size(); i += uThreads) {
                epoll_event tEvent{};
                tEvent.events = EPOLLIN;
                tEvent.data.fd = vecFds[i];
                epoll_ctl(iEpoll, EPOLL_CTL_ADD, vecFds[i], &tEvent);
                vecMine.push_back(vecFds[i]);
            }
            std::vector<uint8_t> vecBuf(256 * 1024);
            uint8_t abyBeat[Wire::kHeaderSize];
            Wire::EncodeHeartbeatFrame(1, abyBeat);
            auto tBeat = std::chrono::steady_clock::now();
            epoll_event atEvents[64];
            while (!bStop) {
                const int iReady = epoll_wait(iEpoll, atEvents, 64, 100);
                for (int i = 0; i < iReady; ++i) {
                    const ssize_t iGot = recv(atEvents[i].data.fd, vecBuf.data(), vecBuf.size(), MSG_DONTWAIT);
                    if (iGot > 0) {
                        uBytes.fetch_add(static_cast<uint64_t>(iGot), std::memory_order_relaxed);
                    }
                }
                if (bKavra && std::chrono::steady_clock::now() - tBeat > std::chrono::milliseconds(500)) {
                    tBeat = std::chrono::steady_clock::now();
                    for (int iFd : vecMine) {
                        send(iFd, abyBeat, sizeof(abyBeat), MSG_NOSIGNAL | MSG_DONTWAIT);
                    }
                }
            }
            close(iEpoll);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(dWarmup * 1000)));
    const uint64_t uBytes0 = uBytes.load();
    const auto t0 = std::chrono::steady_clock::now();
    printf("START\n");
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(dSeconds * 1000)));
    const uint64_t uBytes1 = uBytes.load();
    const double dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("END bytes=%llu seconds=%.3f\n", static_cast<unsigned long long>(uBytes1 - uBytes0), dElapsed);
    fflush(stdout);
    bStop = true;
    for (std::thread& tReader : vecReaders) {
        tReader.join();
    }
    for (int iFd : vecFds) {
        close(iFd);
    }
    return 0;
}

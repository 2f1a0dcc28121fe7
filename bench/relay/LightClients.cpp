// SPDX-License-Identifier: Apache-2.0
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
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

#include "bench/relay/LightClient.h"

using RelayBench::SendAll;

namespace {

// Reader threads: the clients' cost stays off the servers' measurement
// either way (it is the caller's process), but they must keep up.
const unsigned kReaders = 4;
const int kConnectTimeoutMs = 5000;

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
        const int iFd = RelayBench::Connect(wPort);
        const bool bUp = iFd >= 0 && (bKavra ? RelayBench::SubscribeRelay(iFd, argv[6], argv[7], static_cast<uint32_t>(atoi(argv[8])))
                                             : SubscribeRtmp(iFd, wPort, argv[6], argv[7]));
        if (!bUp) {
            fprintf(stderr, "client %d: no connection\n", i);
            return 1;
        }
        vecFds.push_back(iFd);
    }
    std::atomic<uint64_t> uBytes{0};
    std::atomic<bool> bStop{false};
    std::vector<std::thread> vecReaders = RelayBench::StartReaders(vecFds, kReaders, bKavra, uBytes, bStop);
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

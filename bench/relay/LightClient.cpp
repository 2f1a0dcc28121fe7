// SPDX-License-Identifier: Apache-2.0
#include "bench/relay/LightClient.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "relay/Proto.h"

namespace Proto = Kavra::Proto;
namespace Wire = Kavra::Proto::Wire;

namespace RelayBench {

// Opens loopback connections, subscribes them to a relay channel and drains them on reader
// threads. A caller connects each socket, sends the subscription on it, then hands the whole list
// to StartReaders. The threads share the socket list, the byte counter and the stop flag with the
// caller, who sets the flag, joins the threads and only then closes the sockets.
int Connect(uint16_t wPort)
{
    const int iFd = socket(AF_INET, SOCK_STREAM, 0);
    if (iFd < 0) {
        return -1;
    }
    sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(wPort);
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

// send may take only part: of 100 bytes it takes 60, and the next call offers the 40 from offset
// 60. An empty vector succeeds without a send.
bool SendAll(int iFd, const std::vector<uint8_t>& vec)
{
    size_t uDone = 0;
    while (uDone < vec.size()) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t iSent = send(iFd, vec.data() + uDone, vec.size() - uDone, MSG_NOSIGNAL);
        if (iSent <= 0) {
            return false;
        }
        uDone += static_cast<size_t>(iSent);
    }
    return true;
}

namespace {

// A message with no body, only a head carrying the account, wrapped in a transport frame.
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

}  // namespace

bool SubscribeRelay(int iFd, const std::string& strUser, const std::string& strPassword, uint32_t uChannel)
{
    std::vector<uint8_t> vecHello(Wire::kHelloFrameSize);
    Wire::EncodeHelloFrame(Wire::THello{1, 1, Wire::kDefaultMaxPayload, 1000, 0}, vecHello.data());
    // Sent in this order, stopping at the first failure. True means the bytes were handed to the
    // socket, not that the relay accepted the login.
    return SendAll(iFd, vecHello) && SendAll(iFd, Command(Proto::kCodeLogi, 0, strUser, strPassword)) &&
           SendAll(iFd, Command(Proto::kCodeOpen, uChannel, strUser, strPassword));
}

std::vector<std::thread> StartReaders(const std::vector<int>& vecFds, unsigned uThreads, bool bHeartbeats,
                                      std::atomic<uint64_t>& uBytes, std::atomic<bool>& bStop, TReaderIo tIo)
{
    std::vector<std::thread> vecReaders;
    // No more threads than sockets, but at least one: 4 asked for 2 sockets gives 2, for none
    // gives 1.
    uThreads = std::max<unsigned>(1, std::min<unsigned>(uThreads, static_cast<unsigned>(vecFds.size())));
    for (unsigned t = 0; t < uThreads; ++t) {
        // The list, counter and flag are held by reference and must outlive the threads; t and
        // uThreads are copied because they are gone once this function returns.
        vecReaders.emplace_back([&vecFds, &uBytes, &bStop, t, uThreads, bHeartbeats, tIo] {
            const int iEpoll = epoll_create1(0);
            std::vector<int> vecMine;
            // Round robin: with 10 sockets and 4 threads, thread 1 takes indexes 1, 5 and 9. No
            // index goes to two threads.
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
                // The 100 ms limit lets the thread notice bStop and a due heartbeat even when no
                // data comes.
                const int iReady = epoll_wait(iEpoll, atEvents, 64, 100);
                for (int i = 0; i < iReady; ++i) {
                    // Epoll is level-triggered here, so what one recv leaves in the socket is
                    // reported again. Bytes that fnRead's own layer has buffered are not, so it
                    // must take them all at once.
                    const ssize_t iGot =
                        tIo.fnRead ? tIo.fnRead(atEvents[i].data.fd, vecBuf.data(), vecBuf.size())
                                   : recv(atEvents[i].data.fd, vecBuf.data(), vecBuf.size(), MSG_DONTWAIT);
                    if (iGot > 0) {
                        uBytes.fetch_add(static_cast<uint64_t>(iGot), std::memory_order_relaxed);
                    }
                }
                if (bHeartbeats && std::chrono::steady_clock::now() - tBeat > std::chrono::milliseconds(500)) {
                    tBeat = std::chrono::steady_clock::now();
                    for (int iFd : vecMine) {
                        if (tIo.fnSend) {
                            tIo.fnSend(iFd, abyBeat, sizeof(abyBeat));
                        } else {
                            // MSG_DONTWAIT keeps a full send buffer from holding up the reads of
                            // this thread's other sockets.
                            send(iFd, abyBeat, sizeof(abyBeat), MSG_NOSIGNAL | MSG_DONTWAIT);
                        }
                    }
                }
            }
            close(iEpoll);
        });
    }
    return vecReaders;
}

}  // namespace RelayBench

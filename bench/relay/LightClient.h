// SPDX-License-Identifier: Apache-2.0
// What the relay's benchmarks share of their clients: loopback connections,
// the relay protocol's subscription (HELLO, login, open, without waiting for
// the answers), and reader threads that read and discard, sending the relay's
// heartbeats when asked to.
#ifndef KAVRA_BENCH_RELAY_LIGHTCLIENT_H
#define KAVRA_BENCH_RELAY_LIGHTCLIENT_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace RelayBench {

// A connection to 127.0.0.1:wPort; -1 when it failed.
int Connect(uint16_t wPort);
bool SendAll(int iFd, const std::vector<uint8_t>& vec);
// HELLO, "LOGI" and "OPEN" of the channel for the account.
bool SubscribeRelay(int iFd, const std::string& strUser, const std::string& strPassword, uint32_t uChannel);
// How a reader takes what a socket holds and sends it a heartbeat: plain
// recv and send when empty; a TLS client gives its own.
struct TReaderIo {
    // All that can be read now; the bytes read, <= 0 for none.
    std::function<ssize_t(int iFd, uint8_t* pbyBuf, size_t uLen)> fnRead;
    std::function<void(int iFd, const uint8_t* pbyData, size_t uLen)> fnSend;
};
// Up to uThreads threads, each reading its share of the sockets with epoll
// until bStop and adding what it read to uBytes; bHeartbeats: each sends the
// relay's heartbeat on its sockets twice a second.
std::vector<std::thread> StartReaders(const std::vector<int>& vecFds, unsigned uThreads, bool bHeartbeats,
                                      std::atomic<uint64_t>& uBytes, std::atomic<bool>& bStop,
                                      TReaderIo tIo = TReaderIo());

}  // namespace RelayBench

#endif

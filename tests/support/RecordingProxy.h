/* SPDX-License-Identifier: Apache-2.0 */
// A man in the middle for tests: a loopback TCP proxy that forwards every
// connection to a target port and records every byte both ways, or that
// answers the client's first bytes with bytes of its own (a server that
// speaks another protocol). Each connection has its own thread; the proxy
// ends them all when it goes.
#ifndef KAVRA_TESTS_SUPPORT_RECORDINGPROXY_H
#define KAVRA_TESTS_SUPPORT_RECORDINGPROXY_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CRecordingProxy {
public:
    // vecAnswer empty: forward to wTargetPort on 127.0.0.1. Otherwise each
    // connection reads the client's first bytes, records them, sends
    // vecAnswer and keeps the connection open, reading, until the client closes.
    explicit CRecordingProxy(uint16_t wTargetPort, std::vector<uint8_t> vecAnswer = {});
    ~CRecordingProxy();
    CRecordingProxy(const CRecordingProxy&) = delete;
    CRecordingProxy& operator=(const CRecordingProxy&) = delete;

    bool Ok() const { return m_iListenFd >= 0; }
    uint16_t Port() const { return m_wPort; }
    // Everything the clients sent, and everything that went back to them.
    std::vector<uint8_t> FromClients() const;
    std::vector<uint8_t> ToClients() const;
    size_t Connections() const { return m_uConnections.load(); }

    // Whether the text's bytes occur anywhere in the data.
    static bool Contains(const std::vector<uint8_t>& vecData, const std::string& strNeedle);

private:
    void AcceptLoop();
    void Pump(int iClientFd);

    uint16_t m_wTargetPort;
    std::vector<uint8_t> m_vecAnswer;
    int m_iListenFd;
    uint16_t m_wPort;
    std::atomic<bool> m_bStop;
    std::atomic<size_t> m_uConnections;
    mutable std::mutex m_mtx;
    std::vector<uint8_t> m_vecFromClients;
    std::vector<uint8_t> m_vecToClients;
    std::vector<std::thread> m_vecThreads;  // under m_mtx
    std::thread m_tAcceptThread;
};

}  // namespace testsupport

#endif

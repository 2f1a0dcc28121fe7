// SPDX-License-Identifier: Apache-2.0
#include "tests/support/RecordingProxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace testsupport {

namespace {

// Bounds every wait, so that a stop is seen within this time.
const int kPollMs = 50;

int ConnectLoopback(uint16_t wPort)
{
    const int iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr = {};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tAddr.sin_port = htons(wPort);
    if (iFd >= 0 && ::connect(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
        ::close(iFd);
        return -1;
    }
    return iFd;
}

bool SendAll(int iFd, const uint8_t* pby, size_t uLen)
{
    while (uLen > 0) {
        const ssize_t iSent = ::send(iFd, pby, uLen, MSG_NOSIGNAL);
        if (iSent < 0 && errno == EINTR) {
            continue;
        }
        if (iSent <= 0) {
            return false;
        }
        pby += iSent;
        uLen -= static_cast<size_t>(iSent);
    }
    return true;
}

}  // namespace

CRecordingProxy::CRecordingProxy(uint16_t wTargetPort, std::vector<uint8_t> vecAnswer)
    : m_wTargetPort(wTargetPort), m_vecAnswer(std::move(vecAnswer)), m_iListenFd(-1), m_wPort(0), m_bStop(false),
      m_uConnections(0)
{
    const int iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr = {};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLen = sizeof(tAddr);
    if (iFd < 0 || ::bind(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0 || ::listen(iFd, 64) != 0 ||
        ::getsockname(iFd, reinterpret_cast<sockaddr*>(&tAddr), &uLen) != 0) {
        if (iFd >= 0) {
            ::close(iFd);
        }
        return;
    }
    m_iListenFd = iFd;
    m_wPort = ntohs(tAddr.sin_port);
    m_tAcceptThread = std::thread([this] { AcceptLoop(); });
}

CRecordingProxy::~CRecordingProxy()
{
    m_bStop = true;
    if (m_tAcceptThread.joinable()) {
        m_tAcceptThread.join();
    }
    std::vector<std::thread> vecThreads;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        vecThreads.swap(m_vecThreads);
    }
    for (std::thread& tThread : vecThreads) {
        tThread.join();
    }
    if (m_iListenFd >= 0) {
        ::close(m_iListenFd);
    }
}

void CRecordingProxy::AcceptLoop()
{
    while (!m_bStop) {
        pollfd tPoll = {m_iListenFd, POLLIN, 0};
        if (::poll(&tPoll, 1, kPollMs) <= 0) {
            continue;
        }
        const int iClient = ::accept4(m_iListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (iClient < 0) {
            continue;
        }
        ++m_uConnections;
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_vecThreads.emplace_back([this, iClient] { Pump(iClient); });
    }
}

void CRecordingProxy::Pump(int iClientFd)
{
    const int iServerFd = m_vecAnswer.empty() ? ConnectLoopback(m_wTargetPort) : -1;
    if (m_vecAnswer.empty() && iServerFd < 0) {
        ::close(iClientFd);
        return;
    }
    bool bAnswered = false;
    uint8_t abyBuf[65536];
    while (!m_bStop) {
        pollfd atPoll[2] = {{iClientFd, POLLIN, 0}, {iServerFd, POLLIN, 0}};
        const int iReady = ::poll(atPoll, iServerFd >= 0 ? 2 : 1, kPollMs);
        if (iReady <= 0) {
            continue;
        }
        bool bEnd = false;
        for (int i = 0; i < (iServerFd >= 0 ? 2 : 1) && !bEnd; ++i) {
            if ((atPoll[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t iGot = ::recv(atPoll[i].fd, abyBuf, sizeof(abyBuf), 0);
            if (iGot < 0 && errno == EINTR) {
                continue;
            }
            if (iGot <= 0) {
                bEnd = true;
                break;
            }
            {
                std::lock_guard<std::mutex> tLock(m_mtx);
                std::vector<uint8_t>& vecInto = i == 0 ? m_vecFromClients : m_vecToClients;
                vecInto.insert(vecInto.end(), abyBuf, abyBuf + iGot);
            }
            if (iServerFd < 0) {
                if (!bAnswered) {
                    bAnswered = true;
                    {
                        std::lock_guard<std::mutex> tLock(m_mtx);
                        m_vecToClients.insert(m_vecToClients.end(), m_vecAnswer.begin(), m_vecAnswer.end());
                    }
                    bEnd = !SendAll(iClientFd, m_vecAnswer.data(), m_vecAnswer.size());
                }
                continue;
            }
            bEnd = !SendAll(i == 0 ? iServerFd : iClientFd, abyBuf, static_cast<size_t>(iGot));
        }
        if (bEnd) {
            break;
        }
    }
    ::close(iClientFd);
    if (iServerFd >= 0) {
        ::close(iServerFd);
    }
}

std::vector<uint8_t> CRecordingProxy::FromClients() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_vecFromClients;
}

std::vector<uint8_t> CRecordingProxy::ToClients() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_vecToClients;
}

bool CRecordingProxy::Contains(const std::vector<uint8_t>& vecData, const std::string& strNeedle)
{
    return std::search(vecData.begin(), vecData.end(), strNeedle.begin(), strNeedle.end()) != vecData.end();
}

}  // namespace testsupport

/* SPDX-License-Identifier: Apache-2.0 */
// Small pieces shared by the discovery tests: a skip when namespaces cannot
// be made, datagrams sent from inside a namespace, and time measurement.
#ifndef KAVRA_TESTS_DISCOVERY_NETTESTUTIL_H
#define KAVRA_TESTS_DISCOVERY_NETTESTUTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/NetNs.h"

#define SKIP_WITHOUT_NETNS()                                  \
    do {                                                      \
        std::string strWhyNot;                                \
        if (!netns::Available(&strWhyNot)) {                  \
            GTEST_SKIP() << "no network namespaces: " << strWhyNot; \
        }                                                     \
    } while (0)

namespace nettest {

// Sends one datagram from inside ns, from a socket bound to szFrom (dotted,
// port wFromPort, with address reuse): to a unicast address, or with
// broadcasting on to 255.255.255.255, out of szFrom's interface.
inline bool SendFrom(const netns::TNetNs& ns, const char* szFrom, uint16_t wFromPort, const char* szTo,
                     uint16_t wToPort, const std::string& strBytes)
{
    int iFd;
    {
        netns::TEnter tEnter(ns);
        if (!tEnter.Ok()) {
            return false;
        }
        iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (iFd < 0) {
        return false;
    }
    const int iOne = 1;
    setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    setsockopt(iFd, SOL_SOCKET, SO_BROADCAST, &iOne, sizeof(iOne));
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = inet_addr(szFrom);
    tAddr.sin_port = htons(wFromPort);
    bool bOk = bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) == 0;
    tAddr.sin_addr.s_addr = inet_addr(szTo);
    tAddr.sin_port = htons(wToPort);
    bOk = bOk && sendto(iFd, strBytes.data(), strBytes.size(), 0, reinterpret_cast<struct sockaddr*>(&tAddr),
                        sizeof(tAddr)) == static_cast<ssize_t>(strBytes.size());
    close(iFd);
    return bOk;
}

class TStopwatch {
public:
    TStopwatch() : m_tStart(std::chrono::steady_clock::now()) {}
    long long Ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_tStart)
            .count();
    }

private:
    std::chrono::steady_clock::time_point m_tStart;
};

}  // namespace nettest

#endif

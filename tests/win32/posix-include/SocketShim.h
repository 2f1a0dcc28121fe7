/* SPDX-License-Identifier: Apache-2.0 */
// The POSIX socket calls of the tests' loopback peer (tests/tervo/TestPeer.cpp)
// on Windows Sockets, so that the peer's source builds for Windows as it is.
// The headers beside this one (arpa/inet.h, netinet/in.h, netinet/tcp.h,
// poll.h, sys/socket.h) stand in for the POSIX ones and include only this;
// they are on the include path of that one source. Test code only.
#ifndef KAVRA_TESTS_WIN32_SOCKETSHIM_H
#define KAVRA_TESTS_WIN32_SOCKETSHIM_H

#include <winsock2.h>
#include <ws2tcpip.h>

#include <io.h>
#include <stddef.h>
#include <unistd.h>

#define SOCK_CLOEXEC 0
#define MSG_NOSIGNAL 0

// Socket handles fit an int here, as descriptors do on POSIX.
static inline int accept4(int iFd, struct sockaddr* ptAddr, socklen_t* piLen, int)
{
    const SOCKET hSocket = ::accept(static_cast<SOCKET>(iFd), ptAddr, piLen);
    return hSocket == INVALID_SOCKET ? -1 : static_cast<int>(hSocket);
}

static inline int setsockopt(int iFd, int iLevel, int iName, const void* pValue, socklen_t iLen)
{
    return ::setsockopt(static_cast<SOCKET>(iFd), iLevel, iName, static_cast<const char*>(pValue), iLen);
}

static inline ptrdiff_t recv(int iFd, void* pBuf, size_t uLen, int iFlags)
{
    return ::recv(static_cast<SOCKET>(iFd), static_cast<char*>(pBuf), static_cast<int>(uLen), iFlags);
}

static inline ptrdiff_t send(int iFd, const void* pBuf, size_t uLen, int iFlags)
{
    return ::send(static_cast<SOCKET>(iFd), static_cast<const char*>(pBuf), static_cast<int>(uLen), iFlags);
}

static inline int KavraTestPoll(struct pollfd* ptFds, unsigned long uCount, int iTimeoutMs)
{
    return ::WSAPoll(ptFds, uCount, iTimeoutMs);
}
#define poll KavraTestPoll

// Every descriptor the peer closes is a socket.
static inline int KavraTestCloseSocket(int iFd) { return ::closesocket(static_cast<SOCKET>(iFd)); }
#define close KavraTestCloseSocket

// The peer may run before anything else in the process started Windows Sockets.
struct TKavraTestWsaInit {
    TKavraTestWsaInit()
    {
        WSADATA tData;
        ::WSAStartup(MAKEWORD(2, 2), &tData);
    }
};
static TKavraTestWsaInit s_tKavraTestWsaInit;

#endif

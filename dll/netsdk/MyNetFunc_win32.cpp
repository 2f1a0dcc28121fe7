// SPDX-License-Identifier: Apache-2.0
// The discovery socket's platform layer on Windows (Windows Sockets 2).
//
// Windows hands a broadcast datagram to a socket bound to the unicast address
// of the interface it arrives on, so no listener of its own is needed: every
// discovery socket hears its network's replies itself. Windows Sockets is
// started on first use (one reference for the process's life), so discovery
// works also in a process that has not started it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <windows.h>

#include <string.h>

#include <mutex>
#include <vector>

#include "corvel/debug/OutTrace.h"
#include "dll/netsdk/MyNetFunc.h"

namespace NetFunc {

namespace {

// Room asked of GetAdaptersAddresses at first; it says when it needs more.
const ULONG kAdapterBufferBytes = 16384;
// Tries of GetAdaptersAddresses while the list grows between two calls.
const int kAdapterTries = 4;

#ifndef SIO_UDP_CONNRESET
// Not in every SDK's headers; its value is fixed by the system.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

SOCKET Sock(TSocketHandle hSocket) { return static_cast<SOCKET>(hSocket); }

void StartSockets()
{
    static std::once_flag s_tOnce;
    std::call_once(s_tOnce, []() {
        WSADATA tData;
        ::WSAStartup(MAKEWORD(2, 2), &tData);
    });
}

int SetIntOption(TSocketHandle hSocket, int iLevel, int iName, int iValue)
{
    return ::setsockopt(Sock(hSocket), iLevel, iName, reinterpret_cast<const char*>(&iValue), sizeof(iValue)) == 0
        ? 0
        : -1;
}

struct sockaddr_in MakeAddr(uint32_t uAddr, uint16_t wPort)
{
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = uAddr;
    tAddr.sin_port = htons(wPort);
    return tAddr;
}

}  // namespace

TSocketHandle UdpSocket()
{
    StartSockets();
    const SOCKET hSocket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (hSocket == INVALID_SOCKET) {
        return kInvalidSocket;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(hSocket), HANDLE_FLAG_INHERIT, 0);
    // A port-unreachable answer to an earlier send would otherwise fail the
    // next receive with WSAECONNRESET.
    BOOL bReport = FALSE;
    DWORD dwReturned = 0;
    ::WSAIoctl(hSocket, SIO_UDP_CONNRESET, &bReport, sizeof(bReport), nullptr, 0, &dwReturned, nullptr, nullptr);
    return static_cast<TSocketHandle>(hSocket);
}

void CloseSocket(TSocketHandle hSocket)
{
    if (hSocket != kInvalidSocket) {
        ::closesocket(Sock(hSocket));
    }
}

int SetReuseAddr(TSocketHandle hSocket) { return SetIntOption(hSocket, SOL_SOCKET, SO_REUSEADDR, 1); }

int BindAddr(TSocketHandle hSocket, uint32_t uAddr, uint16_t wPort)
{
    const struct sockaddr_in tAddr = MakeAddr(uAddr, wPort);
    return ::bind(Sock(hSocket), reinterpret_cast<const struct sockaddr*>(&tAddr), sizeof(tAddr)) == 0 ? 0 : -1;
}

int SetBroadcast(TSocketHandle hSocket) { return SetIntOption(hSocket, SOL_SOCKET, SO_BROADCAST, 1); }

int SetMulticastTtl(TSocketHandle hSocket, int iTtl)
{
    return SetIntOption(hSocket, IPPROTO_IP, IP_MULTICAST_TTL, iTtl);
}

int SetRecvBuffer(TSocketHandle hSocket, int iBytes) { return SetIntOption(hSocket, SOL_SOCKET, SO_RCVBUF, iBytes); }

uint32_t ParseDotted(const char* szIP) { return ::inet_addr(szIP); }

std::string FormatDotted(uint32_t uAddr)
{
    struct in_addr tAddr;
    tAddr.s_addr = uAddr;
    const char* szText = ::inet_ntoa(tAddr);  // a buffer of the calling thread
    return szText != nullptr ? std::string(szText) : std::string();
}

int SendTo(TSocketHandle hSocket, uint32_t uAddr, uint16_t wPort, const void* pData, int nLen)
{
    const struct sockaddr_in tAddr = MakeAddr(uAddr, wPort);
    const int iSent = ::sendto(Sock(hSocket), static_cast<const char*>(pData), nLen, MSG_DONTROUTE,
                               reinterpret_cast<const struct sockaddr*>(&tAddr), sizeof(tAddr));
    return iSent == SOCKET_ERROR ? -1 : iSent;
}

// A socket bound to a unicast address sends out of that address's interface;
// the interface index is not needed.
int SendVia(TSocketHandle hSocket, uint32_t uAddr, uint16_t wPort, const void* pData, int nLen, int)
{
    const struct sockaddr_in tAddr = MakeAddr(uAddr, wPort);
    const int iSent = ::sendto(Sock(hSocket), static_cast<const char*>(pData), nLen, 0,
                               reinterpret_cast<const struct sockaddr*>(&tAddr), sizeof(tAddr));
    return iSent == SOCKET_ERROR ? -1 : iSent;
}

TSocketHandle OpenBroadcastListener(uint32_t, int* piIfIndex)
{
    *piIfIndex = 0;
    return kInvalidSocket;
}

int64_t MonotonicMs() { return static_cast<int64_t>(::GetTickCount64()); }

int WaitReadable(const TSocketHandle* phSockets, int nSockets, int iWaitMs, bool* pbReadable)
{
    fd_set tRead;
    FD_ZERO(&tRead);
    int nWatched = 0;
    for (int i = 0; i < nSockets; ++i) {
        pbReadable[i] = false;
        if (phSockets[i] != kInvalidSocket && nWatched < FD_SETSIZE) {
            FD_SET(Sock(phSockets[i]), &tRead);
            ++nWatched;
        }
    }
    if (nWatched == 0) {
        return -1;
    }
    const int iWait = iWaitMs > 0 ? iWaitMs : 0;
    struct timeval tWait;
    tWait.tv_sec = iWait / 1000;
    tWait.tv_usec = (iWait % 1000) * 1000;
    const int iResult = ::select(0, &tRead, nullptr, nullptr, &tWait);
    if (iResult == SOCKET_ERROR) {
        return -1;
    }
    if (iResult == 0) {
        return 0;
    }
    bool bAny = false;
    for (int i = 0; i < nSockets; ++i) {
        if (phSockets[i] != kInvalidSocket && FD_ISSET(Sock(phSockets[i]), &tRead)) {
            pbReadable[i] = true;
            bAny = true;
        }
    }
    return bAny ? 1 : 2;
}

// Windows Sockets fails the receive of a datagram longer than the buffer with
// WSAEMSGSIZE, having filled the buffer and dropped the rest.
int RecvFrom(TSocketHandle hSocket, void* pBuf, int nBufLen, uint32_t* puFromAddr, uint16_t* pwFromPort,
             bool* pbTruncated, int* piIfIndex)
{
    struct sockaddr_in tFrom;
    memset(&tFrom, 0, sizeof(tFrom));
    int iFromLen = sizeof(tFrom);
    if (piIfIndex != nullptr) {
        *piIfIndex = 0;
    }
    *pbTruncated = false;
    int iLen = ::recvfrom(Sock(hSocket), static_cast<char*>(pBuf), nBufLen > 0 ? nBufLen : 0, 0,
                          reinterpret_cast<struct sockaddr*>(&tFrom), &iFromLen);
    if (iLen == SOCKET_ERROR) {
        if (::WSAGetLastError() != WSAEMSGSIZE) {
            return -1;
        }
        *pbTruncated = true;
        iLen = nBufLen > 0 ? nBufLen : 0;
    }
    *puFromAddr = tFrom.sin_addr.s_addr;
    *pwFromPort = ntohs(tFrom.sin_port);
    return iLen;
}

}  // namespace NetFunc

int GetLocalAddrs(uint32_t* puAddrs, int nMaxAddrs)
{
    if (puAddrs == nullptr || nMaxAddrs <= 0) {
        return 0;
    }
    const ULONG uFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> vecBuf(NetFunc::kAdapterBufferBytes);
    ULONG uSize = static_cast<ULONG>(vecBuf.size());
    ULONG uResult = ERROR_BUFFER_OVERFLOW;
    for (int iTry = 0; iTry < NetFunc::kAdapterTries && uResult == ERROR_BUFFER_OVERFLOW; ++iTry) {
        vecBuf.resize(uSize);
        uResult = ::GetAdaptersAddresses(AF_INET, uFlags, nullptr,
                                         reinterpret_cast<IP_ADAPTER_ADDRESSES*>(vecBuf.data()), &uSize);
    }
    if (uResult != NO_ERROR) {
        return 0;
    }
    int nCount = 0;
    for (const IP_ADAPTER_ADDRESSES* pt = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(vecBuf.data());
         pt != nullptr && nCount < nMaxAddrs; pt = pt->Next) {
        // An interface that is down carries nothing; loopback is no network.
        if (pt->OperStatus != IfOperStatusUp || pt->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            continue;
        }
        for (const IP_ADAPTER_UNICAST_ADDRESS* ptUni = pt->FirstUnicastAddress; ptUni != nullptr && nCount < nMaxAddrs;
             ptUni = ptUni->Next) {
            const SOCKADDR* ptSock = ptUni->Address.lpSockaddr;
            if (ptSock == nullptr || ptSock->sa_family != AF_INET) {
                continue;
            }
            struct sockaddr_in tAddr;
            memcpy(&tAddr, ptSock, sizeof(tAddr));
            const uint32_t uAddr = tAddr.sin_addr.s_addr;
            if (uAddr == 0 || (ntohl(uAddr) >> 24) == 127) {
                continue;
            }
            bool bSeen = false;
            for (int i = 0; i < nCount && !bSeen; ++i) {
                bSeen = puAddrs[i] == uAddr;
            }
            if (!bSeen) {
                puAddrs[nCount++] = uAddr;
            }
        }
    }
    return nCount;
}

// SPDX-License-Identifier: Apache-2.0
// The discovery socket's platform layer on POSIX (Linux).
//
// Linux does not hand broadcast datagrams to a socket bound to a unicast
// address, so each discovery socket gets a listener bound to any address and
// the discovery port, which keeps only what arrives on the interface of the
// bound address (IP_PKTINFO tells the interface of each datagram). Receives go
// through recvmsg, which reports a datagram longer than the buffer
// (MSG_TRUNC) where recvfrom would cut it silently.
#include "dll/netsdk/MyNetFunc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "corvel/debug/OutTrace.h"

namespace NetFunc {

namespace {

// Callers' handles are an opaque type; on this platform one holds a plain file descriptor, so
// narrowing it back to int restores what UdpSocket stored.
int Fd(TSocketHandle hSocket) { return static_cast<int>(hSocket); }

// Folds the outcome of setsockopt into 0 or -1, leaving errno as the system set it for a caller
// that wants to log it.
int SetIntOption(TSocketHandle hSocket, int iLevel, int iName, int iValue)
{
    return ::setsockopt(Fd(hSocket), iLevel, iName, &iValue, sizeof(iValue)) == 0 ? 0 : -1;
}

bool IsLoopback(uint32_t uAddr) { return (ntohl(uAddr) >> 24) == 127; }

// The index of the interface that holds uLocalAddr, 0 when none does.
int InterfaceOfAddr(uint32_t uLocalAddr)
{
    struct ifaddrs* ptList = nullptr;
    if (::getifaddrs(&ptList) != 0) {
        return 0;
    }
    int iIndex = 0;
    // Walks on until an index is found. A matching entry whose name yields index 0 does not end
    // the search, so a later entry with the same address may still supply it.
    for (struct ifaddrs* pt = ptList; pt != nullptr && iIndex == 0; pt = pt->ifa_next) {
        if (pt->ifa_addr == nullptr || pt->ifa_addr->sa_family != AF_INET || pt->ifa_name == nullptr) {
            continue;
        }
        struct sockaddr_in tAddr;
        // Copied out instead of read through a cast pointer, which avoids relying on the alignment
        // and aliasing of the generic sockaddr.
        memcpy(&tAddr, pt->ifa_addr, sizeof(tAddr));
        if (tAddr.sin_addr.s_addr != uLocalAddr) {
            continue;
        }
        // An address label such as "eth0:1" names the interface before the colon.
        char szName[IF_NAMESIZE + 1];
        snprintf(szName, sizeof(szName), "%s", pt->ifa_name);
        char* pcColon = strchr(szName, ':');
        if (pcColon != nullptr) {
            *pcColon = '\0';
        }
        iIndex = static_cast<int>(::if_nametoindex(szName));
    }
    ::freeifaddrs(ptList);
    return iIndex;
}

}  // namespace

// SOCK_CLOEXEC sets close-on-exec in the same call that makes the descriptor, so a program started
// by another thread at that moment cannot inherit it.
TSocketHandle UdpSocket()
{
    const int iFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return iFd < 0 ? kInvalidSocket : static_cast<TSocketHandle>(iFd);
}

void CloseSocket(TSocketHandle hSocket)
{
    if (hSocket != kInvalidSocket) {
        ::close(Fd(hSocket));
    }
}

int SetReuseAddr(TSocketHandle hSocket) { return SetIntOption(hSocket, SOL_SOCKET, SO_REUSEADDR, 1); }

// uAddr is in network byte order and is stored as it comes, while wPort is in host order and
// converted here. SendTo, SendVia and RecvFrom keep the same convention.
int BindAddr(TSocketHandle hSocket, uint32_t uAddr, uint16_t wPort)
{
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = uAddr;
    tAddr.sin_port = htons(wPort);
    return ::bind(Fd(hSocket), reinterpret_cast<const struct sockaddr*>(&tAddr), sizeof(tAddr)) == 0 ? 0 : -1;
}

int SetBroadcast(TSocketHandle hSocket) { return SetIntOption(hSocket, SOL_SOCKET, SO_BROADCAST, 1); }

int SetMulticastTtl(TSocketHandle hSocket, int iTtl)
{
    return SetIntOption(hSocket, IPPROTO_IP, IP_MULTICAST_TTL, iTtl);
}

int SetRecvBuffer(TSocketHandle hSocket, int iBytes)
{
    // Within the system's limit (net.core.rmem_max); never forced beyond it.
    return SetIntOption(hSocket, SOL_SOCKET, SO_RCVBUF, iBytes);
}

uint32_t ParseDotted(const char* szIP) { return ::inet_addr(szIP); }

std::string FormatDotted(uint32_t uAddr)
{
    struct in_addr tAddr;
    tAddr.s_addr = uAddr;
    char szText[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &tAddr, szText, sizeof(szText)) == nullptr) {
        return std::string();
    }
    return szText;
}

// MSG_DONTROUTE keeps the datagram on directly attached networks: no gateway is used. MSG_NOSIGNAL
// keeps a send error from raising SIGPIPE in the host process. Returns the bytes sent, or -1.
int SendTo(TSocketHandle hSocket, uint32_t uAddr, uint16_t wPort, const void* pData, int nLen)
{
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = uAddr;
    tAddr.sin_port = htons(wPort);
    ssize_t iSent;
    // A signal that interrupts the call before anything is sent is no failure, so the send is
    // repeated.
    do {
        iSent = ::sendto(Fd(hSocket), pData, static_cast<size_t>(nLen), MSG_DONTROUTE | MSG_NOSIGNAL,
                         reinterpret_cast<const struct sockaddr*>(&tAddr), sizeof(tAddr));
    } while (iSent < 0 && errno == EINTR);
    return iSent < 0 ? -1 : static_cast<int>(iSent);
}

// Unlike SendTo it lets the datagram pass a gateway, and it can pin the outgoing interface: a
// positive iIfIndex travels as an IP_PKTINFO control message, while 0 or less leaves the choice to
// the routing table.
int SendVia(TSocketHandle hSocket, uint32_t uAddr, uint16_t wPort, const void* pData, int nLen, int iIfIndex)
{
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = uAddr;
    tAddr.sin_port = htons(wPort);
    struct iovec tIov;
    tIov.iov_base = const_cast<void*>(pData);
    tIov.iov_len = nLen > 0 ? static_cast<size_t>(nLen) : 0;
    // The cmsghdr member is never used by name; it gives the byte buffer the alignment that the
    // CMSG macros need.
    union {
        char acBuf[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct cmsghdr tAlign;
    } uControl;
    memset(&uControl, 0, sizeof(uControl));
    struct msghdr tMsg;
    memset(&tMsg, 0, sizeof(tMsg));
    tMsg.msg_name = &tAddr;
    tMsg.msg_namelen = sizeof(tAddr);
    tMsg.msg_iov = &tIov;
    tMsg.msg_iovlen = 1;
    // Without an index msg_control stays null from the memset, so no control data is handed over.
    if (iIfIndex > 0) {
        tMsg.msg_control = uControl.acBuf;
        tMsg.msg_controllen = sizeof(uControl.acBuf);
        struct cmsghdr* ptCmsg = CMSG_FIRSTHDR(&tMsg);
        ptCmsg->cmsg_level = IPPROTO_IP;
        ptCmsg->cmsg_type = IP_PKTINFO;
        // CMSG_LEN counts header and data without the trailing padding, whereas the buffer was
        // sized with CMSG_SPACE, which includes it.
        ptCmsg->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo tInfo;
        memset(&tInfo, 0, sizeof(tInfo));
        tInfo.ipi_ifindex = iIfIndex;
        memcpy(CMSG_DATA(ptCmsg), &tInfo, sizeof(tInfo));
    }
    ssize_t iSent;
    do {
        iSent = ::sendmsg(Fd(hSocket), &tMsg, MSG_NOSIGNAL);
    } while (iSent < 0 && errno == EINTR);
    return iSent < 0 ? -1 : static_cast<int>(iSent);
}

// On success the caller owns the returned socket, and *piIfIndex holds the interface against which
// to compare the index RecvFrom reports. On failure the handle is kInvalidSocket, though
// *piIfIndex may already be set.
TSocketHandle OpenBroadcastListener(uint32_t uLocalAddr, int* piIfIndex)
{
    *piIfIndex = InterfaceOfAddr(uLocalAddr);
    if (*piIfIndex == 0) {
        Corvel::Debug::DebugOut(__FILE__, __LINE__, "no interface holds %s: broadcast replies go unheard",
                                FormatDotted(uLocalAddr).c_str());
        return kInvalidSocket;
    }
    const TSocketHandle hListen = UdpSocket();
    if (hListen == kInvalidSocket) {
        Corvel::Debug::DebugOut(__FILE__, __LINE__, "broadcast listener: socket() failed (%d)", errno);
        return kInvalidSocket;
    }
    // The result is ignored on purpose of the flow: a refused size leaves the system's default
    // buffer, and the listener still works.
    SetRecvBuffer(hListen, kDiscoveryRecvBufBytes);
    // Order matters. SO_REUSEADDR must precede the bind, since listeners for several local
    // addresses all bind the same any-address and port. IP_PKTINFO is also on before the bind, so
    // no datagram arrives without its interface being recorded.
    if (SetReuseAddr(hListen) != 0 || SetIntOption(hListen, IPPROTO_IP, IP_PKTINFO, 1) != 0 ||
        BindAddr(hListen, htonl(INADDR_ANY), Kavra::Proto::kDiscoveryPort) != 0) {
        Corvel::Debug::DebugOut(__FILE__, __LINE__, "broadcast listener for %s failed (%d)",
                                FormatDotted(uLocalAddr).c_str(), errno);
        CloseSocket(hListen);
        return kInvalidSocket;
    }
    return hListen;
}

// Counts from an arbitrary start and is unaffected by changes of the wall clock, so only
// differences mean anything. With tv_sec 12 and tv_nsec 345678901 it gives 12345.
int64_t MonotonicMs()
{
    struct timespec tNow;
    clock_gettime(CLOCK_MONOTONIC, &tNow);
    return static_cast<int64_t>(tNow.tv_sec) * 1000 + tNow.tv_nsec / 1000000;
}

// Returns 1 when at least one socket has data, 0 when the time ran out, -1 when there was nothing
// to watch or poll failed, and 2 when poll woke for a condition other than readable data, such as
// a socket error.
int WaitReadable(const TSocketHandle* phSockets, int nSockets, int iWaitMs, bool* pbReadable)
{
    // poll, not select: a host process may hold descriptors beyond FD_SETSIZE.
    struct pollfd atPoll[4];
    // Maps each poll entry back to the caller's index, because invalid handles are skipped. For
    // handles {5, invalid, 7}, entry 1 is descriptor 7 and aiSlot[1] is 2.
    int aiSlot[4];
    int nPoll = 0;
    for (int i = 0; i < nSockets && nPoll < 4; ++i) {
        pbReadable[i] = false;
        if (phSockets[i] == kInvalidSocket) {
            continue;
        }
        atPoll[nPoll].fd = Fd(phSockets[i]);
        atPoll[nPoll].events = POLLIN;
        atPoll[nPoll].revents = 0;
        aiSlot[nPoll] = i;
        ++nPoll;
    }
    if (nPoll == 0) {
        return -1;
    }
    // A fixed deadline keeps repeated signals from stretching the wait: with iWaitMs 500 and a
    // signal after 200 ms, the next poll gets about 300. A negative wait counts as 0.
    const int64_t iDeadline = MonotonicMs() + (iWaitMs > 0 ? iWaitMs : 0);
    int iResult;
    for (;;) {
        const int64_t iLeft = iDeadline - MonotonicMs();
        // The remainder is held at 0 once the deadline has passed, because a negative timeout
        // would make poll wait without limit.
        iResult = ::poll(atPoll, static_cast<nfds_t>(nPoll), iLeft > 0 ? static_cast<int>(iLeft) : 0);
        // A signal is no failure of the wait: wait on for the rest of the time.
        if (iResult < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    if (iResult <= 0) {
        return iResult < 0 ? -1 : 0;
    }
    bool bAny = false;
    for (int i = 0; i < nPoll; ++i) {
        if ((atPoll[i].revents & POLLIN) != 0) {
            pbReadable[aiSlot[i]] = true;
            bAny = true;
        }
    }
    return bAny ? 1 : 2;
}

// Never blocks: with nothing queued it returns -1, as for other errors, and leaves the sender
// outputs untouched. Otherwise it returns the bytes stored in pBuf, so a 1500-byte datagram read
// into 1000 bytes gives 1000 with *pbTruncated set.
int RecvFrom(TSocketHandle hSocket, void* pBuf, int nBufLen, uint32_t* puFromAddr, uint16_t* pwFromPort,
             bool* pbTruncated, int* piIfIndex)
{
    struct sockaddr_in tFrom;
    memset(&tFrom, 0, sizeof(tFrom));
    struct iovec tIov;
    tIov.iov_base = pBuf;
    tIov.iov_len = nBufLen > 0 ? static_cast<size_t>(nBufLen) : 0;
    union {
        char acBuf[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct cmsghdr tAlign;
    } uControl;
    memset(&uControl, 0, sizeof(uControl));
    struct msghdr tMsg;
    memset(&tMsg, 0, sizeof(tMsg));
    tMsg.msg_name = &tFrom;
    tMsg.msg_namelen = sizeof(tFrom);
    tMsg.msg_iov = &tIov;
    tMsg.msg_iovlen = 1;
    // Control data is requested only when the caller wants the interface. The index stays 0 if the
    // socket does not have IP_PKTINFO switched on.
    if (piIfIndex != nullptr) {
        tMsg.msg_control = uControl.acBuf;
        tMsg.msg_controllen = sizeof(uControl.acBuf);
        *piIfIndex = 0;
    }
    ssize_t iLen;
    do {
        iLen = ::recvmsg(Fd(hSocket), &tMsg, MSG_DONTWAIT);
    } while (iLen < 0 && errno == EINTR);
    *pbTruncated = false;
    if (iLen < 0) {
        return -1;
    }
    *pbTruncated = (tMsg.msg_flags & MSG_TRUNC) != 0;
    *puFromAddr = tFrom.sin_addr.s_addr;
    *pwFromPort = ntohs(tFrom.sin_port);
    if (piIfIndex != nullptr) {
        for (struct cmsghdr* ptCmsg = CMSG_FIRSTHDR(&tMsg); ptCmsg != nullptr; ptCmsg = CMSG_NXTHDR(&tMsg, ptCmsg)) {
            if (ptCmsg->cmsg_level == IPPROTO_IP && ptCmsg->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo tInfo;
                memcpy(&tInfo, CMSG_DATA(ptCmsg), sizeof(tInfo));
                *piIfIndex = tInfo.ipi_ifindex;
            }
        }
    }
    return static_cast<int>(iLen);
}

}  // namespace NetFunc

// Fills puAddrs with distinct IPv4 addresses in network byte order and returns how many were
// written, at most nMaxAddrs. A failed query gives 0, just like a host without a usable address.
int GetLocalAddrs(uint32_t* puAddrs, int nMaxAddrs)
{
    if (puAddrs == nullptr || nMaxAddrs <= 0) {
        return 0;
    }
    struct ifaddrs* ptList = nullptr;
    if (::getifaddrs(&ptList) != 0) {
        return 0;
    }
    int nCount = 0;
    for (struct ifaddrs* pt = ptList; pt != nullptr && nCount < nMaxAddrs; pt = pt->ifa_next) {
        // Entries may come without an address, so the null test has to precede the look at the
        // family.
        if (pt->ifa_addr == nullptr || pt->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        // An interface that is down carries nothing; loopback is no network.
        if ((pt->ifa_flags & IFF_UP) == 0 || (pt->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        struct sockaddr_in tAddr;
        memcpy(&tAddr, pt->ifa_addr, sizeof(tAddr));
        const uint32_t uAddr = tAddr.sin_addr.s_addr;
        if (uAddr == 0 || NetFunc::IsLoopback(uAddr)) {
            continue;
        }
        // An address can be listed on more than one interface; comparing with those already stored
        // keeps it from being reported twice and from using up room in the array.
        bool bSeen = false;
        for (int i = 0; i < nCount && !bSeen; ++i) {
            bSeen = puAddrs[i] == uAddr;
        }
        if (!bSeen) {
            puAddrs[nCount++] = uAddr;
        }
    }
    ::freeifaddrs(ptList);
    return nCount;
}

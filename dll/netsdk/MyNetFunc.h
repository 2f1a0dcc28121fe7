/* SPDX-License-Identifier: Apache-2.0 */
// The UDP datagram socket of device discovery, and the host's own IPv4
// addresses.
//
// One CMultiSocket serves one local IPv4 address: it is bound to that address
// and the discovery port (Kavra::Proto::kDiscoveryPort, 9089), broadcasts its
// requests to 255.255.255.255 out of that address's network, and hears the
// replies that come back there, sent to the address or broadcast. Failures of socket calls go to the error log; no
// operation throws.
#ifndef KAVRA_NETSDK_MYNETFUNC_H
#define KAVRA_NETSDK_MYNETFUNC_H

#include <stdint.h>

#include <string>

#include "proto/discovery/DiscoveryFormat.h"

// Destination of every request.
const char* const kDiscoveryBroadcastAddr = "255.255.255.255";
// Multicast time-to-live of the discovery sockets.
const int kDiscoveryMulticastTtl = 8;
// Wait of RecvPacket when the caller's wait is 0 or negative.
const int kDefaultRecvWaitMs = 50;
// Entries of the local address table of the discovery calls.
const int kMaxLocalAddrs = 20;
// Receive buffer asked for on every discovery socket: the devices of a LAN
// all answer one broadcast at the same moment, and a burst larger than the
// buffer loses replies. The system may grant less.
const int kDiscoveryRecvBufBytes = 1 << 20;

// Socket handles of the platform layer: a descriptor on POSIX, a SOCKET on
// Windows; both fit, and both use all bits set for "none".
typedef intptr_t TSocketHandle;
const TSocketHandle kInvalidSocket = -1;

// RecvPacket results besides a byte count.
const int32_t kRecvNoSocket = -1;
const int32_t kRecvTimeout = -2;
const int32_t kRecvNotReadable = -3;
const int32_t kRecvFailed = -4;

class CMultiSocket {
public:
    // Creates the UDP socket; a failure is logged and leaves an object whose
    // operations fail at once.
    CMultiSocket();
    ~CMultiSocket();

    CMultiSocket(const CMultiSocket&) = delete;
    CMultiSocket& operator=(const CMultiSocket&) = delete;

    void Close();

    // Binds uLocalAddr (network byte order; 0 for any local address) and the
    // discovery port with address reuse, switches broadcasting on and sets the
    // multicast time-to-live. Sets the destination to 255.255.255.255:9089
    // whatever happens.
    bool Open(uint32_t uLocalAddr);

    // One datagram to the dotted address szIP and port wPort, not routed.
    bool SendPacket(const char* szIP, uint16_t wPort, const void* pData, int nLen);

    // Waits up to nTimeOutMs (kDefaultRecvWaitMs when 0 or negative) for one
    // datagram. Returns its size and fills strIP and *pwPort (host byte order)
    // with its sender, or kRecvNoSocket, kRecvTimeout, kRecvNotReadable,
    // kRecvFailed (also for a datagram longer than nBufLen: it is dropped).
    int32_t RecvPacket(std::string& strIP, uint16_t* pwPort, void* pBuf, int nBufLen, int nTimeOutMs);

    const std::string& GetDestAddr() const { return m_strDestAddr; }
    uint16_t GetDestPort() const { return m_wDestPort; }
    bool IsValid() const { return m_hSocket != kInvalidSocket; }

private:
    // Outcome of reading one socket that was found readable.
    enum EReadResult { READ_OK, READ_FAILED, READ_TRUNCATED, READ_HIDDEN };
    EReadResult ReadOne(TSocketHandle hSocket, bool bListener, void* pBuf, int nBufLen, int* pnLen,
                        uint32_t* puFromAddr, uint16_t* pwFromPort);

    TSocketHandle m_hSocket;
    std::string m_strDestAddr;
    uint16_t m_wDestPort;

    // Where the platform does not hand broadcasts to a socket bound to a
    // unicast address, a second socket bound to any address and the discovery
    // port hears them, restricted to the bound address's interface.
    TSocketHandle m_hListen;
    int m_iListenIfIndex;
    uint32_t m_uLocalAddr;
    // The last broadcast sent, so that its own copy coming back to the
    // listener is not taken for another host's datagram.
    std::string m_strLastBroadcast;
};

// The host's IPv4 addresses (network byte order) other than loopback, at most
// nMaxAddrs of them in the order the system lists its interfaces; returns how
// many were written (0 when they cannot be obtained).
int GetLocalAddrs(uint32_t* puAddrs, int nMaxAddrs);

// The platform layer of the socket (MyNetFunc_posix.cpp). Calls return 0 for
// success and -1 for failure unless said otherwise.
namespace NetFunc {

TSocketHandle UdpSocket();
void CloseSocket(TSocketHandle hSocket);
int SetReuseAddr(TSocketHandle hSocket);
int BindAddr(TSocketHandle hSocket, uint32_t uAddr, uint16_t wPort);
int SetBroadcast(TSocketHandle hSocket);
int SetMulticastTtl(TSocketHandle hSocket, int iTtl);
int SetRecvBuffer(TSocketHandle hSocket, int iBytes);
// inet_addr: network byte order, all bits set for a text that is no address.
uint32_t ParseDotted(const char* szIP);
// inet_ntoa of a network-byte-order address.
std::string FormatDotted(uint32_t uAddr);
// Sends one datagram with routing forbidden; the byte count or -1.
int SendTo(TSocketHandle hSocket, uint32_t uAddr, uint16_t wPort, const void* pData, int nLen);

// Sends one datagram out of the interface iIfIndex (any route when 0), so that
// it reaches a sender in another subnet than the interface's own; the byte
// count or -1.
int SendVia(TSocketHandle hSocket, uint32_t uAddr, uint16_t wPort, const void* pData, int nLen, int iIfIndex);

// Opens the broadcast listener for uLocalAddr where the platform needs one;
// kInvalidSocket where it does not or where it cannot be had. *piIfIndex
// receives the interface it is restricted to.
TSocketHandle OpenBroadcastListener(uint32_t uLocalAddr, int* piIfIndex);

// Waits up to iWaitMs for one of the sockets (kInvalidSocket entries are
// skipped) to become readable. Returns 1 with (*pbReadable)[i] set for each
// readable one, 0 when the time passed, -1 when the wait failed, and 2 when it
// ended with no socket readable (an error condition on one).
int WaitReadable(const TSocketHandle* phSockets, int nSockets, int iWaitMs, bool* pbReadable);

// Receives one datagram. Returns its size (0 or more), or -1 when the call
// failed. *pbTruncated tells that it was longer than nBufLen (the excess is
// lost). When piIfIndex is not null it receives the index of the interface
// the datagram arrived on (0 when unknown).
int RecvFrom(TSocketHandle hSocket, void* pBuf, int nBufLen, uint32_t* puFromAddr, uint16_t* pwFromPort,
             bool* pbTruncated, int* piIfIndex);

// Milliseconds of a monotonic clock.
int64_t MonotonicMs();

}  // namespace NetFunc

#endif

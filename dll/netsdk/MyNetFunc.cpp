// SPDX-License-Identifier: Apache-2.0
#include "dll/netsdk/MyNetFunc.h"

#include "dll/netsdk/Trace.h"

// Error-log texts (GBK).
// 建立Socket错误！
#define TXT_SOCKET_FAILED "\xBD\xA8\xC1\xA2Socket\xB4\xED\xCE\xF3\xA3\xA1"
// 地址复用失败[%d]
#define TXT_REUSE_FAILED "\xB5\xD8\xD6\xB7\xB8\xB4\xD3\xC3\xCA\xA7\xB0\xDC[%d]"
// 绑定本机端口失败[%d]
#define TXT_BIND_FAILED "\xB0\xF3\xB6\xA8\xB1\xBE\xBB\xFA\xB6\xCB\xBF\xDA\xCA\xA7\xB0\xDC[%d]"
// 开启广播失败
#define TXT_BROADCAST_FAILED "\xBF\xAA\xC6\xF4\xB9\xE3\xB2\xA5\xCA\xA7\xB0\xDC"
// ttl失败[%d]
#define TXT_TTL_FAILED "ttl\xCA\xA7\xB0\xDC[%d]"
// 发送数据失败[%d]
#define TXT_SEND_FAILED "\xB7\xA2\xCB\xCD\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC[%d]"
// 接收数据失败[%d]
#define TXT_RECV_FAILED "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC[%d]"

CMultiSocket::CMultiSocket()
    : m_hSocket(NetFunc::UdpSocket()),
      m_wDestPort(0),
      m_hListen(kInvalidSocket),
      m_iListenIfIndex(0),
      m_uLocalAddr(0)
{
    if (m_hSocket == kInvalidSocket) {
        g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_SOCKET_FAILED);
    }
}

CMultiSocket::~CMultiSocket() { Close(); }

// Resetting each handle makes a second call harmless, which the destructor relies on after an
// explicit Close. Only the constructor creates the main socket, so Open returns false on a closed
// object.
void CMultiSocket::Close()
{
    if (m_hListen != kInvalidSocket) {
        NetFunc::CloseSocket(m_hListen);
        m_hListen = kInvalidSocket;
    }
    if (m_hSocket != kInvalidSocket) {
        NetFunc::CloseSocket(m_hSocket);
        m_hSocket = kInvalidSocket;
    }
}

bool CMultiSocket::Open(uint32_t uLocalAddr)
{
    // Set before the handle is checked, so the destination getters give usable values even when
    // Open fails.
    m_strDestAddr = kDiscoveryBroadcastAddr;
    m_wDestPort = Kavra::Proto::kDiscoveryPort;
    if (m_hSocket == kInvalidSocket) {
        return false;
    }
    // Address reuse has to be set before the bind, since it has no effect on a bind already made.
    int iResult = NetFunc::SetReuseAddr(m_hSocket);
    if (iResult != 0) {
        // Not fatal: the bind may still succeed when nobody else holds the port.
        g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_REUSE_FAILED, iResult);
    }
    iResult = NetFunc::BindAddr(m_hSocket, uLocalAddr, Kavra::Proto::kDiscoveryPort);
    if (iResult != 0) {
        g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_BIND_FAILED, iResult);
        return false;
    }
    if (NetFunc::SetBroadcast(m_hSocket) != 0) {
        g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_BROADCAST_FAILED);
        return false;
    }
    iResult = NetFunc::SetMulticastTtl(m_hSocket, kDiscoveryMulticastTtl);
    if (iResult != 0) {
        g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_TTL_FAILED, iResult);
        return false;
    }
    // Not one of the steps that can fail the opening: a smaller buffer only
    // holds fewer replies at once.
    NetFunc::SetRecvBuffer(m_hSocket, kDiscoveryRecvBufBytes);
    m_uLocalAddr = uLocalAddr;
    // A socket bound to address 0 gets no listener. A listener that cannot be opened does not fail
    // Open, and one that is already open is kept.
    if (uLocalAddr != 0 && m_hListen == kInvalidSocket) {
        m_hListen = NetFunc::OpenBroadcastListener(uLocalAddr, &m_iListenIfIndex);
    }
    return true;
}

bool CMultiSocket::SendPacket(const char* szIP, uint16_t wPort, const void* pData, int nLen)
{
    if (m_hSocket == kInvalidSocket) {
        return false;
    }
    if (nLen < 0 || (pData == nullptr && nLen > 0)) {
        g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_SEND_FAILED, -1);
        return false;
    }
    const uint32_t uAddr = NetFunc::ParseDotted(szIP != nullptr ? szIP : "");
    const int iResult = NetFunc::SendTo(m_hSocket, uAddr, wPort, pData, nLen);
    if (iResult < 0) {
        g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_SEND_FAILED, iResult);
        return false;
    }
    // The copy is needed only when a listener could hear the broadcast come back; each new
    // broadcast replaces it.
    if (m_hListen != kInvalidSocket && uAddr == 0xFFFFFFFFu) {
        m_strLastBroadcast.assign(static_cast<const char*>(pData), static_cast<size_t>(nLen));
    }
    return true;
}

// Reads one datagram and sorts the outcome. The listener's filters run before the size check, so
// an unrelated datagram is hidden even when it is empty or truncated and does not end the caller's
// wait.
CMultiSocket::EReadResult CMultiSocket::ReadOne(TSocketHandle hSocket, bool bListener, void* pBuf, int nBufLen,
                                                int* pnLen, uint32_t* puFromAddr, uint16_t* pwFromPort)
{
    bool bTruncated = false;
    int iIfIndex = 0;
    const int iLen =
        NetFunc::RecvFrom(hSocket, pBuf, nBufLen, puFromAddr, pwFromPort, &bTruncated, bListener ? &iIfIndex : nullptr);
    *pnLen = iLen;
    if (bListener && iLen >= 0) {
        // The listener is bound to any address: it also hears broadcasts of
        // other networks of the host, and this socket's own broadcast.
        if (iIfIndex != m_iListenIfIndex) {
            return READ_HIDDEN;
        }
        // Sender address, port, length and bytes must all match. A datagram with other content
        // from the same address and port still gets through.
        if (!bTruncated && *puFromAddr == m_uLocalAddr && *pwFromPort == Kavra::Proto::kDiscoveryPort &&
            static_cast<size_t>(iLen) == m_strLastBroadcast.size() &&
            m_strLastBroadcast.compare(0, m_strLastBroadcast.size(), static_cast<const char*>(pBuf),
                                       static_cast<size_t>(iLen)) == 0) {
            return READ_HIDDEN;
        }
    }
    // An empty datagram counts as a failure too, so a successful RecvPacket returns at least 1.
    if (iLen <= 0) {
        return READ_FAILED;
    }
    return bTruncated ? READ_TRUNCATED : READ_OK;
}

int32_t CMultiSocket::RecvPacket(std::string& strIP, uint16_t* pwPort, void* pBuf, int nBufLen, int nTimeOutMs)
{
    if (m_hSocket == kInvalidSocket) {
        return kRecvNoSocket;
    }
    const int iWaitMs = nTimeOutMs > 0 ? nTimeOutMs : kDefaultRecvWaitMs;
    // With no usable buffer the length becomes 0, so a datagram carrying data comes back as
    // truncated and ends in kRecvFailed.
    if (pBuf == nullptr || nBufLen < 0) {
        nBufLen = 0;
    }
    // The deadline is fixed once, so hidden datagrams cannot restart the wait. With the default 50
    // ms, one hidden after 20 ms leaves 30 ms for the next round.
    const int64_t iDeadline = NetFunc::MonotonicMs() + iWaitMs;
    const TSocketHandle ahSockets[2] = {m_hSocket, m_hListen};
    int iLeftMs = iWaitMs;
    for (;;) {
        bool abReadable[2] = {false, false};
        const int iWait = NetFunc::WaitReadable(ahSockets, 2, iLeftMs, abReadable);
        // A failed wait is reported as a timeout as well; only the result 2 gives
        // kRecvNotReadable.
        if (iWait == 0 || iWait < 0) {
            return kRecvTimeout;
        }
        if (iWait != 1) {
            return kRecvNotReadable;
        }
        // The main socket is read first. If it yields a datagram, whatever waits on the listener
        // stays queued for the next call.
        for (int i = 0; i < 2; ++i) {
            if (!abReadable[i]) {
                continue;
            }
            int iLen = 0;
            uint32_t uFromAddr = 0;
            uint16_t wFromPort = 0;
            switch (ReadOne(ahSockets[i], i == 1, pBuf, nBufLen, &iLen, &uFromAddr, &wFromPort)) {
            case READ_OK:
                strIP = NetFunc::FormatDotted(uFromAddr);
                if (pwPort != nullptr) {
                    *pwPort = wFromPort;
                }
                return iLen;
            case READ_FAILED:
                g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_RECV_FAILED, iLen < 0 ? -1 : iLen);
                return kRecvFailed;
            case READ_TRUNCATED:
                // A datagram longer than the buffer fails the receive, as it
                // does where the receive call reports it itself.
                g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_RECV_FAILED, -1);
                return kRecvFailed;
            // This break leaves only the switch, so the other socket is still tried before waiting
            // again.
            case READ_HIDDEN:
                break;
            }
        }
        // Only datagrams that were not this socket's business arrived: wait
        // on for the rest of the time.
        const int64_t iLeft = iDeadline - NetFunc::MonotonicMs();
        // Clamped at 0 because a negative wait could mean no limit to the platform call; 0 still
        // picks up a datagram that has already arrived.
        iLeftMs = iLeft > 0 ? static_cast<int>(iLeft) : 0;
    }
}

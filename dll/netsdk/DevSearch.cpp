// SPDX-License-Identifier: Apache-2.0
#include "dll/netsdk/DevSearch.h"

#include <string.h>

#include <new>
#include <set>
#include <string>

#include "corvel/debug/OutTrace.h"
#include "corvel/thread/Thread.h"
#include "dll/netsdk/MyNetFunc.h"
#include "dll/netsdk/Trace.h"
#include "xml/XmlParseSTL.h"

using Kavra::Proto::DiscoveryText;
using Kavra::Proto::kCmdSearch;
using Kavra::Proto::kCmdSetNetParam;
using Kavra::Proto::kDefaultDevicePort;
using Kavra::Proto::kDirReply;
using Kavra::Proto::kDirRequest;
using Kavra::Proto::kDiscoveryHeadSize;
using Kavra::Proto::ReadDiscoveryHead;
using Kavra::Proto::TDiscoveryHead;
using Kavra::Proto::WriteDiscoveryHead;

// Error-log text (GBK).
// 跳过无效数据报[%u]
#define TXT_DATAGRAMS_SKIPPED "\xCC\xF8\xB9\xFD\xCE\xDE\xD0\xA7\xCA\xFD\xBE\xDD\xB1\xA8[%u]"

namespace {

// Listening on one address ends at the latest this long after its request was
// sent, however many datagrams keep arriving: a LAN that never falls silent
// on the discovery port must not hold the caller for ever.
const int kDiscoveryMaxListenMs = 2 * kDiscoveryWindowMs;
// Distinct devices reported by one search at most; further identifiers are
// dropped, so a flood of made-up replies cannot grow the seen set without end.
const size_t kMaxSearchDevices = 4096;

// A datagram buffer, allocated without throwing and retried every millisecond
// until memory is there.
class TDatagramBuffer {
public:
    TDatagramBuffer() : m_pby(nullptr)
    {
        while ((m_pby = new (std::nothrow) unsigned char[kDiscoveryBufSize]) == nullptr) {
            Corvel::Thread::SleepMs(1);
        }
    }
    ~TDatagramBuffer() { delete[] m_pby; }
    TDatagramBuffer(const TDatagramBuffer&) = delete;
    TDatagramBuffer& operator=(const TDatagramBuffer&) = delete;
    unsigned char* Get() const { return m_pby; }

private:
    unsigned char* m_pby;
};

// The local address table: the host's addresses, or one entry of 0 (any
// local address) when it has none.
int LocalAddrTable(uint32_t* puAddrs)
{
    const int nAddrs = GetLocalAddrs(puAddrs, kMaxLocalAddrs);
    if (nAddrs > 0) {
        return nAddrs;
    }
    puAddrs[0] = 0;
    return 1;
}

// Listens on one address: the waits of the window, one datagram at a time.
class TListenWindow {
public:
    TListenWindow() : m_uStart(Corvel::Thread::TickCount()) {}

    // The wait for the next datagram: the time left of the window while that
    // is above the shortest wait, the shortest wait while 0 to that is left,
    // and 0 (which the socket turns into its default wait) once it has passed.
    int NextWait() const
    {
        const int64_t iLeft = static_cast<int64_t>(kDiscoveryWindowMs) - Elapsed();
        if (iLeft > kDiscoveryMinWaitMs) {
            return static_cast<int>(iLeft);
        }
        return iLeft >= 0 ? kDiscoveryMinWaitMs : 0;
    }

    bool Exhausted() const { return Elapsed() >= kDiscoveryMaxListenMs; }

private:
    int64_t Elapsed() const { return static_cast<uint32_t>(Corvel::Thread::TickCount() - m_uStart); }

    uint32_t m_uStart;
};

// Receives the next datagram of the window into the buffer; false when the
// listening on this address is over (the window fell silent or ended, or the
// socket is gone). A datagram that cannot be taken (empty, longer than the
// buffer, a failed receive) is skipped and counted in *puSkipped: one bad
// datagram from any host must not hide the devices that answer after it.
bool ReceiveNext(CMultiSocket& tSocket, const TListenWindow& tWindow, unsigned char* pbyBuf, int* pnLen,
                 std::string& strFromIP, unsigned* puSkipped)
{
    for (;;) {
        if (tWindow.Exhausted()) {
            return false;
        }
        uint16_t wFromPort = 0;
        *pnLen = tSocket.RecvPacket(strFromIP, &wFromPort, pbyBuf, static_cast<int>(kDiscoveryBufSize),
                                    tWindow.NextWait());
        if (*pnLen >= 1) {
            return true;
        }
        if (*pnLen != 0 && *pnLen != kRecvFailed) {
            return false;
        }
        ++*puSkipped;
    }
}

// One error-log line per call that skipped datagrams, with their number.
void LogSkipped(unsigned uSkipped)
{
    if (uSkipped > 0) {
        g_tOutTrace.WriteError(__FILE__, __LINE__, TXT_DATAGRAMS_SKIPPED, uSkipped);
    }
}

}  // namespace

int DevSearch(SearchCallBack pfnSearchCallBack, void* pUser)
{
    if (pfnSearchCallBack == nullptr) {
        return 0;
    }
    std::set<std::string> setSeen;
    int iFound = 0;
    unsigned uSkipped = 0;
    uint32_t auAddrs[kMaxLocalAddrs];
    const int nAddrs = LocalAddrTable(auAddrs);
    for (int i = 0; i < nAddrs; ++i) {
        CMultiSocket tSocket;
        TDatagramBuffer tBuf;
        // A socket that failed to open shows in the send.
        tSocket.Open(auAddrs[i]);
        WriteDiscoveryHead(tBuf.Get(), kCmdSearch, kDirRequest, 0, 0);
        if (!tSocket.SendPacket(tSocket.GetDestAddr().c_str(), tSocket.GetDestPort(), tBuf.Get(),
                                static_cast<int>(kDiscoveryHeadSize))) {
            Corvel::Debug::DebugOut(__FILE__, __LINE__, "multiSocket.SendPacket() error");
            continue;
        }
        CXmlParseSTL tDoc;
        TListenWindow tWindow;
        int nLen = 0;
        std::string strFromIP;
        while (ReceiveNext(tSocket, tWindow, tBuf.Get(), &nLen, strFromIP, &uSkipped)) {
            // Replies only: the search's own request, which the broadcast
            // brings back, and other hosts' requests fail the direction test.
            TDiscoveryHead tHead;
            if (!ReadDiscoveryHead(tBuf.Get(), static_cast<size_t>(nLen), &tHead) || tHead.byDirection != kDirReply) {
                continue;
            }
            tDoc.ParseText(DiscoveryText(tBuf.Get(), static_cast<size_t>(nLen)).c_str());
            if (!tDoc.FindByPath("/DvrList/Dvr")) {
                continue;
            }
            const std::string strDevID = tDoc.ReadAttribute("Dev_ID");
            if (setSeen.count(strDevID) != 0) {
                continue;
            }
            if (setSeen.size() >= kMaxSearchDevices) {
                Corvel::Debug::DebugOut(__FILE__, __LINE__, "more than %u devices answer: [%s] dropped",
                                        static_cast<unsigned>(kMaxSearchDevices), strDevID.c_str());
                continue;
            }
            setSeen.insert(strDevID);
            const int iPort = tDoc.ReadAttributeInt("Port", kDefaultDevicePort);
            pfnSearchCallBack(strFromIP.c_str(), iPort, strDevID.c_str(), pUser);
            iFound = 1;
        }
    }
    LogSkipped(uSkipped);
    return iFound;
}

std::string BuildNetParamText(const char* szDevID, int32_t bDhcp, const char* szIP, const char* szSubmask,
                              const char* szGateway)
{
    CXmlParseSTL tDoc;
    tDoc.ParseText(nullptr);
    tDoc.InsertElement("SetNetParam");
    tDoc.WriteAttribute("ID", szDevID != nullptr ? szDevID : "");
    tDoc.WriteAttributeInt("DHCP", bDhcp);
    tDoc.WriteAttribute("IP", szIP != nullptr ? szIP : "");
    tDoc.WriteAttribute("Submask", szSubmask != nullptr ? szSubmask : "");
    tDoc.WriteAttribute("Gateway", szGateway != nullptr ? szGateway : "");
    return tDoc.GetText();
}

int DevSetNetParam(const char* szDevID, int32_t bDhcp, const char* szIP, const char* szSubmask,
                   const char* szGateway)
{
    int iResult = 0;
    unsigned uSkipped = 0;
    uint32_t auAddrs[kMaxLocalAddrs];
    const int nAddrs = LocalAddrTable(auAddrs);
    for (int i = 0; i < nAddrs; ++i) {
        CMultiSocket tSocket;
        TDatagramBuffer tBuf;
        const std::string strText = BuildNetParamText(szDevID, bDhcp, szIP, szSubmask, szGateway);
        tSocket.Open(auAddrs[i]);
        // The length field always counts the whole text; a text too long for
        // the buffer is left out and the header goes alone.
        WriteDiscoveryHead(tBuf.Get(), kCmdSetNetParam, kDirRequest, static_cast<uint32_t>(strText.size() + 1), 0);
        size_t nDatagram = kDiscoveryHeadSize;
        if (kDiscoveryHeadSize + strText.size() + 1 <= kDiscoveryBufSize) {
            memcpy(tBuf.Get() + kDiscoveryHeadSize, strText.c_str(), strText.size() + 1);
            nDatagram += strText.size() + 1;
        }
        if (!tSocket.SendPacket(tSocket.GetDestAddr().c_str(), tSocket.GetDestPort(), tBuf.Get(),
                                static_cast<int>(nDatagram))) {
            Corvel::Debug::DebugOut(__FILE__, __LINE__, "multiSocket.SendPacket() error");
            continue;
        }
        TListenWindow tWindow;
        int nLen = 0;
        std::string strFromIP;
        while (ReceiveNext(tSocket, tWindow, tBuf.Get(), &nLen, strFromIP, &uSkipped)) {
            // Success is a network-parameter reply with result 0. A search
            // reply (also direction 1, result 0) from a search running at the
            // same time is no answer to this request.
            TDiscoveryHead tHead;
            if (ReadDiscoveryHead(tBuf.Get(), static_cast<size_t>(nLen), &tHead) && tHead.byDirection == kDirReply &&
                tHead.uResult == 0 && memcmp(tHead.acCmd, kCmdSetNetParam, 4) == 0) {
                iResult = 1;
            }
        }
    }
    LogSkipped(uSkipped);
    return iResult;
}

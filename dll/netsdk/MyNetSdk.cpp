#include "dll/netsdk/MyNetSdk.h"

#include <string.h>

#include <new>

#include "companion/Pirla.h"
#include "corvel/debug/OutTrace.h"
#include "dll/netsdk/CallbackGuard.h"
#include "dll/netsdk/DllOut.h"
#include "dll/netsdk/NetChannel.h"
#include "dll/netsdk/NetCmd.h"
#include "proto/command/NetMsgHead.h"
#include "proto/media/MediaFormat.h"
#include "xml/XmlParseSTL.h"

thread_local int t_iReadHeldCallbacks = 0;

using Corvel::Thread::TReadGuard;
using Corvel::Thread::TWriteGuard;

#define TRACE_INFO(...) g_tOutTrace.WriteInfo(__FILE__, __LINE__, __VA_ARGS__)

namespace {

// Trace texts (GBK).
// [%s:%d]网络连接成功
#define TXT_CONNECTED "[%s:%d]\xcd\xf8\xc2\xe7\xc1\xac\xbd\xd3\xb3\xc9\xb9\xa6"
// [%s:%d]网络连接断开
#define TXT_DISCONNECTED_PEER "[%s:%d]\xcd\xf8\xc2\xe7\xc1\xac\xbd\xd3\xb6\xcf\xbf\xaa"
// 网络连接断开
#define TXT_DISCONNECTED "\xcd\xf8\xc2\xe7\xc1\xac\xbd\xd3\xb6\xcf\xbf\xaa"
// 客户端登录成功
#define TXT_LOGIN_OK "\xbf\xcd\xbb\xa7\xb6\xcb\xb5\xc7\xc2\xbc\xb3\xc9\xb9\xa6"
// 客户端登录失败
#define TXT_LOGIN_FAILED "\xbf\xcd\xbb\xa7\xb6\xcb\xb5\xc7\xc2\xbc\xca\xa7\xb0\xdc"
// 客户端打开DVR[%s]通道[%d]失败
#define TXT_OPEN_FAILED "\xbf\xcd\xbb\xa7\xb6\xcb\xb4\xf2\xbf\xaa" "DVR[%s]\xcd\xa8\xb5\xc0" "[%d]\xca\xa7\xb0\xdc"
// 客户端打开DVR[%s]通道[%d]成功
#define TXT_OPEN_OK "\xbf\xcd\xbb\xa7\xb6\xcb\xb4\xf2\xbf\xaa" "DVR[%s]\xcd\xa8\xb5\xc0" "[%d]\xb3\xc9\xb9\xa6"

using Kavra::Media::kFrameHeaderSize;
using Kavra::Media::kTagAFrame;
using Kavra::Media::kTagBFrame;
using Kavra::Media::kTagHead;
using Kavra::Media::kTagIFrame;
using Kavra::Media::kTagPFrame;
using Kavra::Proto::kCodeCdsc;
using Kavra::Proto::kCodeDlst;
using Kavra::Proto::kCodeDrcf;
using Kavra::Proto::kCodeDvds;
using Kavra::Proto::kCodeDvlg;
using Kavra::Proto::kCodeLogi;
using Kavra::Proto::kCodeOpen;
using Kavra::Proto::LoadLE32;

// The frame type for the application, or -1 for a tag it does not get.
int32_t FrameType(uint32_t uTag)
{
    switch (uTag) {
    case kTagHead:
        return KAVRA_FRAME_HEAD;
    case kTagAFrame:
        return KAVRA_FRAME_A;
    case kTagIFrame:
        return KAVRA_FRAME_I;
    case kTagBFrame:
    case kTagPFrame:
        return KAVRA_FRAME_BP;
    default:
        return -1;
    }
}

}  // namespace

CNetSdk::CNetSdk()
    : ptTervo(nullptr),
      m_ptRecvBuf(nullptr),
      m_fnMsgCallBack(nullptr),
      m_ptUser(nullptr),
      m_iHandlerDepth(0),
      m_bDestroyPending(false)
{
    HEVENTWND hWnd = g_hEventWnd;
    m_ptRecvBuf = new unsigned char[kRecvBufSize];
    TervoCreate(&ptTervo);
    if (ptTervo == nullptr) {
        // No transport object: there is no manager to be had, as when memory
        // runs out (KAVRA_Init then leaves the library without one).
        delete[] m_ptRecvBuf;
        m_ptRecvBuf = nullptr;
        throw std::bad_alloc();
    }
    ptTervo->SetNotifyWnd(hWnd);
    ptTervo->SetDataCallBack(TERVO_CLASS_DATA, &CNetSdk::OnStreamData, this);
    ptTervo->Start();
}

CNetSdk::~CNetSdk()
{
    {
        TWriteGuard tGuard(m_tRWLock, false);
        for (auto& tEntry : m_mapPlaying) {
            tEntry.second->StopPlay();
        }
        m_mapPlaying.clear();
        m_mapStreamPlaying.clear();
        m_mapChannel.clear();
    }
    ptTervo->Stop();
    TervoDestroy(&ptTervo);
    ptTervo = nullptr;
    // The logins' commands go after the transport: a login command is never
    // open as a channel, so releasing it sends nothing.
    m_mapNetCmd.clear();
    delete[] m_ptRecvBuf;
    m_ptRecvBuf = nullptr;
}

// ---------------------------------------------------------------------------
// Handler scopes: the application may clean up from inside a callback; the
// manager then goes when the outermost handler has returned.

CNetSdk::THandlerScope::THandlerScope(CNetSdk* ptSdk) : m_ptSdk(ptSdk) { ++m_ptSdk->m_iHandlerDepth; }

CNetSdk::THandlerScope::~THandlerScope()
{
    if (--m_ptSdk->m_iHandlerDepth == 0 && m_ptSdk->m_bDestroyPending) {
        delete m_ptSdk;
    }
}

bool CNetSdk::DeferDestroy()
{
    if (m_iHandlerDepth == 0) {
        return false;
    }
    m_bDestroyPending = true;
    return true;
}

void CNetSdk::Notify(int32_t lCode, uint32_t uHandle, intptr_t lValue, int32_t lSize)
{
    if (m_fnMsgCallBack != nullptr && !m_bDestroyPending) {
        m_fnMsgCallBack(lCode, static_cast<int32_t>(uHandle), lValue, lSize, m_ptUser);
    }
}

bool CNetSdk::ReadPeer(uint32_t uHandle, std::string& strAddr, uint16_t& wPort)
{
    char szAddr[64];
    memset(szAddr, 0, sizeof(szAddr));
    wPort = 0;
    if (ptTervo == nullptr || ptTervo->GetPeer(uHandle, szAddr, &wPort) != 0) {
        return false;
    }
    strAddr.assign(szAddr, strnlen(szAddr, sizeof(szAddr)));
    return true;
}

CNetCmdPtr CNetSdk::FindLogin(uint32_t uHandle) const
{
    auto it = m_mapNetCmd.find(uHandle);
    return it != m_mapNetCmd.end() ? it->second : CNetCmdPtr();
}

CNetChannelPtr CNetSdk::FindChannel(uint64_t uKey)
{
    TReadGuard tGuard(m_tRWLock);
    auto it = m_mapChannel.find(uKey);
    return it != m_mapChannel.end() ? it->second : CNetChannelPtr();
}

size_t CNetSdk::CountChannels()
{
    TReadGuard tGuard(m_tRWLock);
    return m_mapChannel.size();
}

size_t CNetSdk::CountPlaying()
{
    TReadGuard tGuard(m_tRWLock);
    return m_mapPlaying.size();
}

// ---------------------------------------------------------------------------
// Login and logout

int32_t CNetSdk::LoginServer(const char* szAddr, unsigned short wPort, const char* szUser, const char* szPassword)
{
    const NET_HANDLE hNet = ptTervo->Connect(szAddr != nullptr ? szAddr : "", wPort, 0);
    if (hNet == INVALID_NET_HANDLE) {
        return 0;
    }
    CNetCmdPtr ptrNetCmd = FindLogin(hNet);
    if (!ptrNetCmd) {
        ptrNetCmd = CreateRelayNetCmd();
        ptrNetCmd->Attach(ptTervo, hNet);
        m_mapNetCmd[hNet] = ptrNetCmd;
    }
    ptrNetCmd->SetAccount(szUser != nullptr ? szUser : "", szPassword != nullptr ? szPassword : "");
    ptrNetCmd->Login();
    return static_cast<int32_t>(hNet);
}

int32_t CNetSdk::LogoutServer(int32_t lLoginID)
{
    const uint32_t uHandle = static_cast<uint32_t>(lLoginID);
    auto itLogin = m_mapNetCmd.find(uHandle);
    if (itLogin != m_mapNetCmd.end()) {
        CNetCmdPtr ptrNetCmd = itLogin->second;
        m_mapNetCmd.erase(itLogin);
        ptrNetCmd->Disconnect();
    }
    {
        TWriteGuard tGuard(m_tRWLock, false);
        for (auto it = m_mapChannel.begin(); it != m_mapChannel.end();) {
            if (static_cast<uint32_t>(it->first >> 32) == uHandle) {
                it = m_mapChannel.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_mapPlaying.begin(); it != m_mapPlaying.end();) {
            if (static_cast<uint32_t>(it->first >> 32) == uHandle) {
                UnindexStream(it->second);
                it = m_mapPlaying.erase(it);
            } else {
                ++it;
            }
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Connection events and server messages

void CNetSdk::OnConnected(uint32_t uHandle)
{
    THandlerScope tScope(this);
    std::string strAddr;
    uint16_t wPort = 0;
    if (ReadPeer(uHandle, strAddr, wPort)) {
        TRACE_INFO(TXT_CONNECTED, strAddr.c_str(), static_cast<int>(wPort));
    }
    Notify(KAVRA_MSG_NETSTATE, uHandle, 1, 0);
    if (m_bDestroyPending) {
        return;
    }
    // Looked up after the callback, which may have logged this login out.
    CNetCmdPtr ptrNetCmd = FindLogin(uHandle);
    if (ptrNetCmd) {
        ptrNetCmd->Login();
    } else {
        ReopenChannels(uHandle);
    }
}

void CNetSdk::OnDisconnected(uint32_t uHandle)
{
    THandlerScope tScope(this);
    std::string strAddr;
    uint16_t wPort = 0;
    if (ReadPeer(uHandle, strAddr, wPort)) {
        TRACE_INFO(TXT_DISCONNECTED_PEER, strAddr.c_str(), static_cast<int>(wPort));
    } else {
        TRACE_INFO(TXT_DISCONNECTED);
    }
    Notify(KAVRA_MSG_NETSTATE, uHandle, 0, 0);
}

void CNetSdk::OnNetMessage()
{
    THandlerScope tScope(this);
    if (ptTervo == nullptr) {
        return;
    }
    for (;;) {
        if (m_bDestroyPending) {
            return;
        }
        NET_HANDLE hNet = INVALID_NET_HANDLE;
        uint32_t uCode = 0;
        uint32_t uParam = 0;
        uint32_t uLength = kRecvBufSize;
        if (ptTervo->Recv(&hNet, &uCode, &uParam, m_ptRecvBuf, &uLength) != 0) {
            return;
        }
        if (uLength > kRecvBufSize) {
            // A transport that reports more than it may write: the message
            // cannot be trusted.
            continue;
        }
        const bool bHasHead = uLength >= kNetMsgHeadSize;
        const TNetMsgHead* ptHead = reinterpret_cast<const TNetMsgHead*>(m_ptRecvBuf);
        // The body as text: up to its first NUL or the end of the message.
        const char* szBody = reinterpret_cast<const char*>(m_ptRecvBuf + kNetMsgHeadSize);
        const size_t uBodyLen = bHasHead ? strnlen(szBody, uLength - kNetMsgHeadSize) : 0;

        switch (uCode) {
        case kCodeLogi: {
            if (!bHasHead) {
                break;
            }
            const uint32_t uChallenge = GetLoginChallenge();
            int32_t iResult = static_cast<int32_t>(LoadLE32(&ptHead->iResult));
            if (LoadLE32(&ptHead->uChallenge) != ExpectedChallengeAnswer(uChallenge)) {
                iResult = -1;
            }
            const std::string strBody(szBody, uBodyLen);
            Notify(KAVRA_MSG_LOGIN, hNet, iResult == 0 ? 1 : 0, 0);
            if (m_bDestroyPending) {
                return;
            }
            if (iResult == 0) {
                ParseDevList(strBody.c_str(), hNet);
                if (m_bDestroyPending) {
                    return;
                }
                TRACE_INFO(TXT_LOGIN_OK);
                ReopenChannels(hNet);
            } else {
                TRACE_INFO(TXT_LOGIN_FAILED);
            }
            break;
        }
        case kCodeOpen: {
            if (!bHasHead) {
                break;
            }
            const int32_t iResult = static_cast<int32_t>(LoadLE32(&ptHead->iResult));
            const std::string strDevID(ptHead->szDevID, strnlen(ptHead->szDevID, sizeof(ptHead->szDevID)));
            Notify(KAVRA_MSG_OPEN, hNet, iResult == 0 ? 1 : 0, 0);
            if (m_bDestroyPending) {
                return;
            }
            if (iResult == 0) {
                TRACE_INFO(TXT_OPEN_OK, strDevID.c_str(), static_cast<int>(uParam));
            } else {
                TRACE_INFO(TXT_OPEN_FAILED, strDevID.c_str(), static_cast<int>(uParam));
            }
            break;
        }
        case kCodeDlst:
            if (bHasHead) {
                const std::string strBody(szBody, uBodyLen);
                ParseDevList(strBody.c_str(), hNet);
            }
            break;
        case kCodeCdsc: {
            CNetCmdPtr ptrNetCmd = FindLogin(hNet);
            if (ptrNetCmd) {
                ptrNetCmd->Disconnect();
            }
            break;
        }
        case kCodeDrcf:
        case kCodeDvlg:
        case kCodeDvds: {
            CNetCmdPtr ptrNetCmd = FindLogin(hNet);
            if (ptrNetCmd) {
                ptrNetCmd->RequestDevList();
            }
            break;
        }
        default:
            break;
        }
    }
}

void CNetSdk::ReopenChannels(uint32_t uHandle)
{
    TReadGuard tGuard(m_tRWLock);
    for (auto& tEntry : m_mapChannel) {
        CNetCmdPtr ptrNetCmd = tEntry.second->GetNetCmd();
        if (ptrNetCmd && ptrNetCmd->IsHandle(uHandle)) {
            ptrNetCmd->ReopenChannel();
        }
    }
}

// ---------------------------------------------------------------------------
// Live view

void CNetSdk::IndexStream(uint64_t uKey, CNetChannel* ptChannel)
{
    UnindexStream(ptChannel);
    CNetCmdPtr ptrNetCmd = ptChannel->GetNetCmd();
    if (!ptrNetCmd) {
        return;
    }
    const uint64_t uStreamKey = MakeChannelKey(ptrNetCmd->GetHandle(), ptrNetCmd->GetChannel());
    if (uStreamKey != uKey && ptrNetCmd->GetHandle() != INVALID_NET_HANDLE) {
        m_mapStreamPlaying[uStreamKey] = ptChannel;
    }
}

void CNetSdk::UnindexStream(CNetChannel* ptChannel)
{
    for (auto it = m_mapStreamPlaying.begin(); it != m_mapStreamPlaying.end();) {
        if (it->second == ptChannel) {
            it = m_mapStreamPlaying.erase(it);
        } else {
            ++it;
        }
    }
}

intptr_t CNetSdk::RealPlay(int32_t lLoginID, int32_t iChannel, int32_t iStream, KAVRA_HWND hWnd,
                           DataCallBack pfnDataCallBack, void* pUser)
{
    TWriteGuard tGuard(m_tRWLock, false);
    const uint64_t uKey = MakeChannelKey(static_cast<uint32_t>(lLoginID), static_cast<uint32_t>(iChannel));
    CNetChannel* ptChannel = nullptr;
    auto itPlaying = m_mapPlaying.find(uKey);
    if (itPlaying != m_mapPlaying.end()) {
        ptChannel = itPlaying->second;
    } else {
        auto itChannel = m_mapChannel.find(uKey);
        if (itChannel == m_mapChannel.end()) {
            return 0;
        }
        ptChannel = itChannel->second.get();
        m_mapPlaying[uKey] = ptChannel;
    }
    ptChannel->StopPlay();
    CNetCmdPtr ptrNetCmd = ptChannel->GetNetCmd();
    if (ptrNetCmd) {
        ptrNetCmd->SetStreamFlag(static_cast<uint8_t>(iStream & 0xFF));
    }
    ptChannel->SetDataCallBack(pfnDataCallBack, pUser);
    IVideoOut* ptVideoOut = ptChannel->GetVideoOut();
    if (ptVideoOut != nullptr) {
        ptVideoOut->SetWindow(static_cast<PIRLA_WINDOW>(hWnd));
    }
    ptChannel->StartPlay();
    IndexStream(uKey, ptChannel);
    return reinterpret_cast<intptr_t>(ptChannel);
}

int32_t CNetSdk::StopRealPlay(intptr_t lRealHandle)
{
    TWriteGuard tGuard(m_tRWLock, false);
    for (auto it = m_mapPlaying.begin(); it != m_mapPlaying.end(); ++it) {
        if (reinterpret_cast<intptr_t>(it->second) == lRealHandle) {
            it->second->StopPlay();
            UnindexStream(it->second);
            m_mapPlaying.erase(it);
            break;
        }
    }
    return 1;
}

int32_t CNetSdk::PlayVolume(intptr_t lRealHandle, int32_t iVolume)
{
    TReadGuard tGuard(m_tRWLock);
    int32_t iResult = 0;
    for (auto& tEntry : m_mapPlaying) {
        IDecodeVideo* ptDecoder = tEntry.second->GetDecoder();
        if (reinterpret_cast<intptr_t>(tEntry.second) == lRealHandle && ptDecoder != nullptr) {
            iResult = ptDecoder->SetVolume(iVolume != 0 ? 100 : 0) == 0 ? 1 : 0;
        }
    }
    return iResult;
}

int32_t CNetSdk::CapturePicture(intptr_t lRealHandle, const char* szFileName)
{
    TReadGuard tGuard(m_tRWLock);
    int32_t iResult = 0;
    if (szFileName == nullptr) {
        return 0;
    }
    for (auto& tEntry : m_mapPlaying) {
        IDecodeVideo* ptDecoder = tEntry.second->GetDecoder();
        if (reinterpret_cast<intptr_t>(tEntry.second) == lRealHandle && ptDecoder != nullptr) {
            iResult = ptDecoder->CaptureImage(szFileName) == 0 ? 1 : 0;
        }
    }
    return iResult;
}

int CNetSdk::OnStreamData(NET_HANDLE hNet, const uint32_t* puStream, const uint32_t* puChannel,
                          const uint32_t* puFrame, uint32_t, const unsigned char* pbyData, uint32_t uLen,
                          void* pContext)
{
    CNetSdk* ptSdk = static_cast<CNetSdk*>(pContext);
    if (ptSdk == nullptr || ptSdk->ptTervo == nullptr || puStream == nullptr || puChannel == nullptr ||
        puFrame == nullptr || (pbyData == nullptr && uLen != 0)) {
        return 0;
    }
    const uint64_t uKey = MakeChannelKey(hNet, *puChannel);
    TReadGuard tGuard(ptSdk->m_tRWLock);
    CNetChannel* ptFound = nullptr;
    auto it = ptSdk->m_mapPlaying.find(uKey);
    if (it != ptSdk->m_mapPlaying.end()) {
        ptFound = it->second;
    } else if (!ptSdk->m_mapStreamPlaying.empty()) {
        // A channel whose DVR streams from a server of its own: its packets
        // come on the channel's own connection.
        auto itStream = ptSdk->m_mapStreamPlaying.find(uKey);
        if (itStream == ptSdk->m_mapStreamPlaying.end()) {
            return 0;
        }
        ptFound = itStream->second;
    } else {
        return 0;
    }
    CNetCmd* ptNetCmd = ptFound->PeekNetCmd();
    if (ptNetCmd == nullptr || !ptNetCmd->IsStream(hNet, *puChannel)) {
        return 0;
    }
    // A head without a decoder makes InputStream give up the read hold to
    // create one, and another thread may then remove the channel: a shared
    // copy keeps it alive for the rest of the call. Every other packet runs
    // under the read hold throughout and needs none.
    CNetChannelPtr ptrKeepAlive;
    if (*puFrame == kTagHead && ptFound->GetDecoder() == nullptr) {
        ptrKeepAlive = ptFound->shared_from_this();
    }
    const uint32_t uKind = *puStream;
    ptFound->InputStream(&uKind, puFrame, pbyData, uLen, tGuard);

    DataCallBack pfnDataCallBack = ptFound->GetDataCallBack();
    const int32_t iType = FrameType(*puFrame);
    if (pfnDataCallBack == nullptr || iType < 0) {
        return 0;
    }
    TReadHeldCallback tCallbackScope;
    if (iType == KAVRA_FRAME_HEAD) {
        pfnDataCallBack(reinterpret_cast<intptr_t>(ptFound), iType, pbyData, uLen, ptFound->GetDataUser());
    } else if (uLen >= kFrameHeaderSize) {
        pfnDataCallBack(reinterpret_cast<intptr_t>(ptFound), iType, pbyData + kFrameHeaderSize,
                        uLen - kFrameHeaderSize, ptFound->GetDataUser());
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Device list

namespace {

// 解析登录的xml失败
#define TXT_DEVLIST_INVALID "\xbd\xe2\xce\xf6\xb5\xc7\xc2\xbc\xb5\xc4" "xml\xca\xa7\xb0\xdc"

// Leaves an entered element at the end of a scope.
class TLeaveGuard {
public:
    TLeaveGuard(CXmlParseSTL& tXml, bool bEntered) : m_tXml(tXml), m_bEntered(bEntered) {}
    ~TLeaveGuard()
    {
        if (m_bEntered) {
            m_tXml.LeaveElement();
        }
    }
    TLeaveGuard(const TLeaveGuard&) = delete;
    TLeaveGuard& operator=(const TLeaveGuard&) = delete;

private:
    CXmlParseSTL& m_tXml;
    bool m_bEntered;
};

void CopyText(char* szField, size_t uFieldSize, const std::string& strText)
{
    const size_t uLen = strText.size() < uFieldSize - 1 ? strText.size() : uFieldSize - 1;
    memcpy(szField, strText.data(), uLen);
}

}  // namespace

void CNetSdk::ParseDevList(const char* szXml, uint32_t uLogin)
{
    CXmlParseSTL tXml;
    tXml.ParseText(szXml != nullptr ? szXml : "");
    if (!tXml.IsValid()) {
        TRACE_INFO(TXT_DEVLIST_INVALID);
        return;
    }
    if (tXml.FindNextElement("DvrList")) {
        TLeaveGuard tLeaveList(tXml, tXml.EnterElement());
        while (tXml.FindNextElement("Dvr")) {
            if (!tXml.HasAttribute("Mobile")) {
                continue;
            }
            std::string strDevID;
            std::string strStreamAddr;
            uint32_t uDevice = 0;
            uint16_t wStreamPort = 0;
            if (tXml.HasAttribute("EncoderID")) {
                strDevID = tXml.ReadAttribute("DeviceID");
                uDevice = static_cast<uint32_t>(tXml.ReadAttributeInt("EncoderID", 0));
                strStreamAddr = tXml.ReadAttribute("StreamAddr");
                wStreamPort = static_cast<uint16_t>(tXml.ReadAttributeInt("StreamPort", 0));
            } else if (tXml.HasAttribute("DevIdx")) {
                strDevID = tXml.ReadAttribute("Name");
                uDevice = static_cast<uint32_t>(tXml.ReadAttributeInt("DevIdx", 0));
            }
            TLeaveGuard tLeaveDvr(tXml, tXml.EnterElement());
            if (!tXml.FindNextElement("Channel")) {
                continue;
            }
            TLeaveGuard tLeaveChannel(tXml, tXml.EnterElement());
            while (tXml.FindNextElement("Item")) {
                const uint32_t uChannel =
                    (uDevice << 8) | static_cast<uint32_t>(tXml.ReadAttributeInt("Value", 0));
                if (tXml.ReadAttributeInt("SM", 0) == 0) {
                    continue;
                }
                ParseDevItem(uLogin, uChannel, strDevID, strStreamAddr, wStreamPort, tXml.ReadAttribute("Caption"));
                if (m_bDestroyPending) {
                    return;
                }
            }
        }
    }
    if (!m_bDestroyPending) {
        Notify(KAVRA_MSG_DEVLIST_END, uLogin, 0, 0);
    }
}

void CNetSdk::ParseDevItem(uint32_t uLogin, uint32_t uChannel, const std::string& strDevID,
                           const std::string& strStreamAddr, uint16_t wStreamPort, const std::string& strCaption)
{
    const uint64_t uKey = MakeChannelKey(uLogin, uChannel);
    TReadGuard tGuard(m_tRWLock);
    auto itChannel = m_mapChannel.find(uKey);
    if (itChannel != m_mapChannel.end()) {
        CNetCmdPtr ptrNetCmd = itChannel->second->GetNetCmd();
        if (ptrNetCmd) {
            ptrNetCmd->SetDevice(strDevID, uChannel);
            if (!strStreamAddr.empty()) {
                ptrNetCmd->SetServer(strStreamAddr, wStreamPort, nullptr);
            }
        }
    } else {
        CNetCmdPtr ptrLogin = FindLogin(uLogin);
        if (!ptrLogin) {
            return;  // logged out meanwhile: no channel, no report
        }
        CNetChannelPtr ptrChannel(new CNetChannel());
        IVideoOut* ptVideoOut = nullptr;
        PirlaCreateVideoOut(&ptVideoOut);
        ptrChannel->SetVideoOut(ptVideoOut);
        CNetCmdPtr ptrNetCmd = ptrLogin->Clone();
        ptrNetCmd->SetDevice(strDevID, uChannel);
        if (!strStreamAddr.empty()) {
            ptrNetCmd->SetServer(strStreamAddr, wStreamPort, nullptr);
        }
        ptrChannel->SetNetCmd(ptrNetCmd);
        TWriteGuard tWriteGuard(m_tRWLock, tGuard.IsLocked());
        m_mapChannel.insert(std::make_pair(uKey, ptrChannel));
    }
    if (m_fnMsgCallBack != nullptr) {
        KAVRA_CHANNEL_INFO tInfo;
        memset(&tInfo, 0, sizeof(tInfo));
        tInfo.uChannel = uChannel;
        CopyText(tInfo.szCaption, sizeof(tInfo.szCaption), strCaption);
        CopyText(tInfo.szDevID, sizeof(tInfo.szDevID), strDevID);
        TReadHeldCallback tCallbackScope;
        Notify(KAVRA_MSG_CHANNEL, uLogin, reinterpret_cast<intptr_t>(&tInfo), static_cast<int32_t>(sizeof(tInfo)));
    }
}

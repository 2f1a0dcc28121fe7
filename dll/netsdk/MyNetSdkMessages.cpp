// SPDX-License-Identifier: Apache-2.0
// Connection events and server messages, handled on the event window's
// thread.
#include "dll/netsdk/MyNetSdk.h"

#include <string.h>

#include <chrono>

#include "corvel/thread/Thread.h"
#include "dll/netsdk/NetChannel.h"
#include "dll/netsdk/NetCmd.h"
#include "dll/netsdk/Trace.h"
#include "proto/command/NetMsgHead.h"

using Corvel::Thread::TReadGuard;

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

using Kavra::Proto::kCodeCdsc;
using Kavra::Proto::kCodeDlst;
using Kavra::Proto::kCodeDrcf;
using Kavra::Proto::kCodeDvds;
using Kavra::Proto::kCodeDvlg;
using Kavra::Proto::kCodeLogi;
using Kavra::Proto::kCodeOpen;
using Kavra::Proto::LoadLE32;

}  // namespace

void CNetSdk::OnConnected(uint32_t uHandle)
{
    THandlerScope tScope(this);
    std::string strAddr;
    uint16_t wPort = 0;
    if (ReadPeer(uHandle, strAddr, wPort)) {
        KAVRA_TRACE_INFO(kNetSdkTraceUnit, TXT_CONNECTED, strAddr.c_str(), static_cast<int>(wPort));
    }
    if (!Notify(KAVRA_MSG_NETSTATE, uHandle, 1, 0)) {
        return;
    }
    // Looked up after the callback, which may have logged this login out.
    CNetCmdPtr ptrNetCmd = FindLogin(uHandle);
    m_mapBusyLogin.erase(uHandle);  // a new connection: its own busy answers
    if (ptrNetCmd) {
        ForgetDevListRequest(uHandle);  // a reply to it cannot come on the new connection
        ptrNetCmd->Login();
    } else {
        ReopenChannels(uHandle, CurrentOpenSerial());
    }
}

void CNetSdk::OnDisconnected(uint32_t uHandle)
{
    THandlerScope tScope(this);
    std::string strAddr;
    uint16_t wPort = 0;
    if (ReadPeer(uHandle, strAddr, wPort)) {
        KAVRA_TRACE_INFO(kNetSdkTraceUnit, TXT_DISCONNECTED_PEER, strAddr.c_str(), static_cast<int>(wPort));
    } else {
        KAVRA_TRACE_INFO(kNetSdkTraceUnit, TXT_DISCONNECTED);
    }
    ForgetDevListRequest(uHandle);
    m_mapBusyLogin.erase(uHandle);
    Notify(KAVRA_MSG_NETSTATE, uHandle, 0, 0);
}

bool CNetSdk::RetryBusyLogin(uint32_t uHandle)
{
    if (!FindLogin(uHandle)) {
        return false;
    }
    TBusyLogin& tBusy = m_mapBusyLogin[uHandle];
    if (tBusy.uAttempts >= kBusyRetries) {
        m_mapBusyLogin.erase(uHandle);
        return false;
    }
    if (!m_ptrLoginRetry) {
        m_ptrLoginRetry.reset(new CLoginRetryTimer(m_hNotifyWnd));
    }
    ++tBusy.uAttempts;
    tBusy.uSerial = ++m_uBusySerial;
    m_uJitter = m_uJitter * 1664525u + 1013904223u;
    const uint32_t uDelayMs = BusyRetryDelayMs(tBusy.uAttempts, m_uJitter >> 8);
    KAVRA_TRACE_INFO(kNetSdkTraceUnit, "relay busy: login again in %u ms (%u of %u)", uDelayMs, tBusy.uAttempts,
                     kBusyRetries);
    m_ptrLoginRetry->Schedule(uHandle, tBusy.uSerial, uDelayMs);
    return true;
}

void CNetSdk::OnLoginRetry(uint32_t uHandle, uint32_t uSerial)
{
    THandlerScope tScope(this);
    auto it = m_mapBusyLogin.find(uHandle);
    if (it == m_mapBusyLogin.end() || it->second.uSerial != uSerial) {
        return;  // the connection went or came up again meanwhile, or the login ended
    }
    CNetCmdPtr ptrNetCmd = FindLogin(uHandle);
    if (ptrNetCmd) {
        ptrNetCmd->Login();
    }
}

void CNetSdk::RequestDevList(uint32_t uLogin)
{
    CNetCmdPtr ptrNetCmd = FindLogin(uLogin);
    if (!ptrNetCmd) {
        return;
    }
    auto it = m_mapDevListRequest.find(uLogin);
    if (it != m_mapDevListRequest.end()) {
        if (Corvel::Thread::TickCount() - it->second.uSentMs < kDevListReplyTimeoutMs) {
            it->second.bAgain = true;  // the reply to come is asked for again
            return;
        }
        m_mapDevListRequest.erase(it);  // no reply in time: lost
    }
    if (ptrNetCmd->RequestDevList() == 0) {
        m_mapDevListRequest[uLogin] = TDevListRequest{Corvel::Thread::TickCount(), false};
    }
}

void CNetSdk::OnDevListReply(uint32_t uLogin)
{
    auto it = m_mapDevListRequest.find(uLogin);
    if (it == m_mapDevListRequest.end()) {
        return;
    }
    const bool bAgain = it->second.bAgain;
    m_mapDevListRequest.erase(it);
    if (bAgain) {
        RequestDevList(uLogin);
    }
}

void CNetSdk::OnNetMessage()
{
    THandlerScope tScope(this);
    if (ptTervo == nullptr) {
        return;
    }
    const std::chrono::steady_clock::time_point tEnd =
        std::chrono::steady_clock::now() + std::chrono::microseconds(kDispatchBudgetUs);
    bool bTaken = false;
    bool bMayDefer = true;
    for (;;) {
        if (!IsLive()) {
            return;
        }
        if (bMayDefer && bTaken && std::chrono::steady_clock::now() >= tEnd) {
            // The rest waits for the next dispatch, which the event posted
            // again makes sure of (the transport announces nothing new while
            // its queue was never found empty). When the window refuses the
            // post, this call goes on until the queue is empty, so that the
            // transport announces the next message itself.
            if (PostEventMessage(m_hNotifyWnd, WM_TERVO_MESSAGE, 0, 0) != 0) {
                return;
            }
            bMayDefer = false;
        }
        NET_HANDLE hNet = INVALID_NET_HANDLE;
        uint32_t uCode = 0;
        uint32_t uParam = 0;
        uint32_t uLength = kRecvBufSize;
        if (ptTervo->Recv(&hNet, &uCode, &uParam, m_ptRecvBuf, &uLength) != 0) {
            return;
        }
        bTaken = true;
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
            // "Busy" carries no answer to the challenge (no refusal does) and
            // grants nothing: the login goes again after a while.
            if (iResult == kLoginResultBusy && RetryBusyLogin(hNet)) {
                break;
            }
            m_mapBusyLogin.erase(hNet);
            if (LoadLE32(&ptHead->uChallenge) != ExpectedChallengeAnswer(uChallenge)) {
                iResult = -1;
            }
            const std::string strBody(szBody, uBodyLen);
            // Channels that the application opens from the callbacks of this
            // reply send their "OPEN" then: the reopening after the list
            // leaves them out, so every open channel gets one per reply.
            const uint64_t uOpenedBefore = CurrentOpenSerial();
            // A login reply starts the login afresh: a device-list request of
            // the one before is not waited for.
            ForgetDevListRequest(hNet);
            if (!Notify(KAVRA_MSG_LOGIN, hNet, iResult == 0 ? 1 : 0, 0)) {
                return;
            }
            if (iResult == 0) {
                ParseDevList(strBody.c_str(), hNet);
                if (!IsLive()) {
                    return;
                }
                KAVRA_TRACE_INFO(kNetSdkTraceUnit, TXT_LOGIN_OK);
                ReopenChannels(hNet, uOpenedBefore);
            } else {
                KAVRA_TRACE_INFO(kNetSdkTraceUnit, TXT_LOGIN_FAILED);
            }
            break;
        }
        case kCodeOpen: {
            if (!bHasHead) {
                break;
            }
            const int32_t iResult = static_cast<int32_t>(LoadLE32(&ptHead->iResult));
            const std::string strDevID(ptHead->szDevID, strnlen(ptHead->szDevID, sizeof(ptHead->szDevID)));
            if (!Notify(KAVRA_MSG_OPEN, hNet, iResult == 0 ? 1 : 0, 0)) {
                return;
            }
            if (iResult == 0) {
                KAVRA_TRACE_INFO(kNetSdkTraceUnit, TXT_OPEN_OK, strDevID.c_str(), static_cast<int>(uParam));
            } else {
                KAVRA_TRACE_INFO(kNetSdkTraceUnit, TXT_OPEN_FAILED, strDevID.c_str(), static_cast<int>(uParam));
            }
            break;
        }
        case kCodeDlst:
            if (bHasHead) {
                const std::string strBody(szBody, uBodyLen);
                ParseDevList(strBody.c_str(), hNet);
                if (!IsLive()) {
                    return;
                }
            }
            OnDevListReply(hNet);
            break;
        case kCodeCdsc: {
            CNetCmdPtr ptrNetCmd = FindLogin(hNet);
            if (ptrNetCmd) {
                ptrNetCmd->Disconnect();
                ForgetDevListRequest(hNet);
            }
            break;
        }
        case kCodeDrcf:
        case kCodeDvlg:
        case kCodeDvds:
            RequestDevList(hNet);
            break;
        default:
            break;
        }
    }
}

void CNetSdk::ReopenChannels(uint32_t uHandle, uint64_t uOpenedBefore)
{
    TReadGuard tGuard(m_tRWLock);
    for (auto& tEntry : m_mapChannel) {
        CNetCmdPtr ptrNetCmd = tEntry.second->GetNetCmd();
        if (ptrNetCmd && ptrNetCmd->IsHandle(uHandle) && ptrNetCmd->GetOpenSerial() <= uOpenedBefore) {
            ptrNetCmd->ReopenChannel();
        }
    }
}

// SPDX-License-Identifier: Apache-2.0
// The manager's life cycle: the transport object, handler scopes (the
// application may clean up from inside a callback), the message callback and
// the registries' look-ups. Logins, server messages, live view and the device
// list are in MyNetSdkLogin.cpp, MyNetSdkMessages.cpp, MyNetSdkLiveView.cpp
// and MyNetSdkDevList.cpp.
#include "dll/netsdk/MyNetSdk.h"

#include <string.h>

#include <new>

#include "dll/netsdk/CallbackGuard.h"
#include "dll/netsdk/DllOut.h"
#include "dll/netsdk/NetChannel.h"
#include "dll/netsdk/NetCmd.h"
#include "proto/wire/WireFormat.h"

static_assert(kRecvBufSize >= Kavra::Proto::Wire::kDefaultMaxPayload,
              "every message the transport accepts fits the receive buffer");

thread_local int t_iReadHeldCallbacks = 0;

using Corvel::Thread::TReadGuard;
using Corvel::Thread::TWriteGuard;

CNetSdk::CNetSdk()
    : ptTervo(nullptr),
      m_hNotifyWnd(nullptr),
      m_ptRecvBuf(nullptr),
      m_fnMsgCallBack(nullptr),
      m_ptUser(nullptr),
      m_iHandlerDepth(0),
      m_bDestroyPending(false)
{
    // The retries' jitter differs between processes and managers.
    m_uJitter = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    HEVENTWND hWnd = g_hEventWnd;
    m_hNotifyWnd = hWnd;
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
    m_ptrLoginRetry.reset();  // no retry is posted once it is gone
    {
        TWriteGuard tGuard(m_tRWLock, false);
        for (auto& tEntry : m_mapPlaying) {
            tEntry.second->StopPlay();
        }
        m_mapPlaying.clear();
        m_mapStreamPlaying.clear();
        m_mapChannel.clear();
        m_mapChannelCount.clear();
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

bool CNetSdk::Notify(int32_t lCode, uint32_t uHandle, intptr_t lValue, int32_t lSize)
{
    if (m_fnMsgCallBack != nullptr && IsLive()) {
        m_fnMsgCallBack(lCode, static_cast<int32_t>(uHandle), lValue, lSize, m_ptUser);
    }
    return IsLive();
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

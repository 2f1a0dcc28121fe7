// SPDX-License-Identifier: Apache-2.0
// The exported functions, the library's process-wide state and the event
// window's procedure. The POSIX-only exports are in DllOut_posix.cpp.
#include "dll/netsdk/DllOut.h"

#include <new>

#include "dll/netsdk/CallbackGuard.h"
#include "dll/netsdk/DevSearch.h"
#include "dll/netsdk/MyNetSdk.h"
#include "dll/netsdk/NetCmd.h"
#include "dll/netsdk/TlsSetting.h"
#include "dll/netsdk/Trace.h"
#include "dll/netsdk/VideoWindow.h"
#include "include/KavraSdk.h"

HEVENTWND g_hEventWnd = nullptr;
// Null before the first KAVRA_Init, after the last KAVRA_Cleanup and when its allocation failed,
// so each user tests it first.
CNetSdk* g_ptNetSdk = nullptr;
// KAVRA_Init calls not yet matched by KAVRA_Cleanup; only the cleanup that finds 1 or less tears
// down.
int32_t g_iInitCount = 0;

#define TRACE_INFO(...) KAVRA_TRACE_INFO("DllOut.cpp", __VA_ARGS__)

namespace {

// The password never reaches a log: its place in the entry shows this mask.
const char* const kPasswordMask = "******";

// Texts from the application may be null; the log shows them as "(null)".
const char* Text(const char* szText) { return szText != nullptr ? szText : "(null)"; }

}  // namespace

intptr_t EventWndProc(HEVENTWND hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam)
{
    switch (uMsg) {
    case WM_TERVO_CONNECTED:
        if (g_ptNetSdk != nullptr) {
            g_ptNetSdk->OnConnected(static_cast<uint32_t>(wParam));
        }
        return 0;
    case WM_TERVO_DISCONNECTED:
        if (g_ptNetSdk != nullptr) {
            g_ptNetSdk->OnDisconnected(static_cast<uint32_t>(wParam));
        }
        return 0;
    case WM_TERVO_MESSAGE:
        if (g_ptNetSdk != nullptr) {
            g_ptNetSdk->OnNetMessage();
        }
        return 0;
    case WM_KAVRA_LOGIN_RETRY:
        if (g_ptNetSdk != nullptr) {
            g_ptNetSdk->OnLoginRetry(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
        }
        return 0;
    case WM_KAVRA_DESTROY:
        PostQuitEvent(0);
        return 0;
    case WM_KAVRA_QUERYENDSESSION:
        return 1;
    default:
        return DefEventWndProc(hWnd, uMsg, wParam, lParam);
    }
}

extern "C" {

KAVRA_API int32_t KAVRA_CALL KAVRA_Init(void)
{
    TRACE_INFO("KAVRA_Init()");
    // Window and manager are each created only when absent, so a repeated call keeps the existing
    // ones and just fills in what an earlier call failed to create.
    if (g_hEventWnd == nullptr) {
        g_hEventWnd = CreateEventWnd();
    }
    if (g_ptNetSdk == nullptr) {
        try {
            g_ptNetSdk = new CNetSdk();
        } catch (const std::bad_alloc&) {
            // Without memory for the manager the library answers as if it
            // had none; a later KAVRA_Init tries again.
            g_ptNetSdk = nullptr;
        }
    }
    // Counted even when the manager could not be created, so every call, which returns 1 in either
    // case, is to be paired with a KAVRA_Cleanup.
    ++g_iInitCount;
    return 1;
}

KAVRA_API void KAVRA_CALL KAVRA_Cleanup(void)
{
    TRACE_INFO("KAVRA_Cleanup()");
    // Tested before the count is touched: a refused call releases nothing, and the application
    // still owes its cleanup.
    if (InReadHeldCallback()) {
        // From a callback made under the manager's read hold the teardown
        // would wait for this thread's own hold: refused.
        return;
    }
    const int32_t iCount = g_iInitCount;
    g_iInitCount = iCount - 1;
    // With two inits the first cleanup takes the count from 2 to 1 and returns here; the second
    // finds 1 and goes on to the teardown.
    if (iCount > 1) {
        return;
    }
    // A surplus cleanup has just taken the count from 0 to -1; resetting it lets the next
    // KAVRA_Init start from 1 again.
    g_iInitCount = 0;
    if (g_ptNetSdk != nullptr) {
        CNetSdk* ptNetSdk = g_ptNetSdk;
        // Cleared before the destruction, so that an export or window message arriving meanwhile
        // sees no manager instead of one being destroyed.
        g_ptNetSdk = nullptr;
        // From inside the manager's own callback the manager goes when its
        // handler has returned.
        if (!ptNetSdk->DeferDestroy()) {
            delete ptNetSdk;
        }
    }
    if (g_hEventWnd != nullptr) {
        PostEventMessage(g_hEventWnd, WM_KAVRA_CLOSE, 0, 0);
        g_hEventWnd = nullptr;
    }
}

KAVRA_API int32_t KAVRA_CALL KAVRA_SetMsgCallBack(MsgCallBack pfnMsgCallBack, void* pUser)
{
    TRACE_INFO("KAVRA_SetMsgCallBack(0x%p, 0x%p)", reinterpret_cast<void*>(pfnMsgCallBack), pUser);
    if (g_ptNetSdk == nullptr) {
        return 0;
    }
    g_ptNetSdk->SetMsgCallBack(pfnMsgCallBack, pUser);
    return 1;
}

KAVRA_API int32_t KAVRA_CALL KAVRA_Login(const char* szAddr, uint16_t wPort, const char* szUser,
                                         const char* szPassword)
{
    if (g_ptNetSdk == nullptr) {
        return 0;
    }
    const int32_t lLoginID = g_ptNetSdk->LoginServer(szAddr, wPort, szUser, szPassword);
    // Traced after the call so that the entry can carry the resulting id; an attempt without a
    // manager returns earlier and leaves no entry.
    TRACE_INFO("KAVRA_Login(%s, %d, %s, %s)==>id: %ld", Text(szAddr), static_cast<int>(wPort), Text(szUser),
               kPasswordMask, static_cast<long>(lLoginID));
    return lLoginID;
}

KAVRA_API int32_t KAVRA_CALL KAVRA_Logout(int32_t lLoginID)
{
    TRACE_INFO("KAVRA_Logout(%ld)", static_cast<long>(lLoginID));
    // Refused with 0 inside a read-held callback, where waiting for the write hold would never
    // end.
    if (g_ptNetSdk == nullptr || InReadHeldCallback()) {
        return 0;
    }
    return g_ptNetSdk->LogoutServer(lLoginID);
}

KAVRA_API intptr_t KAVRA_CALL KAVRA_RealPlay(int32_t lLoginID, int32_t iChannel, int32_t iStream, KAVRA_HWND hWnd,
                                             DataCallBack pfnDataCallBack, void* pUser)
{
    if (g_ptNetSdk == nullptr) {
        return 0;
    }
    // A refused call yields handle 0 but still reaches the trace, unlike a call without a manager.
    const intptr_t lRealHandle = InReadHeldCallback()
        ? 0
        : g_ptNetSdk->RealPlay(lLoginID, iChannel, iStream, hWnd, pfnDataCallBack, pUser);
    // The handle is cut to 32 bits for the log only; the caller gets the full intptr_t.
    TRACE_INFO("KAVRA_RealPlay(%ld, %d, %d, 0x%x, 0x%p, 0x%p)==>id: %ld", static_cast<long>(lLoginID),
               static_cast<int>(iChannel), static_cast<int>(iStream), WindowLogValue(hWnd),
               reinterpret_cast<void*>(pfnDataCallBack), pUser, static_cast<long>(static_cast<int32_t>(lRealHandle)));
    return lRealHandle;
}

KAVRA_API int32_t KAVRA_CALL KAVRA_StopRealPlay(intptr_t lRealHandle)
{
    TRACE_INFO("KAVRA_StopRealPlay(%ld)", static_cast<long>(static_cast<int32_t>(lRealHandle)));
    // Without a manager nothing is left playing, so the stop counts as done and returns 1. This
    // test comes before the callback test, which answers 0 because the stream does still exist.
    if (g_ptNetSdk == nullptr) {
        return 1;
    }
    if (InReadHeldCallback()) {
        return 0;
    }
    return g_ptNetSdk->StopRealPlay(lRealHandle);
}

KAVRA_API int32_t KAVRA_CALL KAVRA_Volume(intptr_t lRealHandle, int32_t iVolume)
{
    TRACE_INFO("KAVRA_Volume(%ld, %d)", static_cast<long>(static_cast<int32_t>(lRealHandle)), static_cast<int>(iVolume));
    if (g_ptNetSdk == nullptr) {
        return 0;
    }
    return g_ptNetSdk->PlayVolume(lRealHandle, iVolume);
}

KAVRA_API int32_t KAVRA_CALL KAVRA_CaptureImg(intptr_t lRealHandle, const char* szFileName)
{
    TRACE_INFO("KAVRA_CaptureImg(%ld, %s)", static_cast<long>(static_cast<int32_t>(lRealHandle)), Text(szFileName));
    if (g_ptNetSdk == nullptr) {
        return 0;
    }
    // The name goes on unchanged: Text replaces a null only in the log, so the manager receives
    // the null itself.
    return g_ptNetSdk->CapturePicture(lRealHandle, szFileName);
}

KAVRA_API int32_t KAVRA_CALL KAVRA_DevSearch(SearchCallBack pfnSearchCallBack, void* pUser)
{
    TRACE_INFO("KAVRA_DevSearch(0x%p, 0x%p)", reinterpret_cast<void*>(pfnSearchCallBack), pUser);
    // Needs no manager and so works before KAVRA_Init. It blocks the caller while listening, about
    // ten seconds with two local addresses, and the callbacks run on this thread before it
    // returns.
    return DevSearch(pfnSearchCallBack, pUser);
}

KAVRA_API int32_t KAVRA_CALL KAVRA_DevSetNetParam(const char* szDevID, int32_t bDhcp, const char* szIP,
                                                  const char* szSubmask, const char* szGateway)
{
    TRACE_INFO("KAVRA_DevSetNetParam(szDevID=%s, bDhcp=%d, szIP=%s, szSubmask=%s, szGateway=%s)", Text(szDevID),
               static_cast<int>(bDhcp), Text(szIP), Text(szSubmask), Text(szGateway));
    // Also independent of the manager. A null text is logged as "(null)" but sent to the device as
    // an empty attribute.
    return DevSetNetParam(szDevID, bDhcp, szIP, szSubmask, szGateway);
}

KAVRA_API void KAVRA_CALL KAVRA_SetChallengeKey(uint32_t uKey)
{
    // The entry leaves the key out on purpose of its text: only the fact of the call is logged.
    TRACE_INFO("KAVRA_SetChallengeKey()");
    SetChallengeKey(uKey);
}

KAVRA_API int32_t KAVRA_CALL KAVRA_SetTls(int32_t iMode, const char* szCaFile)
{
    const int32_t iResult = SetTlsSetting(iMode, szCaFile) ? 1 : 0;
    TRACE_INFO("KAVRA_SetTls(%d, %s)==>%d", static_cast<int>(iMode), Text(szCaFile), static_cast<int>(iResult));
    return iResult;
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// The event window on Windows: a message-only window (parent HWND_MESSAGE)
// of the class "KavraSdkWindowEmbedClass", made on the thread that calls
// KAVRA_Init. The transport is handed the window's event sink, whose post is
// PostMessageA to the window; the messages are handled when that thread
// dispatches its messages (its own message loop, or KAVRA_DispatchEvents).
#include <windows.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "corvel/debug/Assert.h"
#include "dll/netsdk/EventWnd.h"

namespace {

const char kWndClassName[] = "KavraSdkWindowEmbedClass";
const char kWndName[] = "KavraSdkWindowEmbed";

// Process exit code when the window class cannot be registered.
const int kExitNoWindowClass = -1;
// Messages one KAVRA_DispatchEvents call dispatches at most, so that a handler
// that posts again and again cannot keep one call going for ever.
const int kMaxDispatchPerCall = 10000;
// Posted to the window at the start of a dispatch: the messages before it are
// what waited then, and the dispatch ends there (what handlers post meanwhile
// waits for the next one, as on POSIX). Private to the window class; one that
// an aborted dispatch leaves behind goes to DefWindowProcA.
const UINT WM_KAVRA_DISPATCH_MARK = WM_USER + 0x100;

struct TWin32EventWnd : public TEventSink {
    HWND hWnd = nullptr;
    uint32_t uOwner = 0;
    // A "messages wait" event that is posted and not yet handled stands for
    // any number: its handler takes every message that waits. So the thread's
    // message queue (bounded by the system) never fills with them.
    std::atomic<bool> bMessagePending{false};
};

// Every window that exists, in order of creation.
std::mutex g_tWndListMutex;
std::vector<TWin32EventWnd*> g_vecWnds;

int PostToWindow(TEventSink* ptSink, uint32_t uMsg, uintptr_t wParam, intptr_t lParam)
{
    TWin32EventWnd* ptWnd = static_cast<TWin32EventWnd*>(ptSink);
    if (uMsg == WM_TERVO_MESSAGE && ptWnd->bMessagePending.exchange(true)) {
        return 1;
    }
    if (!::PostMessageA(ptWnd->hWnd, uMsg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam))) {
        if (uMsg == WM_TERVO_MESSAGE) {
            ptWnd->bMessagePending.store(false);
        }
        return 0;
    }
    return 1;
}

TWin32EventWnd* WndOf(HWND hWnd)
{
    return reinterpret_cast<TWin32EventWnd*>(::GetWindowLongPtrA(hWnd, GWLP_USERDATA));
}

LRESULT CALLBACK Win32EventWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    TWin32EventWnd* ptWnd = WndOf(hWnd);
    if (ptWnd == nullptr) {
        // Messages of the window's creation, before it is ours.
        return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
    if (uMsg == WM_TERVO_MESSAGE) {
        ptWnd->bMessagePending.store(false);
    }
    return static_cast<LRESULT>(
        EventWndProc(ptWnd, static_cast<uint32_t>(uMsg), static_cast<uintptr_t>(wParam), static_cast<intptr_t>(lParam)));
}

// The class is registered once per process and stays registered.
bool RegisterWndClass()
{
    static std::once_flag s_tOnce;
    static bool s_bRegistered = false;
    std::call_once(s_tOnce, []() {
        WNDCLASSA tClass;
        ZeroMemory(&tClass, sizeof(tClass));
        tClass.style = 0;
        tClass.lpfnWndProc = &Win32EventWndProc;
        tClass.lpszClassName = kWndClassName;
        const ATOM theWndAtom = ::RegisterClassA(&tClass);
        s_bRegistered = theWndAtom != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        if (!s_bRegistered) {
            CORVEL_ASSERT_TEXT(theWndAtom != 0, "theWndAtom != NULL");
        }
    });
    return s_bRegistered;
}

}  // namespace

HEVENTWND CreateEventWnd()
{
    if (!RegisterWndClass()) {
        exit(kExitNoWindowClass);
    }
    TWin32EventWnd* ptWnd = new (std::nothrow) TWin32EventWnd;
    if (ptWnd == nullptr) {
        return nullptr;
    }
    ptWnd->pfnPost = &PostToWindow;
    ptWnd->uOwner = static_cast<uint32_t>(::GetCurrentThreadId());
    ptWnd->hWnd = ::CreateWindowExA(0, kWndClassName, kWndName, WS_POPUP, 0, 0, 1, 1, HWND_MESSAGE, nullptr,
                                    nullptr, nullptr);
    if (ptWnd->hWnd == nullptr) {
        delete ptWnd;
        return nullptr;
    }
    ::SetWindowLongPtrA(ptWnd->hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(ptWnd));
    std::lock_guard<std::mutex> tGuard(g_tWndListMutex);
    g_vecWnds.push_back(ptWnd);
    return ptWnd;
}

intptr_t DefEventWndProc(HEVENTWND hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam)
{
    if (hWnd == nullptr) {
        return 0;
    }
    TWin32EventWnd* ptWnd = static_cast<TWin32EventWnd*>(hWnd);
    const LRESULT lResult = ::DefWindowProcA(ptWnd->hWnd, uMsg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
    if (uMsg == WM_NCDESTROY) {
        // The window's last message: the sink goes with it.
        ::SetWindowLongPtrA(ptWnd->hWnd, GWLP_USERDATA, 0);
        {
            std::lock_guard<std::mutex> tGuard(g_tWndListMutex);
            g_vecWnds.erase(std::remove(g_vecWnds.begin(), g_vecWnds.end(), ptWnd), g_vecWnds.end());
        }
        delete ptWnd;
    }
    return static_cast<intptr_t>(lResult);
}

void PostQuitEvent(int iExitCode) { ::PostQuitMessage(iExitCode); }

// No descriptor on Windows: the window's messages arrive in its thread's
// message queue.
int GetEventWndFd(HEVENTWND) { return -1; }

uint32_t GetEventWndThread(HEVENTWND hWnd)
{
    return hWnd != nullptr ? static_cast<TWin32EventWnd*>(hWnd)->uOwner : 0;
}

int CountEventWnds()
{
    std::lock_guard<std::mutex> tGuard(g_tWndListMutex);
    return static_cast<int>(g_vecWnds.size());
}

namespace {

bool IsEventWnd(HWND hWnd)
{
    std::lock_guard<std::mutex> tGuard(g_tWndListMutex);
    for (TWin32EventWnd* ptWnd : g_vecWnds) {
        if (ptWnd->hWnd == hWnd) {
            return true;
        }
    }
    return false;
}

// The newest event window of the thread, null when it has none.
HWND NewestEventWndOf(uint32_t uThread)
{
    std::lock_guard<std::mutex> tGuard(g_tWndListMutex);
    HWND hNewest = nullptr;
    for (TWin32EventWnd* ptWnd : g_vecWnds) {
        if (ptWnd->uOwner == uThread) {
            hNewest = ptWnd->hWnd;
        }
    }
    return hNewest;
}

}  // namespace

int DispatchEventWnds(int iTimeoutMs)
{
    static thread_local int s_iDepth = 0;
    if (s_iDepth > 0) {
        return 0;
    }
    struct TDepth {
        TDepth() { ++s_iDepth; }
        ~TDepth() { --s_iDepth; }
    } tDepth;
    const HWND hMarkWnd = NewestEventWndOf(static_cast<uint32_t>(::GetCurrentThreadId()));
    if (hMarkWnd == nullptr) {
        return -1;
    }
    // A quit message is the application's: it is taken out for the time of
    // the call (so that it neither ends the wait nor hides the messages
    // behind it) and put back at the end, also one that the window's
    // destruction posts meanwhile.
    MSG tMsg;
    bool bQuit = false;
    int iQuitCode = 0;
    if (::PeekMessageA(&tMsg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        bQuit = true;
        iQuitCode = static_cast<int>(tMsg.wParam);
    }
    if (iTimeoutMs != 0 && !::PeekMessageA(&tMsg, nullptr, 0, 0, PM_NOREMOVE)) {
        ::MsgWaitForMultipleObjectsEx(0, nullptr, iTimeoutMs < 0 ? INFINITE : static_cast<DWORD>(iTimeoutMs),
                                      QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    static thread_local WPARAM s_uMark = 0;
    const WPARAM uMark = ++s_uMark;
    // Without room for the mark (a full queue) the dispatch runs to the bound.
    ::PostMessageA(hMarkWnd, WM_KAVRA_DISPATCH_MARK, uMark, 0);
    int iDone = 0;
    for (int i = 0; i < kMaxDispatchPerCall && ::PeekMessageA(&tMsg, nullptr, 0, 0, PM_REMOVE); ++i) {
        if (tMsg.message == WM_QUIT) {
            bQuit = true;
            iQuitCode = static_cast<int>(tMsg.wParam);
            continue;
        }
        if (tMsg.message == WM_KAVRA_DISPATCH_MARK && tMsg.hwnd == hMarkWnd) {
            if (tMsg.wParam == uMark) {
                break;  // everything that waited at the start is done
            }
            continue;  // left behind by an earlier dispatch
        }
        const bool bOurs = IsEventWnd(tMsg.hwnd);
        ::TranslateMessage(&tMsg);
        ::DispatchMessageA(&tMsg);
        if (bOurs) {
            ++iDone;
        }
    }
    if (bQuit) {
        ::PostQuitMessage(iQuitCode);
    }
    return iDone;
}

// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <new>

#include "corvel/thread/Event.h"

namespace Corvel {
namespace Thread {

// An auto-reset event of the system (CreateEventA) with its counts kept
// beside it. SetEvent on an event that is already signalled changes nothing,
// so two Sets that come before either of two counted waiters has reached its
// wait would wake only one: the counts say how many releases are owed, and a
// waiter that takes one while more are owed signals the event again for the
// next.
struct TAutoEvent {
    CRITICAL_SECTION tSection;
    HANDLE hEvent;
    int iWaiters;   // threads counted as waiting and not yet released
    int iReleases;  // releases handed out and not yet taken
    bool bSignalled;
};

HEVENT CreateAutoEvent()
{
    TAutoEvent* ptEvent = new (std::nothrow) TAutoEvent;
    if (ptEvent == nullptr) {
        return nullptr;
    }
    ptEvent->hEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (ptEvent->hEvent == nullptr) {
        const DWORD dwError = ::GetLastError();
        delete ptEvent;
        ::SetLastError(dwError);
        return nullptr;
    }
    ::InitializeCriticalSection(&ptEvent->tSection);
    ptEvent->iWaiters = 0;
    ptEvent->iReleases = 0;
    ptEvent->bSignalled = false;
    return ptEvent;
}

bool SetAutoEvent(HEVENT hEvent)
{
    if (hEvent == nullptr) {
        return false;
    }
    bool bOk = true;
    ::EnterCriticalSection(&hEvent->tSection);
    if (hEvent->iWaiters > 0) {
        --hEvent->iWaiters;
        ++hEvent->iReleases;
        bOk = ::SetEvent(hEvent->hEvent) != FALSE;
    } else {
        hEvent->bSignalled = true;
    }
    ::LeaveCriticalSection(&hEvent->tSection);
    return bOk;
}

bool BeginWaitAutoEvent(HEVENT hEvent)
{
    if (hEvent == nullptr) {
        return true;
    }
    bool bPassed = false;
    ::EnterCriticalSection(&hEvent->tSection);
    if (hEvent->bSignalled) {
        hEvent->bSignalled = false;
        bPassed = true;
    } else {
        ++hEvent->iWaiters;
    }
    ::LeaveCriticalSection(&hEvent->tSection);
    return bPassed;
}

void EndWaitAutoEvent(HEVENT hEvent, bool bPassed)
{
    if (hEvent == nullptr || bPassed) {
        return;
    }
    for (;;) {
        ::WaitForSingleObject(hEvent->hEvent, INFINITE);
        ::EnterCriticalSection(&hEvent->tSection);
        if (hEvent->iReleases > 0) {
            --hEvent->iReleases;
            if (hEvent->iReleases > 0) {
                ::SetEvent(hEvent->hEvent);  // more owed than the event could hold
            }
            ::LeaveCriticalSection(&hEvent->tSection);
            return;
        }
        ::LeaveCriticalSection(&hEvent->tSection);
    }
}

bool WaitAutoEvent(HEVENT hEvent)
{
    if (hEvent == nullptr) {
        return false;
    }
    EndWaitAutoEvent(hEvent, BeginWaitAutoEvent(hEvent));
    return true;
}

bool CloseAutoEvent(HEVENT hEvent)
{
    if (hEvent == nullptr) {
        return false;
    }
    const bool bOk = ::CloseHandle(hEvent->hEvent) != FALSE;
    ::DeleteCriticalSection(&hEvent->tSection);
    delete hEvent;
    return bOk;
}

bool IsAutoEventSignalled(HEVENT hEvent)
{
    if (hEvent == nullptr) {
        return false;
    }
    ::EnterCriticalSection(&hEvent->tSection);
    const bool bSignalled = hEvent->bSignalled;
    ::LeaveCriticalSection(&hEvent->tSection);
    return bSignalled;
}

}  // namespace Thread
}  // namespace Corvel

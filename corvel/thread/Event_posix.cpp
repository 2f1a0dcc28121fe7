// SPDX-License-Identifier: Apache-2.0
#include <pthread.h>

#include <new>

#include "corvel/thread/Event.h"

namespace Corvel {
namespace Thread {

// Each Set releases exactly one thread that is waiting at that moment (as
// many Sets, as many wake-ups); with nobody waiting the event stays signalled
// and the next Wait passes and resets it.
struct TAutoEvent {
    pthread_mutex_t tMutex;
    pthread_cond_t tCond;
    int iWaiters;   // threads inside Wait not yet released
    int iReleases;  // releases handed out and not yet taken
    bool bSignalled;
};

HEVENT CreateAutoEvent()
{
    TAutoEvent* ptEvent = new (std::nothrow) TAutoEvent;
    if (ptEvent == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&ptEvent->tMutex, nullptr) != 0) {
        delete ptEvent;
        return nullptr;
    }
    if (pthread_cond_init(&ptEvent->tCond, nullptr) != 0) {
        pthread_mutex_destroy(&ptEvent->tMutex);
        delete ptEvent;
        return nullptr;
    }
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
    pthread_mutex_lock(&hEvent->tMutex);
    if (hEvent->iWaiters > 0) {
        --hEvent->iWaiters;
        ++hEvent->iReleases;
        pthread_cond_signal(&hEvent->tCond);
    } else {
        hEvent->bSignalled = true;
    }
    pthread_mutex_unlock(&hEvent->tMutex);
    return true;
}

bool BeginWaitAutoEvent(HEVENT hEvent)
{
    if (hEvent == nullptr) {
        return true;
    }
    bool bPassed = false;
    pthread_mutex_lock(&hEvent->tMutex);
    if (hEvent->bSignalled) {
        hEvent->bSignalled = false;
        bPassed = true;
    } else {
        ++hEvent->iWaiters;
    }
    pthread_mutex_unlock(&hEvent->tMutex);
    return bPassed;
}

void EndWaitAutoEvent(HEVENT hEvent, bool bPassed)
{
    if (hEvent == nullptr || bPassed) {
        return;
    }
    pthread_mutex_lock(&hEvent->tMutex);
    while (hEvent->iReleases == 0) {
        pthread_cond_wait(&hEvent->tCond, &hEvent->tMutex);
    }
    --hEvent->iReleases;
    pthread_mutex_unlock(&hEvent->tMutex);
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
    pthread_cond_destroy(&hEvent->tCond);
    pthread_mutex_destroy(&hEvent->tMutex);
    delete hEvent;
    return true;
}

bool IsAutoEventSignalled(HEVENT hEvent)
{
    if (hEvent == nullptr) {
        return false;
    }
    pthread_mutex_lock(&hEvent->tMutex);
    bool bSignalled = hEvent->bSignalled;
    pthread_mutex_unlock(&hEvent->tMutex);
    return bSignalled;
}

}  // namespace Thread
}  // namespace Corvel

// SPDX-License-Identifier: Apache-2.0
#include <pthread.h>

#include <atomic>
#include <new>

#include "corvel/thread/Lock.h"

namespace Corvel {
namespace Thread {

struct TCritSec {
    pthread_mutex_t tMutex;
    std::atomic<bool> bHeld;  // for IsLocked: set by the owner, read by anyone
    int iDepth;               // nesting of the owner's holds; only the owner touches it
};

TCSLock::TCSLock() : m_pCritSec(new TCritSec)
{
    pthread_mutexattr_t tAttr;
    pthread_mutexattr_init(&tAttr);
    pthread_mutexattr_settype(&tAttr, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&m_pCritSec->tMutex, &tAttr) != 0) {
        // The destructor does not run after a throwing constructor, so everything is released
        // here.
        pthread_mutexattr_destroy(&tAttr);
        delete m_pCritSec;
        m_pCritSec = nullptr;
        throw std::bad_alloc();
    }
    pthread_mutexattr_destroy(&tAttr);
    m_pCritSec->bHeld.store(false, std::memory_order_relaxed);
    m_pCritSec->iDepth = 0;
}

TCSLock::~TCSLock()
{
    if (m_pCritSec != nullptr) {
        pthread_mutex_destroy(&m_pCritSec->tMutex);
        delete m_pCritSec;
        m_pCritSec = nullptr;
    }
}

void TCSLock::Lock()
{
    pthread_mutex_lock(&m_pCritSec->tMutex);
    // Only the outermost hold sets the flag: two Locks take iDepth from 0 to 2, and bHeld changes
    // on the first.
    if (m_pCritSec->iDepth++ == 0) {
        m_pCritSec->bHeld.store(true, std::memory_order_relaxed);
    }
}

void TCSLock::Unlock()
{
    // Must precede the mutex release: afterwards another owner may be changing both fields.
    if (--m_pCritSec->iDepth == 0) {
        m_pCritSec->bHeld.store(false, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&m_pCritSec->tMutex);
}

bool TCSLock::IsLocked() { return m_pCritSec->bHeld.load(std::memory_order_relaxed); }

}  // namespace Thread
}  // namespace Corvel

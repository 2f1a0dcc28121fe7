#include <pthread.h>

#include <atomic>
#include <new>

#include "corvel/thread/Lock.h"

namespace Corvel {
namespace Thread {

struct TCritSec {
    pthread_mutex_t tMutex;
    std::atomic<int> iLockCount;  // holds, nested ones included
};

TCSLock::TCSLock() : m_pCritSec(new TCritSec)
{
    pthread_mutexattr_t tAttr;
    pthread_mutexattr_init(&tAttr);
    pthread_mutexattr_settype(&tAttr, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&m_pCritSec->tMutex, &tAttr) != 0) {
        pthread_mutexattr_destroy(&tAttr);
        delete m_pCritSec;
        m_pCritSec = nullptr;
        throw std::bad_alloc();
    }
    pthread_mutexattr_destroy(&tAttr);
    m_pCritSec->iLockCount.store(0, std::memory_order_relaxed);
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
    m_pCritSec->iLockCount.fetch_add(1, std::memory_order_relaxed);
}

void TCSLock::Unlock()
{
    m_pCritSec->iLockCount.fetch_sub(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&m_pCritSec->tMutex);
}

bool TCSLock::IsLocked() { return m_pCritSec->iLockCount.load(std::memory_order_relaxed) > 0; }

}  // namespace Thread
}  // namespace Corvel

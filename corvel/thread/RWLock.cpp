// SPDX-License-Identifier: Apache-2.0
#include "corvel/thread/RWLock.h"

#include "corvel/debug/Assert.h"
#include "corvel/thread/Thread.h"

namespace Corvel {
namespace Thread {

// 同一线程同时使用读写锁，请更改代码逻辑或采用其它锁
#define RWLOCK_SAME_THREAD_TEXT                                                                             \
    "!\"\xcd\xac\xd2\xbb\xcf\xdf\xb3\xcc\xcd\xac\xca\xb1\xca\xb9\xd3\xc3\xb6\xc1\xd0\xb4\xcb\xf8\xa3\xac\xc7" \
    "\xeb\xb8\xfc\xb8\xc4\xb4\xfa\xc2\xeb\xc2\xdf\xbc\xad\xbb\xf2\xb2\xc9\xd3\xc3\xc6\xe4\xcb\xfc\xcb\xf8\""

TRWLock::TRWLock() : m_iRWCount(0), m_dwWriterId(0), m_iHolderCount(0) {}

TRWLock::~TRWLock() {}

bool TRWLock::IsWriterThread() const
{
    return m_iHolderCount > 0 && m_dwWriterId == CurrentThreadId();
}

void TRWLock::ReadLock()
{
    TLockGuard tGuard(m_tLock);
    if (m_dwWriterId == CurrentThreadId() && m_iHolderCount > 0) {
        CORVEL_ASSERT_TEXT(false, RWLOCK_SAME_THREAD_TEXT);
        // Waiting here would wait for this thread's own release. The caller
        // already has exclusive access: count the hold as one more level of
        // its write hold, which the matching ReadUnlock gives back.
        ++m_iHolderCount;
        return;
    }
    while (m_iRWCount < 0) {
        m_tCond.Wait(m_tLock);
    }
    CORVEL_ASSERT(m_iHolderCount == 0);
    ++m_iRWCount;
}

void TRWLock::ReadUnlock()
{
    TLockGuard tGuard(m_tLock);
    if (m_dwWriterId == CurrentThreadId() && m_iHolderCount > 0) {
        // The release of a read hold that the write holder took (see ReadLock).
        if (--m_iHolderCount == 0) {
            m_iRWCount = 0;
            m_tCond.NotifyAll();
        }
        return;
    }
    --m_iRWCount;
    // Every read release signals a sleeper; with nobody asleep there is no one
    // to tell, and leaving the event unsignalled only spares the next sleeper a
    // pass that would find the lock as it left it.
    if (m_tCond.GetWaitCount() > 0) {
        m_tCond.Notify();
    }
}

void TRWLock::WriteLock()
{
    TLockGuard tGuard(m_tLock);
    const uint32_t dwSelf = CurrentThreadId();
    if (m_dwWriterId == dwSelf && m_iHolderCount > 0) {
        CORVEL_ASSERT(m_iRWCount == -1);
        ++m_iHolderCount;
        return;
    }
    while (m_iRWCount != 0) {
        m_tCond.Wait(m_tLock);
    }
    m_iRWCount = -1;
    // The writer's id is stored before the depth becomes visible: a thread
    // that tests "am I the writer" without the lock must never pair the new
    // depth with the id of an earlier writer (which is not cleared on
    // release), or a former writer would read without a hold.
    m_dwWriterId = dwSelf;
    ++m_iHolderCount;
}

void TRWLock::WriteUnlock()
{
    TLockGuard tGuard(m_tLock);
    if (--m_iHolderCount == 0) {
        CORVEL_ASSERT(m_iRWCount == -1);
        m_iRWCount = 0;
        m_tCond.NotifyAll();
    }
}

int TRWLock::GetRWCount()
{
    TLockGuard tGuard(m_tLock);
    return m_iRWCount;
}

int TRWLock::GetHolderCount()
{
    TLockGuard tGuard(m_tLock);
    return m_iHolderCount;
}

int TRWLock::GetSleepCount()
{
    TLockGuard tGuard(m_tLock);
    return m_tCond.GetWaitCount();
}

TReadGuard::TReadGuard(TRWLock& tLock) : m_pLock(&tLock), m_bLocked(!tLock.IsWriterThread())
{
    if (m_bLocked) {
        m_pLock->ReadLock();
    }
}

TReadGuard::~TReadGuard()
{
    if (m_bLocked) {
        m_pLock->ReadUnlock();
    }
}

TWriteGuard::TWriteGuard(TRWLock& tLock, bool bUpgrade) : m_bUpgrade(bUpgrade), m_pLock(&tLock)
{
    if (m_bUpgrade) {
        m_pLock->ReadUnlock();
    }
    m_pLock->WriteLock();
}

TWriteGuard::~TWriteGuard()
{
    m_pLock->WriteUnlock();
    if (m_bUpgrade) {
        m_pLock->ReadLock();
    }
}

}  // namespace Thread
}  // namespace Corvel

// SPDX-License-Identifier: Apache-2.0
#include "corvel/thread/Cond.h"

#include "corvel/debug/Assert.h"

namespace Corvel {
namespace Thread {

TCond::TCond() : m_hNotifyEvnt(nullptr), m_iWaitCount(0)
{
    m_hNotifyEvnt = CreateAutoEvent();
    CORVEL_ASSERT(m_hNotifyEvnt != NULL);
}

TCond::~TCond()
{
    bool bRet = CloseAutoEvent(m_hNotifyEvnt);
    CORVEL_ASSERT_TEXT(bRet, "bRet == TRUE");
}

void TCond::Wait(TLock& tLock)
{
    ++m_iWaitCount;
    // Counted as a waiter of the event before the lock goes, so that a Notify
    // made between the release and the wait still wakes this thread.
    const bool bPassed = BeginWaitAutoEvent(m_hNotifyEvnt);
    tLock.Unlock();
    EndWaitAutoEvent(m_hNotifyEvnt, bPassed);
    tLock.Lock();
    --m_iWaitCount;
}

void TCond::Notify()
{
    bool bRet = SetAutoEvent(m_hNotifyEvnt);
    CORVEL_ASSERT_TEXT(bRet, "bRet == TRUE");
}

void TCond::NotifyAll()
{
    const int iCount = m_iWaitCount;
    for (int i = 0; i < iCount; ++i) {
        bool bRet = SetAutoEvent(m_hNotifyEvnt);
        CORVEL_ASSERT_TEXT(bRet, "bRet == TRUE");
    }
}

}  // namespace Thread
}  // namespace Corvel

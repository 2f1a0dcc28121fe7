/* SPDX-License-Identifier: Apache-2.0 */
// Reader-writer lock whose writer may nest, with its scoped guards.
//
// Read holds are counted, not owned: a thread may take several. The write hold
// is re-entrant for its thread. Readers get in whenever no writer holds the
// lock, also while writers sleep. A thread that holds a read hold upgrades
// through TWriteGuard with upgrade set; a thread that holds the write hold
// enters reading code through TReadGuard, which then takes nothing.
#ifndef CORVEL_THREAD_RWLOCK_H
#define CORVEL_THREAD_RWLOCK_H

#include <stdint.h>

#include <atomic>

#include <boost/noncopyable.hpp>

#include "corvel/thread/Cond.h"
#include "corvel/thread/Lock.h"

namespace Corvel {
namespace Thread {

class TRWLock : private boost::noncopyable {
public:
    TRWLock();
    ~TRWLock();

    void ReadLock();
    void ReadUnlock();
    void WriteLock();
    void WriteUnlock();

    // True when the calling thread holds the write hold. Only the calling
    // thread itself can make this true, so it needs no lock.
    bool IsWriterThread() const;

    // State, for diagnostics and tests.
    int GetRWCount();
    int GetHolderCount();
    int GetSleepCount();

private:
    TCSLock m_tLock;
    TCond m_tCond;
    int m_iRWCount;
    // Written under m_tLock; read without it by TReadGuard's writer test.
    std::atomic<uint32_t> m_dwWriterId;
    std::atomic<int> m_iHolderCount;
};

class TReadGuard : private boost::noncopyable {
public:
    explicit TReadGuard(TRWLock& tLock);
    ~TReadGuard();

    TRWLock& GetLock() { return *m_pLock; }
    bool IsLocked() const { return m_bLocked; }

private:
    TRWLock* m_pLock;
    bool m_bLocked;
};

class TWriteGuard : private boost::noncopyable {
public:
    // bUpgrade: the calling thread holds a read hold (through its own
    // TReadGuard) and gives it up for the write hold; the destructor takes it
    // back. Between the two, other writers may run.
    TWriteGuard(TRWLock& tLock, bool bUpgrade);
    ~TWriteGuard();

private:
    bool m_bUpgrade;
    TRWLock* m_pLock;
};

}  // namespace Thread
}  // namespace Corvel

#endif

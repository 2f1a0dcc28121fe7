/* SPDX-License-Identifier: Apache-2.0 */
// The lock interface, the critical-section lock and the scoped lock guard.
#ifndef CORVEL_THREAD_LOCK_H
#define CORVEL_THREAD_LOCK_H

#include <boost/noncopyable.hpp>

namespace Corvel {
namespace Thread {

class TLock : private boost::noncopyable {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool IsLocked() = 0;

protected:
    TLock() {}
    ~TLock() {}
};

struct TCritSec;  // the platform's critical section

// Recursive lock: the owning thread may take it again and releases it as often.
class TCSLock : public TLock {
public:
    TCSLock();
    ~TCSLock();
    void Lock() override;
    void Unlock() override;
    bool IsLocked() override;

private:
    TCritSec* m_pCritSec;
};

class TLockGuard : private boost::noncopyable {
public:
    explicit TLockGuard(TLock& tLock) : m_pLock(&tLock) { m_pLock->Lock(); }
    ~TLockGuard() { m_pLock->Unlock(); }

private:
    TLock* m_pLock;
};

}  // namespace Thread
}  // namespace Corvel

#endif

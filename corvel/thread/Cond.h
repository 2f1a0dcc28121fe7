/* SPDX-License-Identifier: Apache-2.0 */
// A condition built on one auto-reset event. Wait gives up the caller's lock
// while it sleeps; a return says only that the state may have changed, so
// every caller tests its condition again in a loop.
#ifndef CORVEL_THREAD_COND_H
#define CORVEL_THREAD_COND_H

#include <boost/noncopyable.hpp>

#include "corvel/thread/Event.h"
#include "corvel/thread/Lock.h"

namespace Corvel {
namespace Thread {

class TCond : private boost::noncopyable {
public:
    TCond();
    ~TCond();

    // The caller holds tLock; returns with it held.
    void Wait(TLock& tLock);
    // Wakes one sleeper, or lets the next Wait pass.
    void Notify();
    // Signals once for every thread counted as waiting.
    void NotifyAll();

    int GetWaitCount() const { return m_iWaitCount; }
    bool IsSignalled() const { return IsAutoEventSignalled(m_hNotifyEvnt); }

private:
    HEVENT m_hNotifyEvnt;
    int m_iWaitCount;
};

}  // namespace Thread
}  // namespace Corvel

#endif

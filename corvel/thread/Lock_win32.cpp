// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <new>

#include "corvel/thread/Lock.h"

namespace Corvel {
namespace Thread {

struct TCritSec {
    CRITICAL_SECTION tSection;
};

TCSLock::TCSLock() : m_pCritSec(new TCritSec)
{
    ::InitializeCriticalSection(&m_pCritSec->tSection);
}

TCSLock::~TCSLock()
{
    if (m_pCritSec != nullptr) {
        ::DeleteCriticalSection(&m_pCritSec->tSection);
        delete m_pCritSec;
        m_pCritSec = nullptr;
    }
}

void TCSLock::Lock() { ::EnterCriticalSection(&m_pCritSec->tSection); }

void TCSLock::Unlock() { ::LeaveCriticalSection(&m_pCritSec->tSection); }

// The lock-count field changed its meaning between Windows versions (a count
// from -1 before Windows Server 2003 SP1, a bit field after): the recursion
// count, which every version keeps for the owner, tells whether it is held.
bool TCSLock::IsLocked()
{
    return *static_cast<volatile LONG*>(&m_pCritSec->tSection.RecursionCount) > 0;
}

}  // namespace Thread
}  // namespace Corvel

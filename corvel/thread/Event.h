/* SPDX-License-Identifier: Apache-2.0 */
// Auto-reset event: Set wakes one waiter, or stays signalled until the next
// Wait passes; a passing Wait resets it.
#ifndef CORVEL_THREAD_EVENT_H
#define CORVEL_THREAD_EVENT_H

namespace Corvel {
namespace Thread {

struct TAutoEvent;
typedef TAutoEvent* HEVENT;

// Unsignalled event, or null when none could be made.
HEVENT CreateAutoEvent();
bool SetAutoEvent(HEVENT hEvent);
// Waits without a time limit.
bool WaitAutoEvent(HEVENT hEvent);
// A wait in two steps, for a caller that must count itself as waiting before it
// releases a lock of its own: a Set that comes after BeginWait and before
// EndWait is not lost. BeginWait returns true when the event was signalled and
// has been taken (EndWait then returns at once).
bool BeginWaitAutoEvent(HEVENT hEvent);
void EndWaitAutoEvent(HEVENT hEvent, bool bPassed);
bool CloseAutoEvent(HEVENT hEvent);
// Whether the event is signalled now (for diagnostics and tests).
bool IsAutoEventSignalled(HEVENT hEvent);

}  // namespace Thread
}  // namespace Corvel

#endif

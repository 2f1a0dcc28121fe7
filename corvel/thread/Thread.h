/* SPDX-License-Identifier: Apache-2.0 */
// Thread identity, the thread's last OS error code, and sleeping.
#ifndef CORVEL_THREAD_THREAD_H
#define CORVEL_THREAD_THREAD_H

#include <stdint.h>

namespace Corvel {
namespace Thread {

// Id of the calling thread (the kernel's thread id on POSIX).
uint32_t CurrentThreadId();
// The calling thread's last OS error code (errno on POSIX).
int LastErrorCode();
void SetLastErrorCode(int iCode);
void SleepMs(uint32_t uMs);
// Milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t TickCount();
// Id of the process.
uint32_t CurrentProcessId();

}  // namespace Thread
}  // namespace Corvel

#endif

// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include "corvel/thread/Thread.h"

namespace Corvel {
namespace Thread {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }

int LastErrorCode() { return static_cast<int>(::GetLastError()); }

void SetLastErrorCode(int iCode) { ::SetLastError(static_cast<DWORD>(iCode)); }

void SleepMs(uint32_t uMs) { ::Sleep(uMs); }

uint32_t TickCount() { return static_cast<uint32_t>(::GetTickCount()); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

}  // namespace Thread
}  // namespace Corvel

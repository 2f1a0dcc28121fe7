// SPDX-License-Identifier: Apache-2.0
// The exports that only POSIX has: the application's event loop polls the
// event window's descriptor and dispatches what waits (include/KavraSdk.h).
#include "dll/netsdk/DllOut.h"
#include "include/KavraSdk.h"

extern "C" {

KAVRA_API int KAVRA_CALL KAVRA_GetEventFd(void) { return GetEventWndFd(g_hEventWnd); }

KAVRA_API int KAVRA_CALL KAVRA_DispatchEvents(int iTimeoutMs) { return DispatchEventWnds(iTimeoutMs); }

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// The library's entry point on Windows, and the dispatch export for programs
// without a message loop of their own (include/KavraSdk.h).
#include <windows.h>

#include "dll/netsdk/DllOut.h"
#include "include/KavraSdk.h"

extern "C" {

KAVRA_API int KAVRA_CALL KAVRA_DispatchEvents(int iTimeoutMs) { return DispatchEventWnds(iTimeoutMs); }

// At process attach the module asks for no thread attach and detach calls;
// nothing else happens here (the trace log object is built by static
// initialisation, before this runs).
BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        ::DisableThreadLibraryCalls(hInstance);
    }
    return TRUE;
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// The same first steps from C++: the header's declarations link as C
// functions, and its static_asserts hold for a C++ compiler.
#include <cstdio>

#include "KavraSdk.h"

int main()
{
    int iFailures = 0;
    if (KAVRA_Init() != 1) {
        std::puts("FAILED: KAVRA_Init returns 1");
        ++iFailures;
    }
    if (KAVRA_GetEventFd() < 0) {
        std::puts("FAILED: KAVRA_GetEventFd gives a descriptor");
        ++iFailures;
    }
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);
    if (KAVRA_GetEventFd() != -1) {
        std::puts("FAILED: the queue closes after KAVRA_Cleanup");
        ++iFailures;
    }
    std::puts(iFailures == 0 ? "consumer (C++): all checks passed" : "consumer (C++): checks failed");
    return iFailures == 0 ? 0 : 1;
}

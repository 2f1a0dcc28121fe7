// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <thread>

#include "tervo/src/Platform.h"

namespace Tervo {

// Counts the set bits of the process affinity mask, clearing the lowest each round (binary 1011
// takes three); without a mask it takes the hardware count, at least 1.
uint32_t UsableProcessorCount()
{
    DWORD_PTR uProcess = 0;
    DWORD_PTR uSystem = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &uProcess, &uSystem) && uProcess != 0) {
        uint32_t uCount = 0;
        for (; uProcess != 0; uProcess &= uProcess - 1) {
            ++uCount;
        }
        return uCount;
    }
    const unsigned uCount = std::thread::hardware_concurrency();
    return uCount > 0 ? uCount : 1;
}

}  // namespace Tervo

// SPDX-License-Identifier: Apache-2.0
#include "tervo/src/Platform.h"

#include <sched.h>

#include <thread>

namespace Tervo {

// Counts the processors in the calling thread's affinity mask; if that query fails or finds none,
// it takes the hardware thread count, or 1 when unknown.
uint32_t UsableProcessorCount()
{
    cpu_set_t tSet;
    CPU_ZERO(&tSet);
    if (sched_getaffinity(0, sizeof(tSet), &tSet) == 0) {
        const int iCount = CPU_COUNT(&tSet);
        if (iCount > 0) {
            return static_cast<uint32_t>(iCount);
        }
    }
    const unsigned uCount = std::thread::hardware_concurrency();
    return uCount > 0 ? uCount : 1;
}

}  // namespace Tervo

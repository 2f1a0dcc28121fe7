/* SPDX-License-Identifier: Apache-2.0 */
// The SDK tests' wait: dispatches the SDK's events on this thread until a
// condition holds or the time is up.
#ifndef KAVRA_TESTS_SITE_SDKPUMP_H
#define KAVRA_TESTS_SITE_SDKPUMP_H

#include <chrono>
#include <functional>

#include "include/KavraSdk.h"

namespace sitetest {

inline bool Pump(const std::function<bool()>& fnPred, int iTimeoutMs = 30000)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!fnPred()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        KAVRA_DispatchEvents(20);
    }
    return true;
}

}  // namespace sitetest

#endif

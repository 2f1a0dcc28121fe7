// SPDX-License-Identifier: Apache-2.0
// The relay's configuration reader on any text: start, "check" and every
// reload go through it. Whatever the file, the answer is a configuration or
// one line of error that quotes no more than a short prefix of the file, and
// never a crash, a stack overflow or an unbounded allocation.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "relay/Config.h"

using namespace Kavra::Relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t uSize)
{
    const std::string strText(reinterpret_cast<const char*>(pbyData), uSize);
    std::string strError;
    const TRelayConfigPtr ptrConfig = ParseConfigText(strText, "fuzz.toml", "/nonexistent", strError);
    if (!ptrConfig) {
        // One line: FILE:LINE: FIELD: what; names and parser texts are cut.
        if (strError.empty() || strError.find('\n') != std::string::npos || strError.size() > 1024) {
            __builtin_trap();
        }
        return 0;
    }
    std::string strWhy;
    if (!CheckServesClients(*ptrConfig, strWhy) && strWhy.empty()) {
        __builtin_trap();
    }
    // What the server looks up for every login and request.
    for (const TAccountConfig& tAccount : ptrConfig->vecAccounts) {
        if (ptrConfig->FindAccount(tAccount.strUser) == nullptr) {
            __builtin_trap();
        }
        for (const TDvrConfig& tDvr : ptrConfig->vecDvrs) {
            (void)ptrConfig->Grants(tAccount, tDvr.strId);
        }
    }
    for (const TDvrConfig& tDvr : ptrConfig->vecDvrs) {
        if (ptrConfig->FindDvr(tDvr.strId) != &tDvr || ptrConfig->FindDvrByNumber(tDvr.uNumber) != &tDvr) {
            __builtin_trap();
        }
    }
    return 0;
}

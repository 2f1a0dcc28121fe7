// SPDX-License-Identifier: Apache-2.0
#include "corvel/debug/FormatString.h"

#include <stdio.h>
#include <string.h>

namespace Corvel {

namespace {
// Formats into a fixed stack buffer and returns a copy of it, which is what limits the length of a
// result.
const size_t kBufferSize = 600;  // 599 characters and the NUL
}

std::string FormatStringV(const char* szFormat, va_list tArgs)
{
    char szBuffer[kBufferSize];
    // The zero fill leaves an empty text when a null format skips the formatting.
    memset(szBuffer, 0, sizeof(szBuffer));
    if (szFormat != nullptr) {
        vsnprintf(szBuffer, sizeof(szBuffer), szFormat, tArgs);
    }
    return std::string(szBuffer);
}

std::string FormatString(const char* szFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, szFormat);
    std::string strText = FormatStringV(szFormat, tArgs);
    va_end(tArgs);
    return strText;
}

}  // namespace Corvel

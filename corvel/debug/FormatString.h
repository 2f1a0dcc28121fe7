/* SPDX-License-Identifier: Apache-2.0 */
#ifndef CORVEL_DEBUG_FORMATSTRING_H
#define CORVEL_DEBUG_FORMATSTRING_H

#include <stdarg.h>

#include <string>

#include "corvel/Compiler.h"

namespace Corvel {

// printf-style formatting into a text of at most 599 characters; longer
// output is cut at 599.
std::string FormatString(const char* szFormat, ...) CORVEL_PRINTF(1, 2);
std::string FormatStringV(const char* szFormat, va_list tArgs) CORVEL_PRINTF(1, 0);

}  // namespace Corvel

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// What the trace log asks of the platform (OutTrace_posix.cpp; a Windows
// build implements the same in OutTrace_win32.cpp). Internal to the utility
// library.
#ifndef CORVEL_DEBUG_OUTTRACEPLATFORM_H
#define CORVEL_DEBUG_OUTTRACEPLATFORM_H

#include <stdint.h>

#include <string>

namespace Corvel {
namespace Debug {

// The log directory fixed at build time, ending with a separator.
const char* BuildLogDir();

// The "[Time]" line of an entry for the current local time.
std::string CurrentTimeLine();

// Opens the file (creating it when missing, never creating the directory),
// appends both pieces at its end and returns the file's size after the
// append; 0 when the file could not be opened or its position not be read.
uint64_t AppendToFile(const std::string& strPath, const std::string& strFirst, const std::string& strSecond);

// Renames strFrom to strTo, replacing a file of that name.
void MoveFileReplacing(const std::string& strFrom, const std::string& strTo);

// One line to the debugger output: what a developer who looks can see, and
// silent otherwise.
void PlatformDebugOutput(const char* szText);

}  // namespace Debug
}  // namespace Corvel

#endif

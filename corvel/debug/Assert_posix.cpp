// SPDX-License-Identifier: Apache-2.0
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "corvel/debug/AssertPlatform.h"

namespace Corvel {
namespace Debug {

// There is no message box: the same caption and text go to standard error in
// one write, so reports of several threads do not interleave.
void ShowAssertText(const char* szCaption, const char* szText)
{
    std::string strOut;
    strOut.reserve(strlen(szCaption) + strlen(szText) + 4);
    strOut += szCaption;
    strOut += "\r\n";
    strOut += szText;
    strOut += "\r\n";
    size_t uDone = 0;
    while (uDone < strOut.size()) {
        ssize_t iWritten = ::write(STDERR_FILENO, strOut.data() + uDone, strOut.size() - uDone);
        if (iWritten <= 0) {
            break;
        }
        uDone += static_cast<size_t>(iWritten);
    }
}

EAssertAction DefaultAssertAction(const char*, const char*) { return ASSERT_CONTINUE; }

namespace {

bool IsDebuggerAttached()
{
    FILE* ptFile = fopen("/proc/self/status", "re");
    if (ptFile == nullptr) {
        return false;
    }
    char szLine[256];
    bool bAttached = false;
    while (fgets(szLine, sizeof(szLine), ptFile) != nullptr) {
        if (strncmp(szLine, "TracerPid:", 10) == 0) {
            bAttached = atoi(szLine + 10) != 0;
            break;
        }
    }
    fclose(ptFile);
    return bAttached;
}

}  // namespace

void BreakIntoDebugger()
{
    if (IsDebuggerAttached()) {
        raise(SIGTRAP);
    }
}

}  // namespace Debug
}  // namespace Corvel

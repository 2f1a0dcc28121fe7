// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <string.h>

#include <string>

#include "corvel/debug/AssertPlatform.h"

namespace Corvel {
namespace Debug {

// The text goes to the debugger output and, when the process has one, to
// standard error (in one write, so reports of several threads do not
// interleave). The box itself is the default handler's, below: a handler
// that a test or an application installs decides without it.
void ShowAssertText(const char* szCaption, const char* szText)
{
    std::string strOut;
    strOut.reserve(strlen(szCaption) + strlen(szText) + 4);
    strOut += szCaption;
    strOut += "\r\n";
    strOut += szText;
    strOut += "\r\n";
    ::OutputDebugStringA(strOut.c_str());
    const HANDLE hErr = ::GetStdHandle(STD_ERROR_HANDLE);
    if (hErr != nullptr && hErr != INVALID_HANDLE_VALUE) {
        DWORD dwWritten = 0;
        ::WriteFile(hErr, strOut.data(), static_cast<DWORD>(strOut.size()), &dwWritten, nullptr);
    }
}

// The assertion box: Abort ends the process (exit code 3), Retry breaks into
// the debugger, Ignore (and a box that could not be shown) goes on.
EAssertAction DefaultAssertAction(const char* szCaption, const char* szText)
{
    const int iAnswer = ::MessageBoxA(nullptr, szText, szCaption, MB_ABORTRETRYIGNORE | MB_ICONINFORMATION | MB_TOPMOST);
    switch (iAnswer) {
    case IDABORT: return ASSERT_ABORT;
    case IDRETRY: return ASSERT_BREAK;
    default: return ASSERT_CONTINUE;
    }
}

// DebugBreak with no debugger attached would raise an exception that ends
// the application: only with one.
void BreakIntoDebugger()
{
    if (::IsDebuggerPresent()) {
        ::DebugBreak();
    }
}

}  // namespace Debug
}  // namespace Corvel

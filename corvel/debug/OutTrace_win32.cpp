// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <string.h>
#include <sys/timeb.h>
#include <time.h>

#include <string>

#include "corvel/debug/OutTrace.h"
#include "corvel/debug/OutTracePlatform.h"

namespace Corvel {
namespace Debug {

const char* BuildLogDir() { return KAVRA_LOG_DIR; }

std::string CurrentTimeLine()
{
    struct __timeb64 tNow;
    _ftime64(&tNow);
    struct tm tLocal;
    // After a failed conversion the fields are zeroed, so the line prints 1900-01-00 with a zero
    // time rather than indeterminate values.
    if (_localtime64_s(&tLocal, &tNow.time) != 0) {
        memset(&tLocal, 0, sizeof(tLocal));
    }
    return FormatTimeLine(tLocal.tm_year + 1900, tLocal.tm_mon + 1, tLocal.tm_mday, tLocal.tm_hour, tLocal.tm_min,
                          tLocal.tm_sec, static_cast<unsigned>(tNow.millitm));
}

namespace {

void WriteAll(HANDLE hFile, const std::string& strText)
{
    size_t uDone = 0;
    while (uDone < strText.size()) {
        DWORD dwWritten = 0;
        // Both a failure and a successful call that wrote nothing end the loop; the second would
        // otherwise repeat forever.
        if (!::WriteFile(hFile, strText.data() + uDone, static_cast<DWORD>(strText.size() - uDone), &dwWritten,
                         nullptr) ||
            dwWritten == 0) {
            return;
        }
        uDone += dwWritten;
    }
}

}  // namespace

// Opened shared for reading and writing, so that other programs may read the
// log (or write to it) at any time; never kept open between entries.
uint64_t AppendToFile(const std::string& strPath, const std::string& strFirst, const std::string& strSecond)
{
    const HANDLE hFile = ::CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return 0;
    }
    uint64_t uSize = 0;
    // Passing a high half makes the moves 64-bit, so a file past 4 GiB can be positioned too.
    LONG lHigh = 0;
    // A position whose low half is all ones is no failure: the last error says.
    ::SetLastError(NO_ERROR);
    if (::SetFilePointer(hFile, 0, &lHigh, FILE_END) != INVALID_SET_FILE_POINTER || ::GetLastError() == NO_ERROR) {
        WriteAll(hFile, strFirst);
        WriteAll(hFile, strSecond);
        // lHigh is both input and output: the seek above left the high half of the end position in
        // it. For a 5 GiB file that is 1, and without the reset the next call would move 4 GiB
        // further instead of only reading the position.
        lHigh = 0;
        ::SetLastError(NO_ERROR);
        const DWORD dwLow = ::SetFilePointer(hFile, 0, &lHigh, FILE_CURRENT);
        if (dwLow != INVALID_SET_FILE_POINTER || ::GetLastError() == NO_ERROR) {
            // The cast to DWORD comes first so that the signed high half is not sign-extended. A
            // high half of 1 and a low half of 5 give 4294967301.
            uSize = (static_cast<uint64_t>(static_cast<DWORD>(lHigh)) << 32) | dwLow;
        }
    }
    ::CloseHandle(hFile);
    return uSize;
}

void MoveFileReplacing(const std::string& strFrom, const std::string& strTo)
{
    ::MoveFileExA(strFrom.c_str(), strTo.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void PlatformDebugOutput(const char* szText) { ::OutputDebugStringA(szText); }

}  // namespace Debug
}  // namespace Corvel

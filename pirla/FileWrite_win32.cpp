// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <errno.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "pirla/FileWrite.h"

namespace Pirla {

namespace {

// Tries of a fresh temporary name when one is taken.
const int kTempNameTries = 16;

// Gives callers errno values, as on POSIX. Codes not listed, 0 included, become EIO, so a failure
// is never returned as 0, which means success.
int ErrnoOf(DWORD dwError)
{
    switch (dwError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return EINVAL;
    default: return EIO;
    }
}

}  // namespace

// A new file of our own beside the target (CREATE_NEW, so never someone
// else's), written and flushed, then moved onto the target in one step
// (MoveFileExA replacing, written through).
int WriteFileAtomically(const char* szPath, const uint8_t* pbyData, size_t uLen)
{
    // The tick count moves in steps of several milliseconds, so this counter is what keeps names
    // apart within the process.
    static std::atomic<unsigned> s_uCounter(0);
    if (szPath == nullptr || szPath[0] == '\0') {
        return EINVAL;
    }
    std::string strTemp;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    for (int iTry = 0; iTry < kTempNameTries && hFile == INVALID_HANDLE_VALUE; ++iTry) {
        char szSuffix[64];
        snprintf(szSuffix, sizeof(szSuffix), ".%lu.%u.%lx.tmp", static_cast<unsigned long>(::GetCurrentProcessId()),
                 s_uCounter.fetch_add(1), static_cast<unsigned long>(::GetTickCount()));
        strTemp = szPath;
        strTemp += szSuffix;
        hFile = ::CreateFileA(strTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a taken name leads to another try; other errors end the call before anything was
        // created.
        if (hFile == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            return ErrnoOf(::GetLastError());
        }
    }
    if (hFile == INVALID_HANDLE_VALUE) {
        return EEXIST;
    }
    int iError = 0;
    while (uLen > 0 && iError == 0) {
        // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // is written as 1, 1 and 0.5.
        const DWORD dwChunk = uLen > 0x40000000u ? 0x40000000u : static_cast<DWORD>(uLen);
        DWORD dwWritten = 0;
        // A success that wrote nothing counts as a failure too, since uLen would not shrink and
        // the loop would not end.
        if (!::WriteFile(hFile, pbyData, dwChunk, &dwWritten, nullptr) || dwWritten == 0) {
            iError = ErrnoOf(::GetLastError());
            break;
        }
        pbyData += dwWritten;
        uLen -= dwWritten;
    }
    if (iError == 0 && !::FlushFileBuffers(hFile)) {
        iError = ErrnoOf(::GetLastError());
    }
    // Must come before the move and the delete: the file was opened without sharing, so both would
    // fail while the handle is open. An earlier error is kept.
    if (!::CloseHandle(hFile) && iError == 0) {
        iError = ErrnoOf(::GetLastError());
    }
    // Skipped after any error, which leaves the old target untouched.
    if (iError == 0 &&
        !::MoveFileExA(strTemp.c_str(), szPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        iError = ErrnoOf(::GetLastError());
    }
    if (iError != 0) {
        ::DeleteFileA(strTemp.c_str());
    }
    return iError;
}

}  // namespace Pirla

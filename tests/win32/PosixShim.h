/* SPDX-License-Identifier: Apache-2.0 */
// The few POSIX calls that the shared test sources use and MinGW's run-time
// library lacks, on their Windows equivalents. Force-included into the
// Windows builds of those sources (tests/win32/CMakeLists.txt), so the sources
// stay as they are. Test code only.
#ifndef KAVRA_TESTS_WIN32_POSIXSHIM_H
#define KAVRA_TESTS_WIN32_POSIXSHIM_H

#ifdef __cplusplus
#include <cerrno>
#include <cstdlib>
#include <cstring>
#else
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#endif
#include <direct.h>
#include <io.h>

// <windows.h> first and once, with the names it takes from portable code
// (the tests' peer has a SendMessage of its own) given back. The tests call
// the Win32 functions by their A names.
#include <winsock2.h>
#include <windows.h>
#undef SendMessage

// A new directory from a template ending in XXXXXX.
static inline char* mkdtemp(char* szTemplate)
{
    const size_t uLen = strlen(szTemplate);
    if (uLen < 6 || strcmp(szTemplate + uLen - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return NULL;
    }
    for (int iTry = 0; iTry < 100; ++iTry) {
        memcpy(szTemplate + uLen - 6, "XXXXXX", 6);
        if (_mktemp_s(szTemplate, uLen + 1) != 0) {
            return NULL;
        }
        if (_mkdir(szTemplate) == 0) {
            return szTemplate;
        }
        if (errno != EEXIST) {
            return NULL;
        }
    }
    return NULL;
}

static inline int setenv(const char* szName, const char* szValue, int bOverwrite)
{
    if (!bOverwrite && getenv(szName) != NULL) {
        return 0;
    }
    return _putenv_s(szName, szValue) == 0 ? 0 : -1;
}

static inline int unsetenv(const char* szName) { return _putenv_s(szName, "") == 0 ? 0 : -1; }

#ifdef __cplusplus
// mkdir with a mode, which Windows does not keep.
static inline int mkdir(const char* szPath, int) { return _mkdir(szPath); }
#endif

// Windows has no named pipes in the file system: always fails (the tests
// that need one are left out of the Windows runs, WinTestMain.cpp).
static inline int mkfifo(const char*, int)
{
    errno = ENOSYS;
    return -1;
}

#endif

// SPDX-License-Identifier: Apache-2.0
#include "pirla/FileWrite.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace Pirla {

namespace {

// Loops because write may take only part of the buffer, and goes on from the first byte not taken.
// A call interrupted by a signal is repeated; other errors come back as errno. A length of 0 makes
// no call and succeeds.
int WriteAll(int iFd, const uint8_t* pbyData, size_t uLen)
{
    while (uLen > 0) {
        const ssize_t iDone = write(iFd, pbyData, uLen);
        if (iDone < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        pbyData += iDone;
        uLen -= static_cast<size_t>(iDone);
    }
    return 0;
}

}  // namespace

int WriteFileAtomically(const char* szPath, const uint8_t* pbyData, size_t uLen)
{
    // Shared by all calls in the process, so two threads that read the same clock value still get
    // different names.
    static std::atomic<unsigned> s_uCounter(0);
    if (szPath == nullptr || szPath[0] == '\0') {
        return EINVAL;
    }
    std::string strTemp;
    int iFd = -1;
    // A name of our own beside the target, opened exclusively; the mode lets
    // the umask decide the permissions, as for any file the process creates.
    for (int iTry = 0; iTry < 16 && iFd < 0; ++iTry) {
        struct timespec tNow;
        clock_gettime(CLOCK_MONOTONIC, &tNow);
        char szSuffix[64];
        snprintf(szSuffix, sizeof(szSuffix), ".%ld.%u.%lx.tmp", static_cast<long>(getpid()),
                 s_uCounter.fetch_add(1), static_cast<unsigned long>(tNow.tv_nsec));
        strTemp = szPath;
        strTemp += szSuffix;
        iFd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken earns another try; a missing directory, for example, fails at
        // once.
        if (iFd < 0 && errno != EEXIST) {
            return errno;
        }
    }
    if (iFd < 0) {
        return EEXIST;
    }
    int iError = WriteAll(iFd, pbyData, uLen);
    // Synced before the rename, so that after a crash szPath does not name a file whose data never
    // reached the disk.
    if (iError == 0 && fsync(iFd) != 0) {
        iError = errno;
    }
    // Closed even after a failure, but the first error is the one reported.
    if (close(iFd) != 0 && iError == 0) {
        iError = errno;
    }
    if (iError == 0 && rename(strTemp.c_str(), szPath) != 0) {
        iError = errno;
    }
    if (iError != 0) {
        unlink(strTemp.c_str());
    }
    return iError;
}

}  // namespace Pirla

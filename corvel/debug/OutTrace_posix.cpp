// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "corvel/debug/OutTrace.h"
#include "corvel/debug/OutTracePlatform.h"

namespace Corvel {
namespace Debug {

// Supplies the trace log with its directory, local time, file append, rename and debugger output
// through POSIX calls. An append opens the file, moves to its end, writes both pieces in order and
// closes it again, and the size it returns is what the caller uses to decide on rotation.
const char* BuildLogDir() { return KAVRA_LOG_DIR; }

std::string CurrentTimeLine()
{
    struct timeval tNow;
    gettimeofday(&tNow, nullptr);
    struct tm tLocal;
    time_t tSeconds = tNow.tv_sec;
    localtime_r(&tSeconds, &tLocal);
    // tm_year counts from 1900 and tm_mon from 0; 45678 microseconds become 45 milliseconds.
    return FormatTimeLine(tLocal.tm_year + 1900, tLocal.tm_mon + 1, tLocal.tm_mday, tLocal.tm_hour, tLocal.tm_min,
                          tLocal.tm_sec, static_cast<unsigned>(tNow.tv_usec / 1000));
}

namespace {

void WriteAll(int iFd, const std::string& strText)
{
    size_t uDone = 0;
    while (uDone < strText.size()) {
        ssize_t iWritten = ::write(iFd, strText.data() + uDone, strText.size() - uDone);
        // A signal interrupted the write before any byte went out, so the same part is tried
        // again.
        if (iWritten < 0 && errno == EINTR) {
            continue;
        }
        if (iWritten <= 0) {
            return;
        }
        uDone += static_cast<size_t>(iWritten);
    }
}

}  // namespace

uint64_t AppendToFile(const std::string& strPath, const std::string& strFirst, const std::string& strSecond)
{
    int iFd = ::open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (iFd < 0) {
        return 0;
    }
    uint64_t uSize = 0;
    if (::lseek(iFd, 0, SEEK_END) >= 0) {
        WriteAll(iFd, strFirst);
        WriteAll(iFd, strSecond);
        // The writes began at the old end, so the position is now the new size: 100 bytes plus
        // pieces of 40 and 60 give 200.
        off_t iPos = ::lseek(iFd, 0, SEEK_CUR);
        uSize = iPos < 0 ? 0 : static_cast<uint64_t>(iPos);
    }
    ::close(iFd);
    return uSize;
}

void MoveFileReplacing(const std::string& strFrom, const std::string& strTo)
{
    ::rename(strFrom.c_str(), strTo.c_str());
}

// The debugger output on POSIX: the system log at debug priority, which a
// developer sees with journalctl or a syslog reader and which is silent
// otherwise.
void PlatformDebugOutput(const char* szText)
{
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    syslog(LOG_USER | LOG_DEBUG, "%s", szText);
}

}  // namespace Debug
}  // namespace Corvel

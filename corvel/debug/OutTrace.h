/* SPDX-License-Identifier: Apache-2.0 */
// The trace log: a work log and an error log, appended entry by entry (the
// file is opened, appended to and closed for each entry) and moved to a ".bak"
// name once it grows past 20 MiB; and DebugOut, one-line messages to the
// debugger output.
#ifndef CORVEL_DEBUG_OUTTRACE_H
#define CORVEL_DEBUG_OUTTRACE_H

#include <stdarg.h>
#include <stdint.h>

#include <string>

#include "corvel/Compiler.h"
#include "corvel/thread/Lock.h"

namespace Corvel {
namespace Debug {

// A log file is moved to its backup when an append leaves it larger than this.
const uint64_t kTraceRotateSize = 20971520;  // 20 MiB

class TOutTrace {
public:
    TOutTrace(const char* szWorkLog, const char* szErrLog);
    virtual ~TOutTrace();

    // The directory of both logs, ending with a separator. Fixed at build time.
    virtual bool GetLogDir(std::string& strDir);

    // One "[Info]" entry in the work log.
    void WriteInfo(const char* szFile, int iLine, const char* szFormat, ...) CORVEL_PRINTF(4, 5);
    // One "[Err-Info]" entry in the error log.
    void WriteError(const char* szFile, int iLine, const char* szFormat, ...) CORVEL_PRINTF(4, 5);
    // Appends the time line and the entry text to the file, then rotates.
    void WriteEntry(const std::string& strPath, const std::string& strEntry);

    const std::string& GetWorkLogName() const { return m_strWorkLog; }
    const std::string& GetErrLogName() const { return m_strErrLog; }

private:
    void Write(bool bError, const char* szFile, int iLine, const char* szFormat, va_list tArgs)
        CORVEL_PRINTF(5, 0);

    std::string m_strWorkLog;
    std::string m_strErrLog;
    uint32_t m_dwProcessId;
    Thread::TCSLock m_tFileLock;
};

// Test support: points every trace object that does not override GetLogDir at
// another directory (ending with a separator); null goes back to the build's
// directory. Not exported from the library.
void OverrideLogDir(const char* szDir);

// "[file:line]: message\n" to the debugger output.
void DebugOut(const char* szFile, int iLine, const char* szFormat, ...) CORVEL_PRINTF(3, 4);

// Where DebugOut's lines go. The default sink is the platform's debugger
// output; tests install their own. Null restores the default. Returns the
// previous sink.
typedef void (*PFN_DEBUG_SINK)(const char* szText);
PFN_DEBUG_SINK SetDebugOutSink(PFN_DEBUG_SINK pfnSink);

// The last component of a path: every '/' counts as '\', and the part after
// the last '\' is returned (the whole text when there is none).
std::string ShortFileName(const char* szPath);

// The backup name of a log: the path up to its last '.' followed by ".bak"
// (the whole path followed by ".bak" when it has no '.').
std::string BackupFileName(const std::string& strPath);

// Time line of an entry, for the given local time.
std::string FormatTimeLine(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond,
                           unsigned uMillisecond);

}  // namespace Debug
}  // namespace Corvel

#endif

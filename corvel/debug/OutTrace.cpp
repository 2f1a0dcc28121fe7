// SPDX-License-Identifier: Apache-2.0
#include "corvel/debug/OutTrace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "corvel/debug/FormatString.h"
#include "corvel/debug/OutTracePlatform.h"
#include "corvel/thread/Thread.h"

namespace Corvel {
namespace Debug {

namespace {

// Turns a printf-style message into a log entry or a debugger line. For the logs, the public
// writers pass their arguments to one private method, which formats the message, picks the file
// and hands both to the step that appends and rotates. Debugger lines take a separate path through
// a replaceable sink and touch no file. The directory override and the sink are shared by the
// whole process, while the file lock belongs to each trace object.
const size_t kMessageSize = 600;  // 599 characters and the NUL

#define WORK_ENTRY_FORMAT "[Source]:   %s[%d](%d)\r\n[Info]:     %s\r\n\r\n"
#define ERR_ENTRY_FORMAT "[Source]:   %s[%d](%d)\r\n[Err-Info]: %s\r\n\r\n"

std::atomic<PFN_DEBUG_SINK> g_pfnDebugSink(nullptr);

std::mutex g_tLogDirMutex;
std::string g_strLogDirOverride;

}  // namespace

std::string ShortFileName(const char* szPath)
{
    std::string strPath(szPath != nullptr ? szPath : "");
    for (char& c : strPath) {
        if (c == '/') {
            c = '\\';
        }
    }
    // With every separator now a backslash, one search is enough: "corvel/debug/OutTrace.cpp"
    // gives "OutTrace.cpp".
    const size_t uPos = strPath.rfind('\\');
    return uPos == std::string::npos ? strPath : strPath.substr(uPos + 1);
}

std::string BackupFileName(const std::string& strPath)
{
    // For example, "kavrasdk_wk.log" becomes "kavrasdk_wk.bak".
    const size_t uDot = strPath.rfind('.');
    return (uDot == std::string::npos ? strPath : strPath.substr(0, uDot)) + ".bak";
}

std::string FormatTimeLine(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond,
                           unsigned uMillisecond)
{
    // The precision pads with zeros, so 7 milliseconds print as "007" and the columns stay
    // aligned.
    return FormatString("[Time]:     %.4d-%.2d-%.2d %.2d:%.2d:%.2d-%.3u\r\n", iYear, iMonth, iDay, iHour, iMinute,
                        iSecond, uMillisecond);
}

TOutTrace::TOutTrace(const char* szWorkLog, const char* szErrLog)
    : m_strWorkLog(ShortFileName(szWorkLog)),
      m_strErrLog(ShortFileName(szErrLog)),
      m_dwProcessId(Thread::CurrentProcessId())
{
}

TOutTrace::~TOutTrace() {}

bool TOutTrace::GetLogDir(std::string& strDir)
{
    {
        // Held while the override is copied, because another thread may replace the string
        // meanwhile.
        std::lock_guard<std::mutex> tGuard(g_tLogDirMutex);
        if (!g_strLogDirOverride.empty()) {
            strDir = g_strLogDirOverride;
            return true;
        }
    }
    strDir = BuildLogDir();
    return true;
}

void OverrideLogDir(const char* szDir)
{
    std::lock_guard<std::mutex> tGuard(g_tLogDirMutex);
    g_strLogDirOverride = szDir != nullptr ? szDir : "";
}

void TOutTrace::Write(bool bError, const char* szFile, int iLine, const char* szFormat, va_list tArgs)
{
    char szMessage[kMessageSize];
    memset(szMessage, 0, sizeof(szMessage));
    if (szFormat != nullptr) {
        vsnprintf(szMessage, sizeof(szMessage), szFormat, tArgs);
    }
    const std::string strSource = ShortFileName(szFile);
    const int iProcessId = static_cast<int>(m_dwProcessId);
    // FormatString bounds the whole entry too, so the source line and the message share its 599
    // characters.
    const std::string strEntry = bError
        ? FormatString(ERR_ENTRY_FORMAT, strSource.c_str(), iLine, iProcessId, szMessage)
        : FormatString(WORK_ENTRY_FORMAT, strSource.c_str(), iLine, iProcessId, szMessage);
    std::string strDir;
    GetLogDir(strDir);
    // The name is joined directly to the directory, which is why the directory must end with a
    // separator.
    WriteEntry(strDir + (bError ? m_strErrLog : m_strWorkLog), strEntry);
}

void TOutTrace::WriteInfo(const char* szFile, int iLine, const char* szFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, szFormat);
    Write(false, szFile, iLine, szFormat, tArgs);
    va_end(tArgs);
}

void TOutTrace::WriteError(const char* szFile, int iLine, const char* szFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, szFormat);
    Write(true, szFile, iLine, szFormat, tArgs);
    va_end(tArgs);
}

void TOutTrace::WriteEntry(const std::string& strPath, const std::string& strEntry)
{
    // The time is read before the lock, so an entry's time may be a few
    // milliseconds earlier than that of the entry before it.
    const std::string strTime = CurrentTimeLine();
    // Covers both the append and the rename, so no other thread using this object can add an entry
    // between the size check and the move.
    Thread::TLockGuard tGuard(m_tFileLock);
    const uint64_t uSize = AppendToFile(strPath, strTime, strEntry);
    // A failed open returns 0 and so never rotates. A file of exactly 20971520 bytes stays; one
    // byte more moves it.
    if (uSize > kTraceRotateSize) {
        MoveFileReplacing(strPath, BackupFileName(strPath));
    }
}

PFN_DEBUG_SINK SetDebugOutSink(PFN_DEBUG_SINK pfnSink) { return g_pfnDebugSink.exchange(pfnSink); }

void DebugOut(const char* szFile, int iLine, const char* szFormat, ...)
{
    char szBuffer[kMessageSize];
    memset(szBuffer, 0, sizeof(szBuffer));
    snprintf(szBuffer, sizeof(szBuffer), "[%s:%d]: ", ShortFileName(szFile).c_str(), iLine);
    // The prefix is copied out before the buffer is reused, so prefix and message each have their
    // own 599-character limit.
    std::string strText(szBuffer);
    memset(szBuffer, 0, sizeof(szBuffer));
    if (szFormat != nullptr) {
        va_list tArgs;
        va_start(tArgs, szFormat);
        vsnprintf(szBuffer, sizeof(szBuffer), szFormat, tArgs);
        va_end(tArgs);
    }
    strText += szBuffer;
    strText += "\n";
    // Loaded once, so a sink reset to null after the test cannot cause a null call.
    PFN_DEBUG_SINK pfnSink = g_pfnDebugSink.load();
    if (pfnSink != nullptr) {
        pfnSink(strText.c_str());
    } else {
        PlatformDebugOutput(strText.c_str());
    }
}

}  // namespace Debug
}  // namespace Corvel

// SPDX-License-Identifier: Apache-2.0
#include "relay/Log.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace Kavra {
namespace Relay {

namespace {

std::atomic<int> g_iLevel(LOG_INFO);
std::mutex g_mtxLog;
TLogSink g_fnSink;  // guarded by g_mtxLog

}  // namespace

bool ParseLogLevel(const std::string& strName, ELogLevel* peLevel)
{
    // Indexed by ELogLevel: the order must match the enum's values 0 to 4.
    static const char* const kNames[] = {"debug", "info", "warn", "error", "off"};
    for (int i = 0; i <= LOG_OFF; ++i) {
        if (strName == kNames[i]) {
            *peLevel = static_cast<ELogLevel>(i);
            return true;
        }
    }
    return false;
}

const char* LogLevelName(ELogLevel eLevel)
{
    switch (eLevel) {
    case LOG_DEBUG:
        return "debug";
    case LOG_INFO:
        return "info";
    case LOG_WARN:
        return "warn";
    case LOG_ERROR:
        return "error";
    default:
        return "off";
    }
}

void SetLogLevel(ELogLevel eLevel) { g_iLevel.store(eLevel); }
ELogLevel GetLogLevel() { return static_cast<ELogLevel>(g_iLevel.load()); }
// LOG_OFF works only as a threshold: its value 4 is above LOG_ERROR (3), so nothing passes, and a
// line logged at LOG_OFF is refused too.
bool LogEnabled(ELogLevel eLevel) { return eLevel != LOG_OFF && static_cast<int>(eLevel) >= g_iLevel.load(); }

void SetLogSink(TLogSink fnSink)
{
    std::lock_guard<std::mutex> tLock(g_mtxLog);
    g_fnSink = std::move(fnSink);
}

void LogLine(ELogLevel eLevel, const std::string& strLine)
{
    if (!LogEnabled(eLevel)) {
        return;
    }
    std::lock_guard<std::mutex> tLock(g_mtxLog);
    if (g_fnSink) {
        // Runs with the mutex held: a sink that logs an enabled line or calls SetLogSink would
        // deadlock.
        g_fnSink(eLevel, strLine);
        return;
    }
    struct timespec tNow;
    clock_gettime(CLOCK_REALTIME, &tNow);
    struct tm tTm;
    gmtime_r(&tNow.tv_sec, &tTm);
    char szTime[32];
    strftime(szTime, sizeof(szTime), "%Y-%m-%dT%H:%M:%S", &tTm);
    fprintf(stderr, "%s.%03ldZ %-5s %s\n", szTime, tNow.tv_nsec / 1000000L, LogLevelName(eLevel), strLine.c_str());
    fflush(stderr);
}

void Logf(ELogLevel eLevel, const char* szFormat, ...)
{
    char szBuf[1024];
    va_list ap;
    va_start(ap, szFormat);
    // A longer line is cut to 1023 bytes plus the NUL.
    vsnprintf(szBuf, sizeof(szBuf), szFormat, ap);
    va_end(ap);
    LogLine(eLevel, szBuf);
}

std::string Printable(const std::string& strText, size_t uMax)
{
    std::string strOut;
    const size_t uLen = strText.size() < uMax ? strText.size() : uMax;
    strOut.reserve(uLen);
    for (size_t i = 0; i < uLen; ++i) {
        const unsigned char c = static_cast<unsigned char>(strText[i]);
        // The backslash is escaped too, so a literal \x0A in the input becomes \x5Cx0A and cannot
        // be taken for an escaped newline. uMax counts input bytes; an escaped one grows to four
        // characters.
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char szEsc[8];
            snprintf(szEsc, sizeof(szEsc), "\\x%02X", c);
            strOut += szEsc;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    if (strText.size() > uMax) {
        strOut += "...";
    }
    return strOut;
}

}  // namespace Relay
}  // namespace Kavra

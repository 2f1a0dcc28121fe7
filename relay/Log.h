/* SPDX-License-Identifier: Apache-2.0 */
// The relay's log: one line per event on standard error, with a time stamp
// and a level. Passwords and the challenge key never reach it; texts that come
// from the network go through Printable() first.
#ifndef KAVRA_RELAY_LOG_H
#define KAVRA_RELAY_LOG_H

#include <functional>
#include <string>

#include "relay/Limits.h"

namespace Kavra {
namespace Relay {

enum ELogLevel { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_OFF = 4 };

// "debug", "info", "warn", "error", "off"; false for anything else.
bool ParseLogLevel(const std::string& strName, ELogLevel* peLevel);
const char* LogLevelName(ELogLevel eLevel);

void SetLogLevel(ELogLevel eLevel);
ELogLevel GetLogLevel();
bool LogEnabled(ELogLevel eLevel);

// Replaces standard error (tests); an empty function restores it. The sink
// gets the line without its time stamp and newline.
typedef std::function<void(ELogLevel, const std::string&)> TLogSink;
void SetLogSink(TLogSink fnSink);

void LogLine(ELogLevel eLevel, const std::string& strLine);
// printf-style.
void Logf(ELogLevel eLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

// A text from outside made safe for one log line: at most uMax bytes, bytes
// below 0x20, 0x7F and the quote escaped as \xNN.
std::string Printable(const std::string& strText, size_t uMax = kMaxLoggedName);

}  // namespace Relay
}  // namespace Kavra

#define RELAY_LOG(level, ...)                                   \
    do {                                                        \
        if (::Kavra::Relay::LogEnabled(level)) {                \
            ::Kavra::Relay::Logf(level, __VA_ARGS__);           \
        }                                                       \
    } while (0)

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// Internal checks, tested in every build. A failed check is reported with the
// source file, the line, the expression and the thread's last OS error code,
// and the code after the check then runs on (unless the report's handler
// chose to end the process).
#ifndef CORVEL_DEBUG_ASSERT_H
#define CORVEL_DEBUG_ASSERT_H

#include <stddef.h>

#include "corvel/thread/Thread.h"

namespace Corvel {
namespace Debug {

// What the report does after showing its text.
enum EAssertAction {
    ASSERT_ABORT,     // end the process with exit code 3
    ASSERT_BREAK,     // break into the debugger (when one is attached), then go on
    ASSERT_CONTINUE   // go on after the check
};

// Decides what a report does. szText is the whole report text (GBK).
typedef EAssertAction (*PFN_ASSERT_HANDLER)(const char* szText, const char* szFile, int iLine,
                                            const char* szExpression, int iErrorCode);

// Installs a process-wide handler (null restores the default: go on on POSIX,
// the assertion box on Windows)
// and returns the previous one.
PFN_ASSERT_HANDLER SetAssertHandler(PFN_ASSERT_HANDLER pfnHandler);

// The report: text to standard error, then the handler's decision.
void ReportAssert(const char* szFile, int iLine, const char* szExpression, int iErrorCode);

// The report's text and caption (GBK).
extern const char* const kAssertFormat;
extern const char* const kAssertCaption;

}  // namespace Debug
}  // namespace Corvel

// The error code is read right after the failed test, before anything else
// can change it.
#define CORVEL_ASSERT_TEXT(cond, text)                                                                \
    do {                                                                                               \
        if (!(cond)) {                                                                                 \
            const int iCorvelAssertErr = ::Corvel::Thread::LastErrorCode();                            \
            ::Corvel::Debug::ReportAssert(__FILE__, __LINE__, text, iCorvelAssertErr);                 \
        }                                                                                              \
    } while (0)

#define CORVEL_ASSERT(cond) CORVEL_ASSERT_TEXT(cond, #cond)

#endif

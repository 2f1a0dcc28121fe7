// SPDX-License-Identifier: Apache-2.0
#include "corvel/debug/Assert.h"

#include <stdlib.h>

#include <atomic>

#include "corvel/debug/AssertPlatform.h"
#include "corvel/debug/FormatString.h"

namespace Corvel {
namespace Debug {

// 文件名(File): / 行数(Line): / 表达式(Expression): / 错误码(Error Code):
#define ASSERT_FORMAT \
    "\xce\xc4\xbc\xfe\xc3\xfb" "(File): \r\n%s\r\n\r\n" \
    "\xd0\xd0\xca\xfd" "(Line): \r\n%d\r\n\r\n" \
    "\xb1\xed\xb4\xef\xca\xbd" "(Expression): \r\n%s\r\n\r\n" \
    "\xb4\xed\xce\xf3\xc2\xeb" "(Error Code): \r\n%d"
// Turns a failed check into one report text, shows it, then lets a single process-wide handler
// decide whether the process ends, stops in the debugger or goes on. The handler lives in an
// atomic pointer that starts at the platform's default and is never null, so a report on one
// thread can call it while another thread installs a new one.
const char* const kAssertFormat = ASSERT_FORMAT;
// 断言失败(Assert fail)!
const char* const kAssertCaption = "\xb6\xcf\xd1\xd4\xca\xa7\xb0\xdc" "(Assert fail)!";

namespace {

EAssertAction DefaultHandler(const char* szText, const char*, int, const char*, int)
{
    return DefaultAssertAction(kAssertCaption, szText);
}

std::atomic<PFN_ASSERT_HANDLER> g_pfnAssertHandler(&DefaultHandler);

}  // namespace

PFN_ASSERT_HANDLER SetAssertHandler(PFN_ASSERT_HANDLER pfnHandler)
{
    return g_pfnAssertHandler.exchange(pfnHandler != nullptr ? pfnHandler : &DefaultHandler);
}

void ReportAssert(const char* szFile, int iLine, const char* szExpression, int iErrorCode)
{
    // Null texts become empty ones, since both are printed with %s and passed on to the handler.
    const char* szSafeFile = szFile != nullptr ? szFile : "";
    const char* szSafeExpr = szExpression != nullptr ? szExpression : "";
    const std::string strText = FormatString(ASSERT_FORMAT, szSafeFile, iLine, szSafeExpr, iErrorCode);
    ShowAssertText(kAssertCaption, strText.c_str());
    switch (g_pfnAssertHandler.load()(strText.c_str(), szSafeFile, iLine, szSafeExpr, iErrorCode)) {
    case ASSERT_ABORT:
        exit(3);
    case ASSERT_BREAK:
        BreakIntoDebugger();
        return;
    // A value outside the enum also means go on.
    case ASSERT_CONTINUE:
    default:
        return;
    }
}

}  // namespace Debug
}  // namespace Corvel

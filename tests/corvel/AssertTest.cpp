// SPDX-License-Identifier: Apache-2.0
#include <errno.h>

#include <gtest/gtest.h>

#include <string>

#include "corvel/debug/Assert.h"
#include "corvel/debug/FormatString.h"
#include "tests/support/AssertRecorder.h"

using testsupport::TAssertRecorder;

TEST(FormatString, CutsAt599Characters)
{
    const std::string strLong(1000, 'x');
    // A text of 1000 characters is cut to 599, while one of exactly 599 comes through whole.
    EXPECT_EQ(Corvel::FormatString("%s", strLong.c_str()), std::string(599, 'x'));
    EXPECT_EQ(Corvel::FormatString("%d-%s", 42, "ok"), "42-ok");
    EXPECT_EQ(Corvel::FormatString("%s", std::string(599, 'y').c_str()).size(), 599u);
}

TEST(ReportAssert, TextCarriesFileLineExpressionAndLastErrorCode)
{
    TAssertRecorder tRecorder;
    int iValue = 3;
    // Set directly before the check, since a library call in between could overwrite the thread's
    // error code.
    Corvel::Thread::SetLastErrorCode(ENOENT);  // errno on POSIX, the thread's last error on Windows
    CORVEL_ASSERT(iValue == 4);
    // The macro must stay on the line just above, or this number no longer matches the reported
    // one.
    const int iLine = __LINE__ - 1;
    ASSERT_EQ(tRecorder.Fired().size(), 1u);
    const testsupport::TFiredAssert tFired = tRecorder.Fired()[0];
    EXPECT_EQ(tFired.strExpression, "iValue == 4");
    EXPECT_EQ(tFired.iLine, iLine);
    EXPECT_EQ(tFired.iErrorCode, ENOENT);
    EXPECT_NE(tFired.strFile.find("AssertTest.cpp"), std::string::npos);
    // 文件名(File) 行数(Line) 表达式(Expression) 错误码(Error Code), GBK.
    const std::string strExpected = std::string("\xce\xc4\xbc\xfe\xc3\xfb" "(File): \r\n") + tFired.strFile +
                                    "\r\n\r\n\xd0\xd0\xca\xfd" "(Line): \r\n" + std::to_string(iLine) +
                                    "\r\n\r\n\xb1\xed\xb4\xef\xca\xbd" "(Expression): \r\niValue == 4\r\n\r\n"
                                    "\xb4\xed\xce\xf3\xc2\xeb" "(Error Code): \r\n" + std::to_string(ENOENT);
    EXPECT_EQ(tFired.strText, strExpected);
}

TEST(ReportAssert, ContinueRunsTheCodeAfterTheCheck)
{
    TAssertRecorder tRecorder;
    bool bAfter = false;
    CORVEL_ASSERT(false);
    bAfter = true;
    EXPECT_TRUE(bAfter);
    CORVEL_ASSERT(1 + 1 == 2);
    EXPECT_EQ(tRecorder.Fired().size(), 1u) << "a passing check reports nothing";
}

namespace {
Corvel::Debug::EAssertAction AbortHandler(const char*, const char*, int, const char*, int)
{
    return Corvel::Debug::ASSERT_ABORT;
}
}  // namespace

TEST(ReportAssertDeathTest, AbortEndsTheProcessWithCode3AndWritesTheTextToStderr)
{
    // This style runs the test program anew for the child, so the replaced handler never reaches
    // the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Corvel::Debug::SetAssertHandler(&AbortHandler);
            CORVEL_ASSERT(2 < 1);
        },
        ::testing::ExitedWithCode(3), "\\(Assert fail\\)!");
}

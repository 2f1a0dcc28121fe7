// SPDX-License-Identifier: Apache-2.0
#include "tests/support/AssertRecorder.h"

namespace testsupport {

namespace {

std::mutex g_tMutex;
std::vector<TFiredAssert> g_vecFired;

Corvel::Debug::EAssertAction Record(const char* szText, const char* szFile, int iLine, const char* szExpression,
                                    int iErrorCode)
{
    std::lock_guard<std::mutex> tGuard(g_tMutex);
    g_vecFired.push_back(TFiredAssert{szText, szFile, iLine, szExpression, iErrorCode});
    return Corvel::Debug::ASSERT_CONTINUE;
}

}  // namespace

TAssertRecorder::TAssertRecorder()
{
    Clear();
    m_pfnPrevious = Corvel::Debug::SetAssertHandler(&Record);
}

// Puts back the handler found at construction, so nested recorders must be destroyed in reverse
// order of creation.
TAssertRecorder::~TAssertRecorder() { Corvel::Debug::SetAssertHandler(m_pfnPrevious); }

std::vector<TFiredAssert> TAssertRecorder::Fired()
{
    std::lock_guard<std::mutex> tGuard(g_tMutex);
    return g_vecFired;
}

std::vector<std::string> TAssertRecorder::Expressions()
{
    std::lock_guard<std::mutex> tGuard(g_tMutex);
    std::vector<std::string> vecExpr;
    for (const TFiredAssert& tFired : g_vecFired) {
        vecExpr.push_back(tFired.strExpression);
    }
    return vecExpr;
}

void TAssertRecorder::Clear()
{
    std::lock_guard<std::mutex> tGuard(g_tMutex);
    g_vecFired.clear();
}

}  // namespace testsupport

/* SPDX-License-Identifier: Apache-2.0 */
// Installs an assertion handler for the life of the object and records every
// check that fired (expression, file, line, error code, whole text).
#ifndef KAVRA_TESTS_ASSERTRECORDER_H
#define KAVRA_TESTS_ASSERTRECORDER_H

#include <mutex>
#include <string>
#include <vector>

#include "corvel/debug/Assert.h"

namespace testsupport {

struct TFiredAssert {
    std::string strText;
    std::string strFile;
    int iLine;
    std::string strExpression;
    int iErrorCode;
};

class TAssertRecorder {
public:
    TAssertRecorder();
    ~TAssertRecorder();
    TAssertRecorder(const TAssertRecorder&) = delete;
    TAssertRecorder& operator=(const TAssertRecorder&) = delete;

    std::vector<TFiredAssert> Fired();
    std::vector<std::string> Expressions();
    void Clear();

private:
    Corvel::Debug::PFN_ASSERT_HANDLER m_pfnPrevious;
};

}  // namespace testsupport

#endif

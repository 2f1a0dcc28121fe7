/* SPDX-License-Identifier: Apache-2.0 */
// Points the library's logs at a folder of the test's and reads back the
// messages of the error log.
#ifndef KAVRA_TESTS_DISCOVERY_ERRLOG_H
#define KAVRA_TESTS_DISCOVERY_ERRLOG_H

#include <string>
#include <vector>

#include "corvel/debug/OutTrace.h"
#include "tests/support/TempDir.h"

namespace errlog {

class TErrLog {
public:
    TErrLog() { Corvel::Debug::OverrideLogDir(m_tDir.Path().c_str()); }
    ~TErrLog() { Corvel::Debug::OverrideLogDir(nullptr); }
    TErrLog(const TErrLog&) = delete;
    TErrLog& operator=(const TErrLog&) = delete;

    // The "[Err-Info]" message of every entry, in order.
    std::vector<std::string> Messages() const
    {
        const std::string strLog = testsupport::ReadFile(m_tDir.Path() + "kavrasdk_err.log");
        const std::string strLabel = "[Err-Info]: ";
        std::vector<std::string> vMessages;
        for (size_t uAt = strLog.find(strLabel); uAt != std::string::npos; uAt = strLog.find(strLabel, uAt)) {
            uAt += strLabel.size();
            const size_t uEnd = strLog.find("\r\n", uAt);
            vMessages.push_back(strLog.substr(uAt, uEnd == std::string::npos ? std::string::npos : uEnd - uAt));
        }
        return vMessages;
    }

private:
    testsupport::TTempDir m_tDir;
};

}  // namespace errlog

#endif

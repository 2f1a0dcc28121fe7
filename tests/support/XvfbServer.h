/* SPDX-License-Identifier: Apache-2.0 */
// A private X server (Xvfb) for display tests: picks a free display with
// -displayfd and admits only clients with its cookie (xauth).
#ifndef KAVRA_TESTS_SUPPORT_XVFBSERVER_H
#define KAVRA_TESTS_SUPPORT_XVFBSERVER_H

#include <sys/types.h>

#include <string>

#include "tests/support/TestStreams.h"

namespace PirlaTest {

class CXvfbServer {
public:
    CXvfbServer() {}
    ~CXvfbServer();
    CXvfbServer(const CXvfbServer&) = delete;
    CXvfbServer& operator=(const CXvfbServer&) = delete;

    // Starts the server and points DISPLAY and XAUTHORITY at it. False, with
    // the reason, when Xvfb or xauth is missing or the server does not start.
    bool Start(bool bSharedMemory, std::string* pstrWhy);
    // Ends the server: politely, or at once (SIGKILL) as a crash would.
    void Stop(bool bKill = false);
    const std::string& DisplayName() const { return m_strDisplay; }

private:
    pid_t m_iPid = -1;
    std::string m_strDisplay;
    CTempDir m_tDir;
};

}  // namespace PirlaTest

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// kavra-relay run by a test on loopback: started with a configuration the
// test writes, stopped, killed, restarted on the same port, reloaded; its
// status endpoint read.
#ifndef KAVRA_TESTS_E2E_RELAYPROCESS_H
#define KAVRA_TESTS_E2E_RELAYPROCESS_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace E2eTest {

class CRelayProcess {
public:
    CRelayProcess(std::string strProgram, std::string strConfig, std::string strLog);
    ~CRelayProcess();
    CRelayProcess(const CRelayProcess&) = delete;
    CRelayProcess& operator=(const CRelayProcess&) = delete;

    // Starts the relay on 127.0.0.1: on wPort, or (0) on a free port, the
    // first time; a restart takes the port it had. True once it listens.
    bool Start(uint16_t wPort = 0);
    // SIGKILL, as a crash would; Start brings it back.
    void Kill();
    // SIGTERM; the exit status (128 + signal when killed, -1 when it did
    // not end).
    int Stop();
    // SIGHUP: the relay reads its configuration again.
    void Reload();
    uint16_t Port() const { return m_wPort; }
    uint16_t StatusPort() const { return m_wStatusPort; }
    // The value of a metric without labels at the status endpoint, -1 when
    // it cannot be read.
    long long Metric(const std::string& strName) const;
    // What the relay wrote to standard error so far.
    std::string Log() const;
    pid_t Pid() const { return m_iPid; }

private:
    std::string m_strProgram, m_strConfig, m_strLog;
    pid_t m_iPid = -1;
    uint16_t m_wPort = 0;
    uint16_t m_wStatusPort = 0;
};

// Body of an HTTP GET from 127.0.0.1; empty when it fails.
std::string HttpGet(uint16_t wPort, const std::string& strPath);

}  // namespace E2eTest

#endif

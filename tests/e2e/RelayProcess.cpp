// SPDX-License-Identifier: Apache-2.0
#include "tests/e2e/RelayProcess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace E2eTest {

namespace {

// Runs the relay as a child process and watches it from outside. Start forks and execs the
// program, then looks by turns at a port file and at the child's exit status until one of them
// gives an answer. The two ports read there stay in the object, so that Metric can reach the
// status endpoint through HttpGet and a later Start can ask for the same port again. A positive
// m_iPid stands for a child not yet reaped; Kill, Stop and Reload look at it before they send a
// signal.
const int kStartWaitMs = 30000;  // generous: sanitizer builds start slowly

// Steady clock, so that a change of the system time neither stretches nor cuts a deadline.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int ConnectLoopback(uint16_t wPort)
{
    const int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(wPort);
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (iFd >= 0 && connect(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0) {
        return iFd;
    }
    if (iFd >= 0) {
        close(iFd);
    }
    return -1;
}

std::string ReadText(const std::string& strPath)
{
    std::ifstream tIn(strPath);
    std::stringstream tText;
    tText << tIn.rdbuf();
    return tText.str();
}

}  // namespace

CRelayProcess::CRelayProcess(std::string strProgram, std::string strConfig, std::string strLog)
    : m_strProgram(std::move(strProgram)), m_strConfig(std::move(strConfig)), m_strLog(std::move(strLog))
{
}

CRelayProcess::~CRelayProcess() { Stop(); }

bool CRelayProcess::Start(uint16_t wPort)
{
    if (wPort == 0) {
        wPort = m_wPort;
    }
    const std::string strPortFile = m_strLog + ".port";
    // A file left by the previous run would be taken for the new child's answer before that child
    // listens.
    unlink(strPortFile.c_str());
    std::vector<std::string> vecArgs = {m_strProgram, "--config", m_strConfig, "--port-file", strPortFile,
                                        "--listen", "127.0.0.1:" + std::to_string(wPort)};
    std::vector<char*> vecArgv;
    // The pointers lead into vecArgs, which must stay unchanged until execv has used them.
    for (std::string& str : vecArgs) {
        vecArgv.push_back(&str[0]);
    }
    vecArgv.push_back(nullptr);
    m_iPid = fork();
    if (m_iPid == 0) {
        // Appending keeps the lines of a killed run in front of those of its restart.
        const int iLog = open(m_strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(iLog, 2);
        execv(vecArgv[0], vecArgv.data());
        // Reached only when execv fails; _exit skips the exit handlers and buffers copied from the
        // test process.
        _exit(127);
    }
    if (m_iPid < 0) {
        return false;
    }
    // The port file appears once the relay listens: "PORT\nSTATUS_PORT\n".
    const long long iEnd = NowMs() + kStartWaitMs;
    while (NowMs() < iEnd) {
        unsigned uPort = 0, uStatus = 0;
        // A missing file reads as empty text, so sscanf finds fewer than two numbers and the loop
        // goes round again.
        if (sscanf(ReadText(strPortFile).c_str(), "%u %u", &uPort, &uStatus) == 2 && uPort != 0) {
            m_wPort = static_cast<uint16_t>(uPort);
            m_wStatusPort = static_cast<uint16_t>(uStatus);
            return true;
        }
        int iStatus = 0;
        // A child that ends before it listens stops the wait early; it is reaped here, so its pid
        // must not be signalled later.
        if (waitpid(m_iPid, &iStatus, WNOHANG) == m_iPid) {
            m_iPid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void CRelayProcess::Kill()
{
    if (m_iPid > 0) {
        kill(m_iPid, SIGKILL);
        // Leaves no zombie, and the process is gone when Kill returns.
        waitpid(m_iPid, nullptr, 0);
        m_iPid = -1;
    }
}

int CRelayProcess::Stop()
{
    if (m_iPid <= 0) {
        return -1;
    }
    kill(m_iPid, SIGTERM);
    int iStatus = 0;
    const long long iEnd = NowMs() + kStartWaitMs;
    while (waitpid(m_iPid, &iStatus, WNOHANG) != m_iPid) {
        if (NowMs() > iEnd) {
            Kill();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_iPid = -1;
    // An exit with 3 gives 3; an end by SIGSEGV (11) gives 128 + 11 = 139.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

void CRelayProcess::Reload()
{
    if (m_iPid > 0) {
        kill(m_iPid, SIGHUP);
    }
}

long long CRelayProcess::Metric(const std::string& strName) const
{
    const std::string strBody = HttpGet(m_wStatusPort, "/metrics");
    std::istringstream tLines(strBody);
    std::string strLine;
    while (std::getline(tLines, strLine)) {
        // The space belongs to the match: a longer name with the same beginning, or one followed
        // by labels, is passed over.
        if (strLine.compare(0, strName.size() + 1, strName + " ") == 0) {
            return atoll(strLine.c_str() + strName.size() + 1);
        }
    }
    return -1;
}

std::string CRelayProcess::Log() const { return ReadText(m_strLog); }

std::string HttpGet(uint16_t wPort, const std::string& strPath)
{
    const int iFd = ConnectLoopback(wPort);
    if (iFd < 0) {
        return "";
    }
    const std::string strRequest = "GET " + strPath + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string strResponse;
    if (send(iFd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(strRequest.size())) {
        const long long iEnd = NowMs() + 10000;
        char acBuf[4096];
        for (;;) {
            pollfd tPoll = {iFd, POLLIN, 0};
            if (NowMs() > iEnd || poll(&tPoll, 1, 1000) < 0) {
                break;
            }
            const ssize_t iGot = recv(iFd, acBuf, sizeof(acBuf), 0);
            if (iGot < 0 && errno == EAGAIN) {
                continue;
            }
            // The request asks for "Connection: close", so the end of the connection marks the end
            // of the body.
            if (iGot <= 0) {
                break;
            }
            strResponse.append(acBuf, static_cast<size_t>(iGot));
        }
    }
    close(iFd);
    const size_t uBody = strResponse.find("\r\n\r\n");
    return strResponse.compare(0, 12, "HTTP/1.1 200") == 0 || strResponse.compare(0, 12, "HTTP/1.0 200") == 0
               ? strResponse.substr(uBody == std::string::npos ? strResponse.size() : uBody + 4)
               : "";
}

}  // namespace E2eTest

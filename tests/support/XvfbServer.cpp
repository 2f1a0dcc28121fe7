// SPDX-License-Identifier: Apache-2.0
#include "tests/support/XvfbServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace PirlaTest {

namespace {

// Runs a private Xvfb process for display tests and ends it again. Start looks both programs up on
// PATH, makes a random cookie, stores it with xauth, forks the server and waits on a pipe for the
// display number. It then stores the cookie again under that number and exports both settings to
// this process's environment, so clients started later inherit them. The process id kept after the
// fork is what Stop signals and reaps.
std::string FindProgram(const char* szName)
{
    const char* szPath = getenv("PATH");
    std::string strPath = szPath != nullptr ? szPath : "/usr/bin:/bin";
    size_t uStart = 0;
    // The bound is inclusive so that the last piece ends the loop by itself. With "/usr/bin:/bin"
    // (13 characters) uStart goes 0, 9, 14, and 14 stops it.
    while (uStart <= strPath.size()) {
        size_t uEnd = strPath.find(':', uStart);
        if (uEnd == std::string::npos) {
            uEnd = strPath.size();
        }
        const std::string strCandidate = strPath.substr(uStart, uEnd - uStart) + "/" + szName;
        if (access(strCandidate.c_str(), X_OK) == 0) {
            return strCandidate;
        }
        uStart = uEnd + 1;
    }
    return "";
}

// Runs a program to its end; true when it exits with 0.
bool Run(const std::vector<std::string>& vecArgs)
{
    std::vector<char*> vecArgv;
    for (const std::string& str : vecArgs) {
        vecArgv.push_back(const_cast<char*>(str.c_str()));
    }
    // execv finds the end of the arguments by this null. The other pointers borrow from vecArgs,
    // which must stay unchanged until the fork.
    vecArgv.push_back(nullptr);
    const pid_t iPid = fork();
    if (iPid == 0) {
        execv(vecArgv[0], vecArgv.data());
        // Reached only when execv fails. _exit keeps the child from running the parent's exit
        // handlers or flushing its copied stdio buffers, and 127 makes Run return false.
        _exit(127);
    }
    if (iPid < 0) {
        return false;
    }
    int iStatus = 0;
    // A signal can interrupt the wait, so it is repeated until the child is reaped.
    while (waitpid(iPid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

}  // namespace

CXvfbServer::~CXvfbServer()
{
    Stop();
}

bool CXvfbServer::Start(bool bSharedMemory, std::string* pstrWhy)
{
    const std::string strXvfb = FindProgram("Xvfb");
    const std::string strXauth = FindProgram("xauth");
    if (strXvfb.empty() || strXauth.empty()) {
        *pstrWhy = "Xvfb or xauth is not installed (Debian packages xvfb and xauth): display tests skipped";
        return false;
    }
    if (m_tDir.Path().empty()) {
        *pstrWhy = "no temporary folder";
        return false;
    }
    unsigned char abyCookie[16];
    FILE* ptRandom = fopen("/dev/urandom", "rb");
    if (ptRandom == nullptr || fread(abyCookie, 1, sizeof(abyCookie), ptRandom) != sizeof(abyCookie)) {
        if (ptRandom != nullptr) {
            fclose(ptRandom);
        }
        *pstrWhy = "no random cookie";
        return false;
    }
    fclose(ptRandom);
    std::string strCookie;
    for (unsigned char by : abyCookie) {
        // Room for two hex digits and the null: byte 10 becomes "0a", and 16 bytes give 32
        // characters.
        char sz[3];
        snprintf(sz, sizeof(sz), "%02x", by);
        strCookie += sz;
    }
    const std::string strAuth = m_tDir.File("Xauthority");
    // The server takes every cookie in its file, whatever display it names.
    if (!Run({strXauth, "-q", "-f", strAuth, "add", ":0", ".", strCookie})) {
        *pstrWhy = "xauth failed";
        return false;
    }
    int aiPipe[2];
    if (pipe(aiPipe) != 0) {
        *pstrWhy = "no pipe";
        return false;
    }
    // The server gets the pipe's write end as a number in its arguments. A descriptor from pipe()
    // stays open across execv, so the number is still valid there.
    const std::string strFd = std::to_string(aiPipe[1]);
    const std::string strLog = m_tDir.File("xvfb.log");
    std::vector<std::string> vecArgs = {strXvfb, "-displayfd", strFd, "-auth", strAuth, "-nolisten", "tcp",
                                        "-noreset", "-screen", "0", "1024x768x24"};
    if (!bSharedMemory) {
        vecArgs.push_back("-extension");
        vecArgs.push_back("MIT-SHM");
    }
    std::vector<char*> vecArgv;
    for (const std::string& str : vecArgs) {
        vecArgv.push_back(const_cast<char*>(str.c_str()));
    }
    vecArgv.push_back(nullptr);
    const pid_t iPid = fork();
    if (iPid == 0) {
        close(aiPipe[0]);
        const int iLog = open(strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (iLog >= 0) {
            dup2(iLog, 1);
            dup2(iLog, 2);
        }
        execv(vecArgv[0], vecArgv.data());
        _exit(127);
    }
    // The parent must drop its own write end, or read would never report end of file when the
    // server dies early and the loop would run its full 30 seconds.
    close(aiPipe[1]);
    if (iPid < 0) {
        close(aiPipe[0]);
        *pstrWhy = "fork failed";
        return false;
    }
    m_iPid = iPid;
    std::string strNumber;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The number may arrive in pieces, so only the newline marks it complete.
    while (strNumber.find('\n') == std::string::npos && std::chrono::steady_clock::now() < tEnd) {
        struct pollfd tPoll = {aiPipe[0], POLLIN, 0};
        // The short wait lets the loop check the deadline about five times a second.
        if (poll(&tPoll, 1, 200) <= 0) {
            continue;
        }
        char acBuf[32];
        const ssize_t iRead = read(aiPipe[0], acBuf, sizeof(acBuf));
        if (iRead <= 0) {
            break;
        }
        strNumber.append(acBuf, static_cast<size_t>(iRead));
    }
    close(aiPipe[0]);
    // Covers both the deadline and a server that closed the pipe without reporting a display.
    if (strNumber.find('\n') == std::string::npos) {
        Stop(true);
        *pstrWhy = "Xvfb did not start (see its log)";
        return false;
    }
    // Cuts at the newline: "99\n" becomes "99" and the display ":99".
    strNumber.resize(strNumber.find('\n'));
    m_strDisplay = ":" + strNumber;
    if (!Run({strXauth, "-q", "-f", strAuth, "add", m_strDisplay, ".", strCookie})) {
        Stop(true);
        *pstrWhy = "xauth failed";
        return false;
    }
    setenv("XAUTHORITY", strAuth.c_str(), 1);
    setenv("DISPLAY", m_strDisplay.c_str(), 1);
    return true;
}

void CXvfbServer::Stop(bool bKill)
{
    if (m_iPid <= 0) {
        return;
    }
    kill(m_iPid, bKill ? SIGKILL : SIGTERM);
    int iStatus = 0;
    while (waitpid(m_iPid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    // Makes a later Stop, such as the destructor's, return at once instead of signalling an id the
    // system may have reused.
    m_iPid = -1;
}

}  // namespace PirlaTest

// SPDX-License-Identifier: Apache-2.0
#include "tests/viewer/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace ViewerTest {

namespace {

// Runs a program as a child process and gathers what it prints. Start forks the child and keeps
// the read end of its output pipe; both waiting methods pull from that pipe through ReadSome into
// m_strOutput, so output grows only while a caller waits. A positive m_iPid marks a child not yet
// reaped, and m_iOut turns -1 once the output has ended. Deadlines are taken from the steady
// clock, so setting the system time neither stretches nor cuts a wait.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CChildProcess::~CChildProcess()
{
    if (m_iPid > 0) {
        kill(m_iPid, SIGKILL);
        Wait(kChildWaitMs);
    }
    if (m_iOut >= 0) {
        close(m_iOut);
    }
}

bool CChildProcess::Start(const std::vector<std::string>& vecArgs, const std::string& strStdin)
{
    int aiOut[2], aiIn[2];
    // Close-on-exec keeps the raw pipe ends out of the program; the dup2 copies on 0, 1 and 2
    // don't carry the flag and stay open. Without it the child would hold the write end of its own
    // input and never see that input end.
    if (pipe2(aiOut, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(aiIn, O_CLOEXEC) != 0) {
        close(aiOut[0]);
        close(aiOut[1]);
        return false;
    }
    std::vector<char*> vecArgv;
    for (const std::string& str : vecArgs) {
        vecArgv.push_back(const_cast<char*>(str.c_str()));
    }
    vecArgv.push_back(nullptr);
    m_iPid = fork();
    if (m_iPid == 0) {
        dup2(aiIn[0], 0);
        dup2(aiOut[1], 1);
        dup2(aiOut[1], 2);
        execv(vecArgv[0], vecArgv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and Wait then reports 127.
        _exit(127);
    }
    // While the parent held this write end, read could never report the end of the output.
    close(aiOut[1]);
    close(aiIn[0]);
    m_iOut = aiOut[0];
    if (!strStdin.empty() && write(aiIn[1], strStdin.data(), strStdin.size()) < 0) {
        // the program reads nothing then; its output says so
    }
    close(aiIn[1]);
    return m_iPid > 0;
}

// True also covers a timeout or an interrupted poll, so it doesn't mean that text was added.
bool CChildProcess::ReadSome(int iTimeoutMs)
{
    if (m_iOut < 0) {
        return false;
    }
    pollfd tPoll = {m_iOut, POLLIN, 0};
    const int iReady = poll(&tPoll, 1, iTimeoutMs);
    if (iReady <= 0) {
        return iReady == 0 || errno == EINTR;
    }
    char acBuf[4096];
    const ssize_t iGot = read(m_iOut, acBuf, sizeof(acBuf));
    if (iGot <= 0) {
        close(m_iOut);
        m_iOut = -1;
        return false;
    }
    m_strOutput.append(acBuf, static_cast<size_t>(iGot));
    return true;
}

bool CChildProcess::WaitForOutput(const std::string& strText, int iTimeoutMs)
{
    return WaitForOutput([&strText](const std::string& str) { return str.find(strText) != std::string::npos; },
                         iTimeoutMs);
}

bool CChildProcess::WaitForOutput(const std::function<bool(const std::string&)>& fnDone, int iTimeoutMs)
{
    const long long iEnd = NowMs() + iTimeoutMs;
    while (!fnDone(m_strOutput)) {
        const long long iLeft = iEnd - NowMs();
        // Waits go in slices: 250 ms left becomes polls of at most 100, 100 and 50 ms.
        if (iLeft <= 0 || !ReadSome(static_cast<int>(iLeft > 100 ? 100 : iLeft))) {
            return fnDone(m_strOutput);
        }
    }
    return true;
}

size_t CChildProcess::Count(const std::string& strText) const
{
    size_t uCount = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t u = m_strOutput.find(strText); u != std::string::npos; u = m_strOutput.find(strText, u + 1)) {
        ++uCount;
    }
    return uCount;
}

int CChildProcess::Wait(int iTimeoutMs)
{
    const long long iEnd = NowMs() + iTimeoutMs;
    // The pipe is drained before the exit is awaited, since a child blocked on a full pipe would
    // never exit. Both phases share one deadline.
    while (m_iOut >= 0 && NowMs() < iEnd) {
        ReadSome(100);
    }
    int iStatus = 0;
    while (m_iPid > 0) {
        const pid_t iDone = waitpid(m_iPid, &iStatus, WNOHANG);
        if (iDone == m_iPid) {
            m_iPid = -1;
            // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
            return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        }
        if (NowMs() >= iEnd) {
            kill(m_iPid, SIGKILL);
            waitpid(m_iPid, &iStatus, 0);
            m_iPid = -1;
            return -1;
        }
        usleep(10000);
    }
    return -1;
}

void CChildProcess::Signal(int iSignal)
{
    if (m_iPid > 0) {
        kill(m_iPid, iSignal);
    }
}

// When Start fails, the result is -1 and *pstrOutput keeps its old content.
int RunProgram(const std::vector<std::string>& vecArgs, std::string* pstrOutput, const std::string& strStdin)
{
    CChildProcess tChild;
    if (!tChild.Start(vecArgs, strStdin)) {
        return -1;
    }
    const int iStatus = tChild.Wait();
    *pstrOutput = tChild.Output();
    return iStatus;
}

}  // namespace ViewerTest

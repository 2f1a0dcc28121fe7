/* SPDX-License-Identifier: Apache-2.0 */
// A program run by a test: its standard output and error in one pipe, read
// while it runs, with bounded waits.
#ifndef KAVRA_TESTS_VIEWER_CHILDPROCESS_H
#define KAVRA_TESTS_VIEWER_CHILDPROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ViewerTest {

// Generous bounds for waits (never a measure of speed).
const int kChildWaitMs = 60000;

class CChildProcess {
public:
    CChildProcess() {}
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts argv[0] with the arguments; strStdin, when given, is written to
    // its standard input (which is then closed).
    bool Start(const std::vector<std::string>& vecArgs, const std::string& strStdin = "");
    // Reads output until it contains strText; false when the program ended
    // or the wait ran out first.
    bool WaitForOutput(const std::string& strText, int iTimeoutMs = kChildWaitMs);
    // Reads output until fnDone(output) holds; false as above.
    bool WaitForOutput(const std::function<bool(const std::string&)>& fnDone, int iTimeoutMs = kChildWaitMs);
    // Number of times strText occurs in the output read so far.
    size_t Count(const std::string& strText) const;
    // Reads the output to its end and waits for the exit. The exit status,
    // 128 + the signal for a killed program, -1 when the wait ran out (the
    // program is then killed).
    int Wait(int iTimeoutMs = kChildWaitMs);
    void Signal(int iSignal);
    const std::string& Output() const { return m_strOutput; }

private:
    bool ReadSome(int iTimeoutMs);  // false at the end of the output

    pid_t m_iPid = -1;
    int m_iOut = -1;
    std::string m_strOutput;
};

// Runs a program to its end; the exit status as Wait gives it.
int RunProgram(const std::vector<std::string>& vecArgs, std::string* pstrOutput, const std::string& strStdin = "");

}  // namespace ViewerTest

#endif

// SPDX-License-Identifier: Apache-2.0
#include "tests/support/NetNs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

extern char** environ;

namespace netns {

namespace {

// Names must keep the process id right after this prefix, because RemoveStale reads it from there
// to find the owner.
const char kPrefix[] = "kdisc-";

std::atomic<int> g_iSerial(0);

// Removes namespaces of earlier test processes that are gone (a test killed
// by its time-out cannot clean up after itself).
void RemoveStale()
{
    static std::once_flag tOnce;
    std::call_once(tOnce, [] {
        DIR* ptDir = opendir("/run/netns");
        if (ptDir == nullptr) {
            return;
        }
        // Names are gathered first and deleted after closedir, so the directory doesn't change
        // while it is being read.
        std::vector<std::string> vStale;
        while (struct dirent* ptEntry = readdir(ptDir)) {
            const std::string strName = ptEntry->d_name;
            if (strName.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) {
                continue;
            }
            const long lPid = strtol(strName.c_str() + sizeof(kPrefix) - 1, nullptr, 10);
            // Signal 0 delivers nothing and just tests whether the process exists. "kdisc-812-0-a"
            // yields 812; it is stale if ESRCH comes back, while EPERM means a living process of
            // another user, whose namespace stays.
            if (lPid > 0 && kill(static_cast<pid_t>(lPid), 0) != 0 && errno == ESRCH) {
                vStale.push_back(strName);
            }
        }
        closedir(ptDir);
        for (const std::string& strName : vStale) {
            Run({"ip", "netns", "delete", strName});
        }
    });
}

}  // namespace

// Returns the command's exit code, or -1 if it could not be started or was ended by a signal.
// Standard output and standard error arrive mixed in one string.
int Run(const std::vector<std::string>& vArgs, std::string* pstrOutput)
{
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_adddup2(&tActions, aiPipe[1], 1);
    posix_spawn_file_actions_adddup2(&tActions, aiPipe[1], 2);
    std::vector<char*> vArgv;
    for (const std::string& str : vArgs) {
        vArgv.push_back(const_cast<char*>(str.c_str()));
    }
    vArgv.push_back(nullptr);
    pid_t iPid = -1;
    const int iSpawn = posix_spawnp(&iPid, vArgv[0], &tActions, nullptr, vArgv.data(), environ);
    posix_spawn_file_actions_destroy(&tActions);
    // The parent's write end has to go before the loop below, or read would never see the end of
    // the output.
    close(aiPipe[1]);
    std::string strOutput;
    char acBuf[4096];
    // Reads everything before waiting for the child: one that fills the pipe would block on its
    // write and never exit.
    for (;;) {
        const ssize_t iRead = read(aiPipe[0], acBuf, sizeof(acBuf));
        if (iRead < 0 && errno == EINTR) {
            continue;
        }
        if (iRead <= 0) {
            break;
        }
        strOutput.append(acBuf, static_cast<size_t>(iRead));
    }
    close(aiPipe[0]);
    if (pstrOutput != nullptr) {
        *pstrOutput = strOutput;
    }
    if (iSpawn != 0) {
        return -1;
    }
    int iStatus = 0;
    while (waitpid(iPid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// Tries a real add and delete once per process and keeps the answer, since being root alone
// doesn't prove that namespaces can be made.
bool Available(std::string* pstrReason)
{
    static std::once_flag tOnce;
    static bool s_bAvailable = false;
    static std::string s_strReason;
    std::call_once(tOnce, [] {
        if (geteuid() != 0) {
            s_strReason = "network namespaces need root here (ip netns add); not root";
            return;
        }
        const std::string strProbe = kPrefix + std::to_string(getpid()) + "-probe";
        std::string strOutput;
        if (Run({"ip", "netns", "add", strProbe}, &strOutput) != 0) {
            s_strReason = "ip netns add failed: " + strOutput;
            return;
        }
        Run({"ip", "netns", "delete", strProbe});
        s_bAvailable = true;
    });
    if (pstrReason != nullptr) {
        *pstrReason = s_strReason;
    }
    return s_bAvailable;
}

TNetNs::TNetNs(const std::string& strTag)
    : m_strName(kPrefix + std::to_string(getpid()) + "-" + std::to_string(g_iSerial++) + "-" + strTag), m_bOk(false)
{
    RemoveStale();
    std::string strOutput;
    if (Run({"ip", "netns", "add", m_strName}, &strOutput) != 0) {
        m_strError = "ip netns add " + m_strName + ": " + strOutput;
        return;
    }
    m_bOk = true;
    Ip({"link", "set", "lo", "up"});
}

TNetNs::~TNetNs()
{
    // Deleting the namespace takes its interfaces with it; a veth pair goes
    // when either end goes.
    Run({"ip", "netns", "delete", m_strName});
}

// Keeps the first failure's text and clears m_bOk, so later calls return false without running
// anything.
bool TNetNs::Ip(const std::vector<std::string>& vArgs)
{
    if (!m_bOk) {
        return false;
    }
    std::vector<std::string> vFull = {"ip", "-n", m_strName};
    vFull.insert(vFull.end(), vArgs.begin(), vArgs.end());
    std::string strOutput;
    if (Run(vFull, &strOutput) != 0) {
        std::string strCmd;
        for (const std::string& str : vFull) {
            strCmd += str + " ";
        }
        if (m_strError.empty()) {
            m_strError = strCmd + ": " + strOutput;
        }
        m_bOk = false;
        return false;
    }
    return true;
}

// An empty address just brings the interface up, as bridge ports need.
bool TNetNs::AddAddr(const std::string& strIf, const std::string& strCidr)
{
    if (!strCidr.empty() && !Ip({"addr", "add", strCidr, "dev", strIf})) {
        return false;
    }
    return Ip({"link", "set", strIf, "up"});
}

// Polls up to 2000 times with 10 ms pauses, so it gives up after 20 seconds plus the time the
// commands take.
bool TNetNs::WaitUp()
{
    if (!m_bOk) {
        return false;
    }
    std::string strOutput;
    for (int iTry = 0; iTry < 2000; ++iTry) {  // 10 ms apart
        if (Run({"ip", "-n", m_strName, "-d", "-o", "link", "show"}, &strOutput) != 0) {
            break;
        }
        bool bAllUp = true;
        size_t uAt = 0;
        while (bAllUp && uAt < strOutput.size()) {
            size_t uEnd = strOutput.find('\n', uAt);
            if (uEnd == std::string::npos) {
                uEnd = strOutput.size();
            }
            const std::string strLine = strOutput.substr(uAt, uEnd - uAt);
            uAt = uEnd + 1;
            const size_t uFlagsEnd = strLine.find('>');
            const std::string strFlags = strLine.substr(0, uFlagsEnd == std::string::npos ? 0 : uFlagsEnd);
            // In "<BROADCAST,UP,LOWER_UP>" the match is ",UP"; "LOWER_UP" alone doesn't count, as
            // an underscore precedes its UP. Links not set up, and loopback, which reports no UP
            // state, are skipped.
            const bool bAdminUp = strFlags.find(",UP") != std::string::npos || strFlags.find("<UP") != std::string::npos;
            if (!bAdminUp || strLine.find(": lo:") != std::string::npos) {
                continue;
            }
            // A bridge port can be up and still not pass frames, so it must also have reached the
            // forwarding state. The -d option makes ip print that detail.
            bAllUp = strLine.find(" state UP ") != std::string::npos &&
                     (strLine.find("bridge_slave") == std::string::npos ||
                      strLine.find("bridge_slave state forwarding") != std::string::npos);
        }
        if (bAllUp) {
            return true;
        }
        usleep(10000);
    }
    m_strError += "links of " + m_strName + " did not come up: " + strOutput;
    return false;
}

// The far end is created directly inside b, so both interfaces may bear the same name. A failed
// creation is recorded in a, not in b.
bool Link(TNetNs& a, const std::string& strIfA, const std::string& strCidrA, TNetNs& b, const std::string& strIfB,
          const std::string& strCidrB)
{
    return a.Ip({"link", "add", strIfA, "type", "veth", "peer", "name", strIfB, "netns", b.Name()}) &&
           a.AddAddr(strIfA, strCidrA) && b.AddAddr(strIfB, strCidrB);
}

bool AddBridge(TNetNs& ns, const std::string& strBridge, const std::string& strCidr)
{
    return ns.Ip({"link", "add", strBridge, "type", "bridge"}) && ns.AddAddr(strBridge, strCidr);
}

bool LinkToBridge(TNetNs& ns, const std::string& strBridge, TNetNs& dev, const std::string& strIfDev,
                  const std::string& strCidrDev)
{
    static std::atomic<int> s_iPort(0);
    // The counter spans all bridges of the process, so port names never clash within a namespace.
    const std::string strPort = "bp" + std::to_string(s_iPort++);
    return ns.Ip({"link", "add", strPort, "type", "veth", "peer", "name", strIfDev, "netns", dev.Name()}) &&
           ns.Ip({"link", "set", strPort, "master", strBridge}) && ns.AddAddr(strPort, "") &&
           dev.AddAddr(strIfDev, strCidrDev);
}

// setns moves just the calling thread, so the object must be destroyed on the thread that made it.
// Sockets opened meanwhile stay in the entered namespace after the thread returns.
TEnter::TEnter(const TNetNs& ns) : m_iHomeFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)), m_bOk(false)
{
    const int iFd = open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_iHomeFd >= 0 && iFd >= 0) {
        m_bOk = setns(iFd, CLONE_NEWNET) == 0;
    }
    if (iFd >= 0) {
        close(iFd);
    }
}

TEnter::~TEnter()
{
    if (m_iHomeFd >= 0) {
        if (m_bOk && setns(m_iHomeFd, CLONE_NEWNET) != 0) {
            // A thread left in a test namespace would send the next test's
            // datagrams to the wrong place: stop here.
            perror("setns back to the test's own namespace");
            abort();
        }
        close(m_iHomeFd);
    }
}

// The result is in network byte order, ready for sin_addr; malformed text gives the same value as
// 255.255.255.255.
uint32_t Addr(const char* szDotted) { return inet_addr(szDotted); }

}  // namespace netns

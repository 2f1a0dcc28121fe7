// SPDX-License-Identifier: Apache-2.0
#include "tests/site/EtcdCluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "relay/site/Etcd.h"

namespace sitetest {

namespace {

// A port the system has free now (bound and released: the member binds it
// next; a clash makes Start fail and try other ports).
uint16_t FreePort()
{
    const int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in tAddr = {};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname reads the choice back. If either
    // call fails, wPort stays 0 and that is returned.
    tAddr.sin_port = 0;
    socklen_t uLen = sizeof(tAddr);
    uint16_t wPort = 0;
    if (bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) == 0 &&
        getsockname(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), &uLen) == 0) {
        wPort = ntohs(tAddr.sin_port);
    }
    close(iFd);
    return wPort;
}

}  // namespace

// Checks the same fixed path that StartMember executes, so an etcd elsewhere on PATH does not
// count.
bool EtcdAvailable() { return access("/usr/bin/etcd", X_OK) == 0; }

// All or nothing: one URL that fails to parse drops those parsed before it, and Writable takes the
// empty result as failure.
std::vector<Kavra::Relay::Site::TEtcdEndpoint> Endpoints(const std::vector<std::string>& vecUrls)
{
    std::vector<Kavra::Relay::Site::TEtcdEndpoint> vec;
    std::string strError;
    if (!Kavra::Relay::Site::ParseEtcdUrls(vecUrls, vec, strError)) {
        vec.clear();
    }
    return vec;
}

CEtcdCluster::CEtcdCluster(int iMembers) : m_vecMembers(static_cast<size_t>(iMembers))
{
    for (int i = 0; i < iMembers; ++i) {
        // The name, such as "m0", also forms the member's data folder, its log file and its entry
        // in --initial-cluster, so it must be unique.
        m_vecMembers[static_cast<size_t>(i)].strName = "m" + std::to_string(i);
    }
}

// Stopping here means the child processes have been reaped before m_tDir is destroyed.
CEtcdCluster::~CEtcdCluster() { Stop(); }

std::string CEtcdCluster::Url(int iMember) const
{
    return std::string(m_strTlsDir.empty() ? "http" : "https") + "://127.0.0.1:" +
           std::to_string(m_vecMembers[static_cast<size_t>(iMember)].wClientPort);
}

Kavra::Relay::Site::TEtcdTlsFiles CEtcdCluster::ClientTls() const
{
    // Without UseTls these would be paths such as "/ca.pem", so Writable asks for them only when
    // m_strTlsDir is set.
    return {m_strTlsDir + "/ca.pem", m_strTlsDir + "/client.pem", m_strTlsDir + "/client.key"};
}

std::vector<std::string> CEtcdCluster::Urls() const
{
    std::vector<std::string> vec;
    for (size_t i = 0; i < m_vecMembers.size(); ++i) {
        vec.push_back(Url(static_cast<int>(i)));
    }
    return vec;
}

std::string CEtcdCluster::UrlList() const
{
    std::string str;
    for (const std::string& strUrl : Urls()) {
        str += (str.empty() ? "" : ",") + strUrl;
    }
    return str;
}

std::string CEtcdCluster::LogOf(int iMember) const
{
    return testsupport::ReadFile(m_tDir.Path() + m_vecMembers[static_cast<size_t>(iMember)].strName + ".log");
}

// True means only that the fork worked. A failed exec shows up later as a cluster that never
// becomes writable, so Start goes on to call Writable.
bool CEtcdCluster::StartMember(int iMember, bool bNew)
{
    TMember& tMember = m_vecMembers[static_cast<size_t>(iMember)];
    std::string strCluster;
    for (const TMember& tOther : m_vecMembers) {
        strCluster += (strCluster.empty() ? "" : ",") + tOther.strName + "=http://127.0.0.1:" +
                      std::to_string(tOther.wPeerPort);
    }
    const std::string strClient = Url(iMember);
    const std::string strPeer = "http://127.0.0.1:" + std::to_string(tMember.wPeerPort);
    std::vector<std::string> vecArgs = {"/usr/bin/etcd",
                                        "--name", tMember.strName,
                                        "--data-dir", m_tDir.Path() + tMember.strName,
                                        "--listen-client-urls", strClient,
                                        "--advertise-client-urls", strClient,
                                        "--listen-peer-urls", strPeer,
                                        "--initial-advertise-peer-urls", strPeer,
                                        "--initial-cluster", strCluster,
                                        "--initial-cluster-token", "kavra-test",
                                        "--initial-cluster-state", bNew ? "new" : "existing",
                                        "--logger", "zap",
                                        "--log-level", "warn"};
    if (!m_strTlsDir.empty()) {
        for (const std::string& str : {std::string("--cert-file"), m_strTlsDir + "/etcd.pem",
                                       std::string("--key-file"), m_strTlsDir + "/etcd.key",
                                       std::string("--trusted-ca-file"), m_strTlsDir + "/ca.pem",
                                       std::string("--client-cert-auth")}) {
            vecArgs.push_back(str);
        }
    }
    const std::string strLog = m_tDir.Path() + tMember.strName + ".log";
    const pid_t iPid = fork();
    if (iPid < 0) {
        return false;
    }
    if (iPid == 0) {
        // Appending keeps the earlier output when a member is restarted or Start tries again. If
        // the open fails, the child writes to the test's own output.
        const int iFd = open(strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (iFd >= 0) {
            dup2(iFd, 1);
            dup2(iFd, 2);
        }
        // execv wants a null-terminated array of mutable pointers. These point into vecArgs, which
        // must not change until the call.
        std::vector<char*> vecArgv;
        for (std::string& str : vecArgs) {
            vecArgv.push_back(&str[0]);
        }
        vecArgv.push_back(nullptr);
        execv(vecArgv[0], vecArgv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, which exit would run and flush a second time.
        _exit(127);
    }
    tMember.iPid = iPid;
    return true;
}

bool CEtcdCluster::Start(std::string* pstrError)
{
    for (int iAttempt = 0; iAttempt < 3; ++iAttempt) {
        // Reaps whatever a failed attempt left running before new ports are handed out.
        Stop();
        for (TMember& tMember : m_vecMembers) {
            tMember.wClientPort = FreePort();
            tMember.wPeerPort = FreePort();
        }
        bool bOk = true;
        for (size_t i = 0; i < m_vecMembers.size(); ++i) {
            // After one failed fork the remaining members are not started.
            bOk = bOk && StartMember(static_cast<int>(i), true);
        }
        if (bOk && Writable(20000)) {
            return true;
        }
    }
    // Only the first member's log is quoted, from its beginning, so after several attempts the
    // text starts with the earliest one.
    if (pstrError != nullptr) {
        *pstrError = "etcd did not start: " + LogOf(0).substr(0, 2000);
    }
    return false;
}

void CEtcdCluster::Kill(int iMember)
{
    TMember& tMember = m_vecMembers[static_cast<size_t>(iMember)];
    // The check matters because kill with pid -1 would signal every process the user may signal.
    // Waiting after SIGKILL ensures the old process is gone before Restart reuses its ports and
    // data.
    if (tMember.iPid > 0) {
        kill(tMember.iPid, SIGKILL);
        waitpid(tMember.iPid, nullptr, 0);
        tMember.iPid = -1;
    }
}

bool CEtcdCluster::Restart(int iMember)
{
    Kill(iMember);
    return StartMember(iMember, false);
}

// Goes by the stored pid, so it is true from a successful StartMember until Kill or Stop, without
// asking the system.
bool CEtcdCluster::Running(int iMember) const { return m_vecMembers[static_cast<size_t>(iMember)].iPid > 0; }

void CEtcdCluster::Stop()
{
    // Signals all members before waiting for any, so they shut down side by side.
    for (TMember& tMember : m_vecMembers) {
        if (tMember.iPid > 0) {
            kill(tMember.iPid, SIGTERM);
        }
    }
    for (TMember& tMember : m_vecMembers) {
        if (tMember.iPid > 0) {
            // The five seconds start anew for each member, so three that ignore SIGTERM take about
            // 15 seconds.
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // With WNOHANG, 0 means still running; the pid (now reaped) or -1 (an error) ends the
            // loop.
            while (waitpid(tMember.iPid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > tEnd) {
                    kill(tMember.iPid, SIGKILL);
                    waitpid(tMember.iPid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            tMember.iPid = -1;
        }
    }
}

bool CEtcdCluster::Writable(int iTimeoutMs) const
{
    using namespace Kavra::Relay::Site;
    const std::vector<TEtcdEndpoint> vecEndpoints = sitetest::Endpoints(Urls());
    if (vecEndpoints.empty()) {
        return false;
    }
    std::string strError;
    TEtcdTlsPtr ptrTls;
    // MakeEtcdTls runs only with UseTls; for plain http ptrTls stays null.
    if (!m_strTlsDir.empty() && !(ptrTls = MakeEtcdTls(ClientTls(), strError))) {
        return false;
    }
    CEtcdClient tClient(vecEndpoints, 1000, ptrTls);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    // Tries at least once, even with a timeout of 0. The deadline is checked only between tries,
    // so a slow Put can overrun it. A write needs a majority, so two of three members are enough.
    do {
        if (tClient.Put("/kavra-test/ready", "1", 0, strError)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < tEnd);
    return false;
}

}  // namespace sitetest

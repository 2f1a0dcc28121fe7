// SPDX-License-Identifier: Apache-2.0
#include "tests/discovery/Devices.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "dll/netsdk/DevSearch.h"
#include "dll/netsdk/MyNetFunc.h"
#include "proto/discovery/DiscoveryFormat.h"

using namespace Kavra::Proto;

namespace devices {

std::string Datagram(const char* szCmd, uint8_t byDirection, uint32_t uResult, const std::string& strText)
{
    unsigned char abyHead[kDiscoveryHeadSize];
    // The length includes the zero byte: the text "abc" gives 4, and an empty text gives 0 and a
    // datagram of the header alone.
    WriteDiscoveryHead(abyHead, szCmd, byDirection,
                       strText.empty() ? 0 : static_cast<uint32_t>(strText.size() + 1), uResult);
    std::string strBytes(reinterpret_cast<const char*>(abyHead), sizeof(abyHead));
    if (!strText.empty()) {
        strBytes += strText;
        strBytes.push_back('\0');
    }
    return strBytes;
}

std::string SearchReply(const std::string& strXml) { return Datagram(kCmdSearch, kDirReply, 0, strXml); }

TScriptedDevice::TScriptedDevice(const netns::TNetNs& ns, THandler fnHandler)
    : m_iFd(-1), m_fnHandler(std::move(fnHandler)), m_bStop(false)
{
    {
        // Only the creation of the socket needs the namespace. A socket stays in the one it was
        // created in, so the bind below and the serving thread work there without entering it.
        netns::TEnter tEnter(ns);
        if (!tEnter.Ok()) {
            return;
        }
        m_iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (m_iFd < 0) {
        return;
    }
    const int iOne = 1;
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(9089);
    // Broadcast replies need SO_BROADCAST, and IP_PKTINFO is what lets a receive report the
    // incoming interface. If a step fails the descriptor goes back to -1, Ok() is false and no
    // thread starts.
    if (setsockopt(m_iFd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne)) != 0 ||
        setsockopt(m_iFd, SOL_SOCKET, SO_BROADCAST, &iOne, sizeof(iOne)) != 0 ||
        setsockopt(m_iFd, IPPROTO_IP, IP_PKTINFO, &iOne, sizeof(iOne)) != 0 ||
        bind(m_iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
        close(m_iFd);
        m_iFd = -1;
        return;
    }
    // Started last, when the socket is bound and all members that the thread uses exist.
    m_tThread = std::thread([this] { Serve(); });
}

TScriptedDevice::~TScriptedDevice()
{
    // The loop notices the flag after its current poll of at most 50 ms or after finishing a
    // request. The join comes before the close because the thread still uses the descriptor.
    m_bStop = true;
    if (m_tThread.joinable()) {
        m_tThread.join();
    }
    if (m_iFd >= 0) {
        close(m_iFd);
    }
}

std::vector<TDatagram> TScriptedDevice::Requests() const
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_vRequests;
}

void TScriptedDevice::Serve()
{
    // Larger than any UDP payload over IPv4, so no request is cut short.
    std::vector<char> vBuf(65536);
    while (!m_bStop) {
        struct pollfd tPoll = {m_iFd, POLLIN, 0};
        // A time-out and an error both lead back to the test of the stop flag.
        if (poll(&tPoll, 1, 50) <= 0) {
            continue;
        }
        uint32_t uFromAddr = 0;
        uint16_t wFromPort = 0;
        bool bTruncated = false;
        int iIfIndex = 0;
        const int iLen = NetFunc::RecvFrom(m_iFd, vBuf.data(), static_cast<int>(vBuf.size()), &uFromAddr, &wFromPort,
                                           &bTruncated, &iIfIndex);
        if (iLen < 0) {
            continue;
        }
        TDatagram tDatagram;
        tDatagram.strBytes.assign(vBuf.data(), static_cast<size_t>(iLen));
        tDatagram.strFrom = NetFunc::FormatDotted(uFromAddr);
        tDatagram.wFromPort = wFromPort;
        TDiscoveryHead tHead;
        if (!ReadDiscoveryHead(reinterpret_cast<const unsigned char*>(tDatagram.strBytes.data()),
                               tDatagram.strBytes.size(), &tHead) ||
            tHead.byDirection != kDirRequest) {
            continue;  // replies, its own broadcast ones among them
        }
        {
            // The lock covers the recording only. The handler then runs on this thread without it
            // and may call Requests(), which already contains the current datagram.
            std::lock_guard<std::mutex> tGuard(m_tMutex);
            m_vRequests.push_back(tDatagram);
        }
        for (const TReply& tReply : m_fnHandler(tDatagram)) {
            // A broadcast reply changes the address alone; it still goes to the port the request
            // came from.
            const uint32_t uTo = tReply.bBroadcast ? htonl(INADDR_BROADCAST) : uFromAddr;
            NetFunc::SendVia(m_iFd, uTo, wFromPort, tReply.strBytes.data(), static_cast<int>(tReply.strBytes.size()),
                             iIfIndex);
        }
    }
}

TResponder::TResponder(const netns::TNetNs& ns, const std::vector<std::string>& vOptions) : m_iPid(-1), m_iOutFd(-1)
{
    int aiPipe[2];
    // Neither end survives the exec under its own number; the copies made by dup2 do, as they do
    // not inherit the flag.
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> vArgs = {"ip", "netns", "exec", ns.Name(), KAVRA_RESPONDER_PATH};
    vArgs.insert(vArgs.end(), vOptions.begin(), vOptions.end());
    std::vector<char*> vArgv;
    // The pointers refer to the strings in vArgs, which must not change from here on. The list is
    // built before the fork because the child may not allocate memory.
    for (const std::string& str : vArgs) {
        vArgv.push_back(const_cast<char*>(str.c_str()));
    }
    vArgv.push_back(nullptr);
    const pid_t iParent = getpid();
    const pid_t iPid = fork();
    if (iPid == 0) {
        // The responder goes with the test process, also when a time-out
        // kills the test; only async-signal-safe calls until the exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died between the fork and the prctl call, and then no death signal
        // would ever come. A changed parent id reveals that.
        if (getppid() != iParent) {
            _exit(127);
        }
        dup2(aiPipe[1], 1);
        dup2(aiPipe[1], 2);
        execvp(vArgv[0], vArgv.data());
        _exit(127);
    }
    m_iPid = iPid > 0 ? iPid : -1;
    // The parent gives up its write end; otherwise the pipe would never report its end and the
    // reader thread could not be joined.
    close(aiPipe[1]);
    m_iOutFd = aiPipe[0];
    m_tReader = std::thread([this] { Read(); });
}

TResponder::~TResponder()
{
    if (m_iPid > 0) {
        // The process has to end first, since its exit closes the write end and so lets the reader
        // thread finish.
        kill(m_iPid, SIGTERM);
        int iStatus = 0;
        bool bGone = false;
        for (int i = 0; i < 500 && !bGone; ++i) {  // up to about 10 s
            // With WNOHANG the call returns 0 while the child still runs, so 500 rounds of 20 ms
            // make up the time limit.
            bGone = waitpid(m_iPid, &iStatus, WNOHANG) == m_iPid;
            if (!bGone) {
                usleep(20000);
            }
        }
        if (!bGone) {
            kill(m_iPid, SIGKILL);
            // SIGKILL cannot be ignored, so this wait may block; it also collects the exit status
            // so that no zombie remains.
            waitpid(m_iPid, &iStatus, 0);
        }
    }
    if (m_tReader.joinable()) {
        m_tReader.join();
    }
    if (m_iOutFd >= 0) {
        close(m_iOutFd);
    }
}

void TResponder::Read()
{
    char acBuf[1024];
    for (;;) {
        const ssize_t iRead = read(m_iOutFd, acBuf, sizeof(acBuf));
        if (iRead < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that every write end is closed, which is the normal way out of this loop.
        if (iRead <= 0) {
            return;
        }
        // Taken after the blocking read, so Output() does not have to wait for the process to
        // print something.
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        m_strOutput.append(acBuf, static_cast<size_t>(iRead));
    }
}

bool TResponder::WaitReady()
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < tEnd) {
        // The search covers all the text so far, so the word is found even when it arrived in two
        // pieces.
        if (Output().find("listening") != std::string::npos) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

std::string TResponder::Output() const
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_strOutput;
}

}  // namespace devices

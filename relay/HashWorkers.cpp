// SPDX-License-Identifier: Apache-2.0
#include "relay/HashWorkers.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "relay/Accounts.h"
#include "relay/Limits.h"
#include "relay/Log.h"

namespace Kavra {
namespace Relay {

namespace {

// The descriptor a helper reads its requests from.
constexpr int kWorkerFd = 3;

// A request: one byte of hash length, the hash, the password (the rest).
size_t RequestSize(const std::string& strHash, const std::string& strPassword)
{
    // The length byte can hold any hash that Verify lets through, since those are shorter than
    // crypto_pwhash_STRBYTES (128). A 97-byte hash and a 10-byte password make 108 bytes.
    return 1 + strHash.size() + strPassword.size();
}

// Closes every descriptor from iFirst up.
void CloseFrom(int iFirst)
{
#ifdef SYS_close_range
    // One call closes the whole range. If the kernel refuses it, the loop below closes the
    // descriptors one by one.
    if (syscall(SYS_close_range, static_cast<unsigned>(iFirst), ~0u, 0u) == 0) {
        return;
    }
#endif
    const long lMax = sysconf(_SC_OPEN_MAX);
    for (long i = iFirst; i < (lMax > 0 ? lMax : 65536); ++i) {
        close(static_cast<int>(i));
    }
}

// The helper: answers requests on kWorkerFd until it closes. It runs in a
// child forked from a process with threads, so it calls nothing that takes a
// lock another thread may have held (libsodium's check maps its own memory).
[[noreturn]] void WorkerMain()
{
    unsigned char abyReq[kHashWorkerMaxRequest];
    char szHash[crypto_pwhash_STRBYTES];
    for (;;) {
        // The socket keeps message boundaries, so one recv yields one whole request and the
        // password's length follows from the size received. Zero means that the relay's end is
        // closed.
        const ssize_t iGot = recv(kWorkerFd, abyReq, sizeof(abyReq), 0);
        if (iGot < 0 && errno == EINTR) {
            continue;
        }
        if (iGot <= 0) {
            _exit(0);
        }
        const size_t uGot = static_cast<size_t>(iGot);
        unsigned char byAnswer = 0;
        const size_t uHash = abyReq[0];
        // The hash must leave room for its terminating zero and lie within the bytes received;
        // otherwise uGot - 1 - uHash would wrap around. A request that fails this is answered 0,
        // no match.
        if (uHash > 0 && uHash < sizeof(szHash) && 1 + uHash <= uGot) {
            memcpy(szHash, abyReq + 1, uHash);
            szHash[uHash] = '\0';
            const char* pPassword = reinterpret_cast<const char*>(abyReq + 1 + uHash);
            byAnswer = crypto_pwhash_str_verify(szHash, pPassword, uGot - 1 - uHash) == 0 ? 1 : 0;
        }
        sodium_memzero(abyReq, uGot);
        if (send(kWorkerFd, &byAnswer, 1, MSG_NOSIGNAL) != 1) {
            _exit(0);
        }
    }
}

}  // namespace

CHashWorkers::~CHashWorkers()
{
    // The list is taken out under the lock and the waiting is done without it. A helper in use by
    // Verify is not in this list, so calls must have returned before the pool is destroyed.
    std::vector<TWorker> vecIdle;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        vecIdle.swap(m_vecIdle);
    }
    for (TWorker& tWorker : vecIdle) {
        // The helper ends when its socket closes; one that hangs is killed.
        close(tWorker.iFd);
        tWorker.iFd = -1;
        bool bEnded = false;
        // Up to 100 looks 10 ms apart, so about one second for each helper before it is killed.
        for (int i = 0; i < 100 && !bEnded; ++i) {
            const pid_t iDone = waitpid(tWorker.iPid, nullptr, WNOHANG);
            // An error other than EINTR means there is no such child left to wait for, so it
            // counts as ended and no signal is sent to that process id.
            bEnded = iDone == tWorker.iPid || (iDone < 0 && errno != EINTR);
            if (!bEnded) {
                usleep(10000);
            }
        }
        if (!bEnded) {
            End(tWorker);
        }
    }
}

bool CHashWorkers::Spawn(TWorker& tOut, std::string& strError)
{
    int aiPair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, aiPair) != 0) {
        strError = std::string("socketpair: ") + strerror(errno);
        return false;
    }
    const pid_t iPid = fork();
    if (iPid < 0) {
        strError = std::string("fork: ") + strerror(errno);
        close(aiPair[0]);
        close(aiPair[1]);
        return false;
    }
    if (iPid == 0) {
        // Only what is safe after fork() in a process with threads.
        if (aiPair[1] != kWorkerFd && dup2(aiPair[1], kWorkerFd) < 0) {
            _exit(1);
        }
        // This also closes the relay's ends of other helpers' sockets, inherited through fork(). A
        // copy left open here would keep those helpers from seeing their socket close.
        CloseFrom(kWorkerFd + 1);
        // The relay's signal handlers mean nothing here: a signal to the
        // process group ends the helper too; a closed socket is an error.
        const int aiSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2};
        for (int iSignal : aiSignals) {
            signal(iSignal, SIG_DFL);
        }
        signal(SIGPIPE, SIG_IGN);
        sigset_t tAll;
        sigemptyset(&tAll);
        // The signal mask is inherited from the forking thread; signals blocked there would stay
        // blocked here despite the default handlers.
        pthread_sigmask(SIG_SETMASK, &tAll, nullptr);
        prctl(PR_SET_NAME, "kavra-hash", 0, 0, 0);
        WorkerMain();
    }
    // While the relay held this end too, the death of the helper would not show up as a closed
    // socket in Ask.
    close(aiPair[1]);
    tOut.iPid = iPid;
    tOut.iFd = aiPair[0];
    m_uStarted++;
    return true;
}

void CHashWorkers::End(TWorker& tWorker)
{
    // SIGKILL cannot be caught, so the blocking waitpid comes to an end, and reaping leaves no
    // zombie. Both fields are reset to -1, so what is already closed or reaped is not touched
    // again.
    if (tWorker.iPid > 0) {
        kill(tWorker.iPid, SIGKILL);
        while (waitpid(tWorker.iPid, nullptr, 0) < 0 && errno == EINTR) {
        }
        tWorker.iPid = -1;
    }
    if (tWorker.iFd >= 0) {
        close(tWorker.iFd);
        tWorker.iFd = -1;
    }
}

// Relies on Verify having checked both lengths: the copies into the fixed buffer are not bounded
// here.
int CHashWorkers::Ask(const TWorker& tWorker, const std::string& strHash, const std::string& strPassword)
{
    unsigned char abyReq[kHashWorkerMaxRequest];
    const size_t uSize = RequestSize(strHash, strPassword);
    abyReq[0] = static_cast<unsigned char>(strHash.size());
    memcpy(abyReq + 1, strHash.data(), strHash.size());
    memcpy(abyReq + 1 + strHash.size(), strPassword.data(), strPassword.size());
    ssize_t iSent;
    do {
        iSent = send(tWorker.iFd, abyReq, uSize, MSG_NOSIGNAL);
    } while (iSent < 0 && errno == EINTR);
    sodium_memzero(abyReq, uSize);
    if (iSent != static_cast<ssize_t>(uSize)) {
        return -1;
    }
    // The deadline is set once, and each pass polls only for what is left, so interrupted calls do
    // not extend the wait.
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHashWorkerTimeoutMs);
    for (;;) {
        const auto tLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now());
        if (tLeft.count() <= 0) {
            return -1;
        }
        struct pollfd tPoll = {tWorker.iFd, POLLIN, 0};
        const int iReady = poll(&tPoll, 1, static_cast<int>(tLeft.count()));
        if (iReady < 0 && errno == EINTR) {
            continue;
        }
        if (iReady <= 0) {
            return -1;
        }
        unsigned char byAnswer = 0;
        // A helper that died also wakes poll; recv then returns 0 or an error and the check fails
        // at once instead of after the time-out.
        const ssize_t iGot = recv(tWorker.iFd, &byAnswer, 1, 0);
        if (iGot < 0 && errno == EINTR) {
            continue;
        }
        if (iGot != 1 || byAnswer > 1) {
            return -1;
        }
        return byAnswer;
    }
}

bool CHashWorkers::Verify(const std::string& strHash, const std::string& strPassword)
{
    if (strHash.empty() || strHash.size() >= crypto_pwhash_STRBYTES) {
        return false;
    }
    // With a 97-byte hash, passwords of up to 3998 bytes go to a helper; longer ones are checked
    // in this thread.
    if (RequestSize(strHash, strPassword) <= kHashWorkerMaxRequest) {
        // The second round is reached only when a helper failed. It takes another idle helper if
        // there is one and starts a new one otherwise.
        for (int iTry = 0; iTry < 2; ++iTry) {
            TWorker tWorker;
            bool bSpawn = false;
            {
                std::lock_guard<std::mutex> tLock(m_mtx);
                if (!m_vecIdle.empty()) {
                    tWorker = m_vecIdle.back();
                    m_vecIdle.pop_back();
                } else if (m_uBusy < kMaxHashWorkers) {
                    bSpawn = true;
                } else {
                    break;
                }
                // Counted under the same lock that made the choice, before the slow fork, so that
                // threads starting helpers at once cannot pass kMaxHashWorkers together.
                ++m_uBusy;
            }
            std::string strError;
            if (bSpawn && !Spawn(tWorker, strError)) {
                {
                    std::lock_guard<std::mutex> tLock(m_mtx);
                    --m_uBusy;
                }
                LogSpawnFailure(strError);
                break;
            }
            const int iAnswer = Ask(tWorker, strHash, strPassword);
            if (iAnswer < 0) {
                RELAY_LOG(LOG_WARN, "password-check process %d failed: replacing it", static_cast<int>(tWorker.iPid));
                // A failed helper must not go back to the idle list: its late answer would be read
                // as the answer to the next request. Its place is given up only after it is
                // reaped.
                End(tWorker);
                std::lock_guard<std::mutex> tLock(m_mtx);
                --m_uBusy;
                continue;
            }
            std::lock_guard<std::mutex> tLock(m_mtx);
            --m_uBusy;
            m_vecIdle.push_back(tWorker);
            return iAnswer == 1;
        }
    }
    // Reached for an oversized request, a full pool, a failed start or two failed helpers; all of
    // them are counted.
    m_uInProcess++;
    return VerifyPassword(strHash, strPassword);
}

void CHashWorkers::LogSpawnFailure(const std::string& strError)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    if (!m_bLoggedSpawnFailure) {
        m_bLoggedSpawnFailure = true;
        RELAY_LOG(LOG_WARN, "cannot start a password-check process (%s): checking in the relay's threads",
                  strError.c_str());
    }
}

void CHashWorkers::Prestart(size_t uCount)
{
    uCount = std::min(uCount, static_cast<size_t>(kMaxHashWorkers));
    for (;;) {
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            // Busy helpers count towards the target. A uCount of 20 is cut to 17 above, and with 5
            // idle and 2 busy, 10 more are started, one per pass.
            if (m_vecIdle.size() + m_uBusy >= uCount) {
                return;
            }
            ++m_uBusy;  // the place taken while it starts
        }
        TWorker tWorker;
        std::string strError;
        const bool bStarted = Spawn(tWorker, strError);
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            --m_uBusy;
            if (bStarted) {
                m_vecIdle.push_back(tWorker);
            }
        }
        if (!bStarted) {
            LogSpawnFailure(strError);
            return;
        }
    }
}

size_t CHashWorkers::Workers() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    // Includes places reserved for helpers that are still being started.
    return m_vecIdle.size() + m_uBusy;
}

std::vector<pid_t> CHashWorkers::IdlePids() const
{
    // A snapshot: once the lock is released, a listed helper may be taken for a check or be
    // replaced.
    std::lock_guard<std::mutex> tLock(m_mtx);
    std::vector<pid_t> vecPids;
    for (const TWorker& tWorker : m_vecIdle) {
        vecPids.push_back(tWorker.iPid);
    }
    return vecPids;
}

}  // namespace Relay
}  // namespace Kavra

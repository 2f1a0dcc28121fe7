/* SPDX-License-Identifier: Apache-2.0 */
// Password checks in helper processes.
//
// A check of an Argon2id hash maps a fresh area of the hash's memory cost
// (64 MiB at libsodium's interactive limits), touches every page of it and
// unmaps it. Threads of one process share one memory map, and the kernel
// serialises mapping, unmapping and the faults of those pages on its lock:
// measured on 15 cores, 15 threads checked 64 hashes a second where 15
// processes checked 160. So the relay checks passwords in a few helper
// processes, each with a memory map of its own, and the check threads of the
// login gate (LoginGate.h) only pass them the hash and the password and wait
// for the answer.
//
// - Helpers are forked when the relay starts (one per check thread and one
//   for the calibration), or on first need past that (the relay's size at
//   that time is shared copy-on-write and not touched), and keep running; it closes every
//   descriptor it inherited but its end of a socket pair, and ends when the
//   relay's end closes (the relay stopped or died) or on its own fault.
// - There are as many helpers as checks run at once (the gate's threads and
//   the calibration), at most kMaxHashWorkers.
// - A request is the hash and the password in one datagram of a sequenced
//   packet socket; the answer is one byte. Both sides wipe the password after
//   use. A helper that does not answer within kHashWorkerTimeoutMs, or that
//   ends, is killed and replaced, and the check is made once more in a new
//   one; when no helper can be started the check runs in the relay's thread
//   (correct, only slower), and the reason is logged once.
#ifndef KAVRA_RELAY_HASHWORKERS_H
#define KAVRA_RELAY_HASHWORKERS_H

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Kavra {
namespace Relay {

class CHashWorkers {
public:
    CHashWorkers() = default;
    ~CHashWorkers();  // closes every helper's socket and waits for it to end
    CHashWorkers(const CHashWorkers&) = delete;
    CHashWorkers& operator=(const CHashWorkers&) = delete;

    // True when the password matches the hash (as VerifyPassword). Blocks
    // the calling thread for the check; safe from several threads at once.
    bool Verify(const std::string& strHash, const std::string& strPassword);

    // Starts helpers until uCount run (at most kMaxHashWorkers), so that the
    // relay's descriptors and processes stay as they are from its start on
    // and the first logins after a restart fork nothing.
    void Prestart(size_t uCount);

    // Helpers running now (started, not yet ended).
    size_t Workers() const;
    // Helpers started since the pool was made (replacements included).
    uint64_t Started() const { return m_uStarted.load(); }
    // Checks that ran in the relay's own thread because no helper could.
    uint64_t InProcess() const { return m_uInProcess.load(); }

    // The process ids of the helpers idle now (tests).
    std::vector<pid_t> IdlePids() const;

private:
    struct TWorker {
        pid_t iPid = -1;
        int iFd = -1;  // the relay's end of the socket pair
    };

    bool Spawn(TWorker& tOut, std::string& strError);
    void LogSpawnFailure(const std::string& strError);  // once
    static void End(TWorker& tWorker);  // kill and reap
    // One request and its answer: 1 match, 0 no match, -1 the helper failed.
    static int Ask(const TWorker& tWorker, const std::string& strHash, const std::string& strPassword);

    mutable std::mutex m_mtx;
    std::vector<TWorker> m_vecIdle;
    size_t m_uBusy = 0;
    bool m_bLoggedSpawnFailure = false;
    std::atomic<uint64_t> m_uStarted{0};
    std::atomic<uint64_t> m_uInProcess{0};
};

}  // namespace Relay
}  // namespace Kavra

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// Password checks: who gets one, in what order, on which threads, and when
// the answer goes out.
//
// - An address has at most limits.login_failures checks running at once,
//   failures of the window included (CLoginLimiter::Begin): its further checks
//   wait for a running one to end (a site behind one address logs in all its
//   clients, a few at a time), and are answered "rate limited" once the
//   address is blocked.
// - The checks that wait are bounded (limits.max_pending_logins) and shared
//   fairly: the queue takes them in turn by address group (an IPv4 /24, an
//   IPv6 /64; kLoginShareV4Prefix, kLoginShareV6Prefix) and by address within
//   a group, so that a flood from some addresses delays the others by one
//   turn at most. When it is full, a new check pushes out the newest check of
//   the group with the most waiting, unless its own group is that one: then
//   it is the one answered "busy".
// - An account that logged in from the same address recently
//   (kRecentLoginS) goes before all of those, so that a flood does not keep
//   known users out.
// - The checks run on threads of their own (one per core, at most
//   kMaxHashThreads; the network threads never wait for them).
// - A refusal goes out no sooner than the slowest recent check took (at
//   least a check of the costliest hash of the configuration, measured when it
//   is loaded): a refusal takes as long whatever the account and the cost of
//   its hash, and an unknown user as long as a known one.
#ifndef KAVRA_RELAY_LOGINGATE_H
#define KAVRA_RELAY_LOGINGATE_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "relay/Accounts.h"
#include "relay/Metrics.h"

namespace Kavra {
namespace Relay {

struct TLoginVerdict {
    ELoginResult eResult = LOGIN_REFUSED;
    bool bNowBlocked = false;  // this refusal made the address blocked
};

struct TLoginCheck {
    std::string strAddr;      // the client's address
    std::string strUser;      // as the client sent it
    std::string strPassword;  // wiped once checked
    std::string strHash;      // the account's hash, or the stand-in for an unknown user
    bool bKnown = false;      // the account exists
    // The answer, on a thread of the io_context (never inside Submit).
    std::function<void(const TLoginVerdict&)> fnDone;
    // False once the client has gone (empty: always wanted): a check that
    // waits for a client that timed out or closed is not made, so that a
    // storm's checks go to the clients still waiting.
    std::function<bool()> fnWanted;
};

// The password check itself (tests give a double).
typedef std::function<bool(const std::string& strHash, const std::string& strPassword)> TVerifier;

class CLoginGate {
public:
    typedef std::chrono::steady_clock TClock;

    CLoginGate(boost::asio::io_context& tIo, CLoginLimiter& tLimiter, TMetrics& tMetrics,
               TVerifier fnVerify = &VerifyPassword);
    ~CLoginGate();
    CLoginGate(const CLoginGate&) = delete;
    CLoginGate& operator=(const CLoginGate&) = delete;

    // uThreads 0: one per core, at most kMaxHashThreads.
    void Start(unsigned uThreads);
    // Checks that wait are answered "busy"; running ones finish.
    void Stop();
    void SetMaxQueued(uint32_t uMax);
    // The refusal floor starts at what a check of strHash takes (the
    // costliest hash of the configuration; the stand-in has its cost).
    void Calibrate(const std::string& strHash);

    void Submit(TLoginCheck tCheck);

    unsigned Threads() const { return static_cast<unsigned>(m_vecThreads.size()); }
    size_t Queued();
    size_t Running();
    // Checks not made because their client had gone.
    uint64_t Abandoned();
    std::chrono::microseconds RefusalFloor();

    // The group an address shares its turn with: "v4:a.b.c", "v6:..." or the
    // address itself when it is not one.
    static std::string ShareGroup(const std::string& strAddr);

private:
    struct TWaiting {
        TLoginCheck tCheck;
        bool bRecent = false;
        ELoginResult eDropped = LOGIN_RATE_LIMITED;  // when taken out unchecked
    };
    // The waiting checks of one address group, by address in turn.
    struct TGroup {
        std::map<std::string, std::deque<TWaiting>> mapByAddr;
        std::list<std::string> lstTurn;  // addresses with checks, the next first
        size_t uCount = 0;
    };

    void Run();
    // The next check that may run (its address's limit has room: taken with
    // CLoginLimiter::Begin), or any when bAny; checks of addresses blocked
    // meanwhile, and those whose client has gone, go to vecDropped (answered
    // with their eDropped at once). Under m_mtx.
    bool PopNext(TWaiting& tOut, bool bAny, std::vector<TWaiting>& vecDropped);
    void Answer(TLoginCheck& tCheck, const TLoginVerdict& tVerdict, std::chrono::microseconds tDelay);
    void Refuse(TLoginCheck& tCheck, ELoginResult eResult);  // at once, before a check
    bool RecentLogin(const std::string& strAddr, const std::string& strUser, TClock::time_point tNow);
    void NoteLogin(const std::string& strAddr, const std::string& strUser, TClock::time_point tNow);
    void AddSample(std::chrono::microseconds tTook);  // under m_mtx

    boost::asio::io_context& m_tIo;
    CLoginLimiter& m_tLimiter;
    TMetrics& m_tMetrics;
    TVerifier m_fnVerify;
    std::vector<std::thread> m_vecThreads;

    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bStopping = false;
    uint32_t m_uMaxQueued;
    size_t m_uQueued = 0;
    size_t m_uRunning = 0;
    uint64_t m_uAbandoned = 0;
    std::deque<TWaiting> m_deqRecent;  // accounts that logged in from there lately: first
    std::map<std::string, TGroup> m_mapGroups;
    std::list<std::string> m_lstGroupTurn;  // groups with checks, the next first
    // The refusal floor: the slowest of the last kRefusalFloorSamples checks,
    // and never below the calibration.
    std::chrono::microseconds m_tCalibrated{0};
    std::vector<std::chrono::microseconds> m_vecSamples;
    size_t m_uNextSample = 0;

    // (address, user in lower case) -> when it last logged in; least recent first.
    std::mutex m_mtxRecent;
    std::list<std::pair<std::string, TClock::time_point>> m_lstRecent;
    std::unordered_map<std::string, std::list<std::pair<std::string, TClock::time_point>>::iterator> m_mapRecent;
};

}  // namespace Relay
}  // namespace Kavra

#endif

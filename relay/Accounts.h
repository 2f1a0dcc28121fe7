/* SPDX-License-Identifier: Apache-2.0 */
// Passwords and logins: salted password hashes (libsodium's crypto_pwhash,
// Argon2id), their check in constant work whatever the user name, and the
// limit on failed logins per source address.
#ifndef KAVRA_RELAY_ACCOUNTS_H
#define KAVRA_RELAY_ACCOUNTS_H

#include <stdint.h>

#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kavra {
namespace Relay {

// Starts libsodium; false when it cannot (the relay does not start then).
bool InitCrypto();

// How much work a new hash costs. kHashInteractive is what hash-password
// makes; kHashMinimal is for tests only.
enum EHashCost { kHashInteractive, kHashModerate, kHashMinimal };

// A crypto_pwhash_str text for the password; empty when out of memory.
std::string HashPassword(const std::string& strPassword, EHashCost eCost = kHashInteractive);
// True when the password matches the hash.
bool VerifyPassword(const std::string& strHash, const std::string& strPassword);
// The cost of a crypto_pwhash_str text (passes, memory in bytes); false when
// it is not one the relay can check.
bool ReadHashCost(const std::string& strHash, unsigned long long* puOps, size_t* puMem);
// True when it costs less than libsodium's interactive limits (the relay's
// minimum: such an account is logged at start and reload, and counted).
bool HashBelowMinimum(const std::string& strHash);
// Of the hashes, the one whose check costs most (passes times memory); ""
// for none.
std::string CostliestHash(const std::vector<std::string>& vecHashes);
// A hash of a random password with the same cost as strLike: checked against
// when a user name is unknown, so that the answer takes as long as for a
// known one.
std::string MakeDummyHash(const std::string& strLike);

// A keyed digest of user name and password, to recognise a repeated login on
// one connection without checking the hash again. The key is random per
// process; the digest is never stored beyond the session.
std::string CredentialDigest(const std::string& strUser, const std::string& strPassword);
bool DigestsEqual(const std::string& strA, const std::string& strB);

// Failed logins per source address: after uMaxFailures failures within
// uWindowS seconds the address is refused for uBlockS seconds. A check that is
// still running counts as a failure until it ends (Begin, End), so that an
// address never has more than uMaxFailures guesses out, however many it sends
// at once. Thread-safe.
class CLoginLimiter {
public:
    typedef std::chrono::steady_clock TClock;

    CLoginLimiter(uint32_t uMaxFailures, uint32_t uWindowS, uint32_t uBlockS);
    void SetLimits(uint32_t uMaxFailures, uint32_t uWindowS, uint32_t uBlockS);
    // True while the address is refused.
    bool IsBlocked(const std::string& strAddr, TClock::time_point tNow = TClock::now());
    // Records a failure; true when it made the address blocked.
    bool RecordFailure(const std::string& strAddr, TClock::time_point tNow = TClock::now());
    // A check may start: false while the address is refused, or when its
    // failures within the window and its checks in flight reach the limit.
    // Each true is followed by one End.
    bool Begin(const std::string& strAddr, TClock::time_point tNow = TClock::now());
    // The check ended (bFailed: a wrong password); true when that failure
    // made the address blocked.
    bool End(const std::string& strAddr, bool bFailed, TClock::time_point tNow = TClock::now());
    size_t TrackedAddresses();

private:
    struct TEntry {
        std::list<std::string>::iterator itOrder;
        std::list<TClock::time_point> lstFailures;  // within the window, oldest first
        TClock::time_point tBlockedUntil;
        uint32_t uInFlight = 0;  // checks begun and not ended
    };
    void Expire(TEntry& tEntry, TClock::time_point tNow);
    TEntry& Touch(const std::string& strAddr);  // found or made, now the most recent
    bool Fail(TEntry& tEntry, TClock::time_point tNow);

    std::mutex m_mtx;
    uint32_t m_uMaxFailures;
    std::chrono::seconds m_tWindow;
    std::chrono::seconds m_tBlock;
    std::unordered_map<std::string, TEntry> m_mapEntries;
    std::list<std::string> m_lstOrder;  // least recently failed first
};

}  // namespace Relay
}  // namespace Kavra

#endif

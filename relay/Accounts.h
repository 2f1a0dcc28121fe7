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
// uWindowS seconds the address is refused for uBlockS seconds. Thread-safe.
class CLoginLimiter {
public:
    typedef std::chrono::steady_clock TClock;

    CLoginLimiter(uint32_t uMaxFailures, uint32_t uWindowS, uint32_t uBlockS);
    void SetLimits(uint32_t uMaxFailures, uint32_t uWindowS, uint32_t uBlockS);
    // True while the address is refused.
    bool IsBlocked(const std::string& strAddr, TClock::time_point tNow = TClock::now());
    // Records a failure; true when it made the address blocked.
    bool RecordFailure(const std::string& strAddr, TClock::time_point tNow = TClock::now());
    size_t TrackedAddresses();

private:
    struct TEntry {
        std::list<std::string>::iterator itOrder;
        std::list<TClock::time_point> lstFailures;  // within the window, oldest first
        TClock::time_point tBlockedUntil;
    };
    void Expire(TEntry& tEntry, TClock::time_point tNow);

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

// SPDX-License-Identifier: Apache-2.0
#include "relay/Accounts.h"

#include <sodium.h>
#include <stdlib.h>

#include "relay/Limits.h"

namespace Kavra {
namespace Relay {

namespace {

unsigned char g_abyDigestKey[crypto_generichash_KEYBYTES];

}  // namespace

// The "m=" and "t=" numbers of a crypto_pwhash_str text.
bool ReadHashCost(const std::string& strHash, unsigned long long* puOps, size_t* puMem)
{
    const size_t uM = strHash.find("$m=");
    const size_t uT = strHash.find(",t=");
    if (uM == std::string::npos || uT == std::string::npos) {
        return false;
    }
    // The + 3 steps over "$m=" or ",t=", and strtoull stops at the first byte that is no digit:
    // "$m=65536,t=2,p=1" gives 65536 KiB and 2 passes. Without digits it gives 0, which the
    // minimums below refuse.
    const unsigned long long uMemKiB = strtoull(strHash.c_str() + uM + 3, nullptr, 10);
    const unsigned long long uOps = strtoull(strHash.c_str() + uT + 3, nullptr, 10);
    // The upper bound is tested on the KiB figure, so a number whose product with 1024 wraps
    // around is refused too. The outputs are written after this test; a caller's values survive a
    // false.
    if (uMemKiB * 1024ull < crypto_pwhash_MEMLIMIT_MIN || uMemKiB > 4ull * 1024 * 1024 ||
        uOps < crypto_pwhash_OPSLIMIT_MIN || uOps > 64) {
        return false;
    }
    *puOps = uOps;
    *puMem = static_cast<size_t>(uMemKiB * 1024ull);
    return true;
}

// A text whose cost cannot be read gives false here, not true.
bool HashBelowMinimum(const std::string& strHash)
{
    unsigned long long uOps = 0;
    size_t uMem = 0;
    return ReadHashCost(strHash, &uOps, &uMem) &&
           (uOps < crypto_pwhash_OPSLIMIT_INTERACTIVE || uMem < crypto_pwhash_MEMLIMIT_INTERACTIVE);
}

std::string CostliestHash(const std::vector<std::string>& vecHashes)
{
    std::string strBest;
    long double dBest = -1;
    for (const std::string& strHash : vecHashes) {
        unsigned long long uOps = 0;
        size_t uMem = 0;
        // Strictly greater, from -1: the first readable hash is taken, a tie keeps the earlier
        // one, and unreadable ones are passed over.
        if (ReadHashCost(strHash, &uOps, &uMem) && static_cast<long double>(uOps) * uMem > dBest) {
            dBest = static_cast<long double>(uOps) * uMem;
            strBest = strHash;
        }
    }
    return strBest;
}

bool InitCrypto()
{
    // A static local is initialised once even when threads race for it, and a failure is
    // remembered as well. The key must not be drawn twice, or earlier digests would stop matching.
    static const bool s_bOk = [] {
        if (sodium_init() < 0) {
            return false;
        }
        randombytes_buf(g_abyDigestKey, sizeof(g_abyDigestKey));
        return true;
    }();
    return s_bOk;
}

std::string HashPassword(const std::string& strPassword, EHashCost eCost)
{
    InitCrypto();
    unsigned long long uOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    size_t uMem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (eCost == kHashModerate) {
        uOps = crypto_pwhash_OPSLIMIT_MODERATE;
        uMem = crypto_pwhash_MEMLIMIT_MODERATE;
    } else if (eCost == kHashMinimal) {
        uOps = crypto_pwhash_OPSLIMIT_MIN;
        uMem = crypto_pwhash_MEMLIMIT_MIN;
    }
    char szHash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(szHash, strPassword.data(), strPassword.size(), uOps, uMem) != 0) {
        return std::string();
    }
    return szHash;
}

bool VerifyPassword(const std::string& strHash, const std::string& strPassword)
{
    InitCrypto();
    // crypto_pwhash_STRBYTES counts the terminating null, so a text of that length or more cannot
    // be a hash.
    if (strHash.empty() || strHash.size() >= crypto_pwhash_STRBYTES) {
        return false;
    }
    return crypto_pwhash_str_verify(strHash.c_str(), strPassword.data(), strPassword.size()) == 0;
}

std::string MakeDummyHash(const std::string& strLike)
{
    InitCrypto();
    unsigned long long uOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    size_t uMem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    // The result may be ignored: for an empty or unreadable strLike the interactive cost set above
    // stays in place.
    ReadHashCost(strLike, &uOps, &uMem);
    unsigned char abyRandom[32];
    randombytes_buf(abyRandom, sizeof(abyRandom));
    char szHash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(szHash, reinterpret_cast<const char*>(abyRandom), sizeof(abyRandom), uOps, uMem) != 0) {
        return std::string();
    }
    return szHash;
}

std::string CredentialDigest(const std::string& strUser, const std::string& strPassword)
{
    InitCrypto();
    crypto_generichash_state tState;
    crypto_generichash_init(&tState, g_abyDigestKey, sizeof(g_abyDigestKey), crypto_generichash_BYTES);
    // The length goes in first to mark where the name ends; otherwise user "ab" with password "c"
    // and user "a" with "bc" would give the same digest.
    const uint64_t uUserLen = strUser.size();
    crypto_generichash_update(&tState, reinterpret_cast<const unsigned char*>(&uUserLen), sizeof(uUserLen));
    crypto_generichash_update(&tState, reinterpret_cast<const unsigned char*>(strUser.data()), strUser.size());
    crypto_generichash_update(&tState, reinterpret_cast<const unsigned char*>(strPassword.data()),
                              strPassword.size());
    unsigned char abyOut[crypto_generichash_BYTES];
    crypto_generichash_final(&tState, abyOut, sizeof(abyOut));
    return std::string(reinterpret_cast<const char*>(abyOut), sizeof(abyOut));
}

bool DigestsEqual(const std::string& strA, const std::string& strB)
{
    // Two empty digests do not match, so a digest that was not set yet recognises nobody.
    return strA.size() == strB.size() && !strA.empty() && sodium_memcmp(strA.data(), strB.data(), strA.size()) == 0;
}

CLoginLimiter::CLoginLimiter(uint32_t uMaxFailures, uint32_t uWindowS, uint32_t uBlockS)
    : m_uMaxFailures(uMaxFailures), m_tWindow(uWindowS), m_tBlock(uBlockS)
{
}

void CLoginLimiter::SetLimits(uint32_t uMaxFailures, uint32_t uWindowS, uint32_t uBlockS)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    m_uMaxFailures = uMaxFailures;
    m_tWindow = std::chrono::seconds(uWindowS);
    m_tBlock = std::chrono::seconds(uBlockS);
}

void CLoginLimiter::Expire(TEntry& tEntry, TClock::time_point tNow)
{
    while (!tEntry.lstFailures.empty() && tNow - tEntry.lstFailures.front() >= m_tWindow) {
        tEntry.lstFailures.pop_front();
    }
}

bool CLoginLimiter::IsBlocked(const std::string& strAddr, TClock::time_point tNow)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    auto it = m_mapEntries.find(strAddr);
    return it != m_mapEntries.end() && tNow < it->second.tBlockedUntil;
}

CLoginLimiter::TEntry& CLoginLimiter::Touch(const std::string& strAddr)
{
    auto it = m_mapEntries.find(strAddr);
    if (it == m_mapEntries.end()) {
        // Forget the least recent address, unless all of them have checks
        // running (then the map holds at most the checks in flight more).
        if (m_mapEntries.size() >= kMaxTrackedAddresses) {
            for (auto itOld = m_lstOrder.begin(); itOld != m_lstOrder.end(); ++itOld) {
                auto itEntry = m_mapEntries.find(*itOld);
                if (itEntry->second.uInFlight == 0) {
                    m_mapEntries.erase(itEntry);
                    m_lstOrder.erase(itOld);
                    break;
                }
            }
        }
        m_lstOrder.push_back(strAddr);
        TEntry tNew;
        tNew.itOrder = std::prev(m_lstOrder.end());
        it = m_mapEntries.emplace(strAddr, std::move(tNew)).first;
    } else {
        // splice moves the node without invalidating itOrder, which the entry keeps for its next
        // move.
        m_lstOrder.splice(m_lstOrder.end(), m_lstOrder, it->second.itOrder);
    }
    return it->second;
}

bool CLoginLimiter::Fail(TEntry& tEntry, TClock::time_point tNow)
{
    Expire(tEntry, tNow);
    tEntry.lstFailures.push_back(tNow);
    // With a limit of 5, the fifth failure in the window starts the block and clears the list, so
    // counting starts afresh. Failures that arrive during a block do not extend it.
    if (tEntry.lstFailures.size() >= m_uMaxFailures && tNow >= tEntry.tBlockedUntil) {
        tEntry.tBlockedUntil = tNow + m_tBlock;
        tEntry.lstFailures.clear();
        return true;
    }
    return false;
}

bool CLoginLimiter::RecordFailure(const std::string& strAddr, TClock::time_point tNow)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return Fail(Touch(strAddr), tNow);
}

bool CLoginLimiter::Begin(const std::string& strAddr, TClock::time_point tNow)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    auto it = m_mapEntries.find(strAddr);
    if (it != m_mapEntries.end()) {
        TEntry& tEntry = it->second;
        Expire(tEntry, tNow);
        // With a limit of 5, 3 failures and 2 running checks refuse the next one.
        if (tNow < tEntry.tBlockedUntil || tEntry.lstFailures.size() + tEntry.uInFlight >= m_uMaxFailures) {
            return false;
        }
    }
    Touch(strAddr).uInFlight++;
    return true;
}

bool CLoginLimiter::End(const std::string& strAddr, bool bFailed, TClock::time_point tNow)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    TEntry& tEntry = Touch(strAddr);
    if (tEntry.uInFlight > 0) {
        tEntry.uInFlight--;
    }
    // The check left uInFlight just above and now joins the failures, so its share of the limit is
    // counted once.
    return bFailed && Fail(tEntry, tNow);
}

size_t CLoginLimiter::TrackedAddresses()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_mapEntries.size();
}

}  // namespace Relay
}  // namespace Kavra

// SPDX-License-Identifier: Apache-2.0
#include "relay/web/WebCookie.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <vector>

namespace Kavra {
namespace Relay {

namespace {

// Check refuses a payload whose first byte is not this value, so raising it ends the sessions
// issued before.
constexpr uint8_t kCookieVersion = 1;
constexpr size_t kIdBytes = 16;
constexpr size_t kTagBytes = 16;
// Payload bytes in front of the user name: 1 version, 8 expiry, 16 session id, 16 tag, 41 in all.
// The id starts at offset 9, the tag at 25, and the name runs from 41 to the end, so it needs no
// length field.
constexpr size_t kFixedBytes = 1 + 8 + kIdBytes + kTagBytes;
// A cookie value longer than this is not ours (a user name is at most 51 bytes).
constexpr size_t kMaxCookieChars = 512;

// The length libsodium reports includes a terminating NUL, so the string can be made from the bare
// pointer. The URL-safe alphabet has no '.', which lets Check split a cookie at its first dot.
std::string ToBase64(const uint8_t* p, size_t n)
{
    std::vector<char> vec(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
    sodium_bin2base64(vec.data(), vec.size(), p, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return std::string(vec.data());
}

// Decoded bytes are fewer than their base64 characters, so a buffer of the text's size is enough.
// Without an end pointer libsodium refuses a text with characters left over.
bool FromBase64(const std::string& str, std::vector<uint8_t>* pvec)
{
    pvec->assign(str.size(), 0);
    size_t uLen = 0;
    if (sodium_base642bin(pvec->data(), pvec->size(), str.data(), str.size(), nullptr, &uLen, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
        return false;
    }
    pvec->resize(uLen);
    return true;
}

}  // namespace

// A key from a file is read into a local buffer and replaces m_abyKey only when complete; a failed
// load leaves the key as it was.
bool CWebCookies::LoadKey(const std::string& strKeyFile, std::string& strError)
{
    if (strKeyFile.empty()) {
        randombytes_buf(m_abyKey, sizeof(m_abyKey));
        return true;
    }
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below ask the
    // open descriptor, so they judge the same file that is then read.
    const int iFd = open(strKeyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (iFd < 0) {
        strError = "web.key_file " + strKeyFile + ": " + strerror(errno);
        return false;
    }
    struct stat tStat;
    if (fstat(iFd, &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
        close(iFd);
        strError = "web.key_file " + strKeyFile + ": not a regular file";
        return false;
    }
    // One permission bit for others is enough to refuse: mode 0640 passes, 0644 does not.
    if ((tStat.st_mode & S_IRWXO) != 0) {
        close(iFd);
        strError = "web.key_file " + strKeyFile + ": readable by others (chmod o-rwx)";
        return false;
    }
    uint8_t aby[kWebKeyBytes];
    size_t uHave = 0;
    // read may return less than asked, hence the loop. What the file holds past kWebKeyBytes is
    // not read.
    while (uHave < sizeof(aby)) {
        const ssize_t iRead = read(iFd, aby + uHave, sizeof(aby) - uHave);
        if (iRead <= 0) {
            break;
        }
        uHave += static_cast<size_t>(iRead);
    }
    close(iFd);
    if (uHave < sizeof(aby)) {
        sodium_memzero(aby, sizeof(aby));
        strError = "web.key_file " + strKeyFile + ": shorter than " + std::to_string(kWebKeyBytes) +
                   " bytes (make one with: head -c 32 /dev/urandom > FILE)";
        return false;
    }
    std::lock_guard<std::mutex> tLock(m_mtx);
    memcpy(m_abyKey, aby, sizeof(aby));
    sodium_memzero(aby, sizeof(aby));
    return true;
}

// A 16-byte hash keyed with the cookie key. It reads m_abyKey without locking: Issue and Check
// call it with m_mtx held, and that mutex is not recursive.
std::string CWebCookies::Tag(const std::string& strPasswordHash) const
{
    uint8_t aby[kTagBytes];
    crypto_generichash(aby, sizeof(aby), reinterpret_cast<const uint8_t*>(strPasswordHash.data()),
                       strPasswordHash.size(), m_abyKey, sizeof(m_abyKey));
    return std::string(reinterpret_cast<const char*>(aby), sizeof(aby));
}

std::string CWebCookies::Issue(const TAccountConfig& tAccount, uint32_t uHours, time_t tNow)
{
    std::string strPayload;
    strPayload += static_cast<char>(kCookieVersion);
    const uint64_t uExpiry = static_cast<uint64_t>(tNow) + static_cast<uint64_t>(uHours) * 3600u;
    // Most significant byte first, as Check reads it back. With uHours 12 the expiry is tNow +
    // 43200.
    for (int i = 7; i >= 0; --i) {
        strPayload += static_cast<char>((uExpiry >> (8 * i)) & 0xFF);
    }
    uint8_t abyId[kIdBytes];
    randombytes_buf(abyId, sizeof(abyId));
    strPayload.append(reinterpret_cast<const char*>(abyId), sizeof(abyId));
    std::lock_guard<std::mutex> tLock(m_mtx);
    strPayload += Tag(tAccount.strPasswordHash);
    strPayload += tAccount.strUser;
    uint8_t abyMac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(abyMac, reinterpret_cast<const uint8_t*>(strPayload.data()), strPayload.size(), m_abyKey);
    return ToBase64(reinterpret_cast<const uint8_t*>(strPayload.data()), strPayload.size()) + "." +
           ToBase64(abyMac, sizeof(abyMac));
}

// The form is tested first, then the signature; the fields are read only once that matches. The
// outputs are written only on success.
bool CWebCookies::Check(const std::string& strCookie, const TRelayConfig& tConfig, time_t tNow,
                        std::string* pstrUser, std::string* pstrId, time_t* ptExpiry)
{
    if (strCookie.empty() || strCookie.size() > kMaxCookieChars) {
        return false;
    }
    const size_t uDot = strCookie.find('.');
    std::vector<uint8_t> vecPayload, vecMac;
    if (uDot == std::string::npos || !FromBase64(strCookie.substr(0, uDot), &vecPayload) ||
        !FromBase64(strCookie.substr(uDot + 1), &vecMac) || vecMac.size() != crypto_auth_hmacsha256_BYTES ||
        vecPayload.size() <= kFixedBytes || vecPayload[0] != kCookieVersion) {
        return false;
    }
    std::lock_guard<std::mutex> tLock(m_mtx);
    if (crypto_auth_hmacsha256_verify(vecMac.data(), vecPayload.data(), vecPayload.size(), m_abyKey) != 0) {
        return false;
    }
    uint64_t uExpiry = 0;
    for (int i = 0; i < 8; ++i) {
        uExpiry = (uExpiry << 8) | vecPayload[1 + i];
    }
    // The expiry second itself is already too late: a cookie that expires at 1000 is refused when
    // tNow is 1000.
    if (uExpiry <= static_cast<uint64_t>(tNow)) {
        return false;
    }
    const std::string strId(reinterpret_cast<const char*>(&vecPayload[9]), kIdBytes);
    const std::string strTag(reinterpret_cast<const char*>(&vecPayload[9 + kIdBytes]), kTagBytes);
    const std::string strUser(reinterpret_cast<const char*>(&vecPayload[kFixedBytes]), vecPayload.size() - kFixedBytes);
    const TAccountConfig* ptAccount = tConfig.FindAccount(strUser);
    // The tag is computed again from the account's present password hash, so a changed password
    // fails here. sodium_memcmp takes the same time wherever the bytes differ.
    if (ptAccount == nullptr || sodium_memcmp(Tag(ptAccount->strPasswordHash).data(), strTag.data(), kTagBytes) != 0 ||
        m_mapRevoked.count(strId) != 0) {
        return false;
    }
    *pstrUser = ptAccount->strUser;
    *pstrId = strId;
    *ptExpiry = static_cast<time_t>(uExpiry);
    return true;
}

// Ids past their expiry are removed first, as Check refuses those cookies by date alone.
void CWebCookies::Revoke(const std::string& strId, time_t tExpiry, time_t tNow)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    for (auto it = m_mapRevoked.begin(); it != m_mapRevoked.end();) {
        it = it->second <= tNow ? m_mapRevoked.erase(it) : std::next(it);
    }
    while (m_mapRevoked.size() >= kMaxRevokedWebSessions) {
        auto itFirst = m_mapRevoked.begin();
        for (auto it = m_mapRevoked.begin(); it != m_mapRevoked.end(); ++it) {
            if (it->second < itFirst->second) {
                itFirst = it;
            }
        }
        m_mapRevoked.erase(itFirst);
    }
    m_mapRevoked[strId] = tExpiry;
}

size_t CWebCookies::Revoked()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_mapRevoked.size();
}

// The name must match whole and in the same case, and the first match wins. The value keeps any
// later '=': for "a=1; b=2=3" and the name b it is "2=3".
std::string CookieValue(const std::string& strHeader, const std::string& strName)
{
    size_t uAt = 0;
    while (uAt < strHeader.size()) {
        while (uAt < strHeader.size() && (strHeader[uAt] == ' ' || strHeader[uAt] == ';')) {
            ++uAt;
        }
        size_t uEnd = strHeader.find(';', uAt);
        if (uEnd == std::string::npos) {
            uEnd = strHeader.size();
        }
        const std::string strPair = strHeader.substr(uAt, uEnd - uAt);
        const size_t uEq = strPair.find('=');
        if (uEq != std::string::npos && strPair.compare(0, uEq, strName) == 0) {
            return strPair.substr(uEq + 1);
        }
        uAt = uEnd + 1;
    }
    return std::string();
}

}  // namespace Relay
}  // namespace Kavra

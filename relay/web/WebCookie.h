/* SPDX-License-Identifier: Apache-2.0 */
// The web view's session cookies: signed, not stored. A cookie carries the
// account, an expiry, a random session id and a tag of the account's
// password hash, signed with HMAC-SHA-256 under the relay's cookie key; so a
// session survives a relay restart when the key is kept in a file, and ends
// when it expires, when the account's password changes or the account goes,
// or when the user logs out (its id is then refused until it would expire;
// that list lives in memory). Thread-safe.
#ifndef KAVRA_RELAY_WEB_WEBCOOKIE_H
#define KAVRA_RELAY_WEB_WEBCOOKIE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>

#include "relay/Config.h"

namespace Kavra {
namespace Relay {

// The cookie's name.
constexpr const char* kWebCookieName = "kavra_session";
// Ended sessions remembered until they would have expired; past this many the
// earliest to expire are forgotten first.
constexpr size_t kMaxRevokedWebSessions = 65536;

class CWebCookies {
public:
    // The key: the first kWebKeyBytes of strKeyFile, which must be a regular
    // file not readable by others; a random key when strKeyFile is empty.
    // False with strError (never the key's bytes).
    bool LoadKey(const std::string& strKeyFile, std::string& strError);
    // A new session of the account, valid for uHours from tNow.
    std::string Issue(const TAccountConfig& tAccount, uint32_t uHours, time_t tNow);
    // The account of a valid cookie (signature, expiry, account, password
    // tag, not ended); false otherwise. *pstrId gets the session id.
    bool Check(const std::string& strCookie, const TRelayConfig& tConfig, time_t tNow, std::string* pstrUser,
               std::string* pstrId, time_t* ptExpiry);
    // Ends a session.
    void Revoke(const std::string& strId, time_t tExpiry, time_t tNow);
    size_t Revoked();

private:
    std::string Tag(const std::string& strPasswordHash) const;

    uint8_t m_abyKey[kWebKeyBytes] = {};
    std::mutex m_mtx;
    std::map<std::string, time_t> m_mapRevoked;  // id -> expiry
};

// The value of one cookie in a Cookie header; empty when absent.
std::string CookieValue(const std::string& strHeader, const std::string& strName);

}  // namespace Relay
}  // namespace Kavra

#endif

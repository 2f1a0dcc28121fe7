/* SPDX-License-Identifier: Apache-2.0 */
// The site's state as it lives in etcd, and its keys and values
// (docs/relay.md, "A site of relays"):
//
//   PREFIX account/<user, lower case>  JSON {"user", "password_hash", "dvrs"}
//   PREFIX dvr/<id, lower case>        the relay file's own [[dvr]] table (TOML), checked as a file is
//   PREFIX relay/<name>                JSON {"name", "role", "advertise", "advertise_tls", "capacity"},
//                                      under the relay's lease
//   PREFIX claim/<id, lower case>      JSON {"relay", "advertise", "advertise_tls"}, under the carrying
//                                      relay's lease
//
// A value that does not parse is skipped (treated as absent) with an error
// line naming its key.
#ifndef KAVRA_RELAY_SITE_SITESTATE_H
#define KAVRA_RELAY_SITE_SITESTATE_H

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "relay/Config.h"
#include "relay/site/Etcd.h"

namespace Kavra {
namespace Relay {
namespace Site {

// A relay of the site, as it registered.
struct TSiteRelay {
    std::string strName;
    ERole eRole = ROLE_LOGIN;
    std::string strAdvertise;
    std::string strAdvertiseTls;
    uint32_t uCapacity = 0;
    int64_t iLease = 0;
    bool CarriesDvrs() const { return eRole != ROLE_LOGIN; }
};

// Who carries a DVR.
struct TSiteClaim {
    std::string strRelay;
    std::string strAdvertise;
    std::string strAdvertiseTls;
    int64_t iLease = 0;
};

std::string LowerCase(const std::string& str);

std::string AccountKey(const std::string& strPrefix, const std::string& strUser);
std::string DvrKey(const std::string& strPrefix, const std::string& strId);
std::string RelayKey(const std::string& strPrefix, const std::string& strName);
std::string ClaimKey(const std::string& strPrefix, const std::string& strId);

std::string EncodeAccount(const TAccountConfig& tAccount);
std::string EncodeDvr(const TDvrConfig& tDvr);
std::string EncodeRelay(const TSiteRelay& tRelay);
std::string EncodeClaim(const TSiteClaim& tClaim);
// strWho names the value in messages (its key). False with strError.
bool DecodeAccount(const std::string& strValue, TAccountConfig& tAccount, std::string& strError);
bool DecodeDvr(const std::string& strValue, const std::string& strWho, TDvrConfig& tDvr, std::string& strError);
bool DecodeRelay(const std::string& strValue, TSiteRelay& tRelay, std::string& strError);
bool DecodeClaim(const std::string& strValue, TSiteClaim& tClaim, std::string& strError);

// Everything under a prefix, kept up to date from a range and a watch.
class CSiteState {
public:
    explicit CSiteState(std::string strPrefix) : m_strPrefix(std::move(strPrefix)) {}

    const std::string& Prefix() const { return m_strPrefix; }
    // Replaces everything with a range's answer.
    void Reset(const std::vector<TKeyValue>& vecKvs, int64_t iRevision);
    // One change; a value that does not parse removes what the key held (logged).
    void Apply(const TKeyValue& tKv, bool bDelete);

    // By the key's last part (lower-case identifier, user or relay name).
    std::map<std::string, TAccountConfig> mapAccounts;
    std::map<std::string, TDvrConfig> mapDvrs;
    std::map<std::string, TSiteRelay> mapRelays;
    std::map<std::string, TSiteClaim> mapClaims;
    int64_t iRevision = 0;
    uint64_t uSkipped = 0;      // values skipped because they did not parse
    uint64_t uGeneration = 0;   // counts the changes of accounts and DVRs

private:
    std::string m_strPrefix;
    std::map<uint32_t, std::string> m_mapNumbers;  // DVR number -> its key's last part
};

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

#endif

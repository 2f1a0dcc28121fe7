// SPDX-License-Identifier: Apache-2.0
#include "relay/site/SiteState.h"

#include <stdio.h>

#include "relay/Log.h"

namespace Kavra {
namespace Relay {
namespace Site {

using nlohmann::json;

// Turns accounts, DVRs, relays and claims into stored text and back, and keeps a checked copy of
// the site in memory. The Encode functions write JSON, or TOML for a DVR; the Decode functions
// check what they read and return false with a message. CSiteState::Reset empties the maps and
// feeds a whole range through Apply, which also takes single changes: it splits the key, drops the
// old entry and stores the new value if it passes. No lock is taken here, so callers must
// serialise access to a CSiteState.
std::string LowerCase(const std::string& str)
{
    std::string strOut = str;
    for (char& c : strOut) {
        // tolower is undefined for a negative char, hence the cast through unsigned char.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return strOut;
}

std::string AccountKey(const std::string& strPrefix, const std::string& strUser)
{
    return strPrefix + "account/" + LowerCase(strUser);
}
std::string DvrKey(const std::string& strPrefix, const std::string& strId) { return strPrefix + "dvr/" + LowerCase(strId); }
// Relay names keep their case in the key, while users and DVR identifiers are lowered.
std::string RelayKey(const std::string& strPrefix, const std::string& strName) { return strPrefix + "relay/" + strName; }
std::string ClaimKey(const std::string& strPrefix, const std::string& strId)
{
    return strPrefix + "claim/" + LowerCase(strId);
}

namespace {

// A TOML basic string.
std::string TomlString(const std::string& str)
{
    std::string strOut = "\"";
    for (unsigned char c : str) {
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char szEsc[8];
            snprintf(szEsc, sizeof(szEsc), "\\u%04X", c);
            strOut += szEsc;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut + "\"";
}

// strTable is a dotted name such as "dvr.channel.main", which TOML attaches to the last
// [[dvr.channel]] written, so the call must follow that channel's own keys. A kind not handled
// below gets its kind line alone.
void EncodeSource(const std::string& strTable, const TSourceConfig& tSource, std::string& str)
{
    str += "[" + strTable + "]\nkind = " + TomlString(tSource.strKind) + "\n";
    if (tSource.strKind == "test") {
        str += "width = " + std::to_string(tSource.uWidth) + "\nheight = " + std::to_string(tSource.uHeight) +
               "\nfps = " + std::to_string(tSource.uFrameRate) + "\ngop = " + std::to_string(tSource.uGop) +
               "\nbitrate = " + std::to_string(tSource.uBitRate) + "\ncodec = " + TomlString(tSource.strVideoCodec) +
               "\naudio = " + TomlString(tSource.strAudio) + "\nlabel = " + TomlString(tSource.strLabel) +
               "\nquadrants = [";
        for (int i = 0; i < 4; ++i) {
            char szRgb[16];
            snprintf(szRgb, sizeof(szRgb), "%s0x%06X", i > 0 ? ", " : "", tSource.auQuadrantRgb[i]);
            str += szRgb;
        }
        str += "]\n";
    } else if (tSource.strKind == "file") {
        str += "path = " + TomlString(tSource.strPath) + "\nloop = " + (tSource.bLoop ? "true" : "false") + "\n";
    } else if (tSource.strKind == "url") {
        str += "url = " + TomlString(tSource.strUrl) + "\nstall_timeout_ms = " +
               std::to_string(tSource.uStallTimeoutMs) + "\nreopen_min_ms = " + std::to_string(tSource.uReopenMinMs) +
               "\nreopen_max_ms = " + std::to_string(tSource.uReopenMaxMs) + "\n";
    }
}

// A missing key reads as empty text and leaves *pbOk alone; a value of another type clears it.
// Nothing here sets it to true, so a caller starts with true, reads several keys, tests once, and
// checks required texts for emptiness.
std::string JsonText(const json& j, const char* szKey, bool* pbOk)
{
    auto it = j.find(szKey);
    if (it == j.end()) {
        return std::string();
    }
    if (!it->is_string()) {
        *pbOk = false;
        return std::string();
    }
    return it->get<std::string>();
}

// uMax counts bytes, not characters; UTF-8 bytes from 0x80 up pass.
bool CleanText(const std::string& str, size_t uMax, bool bAllowEmpty)
{
    if ((!bAllowEmpty && str.empty()) || str.size() > uMax) {
        return false;
    }
    for (unsigned char c : str) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

bool ParseRole(const std::string& str, ERole* peRole)
{
    if (str == "login") {
        *peRole = ROLE_LOGIN;
    } else if (str == "stream") {
        *peRole = ROLE_STREAM;
    } else if (str == "mixed") {
        *peRole = ROLE_MIXED;
    } else {
        return false;
    }
    return true;
}

bool CheckAddress(const std::string& str, bool bAllowEmpty)
{
    if (str.empty()) {
        return bAllowEmpty;
    }
    std::string strHost;
    uint16_t wPort = 0;
    // Port 0 is refused: a stored address must be usable by others, so ResolveAdvertise puts in
    // the real port before the relay registers.
    return ParseHostPort(str, strHost, wPort) && wPort != 0 && CleanText(strHost, kMaxStreamAddrLength, false);
}

}  // namespace

std::string EncodeAccount(const TAccountConfig& tAccount)
{
    json jDvrs = json::array();
    if (tAccount.bAllDvrs) {
        // DecodeAccount turns "*" back into bAllDvrs, so the flag survives the round trip beside
        // any listed identifiers.
        jDvrs.push_back("*");
    }
    for (const std::string& strId : tAccount.vecDvrs) {
        jDvrs.push_back(strId);
    }
    return json{{"user", tAccount.strUser}, {"password_hash", tAccount.strPasswordHash}, {"dvrs", jDvrs}}.dump();
}

bool DecodeAccount(const std::string& strValue, TAccountConfig& tAccount, std::string& strError)
{
    // With false as the third argument, a syntax error gives a discarded value, not an exception.
    const json j = json::parse(strValue, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        strError = "not a JSON object";
        return false;
    }
    bool bOk = true;
    // Starts from an empty account, since the loop below only appends to vecDvrs and sets
    // bAllDvrs.
    tAccount = TAccountConfig();
    tAccount.strUser = JsonText(j, "user", &bOk);
    tAccount.strPasswordHash = JsonText(j, "password_hash", &bOk);
    if (!bOk || !CleanText(tAccount.strUser, Proto::kUserMax, false)) {
        strError = "user: 1 to " + std::to_string(Proto::kUserMax) + " bytes of text without control characters";
        return false;
    }
    // Both prefixes are needed: the ninth character is '$' in "$argon2i$" but 'd' in "$argon2id$".
    // A missing hash was read as empty text and fails here too.
    if ((tAccount.strPasswordHash.compare(0, 10, "$argon2id$") != 0 &&
         tAccount.strPasswordHash.compare(0, 9, "$argon2i$") != 0) ||
        tAccount.strPasswordHash.size() > kMaxPasswordHashLength) {
        strError = "password_hash: not a hash made by \"kavra-relay hash-password\"";
        return false;
    }
    auto it = j.find("dvrs");
    if (it == j.end() || !it->is_array()) {
        strError = "dvrs: must be an array of DVR identifiers";
        return false;
    }
    for (const json& jId : *it) {
        if (!jId.is_string() || !CleanText(jId.get<std::string>(), kMaxIdLength, false)) {
            strError = "dvrs: must be an array of DVR identifiers";
            return false;
        }
        if (jId.get<std::string>() == "*") {
            tAccount.bAllDvrs = true;
        } else {
            tAccount.vecDvrs.push_back(jId.get<std::string>());
        }
    }
    return true;
}

// Order matters: a TOML key belongs to the table header last written, so the DVR's own keys come
// before the first [[dvr.channel]], and a channel's keys before its sources.
std::string EncodeDvr(const TDvrConfig& tDvr)
{
    std::string str = "[[dvr]]\nid = " + TomlString(tDvr.strId) +
                      "\nform = " + (tDvr.eForm == FORM_INDEX ? "\"index\"" : "\"encoder\"") +
                      "\nnumber = " + std::to_string(tDvr.uNumber) + "\nmobile = " + (tDvr.bMobile ? "true" : "false") +
                      "\n";
    for (const TChannelConfig& tChannel : tDvr.vecChannels) {
        str += "[[dvr.channel]]\nnumber = " + std::to_string(tChannel.uNumber) +
               "\ncaption = " + TomlString(tChannel.strCaption) + "\nenabled = " + (tChannel.bEnabled ? "true" : "false") +
               "\n";
        if (tChannel.bHasMain) {
            EncodeSource("dvr.channel.main", tChannel.tMain, str);
        }
        if (tChannel.bHasSub) {
            EncodeSource("dvr.channel.sub", tChannel.tSub, str);
        }
    }
    return str;
}

bool DecodeDvr(const std::string& strValue, const std::string& strWho, TDvrConfig& tDvr, std::string& strError)
{
    if (strValue.size() > kMaxConfigBytes) {
        strError = "longer than " + std::to_string(kMaxConfigBytes) + " bytes";
        return false;
    }
    const TRelayConfigPtr ptrConfig = ParseConfigText(strValue, strWho, "", strError);
    if (!ptrConfig) {
        return false;
    }
    // The parser takes a whole configuration, so a second DVR, an account or an enabled [site]
    // must be turned away here, or it would be dropped silently.
    if (ptrConfig->vecDvrs.size() != 1 || !ptrConfig->vecAccounts.empty() || ptrConfig->tSite.bEnabled) {
        strError = strWho + ": must be one [[dvr]] table and nothing else";
        return false;
    }
    tDvr = ptrConfig->vecDvrs[0];
    return true;
}

// The lease is not in the record: etcd keeps it with the key, and CSiteState::Apply copies it from
// there.
std::string EncodeRelay(const TSiteRelay& tRelay)
{
    return json{{"name", tRelay.strName},
                {"role", RoleName(tRelay.eRole)},
                {"advertise", tRelay.strAdvertise},
                {"advertise_tls", tRelay.strAdvertiseTls},
                {"capacity", tRelay.uCapacity}}
        .dump();
}

bool DecodeRelay(const std::string& strValue, TSiteRelay& tRelay, std::string& strError)
{
    const json j = json::parse(strValue, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        strError = "not a JSON object";
        return false;
    }
    bool bOk = true;
    tRelay.strName = JsonText(j, "name", &bOk);
    const std::string strRole = JsonText(j, "role", &bOk);
    tRelay.strAdvertise = JsonText(j, "advertise", &bOk);
    tRelay.strAdvertiseTls = JsonText(j, "advertise_tls", &bOk);
    auto it = j.find("capacity");
    // The order of these tests counts: ParseRole fills eRole before it decides whether advertise
    // may be empty (login only), and the end test comes before the iterator is read. A capacity of
    // -1, 1.5 or "10" is not an unsigned number.
    if (!bOk || !CleanText(tRelay.strName, kMaxSiteNameLength, false) || !ParseRole(strRole, &tRelay.eRole) ||
        !CheckAddress(tRelay.strAdvertise, tRelay.eRole == ROLE_LOGIN) || !CheckAddress(tRelay.strAdvertiseTls, true) ||
        it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() > kMaxSiteCapacity) {
        strError = "not a relay's record (name, role, advertise, advertise_tls, capacity)";
        return false;
    }
    // Narrowed only after the 64-bit comparison; otherwise 4294967297 would pass as 1.
    tRelay.uCapacity = static_cast<uint32_t>(it->get<uint64_t>());
    return true;
}

std::string EncodeClaim(const TSiteClaim& tClaim)
{
    return json{{"relay", tClaim.strRelay}, {"advertise", tClaim.strAdvertise}, {"advertise_tls", tClaim.strAdvertiseTls}}
        .dump();
}

bool DecodeClaim(const std::string& strValue, TSiteClaim& tClaim, std::string& strError)
{
    const json j = json::parse(strValue, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        strError = "not a JSON object";
        return false;
    }
    bool bOk = true;
    tClaim.strRelay = JsonText(j, "relay", &bOk);
    tClaim.strAdvertise = JsonText(j, "advertise", &bOk);
    tClaim.strAdvertiseTls = JsonText(j, "advertise_tls", &bOk);
    // Unlike a login relay's record, a claim must have an advertise address: it says where the DVR
    // is carried.
    if (!bOk || !CleanText(tClaim.strRelay, kMaxSiteNameLength, false) || !CheckAddress(tClaim.strAdvertise, false) ||
        !CheckAddress(tClaim.strAdvertiseTls, true)) {
        strError = "not a claim (relay, advertise, advertise_tls)";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

void CSiteState::Reset(const std::vector<TKeyValue>& vecKvs, int64_t iRev)
{
    mapAccounts.clear();
    mapDvrs.clear();
    // Cleared together with mapDvrs: a number left behind would make Apply refuse its DVR as a
    // duplicate.
    m_mapNumbers.clear();
    mapRelays.clear();
    mapClaims.clear();
    for (const TKeyValue& tKv : vecKvs) {
        Apply(tKv, false);
    }
    // Apply only reaches the highest revision among the keys, but the range's answer may be later:
    // with keys at 5 and 8 and an answer at 12, the state stands at 12.
    iRevision = iRev;
    uGeneration++;
}

void CSiteState::Apply(const TKeyValue& tKv, bool bDelete)
{
    if (tKv.strKey.compare(0, m_strPrefix.size(), m_strPrefix) != 0) {
        return;
    }
    // Moved before the key is judged, so an unknown or bad key under the prefix still counts; max
    // keeps it from going back.
    iRevision = std::max(iRevision, tKv.iModRevision);
    const std::string strRest = tKv.strKey.substr(m_strPrefix.size());
    const size_t uSlash = strRest.find('/');
    if (uSlash == std::string::npos) {
        return;  // not one of the site's keys: left alone
    }
    const std::string strKind = strRest.substr(0, uSlash);
    const std::string strName = strRest.substr(uSlash + 1);
    std::string strError;
    bool bBad = false;
    if (strKind == "account") {
        TAccountConfig tAccount;
        // The old entry goes whatever follows, so a delete needs no more and a bad value leaves
        // the key absent.
        mapAccounts.erase(strName);
        if (!bDelete) {
            if (!DecodeAccount(tKv.strValue, tAccount, strError)) {
                bBad = true;
            } else if (LowerCase(tAccount.strUser) != strName) {
                // The key is lower case but the value keeps its spelling: "Anna" is accepted under
                // account/anna, not under account/ann.
                bBad = true;
                strError = "the user \"" + Printable(tAccount.strUser) + "\" belongs under another key";
            } else {
                mapAccounts[strName] = tAccount;
            }
        }
        // Raised for deletes and bad values too, since either may have removed an entry.
        uGeneration++;
    } else if (strKind == "dvr") {
        TDvrConfig tDvr;
        auto itOld = mapDvrs.find(strName);
        if (itOld != mapDvrs.end()) {
            // Frees the DVR's own number first; otherwise an update that keeps number 7 would find
            // 7 taken by the same DVR.
            m_mapNumbers.erase(itOld->second.uNumber);
            mapDvrs.erase(itOld);
        }
        if (!bDelete) {
            if (!DecodeDvr(tKv.strValue, Printable(tKv.strKey, kMaxSitePrefixLength + kMaxIdLength + 8), tDvr,
                           strError)) {
                bBad = true;
            } else if (LowerCase(tDvr.strId) != strName) {
                bBad = true;
                strError = "the DVR \"" + Printable(tDvr.strId) + "\" belongs under another key";
            } else {
                auto itNumber = m_mapNumbers.find(tDvr.uNumber);
                // A number belongs to one DVR: the one applied first keeps it, and the later one
                // is skipped.
                if (itNumber != m_mapNumbers.end()) {
                    bBad = true;
                    strError = "number " + std::to_string(tDvr.uNumber) + " is the DVR \"" +
                               Printable(itNumber->second) + "\"'s";
                } else {
                    m_mapNumbers[tDvr.uNumber] = strName;
                    mapDvrs[strName] = tDvr;
                }
            }
        }
        uGeneration++;
    } else if (strKind == "relay") {
        TSiteRelay tRelay;
        mapRelays.erase(strName);
        if (!bDelete) {
            // Compared without lowering, as RelayKey does not lower. A mismatch leaves strError
            // empty, which tells it from a failed decode below.
            if (!DecodeRelay(tKv.strValue, tRelay, strError) || tRelay.strName != strName) {
                bBad = true;
                if (strError.empty()) {
                    strError = "the relay's name is not its key's";
                }
            } else {
                tRelay.iLease = tKv.iLease;
                mapRelays[strName] = tRelay;
            }
        }
    } else if (strKind == "claim") {
        TSiteClaim tClaim;
        mapClaims.erase(strName);
        if (!bDelete) {
            if (!DecodeClaim(tKv.strValue, tClaim, strError)) {
                bBad = true;
            } else {
                tClaim.iLease = tKv.iLease;
                mapClaims[strName] = tClaim;
            }
        }
    }
    if (bBad) {
        uSkipped++;
        RELAY_LOG(LOG_ERROR, "site: %s skipped: %s", Printable(tKv.strKey, kMaxSitePrefixLength + 80).c_str(),
                  Printable(strError, 300).c_str());
    }
}

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

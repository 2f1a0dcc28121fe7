// SPDX-License-Identifier: Apache-2.0
#include "relay/site/SiteAdmin.h"

#include <map>

#include "relay/Config.h"
#include "relay/Log.h"
#include "relay/site/Etcd.h"
#include "relay/site/SiteState.h"

namespace Kavra {
namespace Relay {
namespace Site {

using nlohmann::json;

namespace {

// Fills a site's store in etcd from a relay configuration file, or prints what the store holds.
// SiteCommand checks the command line, builds the client and hands over to Load or Show. Load
// compares the file with the stored keys and sends only the differences through CBatch, which cuts
// them into several transactions; these are not atomic together, so the order of writes matters
// and a failed load can leave a part behind. Show reads everything under the prefix, has
// CSiteState sort it, and asks etcd for the time left on each relay's lease.
const char kSiteUsage[] =
    "usage: kavra-relay site load FILE --etcd URL[,URL...] [--prefix PREFIX] [TLS]\n"
    "       kavra-relay site show --etcd URL[,URL...] [--prefix PREFIX] [TLS]\n"
    "TLS, for https URLs: [--etcd-ca PEM] [--etcd-cert PEM --etcd-key PEM]\n";

// Empty parts are dropped: "a,,b," gives a and b, and an empty string gives an empty list.
std::vector<std::string> SplitComma(const std::string& str)
{
    std::vector<std::string> vec;
    size_t uStart = 0;
    // After a trailing comma uStart equals str.size(); substr still accepts that position and
    // returns an empty part, and the next find ends the loop.
    while (uStart <= str.size()) {
        const size_t uComma = str.find(',', uStart);
        const std::string strPart = str.substr(uStart, uComma == std::string::npos ? std::string::npos : uComma - uStart);
        if (!strPart.empty()) {
            vec.push_back(strPart);
        }
        if (uComma == std::string::npos) {
            break;
        }
        uStart = uComma + 1;
    }
    return vec;
}

// Puts and deletes in transactions of bounded size.
class CBatch {
public:
    // The client is held by reference and must outlive the batch. There is no flush on
    // destruction: whatever was added after the last Flush is dropped unless the caller flushes.
    explicit CBatch(CEtcdClient& tClient) : m_tClient(tClient) {}
    // etcd's JSON interface carries keys and values as base64. No lease is named, so the key stays
    // until a later load deletes it.
    bool Put(const std::string& strKey, const std::string& strValue, std::string& strError)
    {
        json jOp = {{"request_put", {{"key", Base64Encode(strKey)}, {"value", Base64Encode(strValue)}}}};
        return Add(std::move(jOp), strKey.size() + strValue.size(), strError);
    }
    // Without a range end the request deletes exactly this one key, not the keys that start with
    // it.
    bool Delete(const std::string& strKey, std::string& strError)
    {
        json jOp = {{"request_delete_range", {{"key", Base64Encode(strKey)}}}};
        return Add(std::move(jOp), strKey.size(), strError);
    }
    // The transaction has no compare part, so etcd runs the "success" list unconditionally. The
    // list is emptied even when the call fails: a failed batch cannot be sent again by a second
    // Flush.
    bool Flush(std::string& strError)
    {
        if (m_jOps.empty()) {
            return true;
        }
        json jAnswer;
        const bool bOk = m_tClient.Call("/v3/kv/txn", json{{"success", m_jOps}}, jAnswer, strError);
        m_jOps = json::array();
        m_uBytes = 0;
        return bOk;
    }

private:
    // Sends the waiting operations only when the new one would not fit, so the last ones stay here
    // until Flush is called. On false the new operation has not been added.
    bool Add(json jOp, size_t uBytes, std::string& strError)
    {
        // base64 makes a third more
        const size_t uSize = uBytes * 4 / 3 + 64;
        // An operation of 300 bytes counts as 300 * 4 / 3 + 64 = 464. The check for a non-empty
        // list lets a single operation above kMaxTxnBytes through in a transaction of its own,
        // instead of flushing an empty batch for it.
        if (!m_jOps.empty() && (m_jOps.size() >= kMaxOpsPerTxn || m_uBytes + uSize > kMaxTxnBytes)) {
            if (!Flush(strError)) {
                return false;
            }
        }
        m_jOps.push_back(std::move(jOp));
        m_uBytes += uSize;
        return true;
    }
    CEtcdClient& m_tClient;
    json m_jOps = json::array();
    // The estimated size of what is in m_jOps; the two are reset together.
    size_t m_uBytes = 0;
};

// Makes the accounts and DVRs in the store equal to those of the file: new and changed ones are
// written, the ones the file lacks are deleted.
int Load(const std::string& strFile, CEtcdClient& tClient, const std::string& strPrefix, FILE* ptOut, FILE* ptErr)
{
    std::string strError;
    const TRelayConfigPtr ptrConfig = LoadConfigFile(strFile, strError);
    // The whole file is read before the first request, so a file that does not load changes
    // nothing in the store.
    if (!ptrConfig) {
        fprintf(ptErr, "%s\n", strError.c_str());
        return 1;
    }
    // What the site holds now: unchanged values are not written again.
    std::map<std::string, std::string> mapOld;
    // Only these two kinds are read. Keys of other kinds, such as the relays' registrations, never
    // get into mapOld and so cannot be taken for leftovers and deleted below.
    for (const char* szKind : {"account/", "dvr/"}) {
        std::vector<TKeyValue> vecKvs;
        int64_t iRevision = 0;
        if (!tClient.Range(strPrefix + szKind, true, vecKvs, iRevision, strError)) {
            fprintf(ptErr, "site load: %s\n", strError.c_str());
            return 1;
        }
        for (const TKeyValue& tKv : vecKvs) {
            mapOld[tKv.strKey] = tKv.strValue;
        }
    }
    // Both maps go by the full store key and hold the encoded value, so that they compare directly
    // with mapOld. If a key came up twice, the later entry would win.
    std::map<std::string, std::string> mapNewDvrs;
    std::map<std::string, std::string> mapNewAccounts;
    for (const TDvrConfig& tDvr : ptrConfig->vecDvrs) {
        mapNewDvrs[DvrKey(strPrefix, tDvr.strId)] = EncodeDvr(tDvr);
    }
    for (const TAccountConfig& tAccount : ptrConfig->vecAccounts) {
        mapNewAccounts[AccountKey(strPrefix, tAccount.strUser)] = EncodeAccount(tAccount);
    }
    size_t uChanged = 0;
    size_t uRemoved = 0;
    CBatch tBatch(tClient);
    // Once this is false, the && below skips every further request, and strError keeps the text of
    // the first failure. The counters run on, but they are printed only on success.
    bool bOk = true;
    // DVRs first, then the accounts that may name them; removals in the
    // other order.
    for (const auto* ptMap : {&mapNewDvrs, &mapNewAccounts}) {
        for (const auto& tEntry : *ptMap) {
            auto itOld = mapOld.find(tEntry.first);
            if (itOld == mapOld.end() || itOld->second != tEntry.second) {
                bOk = bOk && tBatch.Put(tEntry.first, tEntry.second, strError);
                ++uChanged;
            }
        }
        // Flushing after each kind sends the last DVRs before the first account is put; without it
        // both could wait in one batch and the order would rest on how the batch fills up.
        bOk = bOk && tBatch.Flush(strError);
    }
    for (const char* szKind : {"account/", "dvr/"}) {
        const std::string strKind = strPrefix + szKind;
        for (const auto& tEntry : mapOld) {
            // mapOld mixes both kinds, so the key's start picks the kind of this pass: with the
            // prefix "/kavra/", "/kavra/account/x" goes in the first pass and "/kavra/dvr/y" in
            // the second.
            if (tEntry.first.compare(0, strKind.size(), strKind) == 0 && mapNewDvrs.count(tEntry.first) == 0 &&
                mapNewAccounts.count(tEntry.first) == 0) {
                bOk = bOk && tBatch.Delete(tEntry.first, strError);
                ++uRemoved;
            }
        }
        bOk = bOk && tBatch.Flush(strError);
    }
    // Transactions sent before the failure stay in force. A second load compares with what they
    // left, so it sends only what is still different.
    if (!bOk) {
        fprintf(ptErr, "site load: %s (part of the file may be in the site: load it again)\n", strError.c_str());
        return 1;
    }
    fprintf(ptOut, "%s: loaded into %s: %zu accounts, %zu DVRs (%zu written, %zu removed)\n", strFile.c_str(),
            strPrefix.c_str(), ptrConfig->vecAccounts.size(), ptrConfig->vecDvrs.size(), uChanged, uRemoved);
    return 0;
}

// Changes nothing in the store. The tables come from a single Range call, while the lease times
// are asked for afterwards, one request for each relay, and can be newer than the tables.
int Show(CEtcdClient& tClient, const std::string& strPrefix, FILE* ptOut, FILE* ptErr)
{
    std::vector<TKeyValue> vecKvs;
    int64_t iRevision = 0;
    std::string strError;
    if (!tClient.Range(strPrefix, true, vecKvs, iRevision, strError)) {
        fprintf(ptErr, "site show: %s\n", strError.c_str());
        return 1;
    }
    CSiteState tState(strPrefix);
    tState.Reset(vecKvs, iRevision);
    std::map<std::string, size_t> mapCarried;
    for (const auto& tEntry : tState.mapClaims) {
        // Counts claims by relay name; a name not seen before starts at zero.
        mapCarried[tEntry.second.strRelay]++;
    }
    fprintf(ptOut, "site %s at revision %lld: %zu relays, %zu accounts, %zu DVRs\n", strPrefix.c_str(),
            static_cast<long long>(iRevision), tState.mapRelays.size(), tState.mapAccounts.size(),
            tState.mapDvrs.size());
    fprintf(ptOut, "\n%-24s %-7s %-22s %-8s %-9s %-7s %s\n", "RELAY", "ROLE", "ADVERTISE", "CAPACITY", "CARRIES",
            "LOAD", "HEALTH");
    for (const auto& tEntry : tState.mapRelays) {
        const TSiteRelay& tRelay = tEntry.second;
        json jTtl;
        std::string strHealth = "up";
        // etcd's JSON carries 64-bit numbers as strings, hence the ID and the TTL as text. A TTL
        // of -1 means that the lease is gone, and an answer without a TTL is read the same way. If
        // the call itself fails, "up" stays, since the relay's key was there at the read.
        if (tClient.Call("/v3/lease/timetolive", json{{"ID", std::to_string(tRelay.iLease)}}, jTtl, strError)) {
            const std::string strTtl = jTtl.value("TTL", std::string("-1"));
            strHealth = strTtl == "-1" ? "lease ended" : "up (lease " + strTtl + " s left)";
        }
        const size_t uCarries = mapCarried[tRelay.strName];
        char szLoad[16] = "-";
        // A capacity of 0, which login relays register, prints "-" and keeps the division away
        // from zero. Otherwise 3 claims at a capacity of 12 print 25%.
        if (tRelay.uCapacity > 0) {
            snprintf(szLoad, sizeof(szLoad), "%.0f%%", 100.0 * static_cast<double>(uCarries) / tRelay.uCapacity);
        }
        fprintf(ptOut, "%-24s %-7s %-22s %-8u %-9zu %-7s %s\n", tRelay.strName.c_str(), RoleName(tRelay.eRole),
                tRelay.strAdvertise.empty() ? "-" : tRelay.strAdvertise.c_str(), tRelay.uCapacity, uCarries, szLoad,
                strHealth.c_str());
    }
    fprintf(ptOut, "\n%-24s %-9s %-9s %s\n", "DVR", "NUMBER", "CHANNELS", "CARRIED BY");
    size_t uUnplaced = 0;
    for (const auto& tEntry : tState.mapDvrs) {
        // Claims and DVRs go by the same map key, so a DVR's claim is found directly.
        auto itClaim = tState.mapClaims.find(tEntry.first);
        std::string strBy = "(nobody)";
        if (itClaim != tState.mapClaims.end()) {
            strBy = itClaim->second.strRelay + " " + itClaim->second.strAdvertise;
        } else {
            ++uUnplaced;
        }
        fprintf(ptOut, "%-24s %-9u %-9zu %s\n", Printable(tEntry.second.strId).c_str(), tEntry.second.uNumber,
                tEntry.second.vecChannels.size(), strBy.c_str());
    }
    if (uUnplaced > 0) {
        fprintf(ptOut, "\n%zu DVRs carried by no relay\n", uUnplaced);
    }
    if (tState.uSkipped > 0) {
        fprintf(ptOut, "\n%llu values skipped (they do not parse; see the lines above)\n",
                static_cast<unsigned long long>(tState.uSkipped));
    }
    // DVRs without a relay and skipped values are reported but do not change the exit code.
    return 0;
}

}  // namespace

// All checks come before the client is built, so a result of 2 means that the store was not asked
// for anything.
int SiteCommand(const std::vector<std::string>& vecArgs, FILE* ptOut, FILE* ptErr)
{
    if (vecArgs.empty() || (vecArgs[0] != "load" && vecArgs[0] != "show")) {
        fprintf(ptErr, "%s", kSiteUsage);
        return 2;
    }
    const bool bLoad = vecArgs[0] == "load";
    std::string strFile;
    std::string strEtcd;
    std::string strPrefix = "/kavra/";
    TEtcdTlsFiles tTlsFiles;
    size_t i = 1;
    // FILE has its fixed place right after "load", so the options start at index 2 there and at
    // index 1 for "show".
    if (bLoad) {
        if (vecArgs.size() < 2) {
            fprintf(ptErr, "%s", kSiteUsage);
            return 2;
        }
        strFile = vecArgs[1];
        i = 2;
    }
    // An option that stands last without its value matches none of the branches and ends in the
    // usage text. When an option is repeated, the last value counts.
    for (; i < vecArgs.size(); ++i) {
        if (vecArgs[i] == "--etcd" && i + 1 < vecArgs.size()) {
            strEtcd = vecArgs[++i];
        } else if (vecArgs[i] == "--prefix" && i + 1 < vecArgs.size()) {
            strPrefix = vecArgs[++i];
        } else if (vecArgs[i] == "--etcd-ca" && i + 1 < vecArgs.size()) {
            tTlsFiles.strCaFile = vecArgs[++i];
        } else if (vecArgs[i] == "--etcd-cert" && i + 1 < vecArgs.size()) {
            tTlsFiles.strCertFile = vecArgs[++i];
        } else if (vecArgs[i] == "--etcd-key" && i + 1 < vecArgs.size()) {
            tTlsFiles.strKeyFile = vecArgs[++i];
        } else {
            fprintf(ptErr, "%s", kSiteUsage);
            return 2;
        }
    }
    std::vector<TEtcdEndpoint> vecEndpoints;
    std::string strError;
    // The calls of front() below rely on at least one endpoint being there after a success.
    if (!ParseEtcdUrls(SplitComma(strEtcd), vecEndpoints, strError)) {
        fprintf(ptErr, "--etcd: %s\n%s", strError.c_str(), kSiteUsage);
        return 2;
    }
    // The test for empty has to come first, as front() and back() need a character. The closing
    // '/' matters because the kinds are appended as they are: "/kavra/" and "dvr/" give
    // "/kavra/dvr/".
    if (strPrefix.empty() || strPrefix.front() != '/' || strPrefix.back() != '/' ||
        strPrefix.size() > kMaxSitePrefixLength) {
        fprintf(ptErr, "--prefix must start and end with '/' (at most %zu bytes)\n", kMaxSitePrefixLength);
        return 2;
    }
    TEtcdTlsPtr ptrTls;
    const bool bTlsFiles = !tTlsFiles.strCaFile.empty() || !tTlsFiles.strCertFile.empty() ||
                           !tTlsFiles.strKeyFile.empty();
    // The first endpoint's scheme stands for the whole list. Certificate files given for plain
    // http are refused rather than silently ignored.
    if (!vecEndpoints.front().bTls && bTlsFiles) {
        fprintf(ptErr, "--etcd-ca, --etcd-cert and --etcd-key are for https endpoints\n");
        return 2;
    }
    // This also runs when no file was named: https alone is enough to ask for a TLS context. For
    // http ptrTls stays null.
    if (vecEndpoints.front().bTls) {
        ptrTls = MakeEtcdTls(tTlsFiles, strError);
        if (!ptrTls) {
            fprintf(ptErr, "TLS to etcd: %s\n", strError.c_str());
            return 2;
        }
    }
    CEtcdClient tClient(vecEndpoints, kDefaultEtcdTimeoutMs, ptrTls);
    return bLoad ? Load(strFile, tClient, strPrefix, ptOut, ptErr) : Show(tClient, strPrefix, ptOut, ptErr);
}

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

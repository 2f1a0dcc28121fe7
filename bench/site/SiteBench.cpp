// SPDX-License-Identifier: Apache-2.0
// Placement of a site at scale (docs/benchmarks.md, "Site"): a real etcd
// cluster of three members on loopback, many relay nodes in this process
// (each with its own lease, keep-alives, watch and claims, as a relay has),
// DVRs of the frameless kind. Prints how evenly the DVRs spread by capacity,
// how long placement takes, what one relay's death moves and how soon, the
// failover time per DVR at the default lease, and etcd's write rate when
// nothing but keep-alives happen.
//
//   site_bench [RELAYS [DVRS [DEATHS]]]      (default 100 10000 3)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/Log.h"
#include "relay/site/Etcd.h"
#include "relay/site/SiteAdmin.h"
#include "relay/site/SiteNode.h"
#include "relay/site/SiteState.h"
#include "tests/site/EtcdCluster.h"

using namespace Kavra::Relay;
using namespace Kavra::Relay::Site;
typedef std::chrono::steady_clock TClock;

namespace {

double Seconds(TClock::time_point tFrom) { return std::chrono::duration<double>(TClock::now() - tFrom).count(); }

std::map<std::string, std::string> Claims(CEtcdClient& tClient)
{
    std::vector<TKeyValue> vecKvs;
    int64_t iRevision = 0;
    std::string strError;
    std::map<std::string, std::string> map;
    if (tClient.Range("/kavra/claim/", true, vecKvs, iRevision, strError)) {
        for (const TKeyValue& tKv : vecKvs) {
            TSiteClaim tClaim;
            if (DecodeClaim(tKv.strValue, tClaim, strError)) {
                map[tKv.strKey.substr(13)] = tClaim.strRelay;
            }
        }
    }
    return map;
}

// A counter of the first member's /metrics (its raft proposals, its puts).
double EtcdMetric(const std::string& strUrl, const std::string& strName)
{
    const std::string strCommand = "curl -s " + strUrl + "/metrics";
    FILE* ptPipe = popen(strCommand.c_str(), "r");
    if (ptPipe == nullptr) {
        return -1;
    }
    char szLine[1024];
    double dValue = -1;
    while (fgets(szLine, sizeof(szLine), ptPipe) != nullptr) {
        if (strncmp(szLine, strName.c_str(), strName.size()) == 0 && szLine[strName.size()] == ' ') {
            dValue = atof(szLine + strName.size() + 1);
        }
    }
    pclose(ptPipe);
    return dValue;
}

double Percentile(std::vector<double> vec, double dP)
{
    if (vec.empty()) {
        return 0;
    }
    std::sort(vec.begin(), vec.end());
    return vec[std::min(vec.size() - 1, static_cast<size_t>(dP * static_cast<double>(vec.size())))];
}

}  // namespace

int main(int argc, char** argv)
{
    const int iRelays = argc > 1 ? atoi(argv[1]) : 100;
    const int iDvrs = argc > 2 ? atoi(argv[2]) : 10000;
    const int iDeaths = argc > 3 ? atoi(argv[3]) : 3;
    SetLogLevel(LOG_ERROR);
    // etcd's data on tmpfs: it stands in for the fast disk etcd asks for (on
    // a shared machine's disk, its fsyncs, not the relays, set the pace).
    if (access("/dev/shm", W_OK) == 0) {
        setenv("TMPDIR", "/dev/shm", 0);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sitetest::CEtcdCluster tCluster;
    std::string strError;
    if (!tCluster.Start(&strError)) {
        fprintf(stderr, "%s\n", strError.c_str());
        return 1;
    }
    std::vector<TEtcdEndpoint> vecEndpoints;
    ParseEtcdUrls(tCluster.Urls(), vecEndpoints, strError);
    CEtcdClient tClient(vecEndpoints, 5000);

    // The site: one account, the DVRs.
    std::string strFile = tCluster.Dir() + "site.toml";
    {
        FILE* ptFile = fopen(strFile.c_str(), "w");
        fprintf(ptFile, "[[account]]\nuser = \"a\"\npassword_hash = \"$argon2id$v=19$m=8,t=1,p=1$AAAAAAAAAAAAAAAA$"
                        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\ndvrs = [\"*\"]\n");
        for (int i = 1; i <= iDvrs; ++i) {
            fprintf(ptFile,
                    "[[dvr]]\nid = \"D%d\"\nnumber = %d\n[[dvr.channel]]\nnumber = 1\n[dvr.channel.main]\nkind = "
                    "\"idle\"\n",
                    i, i);
        }
        fclose(ptFile);
    }
    auto tLoad = TClock::now();
    FILE* ptNull = fopen("/dev/null", "w");
    if (SiteCommand({"load", strFile, "--etcd", tCluster.UrlList()}, ptNull, stderr) != 0) {
        return 1;
    }
    printf("site load of %d DVRs: %.2f s\n", iDvrs, Seconds(tLoad));

    // Relays of two sizes: half carry twice what the others do.
    std::vector<uint32_t> vecCapacity;
    uint64_t uTotal = 0;
    for (int i = 0; i < iRelays; ++i) {
        vecCapacity.push_back(static_cast<uint32_t>((i % 2 == 0 ? 2 : 4) * iDvrs / iRelays));
        uTotal += vecCapacity.back();
    }
    std::vector<std::unique_ptr<CSiteNode>> vecNodes(static_cast<size_t>(iRelays));
    uint32_t uSettleMs = 10000;
    auto fnStart = [&](int i) {
        TSiteNodeOptions tOptions;
        tOptions.tSite.bEnabled = true;
        tOptions.tSite.vecEtcd = tCluster.Urls();
        tOptions.tSite.strName = "r" + std::to_string(i);
        tOptions.tSite.uCapacity = vecCapacity[static_cast<size_t>(i)];
        tOptions.eRole = ROLE_STREAM;
        tOptions.strAdvertise = "127.0.0.1:" + std::to_string(20000 + i);
        tOptions.uRequestTimeoutMs = 2000;
        // Every node of this process reads the whole site at its start; they
        // start together and settle until all have registered.
        tOptions.uSettleMs = uSettleMs;
        vecNodes[static_cast<size_t>(i)].reset(new CSiteNode(tOptions, [](const TSiteView&) {}));
        vecNodes[static_cast<size_t>(i)]->Start();
    };
    const auto tStart = TClock::now();
    {
        std::vector<std::thread> vecThreads;
        for (int i = 0; i < iRelays; ++i) {
            vecThreads.emplace_back([&fnStart, i] { fnStart(i); });
        }
        for (std::thread& tThread : vecThreads) {
            tThread.join();
        }
    }
    const double dStarted = Seconds(tStart);
    uSettleMs = kSiteSettleMs;  // the ones that come back later
    while (Claims(tClient).size() < static_cast<size_t>(iDvrs) && Seconds(tStart) < 300) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double dPlaced = Seconds(tStart);
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::map<std::string, std::string> mapClaims = Claims(tClient);
    std::map<std::string, int> mapLoad;
    for (const auto& tEntry : mapClaims) {
        mapLoad[tEntry.second]++;
    }
    double dWorst = 0;
    for (int i = 0; i < iRelays; ++i) {
        const double dShare = static_cast<double>(iDvrs) * vecCapacity[static_cast<size_t>(i)] / uTotal;
        dWorst = std::max(dWorst, std::abs(mapLoad["r" + std::to_string(i)] - dShare) / dShare);
    }
    // Leases that ran out meanwhile (keep-alives that did not get through in time).
    long lLost = 0;
    for (auto& ptrNode : vecNodes) {
        const std::string strStatus = ptrNode->StatusText();
        const size_t uAt = strStatus.find("kavra_relay_site_leases_lost_total ");
        if (uAt != std::string::npos) {
            lLost += atol(strStatus.c_str() + uAt + 35);
        }
    }
    printf("%d relays, %d DVRs: nodes started (each read the whole site) in %.2f s, all placed %.2f s after the "
           "start (settle 10 s); %zu claims; worst relay %.1f %% off its capacity share; %ld leases ran out\n",
           iRelays, iDvrs, dStarted, dPlaced, mapClaims.size(), 100 * dWorst, lLost);

    // Steady state: keep-alives only.
    // Summed over the members: renewals count on the leader only, writes on each.
    auto fnSum = [&tCluster](const char* szName) {
        double d = 0;
        for (const std::string& strUrl : tCluster.Urls()) {
            d += EtcdMetric(strUrl, szName);
        }
        return d;
    };
    const double dProposals0 = fnSum("etcd_server_proposals_committed_total");
    const double dPuts0 = fnSum("etcd_mvcc_put_total");
    const double dRenewals0 = fnSum("etcd_debugging_lease_renewed_total");
    const auto tSteady = TClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double dSteady = Seconds(tSteady);
    printf("steady state over %.0f s: %.1f raft proposals/s per member, %.1f puts/s per member, %.1f lease "
           "renewals/s (%d leases)\n",
           dSteady, (fnSum("etcd_server_proposals_committed_total") - dProposals0) / dSteady / 3,
           (fnSum("etcd_mvcc_put_total") - dPuts0) / dSteady / 3,
           (fnSum("etcd_debugging_lease_renewed_total") - dRenewals0) / dSteady, iRelays);

    // A change loaded while the site runs: one more DVR, until every node has it.
    {
        auto fnDvrsSeen = [](CSiteNode& tNode) {
            const std::string strStatus = tNode.StatusText();
            const size_t uAt = strStatus.find("\nkavra_relay_site_dvrs ");
            return uAt == std::string::npos ? 0L : atol(strStatus.c_str() + uAt + 23);
        };
        TDvrConfig tDvr;
        tDvr.strId = "NEW-1";
        tDvr.uNumber = static_cast<uint32_t>(iDvrs + 1);
        TChannelConfig tChannel;
        tChannel.uNumber = 1;
        tChannel.bHasMain = true;
        tChannel.tMain.strKind = "idle";
        tDvr.vecChannels.push_back(tChannel);
        const auto tPut = TClock::now();
        tClient.Put(DvrKey("/kavra/", tDvr.strId), EncodeDvr(tDvr), 0, strError);
        double dLast = 0;
        for (auto& ptrNode : vecNodes) {
            while (fnDvrsSeen(*ptrNode) < iDvrs + 1 && Seconds(tPut) < 30) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            dLast = std::max(dLast, Seconds(tPut));
        }
        printf("a DVR put while the site runs: in every relay's state %.3f s after the put\n", dLast);
    }

    // Deaths: a relay stops without leaving (its lease runs out).
    std::vector<double> vecFailover;
    for (int iDeath = 0; iDeath < iDeaths; ++iDeath) {
        const int iVictim = iDeath * 7 % iRelays;
        const std::string strVictim = "r" + std::to_string(iVictim);
        std::map<std::string, std::string> mapBefore = Claims(tClient);
        std::set<std::string> setMoved;
        for (const auto& tEntry : mapBefore) {
            if (tEntry.second == strVictim) {
                setMoved.insert(tEntry.first);
            }
        }
        // The time each of its DVRs was claimed again, from a watch.
        std::mutex mtx;
        std::map<std::string, double> mapAt;
        const auto tKill = TClock::now();
        CEtcdWatch tWatch(
            vecEndpoints, "/kavra/claim/",
            [&](const std::vector<TWatchEvent>& vecEvents, int64_t) {
                std::lock_guard<std::mutex> tLock(mtx);
                for (const TWatchEvent& tEvent : vecEvents) {
                    const std::string strDvr = tEvent.tKv.strKey.substr(13);
                    if (!tEvent.bDelete && setMoved.count(strDvr) != 0) {
                        mapAt[strDvr] = Seconds(tKill);
                    }
                }
            },
            [] {});
        std::vector<TKeyValue> vecKvs;
        int64_t iRevision = 0;
        tClient.Range("/kavra/claim/", true, vecKvs, iRevision, strError);
        tWatch.Restart(iRevision + 1);
        vecNodes[static_cast<size_t>(iVictim)]->Stop(false);
        while (Seconds(tKill) < 60) {
            {
                std::lock_guard<std::mutex> tLock(mtx);
                if (mapAt.size() == setMoved.size()) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        tWatch.Stop();
        std::map<std::string, std::string> mapAfter = Claims(tClient);
        size_t uOthersMoved = 0;
        for (const auto& tEntry : mapBefore) {
            if (tEntry.second != strVictim && mapAfter[tEntry.first] != tEntry.second) {
                ++uOthersMoved;
            }
        }
        std::vector<double> vecTimes;
        for (const auto& tEntry : mapAt) {
            vecTimes.push_back(tEntry.second);
            vecFailover.push_back(tEntry.second);
        }
        printf("death of %s (%zu DVRs): all claimed again after %.2f s (p50 %.2f s); DVRs of living relays moved: "
               "%zu; claims now %zu\n",
               strVictim.c_str(), setMoved.size(), Percentile(vecTimes, 1.0), Percentile(vecTimes, 0.5),
               uOthersMoved, mapAfter.size());
        // It comes back, and takes nothing from the living.
        fnStart(iVictim);
        std::this_thread::sleep_for(std::chrono::milliseconds(kSiteSettleMs + 1500));
        printf("  back: carries %zu\n", vecNodes[static_cast<size_t>(iVictim)]->CarriedCount());
    }
    printf("failover of a DVR at the default lease (%u s), kill to new claim, %zu DVRs: p50 %.2f s, p99 %.2f s, "
           "max %.2f s\n",
           kDefaultSiteLeaseS, vecFailover.size(), Percentile(vecFailover, 0.5), Percentile(vecFailover, 0.99),
           Percentile(vecFailover, 1.0));
    for (auto& ptrNode : vecNodes) {
        ptrNode->Stop(true);
    }
    return 0;
}

/* SPDX-License-Identifier: Apache-2.0 */
// One relay's part in a site (docs/internals.md, "Placement in a site"): it
// registers under an etcd lease that it keeps alive, follows the site's state
// with a watch, claims DVRs to carry (stream and mixed relays) and says what
// the relay should run now: the accounts, the DVRs with the stream relay that
// carries each, and those it carries itself.
//
// Availability first: while the store cannot be reached the node keeps what it
// carries and claims nothing new; when it reaches the store again it stops at
// once every DVR that another relay claimed meanwhile.
#ifndef KAVRA_RELAY_SITE_SITENODE_H
#define KAVRA_RELAY_SITE_SITENODE_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/Config.h"
#include "relay/site/Etcd.h"
#include "relay/site/SiteState.h"

namespace Kavra {
namespace Relay {
namespace Site {

// After registering, a relay waits this long before it claims anything, so
// that relays started together see each other and share by capacity; and
// while relays keep registering, it claims nothing new until half of it has
// passed without one (at most three settles in all).
constexpr uint32_t kSiteSettleMs = 1500;
// The node looks at its clocks this often (keep-alives, claims to retry).
constexpr uint32_t kSiteTickMs = 100;
// After a change arrives, it waits this long for more before it applies them
// (a "site load" of many DVRs becomes one reload).
constexpr uint32_t kSiteDebounceMs = 20;
// Claims tried in one step at most (keep-alives go in between steps).
constexpr size_t kMaxClaimsPerStep = 256;
// Before asking for a new lease again after a failure.
constexpr uint32_t kSiteRetryMs = 300;

struct TSiteNodeOptions {
    TSiteConfig tSite;
    ERole eRole = ROLE_LOGIN;
    std::string strAdvertise;     // "HOST:PORT" with the real port
    std::string strAdvertiseTls;  // "" without TLS
    uint32_t uRequestTimeoutMs = 1000;
    uint32_t uSettleMs = kSiteSettleMs;
};

// What the relay runs now.
struct TSiteView {
    std::vector<TAccountConfig> vecAccounts;
    // Every DVR with a known carrier, in the order of their keys: form
    // "encoder" with StreamAddr/StreamPort of the carrier; those carried here
    // have bSiteCarried.
    std::vector<TDvrConfig> vecDvrs;
    std::set<std::string> setCarried;  // identifiers (lower case) of the DVRs carried here
    bool bStoreUp = false;
};

class CSiteNode {
public:
    typedef std::function<void(const TSiteView&)> TApply;

    CSiteNode(TSiteNodeOptions tOptions, TApply fnApply);
    ~CSiteNode();
    CSiteNode(const CSiteNode&) = delete;
    CSiteNode& operator=(const CSiteNode&) = delete;

    // Reads the site once (when it can: a store that cannot be reached is
    // tried again in the background), hands the first view to fnApply and
    // starts the node's threads.
    void Start();
    // Stops the threads; bRelease revokes the lease, so that the others take
    // this relay's DVRs at once (a clean stop).
    void Stop(bool bRelease = true);

    bool StoreUp() const { return m_bStoreUp.load(); }
    size_t CarriedCount() const;
    std::set<std::string> Carried() const;
    int64_t Lease() const { return m_iLease.load(); }
    // Prometheus text of the site's series.
    std::string StatusText() const;

private:
    void Run();
    void Step();
    bool KeepLease(std::chrono::steady_clock::time_point tNow);
    bool ReadAll();
    void Reconcile();
    void Publish();
    void SetStoreUp(bool bUp, const std::string& strWhy);
    void OnEvents(const std::vector<TWatchEvent>& vecEvents);

    TSiteNodeOptions m_tOptions;
    TApply m_fnApply;
    std::string m_strPrefix;
    std::unique_ptr<CEtcdClient> m_ptrClient;
    std::unique_ptr<CEtcdWatch> m_ptrWatch;

    mutable std::mutex m_mtx;  // the state and what is carried
    std::condition_variable m_cv;
    CSiteState m_tState;
    std::set<std::string> m_setCarried;
    struct TCarrierAddr {
        std::string strPlain;  // its advertise
        std::string strTls;    // its advertise_tls ("" without TLS)
    };
    std::map<std::string, TCarrierAddr> m_mapLastCarrier;  // DVR -> the last relay that carried it
    bool m_bDirty = true;       // something changed since the last view
    bool m_bStop = false;
    bool m_bNeedRead = true;    // the whole state must be read (start, new lease, compaction)
    std::string m_strLastViewDigest;

    std::atomic<bool> m_bStoreUp{false};
    std::atomic<int64_t> m_iLease{0};
    bool m_bRegistered = false;
    bool m_bSettled = false;  // the settle after the lease's grant is over (and the state read again)
    uint64_t m_uFailoversSeen = 0;
    std::chrono::steady_clock::time_point m_tNextKeepAlive;
    std::chrono::steady_clock::time_point m_tNextGrant;
    std::chrono::steady_clock::time_point m_tSettleUntil;
    std::chrono::steady_clock::time_point m_tLastJoin;  // a relay registered (under m_mtx)
    std::chrono::steady_clock::time_point m_tNextClaimTry;
    std::atomic<uint64_t> m_uLeasesLost{0};
    std::atomic<uint64_t> m_uClaimsLost{0};
    std::atomic<uint64_t> m_uClaimsMade{0};
    std::thread m_tThread;
};

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

#endif

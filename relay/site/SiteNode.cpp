// SPDX-License-Identifier: Apache-2.0
#include "relay/site/SiteNode.h"

#include <algorithm>
#include <sstream>

#include "relay/Log.h"

namespace Kavra {
namespace Relay {
namespace Site {

namespace {

// Keeps one relay's place in a site whose shared state lives in etcd: it holds a lease, registers
// the relay under it, claims free DVRs up to its share and hands the resulting view to fnApply. A
// worker thread repeats Step, which renews the lease, reads the store when that is due, reconciles
// claims and publishes. Watch events come in through OnEvents, which only updates m_tState and
// wakes the worker. m_mtx guards the shared view and is not held during store requests or the
// callback. A claim counts as this relay's own by its lease, not by its name.
typedef std::chrono::steady_clock TClock;

// A stable hash (FNV-1a): every relay orders the free DVRs its own way, so
// that relays claiming at the same time seldom want the same one.
uint64_t Score(const std::string& strRelay, const std::string& strDvr)
{
    uint64_t u = 1469598103934665603ull;
    // Both names go into the hash, so the same DVR gets a different place in each relay's order.
    for (char c : strRelay + "/" + strDvr) {
        // The cast comes first because char may be signed: a byte of 0x80 or above would otherwise
        // be sign-extended and flip the upper bits too.
        u ^= static_cast<uint8_t>(c);
        u *= 1099511628211ull;
    }
    return u;
}

// StatusText puts the result between quotes, so a quote or backslash in the text gets a backslash
// in front: a"b becomes a\"b.
std::string Label(const std::string& strText)
{
    std::string strOut;
    for (char c : strText) {
        if (c == '\\' || c == '"') {
            strOut += '\\';
        }
        strOut += c == '\n' ? 'n' : c;
    }
    return strOut;
}

}  // namespace

// The later members read m_tOptions, since tOptions has been moved from by then; m_tOptions must
// therefore be declared ahead of them in the class.
CSiteNode::CSiteNode(TSiteNodeOptions tOptions, TApply fnApply)
    : m_tOptions(std::move(tOptions)),
      m_fnApply(std::move(fnApply)),
      m_strPrefix(m_tOptions.tSite.strPrefix),
      m_tState(m_tOptions.tSite.strPrefix)
{
    std::vector<TEtcdEndpoint> vecEndpoints;
    std::string strError;
    ParseEtcdUrls(m_tOptions.tSite.vecEtcd, vecEndpoints, strError);  // checked with the configuration
    TEtcdTlsPtr ptrTls;
    if (!vecEndpoints.empty() && vecEndpoints.front().bTls) {
        // Without a context every request fails (never in the clear), and
        // the status endpoint shows the store down.
        ptrTls = MakeEtcdTls({m_tOptions.tSite.strEtcdCa, m_tOptions.tSite.strEtcdCert, m_tOptions.tSite.strEtcdKey},
                             strError);
        if (!ptrTls) {
            RELAY_LOG(LOG_ERROR, "site: TLS to etcd: %s", strError.c_str());
        }
    }
    m_ptrClient.reset(new CEtcdClient(vecEndpoints, m_tOptions.uRequestTimeoutMs, ptrTls));
    // Both callbacks use this object and its mutex, so the watch has to be stopped before the
    // members go, which Stop does. The second callback only raises a flag; the read itself is left
    // to Step on the worker.
    m_ptrWatch.reset(new CEtcdWatch(
        vecEndpoints, m_strPrefix, [this](const std::vector<TWatchEvent>& vecEvents, int64_t) { OnEvents(vecEvents); },
        [this] {
            std::lock_guard<std::mutex> tLock(m_mtx);
            m_bNeedRead = true;
            m_cv.notify_all();
        },
        ptrTls));
}

// Without a release the lease is not revoked: unless Stop ran before, the claims remain in the
// store until the lease runs out.
CSiteNode::~CSiteNode() { Stop(false); }

// The first read and Publish run on the caller's thread, so when the store answers, fnApply has
// had a view before Start returns. Nothing is carried at that point: the lease and the claims come
// with the worker's steps.
void CSiteNode::Start()
{
    RELAY_LOG(LOG_INFO, "site: relay \"%s\" (%s) joins the site at %s (prefix %s, lease %u s)",
              m_tOptions.tSite.strName.c_str(), RoleName(m_tOptions.eRole),
              m_tOptions.tSite.vecEtcd.empty() ? "" : m_tOptions.tSite.vecEtcd.front().c_str(), m_strPrefix.c_str(),
              m_tOptions.tSite.uLeaseS);
    ReadAll();
    Publish();
    m_tThread = std::thread([this] { Run(); });
}

// Only the first call does anything; a later one returns at once, even with another bRelease. It
// must not be called from within fnApply on the worker, as a thread cannot join itself.
void CSiteNode::Stop(bool bRelease)
{
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (m_bStop) {
            return;
        }
        // Set under the mutex so that the worker cannot miss it between testing its wait condition
        // and going to sleep.
        m_bStop = true;
        m_cv.notify_all();
    }
    if (m_tThread.joinable()) {
        // The join happens without m_mtx, which the worker needs to wake up and see m_bStop. It
        // also comes before the revoke: a worker still running could ask for a new lease and claim
        // again.
        m_tThread.join();
    }
    m_ptrWatch->Stop();
    // Revoking a lease makes etcd delete all keys attached to it, so the registration and the
    // claims go together. A lease of 0 means that none was granted.
    if (bRelease && m_iLease != 0) {
        std::string strError;
        if (m_ptrClient->Revoke(m_iLease, strError)) {
            RELAY_LOG(LOG_INFO, "site: left the site (lease revoked: the others take its DVRs now)");
        } else {
            RELAY_LOG(LOG_WARN, "site: the lease could not be revoked (%s): its DVRs move when it ends",
                      strError.c_str());
        }
    }
}

size_t CSiteNode::CarriedCount() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_setCarried.size();
}

// Returns a copy, so the caller can go through it without the lock while the worker changes the
// original.
std::set<std::string> CSiteNode::Carried() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_setCarried;
}

// Called by the watch. It sends no requests of its own: it brings the view up to date and leaves
// all decisions to the worker.
void CSiteNode::OnEvents(const std::vector<TWatchEvent>& vecEvents)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    const std::string strRelays = m_strPrefix + "relay/";
    for (const TWatchEvent& tEvent : vecEvents) {
        m_tState.Apply(tEvent.tKv, tEvent.bDelete);
        // Any write of a relay's key counts as a join, this relay's own registration included; a
        // deletion does not. Reconcile holds new claims back for a while after it, so that relays
        // starting together are all counted before the DVRs are shared out.
        if (!tEvent.bDelete && tEvent.tKv.strKey.compare(0, strRelays.size(), strRelays) == 0) {
            m_tLastJoin = TClock::now();
        }
    }
    m_bDirty = true;
    m_cv.notify_all();
}

// Must be called without m_mtx, which it takes itself and which is not recursive.
void CSiteNode::SetStoreUp(bool bUp, const std::string& strWhy)
{
    // exchange returns the state before, so only a change gets past this line. Repeated failures
    // neither fill the log nor disturb the watch.
    if (m_bStoreUp.exchange(bUp) == bUp) {
        return;
    }
    if (bUp) {
        RELAY_LOG(LOG_INFO, "site: the store answers again");
        m_ptrWatch->Reconnect();
    } else {
        RELAY_LOG(LOG_ERROR,
                  "site: degraded: the store cannot be reached (%s): serving what this relay carries and its last "
                  "view, taking nothing new",
                  strWhy.c_str());
    }
    std::lock_guard<std::mutex> tLock(m_mtx);
    // The store's state is part of the published view. No notify is needed: the callers run in
    // Start or in a step, where Publish follows.
    m_bDirty = true;
}

// Replaces the whole view with what the store holds. On failure the old view stays in use, and a
// read that was asked for stays asked for.
bool CSiteNode::ReadAll()
{
    std::vector<TKeyValue> vecKvs;
    int64_t iRevision = 0;
    std::string strError;
    if (!m_ptrClient->Range(m_strPrefix, true, vecKvs, iRevision, strError)) {
        SetStoreUp(false, strError);
        return false;
    }
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_tState.Reset(vecKvs, iRevision);
        m_bNeedRead = false;
        m_bDirty = true;
    }
    // The read covers everything up to iRevision, so the watch goes on right behind it: after a
    // read at revision 41 it starts at 42, with no change missed or applied twice.
    m_ptrWatch->Restart(iRevision + 1);
    return true;
}

// Grants, renews and registers, whichever is due, and tells whether the relay has a lease and the
// store is up. Reconcile also calls it between claims, so it must be cheap when nothing is due:
// then it sends no request.
bool CSiteNode::KeepLease(TClock::time_point tNow)
{
    std::string strError;
    const int64_t iTtl = m_tOptions.tSite.uLeaseS;
    bool bAsked = false;  // a request of this call was answered
    if (m_iLease == 0) {
        if (tNow < m_tNextGrant) {
            return false;
        }
        int64_t iLease = 0;
        if (!m_ptrClient->GrantLease(iTtl, iLease, strError)) {
            SetStoreUp(false, strError);
            // Without this pause each step would ask again at once while the store is down.
            m_tNextGrant = tNow + std::chrono::milliseconds(kSiteRetryMs);
            return false;
        }
        m_iLease = iLease;
        m_bRegistered = false;
        bAsked = true;
        // Renewal is due after a third of the lease: with 30 s that is 30 * 1000 / 3 = 10000 ms,
        // which leaves 20 s for retries before the lease ends.
        m_tNextKeepAlive = tNow + std::chrono::milliseconds(iTtl * 1000 / 3);
        m_tSettleUntil = tNow + std::chrono::milliseconds(m_tOptions.uSettleMs);
        // A new lease starts the settle time afresh; Reconcile makes no new claims until Step sets
        // this again.
        m_bSettled = false;
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_bNeedRead = true;  // what the store holds now, before anything is claimed under it
    } else if (tNow >= m_tNextKeepAlive) {
        int64_t iLeft = 0;
        if (!m_ptrClient->KeepAlive(m_iLease, &iLeft, strError)) {
            SetStoreUp(false, strError);
            m_tNextKeepAlive = tNow + std::chrono::milliseconds(kSiteRetryMs);
            return false;
        }
        // etcd answers a renewal of an ended lease with a TTL of 0 or less rather than with an
        // error, so this is not a failure of the store.
        if (iLeft <= 0) {
            m_uLeasesLost++;
            RELAY_LOG(LOG_WARN, "site: the lease ended (the store was out of reach too long): its claims are gone; "
                                "registering again");
            m_iLease = 0;
            m_bRegistered = false;
            m_tNextGrant = tNow;
            // m_iLease is 0 and the grant is due now, so the inner call takes the grant branch and
            // cannot come back here. m_setCarried is left alone: the DVRs go on being served, and
            // Reconcile claims them again under the new lease.
            return KeepLease(tNow);
        }
        m_tNextKeepAlive = tNow + std::chrono::milliseconds(iTtl * 1000 / 3);
        bAsked = true;
    }
    // Only a request that was answered may report the store as up. A call with nothing due proves
    // nothing, and would otherwise cancel a failure that a read or claim has just reported.
    bool bAnswered = bAsked;
    if (!m_bRegistered) {
        TSiteRelay tMe;
        tMe.strName = m_tOptions.tSite.strName;
        tMe.eRole = m_tOptions.eRole;
        tMe.strAdvertise = m_tOptions.strAdvertise;
        tMe.strAdvertiseTls = m_tOptions.strAdvertiseTls;
        // Login relays carry no DVRs, so whatever capacity is configured, they register 0.
        tMe.uCapacity = m_tOptions.eRole == ROLE_LOGIN ? 0 : m_tOptions.tSite.uCapacity;
        // The key is put under the lease and so disappears with it. If the put fails,
        // m_bRegistered stays false and the next call tries again with the same lease.
        if (!m_ptrClient->Put(RelayKey(m_strPrefix, tMe.strName), EncodeRelay(tMe), m_iLease, strError)) {
            SetStoreUp(false, strError);
            return false;
        }
        m_bRegistered = true;
        bAnswered = true;
        RELAY_LOG(LOG_INFO, "site: registered as \"%s\" under lease %llx", tMe.strName.c_str(),
                  static_cast<unsigned long long>(m_iLease.load()));
    }
    if (bAnswered) {
        SetStoreUp(true, "");
    }
    // When no request was due, this is the state left by the last one.
    return m_bStoreUp;
}

// Works in two parts. Under the lock it compares what is carried with the view and fills the
// lists; then, without the lock, it takes them to the store. The view may be out of date by then,
// so the store's answer to each claim decides, not the view.
void CSiteNode::Reconcile()
{
    const bool bCarries = m_tOptions.eRole != ROLE_LOGIN;
    // One copy serves the whole pass: m_iLease can change when KeepLease runs in the claim loop
    // below.
    const int64_t iLease = m_iLease;
    const std::string& strMe = m_tOptions.tSite.strName;
    std::vector<std::string> vecStop;     // claimed by another relay
    std::vector<std::string> vecReclaim;  // carried, claim gone (the lease ended)
    std::vector<std::string> vecRelease;  // claimed here, DVR removed
    std::vector<std::string> vecTry;      // free DVRs to claim, best first
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        for (const std::string& strDvr : m_setCarried) {
            auto itClaim = m_tState.mapClaims.find(strDvr);
            // A removed DVR is stopped whatever its claim says. If the claim is this relay's own,
            // the loop over the claims puts it on the release list as well.
            if (m_tState.mapDvrs.count(strDvr) == 0) {
                vecStop.push_back(strDvr);
            } else if (itClaim == m_tState.mapClaims.end()) {
                vecReclaim.push_back(strDvr);
            } else if (itClaim->second.iLease != iLease) {
                vecStop.push_back(strDvr);
            }
        }
        for (const auto& tEntry : m_tState.mapClaims) {
            if (tEntry.second.iLease != iLease) {
                continue;
            }
            // The opposite direction: claims under this lease that the view knows. If the DVR
            // exists it is carried from now on; a claim left over from a removed DVR is given
            // back.
            if (m_tState.mapDvrs.count(tEntry.first) == 0) {
                vecRelease.push_back(tEntry.first);
            } else if (bCarries && m_setCarried.insert(tEntry.first).second) {
                m_bDirty = true;
            }
        }
        // A separate loop, because erasing from m_setCarried while going through it would
        // invalidate the iterator in use.
        for (const std::string& strDvr : vecStop) {
            m_setCarried.erase(strDvr);
            m_bDirty = true;
            // Only a DVR that still exists counts as lost to another relay; one taken out of the
            // site is an ordinary stop.
            if (m_tState.mapDvrs.count(strDvr) != 0) {
                m_uClaimsLost++;
                auto itClaim = m_tState.mapClaims.find(strDvr);
                RELAY_LOG(LOG_WARN, "site: DVR %s is carried by \"%s\" now: stopped here", Printable(strDvr).c_str(),
                          itClaim != m_tState.mapClaims.end() ? itClaim->second.strRelay.c_str() : "?");
            } else {
                RELAY_LOG(LOG_INFO, "site: DVR %s was removed from the site: stopped", Printable(strDvr).c_str());
            }
        }
        // This relay's share: its part of the capacity of the live relays
        // that carry DVRs (rounded down), at most its capacity. Claims are
        // kept (no rebalancing of carried DVRs): only free DVRs are taken.
        // What rounding leaves over goes one each to relays that reached
        // their share, once every relay has.
        const auto tNow = TClock::now();
        const auto tSettle = std::chrono::milliseconds(m_tOptions.uSettleMs);
        // New claims wait until no relay has joined for half the settle time, but no longer than
        // two settle times after m_tSettleUntil, so a relay that keeps registering cannot block
        // them for good. With 2000 ms the pause is 1000 ms and the limit 4000 ms.
        const bool bQuiet = tNow - m_tLastJoin >= tSettle / 2 || tNow - m_tSettleUntil >= 2 * tSettle;
        // Without a connected watch the view may be stale, and a share worked out from it could be
        // wrong. Reclaiming what is already carried does not depend on this test.
        if (bCarries && m_bSettled && bQuiet && m_ptrWatch->Connected()) {
            uint64_t uTotal = 0;
            bool bSelfSeen = false;
            for (const auto& tEntry : m_tState.mapRelays) {
                if (tEntry.second.CarriesDvrs()) {
                    uTotal += tEntry.second.uCapacity;
                    bSelfSeen = bSelfSeen || tEntry.first == strMe;
                }
            }
            const uint64_t uCapacity = m_tOptions.tSite.uCapacity;
            // This relay's own key may not have reached the view yet. Leaving its capacity out
            // would make the total too small and its share too large.
            if (!bSelfSeen) {
                uTotal += uCapacity;
            }
            const uint64_t uDvrs = m_tState.mapDvrs.size();
            // With 10 DVRs and capacities of 4 and 8 the total is 12 and the shares are 10 * 4 /
            // 12 = 3 and 10 * 8 / 12 = 6, which leaves one DVR over.
            auto fnFloor = [uDvrs, uTotal](uint64_t uCap) { return std::min<uint64_t>(uCap, uDvrs * uCap / uTotal); };
            uint64_t uShare = fnFloor(uCapacity);
            const size_t uHaveNow = m_setCarried.size() + vecReclaim.size();
            // Looks at the leftovers only when this relay has its rounded-down share, has room for
            // more, and some DVR is still unclaimed.
            if (uHaveNow >= uShare && uShare < uCapacity && m_tState.mapClaims.size() < uDvrs) {
                std::map<std::string, uint64_t> mapCount;
                for (const auto& tEntry : m_tState.mapClaims) {
                    mapCount[tEntry.second.strRelay]++;
                }
                bool bAllThere = true;
                for (const auto& tEntry : m_tState.mapRelays) {
                    // A single relay below its own rounded-down share is enough to hold the
                    // leftovers back, since the free DVRs may be the ones it is about to take. A
                    // relay without claims counts as 0.
                    if (tEntry.second.CarriesDvrs() && tEntry.first != strMe &&
                        mapCount[tEntry.first] < fnFloor(tEntry.second.uCapacity)) {
                        bAllThere = false;
                    }
                }
                if (bAllThere) {
                    // Rounding up adds at most one. In the example above the capacity of 4 gives
                    // (40 + 11) / 12 = 4 and that of 8 gives (80 + 11) / 12 = 7; both may try for
                    // the one left, and the store lets one of them have it.
                    uShare = std::min<uint64_t>(uCapacity, (uDvrs * uCapacity + uTotal - 1) / uTotal);
                }
            }
            const size_t uHave = m_setCarried.size() + vecReclaim.size();
            if (uHave < uShare && m_tState.mapClaims.size() < uDvrs) {
                // The pointers refer to keys in m_tState.mapDvrs and hold only while the lock
                // keeps the map unchanged; the names are copied into vecTry before it is released.
                std::vector<std::pair<uint64_t, const std::string*>> vecFree;
                for (const auto& tEntry : m_tState.mapDvrs) {
                    if (m_tState.mapClaims.count(tEntry.first) == 0 && m_setCarried.count(tEntry.first) == 0) {
                        vecFree.emplace_back(Score(strMe, tEntry.first), &tEntry.first);
                    }
                }
                // The limit keeps a single pass short; what is still missing from the share is
                // left to later passes.
                const size_t uWant = std::min(vecFree.size(), std::min<size_t>(uShare - uHave, kMaxClaimsPerStep));
                // Only the uWant lowest scores are needed in order, so the rest of the list is
                // left unsorted.
                std::partial_sort(vecFree.begin(), vecFree.begin() + static_cast<std::ptrdiff_t>(uWant), vecFree.end());
                for (size_t i = 0; i < uWant; ++i) {
                    vecTry.push_back(*vecFree[i].second);
                }
            }
        }
    }
    TSiteClaim tMine;
    tMine.strRelay = strMe;
    tMine.strAdvertise = m_tOptions.strAdvertise;
    tMine.strAdvertiseTls = m_tOptions.strAdvertiseTls;
    // The same value serves every claim of this pass. The lease is not set in it but handed over
    // separately with each request.
    const std::string strMine = EncodeClaim(tMine);
    std::string strError;
    for (const std::string& strDvr : vecRelease) {
        // A failure ends the pass. Nothing has to be remembered for it, since the next pass builds
        // its lists anew from the view.
        if (!m_ptrClient->DeleteIfLease(ClaimKey(m_strPrefix, strDvr), iLease, strError)) {
            SetStoreUp(false, strError);
            return;
        }
    }
    // What is carried and free again is claimed first; then free DVRs up to the share.
    vecTry.insert(vecTry.begin(), vecReclaim.begin(), vecReclaim.end());
    for (const std::string& strDvr : vecTry) {
        // A long row of slow requests could outlast the lease, so it is renewed on the way. If a
        // new lease was granted meanwhile, going on would make claims under the old one, which has
        // ended.
        if (KeepLease(TClock::now()) == false || m_iLease != iLease) {
            return;  // the lease went meanwhile: the next step starts over
        }
        bool bCreated = false;
        TKeyValue tExisting;
        if (!m_ptrClient->CreateIfAbsent(ClaimKey(m_strPrefix, strDvr), strMine, iLease, &bCreated, &tExisting,
                                         strError)) {
            SetStoreUp(false, strError);
            return;
        }
        TSiteClaim tTheirs;
        std::string strWhy;
        // Not created and with a key means that something already stands there. It is kept if it
        // decodes as a claim and has a lease; otherwise it is treated as a stray value.
        if (!bCreated && !tExisting.strKey.empty() &&
            (!DecodeClaim(tExisting.strValue, tTheirs, strWhy) || tExisting.iLease == 0)) {
            // Not a claim: every claim is made under a relay's lease, and this
            // one would keep the DVR dark for good.
            RELAY_LOG(LOG_ERROR, "site: %s is no relay's claim (%s): removed, so that the DVR can be carried",
                      Printable(tExisting.strKey, kMaxSitePrefixLength + 80).c_str(),
                      strWhy.empty() ? "no lease" : strWhy.c_str());
            // The revision that was read goes along, which ties the removal to the very value
            // judged above. The DVR itself is left for a later pass.
            if (!m_ptrClient->DeleteIfUnchanged(tExisting.strKey, tExisting.iModRevision, strError)) {
                SetStoreUp(false, strError);
                return;
            }
            continue;
        }
        // Taken anew for each DVR and only after its requests, so that OnEvents and the status
        // calls do not wait for the network.
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (bCreated) {
            // Claims renewed after a lost lease count again, so the total can exceed the number of
            // different DVRs.
            m_uClaimsMade++;
            TSiteClaim tClaim = tMine;
            tClaim.iLease = iLease;
            // Entered in the view at once, without waiting for the watch. Otherwise the next pass
            // could find the DVR carried but without a claim, and claim it again.
            m_tState.mapClaims[strDvr] = tClaim;
            if (m_setCarried.insert(strDvr).second) {
                RELAY_LOG(LOG_INFO, "site: DVR %s claimed: carried here", Printable(strDvr).c_str());
            }
        } else {
            if (!tExisting.strKey.empty()) {
                // The claim that was in the way goes into the view now, so that the next pass does
                // not take the DVR for a free one.
                m_tState.Apply(tExisting, false);
            }
            // This removes something only for a DVR that was to be reclaimed; losing the race for
            // a free one is normal and is neither logged nor counted.
            if (m_setCarried.erase(strDvr) != 0) {
                m_uClaimsLost++;
                RELAY_LOG(LOG_WARN, "site: DVR %s was claimed by another relay meanwhile: stopped here",
                          Printable(strDvr).c_str());
            }
        }
        m_bDirty = true;
    }
}

// Builds the complete view, not a difference, and calls fnApply only if the digest shows a change
// since the last call. The view is put together under the lock, so it is consistent in itself.
void CSiteNode::Publish()
{
    TSiteView tView;
    std::string strDigest;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (!m_bDirty) {
            return;
        }
        // Cleared in the same locked section that reads the state, so a change arriving later
        // raises it again and is not lost.
        m_bDirty = false;
        tView.bStoreUp = m_bStoreUp;
        tView.setCarried = m_setCarried;
        std::string strHost;
        uint16_t wPort = 0;
        for (const auto& tEntry : m_tState.mapAccounts) {
            tView.vecAccounts.push_back(tEntry.second);
        }
        // The digest stands for the whole view: the state's generation, the store being up or
        // down, and for each listed DVR its carrier's addresses, with "=" for carried here and ":"
        // for elsewhere.
        strDigest = std::to_string(m_tState.uGeneration) + (tView.bStoreUp ? "+" : "-");
        for (const auto& tEntry : m_tState.mapDvrs) {
            TCarrierAddr tAddr;
            const bool bHere = m_setCarried.count(tEntry.first) != 0;
            auto itClaim = m_tState.mapClaims.find(tEntry.first);
            if (bHere) {
                tAddr = {m_tOptions.strAdvertise, m_tOptions.strAdvertiseTls};
            } else if (itClaim != m_tState.mapClaims.end()) {
                tAddr = {itClaim->second.strAdvertise, itClaim->second.strAdvertiseTls};
            } else {
                // Between a carrier's end and the next claim: the last one
                // stays listed (clients move once the new one claims it).
                auto itLast = m_mapLastCarrier.find(tEntry.first);
                if (itLast != m_mapLastCarrier.end()) {
                    tAddr = itLast->second;
                }
            }
            if (tAddr.strPlain.empty() || !ParseHostPort(tAddr.strPlain, strHost, wPort)) {
                continue;  // never carried yet: not listed
            }
            // Recorded before the stream relay's exit below, so that every role remembers the last
            // carrier.
            m_mapLastCarrier[tEntry.first] = tAddr;
            if (!bHere && m_tOptions.eRole == ROLE_STREAM) {
                continue;  // a stream relay lists nothing: it needs only what it carries
            }
            TDvrConfig tDvr = tEntry.second;
            tDvr.eForm = FORM_ENCODER;  // the form that names the stream relay
            tDvr.strStreamAddr = strHost;
            tDvr.wStreamPort = wPort;
            // Clients that came in over TLS are given the carrier's TLS
            // listener; a carrier without one leaves them nothing to open.
            tDvr.strStreamTlsAddr.clear();
            tDvr.wStreamTlsPort = 0;
            // ParseHostPort writes into the same strHost and wPort as before, so the plain address
            // has to be copied into tDvr ahead of this.
            if (!tAddr.strTls.empty() && ParseHostPort(tAddr.strTls, strHost, wPort)) {
                tDvr.strStreamTlsAddr = strHost;
                tDvr.wStreamTlsPort = wPort;
            }
            tDvr.bSiteCarried = bHere;
            tView.vecDvrs.push_back(std::move(tDvr));
            // Reached only by listed DVRs. On a stream relay, a claim that moves between two other
            // relays therefore adds nothing to the digest here.
            strDigest += tEntry.first + (bHere ? "=" : ":") + tAddr.strPlain + "|" + tAddr.strTls + ";";
        }
        // Entries of removed DVRs are dropped, so the map does not grow without end and a DVR
        // added again does not start out with an old address. erase returns the following entry,
        // which keeps the loop valid.
        for (auto it = m_mapLastCarrier.begin(); it != m_mapLastCarrier.end();) {
            it = m_tState.mapDvrs.count(it->first) == 0 ? m_mapLastCarrier.erase(it) : std::next(it);
        }
        if (strDigest == m_strLastViewDigest) {
            return;
        }
        m_strLastViewDigest = strDigest;
    }
    // Called without m_mtx, so the callback may use Carried or CarriedCount without blocking
    // itself.
    m_fnApply(tView);
}

// One round of the worker. The order matters: a new lease asks for a fresh read, and claims are
// only decided on after that read.
void CSiteNode::Step()
{
    const auto tNow = TClock::now();
    const bool bLease = KeepLease(tNow);
    bool bNeedRead;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        bNeedRead = m_bNeedRead;
    }
    // If the read fails there is no ground for new claims, but Publish still runs so that a change
    // to the degraded state reaches fnApply.
    if (bNeedRead && !ReadAll()) {
        Publish();
        return;
    }
    // A request went to another member: the watch may hang on the one that
    // stopped answering.
    const uint64_t uFailovers = m_ptrClient->Failovers();
    if (uFailovers != m_uFailoversSeen) {
        m_uFailoversSeen = uFailovers;
        m_ptrWatch->Reconnect();
    }
    // The settle is over: the relays that started meanwhile are read, not
    // waited for from the watch, before the first claim.
    if (bLease && !m_bSettled && tNow >= m_tSettleUntil) {
        if (!ReadAll()) {
            Publish();
            return;
        }
        // Set only after a read that worked; after a failed one the next step tries again and no
        // new claims are made until then.
        m_bSettled = true;
    }
    if (bLease && m_bRegistered && m_bStoreUp) {
        Reconcile();
    }
    Publish();
}

void CSiteNode::Run()
{
    for (;;) {
        Step();
        std::unique_lock<std::mutex> tLock(m_mtx);
        // The condition is tested before sleeping, so a flag raised while Step was running starts
        // the next round at once. With nothing raised, the tick still brings Step round to renew
        // the lease.
        m_cv.wait_for(tLock, std::chrono::milliseconds(kSiteTickMs), [this] { return m_bStop || m_bDirty || m_bNeedRead; });
        if (m_bStop) {
            return;
        }
        if (m_bDirty) {
            // More of the same change may follow at once.
            m_cv.wait_for(tLock, std::chrono::milliseconds(kSiteDebounceMs), [this] { return m_bStop; });
            if (m_bStop) {
                return;
            }
        }
    }
}

// Copies what it needs under the lock and formats it afterwards, so a slow reader does not hold up
// the worker. The counters are read one by one and may be slightly newer than the copied state.
std::string CSiteNode::StatusText() const
{
    std::ostringstream tOut;
    std::set<std::string> setCarried;
    std::map<std::string, std::string> mapIds;
    size_t uRelays = 0;
    size_t uDvrs = 0;
    uint64_t uSkipped = 0;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        setCarried = m_setCarried;
        uRelays = m_tState.mapRelays.size();
        uDvrs = m_tState.mapDvrs.size();
        uSkipped = m_tState.uSkipped;
        for (const std::string& strDvr : setCarried) {
            auto it = m_tState.mapDvrs.find(strDvr);
            // A DVR can be gone from the view before Reconcile has stopped it; until then its key
            // stands in for its id.
            mapIds[strDvr] = it != m_tState.mapDvrs.end() ? it->second.strId : strDvr;
        }
    }
    // Writes one metric in the Prometheus text format, where the HELP and TYPE lines come ahead of
    // the value.
    auto fnSeries = [&tOut](const char* szName, const char* szHelp, const char* szType, uint64_t uValue) {
        tOut << "# HELP " << szName << " " << szHelp << "\n# TYPE " << szName << " " << szType << "\n"
             << szName << " " << uValue << "\n";
    };
    fnSeries("kavra_relay_site_store_up", "1 while the site's store (etcd) answers; 0: degraded.", "gauge",
             m_bStoreUp ? 1 : 0);
    fnSeries("kavra_relay_site_relays", "Relays registered in the site, as last seen.", "gauge", uRelays);
    fnSeries("kavra_relay_site_dvrs", "DVRs in the site, as last seen.", "gauge", uDvrs);
    fnSeries("kavra_relay_site_dvrs_carried", "DVRs this relay carries.", "gauge", setCarried.size());
    fnSeries("kavra_relay_site_claims_total", "DVRs claimed by this relay.", "counter", m_uClaimsMade.load());
    fnSeries("kavra_relay_site_claims_lost_total", "DVRs stopped here because another relay claimed them.",
             "counter", m_uClaimsLost.load());
    fnSeries("kavra_relay_site_leases_lost_total", "Leases that ended before this relay renewed them.", "counter",
             m_uLeasesLost.load());
    fnSeries("kavra_relay_site_values_skipped_total", "Values in the store skipped because they do not parse.",
             "counter", uSkipped);
    tOut << "# HELP kavra_relay_site_carried A DVR this relay carries.\n# TYPE kavra_relay_site_carried gauge\n";
    // One line for each carried DVR. A DVR no longer carried is left out rather than shown as 0.
    for (const auto& tEntry : mapIds) {
        tOut << "kavra_relay_site_carried{dvr=\"" << Label(tEntry.second) << "\"} 1\n";
    }
    return tOut.str();
}

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

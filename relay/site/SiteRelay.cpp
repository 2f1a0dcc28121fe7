// SPDX-License-Identifier: Apache-2.0
#include "relay/site/SiteRelay.h"

#include "relay/Log.h"

namespace Kavra {
namespace Relay {
namespace Site {

// Joins a site node to a running server. The node hands each view to Apply, which stores it, and
// SetBase stores a new file's configuration; both then call Reapply, which merges the two under
// m_mtx and passes the result to the server's Reload. Until a first view has come Reapply does
// nothing, so a base set early waits for it. The advertised addresses are fixed in the
// constructor, from the server's real ports.
std::string ResolveAdvertise(const std::string& strAdvertise, uint16_t wPort)
{
    std::string strHost;
    uint16_t wGiven = 0;
    if (strAdvertise.empty() || !ParseHostPort(strAdvertise, strHost, wGiven)) {
        return strAdvertise;
    }
    if (wGiven != 0) {
        return strAdvertise;
    }
    const bool bV6 = strHost.find(':') != std::string::npos;
    // An IPv6 host needs its brackets back: "::1" with wPort 8000 gives "[::1]:8000".
    return (bV6 ? "[" + strHost + "]" : strHost) + ":" + std::to_string(wPort);
}

CSiteRelay::CSiteRelay(CServer& tServer, TRelayConfigPtr ptrBase, uint32_t uSettleMs)
    : m_tServer(tServer), m_ptrBase(std::move(ptrBase))
{
    const TSiteConfig& tSite = m_ptrBase->tSite;
    TSiteNodeOptions tOptions;
    tOptions.tSite = tSite;
    tOptions.eRole = m_ptrBase->eRole;
    tOptions.strAdvertise = ResolveAdvertise(tSite.strAdvertise, tServer.Port());
    tOptions.strAdvertiseTls = ResolveAdvertise(tSite.strAdvertiseTls, tServer.TlsPort());
    tOptions.uSettleMs = uSettleMs;
    m_strAdvertise = tOptions.strAdvertise;
    m_ptrNode.reset(new CSiteNode(tOptions, [this](const TSiteView& tView) { Apply(tView); }));
    m_tServer.SetExtraStatus([this] { return m_ptrNode->StatusText(); });
}

// Without a release the lease is left to run out; call Stop(true) first for a clean leave.
CSiteRelay::~CSiteRelay() { Stop(false); }

void CSiteRelay::Start() { m_ptrNode->Start(); }

void CSiteRelay::Stop(bool bRelease)
{
    if (m_ptrNode) {
        m_ptrNode->Stop(bRelease);
        // The status callback reads m_ptrNode, so it goes before the node can be destroyed.
        m_tServer.SetExtraStatus(nullptr);
    }
}

void CSiteRelay::SetBase(TRelayConfigPtr ptrBase)
{
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (ptrBase->tSite.vecEtcd != m_ptrBase->tSite.vecEtcd || ptrBase->tSite.strName != m_ptrBase->tSite.strName ||
            ptrBase->tSite.strEtcdCa != m_ptrBase->tSite.strEtcdCa ||
            ptrBase->tSite.strEtcdCert != m_ptrBase->tSite.strEtcdCert ||
            ptrBase->tSite.strEtcdKey != m_ptrBase->tSite.strEtcdKey ||
            ptrBase->tSite.strPrefix != m_ptrBase->tSite.strPrefix || ptrBase->eRole != m_ptrBase->eRole) {
            RELAY_LOG(LOG_WARN, "site: [site] and the role change only with a restart");
        }
        m_ptrBase = std::move(ptrBase);
    }
    // Outside the lock: Reapply takes m_mtx itself, and std::mutex is not recursive.
    Reapply();
}

void CSiteRelay::Apply(const TSiteView& tView)
{
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_tLastView = tView;
        m_bHaveView = true;
    }
    Reapply();
}

void CSiteRelay::Reapply()
{
    std::shared_ptr<TRelayConfig> ptrConfig;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (!m_bHaveView) {
            return;
        }
        // A copy, so that m_ptrBase stays free of the site's accounts and DVRs.
        ptrConfig = std::make_shared<TRelayConfig>(*m_ptrBase);
        ptrConfig->vecAccounts = m_tLastView.vecAccounts;
        ptrConfig->vecDvrs = m_tLastView.vecDvrs;
    }
    std::string strError;
    if (!m_tServer.Reload(ptrConfig, strError)) {
        RELAY_LOG(LOG_ERROR, "site: the site's state could not be applied, the running one stays: %s",
                  strError.c_str());
    }
}

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

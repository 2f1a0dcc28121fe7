/* SPDX-License-Identifier: Apache-2.0 */
// A relay server that is one of a site: its node (SiteNode.h) says what to
// run, and this hands it to the server as a configuration (the file's
// [server], [limits] and [site] with the site's accounts and DVRs).
#ifndef KAVRA_RELAY_SITE_SITERELAY_H
#define KAVRA_RELAY_SITE_SITERELAY_H

#include <memory>
#include <mutex>
#include <string>

#include "relay/Config.h"
#include "relay/Server.h"
#include "relay/site/SiteNode.h"

namespace Kavra {
namespace Relay {
namespace Site {

class CSiteRelay {
public:
    // The server runs already (its port is what it advertises when the
    // configuration's advertise port is 0).
    CSiteRelay(CServer& tServer, TRelayConfigPtr ptrBase, uint32_t uSettleMs = kSiteSettleMs);
    ~CSiteRelay();
    CSiteRelay(const CSiteRelay&) = delete;
    CSiteRelay& operator=(const CSiteRelay&) = delete;

    void Start();
    // bRelease: leave the site (the others take its DVRs at once).
    void Stop(bool bRelease = true);
    // A new file ([server], [limits]); [site] itself changes with a restart.
    void SetBase(TRelayConfigPtr ptrBase);
    CSiteNode& Node() { return *m_ptrNode; }
    // The advertised address, with the real port.
    const std::string& Advertise() const { return m_strAdvertise; }

private:
    void Apply(const TSiteView& tView);
    void Reapply();

    CServer& m_tServer;
    std::mutex m_mtx;
    TRelayConfigPtr m_ptrBase;
    TSiteView m_tLastView;
    bool m_bHaveView = false;
    std::string m_strAdvertise;
    std::unique_ptr<CSiteNode> m_ptrNode;
};

// "HOST:PORT" with port 0 made the listening port.
std::string ResolveAdvertise(const std::string& strAdvertise, uint16_t wPort);

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

#endif

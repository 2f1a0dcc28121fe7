/* SPDX-License-Identifier: Apache-2.0 */
// The relay server: the listening socket, the sessions, one stream hub per
// configured stream that it reads, the login checks, reloads, and the status
// endpoint. One io_context runs on a few threads; every session has a strand.
#ifndef KAVRA_RELAY_SERVER_H
#define KAVRA_RELAY_SERVER_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay/Accounts.h"
#include "relay/Config.h"
#include "relay/Metrics.h"
#include "relay/SessionHost.h"
#include "relay/StatusHttp.h"
#include "relay/StreamHub.h"
#include "relay/Tls.h"

namespace Kavra {
namespace Relay {

class CSession;

struct TServerOptions {
    TSourceFactory fnSourceFactory;  // makes the sources (tests give doubles)
    std::string strListenOverride;   // "HOST:PORT" in place of the configuration's
    std::string strTlsListenOverride;  // the same for [tls] listen (needs a [tls] table)
    std::string strStatusOverride;   // the same for the status endpoint; "off": none
};

// The sessions see it as their ISessionHost, the status endpoint as its
// IStatusSource.
class CServer final : public ISessionHost, public IStatusSource {
public:
    explicit CServer(TServerOptions tOptions);
    ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    // Opens the sources and the listening sockets and starts the threads.
    // False with strError when any of it fails (nothing then runs).
    bool Start(const TRelayConfigPtr& ptrConfig, std::string& strError);
    // Closes every session and source and joins the threads.
    void Stop();
    // Takes a new configuration. A configuration whose sources cannot start
    // is refused (strError) and the running one stays. Not from a session's
    // thread.
    bool Reload(const TRelayConfigPtr& ptrConfig, std::string& strError);

    // The plain listener's port (0 with [server] plain = false) and the TLS
    // listener's (0 without [tls]).
    uint16_t Port() const { return m_wPort; }
    uint16_t TlsPort() const { return m_wTlsPort; }
    uint16_t StatusPort() const;

    // ISessionHost (relay/SessionHost.h says what each is)
    TRelayConfigPtr Config() const override;
    TMetrics& Metrics() override { return m_tMetrics; }
    CLoginLimiter& Limiter() override { return m_tLimiter; }
    boost::asio::io_context& Io() override { return m_tIo; }
    bool PostHashWork(std::function<void()> fnWork) override;
    void HashWorkDone() override { --m_iPendingHash; }
    std::string DummyHash() const override;
    TStreamHubPtr FindHub(const std::string& strDvrId, uint32_t uChannel, bool bSub) const override;
    bool DvrOnline(const TDvrConfig& tDvr, bool* pbOnline) const override;
    void RemoveSession(CSession* ptSession) override;

    // IStatusSource: Prometheus text.
    std::string StatusText() const override;
    size_t SessionCount() const;

private:
    typedef std::map<std::string, TStreamHubPtr> THubMap;  // by TStreamKey::Name()

    void Accept(boost::asio::ip::tcp::acceptor& tAcceptor, bool bTls);
    TTlsContextPtr TlsContext() const;
    void CloseAcceptors();
    // The hubs a configuration needs, reusing those of m_mapHubs that read the
    // same source. New ones are started; on failure none is kept.
    bool BuildHubs(const TRelayConfig& tConfig, THubMap& mapHubs, std::vector<TStreamHubPtr>& vecStarted,
                   std::string& strError);
    void OnHubState(CStreamHub& tHub, bool bOnline);
    // Recomputes each DVR's state; calls the sessions for those that changed.
    void UpdateDvrStates(bool bNotify);
    std::vector<std::shared_ptr<CSession>> Sessions() const;
    void ApplyLimits(const TRelayConfig& tConfig);

    TServerOptions m_tOptions;
    boost::asio::io_context m_tIo;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_ptrWork;
    boost::asio::ip::tcp::acceptor m_tAcceptor;
    boost::asio::ip::tcp::acceptor m_tTlsAcceptor;
    boost::asio::steady_timer m_tAcceptRetry;
    boost::asio::steady_timer m_tTlsAcceptRetry;
    std::vector<std::thread> m_vecThreads;
    std::unique_ptr<boost::asio::thread_pool> m_ptrHashPool;
    std::atomic<int> m_iPendingHash{0};
    std::atomic<uint32_t> m_uMaxPendingHash{kDefaultMaxPendingLogins};
    uint16_t m_wPort = 0;
    uint16_t m_wTlsPort = 0;
    std::unique_ptr<CStatusHttp> m_ptrStatus;

    TMetrics m_tMetrics;
    CLoginLimiter m_tLimiter;
    std::string m_strDummyHash;

    std::mutex m_mtxReload;  // one reload at a time
    mutable std::mutex m_mtx;
    TRelayConfigPtr m_ptrConfig;
    TTlsContextPtr m_ptrTls;  // the certificate and key new TLS sessions get
    THubMap m_mapHubs;
    std::map<std::string, bool> m_mapDvrOnline;  // by DVR identifier, DVRs read here
    std::map<CSession*, std::shared_ptr<CSession>> m_mapSessions;
    uint64_t m_uNextSession = 1;
    bool m_bStopping = false;
    std::chrono::steady_clock::time_point m_tLastRefusedLog;
};

}  // namespace Relay
}  // namespace Kavra

#endif

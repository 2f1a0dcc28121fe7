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

#include "relay/AcceptPause.h"
#include "relay/Accounts.h"
#include "relay/Config.h"
#include "relay/HashWorkers.h"
#include "relay/LoginGate.h"
#include "relay/Metrics.h"
#include "relay/SessionHost.h"
#include "relay/StatusHttp.h"
#include "relay/StreamHub.h"
#include "relay/Tls.h"

namespace Kavra {
namespace Relay {

class CSession;
class CWebServer;
class IWebHost;

// Opens, binds and listens (with SO_REUSEADDR); false with strError ("cannot
// listen on ENDPOINT: why") and the acceptor closed. The web view uses it too.
bool OpenListener(boost::asio::ip::tcp::acceptor& tAcceptor, const boost::asio::ip::tcp::endpoint& tEndpoint,
                  std::string& strError);

struct TServerOptions {
    TSourceFactory fnSourceFactory;  // makes the sources (tests give doubles)
    std::string strListenOverride;   // "HOST:PORT" in place of the configuration's
    std::string strTlsListenOverride;  // the same for [tls] listen (needs a [tls] table)
    std::string strStatusOverride;   // the same for the status endpoint; "off": none
    std::string strWebOverride;      // the same for the web view ([web] listen); "off": none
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
    uint16_t WebPort() const;  // 0 without a web view

    // ISessionHost (relay/SessionHost.h says what each is)
    TRelayConfigPtr Config() const override;
    TMetrics& Metrics() override { return m_tMetrics; }
    CLoginLimiter& Limiter() override { return m_tLimiter; }
    boost::asio::io_context& Io() override { return m_tIo; }
    void CheckPassword(TLoginCheck tCheck) override { m_ptrLogins->Submit(std::move(tCheck)); }
    std::string DummyHash() const override;
    TStreamHubPtr FindHub(const std::string& strDvrId, uint32_t uChannel, bool bSub) const override;
    bool DvrOnline(const TDvrConfig& tDvr, bool* pbOnline) const override;
    void SessionLoggedIn(CSession* ptSession) override;
    void RemoveSession(CSession* ptSession) override;
    // Password checks (LoginGate.h).
    CLoginGate& Logins() { return *m_ptrLogins; }
    CHashWorkers& HashWorkers() { return m_tHashWorkers; }
    // The login check of clients other than protocol sessions (the web view):
    // the same gate, stand-in hash for an unknown user and login metrics as a
    // session's. fnDone runs once, on an io thread, with the verdict
    // (LOGIN_BUSY included).
    void CheckLogin(const std::string& strAddress, const std::string& strUser, const std::string& strPassword,
                    std::function<void(ELoginResult)> fnDone);

    // IStatusSource: Prometheus text.
    std::string StatusText() const override;
    // More series for the status endpoint (a site's); null: none.
    void SetExtraStatus(std::function<std::string()> fnExtra);
    size_t SessionCount() const;
    // The certificate and key new TLS connections get (reloaded on SIGHUP);
    // null without [tls].
    TTlsContextPtr TlsContext() const;

private:
    typedef std::map<std::string, TStreamHubPtr> THubMap;  // by TStreamKey::Name()

    void Accept(boost::asio::ip::tcp::acceptor& tAcceptor, bool bTls);
    void CloseAcceptors();
    // The hubs a configuration needs, reusing those of m_mapHubs that read the
    // same source. New ones are started; on failure none is kept.
    bool BuildHubs(const TRelayConfig& tConfig, THubMap& mapHubs, std::vector<TStreamHubPtr>& vecStarted,
                   std::string& strError);
    void OnHubState(CStreamHub& tHub, bool bOnline);
    // Recomputes each DVR's state; calls the sessions for those that changed.
    void UpdateDvrStates(bool bNotify);
    std::vector<std::shared_ptr<CSession>> Sessions() const;
    void ForgetUnauthLocked(CSession* ptSession);  // under m_mtx
    void ScheduleTrim();
    void ApplyLimits(const TRelayConfig& tConfig);
    // The stand-in hash for unknown users at the cost of the costliest
    // account, the refusal floor measured on it, and a warning per account
    // whose hash is below the minimum.
    void ApplyAccounts(const TRelayConfig& tConfig);

    TServerOptions m_tOptions;
    boost::asio::io_context m_tIo;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_ptrWork;
    boost::asio::ip::tcp::acceptor m_tAcceptor;
    boost::asio::ip::tcp::acceptor m_tTlsAcceptor;
    CAcceptPause m_tAcceptPause;     // after a failed accept
    CAcceptPause m_tTlsAcceptPause;  // the same for the TLS listener
    boost::asio::steady_timer m_tTrim;  // gives freed memory back after sessions end
    std::atomic<bool> m_bTrimPending{false};
    std::vector<std::thread> m_vecThreads;
    uint16_t m_wPort = 0;
    uint16_t m_wTlsPort = 0;
    std::unique_ptr<CStatusHttp> m_ptrStatus;
    std::unique_ptr<IWebHost> m_ptrWebHost;
    std::unique_ptr<CWebServer> m_ptrWeb;

    TMetrics m_tMetrics;
    CLoginLimiter m_tLimiter;
    // Before the gate: its threads end before the helpers they use.
    CHashWorkers m_tHashWorkers;
    std::unique_ptr<CLoginGate> m_ptrLogins;
    std::string m_strDummyHash;
    std::atomic<uint32_t> m_uWeakHashes{0};  // accounts whose hash is below the minimum

    std::mutex m_mtxReload;  // one reload at a time
    mutable std::mutex m_mtx;
    TRelayConfigPtr m_ptrConfig;
    TTlsContextPtr m_ptrTls;  // the certificate and key new TLS sessions get
    THubMap m_mapHubs;
    std::map<std::string, bool> m_mapDvrOnline;  // by DVR identifier, DVRs read here
    std::map<CSession*, std::shared_ptr<CSession>> m_mapSessions;
    // Sessions that have not logged in, with their address; how many per address.
    struct TUnauth {
        std::string strAddr;
        uint64_t uId;  // older first
    };
    std::map<CSession*, TUnauth> m_mapUnauth;
    std::map<std::string, uint32_t> m_mapUnauthByAddr;
    uint64_t m_uNextSession = 1;
    bool m_bStopping = false;
    std::chrono::steady_clock::time_point m_tLastRefusedLog;
    mutable std::mutex m_mtxExtra;
    std::function<std::string()> m_fnExtraStatus;
};

}  // namespace Relay
}  // namespace Kavra

#endif

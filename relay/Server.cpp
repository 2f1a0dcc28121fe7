// SPDX-License-Identifier: Apache-2.0
#include "relay/Server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <sstream>

#include "relay/Log.h"
#include "relay/Session.h"
#include "relay/StatusHttp.h"
#include "relay/web/WebServer.h"

namespace Kavra {
namespace Relay {

namespace asio = boost::asio;

namespace {

bool MakeEndpoint(const std::string& strHost, uint16_t wPort, asio::ip::tcp::endpoint& tEndpoint, std::string& strError)
{
    boost::system::error_code tErr;
    const asio::ip::address tAddress = asio::ip::make_address(strHost, tErr);
    if (tErr) {
        strError = "\"" + Printable(strHost) + "\" is not an IP address";
        return false;
    }
    tEndpoint = asio::ip::tcp::endpoint(tAddress, wPort);
    return true;
}


// Escapes text for a quoted label value of the Prometheus text format, in which a backslash, a
// quote and a line feed have to be written as two characters. An id such as a"b comes out as a\"b;
// other bytes pass unchanged. Without it one quote in a configured id would break that line for
// the reader.
std::string Label(const std::string& strText)
{
    std::string strOut;
    for (char c : strText) {
        if (c == '\\' || c == '"') {
            strOut += '\\';
            strOut += c;
        } else if (c == '\n') {
            strOut += "\\n";
        } else {
            strOut += c;
        }
    }
    return strOut;
}

// Descriptors: every session takes one; raise the soft limit to the hard one.
void RaiseFileLimit()
{
    struct rlimit tLimit;
    // Best effort: when either call fails the process goes on with the limit it has, and running
    // out of descriptors then shows up as a failed accept, which Accept handles with a pause.
    if (getrlimit(RLIMIT_NOFILE, &tLimit) == 0 && tLimit.rlim_cur < tLimit.rlim_max) {
        tLimit.rlim_cur = tLimit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &tLimit);
    }
}

// What the web view asks of the server.
class CServerWebHost : public IWebHost {
public:
    // Each call is passed straight to the server, so the web view sees a reloaded configuration or
    // a renewed TLS context the next time it asks.
    explicit CServerWebHost(CServer& tServer) : m_tServer(tServer) {}
    TRelayConfigPtr Config() const override { return m_tServer.Config(); }
    TStreamHubPtr FindHub(const std::string& strDvrId, uint32_t uChannel, bool bSub) const override
    {
        return m_tServer.FindHub(strDvrId, uChannel, bSub);
    }
    void CheckLogin(const std::string& strAddress, const std::string& strUser, const std::string& strPassword,
                    std::function<void(ELoginResult)> fnDone) override
    {
        m_tServer.CheckLogin(strAddress, strUser, strPassword, std::move(fnDone));
    }
    TMetrics& Metrics() override { return m_tServer.Metrics(); }
    TTlsContextPtr TlsContext() const override { return m_tServer.TlsContext(); }

private:
    // Not owned: the server makes this object in Start and has to outlive it.
    CServer& m_tServer;
};

}  // namespace

// Opens, sets, binds and listens in turn, each step only while tErr is still clear, so the message
// names the first failure. On failure the acceptor is closed again; Start and Accept rely on this,
// since they take is_open() to mean that the listener is in use.
bool OpenListener(asio::ip::tcp::acceptor& tAcceptor, const asio::ip::tcp::endpoint& tEndpoint, std::string& strError)
{
    boost::system::error_code tErr;
    tAcceptor.open(tEndpoint.protocol(), tErr);
    if (!tErr) {
        // Has to be set before bind: it lets a restarted relay take its port again while
        // connections of the previous run are still in TIME_WAIT.
        tAcceptor.set_option(asio::socket_base::reuse_address(true), tErr);
    }
    if (!tErr) {
        tAcceptor.bind(tEndpoint, tErr);
    }
    if (!tErr) {
        tAcceptor.listen(asio::socket_base::max_listen_connections, tErr);
    }
    if (tErr) {
        std::ostringstream tOut;
        tOut << "cannot listen on " << tEndpoint << ": " << tErr.message();
        strError = tOut.str();
        boost::system::error_code tIgnored;
        tAcceptor.close(tIgnored);
        return false;
    }
    return true;
}

// The limiter starts with the built-in defaults; Start replaces them through ApplyLimits before a
// client can connect. Both accept pauses count into the same failure counter, so the plain and the
// TLS listener show up as one in the status text. The trim timer gets a strand of its own because
// sessions that end on different threads all ask for it.
CServer::CServer(TServerOptions tOptions)
    : m_tOptions(std::move(tOptions)),
      m_tAcceptor(m_tIo),
      m_tTlsAcceptor(m_tIo),
      m_tAcceptPause(m_tIo, "client listener", m_tMetrics.auAcceptFailures[LISTENER_CLIENT]),
      m_tTlsAcceptPause(m_tIo, "TLS listener", m_tMetrics.auAcceptFailures[LISTENER_CLIENT]),
      m_tTrim(asio::make_strand(m_tIo)),
      m_tLimiter(kDefaultLoginFailures, kDefaultLoginFailureWindowS, kDefaultLoginBlockS),
      m_ptrLogins(new CLoginGate(m_tIo, m_tLimiter, m_tMetrics,
                                 [this](const std::string& strHash, const std::string& strPassword) {
                                     // The gate decides when a check runs; the hash work itself is
                                     // done by the helper processes behind m_tHashWorkers.
                                     return m_tHashWorkers.Verify(strHash, strPassword);
                                 }))
{
}

// Stop may have been called already: m_bStopping makes the second call return at once.
CServer::~CServer() { Stop(); }

// Hands out a shared snapshot. A caller that keeps the pointer goes on with a consistent
// configuration while Reload puts a new one in place, so take it once per operation instead of
// calling this for each value.
TRelayConfigPtr CServer::Config() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_ptrConfig;
}

// Zero means that there is no status endpoint.
uint16_t CServer::StatusPort() const { return m_ptrStatus ? m_ptrStatus->Port() : 0; }

uint16_t CServer::WebPort() const { return m_ptrWeb ? m_ptrWeb->Port() : 0; }

// Returned as a copy taken under the lock, because ApplyAccounts replaces the string during a
// reload while logins are being checked.
std::string CServer::DummyHash() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_strDummyHash;
}

// Used at the start and at each reload; these are the settings that take effect in the running
// relay without a restart.
void CServer::ApplyLimits(const TRelayConfig& tConfig)
{
    m_tLimiter.SetLimits(tConfig.tLimits.uLoginFailures, tConfig.tLimits.uLoginFailureWindowS,
                         tConfig.tLimits.uLoginBlockS);
    m_ptrLogins->SetMaxQueued(tConfig.tLimits.uMaxPendingLogins);
    SetLogLevel(tConfig.eLogLevel);
}

void CServer::ApplyAccounts(const TRelayConfig& tConfig)
{
    std::vector<std::string> vecHashes;
    uint32_t uWeak = 0;
    for (size_t i = 0; i < tConfig.vecAccounts.size(); ++i) {
        const TAccountConfig& tAccount = tConfig.vecAccounts[i];
        vecHashes.push_back(tAccount.strPasswordHash);
        // A weak hash is only reported: the account keeps working. The index in the message is the
        // account's position in the configuration, counted from 0.
        if (HashBelowMinimum(tAccount.strPasswordHash)) {
            ++uWeak;
            RELAY_LOG(LOG_WARN,
                      "account[%zu] (\"%s\"): its password hash costs less than the minimum (libsodium's interactive "
                      "limits): make a new one with \"kavra-relay hash-password\"",
                      i, Printable(tAccount.strUser).c_str());
        }
    }
    // Stored once, after the loop, so that the status text never shows a count that is still
    // growing.
    m_uWeakHashes = uWeak;
    // Made before the lock is taken; m_mtx is then held only for the assignment, and accepts and
    // lookups do not wait for the hash.
    const std::string strDummy = MakeDummyHash(CostliestHash(vecHashes));
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_strDummyHash = strDummy;
    }
    // The gate has to be calibrated again whenever the accounts change, since the cost of a check
    // may have changed with the costliest hash.
    m_ptrLogins->Calibrate(strDummy);
}

// Addresses are checked, sockets opened and sources started before the first thread runs m_tIo, so
// a bad setting ends in false with strError set before a client is served. The port members and
// log lines use what was really bound, after the command line's overrides.
bool CServer::Start(const TRelayConfigPtr& ptrConfig, std::string& strError)
{
    // libsodium has to be initialised before its other functions are used, so this comes ahead of
    // everything that deals with password hashes.
    if (!InitCrypto()) {
        strError = "libsodium cannot start";
        return false;
    }
    RaiseFileLimit();
    // Goes before ApplyAccounts because it also sets the log level, which the warnings about weak
    // hashes should already follow.
    ApplyLimits(*ptrConfig);
    ApplyAccounts(*ptrConfig);
    std::string strHost = ptrConfig->strListenHost;
    uint16_t wPort = ptrConfig->wListenPort;
    // An address on the command line wins over the configured one; an empty override leaves the
    // configured host and port as they are.
    if (!m_tOptions.strListenOverride.empty() && !ParseHostPort(m_tOptions.strListenOverride, strHost, wPort)) {
        strError = "--listen must be HOST:PORT";
        return false;
    }
    std::string strTlsHost = ptrConfig->tTls.strListenHost;
    uint16_t wTlsPort = ptrConfig->tTls.wListenPort;
    if (!m_tOptions.strTlsListenOverride.empty()) {
        // The option only moves the address. The certificate and key can come from nowhere but the
        // configuration, so without the [tls] table there is nothing to serve with.
        if (!ptrConfig->tTls.bEnabled) {
            strError = "--tls-listen needs a [tls] table with the certificate and key";
            return false;
        }
        if (!ParseHostPort(m_tOptions.strTlsListenOverride, strTlsHost, wTlsPort)) {
            strError = "--tls-listen must be HOST:PORT";
            return false;
        }
    }
    if (ptrConfig->tTls.bEnabled) {
        // Loaded before a socket is opened: a certificate or key that cannot be used ends the
        // start while there is nothing to close yet. strError is filled by the call.
        m_ptrTls = MakeServerTlsContext(ptrConfig->tTls.strCertFile, ptrConfig->tTls.strKeyFile,
                                      ptrConfig->tTls.strTicketKeysFile, strError);
        if (!m_ptrTls) {
            return false;
        }
    }
    asio::ip::tcp::endpoint tEndpoint;
    // With plain connections off m_tAcceptor simply stays closed, and the is_open() test further
    // down then skips it.
    if (ptrConfig->bPlain) {
        if (!MakeEndpoint(strHost, wPort, tEndpoint, strError) || !OpenListener(m_tAcceptor, tEndpoint, strError)) {
            return false;
        }
        // Read back from the socket because a configured port of 0 lets the system choose one;
        // m_wPort then holds the chosen port, not 0.
        m_wPort = m_tAcceptor.local_endpoint().port();
    }
    if (ptrConfig->tTls.bEnabled) {
        asio::ip::tcp::endpoint tTlsEndpoint;
        if (!MakeEndpoint(strTlsHost, wTlsPort, tTlsEndpoint, strError) ||
            !OpenListener(m_tTlsAcceptor, tTlsEndpoint, strError)) {
            // The plain listener may be open already and would otherwise keep its port after a
            // failed start.
            boost::system::error_code tIgnored;
            m_tAcceptor.close(tIgnored);
            return false;
        }
        m_wTlsPort = m_tTlsAcceptor.local_endpoint().port();
    }

    std::string strStatusHost = ptrConfig->strStatusHost;
    uint16_t wStatusPort = ptrConfig->wStatusPort;
    // An empty host is the mark for "no endpoint", whether it comes from the configuration or from
    // "off", and the block below tests only that.
    if (m_tOptions.strStatusOverride == "off") {
        strStatusHost.clear();
    } else if (!m_tOptions.strStatusOverride.empty() &&
               !ParseHostPort(m_tOptions.strStatusOverride, strStatusHost, wStatusPort)) {
        strError = "--status-listen must be HOST:PORT or off";
        CloseAcceptors();
        return false;
    }
    if (!strStatusHost.empty()) {
        asio::ip::tcp::endpoint tStatus;
        CStatusHttp::TTlsSource fnTls;
        if (ptrConfig->bStatusTls) {
            // Asks for the context each time instead of capturing it now, so that the status
            // endpoint picks up the certificate a reload has put in place. Without status TLS the
            // function stays empty.
            fnTls = [this] { return TlsContext(); };
        }
        m_ptrStatus.reset(new CStatusHttp(m_tIo, *this, m_tMetrics.auAcceptFailures[LISTENER_STATUS], fnTls));
        if (!MakeEndpoint(strStatusHost, wStatusPort, tStatus, strError) || !m_ptrStatus->Open(tStatus, strError)) {
            m_ptrStatus.reset();
            CloseAcceptors();
            return false;
        }
    }

    std::string strWebHost = ptrConfig->tWeb.strListenHost;
    uint16_t wWebPort = ptrConfig->tWeb.wListenPort;
    if (m_tOptions.strWebOverride == "off") {
        strWebHost.clear();
    } else if (!m_tOptions.strWebOverride.empty() &&
               !ParseHostPort(m_tOptions.strWebOverride, strWebHost, wWebPort)) {
        strError = "--web-listen must be HOST:PORT or off";
        m_ptrStatus.reset();
        m_tAcceptor.close();
        return false;
    }
    if (!strWebHost.empty()) {
        asio::ip::tcp::endpoint tWeb;
        m_ptrWebHost.reset(new CServerWebHost(*this));
        m_ptrWeb.reset(new CWebServer(*m_ptrWebHost, m_tIo));
        if (!MakeEndpoint(strWebHost, wWebPort, tWeb, strError) || !m_ptrWeb->Open(ptrConfig->tWeb, tWeb, strError)) {
            m_ptrWeb.reset();
            m_ptrStatus.reset();
            m_tAcceptor.close();
            return false;
        }
    }

    THubMap mapHubs;
    std::vector<TStreamHubPtr> vecStarted;
    {
        // Set before the hubs are built: a source may report its state as soon as it starts, and
        // UpdateDvrStates returns early while there is no configuration.
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_ptrConfig = ptrConfig;
    }
    // Called without m_mtx, which BuildHubs locks itself to copy the running hubs. When it fails
    // it has already stopped the hubs it started, so only the endpoints are left to close here.
    if (!BuildHubs(*ptrConfig, mapHubs, vecStarted, strError)) {
        m_ptrWeb.reset();
        m_ptrStatus.reset();
        CloseAcceptors();
        return false;
    }
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_mapHubs.swap(mapHubs);
    }
    // A hub that came online while BuildHubs was still working was not in m_mapHubs then, so the
    // states are worked out again now that the map is in place. No session exists yet, hence no
    // notification.
    UpdateDvrStates(false);

    m_ptrLogins->Start(ptrConfig->tLimits.uHashThreads);
    m_tHashWorkers.Prestart(m_ptrLogins->Threads() + 1);  // and one for the calibration at a reload
    // Keeps m_tIo.run() from returning when there is nothing to do for a moment; without it the
    // threads could end while the relay is idle. Stop releases it.
    m_ptrWork.reset(new asio::executor_work_guard<asio::io_context::executor_type>(m_tIo.get_executor()));
    unsigned uThreads = ptrConfig->uThreads;
    // Zero means automatic: one thread per processor, at least 1 and at most 4. Two processors
    // give 2 threads, sixteen give 4, and a hardware_concurrency() of 0, which means unknown,
    // gives 1.
    if (uThreads == 0) {
        uThreads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    }
    // This only queues the first accept; its handler cannot run before the threads below call
    // run(), so everything the handler needs is in place by then.
    if (m_tAcceptor.is_open()) {
        Accept(m_tAcceptor, false);
    }
    if (m_tTlsAcceptor.is_open()) {
        Accept(m_tTlsAcceptor, true);
    }
    if (m_ptrStatus) {
        m_ptrStatus->Start();
    }
    if (m_ptrWeb) {
        m_ptrWeb->Start();
    }
    // From here on handlers run in parallel. A filled m_vecThreads is also what tells Stop that
    // there is a running relay to take down.
    for (unsigned i = 0; i < uThreads; ++i) {
        m_vecThreads.emplace_back([this] { m_tIo.run(); });
    }
    const std::string strPlain =
        ptrConfig->bPlain ? "on " + strHost + ":" + std::to_string(m_wPort) : std::string("plain off");
    const std::string strTls =
        ptrConfig->tTls.bEnabled ? ", TLS on " + strTlsHost + ":" + std::to_string(m_wTlsPort) : std::string();
    RELAY_LOG(LOG_INFO, "listening %s%s (role %s, %zu accounts, %zu DVRs, %zu streams read here, %u threads)",
              strPlain.c_str(), strTls.c_str(), RoleName(ptrConfig->eRole), ptrConfig->vecAccounts.size(),
              ptrConfig->vecDvrs.size(), m_mapHubs.size(), uThreads);
    if (ptrConfig->tTls.bEnabled) {
        for (const TDvrConfig& tDvr : ptrConfig->vecDvrs) {
            if (!tDvr.strStreamAddr.empty() && tDvr.strStreamTlsAddr.empty()) {
                RELAY_LOG(LOG_WARN, "DVR %s: its stream relay has no stream_tls address: clients that log in over "
                                    "TLS cannot open its channels",
                          Printable(tDvr.strId).c_str());
            }
        }
    }
    if (m_ptrStatus) {
        RELAY_LOG(LOG_INFO, "status endpoint on %s://%s:%u/metrics", ptrConfig->bStatusTls ? "https" : "http",
                  strStatusHost.c_str(), m_ptrStatus->Port());
    }
    if (m_ptrWeb) {
        RELAY_LOG(LOG_INFO, "web view on %s://%s:%u/", ptrConfig->tWeb.bTls ? "https" : "http", strWebHost.c_str(),
                  m_ptrWeb->Port());
    }
    if (ptrConfig->bKeyIsDefault && ptrConfig->eRole != ROLE_STREAM) {
        RELAY_LOG(LOG_WARN, "no challenge key configured: the built-in default is used (set server.key, and the same "
                            "key in the applications)");
    }
    return true;
}

// The order matters: refuse new clients, tell the sessions, stop the sources, give the sessions
// time to flush, and only then stop the threads that do the flushing. It joins those threads, so
// it must not be called from a handler of m_tIo. A second caller returns at once and does not wait
// for the first to finish.
void CServer::Stop()
{
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        // Without threads the start never got that far, so there is nothing to take down and only
        // the flag is set. Accept reads the same flag under the lock and treats a stopping relay
        // as full.
        if (m_bStopping || m_vecThreads.empty()) {
            m_bStopping = true;
            return;
        }
        m_bStopping = true;
    }
    RELAY_LOG(LOG_INFO, "stopping");
    asio::post(m_tIo, [this] {
        CloseAcceptors();
        m_tAcceptPause.Cancel();
        m_tTlsAcceptPause.Cancel();
        // The trim timer is touched only on its own strand, hence the second post. A cancelled
        // wait ends with an error, and its handler then skips the trim.
        asio::post(m_tTrim.get_executor(), [this] { m_tTrim.cancel(); });
    });
    if (m_ptrStatus) {
        m_ptrStatus->Stop();
    }
    if (m_ptrWeb) {
        m_ptrWeb->Stop();
    }
    // Works on a copy of the list: a session that closes takes itself out of m_mapSessions through
    // RemoveSession, which would disturb a loop over the map itself.
    for (const auto& ptrSession : Sessions()) {
        ptrSession->Shutdown();
    }
    // Sources first: no frame comes once they are stopped.
    THubMap mapHubs;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        mapHubs = m_mapHubs;
    }
    // Stopped outside the lock, because a hub that reports a change of state meanwhile ends up in
    // UpdateDvrStates, which needs m_mtx.
    for (auto& tEntry : mapHubs) {
        tEntry.second->Stop();
    }
    // Sessions close after their BYE went out, or at their flush deadline.
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseFlushMs + 500);
    // The sessions remove themselves on the threads of m_tIo, so those must still be running here.
    // The wait ends as soon as the last one is gone, looked at every 10 ms, or half a second after
    // the flush time at the latest.
    while (SessionCount() > 0 && std::chrono::steady_clock::now() < tDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_ptrWork.reset();
    // Makes run() return without waiting for handlers that are still queued; what a slow session
    // had not sent by the deadline is given up.
    m_tIo.stop();
    for (std::thread& tThread : m_vecThreads) {
        tThread.join();
    }
    m_vecThreads.clear();
    // Comes after the joins, when no handler of m_tIo can hand the gate another check.
    m_ptrLogins->Stop();
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        // Sessions that missed the deadline are still in the map and lose the server's reference
        // here.
        m_mapSessions.clear();
        m_mapUnauth.clear();
        m_mapUnauthByAddr.clear();
        mapHubs.clear();
        m_mapHubs.clear();
    }
    // Destroyed only now that no thread runs m_tIo, since their handlers ran there.
    m_ptrStatus.reset();
    m_ptrWeb.reset();
    RELAY_LOG(LOG_INFO, "stopped");
}

// Closing makes a pending accept end with operation_aborted, which stops the chain in Accept. An
// acceptor that was never opened may be closed too, and the error-code form does not throw.
void CServer::CloseAcceptors()
{
    boost::system::error_code tIgnored;
    m_tAcceptor.close(tIgnored);
    m_tTlsAcceptor.close(tIgnored);
}

// Null while TLS is off. The lock is needed because a reload swaps the pointer; whoever holds the
// old context keeps it alive, so running connections are not affected.
TTlsContextPtr CServer::TlsContext() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_ptrTls;
}

// Keeps one accept pending per listener: the handler admits or refuses the connection and then
// calls Accept again for the next. The chain ends when the acceptor is closed. tAcceptor is
// captured by reference and must therefore be one of the server's own members.
void CServer::Accept(asio::ip::tcp::acceptor& tAcceptor, bool bTls)
{
    // Each new socket gets a strand as its executor, so that its handlers run one after the other
    // although several threads serve m_tIo.
    tAcceptor.async_accept(asio::make_strand(m_tIo), [this, &tAcceptor, bTls](const boost::system::error_code& tErr,
                                                                              asio::ip::tcp::socket tSocket) {
        if (tErr == asio::error::operation_aborted || !tAcceptor.is_open()) {
            return;
        }
        if (tErr) {
            // Out of descriptors or the like: wait a little instead of spinning.
            (bTls ? m_tTlsAcceptPause : m_tAcceptPause).Failed(tErr, [this, &tAcceptor, bTls] {
                // The listener may have been closed during the pause.
                if (tAcceptor.is_open()) {
                    Accept(tAcceptor, bTls);
                }
            });
            // Returns without the Accept at the end: the pause starts it again, and going on here
            // would leave two accept chains on one listener.
            return;
        }
        boost::system::error_code tPeerErr;
        const asio::ip::tcp::endpoint tPeer = tSocket.remote_endpoint(tPeerErr);
        // The client may be gone already, and then its address cannot be read. Such connections
        // all count under "?" and share one per-address bound.
        const std::string strAddr = tPeerErr ? std::string("?") : tPeer.address().to_string();
        std::shared_ptr<CSession> ptrSession;
        std::shared_ptr<CSession> ptrEvict;
        // Room for a connection that has yet to log in: below the session
        // limit, below the bound of all such connections and below that of
        // its address (both cut to the session limit).
        enum { ROOM, FULL, UNAUTH_ALL, UNAUTH_ADDR } eRoom = ROOM;
        uint32_t uLimit = 0;
        uint64_t uId;
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            const TLimitsConfig& tLimits = m_ptrConfig->tLimits;
            auto itAddr = m_mapUnauthByAddr.find(strAddr);
            // Counts the connections of this address that have not logged in; those that have are
            // in m_mapSessions only and do not weigh on the address.
            const uint32_t uFromAddr = itAddr != m_mapUnauthByAddr.end() ? itAddr->second : 0;
            // The session limit is tested first because nothing can make room under it, then the
            // address's own bound, and last the bound over all addresses, the only one where
            // another connection can give way.
            if (m_bStopping || m_mapSessions.size() >= tLimits.uMaxSessions) {
                eRoom = FULL;
                uLimit = tLimits.uMaxSessions;
            } else if (uFromAddr >= std::min(tLimits.uMaxUnauthenticatedPerAddress, tLimits.uMaxSessions)) {
                eRoom = UNAUTH_ADDR;
                uLimit = std::min(tLimits.uMaxUnauthenticatedPerAddress, tLimits.uMaxSessions);
            } else if (m_mapUnauth.size() >= std::min(tLimits.uMaxUnauthenticated, tLimits.uMaxSessions)) {
                // Full: the address with the most gives up its oldest, when it
                // holds more than this one would; else this one is refused.
                auto itTop = std::max_element(
                    m_mapUnauthByAddr.begin(), m_mapUnauthByAddr.end(),
                    [](const std::pair<const std::string, uint32_t>& a,
                       const std::pair<const std::string, uint32_t>& b) { return a.second < b.second; });
                // The margin of one keeps two addresses from pushing each other out in turn. If
                // this address holds 2 and the top one 3, the newcomer is refused; if the top one
                // holds 4, it gives one up and both end with 3. The top address can never be the
                // newcomer's own, as its count would have to exceed itself.
                if (itTop != m_mapUnauthByAddr.end() && itTop->second > uFromAddr + 1) {
                    const TUnauth* ptOldest = nullptr;
                    for (const auto& tEntry : m_mapUnauth) {
                        // Ids are handed out in rising order under this lock, so the smallest id
                        // is the oldest connection. The whole map is searched, but only when the
                        // bound is reached.
                        if (tEntry.second.strAddr == itTop->first &&
                            (ptOldest == nullptr || tEntry.second.uId < ptOldest->uId)) {
                            ptOldest = &tEntry.second;
                            ptrEvict = m_mapSessions[tEntry.first];
                        }
                    }
                    if (ptrEvict) {
                        ForgetUnauthLocked(ptrEvict.get());  // counted out now: its close follows
                    }
                }
                if (!ptrEvict) {
                    eRoom = UNAUTH_ALL;
                    uLimit = std::min(tLimits.uMaxUnauthenticated, tLimits.uMaxSessions);
                }
            }
            // Refused connections use up an id as well: ids are unique and rising but may have
            // gaps.
            uId = m_uNextSession++;
        }
        if (eRoom == ROOM) {
            // The session reads the configuration as it is made: outside the lock.
            ptrSession =
                std::make_shared<CSession>(*this, std::move(tSocket), bTls ? TlsContext() : TTlsContextPtr(), uId);
            std::lock_guard<std::mutex> tLock(m_mtx);
            // This reference keeps the session in the server's list until RemoveSession takes it
            // out. The entry in m_mapUnauth, the count of the address and the gauge are raised
            // together here and lowered together in ForgetUnauthLocked; change them only as a set.
            m_mapSessions[ptrSession.get()] = ptrSession;
            m_mapUnauth[ptrSession.get()] = TUnauth{strAddr, uId};
            m_mapUnauthByAddr[strAddr]++;
            m_tMetrics.uUnauthenticated++;
        }
        if (ptrEvict) {
            // Done after the lock is released, since closing a session leads to RemoveSession,
            // which takes m_mtx itself.
            m_tMetrics.uUnauthEvicted++;
            ptrEvict->Evict();
        }
        if (ptrSession) {
            // Counted before Start, because a session that ends right away is taken off the gauge
            // again in RemoveSession.
            m_tMetrics.uSessions++;
            m_tMetrics.uSessionsTotal++;
            ptrSession->Start();
        } else {
            const char* szWhy = "sessions, the limit";
            if (eRoom == FULL) {
                m_tMetrics.uSessionsRefused++;
            } else if (eRoom == UNAUTH_ALL) {
                m_tMetrics.auRefusedUnauth[0]++;
                szWhy = "connections that have not logged in, the limit";
            } else {
                m_tMetrics.auRefusedUnauth[1]++;
                szWhy = "connections from its address that have not logged in, the limit";
            }
            const auto tNow = std::chrono::steady_clock::now();
            // Refusals are all counted in the metrics above; only the log line is held back, so
            // that a burst of connections cannot fill the log.
            if (tNow - m_tLastRefusedLog > std::chrono::milliseconds(kRefusedLogIntervalMs)) {
                m_tLastRefusedLog = tNow;
                RELAY_LOG(LOG_WARN, "connection from %s refused: %u %s (logged at most every %u s)", strAddr.c_str(),
                          uLimit, szWhy, kRefusedLogIntervalMs / 1000);
            }
            boost::system::error_code tIgnored;
            tSocket.close(tIgnored);
        }
        Accept(tAcceptor, bTls);
    });
}

// The caller holds m_mtx. It is called at login, at an eviction and at removal, so one session may
// come here more than once: the first call does the work, later ones find no entry and return, and
// the gauge goes down just once.
void CServer::ForgetUnauthLocked(CSession* ptSession)
{
    auto it = m_mapUnauth.find(ptSession);
    if (it == m_mapUnauth.end()) {
        return;
    }
    auto itAddr = m_mapUnauthByAddr.find(it->second.strAddr);
    // An address is forgotten when its count reaches zero; otherwise the map would grow with each
    // address that ever connected. This has to come before the erase below, which destroys the
    // address string used for the lookup.
    if (itAddr != m_mapUnauthByAddr.end() && --itAddr->second == 0) {
        m_mapUnauthByAddr.erase(itAddr);
    }
    m_mapUnauth.erase(it);
    m_tMetrics.uUnauthenticated--;
}

// Gives freed heap memory back to the system some time after a session has ended. Sessions that
// end within the delay share one trim: the first sets the flag and arms the timer, the others see
// the flag set and return.
void CServer::ScheduleTrim()
{
    if (m_bTrimPending.exchange(true)) {
        return;
    }
    asio::post(m_tTrim.get_executor(), [this] {
        m_tTrim.expires_after(std::chrono::milliseconds(kTrimDelayMs));
        m_tTrim.async_wait([this](const boost::system::error_code& tErr) {
            // Cleared before the trim, so that a session ending while it runs can arm another one.
            // It is cleared after a cancelled wait as well.
            m_bTrimPending = false;
            if (!tErr) {
                // A glibc call that looks through the whole heap, which is why it is delayed and
                // shared instead of being made for each session.
                malloc_trim(0);
                m_tMetrics.uMemoryTrims++;
            }
        });
    });
}

// Frees the session's place under the bounds for connections that have not logged in; it still
// counts towards the session limit.
void CServer::SessionLoggedIn(CSession* ptSession)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    ForgetUnauthLocked(ptSession);
}

void CServer::RemoveSession(CSession* ptSession)
{
    // Declared before the lock guard and so destroyed after it: if this is the last reference, the
    // session's destructor runs without m_mtx held and may call back into the server.
    std::shared_ptr<CSession> ptrKeep;  // released after the lock
    ScheduleTrim();
    std::lock_guard<std::mutex> tLock(m_mtx);
    ForgetUnauthLocked(ptSession);
    auto it = m_mapSessions.find(ptSession);
    // A session that is no longer in the map, for example on a second call, leaves the gauge
    // alone.
    if (it != m_mapSessions.end()) {
        ptrKeep = it->second;
        m_mapSessions.erase(it);
        m_tMetrics.uSessions--;
    }
}

// Copies the references so that callers can loop without the lock; the sessions they call may come
// back into methods that take m_mtx. A session in the copy may have closed in the meantime but is
// still a valid object.
std::vector<std::shared_ptr<CSession>> CServer::Sessions() const
{
    std::vector<std::shared_ptr<CSession>> vec;
    std::lock_guard<std::mutex> tLock(m_mtx);
    vec.reserve(m_mapSessions.size());
    for (const auto& tEntry : m_mapSessions) {
        vec.push_back(tEntry.second);
    }
    return vec;
}

size_t CServer::SessionCount() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_mapSessions.size();
}

// Looks up the account, fills a check and hands it on; fnDone gets the result later, not
// necessarily on the caller's thread. A refused or failed login is reported through the same
// callback, so there is no return value to test.
void CServer::CheckLogin(const std::string& strAddress, const std::string& strUser, const std::string& strPassword,
                         std::function<void(ELoginResult)> fnDone)
{
    // ptAccount points into this snapshot, so the pointer has to be held for as long as the
    // account is used.
    const TRelayConfigPtr ptrConfig = Config();
    const TAccountConfig* ptAccount = ptrConfig->FindAccount(strUser);
    TLoginCheck tCheck;
    tCheck.strAddr = strAddress;
    tCheck.strUser = strUser;
    tCheck.strPassword = strPassword;
    // An unknown user costs the same check as a known one.
    tCheck.strHash = ptAccount != nullptr ? ptAccount->strPasswordHash : DummyHash();
    tCheck.bKnown = ptAccount != nullptr;
    // The address and the callback are captured by value because the caller's references may be
    // gone when the verdict comes.
    tCheck.fnDone = [this, strAddress, fnDone](const TLoginVerdict& tVerdict) {
        m_tMetrics.auLogins[tVerdict.eResult]++;
        if (tVerdict.bNowBlocked) {
            RELAY_LOG(LOG_WARN, "too many failed logins from %s: the address is refused for a while",
                      strAddress.c_str());
        }
        fnDone(tVerdict.eResult);
    };
    CheckPassword(std::move(tCheck));
}

// ---------------------------------------------------------------------------
// Streams

bool CServer::BuildHubs(const TRelayConfig& tConfig, THubMap& mapHubs, std::vector<TStreamHubPtr>& vecStarted,
                        std::string& strError)
{
    // Compares the configuration with the hubs that run now: a stream that did not change keeps
    // its hub, the others get a new one that is started here and noted in vecStarted. m_mapHubs
    // itself is left alone; the caller swaps the result in. At the first start the old map is
    // empty and each stream is new.
    THubMap mapOld;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        mapOld = m_mapHubs;
    }
    for (const TDvrConfig& tDvr : tConfig.vecDvrs) {
        if (!tDvr.ServedHere()) {
            continue;
        }
        for (const TChannelConfig& tChannel : tDvr.vecChannels) {
            // Pass 0 is the main stream and pass 1 the sub stream; each has its own hub and
            // source.
            for (int iStream = 0; iStream < 2; ++iStream) {
                const bool bSub = iStream == 1;
                if (!tChannel.bEnabled || !(bSub ? tChannel.bHasSub : tChannel.bHasMain)) {
                    continue;
                }
                TStreamKey tKey;
                tKey.strDvrId = tDvr.strId;
                tKey.uChannel = tChannel.uNumber;
                tKey.bSub = bSub;
                tKey.uChannelCode = tDvr.ChannelCode(tChannel.uNumber);
                const TSourceConfig& tSource = bSub ? tChannel.tSub : tChannel.tMain;
                auto itOld = mapOld.find(tKey.Name());
                // The name alone is not enough: the channel code and the source settings have to
                // match as well. A kept hub goes on reading without a break, so a reload that only
                // touches accounts does not interrupt the pictures.
                if (itOld != mapOld.end() && itOld->second->Key().uChannelCode == tKey.uChannelCode &&
                    SameSource(itOld->second->SourceConfig(), tSource)) {
                    mapHubs[tKey.Name()] = itOld->second;
                    continue;
                }
                auto ptrHub = std::make_shared<CStreamHub>(tKey, tSource);
                std::string strWhy;
                if (!ptrHub->Start(
                        m_tOptions.fnSourceFactory,
                        [this](CStreamHub& tHub, bool bOnline) { OnHubState(tHub, bOnline); }, strWhy)) {
                    strError = "source " + tKey.Name() + " (" + tSource.strKind + "): " + strWhy;
                    // One source that cannot start refuses the whole configuration. Only the hubs
                    // started in this call are stopped: the reused ones still serve the running
                    // configuration.
                    for (const TStreamHubPtr& ptrStarted : vecStarted) {
                        ptrStarted->Stop();
                    }
                    vecStarted.clear();
                    mapHubs.clear();
                    return false;
                }
                vecStarted.push_back(ptrHub);
                mapHubs[tKey.Name()] = ptrHub;
            }
        }
    }
    return true;
}

// A request for a sub stream that does not exist gets the main stream of the channel, so the
// caller has to look at the hub's own key to know which one it received. The reverse does not
// hold: without a main stream the result is null.
TStreamHubPtr CServer::FindHub(const std::string& strDvrId, uint32_t uChannel, bool bSub) const
{
    TStreamKey tKey;
    tKey.strDvrId = strDvrId;
    tKey.uChannel = uChannel;
    tKey.bSub = bSub;
    std::lock_guard<std::mutex> tLock(m_mtx);
    // The key's uChannelCode is not set here although BuildHubs sets it, so Name() must not come
    // to depend on it.
    auto it = m_mapHubs.find(tKey.Name());
    if (it == m_mapHubs.end() && bSub) {
        tKey.bSub = false;
        it = m_mapHubs.find(tKey.Name());
    }
    return it != m_mapHubs.end() ? it->second : TStreamHubPtr();
}

// The return value says whether the state is known, *pbOnline what it is. False means that the DVR
// is not read by this relay, and *pbOnline is then left as it was.
bool CServer::DvrOnline(const TDvrConfig& tDvr, bool* pbOnline) const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    auto it = m_mapDvrOnline.find(tDvr.strId);
    if (it == m_mapDvrOnline.end()) {
        return false;
    }
    *pbOnline = it->second;
    return true;
}

// The hub and its new state are ignored on purpose: whether a DVR is online depends on all its
// hubs, so they are all looked at again.
void CServer::OnHubState(CStreamHub&, bool) { UpdateDvrStates(true); }

// A DVR is online while at least one of its hubs is. With two sources, the loss of the first
// changes nothing and the loss of the second is reported. Changes are collected under the lock and
// sent out after it, because Sessions() locks m_mtx again.
void CServer::UpdateDvrStates(bool bNotify)
{
    struct TChange {
        std::string strId;
        uint32_t uNumber;
        bool bOnline;
    };
    std::vector<TChange> vecChanges;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (!m_ptrConfig) {
            return;
        }
        std::map<std::string, bool> mapNow;
        for (const TDvrConfig& tDvr : m_ptrConfig->vecDvrs) {
            if (!tDvr.ServedHere()) {
                continue;
            }
            bool bOnline = false;
            for (const auto& tEntry : m_mapHubs) {
                if (tEntry.second->Key().strDvrId == tDvr.strId && tEntry.second->IsOnline()) {
                    bOnline = true;
                }
            }
            mapNow[tDvr.strId] = bOnline;
            auto itOld = m_mapDvrOnline.find(tDvr.strId);
            // A DVR seen for the first time counts as having been offline, so one that starts
            // offline makes no message and one that starts online does.
            const bool bWas = itOld != m_mapDvrOnline.end() && itOld->second;
            if (bWas != bOnline) {
                vecChanges.push_back(TChange{tDvr.strId, tDvr.uNumber, bOnline});
            }
        }
        // The map is replaced as a whole, so DVRs that have left the configuration drop out
        // without being reported offline.
        m_mapDvrOnline.swap(mapNow);
    }
    for (const TChange& tChange : vecChanges) {
        RELAY_LOG(LOG_INFO, "DVR \"%s\" %s", Printable(tChange.strId).c_str(),
                  tChange.bOnline ? "online" : "offline: all its sources are down");
        if (!bNotify) {
            continue;
        }
        for (const auto& ptrSession : Sessions()) {
            ptrSession->PostDvrState(tChange.strId, tChange.uNumber, tChange.bOnline);
        }
    }
}

// Everything that can refuse the new configuration, the TLS files and the sources, comes first and
// leaves the running one untouched; after the swap no step returns a failure. m_mtxReload keeps
// two reloads apart for the whole time, while m_mtx is held only briefly so that clients are
// served meanwhile.
bool CServer::Reload(const TRelayConfigPtr& ptrConfig, std::string& strError)
{
    std::lock_guard<std::mutex> tReload(m_mtxReload);
    // The certificate and key are read again (a renewed pair takes effect
    // for new TLS sessions); a pair that cannot be used refuses the reload and
    // the running one stays.
    TTlsContextPtr ptrTls;
    if (ptrConfig->tTls.bEnabled) {
        ptrTls = MakeServerTlsContext(ptrConfig->tTls.strCertFile, ptrConfig->tTls.strKeyFile,
                                      ptrConfig->tTls.strTicketKeysFile, strError);
        if (!ptrTls) {
            m_tMetrics.uReloadFailures++;
            return false;
        }
    }
    THubMap mapHubs;
    std::vector<TStreamHubPtr> vecStarted;
    if (!BuildHubs(*ptrConfig, mapHubs, vecStarted, strError)) {
        m_tMetrics.uReloadFailures++;
        return false;
    }
    const TRelayConfigPtr ptrOld = Config();
    // These comparisons only produce warnings: the sockets stay as they were opened at the start.
    // An address given on the command line is left out, since its configured value is not in use
    // anyway.
    if (ptrOld->tTls.bEnabled != ptrConfig->tTls.bEnabled || ptrOld->bPlain != ptrConfig->bPlain ||
        (m_tOptions.strTlsListenOverride.empty() && (ptrOld->tTls.strListenHost != ptrConfig->tTls.strListenHost ||
                                                     ptrOld->tTls.wListenPort != ptrConfig->tTls.wListenPort))) {
        RELAY_LOG(LOG_WARN, "reload: the listeners ([tls], server.plain) change only with a restart");
    }
    const bool bListenMoved =
        m_tOptions.strListenOverride.empty() &&
        (ptrOld->strListenHost != ptrConfig->strListenHost || ptrOld->wListenPort != ptrConfig->wListenPort);
    const bool bStatusMoved =
        m_tOptions.strStatusOverride.empty() &&
        (ptrOld->strStatusHost != ptrConfig->strStatusHost || ptrOld->wStatusPort != ptrConfig->wStatusPort ||
         ptrOld->bStatusTls != ptrConfig->bStatusTls);
    if (bListenMoved || bStatusMoved || ptrOld->uThreads != ptrConfig->uThreads) {
        RELAY_LOG(LOG_WARN, "reload: listen addresses and threads change only with a restart");
    }
    std::vector<TStreamHubPtr> vecRetired;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        for (const auto& tEntry : m_mapHubs) {
            auto itNew = mapHubs.find(tEntry.first);
            // Compares the hub objects, not just the names: a stream whose source changed has the
            // same name in both maps but a new hub, and its old one has to be stopped.
            if (itNew == mapHubs.end() || itNew->second != tEntry.second) {
                vecRetired.push_back(tEntry.second);
            }
        }
        m_ptrConfig = ptrConfig;
        // Afterwards mapHubs holds the old hubs, which are released at the end of the function and
        // not under the lock.
        m_mapHubs.swap(mapHubs);
        // A context is only of use where the TLS listener was opened at the start; switching TLS
        // on takes a restart.
        if (ptrTls && m_tTlsAcceptor.is_open()) {
            m_ptrTls = ptrTls;
        }
    }
    ApplyLimits(*ptrConfig);
    ApplyAccounts(*ptrConfig);
    UpdateDvrStates(false);
    for (const auto& ptrSession : Sessions()) {
        ptrSession->PostConfigChanged(ptrConfig);
    }
    // Their sessions move to the new hubs on their own strands; an old hub
    // that no longer reads sends them nothing meanwhile.
    for (const TStreamHubPtr& ptrHub : vecRetired) {
        ptrHub->Stop();
    }
    // A DVR whose state differs under the new configuration is announced.
    UpdateDvrStates(true);
    m_tMetrics.uReloads++;
    RELAY_LOG(LOG_INFO, "configuration reloaded: %zu accounts, %zu DVRs, %zu streams started, %zu stopped",
              ptrConfig->vecAccounts.size(), ptrConfig->vecDvrs.size(), vecStarted.size(), vecRetired.size());
    return true;
}

// ---------------------------------------------------------------------------
// Status

std::string CServer::StatusText() const
{
    // Writes the Prometheus text format. The counters are read one by one without a common lock,
    // so values in one answer can be a moment apart.
    std::ostringstream tOut;
    const TMetrics& m = m_tMetrics;
    // For metrics with a single value, counters as well as gauges: szType says which. Metrics with
    // labels are written out by hand because their HELP and TYPE lines may appear only once for
    // several values.
    auto fnGauge = [&tOut](const char* szName, const char* szHelp, const char* szType, uint64_t uValue) {
        tOut << "# HELP " << szName << " " << szHelp << "\n# TYPE " << szName << " " << szType << "\n"
             << szName << " " << uValue << "\n";
    };
    fnGauge("kavra_relay_sessions", "Client connections now.", "gauge", m.uSessions.load());
    fnGauge("kavra_relay_sessions_logged_in", "Client connections logged in now.", "gauge", m.uSessionsLoggedIn.load());
    fnGauge("kavra_relay_sessions_accepted_total", "Client connections accepted.", "counter", m.uSessionsTotal.load());
    fnGauge("kavra_relay_sessions_refused_total", "Connections turned away at the session limit.", "counter",
            m.uSessionsRefused.load());
    fnGauge("kavra_relay_sessions_unauthenticated", "Client connections now that have not logged in.", "gauge",
            m.uUnauthenticated.load());
    tOut << "# HELP kavra_relay_sessions_refused_unauthenticated_total Connections turned away at a bound of those "
            "that have not logged in.\n"
            "# TYPE kavra_relay_sessions_refused_unauthenticated_total counter\n"
            "kavra_relay_sessions_refused_unauthenticated_total{bound=\"all\"} "
         << m.auRefusedUnauth[0].load()
         << "\n"
            "kavra_relay_sessions_refused_unauthenticated_total{bound=\"per_address\"} "
         << m.auRefusedUnauth[1].load() << "\n";
    fnGauge("kavra_relay_sessions_pushed_out_total",
            "Connections that had not logged in, closed to make room for one from an address with fewer.", "counter",
            m.uUnauthEvicted.load());
    fnGauge("kavra_relay_sessions_dropped_total", "Sessions closed for a fault of the client.", "counter",
            m.uSessionsDropped.load());
    fnGauge("kavra_relay_channels_watched", "Open channels over all sessions.", "gauge", m.uChannelsWatched.load());
    fnGauge("kavra_relay_control_bytes", "Bytes of replies and notices waiting over all clients.", "gauge",
            m.uControlBytes.load());
    fnGauge("kavra_relay_input_buffer_bytes", "Bytes of the sessions' input buffers.", "gauge", m.uInputBytes.load());
    fnGauge("kavra_relay_memory_trims_total", "Times freed memory was given back to the system after sessions ended.",
            "counter", m.uMemoryTrims.load());
    tOut << "# HELP kavra_relay_frame_requests_total \"FR_I\" requests: served (at once or when their interval "
            "ended), deferred to the end of the interval, merged into one deferred.\n"
            "# TYPE kavra_relay_frame_requests_total counter\n"
            "kavra_relay_frame_requests_total{result=\"served\"} "
         << m.uFrameRequestsServed.load() << "\nkavra_relay_frame_requests_total{result=\"deferred\"} "
         << m.uFrameRequestsDeferred.load() << "\nkavra_relay_frame_requests_total{result=\"merged\"} "
         << m.uFrameRequestsMerged.load() << "\n";
    fnGauge("kavra_relay_bytes_sent_total", "Bytes written to clients.", "counter", m.uBytesSent.load());
    fnGauge("kavra_relay_frames_sent_total", "Media frames written to clients.", "counter", m.uFramesSent.load());
    tOut << "# HELP kavra_relay_frames_dropped_total Media frames that did not reach a client, by reason.\n"
            "# TYPE kavra_relay_frames_dropped_total counter\n";
    // DROP_REASONS serves as the number of reasons, so each one gets a line, also while its count
    // is zero.
    for (int i = 0; i < DROP_REASONS; ++i) {
        tOut << "kavra_relay_frames_dropped_total{reason=\"" << DropReasonName(static_cast<EDropReason>(i))
             << "\"} " << m.auFramesDropped[i].load() << "\n";
    }
    tOut << "# HELP kavra_relay_logins_total Logins by result.\n# TYPE kavra_relay_logins_total counter\n";
    for (int i = 0; i < LOGIN_RESULTS; ++i) {
        tOut << "kavra_relay_logins_total{result=\"" << LoginResultName(static_cast<ELoginResult>(i)) << "\"} "
             << m.auLogins[i].load() << "\n";
    }
    tOut << "# HELP kavra_relay_accept_failures_total Failed accept calls (out of descriptors), by listener.\n"
            "# TYPE kavra_relay_accept_failures_total counter\n";
    for (int i = 0; i < LISTENERS; ++i) {
        tOut << "kavra_relay_accept_failures_total{listener=\"" << ListenerName(static_cast<EListener>(i)) << "\"} "
             << m.auAcceptFailures[i].load() << "\n";
    }
    fnGauge("kavra_relay_logins_pushed_out_total",
            "Busy answers to checks pushed out of a full queue by an address group with fewer waiting.", "counter",
            m.uLoginsPushedOut.load());
    fnGauge("kavra_relay_login_checks_waiting", "Password checks waiting for a thread.", "gauge",
            m_ptrLogins->Queued());
    fnGauge("kavra_relay_login_checks_running", "Password checks running.", "gauge", m_ptrLogins->Running());
    fnGauge("kavra_relay_login_checks_abandoned_total",
            "Password checks not made because their client had gone (timed out or closed while waiting).", "counter",
            m_ptrLogins->Abandoned());
    fnGauge("kavra_relay_hash_workers", "Password-check helper processes running.", "gauge",
            m_tHashWorkers.Workers());
    fnGauge("kavra_relay_hash_workers_started_total",
            "Password-check helper processes started (more than the running ones: some failed and were replaced).",
            "counter", m_tHashWorkers.Started());
    fnGauge("kavra_relay_hash_checks_in_process_total",
            "Password checks made in the relay's own threads because no helper process could be used.", "counter",
            m_tHashWorkers.InProcess());
    fnGauge("kavra_relay_login_refusal_floor_microseconds",
            "The least time a refused login takes (the slowest recent check).", "gauge",
            static_cast<uint64_t>(m_ptrLogins->RefusalFloor().count()));
    fnGauge("kavra_relay_weak_password_hashes", "Accounts whose password hash is below the minimum cost.", "gauge",
            m_uWeakHashes.load());
    fnGauge("kavra_relay_reloads_total", "Configurations reloaded.", "counter", m.uReloads.load());
    fnGauge("kavra_relay_reload_failures_total", "Reloads refused.", "counter", m.uReloadFailures.load());
    fnGauge("kavra_relay_tls_sessions_total", "TLS handshakes done.", "counter", m.uTlsSessions.load());
    fnGauge("kavra_relay_tls_resumed_total", "TLS handshakes that resumed a session.", "counter",
            m.uTlsResumed.load());
    fnGauge("kavra_relay_tls_handshake_failures_total", "TLS handshakes that failed.", "counter",
            m.uTlsHandshakeFailures.load());

    // Both maps are copied under the lock and read after it. The copy keeps the hubs alive if a
    // reload retires them meanwhile, and the hubs are asked for their state without holding up the
    // server.
    THubMap mapHubs;
    std::map<std::string, bool> mapDvrs;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        mapHubs = m_mapHubs;
        mapDvrs = m_mapDvrOnline;
    }
    tOut << "# HELP kavra_relay_dvr_online Whether a DVR read here has a source online.\n"
            "# TYPE kavra_relay_dvr_online gauge\n";
    for (const auto& tEntry : mapDvrs) {
        tOut << "kavra_relay_dvr_online{dvr=\"" << Label(tEntry.first) << "\"} " << (tEntry.second ? 1 : 0) << "\n";
    }
    tOut << "# HELP kavra_relay_source_online Whether a source delivers.\n# TYPE kavra_relay_source_online gauge\n";
    for (const auto& tEntry : mapHubs) {
        const TStreamKey& tKey = tEntry.second->Key();
        tOut << "kavra_relay_source_online{dvr=\"" << Label(tKey.strDvrId) << "\",channel=\"" << tKey.uChannel
             << "\",stream=\"" << (tKey.bSub ? "sub" : "main") << "\"} " << (tEntry.second->IsOnline() ? 1 : 0)
             << "\n";
    }
    tOut << "# HELP kavra_relay_source_watchers Clients watching a stream.\n# TYPE kavra_relay_source_watchers gauge\n";
    // A loop of its own for each metric instead of one for all: the format wants the lines of one
    // metric to stand together under their heading.
    for (const auto& tEntry : mapHubs) {
        const TStreamKey& tKey = tEntry.second->Key();
        tOut << "kavra_relay_source_watchers{dvr=\"" << Label(tKey.strDvrId) << "\",channel=\"" << tKey.uChannel
             << "\",stream=\"" << (tKey.bSub ? "sub" : "main") << "\"} " << tEntry.second->Subscribers() << "\n";
    }
    tOut << "# HELP kavra_relay_source_counter A source's own counters.\n"
            "# TYPE kavra_relay_source_counter counter\n";
    for (const auto& tEntry : mapHubs) {
        const TStreamKey& tKey = tEntry.second->Key();
        // Which counters there are depends on the source, so their names go into a label and not
        // into the metric's name.
        for (const auto& tCounter : tEntry.second->Counters()) {
            tOut << "kavra_relay_source_counter{dvr=\"" << Label(tKey.strDvrId) << "\",channel=\"" << tKey.uChannel
                 << "\",stream=\"" << (tKey.bSub ? "sub" : "main") << "\",name=\"" << Label(tCounter.first) << "\"} "
                 << tCounter.second << "\n";
        }
    }
    if (m_ptrWeb) {
        tOut << m_ptrWeb->StatusText();
    }
    // Held while the function runs, so the function must not call SetExtraStatus itself: that
    // would wait for this same lock.
    std::lock_guard<std::mutex> tLock(m_mtxExtra);
    if (m_fnExtraStatus) {
        tOut << m_fnExtraStatus();
    }
    return tOut.str();
}

// Waits for a status text that is using the old function, so once this returns the old one is no
// longer running and what it refers to may be destroyed. An empty function switches the extra text
// off.
void CServer::SetExtraStatus(std::function<std::string()> fnExtra)
{
    std::lock_guard<std::mutex> tLock(m_mtxExtra);
    m_fnExtraStatus = std::move(fnExtra);
}

}  // namespace Relay
}  // namespace Kavra

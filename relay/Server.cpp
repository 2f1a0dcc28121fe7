// SPDX-License-Identifier: Apache-2.0
#include "relay/Server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <sstream>

#include "relay/Log.h"
#include "relay/Session.h"
#include "relay/StatusHttp.h"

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

bool OpenAcceptor(asio::ip::tcp::acceptor& tAcceptor, const asio::ip::tcp::endpoint& tEndpoint, std::string& strError)
{
    boost::system::error_code tErr;
    tAcceptor.open(tEndpoint.protocol(), tErr);
    if (!tErr) {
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
    if (getrlimit(RLIMIT_NOFILE, &tLimit) == 0 && tLimit.rlim_cur < tLimit.rlim_max) {
        tLimit.rlim_cur = tLimit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &tLimit);
    }
}

}  // namespace

CServer::CServer(TServerOptions tOptions)
    : m_tOptions(std::move(tOptions)),
      m_tAcceptor(m_tIo),
      m_tTlsAcceptor(m_tIo),
      m_tAcceptRetry(m_tIo),
      m_tTlsAcceptRetry(m_tIo),
      m_tLimiter(kDefaultLoginFailures, kDefaultLoginFailureWindowS, kDefaultLoginBlockS)
{
}

CServer::~CServer() { Stop(); }

TRelayConfigPtr CServer::Config() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_ptrConfig;
}

uint16_t CServer::StatusPort() const { return m_ptrStatus ? m_ptrStatus->Port() : 0; }

std::string CServer::DummyHash() const { return m_strDummyHash; }

void CServer::ApplyLimits(const TRelayConfig& tConfig)
{
    m_tLimiter.SetLimits(tConfig.tLimits.uLoginFailures, tConfig.tLimits.uLoginFailureWindowS,
                         tConfig.tLimits.uLoginBlockS);
    m_uMaxPendingHash = tConfig.tLimits.uMaxPendingLogins;
    SetLogLevel(tConfig.eLogLevel);
}

bool CServer::Start(const TRelayConfigPtr& ptrConfig, std::string& strError)
{
    if (!InitCrypto()) {
        strError = "libsodium cannot start";
        return false;
    }
    RaiseFileLimit();
    ApplyLimits(*ptrConfig);
    m_strDummyHash = MakeDummyHash(ptrConfig->vecAccounts.empty() ? std::string()
                                                                   : ptrConfig->vecAccounts.front().strPasswordHash);
    std::string strHost = ptrConfig->strListenHost;
    uint16_t wPort = ptrConfig->wListenPort;
    if (!m_tOptions.strListenOverride.empty() && !ParseHostPort(m_tOptions.strListenOverride, strHost, wPort)) {
        strError = "--listen must be HOST:PORT";
        return false;
    }
    std::string strTlsHost = ptrConfig->tTls.strListenHost;
    uint16_t wTlsPort = ptrConfig->tTls.wListenPort;
    if (!m_tOptions.strTlsListenOverride.empty()) {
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
        m_ptrTls = MakeServerTlsContext(ptrConfig->tTls.strCertFile, ptrConfig->tTls.strKeyFile, strError);
        if (!m_ptrTls) {
            return false;
        }
    }
    asio::ip::tcp::endpoint tEndpoint;
    if (ptrConfig->bPlain) {
        if (!MakeEndpoint(strHost, wPort, tEndpoint, strError) || !OpenAcceptor(m_tAcceptor, tEndpoint, strError)) {
            return false;
        }
        m_wPort = m_tAcceptor.local_endpoint().port();
    }
    if (ptrConfig->tTls.bEnabled) {
        asio::ip::tcp::endpoint tTlsEndpoint;
        if (!MakeEndpoint(strTlsHost, wTlsPort, tTlsEndpoint, strError) ||
            !OpenAcceptor(m_tTlsAcceptor, tTlsEndpoint, strError)) {
            boost::system::error_code tIgnored;
            m_tAcceptor.close(tIgnored);
            return false;
        }
        m_wTlsPort = m_tTlsAcceptor.local_endpoint().port();
    }

    std::string strStatusHost = ptrConfig->strStatusHost;
    uint16_t wStatusPort = ptrConfig->wStatusPort;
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
        m_ptrStatus.reset(new CStatusHttp(m_tIo, *this));
        if (!MakeEndpoint(strStatusHost, wStatusPort, tStatus, strError) || !m_ptrStatus->Open(tStatus, strError)) {
            m_ptrStatus.reset();
            CloseAcceptors();
            return false;
        }
    }

    THubMap mapHubs;
    std::vector<TStreamHubPtr> vecStarted;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_ptrConfig = ptrConfig;
    }
    if (!BuildHubs(*ptrConfig, mapHubs, vecStarted, strError)) {
        m_ptrStatus.reset();
        CloseAcceptors();
        return false;
    }
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_mapHubs.swap(mapHubs);
    }
    UpdateDvrStates(false);

    m_ptrHashPool.reset(new asio::thread_pool(kHashThreads));
    m_ptrWork.reset(new asio::executor_work_guard<asio::io_context::executor_type>(m_tIo.get_executor()));
    unsigned uThreads = ptrConfig->uThreads;
    if (uThreads == 0) {
        uThreads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    }
    if (m_tAcceptor.is_open()) {
        Accept(m_tAcceptor, false);
    }
    if (m_tTlsAcceptor.is_open()) {
        Accept(m_tTlsAcceptor, true);
    }
    if (m_ptrStatus) {
        m_ptrStatus->Start();
    }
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
        RELAY_LOG(LOG_INFO, "status endpoint on %s:%u", strStatusHost.c_str(), m_ptrStatus->Port());
    }
    if (ptrConfig->bKeyIsDefault && ptrConfig->eRole != ROLE_STREAM) {
        RELAY_LOG(LOG_WARN, "no challenge key configured: the built-in default is used (set server.key, and the same "
                            "key in the applications)");
    }
    return true;
}

void CServer::Stop()
{
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (m_bStopping || m_vecThreads.empty()) {
            m_bStopping = true;
            return;
        }
        m_bStopping = true;
    }
    RELAY_LOG(LOG_INFO, "stopping");
    asio::post(m_tIo, [this] {
        CloseAcceptors();
        m_tAcceptRetry.cancel();
        m_tTlsAcceptRetry.cancel();
    });
    if (m_ptrStatus) {
        m_ptrStatus->Stop();
    }
    for (const auto& ptrSession : Sessions()) {
        ptrSession->Shutdown();
    }
    // Sources first: no frame comes once they are stopped.
    THubMap mapHubs;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        mapHubs = m_mapHubs;
    }
    for (auto& tEntry : mapHubs) {
        tEntry.second->Stop();
    }
    // Sessions close after their BYE went out, or at their flush deadline.
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseFlushMs + 500);
    while (SessionCount() > 0 && std::chrono::steady_clock::now() < tDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_ptrWork.reset();
    m_tIo.stop();
    for (std::thread& tThread : m_vecThreads) {
        tThread.join();
    }
    m_vecThreads.clear();
    if (m_ptrHashPool) {
        m_ptrHashPool->join();
    }
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_mapSessions.clear();
        mapHubs.clear();
        m_mapHubs.clear();
    }
    m_ptrStatus.reset();
    RELAY_LOG(LOG_INFO, "stopped");
}

void CServer::CloseAcceptors()
{
    boost::system::error_code tIgnored;
    m_tAcceptor.close(tIgnored);
    m_tTlsAcceptor.close(tIgnored);
}

TTlsContextPtr CServer::TlsContext() const
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    return m_ptrTls;
}

void CServer::Accept(asio::ip::tcp::acceptor& tAcceptor, bool bTls)
{
    tAcceptor.async_accept(asio::make_strand(m_tIo), [this, &tAcceptor, bTls](const boost::system::error_code& tErr,
                                                                              asio::ip::tcp::socket tSocket) {
        if (tErr == asio::error::operation_aborted || !tAcceptor.is_open()) {
            return;
        }
        if (tErr) {
            // Out of descriptors or the like: wait a little instead of spinning.
            RELAY_LOG(LOG_WARN, "accept failed: %s", tErr.message().c_str());
            asio::steady_timer& tRetry = bTls ? m_tTlsAcceptRetry : m_tAcceptRetry;
            tRetry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
            tRetry.async_wait([this, &tAcceptor, bTls](const boost::system::error_code& tWaitErr) {
                if (!tWaitErr && tAcceptor.is_open()) {
                    Accept(tAcceptor, bTls);
                }
            });
            return;
        }
        std::shared_ptr<CSession> ptrSession;
        bool bRoom;
        uint64_t uId;
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            bRoom = !m_bStopping && m_mapSessions.size() < m_ptrConfig->tLimits.uMaxSessions;
            uId = m_uNextSession++;
        }
        if (bRoom) {
            // The session reads the configuration as it is made: outside the lock.
            ptrSession =
                std::make_shared<CSession>(*this, std::move(tSocket), bTls ? TlsContext() : TTlsContextPtr(), uId);
            std::lock_guard<std::mutex> tLock(m_mtx);
            m_mapSessions[ptrSession.get()] = ptrSession;
        }
        if (ptrSession) {
            m_tMetrics.uSessions++;
            m_tMetrics.uSessionsTotal++;
            ptrSession->Start();
        } else {
            m_tMetrics.uSessionsRefused++;
            const auto tNow = std::chrono::steady_clock::now();
            if (tNow - m_tLastRefusedLog > std::chrono::milliseconds(kRefusedLogIntervalMs)) {
                m_tLastRefusedLog = tNow;
                RELAY_LOG(LOG_WARN, "connection refused: %u sessions, the limit",
                          Config()->tLimits.uMaxSessions);
            }
            boost::system::error_code tIgnored;
            tSocket.close(tIgnored);
        }
        Accept(tAcceptor, bTls);
    });
}

void CServer::RemoveSession(CSession* ptSession)
{
    std::shared_ptr<CSession> ptrKeep;  // released after the lock
    std::lock_guard<std::mutex> tLock(m_mtx);
    auto it = m_mapSessions.find(ptSession);
    if (it != m_mapSessions.end()) {
        ptrKeep = it->second;
        m_mapSessions.erase(it);
        m_tMetrics.uSessions--;
    }
}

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

bool CServer::PostHashWork(std::function<void()> fnWork)
{
    if (++m_iPendingHash > static_cast<int>(m_uMaxPendingHash.load()) || !m_ptrHashPool) {
        --m_iPendingHash;
        return false;
    }
    asio::post(*m_ptrHashPool, std::move(fnWork));
    return true;
}

// ---------------------------------------------------------------------------
// Streams

bool CServer::BuildHubs(const TRelayConfig& tConfig, THubMap& mapHubs, std::vector<TStreamHubPtr>& vecStarted,
                        std::string& strError)
{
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

TStreamHubPtr CServer::FindHub(const std::string& strDvrId, uint32_t uChannel, bool bSub) const
{
    TStreamKey tKey;
    tKey.strDvrId = strDvrId;
    tKey.uChannel = uChannel;
    tKey.bSub = bSub;
    std::lock_guard<std::mutex> tLock(m_mtx);
    auto it = m_mapHubs.find(tKey.Name());
    if (it == m_mapHubs.end() && bSub) {
        tKey.bSub = false;
        it = m_mapHubs.find(tKey.Name());
    }
    return it != m_mapHubs.end() ? it->second : TStreamHubPtr();
}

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

void CServer::OnHubState(CStreamHub&, bool) { UpdateDvrStates(true); }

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
            const bool bWas = itOld != m_mapDvrOnline.end() && itOld->second;
            if (bWas != bOnline) {
                vecChanges.push_back(TChange{tDvr.strId, tDvr.uNumber, bOnline});
            }
        }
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

bool CServer::Reload(const TRelayConfigPtr& ptrConfig, std::string& strError)
{
    std::lock_guard<std::mutex> tReload(m_mtxReload);
    // The certificate and key are read again (a renewed pair takes effect
    // for new TLS sessions); a pair that cannot be used refuses the reload and
    // the running one stays.
    TTlsContextPtr ptrTls;
    if (ptrConfig->tTls.bEnabled) {
        ptrTls = MakeServerTlsContext(ptrConfig->tTls.strCertFile, ptrConfig->tTls.strKeyFile, strError);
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
        (ptrOld->strStatusHost != ptrConfig->strStatusHost || ptrOld->wStatusPort != ptrConfig->wStatusPort);
    if (bListenMoved || bStatusMoved || ptrOld->uThreads != ptrConfig->uThreads) {
        RELAY_LOG(LOG_WARN, "reload: listen addresses and threads change only with a restart");
    }
    std::vector<TStreamHubPtr> vecRetired;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        for (const auto& tEntry : m_mapHubs) {
            auto itNew = mapHubs.find(tEntry.first);
            if (itNew == mapHubs.end() || itNew->second != tEntry.second) {
                vecRetired.push_back(tEntry.second);
            }
        }
        m_ptrConfig = ptrConfig;
        m_mapHubs.swap(mapHubs);
        if (ptrTls && m_tTlsAcceptor.is_open()) {
            m_ptrTls = ptrTls;
        }
    }
    ApplyLimits(*ptrConfig);
    if (!ptrConfig->vecAccounts.empty()) {
        m_strDummyHash = MakeDummyHash(ptrConfig->vecAccounts.front().strPasswordHash);
    }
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
    std::ostringstream tOut;
    const TMetrics& m = m_tMetrics;
    auto fnGauge = [&tOut](const char* szName, const char* szHelp, const char* szType, uint64_t uValue) {
        tOut << "# HELP " << szName << " " << szHelp << "\n# TYPE " << szName << " " << szType << "\n"
             << szName << " " << uValue << "\n";
    };
    fnGauge("kavra_relay_sessions", "Client connections now.", "gauge", m.uSessions.load());
    fnGauge("kavra_relay_sessions_logged_in", "Client connections logged in now.", "gauge", m.uSessionsLoggedIn.load());
    fnGauge("kavra_relay_sessions_accepted_total", "Client connections accepted.", "counter", m.uSessionsTotal.load());
    fnGauge("kavra_relay_sessions_refused_total", "Connections turned away at the session limit.", "counter",
            m.uSessionsRefused.load());
    fnGauge("kavra_relay_sessions_dropped_total", "Sessions closed for a fault of the client.", "counter",
            m.uSessionsDropped.load());
    fnGauge("kavra_relay_channels_watched", "Open channels over all sessions.", "gauge", m.uChannelsWatched.load());
    fnGauge("kavra_relay_bytes_sent_total", "Bytes written to clients.", "counter", m.uBytesSent.load());
    fnGauge("kavra_relay_frames_sent_total", "Media frames written to clients.", "counter", m.uFramesSent.load());
    tOut << "# HELP kavra_relay_frames_dropped_total Media frames that did not reach a client, by reason.\n"
            "# TYPE kavra_relay_frames_dropped_total counter\n";
    for (int i = 0; i < DROP_REASONS; ++i) {
        tOut << "kavra_relay_frames_dropped_total{reason=\"" << DropReasonName(static_cast<EDropReason>(i))
             << "\"} " << m.auFramesDropped[i].load() << "\n";
    }
    tOut << "# HELP kavra_relay_logins_total Logins by result.\n# TYPE kavra_relay_logins_total counter\n";
    for (int i = 0; i < LOGIN_RESULTS; ++i) {
        tOut << "kavra_relay_logins_total{result=\"" << LoginResultName(static_cast<ELoginResult>(i)) << "\"} "
             << m.auLogins[i].load() << "\n";
    }
    fnGauge("kavra_relay_reloads_total", "Configurations reloaded.", "counter", m.uReloads.load());
    fnGauge("kavra_relay_reload_failures_total", "Reloads refused.", "counter", m.uReloadFailures.load());
    fnGauge("kavra_relay_tls_sessions_total", "TLS handshakes done.", "counter", m.uTlsSessions.load());
    fnGauge("kavra_relay_tls_resumed_total", "TLS handshakes that resumed a session.", "counter",
            m.uTlsResumed.load());
    fnGauge("kavra_relay_tls_handshake_failures_total", "TLS handshakes that failed.", "counter",
            m.uTlsHandshakeFailures.load());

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
    for (const auto& tEntry : mapHubs) {
        const TStreamKey& tKey = tEntry.second->Key();
        tOut << "kavra_relay_source_watchers{dvr=\"" << Label(tKey.strDvrId) << "\",channel=\"" << tKey.uChannel
             << "\",stream=\"" << (tKey.bSub ? "sub" : "main") << "\"} " << tEntry.second->Subscribers() << "\n";
    }
    tOut << "# HELP kavra_relay_source_counter A source's own counters.\n"
            "# TYPE kavra_relay_source_counter counter\n";
    for (const auto& tEntry : mapHubs) {
        const TStreamKey& tKey = tEntry.second->Key();
        for (const auto& tCounter : tEntry.second->Counters()) {
            tOut << "kavra_relay_source_counter{dvr=\"" << Label(tKey.strDvrId) << "\",channel=\"" << tKey.uChannel
                 << "\",stream=\"" << (tKey.bSub ? "sub" : "main") << "\",name=\"" << Label(tCounter.first) << "\"} "
                 << tCounter.second << "\n";
        }
    }
    return tOut.str();
}

}  // namespace Relay
}  // namespace Kavra

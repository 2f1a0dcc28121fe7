/* SPDX-License-Identifier: Apache-2.0 */
// The relay's web view: HTTP and WebSocket on the [web] listener (Boost.Beast).
// A login form that checks the account through the relay's own login check,
// a signed session cookie, the wall of the account's channels, a page per
// channel, the page's script and style, and /live/CHANNEL: a WebSocket that
// carries the channel as fragmented MP4 (relay/web/Fmp4Muxer.h), muxed once
// per stream and shared by every browser that watches it. A browser that
// cannot keep up loses whole groups of pictures, as a protocol client does.
//
// Every bound is a named constant below (docs/relay.md, "Web view").
#ifndef KAVRA_RELAY_WEB_WEBSERVER_H
#define KAVRA_RELAY_WEB_WEBSERVER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/Config.h"
#include "relay/Metrics.h"
#include "relay/StreamHub.h"
#include "relay/Tls.h"

namespace Kavra {
namespace Relay {

// The longest user name and password the form takes: what a protocol login
// can carry (the message head's fields), so that both reach the same accounts.
constexpr size_t kMaxWebCredentialBytes = 51;
// HTTP request headers (request line included) and body.
constexpr size_t kMaxWebHeaderBytes = 8192;
constexpr size_t kMaxWebBodyBytes = 4096;
// A request must arrive whole within this time; an idle kept-alive
// connection is closed after it too.
constexpr uint32_t kWebRequestTimeoutMs = 10000;
// HTTP connections and WebSockets at once, over all addresses.
constexpr size_t kMaxWebConnections = 4096;
// HTTP connections of one address at once (a connection that became a
// WebSocket counts under max_sockets_per_address instead); a browser opens
// about six. More are closed at once.
constexpr size_t kMaxWebHttpPerAddress = 32;
// The largest WebSocket message a browser may send (it sends none; this
// bounds what is read).
constexpr size_t kMaxWebSocketMessageBytes = 1024;
// The WebSocket handshake's time; a socket from which nothing came (not even
// the answer to the relay's ping, sent at half of it) for the idle time is
// closed.
constexpr uint32_t kWebSocketHandshakeMs = 10000;
constexpr uint32_t kWebSocketIdleMs = 20000;
// Initialisation segments and notices waiting for one browser; a browser that
// lets more pile up is not reading and is closed.
constexpr size_t kMaxWebControlBytes = 4u * 1024u * 1024u;
// How often the web view checks its sockets: write stalls, grants after a
// reload, streams whose source was replaced.
constexpr uint32_t kWebTickMs = 500;
// Page files read at start (web.js, web.css): at most this large each.
constexpr size_t kMaxWebFileBytes = 256u * 1024u;

// What the web view needs of the relay.
class IWebHost {
public:
    virtual ~IWebHost() = default;
    virtual TRelayConfigPtr Config() const = 0;
    virtual TStreamHubPtr FindHub(const std::string& strDvrId, uint32_t uChannel, bool bSub) const = 0;
    // The relay's login check (CServer::CheckLogin): fnDone runs once, on
    // an io thread, with the verdict (LOGIN_BUSY when too many checks wait).
    virtual void CheckLogin(const std::string& strAddress, const std::string& strUser, const std::string& strPassword,
                            std::function<void(ELoginResult)> fnDone) = 0;
    virtual TMetrics& Metrics() = 0;
    // The relay's current TLS certificate and key (null without [tls]).
    virtual TTlsContextPtr TlsContext() const = 0;
};

class CWebShared;

class CWebServer {
public:
    CWebServer(IWebHost& tHost, boost::asio::io_context& tIo);
    ~CWebServer();
    CWebServer(const CWebServer&) = delete;
    CWebServer& operator=(const CWebServer&) = delete;

    // Reads the key and the page files and opens the listener. False with
    // strError.
    bool Open(const TWebConfig& tConfig, const boost::asio::ip::tcp::endpoint& tEndpoint, std::string& strError);
    void Start();
    // Closes the listener and every connection.
    void Stop();
    uint16_t Port() const { return m_wPort; }
    // The web view's series for the status endpoint (Prometheus text).
    std::string StatusText() const;

private:
    void Accept();

    boost::asio::io_context& m_tIo;
    boost::asio::ip::tcp::acceptor m_tAcceptor;
    std::shared_ptr<CWebShared> m_ptrShared;
    std::shared_ptr<std::function<void()>> m_ptrTick;  // the tick's next round
    uint16_t m_wPort = 0;
};

// A form field of an application/x-www-form-urlencoded body, decoded; false
// when absent or malformed.
bool FormField(const std::string& strBody, const std::string& strName, std::string* pstrValue);
// Text for HTML (&, <, >, ", ').
std::string HtmlEscape(const std::string& strText);

}  // namespace Relay
}  // namespace Kavra

#endif

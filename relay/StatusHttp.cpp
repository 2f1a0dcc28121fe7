// SPDX-License-Identifier: Apache-2.0
#include "relay/StatusHttp.h"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "relay/Limits.h"
#include "relay/Log.h"

namespace Kavra {
namespace Relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The byte stream of a connection: the socket, or TLS over it.
asio::ip::tcp::socket& Lowest(asio::ip::tcp::socket& tSocket) { return tSocket; }
asio::ip::tcp::socket& Lowest(asio::ssl::stream<asio::ip::tcp::socket>& tStream) { return tStream.next_layer(); }

// One request, one answer, then close; over TLS the handshake comes first,
// under the same time limit.
template <typename Stream>
class CStatusConnection : public std::enable_shared_from_this<CStatusConnection<Stream>> {
public:
    template <typename... Args>
    CStatusConnection(const IStatusSource& tSource, std::shared_ptr<std::atomic<size_t>> ptrCount,
                      TTlsContextPtr ptrTls, Args&&... tArgs)
        : m_tSource(tSource),
          m_ptrTls(std::move(ptrTls)),
          m_tStream(std::forward<Args>(tArgs)...),
          m_tTimer(Lowest(m_tStream).get_executor()),
          m_ptrCount(std::move(ptrCount))
    {
        ++*m_ptrCount;
    }
    ~CStatusConnection() { --*m_ptrCount; }

    void Start()
    {
        auto ptrSelf = this->shared_from_this();
        m_tTimer.expires_after(std::chrono::milliseconds(kStatusTimeoutMs));
        m_tTimer.async_wait([this, ptrSelf](const boost::system::error_code& tErr) {
            if (!tErr) {
                boost::system::error_code tIgnored;
                Lowest(m_tStream).close(tIgnored);
            }
        });
        Handshake(m_tStream);
    }

private:
    void Handshake(asio::ip::tcp::socket&) { Read(); }
    void Handshake(asio::ssl::stream<asio::ip::tcp::socket>& tStream)
    {
        auto ptrSelf = this->shared_from_this();
        tStream.async_handshake(asio::ssl::stream_base::server, [this, ptrSelf](const boost::system::error_code& tErr) {
            if (tErr) {
                Finish();
                return;
            }
            Read();
        });
    }
    void Read()
    {
        auto ptrSelf = this->shared_from_this();
        m_tParser.header_limit(static_cast<uint32_t>(kMaxStatusRequestBytes));
        m_tParser.body_limit(0);
        http::async_read(m_tStream, m_tBuffer, m_tParser,
                         [this, ptrSelf](const boost::system::error_code& tErr, size_t) { OnRequest(tErr); });
    }
    void OnRequest(const boost::system::error_code& tErr)
    {
        if (tErr) {
            Finish();
            return;
        }
        const auto& tRequest = m_tParser.get();
        m_tResponse.version(tRequest.version());
        m_tResponse.keep_alive(false);
        m_tResponse.set(http::field::server, "kavra-relay");
        const std::string strTarget(tRequest.target());
        if (tRequest.method() != http::verb::get && tRequest.method() != http::verb::head) {
            m_tResponse.result(http::status::method_not_allowed);
            m_tResponse.set(http::field::content_type, "text/plain");
            m_tResponse.body() = "only GET\n";
        } else if (strTarget == "/metrics" || strTarget == "/") {
            m_tResponse.result(http::status::ok);
            m_tResponse.set(http::field::content_type, "text/plain; version=0.0.4");
            if (tRequest.method() == http::verb::get) {
                m_tResponse.body() = m_tSource.StatusText();
            }
        } else {
            m_tResponse.result(http::status::not_found);
            m_tResponse.set(http::field::content_type, "text/plain");
            m_tResponse.body() = "see /metrics\n";
        }
        m_tResponse.prepare_payload();
        auto ptrSelf = this->shared_from_this();
        http::async_write(m_tStream, m_tResponse,
                          [this, ptrSelf](const boost::system::error_code&, size_t) { Finish(); });
    }

    // The answer is sent whole before this (a closing TLS alert would add a
    // round trip for nothing: the answer's length is in its head).
    void Finish()
    {
        boost::system::error_code tIgnored;
        Lowest(m_tStream).shutdown(asio::ip::tcp::socket::shutdown_both, tIgnored);
        Lowest(m_tStream).close(tIgnored);
        m_tTimer.cancel();
    }

    const IStatusSource& m_tSource;
    TTlsContextPtr m_ptrTls;  // outlives the TLS stream
    Stream m_tStream;
    // Built from the socket's executor, so it must be declared after m_tSocket.
    asio::steady_timer m_tTimer;
    std::shared_ptr<std::atomic<size_t>> m_ptrCount;  // outlives the endpoint if need be
    boost::beast::flat_buffer m_tBuffer{kMaxStatusRequestBytes};
    http::request_parser<http::empty_body> m_tParser;
    http::response<http::string_body> m_tResponse;
};

}  // namespace

CStatusHttp::CStatusHttp(asio::io_context& tIo, const IStatusSource& tSource, std::atomic<uint64_t>& uAcceptFailures,
                         TTlsSource fnTls)
    : m_tIo(tIo), m_tSource(tSource), m_fnTls(std::move(fnTls)), m_tAcceptor(tIo), m_tPause(tIo, "status endpoint", uAcceptFailures)
{
}

CStatusHttp::~CStatusHttp()
{
    boost::system::error_code tIgnored;
    m_tAcceptor.close(tIgnored);
}

// Each step runs only if those before it succeeded, so strError reports the first failure.
bool CStatusHttp::Open(const asio::ip::tcp::endpoint& tEndpoint, std::string& strError)
{
    boost::system::error_code tErr;
    m_tAcceptor.open(tEndpoint.protocol(), tErr);
    if (!tErr) {
        m_tAcceptor.set_option(asio::socket_base::reuse_address(true), tErr);
    }
    if (!tErr) {
        m_tAcceptor.bind(tEndpoint, tErr);
    }
    if (!tErr) {
        m_tAcceptor.listen(asio::socket_base::max_listen_connections, tErr);
    }
    if (tErr) {
        strError = "status endpoint: cannot listen: " + tErr.message();
        return false;
    }
    // Read back from the socket, so that binding to port 0 yields the port the system chose.
    m_wPort = m_tAcceptor.local_endpoint().port();
    return true;
}

void CStatusHttp::Start()
{
    asio::post(m_tAcceptor.get_executor(), [this] { Accept(); });
}

void CStatusHttp::Stop()
{
    asio::post(m_tAcceptor.get_executor(), [this] {
        boost::system::error_code tIgnored;
        m_tAcceptor.close(tIgnored);
        m_tPause.Cancel();
    });
}

void CStatusHttp::Accept()
{
    m_tAcceptor.async_accept(asio::make_strand(m_tIo), [this](const boost::system::error_code& tErr,
                                                                      asio::ip::tcp::socket tSocket) {
        if (tErr == asio::error::operation_aborted || !m_tAcceptor.is_open()) {
            return;
        }
        if (tErr) {
            // Out of descriptors: the connection stays in the backlog, so an
            // immediate retry would fail at once, again and again.
            m_tPause.Failed(tErr, [this] { Accept(); });
            return;
        }
        TTlsContextPtr ptrTls = m_fnTls ? m_fnTls() : TTlsContextPtr();
        if (m_ptrConnections->load() >= kMaxStatusConnections || (m_fnTls && !ptrTls)) {
            boost::system::error_code tIgnored;
            tSocket.close(tIgnored);
        } else if (ptrTls) {
            asio::ssl::context& tContext = *ptrTls;
            std::make_shared<CStatusConnection<asio::ssl::stream<asio::ip::tcp::socket>>>(
                m_tSource, m_ptrConnections, std::move(ptrTls), std::move(tSocket), tContext)
                ->Start();
        } else {
            std::make_shared<CStatusConnection<asio::ip::tcp::socket>>(m_tSource, m_ptrConnections, TTlsContextPtr(),
                                                                       std::move(tSocket))
                ->Start();
        }
        Accept();
    });
}

}  // namespace Relay
}  // namespace Kavra

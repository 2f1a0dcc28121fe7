/* SPDX-License-Identifier: Apache-2.0 */
// The status endpoint: HTTP on a port of its own, answering GET /metrics (and
// GET /) with the relay's counters in the Prometheus text format, over HTTPS
// with the relay's TLS certificate when asked ([status] tls). Runs on the
// server's io_context; bounded in connections, request size and time. It gets
// the io_context and the text to serve, not the server.
#ifndef KAVRA_RELAY_STATUSHTTP_H
#define KAVRA_RELAY_STATUSHTTP_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/AcceptPause.h"
#include "relay/Tls.h"

namespace Kavra {
namespace Relay {

// What the endpoint serves. Called on a thread of the io_context.
class IStatusSource {
public:
    // The relay's counters in the Prometheus text format.
    virtual std::string StatusText() const = 0;

protected:
    ~IStatusSource() = default;
};

class CStatusHttp {
public:
    // The current TLS context of the relay (it changes when the certificate
    // is reloaded); called for each connection.
    typedef std::function<TTlsContextPtr()> TTlsSource;
    // uAcceptFailures counts the accept calls that fail. fnTls empty: plain
    // HTTP.
    CStatusHttp(boost::asio::io_context& tIo, const IStatusSource& tSource, std::atomic<uint64_t>& uAcceptFailures,
                TTlsSource fnTls = TTlsSource());
    ~CStatusHttp();
    bool Open(const boost::asio::ip::tcp::endpoint& tEndpoint, std::string& strError);
    void Start();
    void Stop();
    uint16_t Port() const { return m_wPort; }

private:
    void Accept();

    boost::asio::io_context& m_tIo;
    const IStatusSource& m_tSource;
    TTlsSource m_fnTls;
    boost::asio::ip::tcp::acceptor m_tAcceptor;
    CAcceptPause m_tPause;  // after a failed accept
    uint16_t m_wPort = 0;
    std::shared_ptr<std::atomic<size_t>> m_ptrConnections = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace Relay
}  // namespace Kavra

#endif

// The status endpoint: HTTP on a port of its own, answering GET /metrics (and
// GET /) with the relay's counters in the Prometheus text format. Runs on the
// server's io_context; bounded in connections, request size and time.
#ifndef KAVRA_RELAY_STATUSHTTP_H
#define KAVRA_RELAY_STATUSHTTP_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "relay/AcceptPause.h"

namespace Kavra {
namespace Relay {

class CServer;

class CStatusHttp {
public:
    explicit CStatusHttp(CServer& tServer);
    ~CStatusHttp();
    bool Open(const boost::asio::ip::tcp::endpoint& tEndpoint, std::string& strError);
    void Start();
    void Stop();
    uint16_t Port() const { return m_wPort; }

private:
    void Accept();

    CServer& m_tServer;
    boost::asio::ip::tcp::acceptor m_tAcceptor;
    CAcceptPause m_tPause;  // after a failed accept
    uint16_t m_wPort = 0;
    std::shared_ptr<std::atomic<size_t>> m_ptrConnections = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace Relay
}  // namespace Kavra

#endif

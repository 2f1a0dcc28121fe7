/* SPDX-License-Identifier: Apache-2.0 */
// One TCP connection of a connection handle, from the attempt to its end
// (CLink): name look-up, connect, the HELLO exchange, the framed traffic
// with heartbeats, and the back-off wait before the handle's next attempt.
// A link speaks the framing (proto/wire); what outlives it is its
// connection's (tervo/src/Connection.h), which it reaches only through the
// connection's named pieces for its link.
//
// Threads: every handler of a link runs on its connection's I/O thread;
// KickWrite is posted there from any thread.
#ifndef TERVO_SRC_LINK_H
#define TERVO_SRC_LINK_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "proto/wire/WireFormat.h"
#include "tervo/src/Asio.h"
#include "tervo/src/Connection.h"
#include "tervo/src/Tls.h"
#include "tervo/src/Transport.h"

namespace Tervo {

class CLink : public std::enable_shared_from_this<CLink> {
public:
    CLink(const std::shared_ptr<CConnection>& ptConn, boost::asio::io_context& tCtx);
    ~CLink();

    void Start();
    // Closes everything without events or retry (Close, Stop).
    void Shutdown();
    // Takes pending frames and writes them; any thread posts it, it runs on
    // the I/O thread.
    void KickWrite();
    // After the link ended: waits, then starts the connection's next attempt.
    void ScheduleRetry(uint32_t uDelayMs);

    boost::asio::io_context& Context() { return m_tCtx; }

private:
    // S_TLS: the TLS handshake (TLS connections only), before the HELLO
    // exchange of S_HANDSHAKE.
    enum EState { S_CONNECTING, S_TLS, S_HANDSHAKE, S_UP, S_DEAD };

    void OnResolved(const boost::system::error_code& tErr, const boost::asio::ip::tcp::resolver::results_type& tResults);
    void ConnectTo(const std::vector<boost::asio::ip::tcp::endpoint>& vEndpoints);
    void OnConnected(const boost::system::error_code& tErr);
    void OnTlsHandshake(const boost::system::error_code& tErr);
    // Sends our HELLO and waits for the peer's.
    void BeginHello();
    void ArmDeadline(uint32_t uMs);
    void StartRead();
    void OnRead(const boost::system::error_code& tErr, size_t uBytes);
    // False when the link ended while processing.
    bool ProcessFrames();
    bool OnHello(const Wire::TFrame& tFrame);
    void Deliver(const Wire::TFrame& tFrame, const TRouteTable* ptRoutes);
    // Room for the frame that starts at m_uStart (uNeeded bytes in all).
    bool MakeRoom(size_t uNeeded);
    void WriteSome();
    void OnWrite(const boost::system::error_code& tErr, size_t uBytes);
    uint32_t TickMs() const;
    void ArmTick();
    void OnTick();
    void SendBye(uint32_t uReason, uint32_t uDetail);
    void Fail(CConnection::EEnd eEnd, const char* szWhy);
    void CloseSocket();
    void FlushCounters();

    std::shared_ptr<CConnection> m_ptConn;
    CTervoShared& m_tShared;
    boost::asio::io_context& m_tCtx;
    boost::asio::ip::tcp::socket m_tSocket;
#if TERVO_HAVE_TLS
    std::unique_ptr<TTlsStream> m_ptTlsStream;  // over m_tSocket, for TLS connections
#endif
    boost::asio::ip::tcp::resolver m_tResolver;
    boost::asio::steady_timer m_tDeadline;
    boost::asio::steady_timer m_tTick;
    boost::asio::steady_timer m_tRetry;
    uint64_t m_uDeadlineSeq;

    EState m_eState;
    bool m_bShutdown;
    uint8_t m_byVersion;
    Wire::THeartbeat m_tHeartbeat;

    // Receive buffer: [m_uStart, m_uFill) holds bytes not yet consumed.
    std::unique_ptr<uint8_t[]> m_pbyBuf;
    size_t m_uCap;
    size_t m_uStart;
    size_t m_uFill;
    size_t m_uNeeded;

    // Writer: m_vWriting is in flight from m_uWriteOff on.
    std::vector<uint8_t> m_vWriting;
    size_t m_uWriteOff;
    bool m_bWriting;
    uint64_t m_uLastWriteMs;

    // Counted locally, added to the shared counters once per read.
    uint64_t m_uFramesIn;
    uint64_t m_uBytesIn;
    uint64_t m_uDelivered;
};

}  // namespace Tervo

#endif

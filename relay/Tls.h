// The relay's TLS: the server context made from the configuration's
// certificate chain and key (TLS 1.2 and 1.3, forward-secret AEAD suites, no
// renegotiation, session tickets), and the stream a session reads and writes,
// plain or TLS, so that both kinds share all session code.
#ifndef KAVRA_RELAY_TLS_H
#define KAVRA_RELAY_TLS_H

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>

namespace Kavra {
namespace Relay {

typedef std::shared_ptr<boost::asio::ssl::context> TTlsContextPtr;

// The most bytes one TLS write takes from a session's queue (four records).
constexpr size_t kTlsWriteChunkBytes = 64 * 1024;

// A server context from a PEM chain and its key; null with strError (naming
// the file and OpenSSL's reason) when either cannot be used or they do not
// belong together.
TTlsContextPtr MakeServerTlsContext(const std::string& strCertFile, const std::string& strKeyFile,
                                    std::string& strError);

// A session's byte stream: the TCP socket, and over it TLS when the session
// came in on the TLS listener. One read and one write may be in flight at a
// time, as on a socket.
class CSessionStream {
public:
    // ptrTls null: a plain stream.
    CSessionStream(boost::asio::ip::tcp::socket tSocket, TTlsContextPtr ptrTls)
        : m_tSocket(std::move(tSocket)), m_ptrContext(std::move(ptrTls))
    {
        if (m_ptrContext) {
            m_ptrTls.reset(new TTls(m_tSocket, *m_ptrContext));
        }
    }
    // The TLS object refers to the socket member: the stream stays in place.
    CSessionStream(const CSessionStream&) = delete;
    CSessionStream& operator=(const CSessionStream&) = delete;

    boost::asio::ip::tcp::socket& Socket() { return m_tSocket; }
    bool IsTls() const { return m_ptrTls != nullptr; }

    // The TLS handshake; completes at once for a plain stream.
    template <typename Handler>
    void AsyncHandshake(Handler&& fnHandler)
    {
        if (m_ptrTls) {
            m_ptrTls->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(fnHandler));
        } else {
            boost::asio::post(m_tSocket.get_executor(),
                              [fnHandler]() mutable { fnHandler(boost::system::error_code()); });
        }
    }
    template <typename Buffers, typename Handler>
    void AsyncReadSome(const Buffers& tBuffers, Handler&& fnHandler)
    {
        if (m_ptrTls) {
            m_ptrTls->async_read_some(tBuffers, std::forward<Handler>(fnHandler));
        } else {
            m_tSocket.async_read_some(tBuffers, std::forward<Handler>(fnHandler));
        }
    }
    // Over TLS the buffers are first copied into one of at most
    // kTlsWriteChunkBytes (the TLS stream writes only a sequence's first
    // buffer per call: one record per small frame otherwise).
    template <typename Buffers, typename Handler>
    void AsyncWriteSome(const Buffers& tBuffers, Handler&& fnHandler)
    {
        if (m_ptrTls) {
            m_vecTlsOut.clear();
            for (auto it = boost::asio::buffer_sequence_begin(tBuffers); it != boost::asio::buffer_sequence_end(tBuffers);
                 ++it) {
                const boost::asio::const_buffer tBuf(*it);
                const size_t uTake = std::min(tBuf.size(), kTlsWriteChunkBytes - m_vecTlsOut.size());
                const uint8_t* pby = static_cast<const uint8_t*>(tBuf.data());
                m_vecTlsOut.insert(m_vecTlsOut.end(), pby, pby + uTake);
                if (m_vecTlsOut.size() == kTlsWriteChunkBytes) {
                    break;
                }
            }
            m_ptrTls->async_write_some(boost::asio::buffer(m_vecTlsOut), std::forward<Handler>(fnHandler));
        } else {
            m_tSocket.async_write_some(tBuffers, std::forward<Handler>(fnHandler));
        }
    }
    // Whether the TLS handshake of this stream resumed a session.
    bool Resumed();
    // Why the handshake failed, one line for the log.
    static std::string HandshakeFailure(const boost::system::error_code& tErr);

private:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> TTls;
    boost::asio::ip::tcp::socket m_tSocket;
    TTlsContextPtr m_ptrContext;  // outlives the TLS object
    std::unique_ptr<TTls> m_ptrTls;
    std::vector<uint8_t> m_vecTlsOut;  // the write in flight over TLS
};

}  // namespace Relay
}  // namespace Kavra

#endif

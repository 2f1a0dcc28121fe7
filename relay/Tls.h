/* SPDX-License-Identifier: Apache-2.0 */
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
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/bio.h>

namespace Kavra {
namespace Relay {

typedef std::shared_ptr<boost::asio::ssl::context> TTlsContextPtr;

// The most bytes one TLS write takes from a session's queue (four records).
constexpr size_t kTlsWriteChunkBytes = 64 * 1024;

// Session-ticket keys in a file ([tls] ticket_keys): one key a line, each 80
// random bytes in hex (16 the key's name, 32 the AES-256 key that seals a
// ticket, 32 the HMAC-SHA256 key that signs it). The first line seals new
// tickets; a ticket under the second (the previous key) is still accepted and
// renewed under the first. At most this many lines.
constexpr size_t kMaxTicketKeys = 2;
constexpr size_t kTicketKeyBytes = 80;

// A server context from a PEM chain and its key, and, with
// strTicketKeysFile, the ticket keys of that file (made with one new key,
// mode 0600, when missing): relays that share it, and the same relay after a
// restart, resume each other's sessions. Without it, each context has keys of
// its own that nobody else knows. Null with strError (naming the file and
// the reason, never a key) when a file cannot be used or the pair do not
// belong together.
TTlsContextPtr MakeServerTlsContext(const std::string& strCertFile, const std::string& strKeyFile,
                                    const std::string& strTicketKeysFile, std::string& strError);

// OpenSSL's own socket BIO writes with a plain send(): a peer that has gone
// raises SIGPIPE, which ends any process that embeds the relay and has not
// set it aside. This one is that BIO with MSG_NOSIGNAL on every send (the
// descriptor is the BIO's data, set with BIO_set_data; the BIO never closes
// it: the session's socket owns it). One method for the process.
const BIO_METHOD* NoSignalSocketBio();

// A session's byte stream: the TCP socket, and over it TLS when the session
// came in on the TLS listener. One read and one write may be in flight at a
// time, as on a socket, and their handlers must share one strand: over TLS
// every step runs on the handler's executor, so that the one TLS object is
// never used by two threads at once.
//
// TLS is OpenSSL on the socket's descriptor (non-blocking): a write encrypts
// straight from the caller's bytes into the socket, a read decrypts straight
// into the caller's buffer, and the socket is waited on only when OpenSSL
// says so. (Boost.Asio's ssl stream copies every record through buffers of
// its own and completes each record through a chain of operations: a tenth
// more of the relay's CPU per stream at 256 clients, docs/benchmarks.md.)
class CSessionStream {
public:
    // ptrTls null: a plain stream.
    CSessionStream(boost::asio::ip::tcp::socket tSocket, TTlsContextPtr ptrTls);
    ~CSessionStream();
    CSessionStream(const CSessionStream&) = delete;
    CSessionStream& operator=(const CSessionStream&) = delete;

    boost::asio::ip::tcp::socket& Socket() { return m_tSocket; }
    bool IsTls() const { return static_cast<bool>(m_ptrContext); }

    // The TLS handshake; completes at once for a plain stream.
    template <typename Handler>
    void AsyncHandshake(Handler fnHandler)
    {
        if (!IsTls()) {
            Complete(std::move(fnHandler), boost::system::error_code());
            return;
        }
        boost::system::error_code tErr;
        const EStep eStep = TryHandshake(tErr);
        if (eStep == STEP_DONE) {
            Complete(std::move(fnHandler), tErr);
            return;
        }
        WaitThen(eStep, std::move(fnHandler), [this](Handler fnNext) { AsyncHandshake(std::move(fnNext)); });
    }
    template <typename Buffers, typename Handler>
    void AsyncReadSome(const Buffers& tBuffers, Handler fnHandler)
    {
        if (!IsTls()) {
            m_tSocket.async_read_some(tBuffers, std::move(fnHandler));
            return;
        }
        ReadInto(boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(tBuffers)), std::move(fnHandler));
    }
    // Over TLS the buffers are first copied into one of at most
    // kTlsWriteChunkBytes, which each retry of the write then offers again.
    template <typename Buffers, typename Handler>
    void AsyncWriteSome(const Buffers& tBuffers, Handler fnHandler)
    {
        if (!IsTls()) {
            m_tSocket.async_write_some(tBuffers, std::move(fnHandler));
            return;
        }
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
        WriteOut(std::move(fnHandler));
    }
    // Whether the TLS handshake of this stream resumed a session.
    bool Resumed();
    // Why the handshake failed, one line for the log.
    static std::string HandshakeFailure(const boost::system::error_code& tErr);

private:
    // One step of an operation: done (with a result or an error), or waiting
    // for the socket to be readable or writable.
    enum EStep { STEP_DONE, STEP_WAIT_READ, STEP_WAIT_WRITE };
    EStep TryHandshake(boost::system::error_code& tErr);
    EStep TryRead(void* pBuf, size_t uSize, size_t& uDone, boost::system::error_code& tErr);
    EStep TryWrite(const void* pData, size_t uSize, size_t& uDone, boost::system::error_code& tErr);
    EStep Step(int iResult, boost::system::error_code& tErr);

    template <typename Handler>
    void ReadInto(boost::asio::mutable_buffer tBuf, Handler fnHandler)
    {
        size_t uDone = 0;
        boost::system::error_code tErr;
        const EStep eStep = TryRead(tBuf.data(), tBuf.size(), uDone, tErr);
        if (eStep == STEP_DONE) {
            Complete(std::move(fnHandler), tErr, uDone);
            return;
        }
        WaitThen(eStep, std::move(fnHandler), [this, tBuf](Handler fnNext) { ReadInto(tBuf, std::move(fnNext)); });
    }
    template <typename Handler>
    void WriteOut(Handler fnHandler)
    {
        size_t uDone = 0;
        boost::system::error_code tErr;
        const EStep eStep = TryWrite(m_vecTlsOut.data(), m_vecTlsOut.size(), uDone, tErr);
        if (eStep == STEP_DONE) {
            Complete(std::move(fnHandler), tErr, uDone);
            return;
        }
        WaitThen(eStep, std::move(fnHandler), [this](Handler fnNext) { WriteOut(std::move(fnNext)); });
    }
    // The handler, on its own executor, never inside the caller's call.
    template <typename Handler, typename... Args>
    void Complete(Handler fnHandler, Args... tArgs)
    {
        auto tExecutor = boost::asio::get_associated_executor(fnHandler, m_tSocket.get_executor());
        boost::asio::post(tExecutor, [fnHandler, tArgs...]() mutable { fnHandler(tArgs...); });
    }
    // Waits for the socket, then goes on with fnNext on the handler's
    // executor; a failed wait (the socket closed) ends the operation.
    template <typename Handler, typename Next>
    void WaitThen(EStep eStep, Handler fnHandler, Next fnNext)
    {
        auto tExecutor = boost::asio::get_associated_executor(fnHandler, m_tSocket.get_executor());
        m_tSocket.async_wait(
            eStep == STEP_WAIT_READ ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
            boost::asio::bind_executor(tExecutor, [fnHandler, fnNext](const boost::system::error_code& tErr) mutable {
                if (tErr) {
                    CallWithError(fnHandler, tErr);
                    return;
                }
                fnNext(std::move(fnHandler));
            }));
    }
    template <typename Handler>
    static auto CallWithError(Handler& fnHandler, const boost::system::error_code& tErr)
        -> decltype(fnHandler(tErr, size_t(0)), void())
    {
        fnHandler(tErr, size_t(0));
    }
    template <typename Handler>
    static auto CallWithError(Handler& fnHandler, const boost::system::error_code& tErr)
        -> decltype(fnHandler(tErr), void())
    {
        fnHandler(tErr);
    }

    boost::asio::ip::tcp::socket m_tSocket;
    TTlsContextPtr m_ptrContext;  // outlives the TLS object
    SSL* m_ptSsl;  // null for a TLS stream only when there was no memory for it: every operation fails
    std::vector<uint8_t> m_vecTlsOut;  // the write in flight over TLS
};

}  // namespace Relay
}  // namespace Kavra

#endif

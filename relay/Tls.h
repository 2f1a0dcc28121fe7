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

// The most plaintext one TLS write takes from a session's queue (four
// records): its records leave in one send.
constexpr size_t kTlsWriteChunkBytes = 64 * 1024;
// The most plaintext in one TLS record.
constexpr size_t kTlsRecordBytes = 16 * 1024;
// The most ciphertext a session's stream keeps while its socket takes no
// more: one write's records and what the TLS layer adds of its own (alerts,
// key updates, tickets). A peer that makes the TLS layer write past it while
// it reads nothing is closed.
constexpr size_t kTlsMaxPendingBytes = kTlsWriteChunkBytes + 16 * 1024;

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

// A session's byte stream: the TCP socket, and over it TLS when the session
// came in on the TLS listener. One read and one write may be in flight at a
// time, as on a socket, and their handlers must share one strand: over TLS
// every step runs on the handler's executor, so that the one TLS object is
// never used by two threads at once.
//
// TLS is OpenSSL on the socket's descriptor (non-blocking), through a BIO of
// the stream's own: a read decrypts straight into the caller's buffer, and a
// write encrypts the caller's buffers, up to kTlsWriteChunkBytes, into
// records of up to kTlsRecordBytes (small pieces gathered into one record,
// a piece of a whole record or more encrypted where it lies) and hands them
// to the socket in one send (with MSG_NOSIGNAL: a client that has gone costs
// a failed write, never a SIGPIPE in a process that embeds the relay). What
// the socket does not take waits in the stream (at most
// kTlsMaxPendingBytes) and goes out as the socket takes it; the write
// completes, with the plaintext bytes it took, when all of its records are
// out. Bytes the TLS layer writes while reading (an alert, a key update's
// answer) go out at once when the socket takes them, else ahead of the next
// write (a session writes at least a heartbeat a second). (Boost.Asio's ssl
// stream copies every record through buffers of its own and completes each
// record through a chain of operations: docs/benchmarks.md.)
class CSessionStream {
public:
    // ptrTls null: a plain stream.
    CSessionStream(boost::asio::ip::tcp::socket tSocket, TTlsContextPtr ptrTls);
    ~CSessionStream();
    CSessionStream(const CSessionStream&) = delete;
    CSessionStream& operator=(const CSessionStream&) = delete;

    boost::asio::ip::tcp::socket& Socket() { return m_tSocket; }
    bool IsTls() const { return static_cast<bool>(m_ptrContext); }

    // The TLS handshake; completes at once for a plain stream, over TLS once
    // the handshake is done and its last flight is out.
    template <typename Handler>
    void AsyncHandshake(Handler fnHandler)
    {
        if (!IsTls()) {
            Complete(std::move(fnHandler), boost::system::error_code());
            return;
        }
        boost::system::error_code tErr;
        EStep eStep = TryHandshake(tErr);
        if (!tErr && HasPending()) {
            eStep = STEP_WAIT_WRITE;  // our flight first (the peer waits for it)
        }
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
    // Over TLS: completes with the plaintext bytes encrypted (at most
    // kTlsWriteChunkBytes) once their records are out; with 0 when the TLS
    // layer must read first (the caller writes again).
    template <typename Buffers, typename Handler>
    void AsyncWriteSome(const Buffers& tBuffers, Handler fnHandler)
    {
        if (!IsTls()) {
            m_tSocket.async_write_some(tBuffers, std::move(fnHandler));
            return;
        }
        size_t uTotal = 0;
        for (auto it = boost::asio::buffer_sequence_begin(tBuffers);
             it != boost::asio::buffer_sequence_end(tBuffers) && uTotal < kTlsWriteChunkBytes; ++it) {
            uTotal += boost::asio::const_buffer(*it).size();
        }
        boost::system::error_code tErr;
        BeginEncrypt(uTotal);
        for (auto it = boost::asio::buffer_sequence_begin(tBuffers);
             it != boost::asio::buffer_sequence_end(tBuffers) && !m_bStopped; ++it) {
            const boost::asio::const_buffer tBuf(*it);
            Encrypt(static_cast<const uint8_t*>(tBuf.data()), tBuf.size(), tErr);
        }
        const EStep eStep = EndEncrypt(tErr);
        const size_t uTaken = m_uEncrypted;
        if (tErr) {
            Complete(std::move(fnHandler), tErr, size_t(0));
        } else if (eStep != STEP_DONE && uTaken == 0) {
            // The TLS layer reads before it writes again (not with the
            // relay's settings, but allowed): what waits goes out, then the
            // caller tries again once the socket is ready.
            FlushThen(std::move(fnHandler), [this, eStep](Handler fnNext) {
                WaitThen(eStep, std::move(fnNext), [this](Handler fnLast) {
                    Complete(std::move(fnLast), boost::system::error_code(), size_t(0));
                });
            });
        } else {
            FlushThen(std::move(fnHandler), [this, uTaken](Handler fnNext) {
                Complete(std::move(fnNext), boost::system::error_code(), uTaken);
            });
        }
    }
    // Whether the socket took bytes of this stream since the last call: a
    // TLS write waits for all of its records, which a slow reader takes in
    // several sends (for a plain stream always false: its writes complete at
    // each send).
    bool TookBytesSinceAsked()
    {
        const bool bTook = m_bTookBytes;
        m_bTookBytes = false;
        return bTook;
    }
    // Whether the TLS handshake of this stream resumed a session.
    bool Resumed();
    // Why the handshake failed, one line for the log.
    static std::string HandshakeFailure(const boost::system::error_code& tErr);

    // The TLS layer's output (its BIO's write; Tls.cpp): the bytes are taken
    // whole, or -1 (a failed send, or past kTlsMaxPendingBytes).
    int Output(const uint8_t* pbyData, size_t uSize);

private:
    // One step of an operation: done (with a result or an error), or waiting
    // for the socket to be readable or writable.
    enum EStep { STEP_DONE, STEP_WAIT_READ, STEP_WAIT_WRITE };
    EStep TryHandshake(boost::system::error_code& tErr);
    EStep TryRead(void* pBuf, size_t uSize, size_t& uDone, boost::system::error_code& tErr);
    EStep Step(int iResult, boost::system::error_code& tErr);
    // A write: BeginEncrypt, Encrypt for each buffer (until m_bStopped),
    // EndEncrypt; m_uEncrypted is then the plaintext taken.
    void BeginEncrypt(size_t uTotal);
    void Encrypt(const uint8_t* pbyData, size_t uSize, boost::system::error_code& tErr);
    EStep EndEncrypt(boost::system::error_code& tErr);
    // One SSL write of whole records; false when it stopped the write.
    bool WriteRecords(const uint8_t* pbyData, size_t uSize, boost::system::error_code& tErr);
    // Sends what waits as far as the socket takes it.
    void SendPending(boost::system::error_code& tErr);
    bool HasPending() const { return m_uPendingSent < m_vecPending.size(); }

    // Sends what waits; then fnNext(handler), or the handler with the error.
    template <typename Handler, typename Next>
    void FlushThen(Handler fnHandler, Next fnNext)
    {
        boost::system::error_code tErr;
        SendPending(tErr);
        if (tErr) {
            Complete(std::move(fnHandler), tErr, size_t(0));
            return;
        }
        if (!HasPending()) {
            fnNext(std::move(fnHandler));
            return;
        }
        WaitThen(STEP_WAIT_WRITE, std::move(fnHandler), [this, fnNext](Handler fnAgain) mutable {
            FlushThen(std::move(fnAgain), std::move(fnNext));
        });
    }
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
    // The handler, on its own executor, never inside the caller's call.
    template <typename Handler, typename... Args>
    void Complete(Handler fnHandler, Args... tArgs)
    {
        auto tExecutor = boost::asio::get_associated_executor(fnHandler, m_tSocket.get_executor());
        boost::asio::post(tExecutor, [fnHandler, tArgs...]() mutable { fnHandler(tArgs...); });
    }
    // Waits for the socket, then goes on with fnNext on the handler's
    // executor; a failed wait (the socket closed) ends the operation. Once
    // writable, what waits is sent first.
    template <typename Handler, typename Next>
    void WaitThen(EStep eStep, Handler fnHandler, Next fnNext)
    {
        auto tExecutor = boost::asio::get_associated_executor(fnHandler, m_tSocket.get_executor());
        m_tSocket.async_wait(
            eStep == STEP_WAIT_READ ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
            boost::asio::bind_executor(tExecutor, [this, eStep, fnHandler,
                                                   fnNext](boost::system::error_code tErr) mutable {
                if (!tErr && eStep == STEP_WAIT_WRITE) {
                    SendPending(tErr);
                }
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
    // Ciphertext the socket has not taken yet (from m_uPendingSent on).
    std::vector<uint8_t> m_vecPending;
    size_t m_uPendingSent = 0;
    bool m_bTookBytes = false;
    // The write being encrypted: its records go into one batch (the
    // thread's) when there are several, the plaintext bytes taken so far,
    // those gathered for the next record, and whether it stopped (an error,
    // or the TLS layer must read first).
    bool m_bBatch = false;
    size_t m_uEncrypted = 0;
    size_t m_uEncryptLimit = 0;
    size_t m_uStaged = 0;
    bool m_bStopped = false;
    EStep m_eStopStep = STEP_DONE;
    int m_iSendErrno = 0;  // of the send that failed in Output
};

}  // namespace Relay
}  // namespace Kavra

#endif

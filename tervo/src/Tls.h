/* SPDX-License-Identifier: Apache-2.0 */
// TLS for the transport's connections: the client context (what is trusted,
// which versions and ciphers), the names checked against a server's
// certificate, and the sessions kept for resumption.
//
// Built when OpenSSL is (TERVO_HAVE_TLS); without it SetTlsTrust and a
// Connect with TERVO_CONNECT_TLS are refused.
#ifndef TERVO_SRC_TLS_H
#define TERVO_SRC_TLS_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "proto/wire/TlsPolicy.h"
#include "tervo/src/Asio.h"

namespace Tervo {

// Sessions kept for resumption: one per server (host and port), at most
// this many servers per trust; the oldest goes first.
constexpr size_t kMaxTlsSessions = 256;

// Renegotiation requests (TLS 1.2 HelloRequests) a connection refuses before
// it gives the server up (proto/wire/TlsPolicy.h).
constexpr uint32_t kMaxTlsRenegotiationRequests = ::Kavra::Proto::Wire::kMaxTlsRenegotiationRequests;

#if TERVO_HAVE_TLS

typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> TTlsStream;

// One trust setting (SetTlsTrust): a client context shared by the TLS
// connections opened while it was the latest. Thread-safe.
class CTlsTrust {
public:
    // Null with strError when the CA file holds no certificate that can be
    // read. szCaFile null: the system's default store.
    static std::shared_ptr<CTlsTrust> Create(const char* szCaFile, std::string& strError);
    ~CTlsTrust();
    CTlsTrust(const CTlsTrust&) = delete;
    CTlsTrust& operator=(const CTlsTrust&) = delete;

    boost::asio::ssl::context& Context() { return m_tContext; }

    // Prepares a new stream's TLS object for a server: the name sent (SNI,
    // for a host name only), the name or address the certificate must carry,
    // and the session kept from the last connection to it. fnTooManyRequests
    // is called (inside OpenSSL, on the stream's thread: post from it) when
    // the server asks for renegotiation more than
    // kMaxTlsRenegotiationRequests times. False when OpenSSL refused (no
    // memory).
    bool Prepare(TTlsStream& tStream, const std::string& strHost, uint16_t wPort,
                 std::function<void()> fnTooManyRequests);
    // After a failed handshake: the reason for the log, one line, from the
    // verification result or OpenSSL's error queue.
    static std::string FailureReason(TTlsStream& tStream, const boost::system::error_code& tErr);
    // Whether the last handshake of the stream resumed a session.
    static bool Resumed(TTlsStream& tStream);

    size_t SessionCount();

private:
    CTlsTrust();
    static int OnNewSession(SSL* ptSsl, SSL_SESSION* ptSession);
    static void OnMessage(int iWrite, int iVersion, int iContentType, const void* pBuf, size_t uLen, SSL* ptSsl,
                          void* pArg);
    void KeepSession(const std::string& strKey, SSL_SESSION* ptSession);

    boost::asio::ssl::context m_tContext;
    std::mutex m_tLock;
    // By "host:port": the newest session and the order of insertion.
    std::map<std::string, std::pair<SSL_SESSION*, uint64_t>> m_mapSessions;
    uint64_t m_uSeq;
};

typedef std::shared_ptr<CTlsTrust> TTlsTrustPtr;
#else
class CTlsTrust;
typedef std::shared_ptr<CTlsTrust> TTlsTrustPtr;  // always null
#endif

}  // namespace Tervo

#endif

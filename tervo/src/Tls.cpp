// SPDX-License-Identifier: Apache-2.0
#include "tervo/src/Tls.h"

#if TERVO_HAVE_TLS

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "proto/wire/TlsPolicy.h"
#include "tervo/src/TlsStore.h"

namespace Tervo {

namespace ssl = boost::asio::ssl;

namespace {

// What a connection's TLS object carries: the server's key for the session
// kept ("host:port") and the renegotiation requests it refused.
struct TConnectionTls {
    std::string strKey;
    uint32_t uRenegotiationRequests = 0;
    std::function<void()> fnTooManyRequests;
};

void FreeKey(void*, void* ptData, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TConnectionTls*>(ptData); }

// The SSL object's TConnectionTls and the SSL_CTX's trust.
int KeyIndex()
{
    static const int iIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeKey);
    return iIndex;
}

int TrustIndex()
{
    static const int iIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return iIndex;
}

}  // namespace

CTlsTrust::CTlsTrust() : m_tContext(ssl::context::tls_client), m_uSeq(0) {}

CTlsTrust::~CTlsTrust()
{
    for (auto& tEntry : m_mapSessions) {
        SSL_SESSION_free(tEntry.second.first);
    }
}

std::shared_ptr<CTlsTrust> CTlsTrust::Create(const char* szCaFile, std::string& strError)
{
    std::shared_ptr<CTlsTrust> ptTrust(new CTlsTrust());
    SSL_CTX* ptCtx = ptTrust->m_tContext.native_handle();
    boost::system::error_code tErr;
    ptTrust->m_tContext.set_options(ssl::context::default_workarounds | ssl::context::no_compression, tErr);
    SSL_CTX_set_min_proto_version(ptCtx, TLS1_2_VERSION);
    // No renegotiation: a server cannot restart the handshake under a
    // running connection (TLS 1.3 has none).
    SSL_CTX_set_options(ptCtx, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(ptCtx, ::Kavra::Proto::Wire::kTls12Ciphers) != 1) {
        strError = "no usable TLS 1.2 cipher";
        return nullptr;
    }
    ptTrust->m_tContext.set_verify_mode(ssl::verify_peer, tErr);
    if (szCaFile != nullptr) {
        ptTrust->m_tContext.load_verify_file(szCaFile, tErr);
        if (tErr) {
            strError = std::string("the CA file holds no readable certificate (") + tErr.message() + ")";
            ERR_clear_error();
            return nullptr;
        }
    } else if (!LoadSystemTrust(ptCtx, strError)) {
        return nullptr;
    }
    // Sessions (TLS 1.3 tickets, TLS 1.2 tickets or identifiers) are kept
    // here, per server, for the next connection to it.
    SSL_CTX_set_session_cache_mode(ptCtx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ptCtx, &CTlsTrust::OnNewSession);
    SSL_CTX_set_msg_callback(ptCtx, &CTlsTrust::OnMessage);
    SSL_CTX_set_ex_data(ptCtx, TrustIndex(), ptTrust.get());
    return ptTrust;
}

bool CTlsTrust::Prepare(TTlsStream& tStream, const std::string& strHost, uint16_t wPort,
                        std::function<void()> fnTooManyRequests)
{
    SSL* ptSsl = tStream.native_handle();
    boost::system::error_code tErr;
    (void)boost::asio::ip::make_address(strHost, tErr);
    if (!tErr) {
        // An address: the certificate must carry it as an IP address; no
        // name is sent.
        X509_VERIFY_PARAM* ptParam = SSL_get0_param(ptSsl);
        if (X509_VERIFY_PARAM_set1_ip_asc(ptParam, strHost.c_str()) != 1) {
            return false;
        }
    } else {
        SSL_set_hostflags(ptSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ptSsl, strHost.c_str()) != 1 || SSL_set_tlsext_host_name(ptSsl, strHost.c_str()) != 1) {
            return false;
        }
    }
    TConnectionTls* ptConn = new (std::nothrow) TConnectionTls();
    if (ptConn == nullptr) {
        return false;
    }
    ptConn->strKey = strHost + ":" + std::to_string(wPort);
    ptConn->fnTooManyRequests = std::move(fnTooManyRequests);
    if (SSL_set_ex_data(ptSsl, KeyIndex(), ptConn) != 1) {
        delete ptConn;
        return false;
    }
    std::lock_guard<std::mutex> tGuard(m_tLock);
    auto it = m_mapSessions.find(ptConn->strKey);
    if (it != m_mapSessions.end()) {
        SSL_set_session(ptSsl, it->second.first);
    }
    return true;
}

int CTlsTrust::OnNewSession(SSL* ptSsl, SSL_SESSION* ptSession)
{
    CTlsTrust* ptTrust = static_cast<CTlsTrust*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ptSsl), TrustIndex()));
    const TConnectionTls* ptConn = static_cast<const TConnectionTls*>(SSL_get_ex_data(ptSsl, KeyIndex()));
    if (ptTrust == nullptr || ptConn == nullptr) {
        return 0;
    }
    // A copy: the connection's own session is marked not resumable when the
    // connection ends without a TLS close (a relay that went away), and the
    // next connection would then start afresh.
    SSL_SESSION* ptCopy = SSL_SESSION_dup(ptSession);
    if (ptCopy != nullptr) {
        ptTrust->KeepSession(ptConn->strKey, ptCopy);
    }
    return 0;  // the connection keeps its reference
}

void CTlsTrust::OnMessage(int iWrite, int /*iVersion*/, int iContentType, const void* pBuf, size_t uLen, SSL* ptSsl,
                          void* /*pArg*/)
{
    // Each handshake message received: OpenSSL refuses a HelloRequest
    // itself (no renegotiation); this counts them.
    if (iWrite != 0 || iContentType != SSL3_RT_HANDSHAKE || uLen < 1 ||
        static_cast<const uint8_t*>(pBuf)[0] != SSL3_MT_HELLO_REQUEST) {
        return;
    }
    TConnectionTls* ptConn = static_cast<TConnectionTls*>(SSL_get_ex_data(ptSsl, KeyIndex()));
    if (ptConn != nullptr && ++ptConn->uRenegotiationRequests == kMaxTlsRenegotiationRequests + 1 &&
        ptConn->fnTooManyRequests) {
        ptConn->fnTooManyRequests();
    }
}

void CTlsTrust::KeepSession(const std::string& strKey, SSL_SESSION* ptSession)
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    auto it = m_mapSessions.find(strKey);
    if (it != m_mapSessions.end()) {
        SSL_SESSION_free(it->second.first);
        it->second = std::make_pair(ptSession, ++m_uSeq);
        return;
    }
    if (m_mapSessions.size() >= kMaxTlsSessions) {
        auto itOldest = m_mapSessions.begin();
        for (auto itScan = m_mapSessions.begin(); itScan != m_mapSessions.end(); ++itScan) {
            if (itScan->second.second < itOldest->second.second) {
                itOldest = itScan;
            }
        }
        SSL_SESSION_free(itOldest->second.first);
        m_mapSessions.erase(itOldest);
    }
    try {
        m_mapSessions[strKey] = std::make_pair(ptSession, ++m_uSeq);
    } catch (const std::bad_alloc&) {
        SSL_SESSION_free(ptSession);
    }
}

size_t CTlsTrust::SessionCount()
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    return m_mapSessions.size();
}

std::string CTlsTrust::FailureReason(TTlsStream& tStream, const boost::system::error_code& tErr)
{
    SSL* ptSsl = tStream.native_handle();
    const long lVerify = SSL_get_verify_result(ptSsl);
    std::string strReason;
    if (lVerify != X509_V_OK) {
        strReason = std::string("certificate not accepted: ") + X509_verify_cert_error_string(lVerify);
    } else if (tErr == boost::asio::error::eof || tErr == ssl::error::stream_truncated) {
        strReason = "the server closed the connection during the handshake";
    } else {
        strReason = tErr.message();
    }
    ERR_clear_error();
    return strReason;
}

bool CTlsTrust::Resumed(TTlsStream& tStream) { return SSL_session_reused(tStream.native_handle()) == 1; }

}  // namespace Tervo

#endif

// SPDX-License-Identifier: Apache-2.0
#include "relay/site/Etcd.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "proto/wire/TlsPolicy.h"
#include "relay/Log.h"

namespace Kavra {
namespace Relay {
namespace Site {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using nlohmann::json;

// ---------------------------------------------------------------------------
// Text helpers

bool ParseEtcdUrl(const std::string& strUrl, TEtcdEndpoint& tEndpoint, std::string& strError)
{
    static const char kPlain[] = "http://";
    static const char kTls[] = "https://";
    const char* const kForm = "\": an etcd endpoint is http://HOST:PORT or https://HOST:PORT";
    std::string strRest;
    if (strUrl.compare(0, sizeof(kPlain) - 1, kPlain) == 0) {
        strRest = strUrl.substr(sizeof(kPlain) - 1);
        tEndpoint.bTls = false;
    } else if (strUrl.compare(0, sizeof(kTls) - 1, kTls) == 0) {
        strRest = strUrl.substr(sizeof(kTls) - 1);
        tEndpoint.bTls = true;
    } else {
        strError = "\"" + Printable(strUrl) + kForm;
        return false;
    }
    // One closing slash is dropped; a path after the port is refused below, since "2379/v3" is not
    // all digits.
    if (!strRest.empty() && strRest.back() == '/') {
        strRest.pop_back();
    }
    std::string strHost;
    std::string strPort;
    // An IPv6 address stands in brackets, because its own colons would hide the one before the
    // port. "[::1]:2379" has its closing bracket at 4, so the host is the 3 characters from 1,
    // "::1", and the port starts at 6. The brackets are dropped: the resolver and the certificate
    // check take the bare address.
    if (!strRest.empty() && strRest[0] == '[') {
        const size_t uClose = strRest.find(']');
        if (uClose == std::string::npos || uClose + 1 >= strRest.size() || strRest[uClose + 1] != ':') {
            strError = "\"" + Printable(strUrl) + kForm;
            return false;
        }
        strHost = strRest.substr(1, uClose - 1);
        strPort = strRest.substr(uClose + 2);
    } else {
        const size_t uColon = strRest.rfind(':');
        if (uColon == std::string::npos) {
            strError = "\"" + Printable(strUrl) + kForm;
            return false;
        }
        strHost = strRest.substr(0, uColon);
        strPort = strRest.substr(uColon + 1);
    }
    // At most five digits, checked before std::stoul is reached: it would throw on an empty text,
    // on letters or on a number too large for it. "65536" passes here and fails the range check
    // below.
    bool bDigits = !strPort.empty() && strPort.size() <= 5;
    for (char c : strPort) {
        bDigits = bDigits && c >= '0' && c <= '9';
    }
    if (strHost.empty() || strHost.find('/') != std::string::npos || !bDigits || std::stoul(strPort) == 0 ||
        std::stoul(strPort) > 65535) {
        strError = "\"" + Printable(strUrl) + kForm;
        return false;
    }
    tEndpoint.strHost = strHost;
    tEndpoint.strPort = strPort;
    return true;
}

bool ParseEtcdUrls(const std::vector<std::string>& vecUrls, std::vector<TEtcdEndpoint>& vecEndpoints,
                   std::string& strError)
{
    // On failure the list may hold the endpoints read before the bad one, so a caller uses it only
    // when the result is true.
    vecEndpoints.clear();
    for (const std::string& strUrl : vecUrls) {
        TEtcdEndpoint tEndpoint;
        if (!ParseEtcdUrl(strUrl, tEndpoint, strError)) {
            return false;
        }
        // Comparing with the first one is enough, as each endpoint already in the list was
        // compared with it too. The client and the watch take one set of TLS settings for the
        // whole list.
        if (!vecEndpoints.empty() && vecEndpoints.front().bTls != tEndpoint.bTls) {
            strError = "\"" + Printable(strUrl) + "\": every etcd endpoint of a site is http, or every one https";
            return false;
        }
        vecEndpoints.push_back(tEndpoint);
    }
    if (vecEndpoints.empty()) {
        strError = "no etcd endpoint given";
        return false;
    }
    if (vecEndpoints.size() > kMaxEtcdEndpoints) {
        strError = "more than " + std::to_string(kMaxEtcdEndpoints) + " etcd endpoints";
        return false;
    }
    return true;
}

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one base64 digit, or -1. Both alphabets are read, the standard one (+ and /) and
// the URL one (- and _); Base64Encode writes the standard one.
int B64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+' || c == '-') {
        return 62;
    }
    if (c == '/' || c == '_') {
        return 63;
    }
    return -1;
}

// A 64-bit number of the gateway: a string of digits (or, leniently, a number).
int64_t JsonInt(const json& j, const char* szKey)
{
    // The gateway follows protobuf's JSON form, which writes 64-bit numbers as strings and may
    // leave out a field that is zero. A missing key is therefore 0, and so is text with anything
    // after its digits ("12x").
    auto it = j.find(szKey);
    if (it == j.end()) {
        return 0;
    }
    if (it->is_number_integer()) {
        return it->get<int64_t>();
    }
    if (it->is_string()) {
        const std::string& str = it->get_ref<const std::string&>();
        char* pEnd = nullptr;
        const long long i = strtoll(str.c_str(), &pEnd, 10);
        return (pEnd != nullptr && *pEnd == '\0') ? static_cast<int64_t>(i) : 0;
    }
    return 0;
}

// An absent key and a value of another type both give the empty string, so a caller cannot tell
// them from a field that is present and empty.
std::string JsonString(const json& j, const char* szKey)
{
    auto it = j.find(szKey);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Turns the gateway's form of a key into tKv; keys and values travel as base64. A missing value
// decodes to an empty one, which is what a delete event needs, as it carries a key but no value.
// On false, tKv may be partly filled.
bool ReadKv(const json& jKv, TKeyValue& tKv)
{
    if (!jKv.is_object() || !Base64Decode(JsonString(jKv, "key"), tKv.strKey) ||
        !Base64Decode(JsonString(jKv, "value"), tKv.strValue)) {
        return false;
    }
    tKv.iCreateRevision = JsonInt(jKv, "create_revision");
    tKv.iModRevision = JsonInt(jKv, "mod_revision");
    tKv.iLease = JsonInt(jKv, "lease");
    return true;
}

// The error text of an answer, empty when there is none. The gateway gives the error as a string
// or as an object with a message; an object without one, or any other type, becomes "error", so
// that the callers' test for an empty text still sees a failure.
std::string ErrorOf(const json& j)
{
    auto it = j.find("error");
    if (it == j.end()) {
        return std::string();
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_object()) {
        const std::string strMessage = JsonString(*it, "message");
        return strMessage.empty() ? std::string("error") : strMessage;
    }
    return "error";
}

}  // namespace

std::string Base64Encode(const std::string& strData)
{
    std::string strOut;
    // Four characters for every three bytes begun: 4 bytes need (4 + 2) / 3 * 4 = 8.
    strOut.reserve((strData.size() + 2) / 3 * 4);
    size_t i = 0;
    // The test is written as i + 2 < size because size - 2 would wrap around for short input. The
    // bytes go through uint8_t first, as a negative char would otherwise set all the higher bits.
    for (; i + 2 < strData.size(); i += 3) {
        const uint32_t u = (static_cast<uint8_t>(strData[i]) << 16) | (static_cast<uint8_t>(strData[i + 1]) << 8) |
                           static_cast<uint8_t>(strData[i + 2]);
        strOut += kB64[(u >> 18) & 63];
        strOut += kB64[(u >> 12) & 63];
        strOut += kB64[(u >> 6) & 63];
        strOut += kB64[u & 63];
    }
    // One byte left gives two digits and two pads: "a" is 0x61, whose bits 011000 and 01(0000) are
    // 24 and 16, so "YQ==". Two bytes left give three digits and one pad: "ab" is "YWI=".
    if (i + 1 == strData.size()) {
        const uint32_t u = static_cast<uint8_t>(strData[i]) << 16;
        strOut += kB64[(u >> 18) & 63];
        strOut += kB64[(u >> 12) & 63];
        strOut += "==";
    } else if (i + 2 == strData.size()) {
        const uint32_t u = (static_cast<uint8_t>(strData[i]) << 16) | (static_cast<uint8_t>(strData[i + 1]) << 8);
        strOut += kB64[(u >> 18) & 63];
        strOut += kB64[(u >> 12) & 63];
        strOut += kB64[(u >> 6) & 63];
        strOut += '=';
    }
    return strOut;
}

bool Base64Decode(const std::string& strText, std::string& strData)
{
    // Collects six bits a digit and writes three bytes after every fourth digit. Padding may be
    // missing, but no digit may follow it. On false, strData can hold the bytes decoded so far.
    strData.clear();
    uint32_t uBits = 0;
    int iCount = 0;
    size_t uPad = 0;
    for (char c : strText) {
        if (c == '=') {
            ++uPad;
            continue;
        }
        const int iValue = B64Value(c);
        if (iValue < 0 || uPad > 0) {
            return false;
        }
        uBits = (uBits << 6) | static_cast<uint32_t>(iValue);
        if (++iCount == 4) {
            strData += static_cast<char>((uBits >> 16) & 0xFF);
            strData += static_cast<char>((uBits >> 8) & 0xFF);
            strData += static_cast<char>(uBits & 0xFF);
            uBits = 0;
            iCount = 0;
        }
    }
    // A single digit left over has six bits, too few for a byte, so the text was cut short.
    if (uPad > 2 || iCount == 1) {
        return false;
    }
    // Two digits hold 12 bits, of which the lowest 4 are filler: "YQ" is 24 * 64 + 16 = 1552, and
    // 1552 >> 4 is 97, "a". Three digits hold 18 bits, two bytes and 2 bits of filler.
    if (iCount == 2) {
        strData += static_cast<char>((uBits >> 4) & 0xFF);
    } else if (iCount == 3) {
        strData += static_cast<char>((uBits >> 10) & 0xFF);
        strData += static_cast<char>((uBits >> 2) & 0xFF);
    }
    return true;
}

std::string PrefixEnd(const std::string& strPrefix)
{
    // The end of a range is exclusive, so the first key after all those with the prefix is wanted:
    // "site/" gives "site0", as '0' follows '/'. A last byte of 0xFF cannot be raised; it is
    // dropped and the one before is raised, so "a\xFF" gives "b". The bytes are compared unsigned,
    // as etcd orders them.
    std::string strEnd = strPrefix;
    while (!strEnd.empty()) {
        if (static_cast<uint8_t>(strEnd.back()) < 0xFF) {
            strEnd.back() = static_cast<char>(static_cast<uint8_t>(strEnd.back()) + 1);
            return strEnd;
        }
        strEnd.pop_back();
    }
    return std::string(1, '\0');  // every key
}

// ---------------------------------------------------------------------------
// TLS

class CEtcdTls {
public:
    ssl::context tContext{ssl::context::tls_client};
};

namespace {

// OpenSSL's reason for the last failure (and its queue cleared).
std::string OpenSslReason(const beast::error_code& tErr)
{
    // The newest entry of this thread's OpenSSL queue says more than the error code, whose message
    // is used when the queue is empty. The queue is cleared so that a later failure is not
    // explained with this one.
    const unsigned long uErr = ERR_peek_last_error();
    std::string strReason = tErr ? tErr.message() : std::string();
    if (uErr != 0) {
        char szBuf[256];
        ERR_error_string_n(uErr, szBuf, sizeof(szBuf));
        strReason = szBuf;
    }
    ERR_clear_error();
    return strReason;
}

// The stream checks the certificate against the endpoint's host: a name must
// be one of the certificate's names (SNI sends it), an address one of its
// IP addresses.
bool PrepareTls(SSL* ptSsl, const std::string& strHost, std::string& strError)
{
    // Here tErr is only the answer to whether the host is an address; a name leaves it set, which
    // is no failure.
    beast::error_code tErr;
    (void)asio::ip::make_address(strHost, tErr);
    bool bOk;
    // Verifying the peer checks the certificate's chain but not whom it was issued to; that check
    // has to be set on each connection. Server names in the TLS hello may not be addresses, so SNI
    // is set for names alone. The flag refuses wildcards within a label, such as
    // "etcd*.example.com", while "*.example.com" still matches.
    if (!tErr) {
        bOk = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ptSsl), strHost.c_str()) == 1;
    } else {
        SSL_set_hostflags(ptSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        bOk = SSL_set1_host(ptSsl, strHost.c_str()) == 1 && SSL_set_tlsext_host_name(ptSsl, strHost.c_str()) == 1;
    }
    if (!bOk) {
        strError = "TLS: cannot check a certificate for \"" + Printable(strHost) + "\": " + OpenSslReason(tErr);
    }
    return bOk;
}

// Why a TLS connection failed, in words for the log and the operator.
std::string TlsFailure(SSL* ptSsl, const beast::error_code& tErr)
{
    std::string strReason;
    // Asked first, because a refused certificate reaches the caller as a general handshake error,
    // and only the verify result tells whether it had expired, had an unknown issuer or was for
    // another host.
    const long lVerify = ptSsl != nullptr ? SSL_get_verify_result(ptSsl) : X509_V_OK;
    if (lVerify != X509_V_OK) {
        strReason = std::string("TLS: the server's certificate is not accepted: ") +
                    X509_verify_cert_error_string(lVerify);
    } else if (tErr == beast::error::timeout) {
        return std::string();  // the caller says so
    } else if (tErr == asio::error::eof || tErr == ssl::error::stream_truncated) {
        // In TLS 1.3 the client ends its handshake before the server has judged the client's
        // certificate, so a refusal can show up as a closed connection at the first read.
        strReason = "TLS: the server closed the connection (it may require a client certificate)";
    } else if (tErr.category() == asio::error::get_ssl_category()) {
        strReason = "TLS: " + tErr.message();
        if (ptSsl != nullptr && SSL_get_certificate(ptSsl) == nullptr) {
            strReason += " (no client certificate given: etcd may require one)";
        }
    }
    // An error that is none of these leaves the reason empty, and the caller falls back on the
    // error's own message.
    ERR_clear_error();
    return strReason;
}

}  // namespace

bool EtcdKeyFileExposed(const std::string& strKeyFile, std::string& strError)
{
    // Only the permission bits for others count: 0640 passes, 0644 is reported. A file that stat
    // cannot reach is not reported here; loading it then gives the error that names the cause.
    struct stat tStat;
    if (::stat(strKeyFile.c_str(), &tStat) == 0 && (tStat.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        strError = "\"" + Printable(strKeyFile) + "\" may be read or written by others (chmod o-rw it)";
        return true;
    }
    return false;
}

TEtcdTlsPtr MakeEtcdTls(const TEtcdTlsFiles& tFiles, std::string& strError)
{
    // Builds the client context that all connections of a client or a watch share. Any step that
    // fails returns null with strError set, so a caller never gets a context that is half
    // configured.
    TEtcdTlsPtr ptrTls;
    try {
        ptrTls = std::make_shared<CEtcdTls>();
    } catch (const std::exception& e) {
        strError = std::string("TLS: ") + e.what();
        return TEtcdTlsPtr();
    }
    SSL_CTX* ptCtx = ptrTls->tContext.native_handle();
    SSL_CTX_set_min_proto_version(ptCtx, TLS1_2_VERSION);
    SSL_CTX_set_options(ptCtx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    beast::error_code tErr;
    // Two calls, because OpenSSL keeps the TLS 1.2 ciphers and the TLS 1.3 suites in separate
    // lists; setting one leaves the other at its default.
    if (SSL_CTX_set_cipher_list(ptCtx, Proto::Wire::kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(ptCtx, Proto::Wire::kTls13Suites) != 1) {
        strError = "TLS: the cipher suites: " + OpenSslReason(tErr);
        return TEtcdTlsPtr();
    }
    ptrTls->tContext.set_verify_mode(ssl::verify_peer, tErr);
    // A given CA file replaces the system's certificates rather than adding to them, so that a
    // site with its own CA accepts servers of that CA alone.
    if (!tFiles.strCaFile.empty()) {
        ptrTls->tContext.load_verify_file(tFiles.strCaFile, tErr);
        if (tErr) {
            strError = "the CA file \"" + Printable(tFiles.strCaFile) + "\": " + OpenSslReason(tErr);
            return TEtcdTlsPtr();
        }
    } else {
        ptrTls->tContext.set_default_verify_paths(tErr);
        if (tErr) {
            strError = "the system's trusted certificates: " + OpenSslReason(tErr);
            return TEtcdTlsPtr();
        }
    }
    // True when exactly one of the two is given.
    if (tFiles.strCertFile.empty() != tFiles.strKeyFile.empty()) {
        strError = "a client certificate and its key go together (both or neither)";
        return TEtcdTlsPtr();
    }
    if (!tFiles.strCertFile.empty()) {
        if (EtcdKeyFileExposed(tFiles.strKeyFile, strError)) {
            return TEtcdTlsPtr();
        }
        ptrTls->tContext.use_certificate_chain_file(tFiles.strCertFile, tErr);
        if (tErr) {
            strError = "the client certificate \"" + Printable(tFiles.strCertFile) + "\": " + OpenSslReason(tErr);
            return TEtcdTlsPtr();
        }
        ptrTls->tContext.use_private_key_file(tFiles.strKeyFile, ssl::context::pem, tErr);
        // The key file may be readable and still belong to another certificate; the check finds
        // that here instead of at the first handshake.
        if (tErr || SSL_CTX_check_private_key(ptCtx) != 1) {
            strError = "the client key \"" + Printable(tFiles.strKeyFile) + "\": " + OpenSslReason(tErr);
            return TEtcdTlsPtr();
        }
    }
    // The queue belongs to the thread, and entries left by loading the files would be taken by
    // OpenSslReason for the cause of a later failure.
    ERR_clear_error();
    return ptrTls;
}

// ---------------------------------------------------------------------------
// Requests

namespace {

// TLS laid over a reference to the tcp_stream, not over a socket of its own: the timeouts set on
// the tcp_stream then hold for the TLS operations too. The tcp_stream must outlive it.
typedef ssl::stream<beast::tcp_stream&> TTlsStream;

// The TLS stream over a connected socket, ready for its handshake; null with
// strError when there is no context for it.
std::unique_ptr<TTlsStream> NewTlsStream(beast::tcp_stream& tStream, const TEtcdTlsPtr& ptrTls,
                                         const std::string& strHost, std::string& strError)
{
    if (!ptrTls) {
        strError = "TLS: no TLS settings for an https endpoint";
        return std::unique_ptr<TTlsStream>();
    }
    std::unique_ptr<TTlsStream> ptrStream(new TTlsStream(tStream, ptrTls->tContext));
    // Done before the handshake, since the host to check and the SNI name are read during it.
    if (!PrepareTls(ptrStream->native_handle(), strHost, strError)) {
        return std::unique_ptr<TTlsStream>();
    }
    return ptrStream;
}

// Starts a request and, once it is written, the read of its answer, on a plain or a TLS stream.
// Nothing happens until the caller runs the io_context, and the handlers hold references, so every
// argument must live until that run returns. The operations are asynchronous because a
// tcp_stream's timeout does not apply to blocking ones. tErr ends up as the result of the last
// step that ran.
template <class TStream, class TParser>
void WriteRead(TStream& tStream, http::request<http::string_body>& tRequest, beast::flat_buffer& tBuffer,
               TParser& tParser, beast::error_code& tErr)
{
    http::async_write(tStream, tRequest, [&](const beast::error_code& tE, size_t) {
        tErr = tE;
        if (!tE) {
            http::async_read(tStream, tBuffer, tParser, [&tErr](const beast::error_code& tE2, size_t) {
                tErr = tE2;
            });
        }
    });
}

}  // namespace

// The one connection a client keeps between calls, with an io_context that is run by the calling
// thread. The order of the members matters: they are destroyed from the last to the first, so the
// TLS stream goes before the tcp_stream it refers to, and that before its io_context.
struct CEtcdClient::TConnection {
    asio::io_context tIo;
    beast::tcp_stream tStream{tIo};
    std::unique_ptr<TTlsStream> ptrTls;  // over tStream for an https endpoint
    beast::flat_buffer tBuffer;
    // The endpoint the connection leads to; it counts only while bOpen is true.
    size_t uEndpoint = 0;
    bool bOpen = false;

    // Brings the connection back to its first state, so that the next Exchange can connect with
    // the same tStream. The buffer is cleared too, as bytes left over from the old connection
    // would be read as the start of the next answer.
    void Close()
    {
        beast::error_code tIgnored;
        tStream.socket().close(tIgnored);
        ptrTls.reset();
        bOpen = false;
        tBuffer.clear();
    }
};

// The list must not be empty, as Call takes indexes modulo its size; a list from ParseEtcdUrls
// that succeeded has at least one. No connection is made here: the first Call makes it.
CEtcdClient::CEtcdClient(std::vector<TEtcdEndpoint> vecEndpoints, uint32_t uTimeoutMs, TEtcdTlsPtr ptrTls)
    : m_vecEndpoints(std::move(vecEndpoints)),
      m_uTimeoutMs(uTimeoutMs),
      m_ptrTls(std::move(ptrTls)),
      m_ptrConn(new TConnection)
{
}

CEtcdClient::~CEtcdClient() = default;

// Sends one request to one endpoint and waits for its answer, over the kept connection when it
// leads there. True means that an HTTP answer came, whatever its status; judging that is left to
// Call, which also holds the lock this needs. The timeout starts anew for the connect, the
// handshake and the request, so a new TLS connection with 3000 ms may take 9000, name resolution
// apart.
bool CEtcdClient::Exchange(size_t uEndpoint, const std::string& strPath, const std::string& strBody,
                           uint32_t uTimeoutMs, unsigned& uStatus, std::string& strAnswer, std::string& strError)
{
    TConnection& c = *m_ptrConn;
    const TEtcdEndpoint& tEndpoint = m_vecEndpoints[uEndpoint];
    const std::string strWhere = tEndpoint.strHost + ":" + tEndpoint.strPort + ": ";
    const auto tTimeout = std::chrono::milliseconds(uTimeoutMs);
    auto fnFailure = [&](const beast::error_code& tE) {
        // The TLS reason has to be read before Close, which destroys the TLS stream.
        std::string strWhy = c.ptrTls ? TlsFailure(c.ptrTls->native_handle(), tE) : std::string();
        if (strWhy.empty()) {
            strWhy = tE == beast::error::timeout ? std::string("no answer in ") + std::to_string(uTimeoutMs) + " ms"
                                                 : tE.message();
        }
        strError = strWhere + strWhy;
        c.Close();
        return false;
    };
    beast::error_code tErr;
    // An io_context that has run out of work stays stopped, and run would return at once; it is
    // restarted before each further run.
    c.tIo.restart();
    if (!c.bOpen || c.uEndpoint != uEndpoint) {
        // A connection to another endpoint is given up here: one is kept, not one for each
        // endpoint.
        c.Close();
        asio::ip::tcp::resolver tResolver(c.tIo);
        const auto tResults = tResolver.resolve(tEndpoint.strHost, tEndpoint.strPort, tErr);
        if (tErr) {
            strError = strWhere + tErr.message();
            return false;
        }
        c.tStream.expires_after(tTimeout);
        c.tStream.async_connect(tResults, [&tErr](const beast::error_code& tE, const asio::ip::tcp::endpoint&) {
            tErr = tE;
        });
        c.tIo.run();
        c.tIo.restart();
        if (tErr) {
            return fnFailure(tErr);
        }
        // Small requests go out without waiting for more data. A failure here does not end the
        // exchange, as the next step overwrites tErr.
        c.tStream.socket().set_option(asio::ip::tcp::no_delay(true), tErr);
        if (tEndpoint.bTls) {
            c.ptrTls = NewTlsStream(c.tStream, m_ptrTls, tEndpoint.strHost, strError);
            if (!c.ptrTls) {
                strError = strWhere + strError;
                c.Close();
                return false;
            }
            c.tStream.expires_after(tTimeout);
            c.ptrTls->async_handshake(ssl::stream_base::client, [&tErr](const beast::error_code& tE) { tErr = tE; });
            c.tIo.run();
            c.tIo.restart();
            if (tErr) {
                return fnFailure(tErr);
            }
        }
        // Marked open only after the handshake, so a connection that failed halfway is never taken
        // up by the next call.
        c.bOpen = true;
        c.uEndpoint = uEndpoint;
    }
    http::request<http::string_body> tRequest{http::verb::post, strPath, 11};
    tRequest.set(http::field::host, tEndpoint.strHost + ":" + tEndpoint.strPort);
    tRequest.set(http::field::content_type, "application/json");
    tRequest.keep_alive(true);
    tRequest.body() = strBody;
    // Sets Content-Length from the body, and so has to come after it.
    tRequest.prepare_payload();
    http::response_parser<http::string_body> tParser;
    // An answer with a longer body ends the exchange with an error instead of filling the memory.
    tParser.body_limit(kMaxEtcdResponseBytes);
    c.tStream.expires_after(tTimeout);
    if (c.ptrTls) {
        WriteRead(*c.ptrTls, tRequest, c.tBuffer, tParser, tErr);
    } else {
        WriteRead(c.tStream, tRequest, c.tBuffer, tParser, tErr);
    }
    c.tIo.run();
    if (tErr) {
        return fnFailure(tErr);
    }
    uStatus = tParser.get().result_int();
    // The server will close this connection, so it is not kept for the next call. The answer
    // already lies in the parser and can still be taken after the close.
    if (!tParser.get().keep_alive()) {
        c.Close();
    }
    strAnswer = std::move(tParser.get().body());
    return true;
}

bool CEtcdClient::Call(const std::string& strPath, const json& jRequest, json& jAnswer, std::string& strError,
                       uint32_t uTimeoutMs)
{
    // Held over the whole exchange with the network, so calls from several threads run one after
    // another over the one connection.
    std::lock_guard<std::mutex> tLock(m_mtx);
    const std::string strBody = jRequest.dump();
    std::string strLast;
    for (size_t uTry = 0; uTry < m_vecEndpoints.size(); ++uTry) {
        // Starts at the endpoint that answered last and goes once round: with three endpoints and
        // m_uCurrent 2, the order is 2, 0, 1.
        const size_t uEndpoint = (m_uCurrent + uTry) % m_vecEndpoints.size();
        unsigned uStatus = 0;
        std::string strAnswer;
        if (!Exchange(uEndpoint, strPath, strBody, uTimeoutMs != 0 ? uTimeoutMs : m_uTimeoutMs, uStatus, strAnswer,
                      strLast)) {
            m_uFailovers++;
            continue;
        }
        // Parsing without exceptions: text that is not JSON, such as a proxy's error page, gives a
        // discarded value, and the next endpoint is tried.
        jAnswer = json::parse(strAnswer, nullptr, false);
        if (jAnswer.is_discarded() || !jAnswer.is_object()) {
            strLast = "etcd answered " + strPath + " with no JSON object (HTTP " + std::to_string(uStatus) + ")";
            m_uFailovers++;
            continue;
        }
        const std::string strEtcdError = ErrorOf(jAnswer);
        // Unavailable (no leader, stopping) or a time-out inside etcd: another
        // member may do better. Anything else is the answer.
        if (uStatus >= 500 && uStatus != 501) {
            strLast = strEtcdError.empty() ? "HTTP " + std::to_string(uStatus) : strEtcdError;
            m_uFailovers++;
            continue;
        }
        // This endpoint works, even if it refused the request, so later calls begin with it and
        // reuse its connection. A refusal goes to the caller without asking the others.
        m_uCurrent = uEndpoint;
        if (!strEtcdError.empty() || uStatus != 200) {
            strError = strEtcdError.empty() ? "HTTP " + std::to_string(uStatus) : strEtcdError;
            return false;
        }
        return true;
    }
    // All of them failed; the next call begins one further on, so that it does not start with the
    // same endpoint again.
    m_uCurrent = (m_uCurrent + 1) % m_vecEndpoints.size();
    strError = "etcd unreachable: " + strLast;
    return false;
}

bool CEtcdClient::Range(const std::string& strKey, bool bPrefix, std::vector<TKeyValue>& vecKvs, int64_t& iRevision,
                        std::string& strError)
{
    json jRequest = {{"key", Base64Encode(strKey)}};
    if (bPrefix) {
        jRequest["range_end"] = Base64Encode(PrefixEnd(strKey));
    }
    json jAnswer;
    // Reading a whole prefix may take long, so it gets at least kFullReadTimeoutMs; for a single
    // key, 0 stands for the client's own timeout.
    if (!Call("/v3/kv/range", jRequest, jAnswer, strError, bPrefix ? std::max(m_uTimeoutMs, kFullReadTimeoutMs) : 0)) {
        return false;
    }
    vecKvs.clear();
    // The store's revision at the time of the read. A watch started at the revision after it
    // continues from this state without a gap.
    iRevision = JsonInt(jAnswer.value("header", json::object()), "revision");
    auto it = jAnswer.find("kvs");
    if (it != jAnswer.end() && it->is_array()) {
        for (const json& jKv : *it) {
            TKeyValue tKv;
            // An entry that cannot be decoded is left out and the rest is still returned. No
            // entries at all is a success with an empty list.
            if (ReadKv(jKv, tKv)) {
                vecKvs.push_back(std::move(tKv));
            }
        }
    }
    return true;
}

bool CEtcdClient::Put(const std::string& strKey, const std::string& strValue, int64_t iLease, std::string& strError)
{
    json jRequest = {{"key", Base64Encode(strKey)}, {"value", Base64Encode(strValue)}};
    // Lease 0 means none: the key then stays until it is deleted. With a lease, etcd removes the
    // key when the lease ends.
    if (iLease != 0) {
        jRequest["lease"] = std::to_string(iLease);
    }
    json jAnswer;
    return Call("/v3/kv/put", jRequest, jAnswer, strError);
}

bool CEtcdClient::Delete(const std::string& strKey, bool bPrefix, std::string& strError)
{
    json jRequest = {{"key", Base64Encode(strKey)}};
    // With a range end, every key that begins with strKey goes; without it, that key alone.
    // Deleting a key that does not exist is a success as well.
    if (bPrefix) {
        jRequest["range_end"] = Base64Encode(PrefixEnd(strKey));
    }
    json jAnswer;
    return Call("/v3/kv/deleterange", jRequest, jAnswer, strError);
}

bool CEtcdClient::CreateIfAbsent(const std::string& strKey, const std::string& strValue, int64_t iLease,
                                 bool* pbCreated, TKeyValue* ptExisting, std::string& strError)
{
    const std::string strKey64 = Base64Encode(strKey);
    // Compare and put go in one transaction, so of two clients that create the same key at once,
    // one succeeds. A key that does not exist has create revision 0, which is what the comparison
    // asks for; otherwise the failure branch reads the key in the same step.
    json jPut = {{"key", strKey64}, {"value", Base64Encode(strValue)}};
    if (iLease != 0) {
        jPut["lease"] = std::to_string(iLease);
    }
    const json jRequest = {
        {"compare", json::array({{{"key", strKey64}, {"target", "CREATE"}, {"create_revision", "0"}}})},
        {"success", json::array({{{"request_put", jPut}}})},
        {"failure", json::array({{{"request_range", {{"key", strKey64}}}}})}};
    json jAnswer;
    // True tells that etcd answered, not that the key was made: that is in *pbCreated, which is
    // left alone on failure. Call may repeat the request at another endpoint when an answer is
    // lost, so the existing key can be the one the first try wrote.
    if (!Call("/v3/kv/txn", jRequest, jAnswer, strError)) {
        return false;
    }
    *pbCreated = jAnswer.value("succeeded", false);
    // ptExisting may be null when the caller does not need it. It is emptied first, so it holds no
    // old content if the answer brings no readable key.
    if (!*pbCreated && ptExisting != nullptr) {
        *ptExisting = TKeyValue();
        const json& jResponses = jAnswer.value("responses", json::array());
        if (jResponses.is_array() && !jResponses.empty()) {
            const json jRange = jResponses[0].value("response_range", json::object());
            const json jKvs = jRange.value("kvs", json::array());
            if (jKvs.is_array() && !jKvs.empty()) {
                ReadKv(jKvs[0], *ptExisting);
            }
        }
    }
    return true;
}

bool CEtcdClient::DeleteIfLease(const std::string& strKey, int64_t iLease, std::string& strError)
{
    // Deletes the key only while it hangs on this lease, so that an owner that lost its key does
    // not remove the one a successor has put there. True also when the lease differed and nothing
    // was deleted.
    const std::string strKey64 = Base64Encode(strKey);
    const json jRequest = {
        {"compare", json::array({{{"key", strKey64}, {"target", "LEASE"}, {"lease", std::to_string(iLease)}}})},
        {"success", json::array({{{"request_delete_range", {{"key", strKey64}}}}})}};
    json jAnswer;
    return Call("/v3/kv/txn", jRequest, jAnswer, strError);
}

bool CEtcdClient::DeleteIfUnchanged(const std::string& strKey, int64_t iModRevision, std::string& strError)
{
    // Every write of a key gives it a new mod revision. If the caller read the key at 42 and
    // another client has since written it at 57, the comparison fails and the key stays; the
    // result is true in that case too.
    const std::string strKey64 = Base64Encode(strKey);
    const json jRequest = {
        {"compare",
         json::array({{{"key", strKey64}, {"target", "MOD"}, {"mod_revision", std::to_string(iModRevision)}}})},
        {"success", json::array({{{"request_delete_range", {{"key", strKey64}}}}})}};
    json jAnswer;
    return Call("/v3/kv/txn", jRequest, jAnswer, strError);
}

bool CEtcdClient::GrantLease(int64_t iTtlS, int64_t& iLease, std::string& strError)
{
    // No ID is sent, so etcd chooses one. The TTL is in seconds, and etcd may grant another than
    // the one asked for.
    json jAnswer;
    if (!Call("/v3/lease/grant", json{{"TTL", std::to_string(iTtlS)}}, jAnswer, strError)) {
        return false;
    }
    iLease = JsonInt(jAnswer, "ID");
    // 0 stands for no lease in Put and CreateIfAbsent; passed on, it would make keys that never
    // expire.
    if (iLease == 0) {
        strError = "etcd granted no lease";
        return false;
    }
    return true;
}

bool CEtcdClient::KeepAlive(int64_t iLease, int64_t* piTtlS, std::string& strError)
{
    // For a lease that has ended, etcd answers without an error and with a TTL of 0, and a missing
    // TTL reads as 0 too. The caller therefore has to look at *piTtlS as well as at the result; it
    // is written only on true.
    json jAnswer;
    if (!Call("/v3/lease/keepalive", json{{"ID", std::to_string(iLease)}}, jAnswer, strError)) {
        return false;
    }
    // A stream of answers; this request sent one.
    const json jResult = jAnswer.value("result", json::object());
    *piTtlS = JsonInt(jResult, "TTL");
    return true;
}

bool CEtcdClient::Revoke(int64_t iLease, std::string& strError)
{
    // Ending a lease also deletes the keys attached to it, at once instead of after its TTL.
    json jAnswer;
    return Call("/v3/lease/revoke", json{{"ID", std::to_string(iLease)}}, jAnswer, strError);
}

// ---------------------------------------------------------------------------
// Watch

struct CEtcdWatch::TState {
    // Guards the fields below, which the watch's thread shares with the threads that call Restart,
    // Reconnect and Stop.
    std::mutex mtx;
    std::condition_variable cv;
    bool bStop = false;
    int64_t iNextRevision = 0;  // 0: not started (or waiting for the owner's reset)
    uint64_t uGeneration = 0;   // Restart/Reconnect: drop the connection
    // The running attempt's objects, which live on the stack of Run. They are set only while an
    // attempt exists and are reset under mtx before it is destroyed.
    asio::io_context* ptIo = nullptr;
    beast::tcp_stream* ptStream = nullptr;
};

CEtcdWatch::CEtcdWatch(std::vector<TEtcdEndpoint> vecEndpoints, std::string strPrefix, TEvents fnEvents,
                       TReset fnReset, TEtcdTlsPtr ptrTls)
    : m_vecEndpoints(std::move(vecEndpoints)),
      m_ptrTls(std::move(ptrTls)),
      m_strPrefix(std::move(strPrefix)),
      m_fnEvents(std::move(fnEvents)),
      m_fnReset(std::move(fnReset)),
      m_ptrState(std::make_shared<TState>())
{
    // Started last, when all members are in place. The thread then waits, as iNextRevision is 0,
    // until Restart names a revision.
    m_tThread = std::thread([this] { Run(); });
}

CEtcdWatch::~CEtcdWatch() { Stop(); }

namespace {

// Closes the connection of the running attempt from another thread.
void Interrupt(std::unique_lock<std::mutex>&, asio::io_context* ptIo, beast::tcp_stream* ptStream)
{
    // The caller holds the state's lock, which keeps both objects alive during the post. The
    // socket is closed on the attempt's own thread, since it may not be used by two threads at
    // once. Without an attempt there is nothing to close, and the changed generation or bStop is
    // seen by Run itself.
    if (ptIo != nullptr && ptStream != nullptr) {
        asio::post(*ptIo, [ptStream] {
            beast::error_code tIgnored;
            ptStream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, tIgnored);
            ptStream->socket().close(tIgnored);
        });
    }
}

}  // namespace

void CEtcdWatch::Restart(int64_t iStartRevision)
{
    // The revision and the generation change under one lock, so Run sees both or neither. The new
    // generation tells the attempt that is ending not to store its own next revision over this
    // one.
    std::unique_lock<std::mutex> tLock(m_ptrState->mtx);
    m_ptrState->iNextRevision = iStartRevision;
    m_ptrState->uGeneration++;
    Interrupt(tLock, m_ptrState->ptIo, m_ptrState->ptStream);
    m_ptrState->cv.notify_all();
}

void CEtcdWatch::Reconnect()
{
    // Ends the running attempt, or the pause after one, without naming a revision; Run then goes
    // on at once with the next endpoint.
    std::unique_lock<std::mutex> tLock(m_ptrState->mtx);
    m_ptrState->uGeneration++;
    Interrupt(tLock, m_ptrState->ptIo, m_ptrState->ptStream);
    m_ptrState->cv.notify_all();
}

void CEtcdWatch::Stop()
{
    {
        // The lock is released before the join, because Run takes it to finish. Stop waits for a
        // callback that is under way, and must not be called from one: the thread would join
        // itself. A second call finds nothing to join.
        std::unique_lock<std::mutex> tLock(m_ptrState->mtx);
        m_ptrState->bStop = true;
        Interrupt(tLock, m_ptrState->ptIo, m_ptrState->ptStream);
        m_ptrState->cv.notify_all();
    }
    if (m_tThread.joinable()) {
        m_tThread.join();
    }
}

void CEtcdWatch::Run()
{
    // One round of the loop is one connection: wait for a revision, connect, deliver events until
    // the stream ends, then store where the next one starts. The callbacks run on this thread with
    // the lock released, so they may call Restart or Reconnect.
    TState& s = *m_ptrState;
    size_t uEndpoint = 0;
    for (;;) {
        int64_t iRevision;
        uint64_t uGeneration;
        {
            std::unique_lock<std::mutex> tLock(s.mtx);
            s.cv.wait(tLock, [&s] { return s.bStop || s.iNextRevision != 0; });
            if (s.bStop) {
                return;
            }
            iRevision = s.iNextRevision;
            uGeneration = s.uGeneration;
        }
        const TEtcdEndpoint& tEndpoint = m_vecEndpoints[uEndpoint % m_vecEndpoints.size()];
        asio::io_context tIo;
        beast::tcp_stream tStream(tIo);
        {
            std::lock_guard<std::mutex> tLock(s.mtx);
            // A call that came after the lock was released above found no attempt to interrupt.
            // Looking again, in the same lock that makes the attempt visible, keeps such a call
            // from going unnoticed.
            if (s.bStop || s.uGeneration != uGeneration) {
                continue;
            }
            s.ptIo = &tIo;
            s.ptStream = &tStream;
        }
        bool bCompacted = false;
        std::string strWhy;
        beast::error_code tErr;
        asio::ip::tcp::resolver tResolver(tIo);
        const auto tResults = tResolver.resolve(tEndpoint.strHost, tEndpoint.strPort, tErr);
        http::request<http::string_body> tRequest{http::verb::post, "/v3/watch", 11};
        http::response_parser<http::string_body> tParser;
        beast::flat_buffer tBuffer;
        std::string strLine;
        // The last revision dealt with. A start at 101 gives 100; events up to 105 raise it to
        // 105, and the next connection starts at 106. If none come, it starts at 101 again.
        int64_t iDelivered = iRevision - 1;
        if (!tErr) {
            json jCreate = {{"key", Base64Encode(m_strPrefix)},
                            {"range_end", Base64Encode(PrefixEnd(m_strPrefix))},
                            {"start_revision", std::to_string(iRevision)}};
            tRequest.set(http::field::host, tEndpoint.strHost + ":" + tEndpoint.strPort);
            tRequest.set(http::field::content_type, "application/json");
            tRequest.body() = json{{"create_request", jCreate}}.dump();
            tRequest.prepare_payload();
            // The answer to a watch has no end, and a limit would count all of its bytes together
            // and break off a healthy stream in time.
            tParser.body_limit(boost::none);
            // Messages come one a line, but the pieces handed over here may end anywhere in a line
            // or hold several lines, so strLine keeps the unfinished rest for the next piece. An
            // error set here makes the read end with it; the returned size says that the whole
            // piece was used.
            auto fnChunk = [&](std::uint64_t, beast::string_view tBody, beast::error_code& tCbErr) -> size_t {
                strLine.append(tBody.data(), tBody.size());
                size_t uNl;
                while ((uNl = strLine.find('\n')) != std::string::npos) {
                    const json jMsg = json::parse(strLine.substr(0, uNl), nullptr, false);
                    strLine.erase(0, uNl + 1);
                    // An empty line or one that is not a JSON object is skipped, and the watch
                    // goes on.
                    if (jMsg.is_discarded() || !jMsg.is_object()) {
                        continue;
                    }
                    const std::string strError = ErrorOf(jMsg);
                    if (!strError.empty()) {
                        strWhy = strError;
                        tCbErr = asio::error::connection_aborted;
                        return tBody.size();
                    }
                    const json jResult = jMsg.value("result", json::object());
                    // The start revision is older than what etcd still keeps, so events are
                    // missing and connecting again would not help. This is tested before the
                    // cancel flag, which etcd sets in the same message.
                    if (JsonInt(jResult, "compact_revision") > 0) {
                        bCompacted = true;
                        tCbErr = asio::error::connection_aborted;
                        return tBody.size();
                    }
                    if (jResult.value("canceled", false)) {
                        strWhy = "canceled by etcd";
                        tCbErr = asio::error::connection_aborted;
                        return tBody.size();
                    }
                    // Set by the first good message, not by the connect: from here on etcd is
                    // known to have accepted the watch.
                    m_bConnected = true;
                    const int64_t iHeaderRev = JsonInt(jResult.value("header", json::object()), "revision");
                    std::vector<TWatchEvent> vecEvents;
                    int64_t iMax = 0;
                    const json jEvents = jResult.value("events", json::array());
                    for (const json& jEvent : jEvents) {
                        TWatchEvent tEvent;
                        // PUT is the default value of the type, which the JSON may leave out, so
                        // anything but DELETE counts as a put.
                        tEvent.bDelete = JsonString(jEvent, "type") == "DELETE";
                        if (ReadKv(jEvent.value("kv", json::object()), tEvent.tKv)) {
                            iMax = std::max(iMax, tEvent.tKv.iModRevision);
                            vecEvents.push_back(std::move(tEvent));
                        }
                    }
                    // The answer that confirms the watch is kept out of the second branch: for a
                    // start at 101 it may carry revision 150 while the events from 101 to 150 are
                    // still to come, and counting it would skip them. A message whose events could
                    // not be decoded does not count as a progress notice either.
                    if (!vecEvents.empty()) {
                        iDelivered = std::max(iDelivered, iMax);
                        m_fnEvents(vecEvents, iMax);
                    } else if (iHeaderRev > 0 && jEvents.empty() && !jResult.value("created", false)) {
                        // A progress notice: nothing under the prefix changed up to it.
                        iDelivered = std::max(iDelivered, iHeaderRev);
                    }
                }
                // What is left is one unfinished message; the limit keeps a stream without line
                // ends from growing it for ever.
                if (strLine.size() > kMaxWatchMessageBytes) {
                    strWhy = "a watch message longer than " + std::to_string(kMaxWatchMessageBytes) + " bytes";
                    tCbErr = asio::error::message_size;
                }
                return tBody.size();
            };
            // The parser keeps a reference to fnChunk, which therefore has to stay in scope until
            // tIo.run() returns. With it set, the chunks are not stored in the string body as
            // well.
            tParser.on_chunk_body(fnChunk);
            // One deadline for the connect, the handshake, the request and the answer's header
            // together; it is lifted once the header has come, because a quiet prefix may send
            // nothing for hours.
            tStream.expires_after(std::chrono::milliseconds(kDefaultEtcdTimeoutMs));
            std::unique_ptr<TTlsStream> ptrTls;
            // The same steps for a plain and a TLS stream, hence the generic parameter. A handler
            // that returns without starting another operation leaves the io_context without work,
            // and run returns.
            auto fnRequest = [&](auto& tOn) {
                http::async_write(tOn, tRequest, [&](const beast::error_code& tE2, size_t) {
                    if (tE2) {
                        tErr = tE2;
                        return;
                    }
                    http::async_read_header(tOn, tBuffer, tParser, [&](const beast::error_code& tE3, size_t) {
                        if (tE3) {
                            tErr = tE3;
                            return;
                        }
                        if (tParser.get().result_int() != 200) {
                            strWhy = "HTTP " + std::to_string(tParser.get().result_int());
                            return;
                        }
                        tStream.expires_never();
                        http::async_read(tOn, tBuffer, tParser,
                                         [&](const beast::error_code& tE4, size_t) { tErr = tE4; });
                    });
                });
            };
            tStream.async_connect(tResults, [&](const beast::error_code& tE, const asio::ip::tcp::endpoint&) {
                if (tE) {
                    tErr = tE;
                    return;
                }
                if (!tEndpoint.bTls) {
                    fnRequest(tStream);
                    return;
                }
                ptrTls = NewTlsStream(tStream, m_ptrTls, tEndpoint.strHost, strWhy);
                if (!ptrTls) {
                    return;
                }
                ptrTls->async_handshake(ssl::stream_base::client, [&](const beast::error_code& tE2) {
                    if (tE2) {
                        tErr = tE2;
                        strWhy = TlsFailure(ptrTls->native_handle(), tE2);
                        return;
                    }
                    fnRequest(*ptrTls);
                });
            });
            // The whole attempt runs here, on the watch's thread, until the stream ends, fails or
            // is closed by Interrupt.
            tIo.run();
        }
        m_bConnected = false;
        bool bStop;
        bool bOwnerAsked;
        {
            // Must happen before tIo and tStream go out of scope at the end of this round, or
            // Interrupt would post to an object that is gone.
            std::lock_guard<std::mutex> tLock(s.mtx);
            s.ptIo = nullptr;
            s.ptStream = nullptr;
            bStop = s.bStop;
            bOwnerAsked = s.uGeneration != uGeneration;
            // After Restart, iNextRevision already holds the owner's value and is not touched.
            // After a compaction it becomes 0, which makes the loop wait for the owner to read the
            // state anew and call Restart.
            if (!bOwnerAsked) {
                s.iNextRevision = bCompacted ? 0 : iDelivered + 1;
            }
        }
        if (bStop) {
            return;
        }
        if (bCompacted) {
            RELAY_LOG(LOG_WARN, "site: the watch's revision %lld was compacted away: reading the whole state again",
                      static_cast<long long>(iRevision));
            // Called after the lock is released, so the owner may call Restart from it; the loop
            // then finds the new revision and does not wait.
            m_fnReset();
            continue;
        }
        // The next attempt goes to the next endpoint, since this one may be the cause. If the
        // owner asked for it, it starts without the pause; otherwise the pause keeps failing
        // endpoints from being tried in a tight loop, and Stop, Restart or Reconnect cut it short.
        ++uEndpoint;
        if (!bOwnerAsked) {
            RELAY_LOG(LOG_DEBUG, "site: watch on %s:%s ended (%s): connecting again", tEndpoint.strHost.c_str(),
                      tEndpoint.strPort.c_str(), strWhy.empty() ? tErr.message().c_str() : strWhy.c_str());
            std::unique_lock<std::mutex> tLock(s.mtx);
            s.cv.wait_for(tLock, std::chrono::milliseconds(kWatchRetryMs),
                          [&s, uGeneration] { return s.bStop || s.uGeneration != uGeneration; });
        }
    }
}

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

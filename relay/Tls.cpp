// SPDX-License-Identifier: Apache-2.0
#include "relay/Tls.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proto/wire/TlsPolicy.h"
#include "relay/Log.h"

namespace Kavra {
namespace Relay {

namespace ssl = boost::asio::ssl;

namespace {

bool WouldBlock(int iErr) { return iErr == EAGAIN || iErr == EWOULDBLOCK; }

// The session stream's BIO: its data is the stream. Reads come from the
// socket; writes go to the stream's output (Output), which sends with
// MSG_NOSIGNAL or keeps what the socket does not take.
CSessionStream* StreamOf(BIO* ptBio) { return static_cast<CSessionStream*>(BIO_get_data(ptBio)); }

int StreamBioWrite(BIO* ptBio, const char* pData, int iLen)
{
    BIO_clear_retry_flags(ptBio);
    if (iLen <= 0) {
        return 0;
    }
    return StreamOf(ptBio)->Output(reinterpret_cast<const uint8_t*>(pData), static_cast<size_t>(iLen));
}

int StreamBioRead(BIO* ptBio, char* pOut, int iLen)
{
    BIO_clear_retry_flags(ptBio);
    if (pOut == nullptr || iLen <= 0) {
        return 0;
    }
    ssize_t iGot;
    do {
        iGot = recv(StreamOf(ptBio)->Socket().native_handle(), pOut, static_cast<size_t>(iLen), 0);
    } while (iGot < 0 && errno == EINTR);
    if (iGot < 0) {
        if (WouldBlock(errno)) {
            BIO_set_retry_read(ptBio);
        }
        return -1;
    }
    if (iGot == 0) {
        BIO_set_flags(ptBio, BIO_FLAGS_IN_EOF);
    }
    return static_cast<int>(iGot);
}

long StreamBioCtrl(BIO* ptBio, int iCmd, long /*lNum*/, void* pPtr)
{
    switch (iCmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(ptBio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD: {
        const int iFd = StreamOf(ptBio)->Socket().native_handle();
        if (pPtr != nullptr) {
            *static_cast<int*>(pPtr) = iFd;
        }
        return iFd;
    }
    default:
        return 0;
    }
}

int StreamBioCreate(BIO* ptBio)
{
    BIO_set_init(ptBio, 1);
    return 1;
}

int StreamBioDestroy(BIO* /*ptBio*/) { return 1; }  // the stream owns the socket

const BIO_METHOD* StreamBio()
{
    static BIO_METHOD* const s_ptMethod = [] {
        BIO_METHOD* ptMethod =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "relay session stream");
        if (ptMethod != nullptr) {
            BIO_meth_set_write(ptMethod, StreamBioWrite);
            BIO_meth_set_read(ptMethod, StreamBioRead);
            BIO_meth_set_ctrl(ptMethod, StreamBioCtrl);
            BIO_meth_set_create(ptMethod, StreamBioCreate);
            BIO_meth_set_destroy(ptMethod, StreamBioDestroy);
        }
        return ptMethod;
    }();
    return s_ptMethod;
}

// The thread's OpenSSL error queue emptied before an operation, so that the
// operation's result is read from its own errors only; emptying costs a pass
// over all of the queue's slots, looking costs little.
void ClearStaleErrors()
{
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

// Per network thread, reused by every session it runs: the plaintext gathered
// for the next record, and the records of a write with several (hot in the
// caches, where a buffer per session would not be).
thread_local uint8_t t_abyStage[kTlsRecordBytes];
thread_local std::vector<uint8_t> t_vecBatch;

std::string OpenSslReason(const boost::system::error_code& tErr)
{
    const unsigned long uErr = ERR_peek_last_error();
    std::string str;
    if (uErr != 0) {
        char szBuf[256];
        ERR_error_string_n(uErr, szBuf, sizeof(szBuf));
        str = szBuf;
    } else {
        str = tErr.message();
    }
    ERR_clear_error();
    return str;
}

// ---- Session-ticket keys from a file

const size_t kTicketKeyNameBytes = 16;
const size_t kTicketAesBytes = 32;
const size_t kMaxTicketKeysFileBytes = 4096;  // two lines need 322

struct TTicketKey {
    uint8_t abyName[kTicketKeyNameBytes];
    uint8_t abyAes[kTicketAesBytes];
    uint8_t abyHmac[kTicketKeyBytes - kTicketKeyNameBytes - kTicketAesBytes];
};

// The keys of one context, wiped when it goes.
struct TTicketKeys {
    TTicketKey atKeys[kMaxTicketKeys];
    size_t uCount = 0;
    ~TTicketKeys() { OPENSSL_cleanse(atKeys, sizeof(atKeys)); }
};

void FreeTicketKeys(void*, void* pData, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TTicketKeys*>(pData); }

int TicketKeysIndex()
{
    static const int s_iIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeTicketKeys);
    return s_iIndex;
}

int HexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A new file of one key: written under another name and linked into place,
// so that relays starting together never read a half-written file (the
// first link wins; the others read it).
bool MakeTicketKeysFile(const std::string& strFile, std::string& strError)
{
    uint8_t abyKey[kTicketKeyBytes];
    if (RAND_bytes(abyKey, sizeof(abyKey)) != 1) {
        strError = "no random bytes for a new key";
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    char szLine[2 * kTicketKeyBytes + 1];
    for (size_t i = 0; i < kTicketKeyBytes; ++i) {
        szLine[2 * i] = kHex[abyKey[i] >> 4];
        szLine[2 * i + 1] = kHex[abyKey[i] & 15];
    }
    szLine[2 * kTicketKeyBytes] = '\n';
    uint32_t uSuffix = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&uSuffix), sizeof(uSuffix));
    OPENSSL_cleanse(abyKey, sizeof(abyKey));
    const std::string strTemp = strFile + ".new-" + std::to_string(getpid()) + "-" + std::to_string(uSuffix);
    const int iFd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (iFd < 0) {
        OPENSSL_cleanse(szLine, sizeof(szLine));
        strError = std::string("cannot be made: ") + strerror(errno);
        return false;
    }
    const bool bWritten = write(iFd, szLine, sizeof(szLine)) == static_cast<ssize_t>(sizeof(szLine)) && fsync(iFd) == 0;
    OPENSSL_cleanse(szLine, sizeof(szLine));
    close(iFd);
    const bool bLinked = bWritten && (link(strTemp.c_str(), strFile.c_str()) == 0 || errno == EEXIST);
    const int iErr = errno;
    unlink(strTemp.c_str());
    if (!bLinked) {
        strError = std::string("cannot be made: ") + strerror(bWritten ? iErr : EIO);
        return false;
    }
    Logf(LOG_INFO, "tls.ticket_keys \"%s\": made with a new key", Printable(strFile).c_str());
    return true;
}

// The keys of the file, made first when it is missing. Null with strError.
std::unique_ptr<TTicketKeys> ReadTicketKeys(const std::string& strFile, std::string& strError)
{
    const std::string strWhat = "tls.ticket_keys \"" + Printable(strFile) + "\"";
    int iFd = open(strFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (iFd < 0 && errno == ENOENT) {
        if (!MakeTicketKeysFile(strFile, strError)) {
            strError = strWhat + " " + strError;
            return nullptr;
        }
        iFd = open(strFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (iFd < 0) {
        strError = strWhat + ": " + strerror(errno);
        return nullptr;
    }
    struct stat tStat;
    if (fstat(iFd, &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
        close(iFd);
        strError = strWhat + ": not a regular file";
        return nullptr;
    }
    // Whoever reads the keys can open every client's ticket, and whoever
    // writes them can make tickets the relay takes.
    if ((tStat.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        close(iFd);
        strError = strWhat + " may be read or written by others (chmod o-rw it)";
        return nullptr;
    }
    std::string strText(kMaxTicketKeysFileBytes + 1, '\0');
    size_t uHave = 0;
    for (ssize_t iGot = 1; iGot > 0 && uHave < strText.size();) {
        iGot = read(iFd, &strText[uHave], strText.size() - uHave);
        uHave += iGot > 0 ? static_cast<size_t>(iGot) : 0;
    }
    close(iFd);
    std::unique_ptr<TTicketKeys> ptKeys(new TTicketKeys());
    bool bOk = uHave <= kMaxTicketKeysFileBytes;
    size_t uLine = 0;
    for (size_t uAt = 0; bOk && uAt < uHave;) {
        size_t uEnd = strText.find('\n', uAt);
        uEnd = uEnd == std::string::npos || uEnd > uHave ? uHave : uEnd;
        ++uLine;
        bOk = uEnd - uAt == 2 * kTicketKeyBytes && ptKeys->uCount < kMaxTicketKeys;
        uint8_t* pbyKey = reinterpret_cast<uint8_t*>(&ptKeys->atKeys[ptKeys->uCount]);
        for (size_t i = 0; bOk && i < kTicketKeyBytes; ++i) {
            const int iHigh = HexDigit(strText[uAt + 2 * i]);
            const int iLow = HexDigit(strText[uAt + 2 * i + 1]);
            bOk = iHigh >= 0 && iLow >= 0;
            pbyKey[i] = static_cast<uint8_t>((iHigh << 4) | (iLow & 15));
        }
        ptKeys->uCount += bOk ? 1 : 0;
        uAt = uEnd + 1;
    }
    OPENSSL_cleanse(&strText[0], strText.size());
    if (!bOk || ptKeys->uCount == 0) {
        strError = strWhat + ": must hold 1 or " + std::to_string(kMaxTicketKeys) + " lines of " +
                   std::to_string(2 * kTicketKeyBytes) + " hex digits (line " + std::to_string(uLine) + " is not one)";
        return nullptr;
    }
    return ptKeys;
}

// OpenSSL's ticket callback: seals with the first key; opens with any, and
// has a ticket under an older key renewed (2).
int OnTicketKey(SSL* ptSsl, unsigned char* pbyName, unsigned char* pbyIv, EVP_CIPHER_CTX* ptCipher, EVP_MAC_CTX* ptMac,
                int iEncrypt)
{
    const TTicketKeys* ptKeys =
        static_cast<const TTicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ptSsl), TicketKeysIndex()));
    if (ptKeys == nullptr || ptKeys->uCount == 0) {
        return -1;
    }
    size_t uKey = 0;
    if (iEncrypt == 0) {
        while (uKey < ptKeys->uCount && memcmp(pbyName, ptKeys->atKeys[uKey].abyName, kTicketKeyNameBytes) != 0) {
            ++uKey;
        }
        if (uKey == ptKeys->uCount) {
            return 0;  // not one of ours (any more): a full handshake
        }
    }
    const TTicketKey& tKey = ptKeys->atKeys[uKey];
    OSSL_PARAM atParams[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<uint8_t*>(tKey.abyHmac), sizeof(tKey.abyHmac)),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (iEncrypt != 0) {
        memcpy(pbyName, tKey.abyName, kTicketKeyNameBytes);
        if (RAND_bytes(pbyIv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1 ||
            EVP_EncryptInit_ex(ptCipher, EVP_aes_256_cbc(), nullptr, tKey.abyAes, pbyIv) != 1 ||
            EVP_MAC_CTX_set_params(ptMac, atParams) != 1) {
            return -1;
        }
        return 1;
    }
    if (EVP_MAC_CTX_set_params(ptMac, atParams) != 1 ||
        EVP_DecryptInit_ex(ptCipher, EVP_aes_256_cbc(), nullptr, tKey.abyAes, pbyIv) != 1) {
        return -1;
    }
    return uKey == 0 ? 1 : 2;
}

// ---- Renegotiation requests

// A connection's renegotiation requests so far, kept in the TLS object
// itself (the count is the pointer's value: nothing to free).
int RenegotiationIndex()
{
    static const int s_iIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_iIndex;
}

// Every record's header read after a TLS 1.2 handshake that is a handshake
// record is a renegotiation request (TLS 1.3 hides record types). OpenSSL
// refuses each with a warning and reads on within the same read; past the
// bound the connection counts as closed by the client, so that the read
// ends at once and the session with it.
void OnTlsMessage(int iWrite, int /*iVersion*/, int iContentType, const void* pBuf, size_t uLen, SSL* ptSsl,
                  void* /*pArg*/)
{
    if (iWrite != 0 || iContentType != SSL3_RT_HEADER || uLen < 1 ||
        static_cast<const uint8_t*>(pBuf)[0] != SSL3_RT_HANDSHAKE || !SSL_is_init_finished(ptSsl) ||
        SSL_version(ptSsl) != TLS1_2_VERSION) {
        return;
    }
    const uintptr_t uCount = reinterpret_cast<uintptr_t>(SSL_get_ex_data(ptSsl, RenegotiationIndex())) + 1;
    SSL_set_ex_data(ptSsl, RenegotiationIndex(), reinterpret_cast<void*>(uCount));
    if (uCount > Proto::Wire::kMaxTlsRenegotiationRequests) {
        SSL_set_shutdown(ptSsl, SSL_get_shutdown(ptSsl) | SSL_RECEIVED_SHUTDOWN);
    }
}

}  // namespace

TTlsContextPtr MakeServerTlsContext(const std::string& strCertFile, const std::string& strKeyFile,
                                    const std::string& strTicketKeysFile, std::string& strError)
{
    TTlsContextPtr ptrContext;
    try {
        ptrContext = std::make_shared<ssl::context>(ssl::context::tls_server);
    } catch (const std::exception& tErr) {
        strError = std::string("TLS context: ") + tErr.what();
        return TTlsContextPtr();
    }
    SSL_CTX* ptCtx = ptrContext->native_handle();
    boost::system::error_code tErr;
    ptrContext->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                                ssl::context::single_dh_use,
                            tErr);
    SSL_CTX_set_min_proto_version(ptCtx, TLS1_2_VERSION);
    SSL_CTX_set_options(ptCtx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(ptCtx, Proto::Wire::kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(ptCtx, Proto::Wire::kTls13Suites) != 1) {
        strError = "TLS: no usable TLS 1.2 cipher";
        return TTlsContextPtr();
    }
    // One ticket per handshake is enough for a client's next connection.
    SSL_CTX_set_num_tickets(ptCtx, 1);
    SSL_CTX_set_msg_callback(ptCtx, &OnTlsMessage);
    if (!strTicketKeysFile.empty()) {
        std::unique_ptr<TTicketKeys> ptKeys = ReadTicketKeys(strTicketKeysFile, strError);
        if (!ptKeys || SSL_CTX_set_ex_data(ptCtx, TicketKeysIndex(), ptKeys.get()) != 1) {
            strError = ptKeys ? "TLS: no memory for the ticket keys" : strError;
            return TTlsContextPtr();
        }
        ptKeys.release();  // the context's from here (FreeTicketKeys)
        SSL_CTX_set_tlsext_ticket_key_evp_cb(ptCtx, &OnTicketKey);
    }
    ptrContext->use_certificate_chain_file(strCertFile, tErr);
    if (tErr) {
        strError = "tls.cert \"" + Printable(strCertFile) + "\": " + OpenSslReason(tErr);
        return TTlsContextPtr();
    }
    ptrContext->use_private_key_file(strKeyFile, ssl::context::pem, tErr);
    const unsigned long uKeyErr = tErr ? static_cast<unsigned long>(tErr.value()) : 0;
    if (tErr && ERR_GET_LIB(uKeyErr) == ERR_LIB_X509 && ERR_GET_REASON(uKeyErr) == X509_R_KEY_VALUES_MISMATCH) {
        strError = "tls.key \"" + Printable(strKeyFile) + "\" does not belong to the certificate of tls.cert";
        ERR_clear_error();
        return TTlsContextPtr();
    }
    if (tErr) {
        strError = "tls.key \"" + Printable(strKeyFile) + "\": " + OpenSslReason(tErr);
        return TTlsContextPtr();
    }
    if (SSL_CTX_check_private_key(ptCtx) != 1) {
        strError = "tls.key \"" + Printable(strKeyFile) + "\" does not belong to the certificate of tls.cert";
        ERR_clear_error();
        return TTlsContextPtr();
    }
    return ptrContext;
}

CSessionStream::CSessionStream(boost::asio::ip::tcp::socket tSocket, TTlsContextPtr ptrTls)
    : m_tSocket(std::move(tSocket)), m_ptrContext(std::move(ptrTls)), m_ptSsl(nullptr)
{
    if (!m_ptrContext) {
        return;
    }
    boost::system::error_code tIgnored;
    m_tSocket.non_blocking(true, tIgnored);
    m_ptSsl = SSL_new(m_ptrContext->native_handle());
    BIO* ptBio = nullptr;
    if (m_ptSsl != nullptr && StreamBio() != nullptr) {
        ptBio = BIO_new(StreamBio());
    }
    if (ptBio == nullptr) {
        // No memory: a TLS stream whose handshake fails at once (never plain).
        if (m_ptSsl != nullptr) {
            SSL_free(m_ptSsl);
        }
        m_ptSsl = nullptr;
    } else {
        BIO_set_data(ptBio, this);
        SSL_set_bio(m_ptSsl, ptBio, ptBio);  // the TLS object owns the BIO from here
    }
    if (m_ptSsl != nullptr) {
        SSL_set_accept_state(m_ptSsl);
        // The BIO takes every record whole, so a write of several records
        // is never left half done; records read ahead in one receive.
        SSL_set_mode(m_ptSsl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_read_ahead(m_ptSsl, 1);
    }
    ERR_clear_error();
}

CSessionStream::~CSessionStream()
{
    if (m_ptSsl != nullptr) {
        SSL_free(m_ptSsl);
    }
}

CSessionStream::EStep CSessionStream::Step(int iResult, boost::system::error_code& tErr)
{
    const int iErr = SSL_get_error(m_ptSsl, iResult);
    switch (iErr) {
    case SSL_ERROR_WANT_READ:
        return STEP_WAIT_READ;
    case SSL_ERROR_WANT_WRITE:
        return STEP_WAIT_WRITE;
    case SSL_ERROR_ZERO_RETURN:
        tErr = boost::asio::error::eof;
        break;
    default: {
        const unsigned long uErr = ERR_get_error();
        if (uErr != 0 && ERR_GET_REASON(uErr) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            tErr = ssl::error::stream_truncated;
        } else if (uErr != 0) {
            tErr = boost::system::error_code(static_cast<int>(uErr), boost::asio::error::get_ssl_category());
        } else if (iErr == SSL_ERROR_SYSCALL && errno != 0) {
            tErr = boost::system::error_code(errno, boost::system::system_category());
        } else {
            tErr = boost::asio::error::eof;
        }
        break;
    }
    }
    ERR_clear_error();
    return STEP_DONE;
}

CSessionStream::EStep CSessionStream::TryHandshake(boost::system::error_code& tErr)
{
    if (m_ptSsl == nullptr) {
        tErr = boost::asio::error::no_memory;
        return STEP_DONE;
    }
    ClearStaleErrors();
    errno = 0;
    const int iResult = SSL_do_handshake(m_ptSsl);
    return iResult == 1 ? STEP_DONE : Step(iResult, tErr);
}

CSessionStream::EStep CSessionStream::TryRead(void* pBuf, size_t uSize, size_t& uDone, boost::system::error_code& tErr)
{
    if (m_ptSsl == nullptr) {
        tErr = boost::asio::error::no_memory;
        return STEP_DONE;
    }
    ClearStaleErrors();
    errno = 0;
    const int iResult = SSL_read_ex(m_ptSsl, pBuf, uSize, &uDone);
    return iResult == 1 ? STEP_DONE : Step(iResult, tErr);
}

int CSessionStream::Output(const uint8_t* pbyData, size_t uSize)
{
    if (HasPending() || m_bBatch) {
        // Behind what waits, or into the write's batch.
        std::vector<uint8_t>& vecInto = HasPending() ? m_vecPending : t_vecBatch;
        if (&vecInto == &m_vecPending && m_uPendingSent > 0) {
            m_vecPending.erase(m_vecPending.begin(), m_vecPending.begin() + static_cast<ptrdiff_t>(m_uPendingSent));
            m_uPendingSent = 0;
        }
        if (vecInto.size() + uSize > kTlsMaxPendingBytes) {
            m_iSendErrno = errno = ENOBUFS;
            return -1;
        }
        vecInto.insert(vecInto.end(), pbyData, pbyData + uSize);
        return static_cast<int>(uSize);
    }
    size_t uSent = 0;
    while (uSent < uSize) {
        const ssize_t iSent = send(m_tSocket.native_handle(), pbyData + uSent, uSize - uSent, MSG_NOSIGNAL);
        if (iSent < 0 && errno == EINTR) {
            continue;
        }
        if (iSent < 0 && WouldBlock(errno)) {
            break;
        }
        if (iSent < 0) {
            m_iSendErrno = errno;
            return -1;
        }
        uSent += static_cast<size_t>(iSent);
        m_bTookBytes = true;
    }
    // The rest waits (within the bound: a record, or a batch that kept to it).
    m_vecPending.assign(pbyData + uSent, pbyData + uSize);
    m_uPendingSent = 0;
    return static_cast<int>(uSize);
}

void CSessionStream::SendPending(boost::system::error_code& tErr)
{
    while (HasPending()) {
        const ssize_t iSent = send(m_tSocket.native_handle(), m_vecPending.data() + m_uPendingSent,
                                   m_vecPending.size() - m_uPendingSent, MSG_NOSIGNAL);
        if (iSent < 0 && errno == EINTR) {
            continue;
        }
        if (iSent < 0 && WouldBlock(errno)) {
            return;
        }
        if (iSent < 0) {
            tErr = boost::system::error_code(errno, boost::system::system_category());
            return;
        }
        m_uPendingSent += static_cast<size_t>(iSent);
        m_bTookBytes = true;
    }
    // All out: a stream that waits for nothing holds no buffer.
    std::vector<uint8_t>().swap(m_vecPending);
    m_uPendingSent = 0;
}

void CSessionStream::BeginEncrypt(size_t uTotal)
{
    m_uEncryptLimit = std::min(uTotal, kTlsWriteChunkBytes);
    m_uEncrypted = 0;
    m_uStaged = 0;
    m_bStopped = m_ptSsl == nullptr || m_uEncryptLimit == 0;
    m_eStopStep = STEP_DONE;
    m_iSendErrno = 0;
    m_bBatch = m_uEncryptLimit > kTlsRecordBytes;
    t_vecBatch.clear();
    ClearStaleErrors();
}

bool CSessionStream::WriteRecords(const uint8_t* pbyData, size_t uSize, boost::system::error_code& tErr)
{
    errno = 0;
    size_t uDone = 0;
    const int iResult = SSL_write_ex(m_ptSsl, pbyData, uSize, &uDone);
    if (iResult == 1) {
        m_uEncrypted += uDone;
        return true;
    }
    if (m_iSendErrno != 0) {
        errno = m_iSendErrno;
    }
    const EStep eStep = Step(iResult, tErr);
    m_bStopped = true;
    m_eStopStep = tErr ? STEP_DONE : eStep;
    return false;
}

void CSessionStream::Encrypt(const uint8_t* pbyData, size_t uSize, boost::system::error_code& tErr)
{
    uSize = std::min(uSize, m_uEncryptLimit - m_uEncrypted - m_uStaged);
    while (uSize > 0 && !m_bStopped) {
        if (m_uStaged == 0 && uSize >= kTlsRecordBytes) {
            // Whole records straight from where the bytes lie.
            const size_t uWhole = uSize - uSize % kTlsRecordBytes;
            if (!WriteRecords(pbyData, uWhole, tErr)) {
                return;
            }
            pbyData += uWhole;
            uSize -= uWhole;
            continue;
        }
        const size_t uCopy = std::min(uSize, kTlsRecordBytes - m_uStaged);
        memcpy(t_abyStage + m_uStaged, pbyData, uCopy);
        m_uStaged += uCopy;
        pbyData += uCopy;
        uSize -= uCopy;
        if (m_uStaged == kTlsRecordBytes) {
            m_uStaged = 0;
            if (!WriteRecords(t_abyStage, kTlsRecordBytes, tErr)) {
                return;
            }
        }
    }
    if (m_uEncrypted + m_uStaged >= m_uEncryptLimit) {
        m_bStopped = true;  // the chunk is full: the other buffers wait for the next write
    }
}

CSessionStream::EStep CSessionStream::EndEncrypt(boost::system::error_code& tErr)
{
    if (m_eStopStep == STEP_DONE && !tErr && m_uStaged > 0 && m_ptSsl != nullptr) {
        WriteRecords(t_abyStage, m_uStaged, tErr);
    }
    m_uStaged = 0;
    if (m_ptSsl == nullptr && m_uEncryptLimit > 0) {
        tErr = boost::asio::error::no_memory;
    }
    if (m_bBatch) {
        m_bBatch = false;
        if (!tErr && !t_vecBatch.empty() && Output(t_vecBatch.data(), t_vecBatch.size()) < 0) {
            tErr = boost::system::error_code(m_iSendErrno, boost::system::system_category());
        }
        t_vecBatch.clear();
    }
    return m_eStopStep;
}

bool CSessionStream::Resumed() { return m_ptSsl != nullptr && SSL_session_reused(m_ptSsl) == 1; }

std::string CSessionStream::HandshakeFailure(const boost::system::error_code& tErr)
{
    if (tErr == boost::asio::error::eof || tErr == ssl::error::stream_truncated) {
        ERR_clear_error();
        return "the client closed the connection during the TLS handshake";
    }
    return OpenSslReason(tErr);
}

}  // namespace Relay
}  // namespace Kavra

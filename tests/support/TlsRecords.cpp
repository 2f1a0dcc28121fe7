// SPDX-License-Identifier: Apache-2.0
#include "tests/support/TlsRecords.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

namespace testsupport {

namespace {

const size_t kHeader = 5;
const size_t kExplicitNonce = 8;
const size_t kTag = 16;
const size_t kSalt = 4;
const size_t kMaxContent = 16384;

void OnRecord(int iWrite, int /*iVersion*/, int iContentType, const void*, size_t, SSL* ptSsl, void* pArg)
{
    if (iContentType == SSL3_RT_HEADER && SSL_is_init_finished(ptSsl)) {
        ++static_cast<uint64_t*>(pArg)[iWrite != 0 ? 1 : 0];
    }
}

void PutBe64(uint64_t u, uint8_t* pby)
{
    for (int i = 7; i >= 0; --i) {
        pby[i] = static_cast<uint8_t>(u);
        u >>= 8;
    }
}

}  // namespace

void CountTlsRecords(ssl_st* ptSsl, uint64_t* puCounts)
{
    puCounts[0] = 0;
    puCounts[1] = 0;
    SSL_set_msg_callback(ptSsl, &OnRecord);
    SSL_set_msg_callback_arg(ptSsl, puCounts);
}

struct CTls12Records::TDirection {
    const EVP_CIPHER* ptCipher = nullptr;
    std::vector<uint8_t> vKey;
    uint8_t abySalt[kSalt] = {};
    uint64_t uSeq = 0;
    EVP_CIPHER_CTX* ptCtx = nullptr;
    ~TDirection() { EVP_CIPHER_CTX_free(ptCtx); }

    // The nonce and the additional data of record uSeq.
    void Prepare(uint8_t byType, size_t uLen, uint8_t* pbyNonce, uint8_t* pbyAad) const
    {
        memcpy(pbyNonce, abySalt, kSalt);
        PutBe64(uSeq, pbyNonce + kSalt);
        PutBe64(uSeq, pbyAad);
        pbyAad[8] = byType;
        pbyAad[9] = 3;
        pbyAad[10] = 3;
        pbyAad[11] = static_cast<uint8_t>(uLen >> 8);
        pbyAad[12] = static_cast<uint8_t>(uLen);
    }
};

CTls12Records::CTls12Records() : m_ptWrite(new TDirection()), m_ptRead(new TDirection()) {}

CTls12Records::~CTls12Records() {}

std::unique_ptr<CTls12Records> CTls12Records::Create(ssl_st* ptSsl, uint64_t uWriteSeq, uint64_t uReadSeq,
                                                     std::string* pstrError)
{
    const SSL_CIPHER* ptSuite = SSL_get_current_cipher(ptSsl);
    if (SSL_version(ptSsl) != TLS1_2_VERSION || ptSuite == nullptr) {
        *pstrError = "not a TLS 1.2 connection with its handshake done";
        return nullptr;
    }
    const int iNid = SSL_CIPHER_get_cipher_nid(ptSuite);
    const EVP_CIPHER* ptCipher =
        iNid == NID_aes_128_gcm ? EVP_aes_128_gcm() : iNid == NID_aes_256_gcm ? EVP_aes_256_gcm() : nullptr;
    const EVP_MD* ptDigest = SSL_CIPHER_get_handshake_digest(ptSuite);
    if (ptCipher == nullptr || ptDigest == nullptr) {
        *pstrError = std::string("not an AES-GCM suite: ") + SSL_CIPHER_get_name(ptSuite);
        return nullptr;
    }
    const size_t uKey = static_cast<size_t>(EVP_CIPHER_get_key_length(ptCipher));
    // The key block (RFC 5246 6.3): the client's key, the server's, the
    // client's salt, the server's; AES-GCM has no MAC keys.
    uint8_t abyMaster[SSL_MAX_MASTER_KEY_LENGTH];
    const size_t uMaster = SSL_SESSION_get_master_key(SSL_get_session(ptSsl), abyMaster, sizeof(abyMaster));
    std::vector<uint8_t> vSeed(13 + 2 * SSL3_RANDOM_SIZE);
    memcpy(vSeed.data(), "key expansion", 13);
    SSL_get_server_random(ptSsl, vSeed.data() + 13, SSL3_RANDOM_SIZE);
    SSL_get_client_random(ptSsl, vSeed.data() + 13 + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE);
    std::vector<uint8_t> vBlock(2 * uKey + 2 * kSalt);
    EVP_KDF* ptKdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ptKdfCtx = ptKdf != nullptr ? EVP_KDF_CTX_new(ptKdf) : nullptr;
    OSSL_PARAM atParams[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(ptDigest)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, abyMaster, uMaster),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, vSeed.data(), vSeed.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool bDerived = ptKdfCtx != nullptr && EVP_KDF_derive(ptKdfCtx, vBlock.data(), vBlock.size(), atParams) == 1;
    EVP_KDF_CTX_free(ptKdfCtx);
    EVP_KDF_free(ptKdf);
    OPENSSL_cleanse(abyMaster, sizeof(abyMaster));
    if (!bDerived) {
        *pstrError = "the key block cannot be derived";
        return nullptr;
    }
    std::unique_ptr<CTls12Records> ptRecords(new CTls12Records());
    const bool bServer = SSL_is_server(ptSsl) == 1;
    TDirection* aptDirs[2] = {bServer ? ptRecords->m_ptRead.get() : ptRecords->m_ptWrite.get(),
                              bServer ? ptRecords->m_ptWrite.get() : ptRecords->m_ptRead.get()};  // client, server
    for (int i = 0; i < 2; ++i) {
        TDirection& tDir = *aptDirs[i];
        tDir.ptCipher = ptCipher;
        tDir.vKey.assign(vBlock.begin() + static_cast<std::ptrdiff_t>(i * uKey),
                         vBlock.begin() + static_cast<std::ptrdiff_t>((i + 1) * uKey));
        memcpy(tDir.abySalt, vBlock.data() + 2 * uKey + i * kSalt, kSalt);
        tDir.ptCtx = EVP_CIPHER_CTX_new();
        if (tDir.ptCtx == nullptr) {
            *pstrError = "no memory";
            return nullptr;
        }
    }
    ptRecords->m_ptWrite->uSeq = uWriteSeq;
    ptRecords->m_ptRead->uSeq = uReadSeq;
    return ptRecords;
}

bool CTls12Records::Seal(uint8_t byType, const void* pData, size_t uLen, std::vector<uint8_t>* pvOut)
{
    if (uLen > kMaxContent) {
        return false;
    }
    TDirection& tDir = *m_ptWrite;
    uint8_t abyNonce[kSalt + kExplicitNonce];
    uint8_t abyAad[13];
    tDir.Prepare(byType, uLen, abyNonce, abyAad);
    const size_t uBody = kExplicitNonce + uLen + kTag;
    const size_t uAt = pvOut->size();
    pvOut->resize(uAt + kHeader + uBody);
    uint8_t* pby = pvOut->data() + uAt;
    pby[0] = byType;
    pby[1] = 3;
    pby[2] = 3;
    pby[3] = static_cast<uint8_t>(uBody >> 8);
    pby[4] = static_cast<uint8_t>(uBody);
    memcpy(pby + kHeader, abyNonce + kSalt, kExplicitNonce);
    int iOut = 0;
    const bool bOk = EVP_EncryptInit_ex(tDir.ptCtx, tDir.ptCipher, nullptr, tDir.vKey.data(), abyNonce) == 1 &&
                     EVP_EncryptUpdate(tDir.ptCtx, nullptr, &iOut, abyAad, sizeof(abyAad)) == 1 &&
                     (uLen == 0 || EVP_EncryptUpdate(tDir.ptCtx, pby + kHeader + kExplicitNonce, &iOut,
                                                     static_cast<const uint8_t*>(pData), static_cast<int>(uLen)) == 1) &&
                     EVP_EncryptFinal_ex(tDir.ptCtx, pby + kHeader + kExplicitNonce + uLen, &iOut) == 1 &&
                     EVP_CIPHER_CTX_ctrl(tDir.ptCtx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                                         pby + kHeader + kExplicitNonce + uLen) == 1;
    if (!bOk) {
        pvOut->resize(uAt);
        return false;
    }
    ++tDir.uSeq;
    return true;
}

bool CTls12Records::Open(std::vector<uint8_t>* pvIn, std::vector<std::pair<uint8_t, std::vector<uint8_t>>>* pvRecords)
{
    TDirection& tDir = *m_ptRead;
    size_t uAt = 0;
    bool bOk = true;
    while (bOk && pvIn->size() - uAt >= kHeader) {
        const uint8_t* pby = pvIn->data() + uAt;
        const size_t uBody = (static_cast<size_t>(pby[3]) << 8) | pby[4];
        if (uBody < kExplicitNonce + kTag) {
            bOk = false;
            break;
        }
        if (pvIn->size() - uAt < kHeader + uBody) {
            break;
        }
        const size_t uLen = uBody - kExplicitNonce - kTag;
        uint8_t abyNonce[kSalt + kExplicitNonce];
        uint8_t abyAad[13];
        tDir.Prepare(pby[0], uLen, abyNonce, abyAad);
        memcpy(abyNonce + kSalt, pby + kHeader, kExplicitNonce);  // the sender's explicit part
        std::vector<uint8_t> vContent(uLen);
        int iOut = 0;
        uint8_t abyTag[kTag];
        memcpy(abyTag, pby + kHeader + kExplicitNonce + uLen, kTag);
        bOk = EVP_DecryptInit_ex(tDir.ptCtx, tDir.ptCipher, nullptr, tDir.vKey.data(), abyNonce) == 1 &&
              EVP_DecryptUpdate(tDir.ptCtx, nullptr, &iOut, abyAad, sizeof(abyAad)) == 1 &&
              (uLen == 0 || EVP_DecryptUpdate(tDir.ptCtx, vContent.data(), &iOut, pby + kHeader + kExplicitNonce,
                                              static_cast<int>(uLen)) == 1) &&
              EVP_CIPHER_CTX_ctrl(tDir.ptCtx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), abyTag) == 1 &&
              EVP_DecryptFinal_ex(tDir.ptCtx, abyTag, &iOut) == 1;
        if (bOk) {
            pvRecords->emplace_back(pby[0], std::move(vContent));
            ++tDir.uSeq;
            uAt += kHeader + uBody;
        }
    }
    pvIn->erase(pvIn->begin(), pvIn->begin() + static_cast<std::ptrdiff_t>(uAt));
    return bOk;
}

std::string TTlsTally::Data()
{
    std::lock_guard<std::mutex> tGuard(tLock);
    return strData;
}

void TallyTlsRecords(int iFd, CTls12Records& tRecords, TTlsTally& tTally, const std::atomic<bool>& bStop)
{
    std::vector<uint8_t> vIn;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> vRecords;
    uint8_t abyBuf[65536];
    while (!bStop.load()) {
        pollfd tPoll = {iFd, POLLIN, 0};
        if (::poll(&tPoll, 1, 20) <= 0) {
            continue;
        }
        const ssize_t iGot = ::recv(iFd, abyBuf, sizeof(abyBuf), MSG_DONTWAIT);
        if (iGot == 0 || (iGot < 0 && errno != EAGAIN && errno != EINTR)) {
            tTally.bClosed.store(true);
            return;
        }
        if (iGot < 0) {
            continue;
        }
        vIn.insert(vIn.end(), abyBuf, abyBuf + iGot);
        vRecords.clear();
        const bool bOpened = tRecords.Open(&vIn, &vRecords);
        for (const auto& tRecord : vRecords) {
            if (tRecord.first == kTlsAlert && tRecord.second.size() == 2 && tRecord.second[0] == 1 &&
                tRecord.second[1] == kTlsAlertNoRenegotiation) {
                ++tTally.uRefusals;
            } else if (tRecord.first == kTlsHandshake) {
                ++tTally.uHandshakes;
            } else if (tRecord.first == kTlsApplicationData) {
                ++tTally.uData;
                std::lock_guard<std::mutex> tGuard(tTally.tLock);
                tTally.strData.append(tRecord.second.begin(), tRecord.second.end());
            }
        }
        if (!bOpened) {
            tTally.bBadRecord.store(true);
            return;
        }
    }
}

}  // namespace testsupport

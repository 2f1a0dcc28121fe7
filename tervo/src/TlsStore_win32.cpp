// SPDX-License-Identifier: Apache-2.0
// The Windows certificate store: OpenSSL's default locations name folders of
// its build machine, so the ROOT store's certificates are copied into the
// context's store instead.
#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "tervo/src/TlsStore.h"
#include "tervo/src/TlsStore_win32.h"

#if TERVO_HAVE_TLS

#include <openssl/err.h>
#include <openssl/x509.h>

namespace Tervo {

namespace {

// Whether the store lets the certificate vouch for servers: an administrator
// may narrow a root's purposes (its enhanced key usage property); a root
// without that property is trusted for every purpose.
bool TrustedForServers(PCCERT_CONTEXT ptCert)
{
    DWORD dwSize = 0;
    if (!::CertGetEnhancedKeyUsage(ptCert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, nullptr, &dwSize)) {
        return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    std::vector<BYTE> vUsage(dwSize);
    PCERT_ENHKEY_USAGE ptUsage = reinterpret_cast<PCERT_ENHKEY_USAGE>(vUsage.data());
    if (!::CertGetEnhancedKeyUsage(ptCert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, ptUsage, &dwSize)) {
        return false;
    }
    if (ptUsage->cUsageIdentifier == 0) {
        // Present but empty: trusted for nothing, unless there was none.
        return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    for (DWORD i = 0; i < ptUsage->cUsageIdentifier; ++i) {
        if (lstrcmpA(ptUsage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

size_t AddServerRoots(HCERTSTORE hStore, X509_STORE* ptStore)
{
    size_t uAdded = 0;
    PCCERT_CONTEXT ptCert = nullptr;
    while ((ptCert = ::CertEnumCertificatesInStore(hStore, ptCert)) != nullptr) {
        if ((ptCert->dwCertEncodingType & X509_ASN_ENCODING) == 0 || !TrustedForServers(ptCert)) {
            continue;
        }
        const unsigned char* pbyDer = ptCert->pbCertEncoded;
        X509* ptX509 = d2i_X509(nullptr, &pbyDer, static_cast<long>(ptCert->cbCertEncoded));
        if (ptX509 == nullptr) {
            continue;  // one OpenSSL cannot read costs that root only
        }
        if (X509_STORE_add_cert(ptStore, ptX509) == 1) {
            ++uAdded;
        }
        X509_free(ptX509);
    }
    ERR_clear_error();
    return uAdded;
}

bool LoadSystemTrust(SSL_CTX* ptCtx, std::string& strError)
{
    HCERTSTORE hStore = ::CertOpenSystemStoreW(0, L"ROOT");
    if (hStore == nullptr) {
        strError = "the system's ROOT certificate store cannot be opened (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    const size_t uAdded = AddServerRoots(hStore, SSL_CTX_get_cert_store(ptCtx));
    ::CertCloseStore(hStore, 0);
    if (uAdded == 0) {
        strError = "the system's ROOT certificate store holds no certificate for servers";
        return false;
    }
    return true;
}

}  // namespace Tervo

#endif

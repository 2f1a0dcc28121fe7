// SPDX-License-Identifier: Apache-2.0
// The Windows store's certificates as TLS trust (tervo/src/TlsStore_win32.cpp):
// which of a store's certificates become trust anchors, by the purposes the
// store gives them. Certificates made here with OpenSSL, in a memory store.
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tervo/src/TlsStore_win32.h"

namespace {

// A self-signed P-256 certificate for CN=strName, DER.
std::vector<BYTE> SelfSigned(const std::string& strName)
{
    // Stays empty when the key, the certificate, the signature or the encoding cannot be made; the
    // caller asserts on that.
    std::vector<BYTE> vDer;
    EVP_PKEY* ptKey = EVP_EC_gen("P-256");
    X509* ptCert = X509_new();
    if (ptKey != nullptr && ptCert != nullptr) {
        // The version field counts from zero, so 2 means an X.509 version 3 certificate.
        X509_set_version(ptCert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(ptCert), 1);
        // Valid from an hour ago to an hour ahead, so the present time lies well inside.
        X509_gmtime_adj(X509_getm_notBefore(ptCert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(ptCert), 3600);
        // Points into the certificate and is not freed separately. The same name is set as issuer
        // below, as a self-signed certificate needs.
        X509_NAME* ptName = X509_get_subject_name(ptCert);
        X509_NAME_add_entry_by_txt(ptName, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(strName.c_str()), -1, -1, 0);
        X509_set_issuer_name(ptCert, ptName);
        X509_set_pubkey(ptCert, ptKey);
        if (X509_sign(ptCert, ptKey, EVP_sha256()) > 0) {
            // A null pointer makes i2d_X509 allocate the buffer itself, which OPENSSL_free then
            // releases.
            unsigned char* pbyDer = nullptr;
            const int iLen = i2d_X509(ptCert, &pbyDer);
            if (iLen > 0) {
                vDer.assign(pbyDer, pbyDer + iLen);
            }
            OPENSSL_free(pbyDer);
        }
    }
    X509_free(ptCert);
    EVP_PKEY_free(ptKey);
    return vDer;
}

std::set<std::string> Subjects(X509_STORE* ptStore)
{
    std::set<std::string> setNames;
    // The get0 calls lend their results, so nothing is freed here. An object that is not a
    // certificate gives null and is passed over.
    STACK_OF(X509_OBJECT)* ptObjects = X509_STORE_get0_objects(ptStore);
    for (int i = 0; i < sk_X509_OBJECT_num(ptObjects); ++i) {
        X509* ptCert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(ptObjects, i));
        char szName[256];
        if (ptCert != nullptr && X509_NAME_get_text_by_NID(X509_get_subject_name(ptCert), NID_commonName, szName,
                                                           sizeof(szName)) > 0) {
            setNames.insert(szName);
        }
    }
    return setNames;
}

}  // namespace

// Without a purposes property a root is trusted for every purpose; with one,
// only when it names server authentication; an empty one trusts for none.
TEST(TlsStore, RootsAreTrustedForServersOnlyWhereTheStoreSaysSo)
{
    // bSetProperty separates the two cases with an empty vUsages: no property at all, which is
    // trusted, and a property that lists nothing, which is not.
    struct TCase {
        const char* szName;
        std::vector<const char*> vUsages;
        bool bSetProperty;
        bool bTrusted;
    };
    const TCase atCases[] = {
        {"no property", {}, false, true},
        {"server and client", {szOID_PKIX_KP_SERVER_AUTH, szOID_PKIX_KP_CLIENT_AUTH}, true, true},
        {"code signing only", {szOID_PKIX_KP_CODE_SIGNING}, true, false},
        {"no purpose", {}, true, false},
    };
    // A memory store starts empty and leaves the machine's own certificate stores alone.
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(hStore, nullptr);
    std::set<std::string> setExpected;
    for (const TCase& tCase : atCases) {
        SCOPED_TRACE(tCase.szName);
        const std::vector<BYTE> vDer = SelfSigned(tCase.szName);
        ASSERT_FALSE(vDer.empty());
        // Receives the context of the certificate inside the store, so that the property set below
        // is the one AddServerRoots meets there.
        PCCERT_CONTEXT ptCert = nullptr;
        ASSERT_TRUE(CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, vDer.data(),
                                                     static_cast<DWORD>(vDer.size()), CERT_STORE_ADD_NEW, &ptCert));
        if (tCase.bSetProperty) {
            std::vector<LPSTR> vOids;
            for (const char* szOid : tCase.vUsages) {
                vOids.push_back(const_cast<LPSTR>(szOid));
            }
            // An empty list is passed as a structure with count 0. Passing a null structure
            // instead would remove the property, which is the "no property" case again.
            CERT_ENHKEY_USAGE tUsage = {static_cast<DWORD>(vOids.size()), vOids.empty() ? nullptr : vOids.data()};
            ASSERT_TRUE(CertSetEnhancedKeyUsage(ptCert, &tUsage));
        }
        // Gives back this reference only; the store keeps the certificate.
        CertFreeCertificateContext(ptCert);
        if (tCase.bTrusted) {
            setExpected.insert(tCase.szName);
        }
    }
    X509_STORE* ptTrust = X509_STORE_new();
    ASSERT_NE(ptTrust, nullptr);
    // Two of the four cases are trusted, so the count must be 2. The names are compared as well,
    // since a count alone could hide a wrong choice.
    EXPECT_EQ(Tervo::AddServerRoots(hStore, ptTrust), setExpected.size());
    EXPECT_EQ(Subjects(ptTrust), setExpected);
    X509_STORE_free(ptTrust);
    CertCloseStore(hStore, 0);
}

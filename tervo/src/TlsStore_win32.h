/* SPDX-License-Identifier: Apache-2.0 */
// Windows only: the part of TlsStore_win32.cpp that works on any certificate
// store (the ROOT store in LoadSystemTrust; a store of their own in tests).
#ifndef TERVO_SRC_TLSSTORE_WIN32_H
#define TERVO_SRC_TLSSTORE_WIN32_H

#include <windows.h>
#include <wincrypt.h>

#include <stddef.h>

#include <openssl/x509.h>

namespace Tervo {

// Copies each certificate of hStore that the store lets vouch for servers
// into ptStore: one without an enhanced key usage property (trusted for
// every purpose), or whose property names server authentication. Returns
// how many were added.
size_t AddServerRoots(HCERTSTORE hStore, X509_STORE* ptStore);

}  // namespace Tervo

#endif

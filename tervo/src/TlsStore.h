/* SPDX-License-Identifier: Apache-2.0 */
// The system's certificate store, for TLS connections given no CA file: the
// CA certificates the operating system trusts for servers, put into an
// OpenSSL client context's store.
#ifndef TERVO_SRC_TLSSTORE_H
#define TERVO_SRC_TLSSTORE_H

#if TERVO_HAVE_TLS

#include <openssl/ssl.h>

#include <string>

namespace Tervo {

// Adds the system's trusted CA certificates to ptCtx's store. False, with
// strError saying why, when the store cannot be read or yields none.
bool LoadSystemTrust(SSL_CTX* ptCtx, std::string& strError);

}  // namespace Tervo

#endif

#endif

// SPDX-License-Identifier: Apache-2.0
#include "tervo/src/TlsStore.h"

#if TERVO_HAVE_TLS

#include <openssl/err.h>

namespace Tervo {

// OpenSSL's default locations are the system's store here (Debian:
// /etc/ssl/certs, or SSL_CERT_FILE and SSL_CERT_DIR).
bool LoadSystemTrust(SSL_CTX* ptCtx, std::string& strError)
{
    if (SSL_CTX_set_default_verify_paths(ptCtx) != 1) {
        const unsigned long uErr = ERR_get_error();
        char szText[256];
        ERR_error_string_n(uErr, szText, sizeof(szText));
        strError = std::string("the system's certificate store cannot be read (") + szText + ")";
        ERR_clear_error();
        return false;
    }
    return true;
}

}  // namespace Tervo

#endif

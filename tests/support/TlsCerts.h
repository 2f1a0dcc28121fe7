/* SPDX-License-Identifier: Apache-2.0 */
// The TLS tests' certificates, made once per test program with the openssl
// command (tests/support/make-tls-certs.sh) in a temporary folder that goes
// when the program ends. The names are those the script lists.
#ifndef KAVRA_TESTS_SUPPORT_TLSCERTS_H
#define KAVRA_TESTS_SUPPORT_TLSCERTS_H

#include <stdlib.h>

#include <memory>
#include <string>

#include "tests/support/TempDir.h"

namespace testsupport {

class TTlsCerts {
public:
    // Null when the certificates could not be made (no openssl command).
    static const TTlsCerts* Get()
    {
        static std::unique_ptr<TTlsCerts> s_ptCerts = Make();
        return s_ptCerts.get();
    }
    // "ca.pem", "server.pem", "server.key", ...
    std::string Path(const std::string& strName) const { return m_tDir.Path() + strName; }

private:
    static std::unique_ptr<TTlsCerts> Make()
    {
        std::unique_ptr<TTlsCerts> ptCerts(new TTlsCerts());
        const std::string strCommand = std::string("sh '") + KAVRA_MAKE_TLS_CERTS + "' '" + ptCerts->m_tDir.Path() + "'";
        if (ptCerts->m_tDir.Path().empty() || std::system(strCommand.c_str()) != 0) {
            return nullptr;
        }
        return ptCerts;
    }
    TTempDir m_tDir;
};

}  // namespace testsupport

#endif

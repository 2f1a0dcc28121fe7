/* SPDX-License-Identifier: Apache-2.0 */
// The process-wide TLS setting of later logins (KAVRA_SetTls): the mode and
// the CA file that verifies the servers.
#ifndef KAVRA_DLL_NETSDK_TLSSETTING_H
#define KAVRA_DLL_NETSDK_TLSSETTING_H

#include <stdint.h>

#include <string>

// KAVRA_SetTls's modes.
enum ETlsMode { TLS_MODE_OFF = 0, TLS_MODE_REQUIRED = 1 };

// The CA file is read only this far when it is checked for a certificate.
constexpr size_t kMaxCaFileBytes = 4u * 1024u * 1024u;

struct TTlsSetting {
    int32_t iMode = TLS_MODE_OFF;
    bool bHasCaFile = false;  // false: the system's store
    std::string strCaFile;
};

// False (the setting unchanged) for a mode other than 0 and 1, or a CA file
// that cannot be read or holds no PEM certificate. Mode 0 ignores szCaFile.
bool SetTlsSetting(int32_t iMode, const char* szCaFile);
TTlsSetting GetTlsSetting();

#endif

// SPDX-License-Identifier: Apache-2.0
#include "dll/netsdk/TlsSetting.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

std::mutex g_tTlsLock;
TTlsSetting g_tTls;

// Whether the file can be read and holds the start of a PEM certificate
// within its first kMaxCaFileBytes. The transport parses it fully when it
// takes the setting.
bool HoldsPemCertificate(const char* szPath)
{
    FILE* ptFile = fopen(szPath, "rb");
    if (ptFile == nullptr) {
        return false;
    }
    static const char kMarker[] = "-----BEGIN CERTIFICATE-----";
    const size_t uMarker = sizeof(kMarker) - 1;
    char szBuf[8192 + sizeof(kMarker)];
    size_t uKept = 0;
    size_t uTotal = 0;
    bool bFound = false;
    while (!bFound && uTotal < kMaxCaFileBytes) {
        const size_t uRead = fread(szBuf + uKept, 1, sizeof(szBuf) - 1 - uKept, ptFile);
        if (uRead == 0) {
            break;
        }
        uTotal += uRead;
        const size_t uHave = uKept + uRead;
        szBuf[uHave] = '\0';
        for (size_t i = 0; i + uMarker <= uHave; ++i) {
            if (memcmp(szBuf + i, kMarker, uMarker) == 0) {
                bFound = true;
                break;
            }
        }
        // Keep the tail that could hold the start of a marker cut in two.
        uKept = uHave < uMarker ? uHave : uMarker - 1;
        memmove(szBuf, szBuf + uHave - uKept, uKept);
    }
    fclose(ptFile);
    return bFound;
}

}  // namespace

bool SetTlsSetting(int32_t iMode, const char* szCaFile)
{
    if (iMode != TLS_MODE_OFF && iMode != TLS_MODE_REQUIRED) {
        return false;
    }
    TTlsSetting tNew;
    tNew.iMode = iMode;
    if (iMode == TLS_MODE_REQUIRED && szCaFile != nullptr) {
        if (!HoldsPemCertificate(szCaFile)) {
            return false;
        }
        tNew.bHasCaFile = true;
        tNew.strCaFile = szCaFile;
    }
    std::lock_guard<std::mutex> tGuard(g_tTlsLock);
    g_tTls = tNew;
    return true;
}

TTlsSetting GetTlsSetting()
{
    std::lock_guard<std::mutex> tGuard(g_tTlsLock);
    return g_tTls;
}

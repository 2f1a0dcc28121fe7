// SPDX-License-Identifier: Apache-2.0
// Windows layer of the XML document: the system's default language, error
// texts, opening files.

#include <windows.h>


#include <cerrno>
#include <cstring>
#include <string>

#include "xml/XmlPlatform.h"

namespace XmlPlatform {

unsigned SystemLanguageId() { return static_cast<unsigned>(::GetSystemDefaultLangID()); }

std::string ErrorText(int iErrno)
{
    char szBuffer[256];
    szBuffer[0] = '\0';
    if (strerror_s(szBuffer, sizeof(szBuffer), iErrno) != 0) {
        return "Unknown error";
    }
    return szBuffer;
}

// The run-time library opens a directory for reading on some versions and
// fails with EACCES on others: a directory is refused here with EISDIR, as on
// POSIX.
FILE* OpenFile(const char* szPath, const char* szMode)
{
    if (szPath != nullptr && szMode != nullptr && szMode[0] == 'r') {
        const DWORD dwAttrs = ::GetFileAttributesA(szPath);
        if (dwAttrs != INVALID_FILE_ATTRIBUTES && (dwAttrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            errno = EISDIR;
            return nullptr;
        }
    }
    return fopen(szPath, szMode);
}

}  // namespace XmlPlatform

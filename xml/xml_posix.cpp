// SPDX-License-Identifier: Apache-2.0
// POSIX layer of the XML document: the default language from the locale,
// error texts, opening files.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/XmlPlatform.h"

namespace {

// Language identifiers of the Chinese locales; every other locale reads as
// English (United States), since only Chinese ones choose another declaration.
constexpr unsigned LANG_ENGLISH_US = 0x0409;
constexpr unsigned LANG_CHINESE = 0x0004;

struct TTerritory {
    const char* szCode;
    unsigned uLangId;
};
constexpr TTerritory s_atChinese[] = {
    {"CN", 0x0804}, {"TW", 0x0404}, {"HK", 0x0C04}, {"SG", 0x1004}, {"MO", 0x1404},
};

// The locale that names the language of messages: LC_ALL, LC_MESSAGES, LANG,
// the first one set and not empty.
const char* MessagesLocale()
{
    static const char* const s_aszNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* szName : s_aszNames) {
        const char* szValue = getenv(szName);
        if (szValue != nullptr && szValue[0] != '\0') {
            return szValue;
        }
    }
    return "";
}

// The result of either strerror_r: the XSI one returns a number, the GNU one a text.
[[maybe_unused]] const char* StrerrorResult(int iResult, const char* szBuffer)
{
    return iResult == 0 ? szBuffer : "Unknown error";
}
[[maybe_unused]] const char* StrerrorResult(const char* szResult, const char*)
{
    return szResult;
}

}  // namespace

namespace XmlPlatform {

unsigned SystemLanguageId()
{
    // language[_territory][.codeset][@modifier]
    const char* szLocale = MessagesLocale();
    if (strncmp(szLocale, "zh", 2) != 0 || (szLocale[2] != '\0' && szLocale[2] != '_' && szLocale[2] != '.' &&
                                            szLocale[2] != '@')) {
        return LANG_ENGLISH_US;
    }
    if (szLocale[2] != '_') {
        return LANG_CHINESE;
    }
    const char* szTerritory = szLocale + 3;
    for (const TTerritory& t : s_atChinese) {
        if (strncmp(szTerritory, t.szCode, 2) == 0 &&
            (szTerritory[2] == '\0' || szTerritory[2] == '.' || szTerritory[2] == '@')) {
            return t.uLangId;
        }
    }
    return LANG_CHINESE;
}

std::string ErrorText(int iErrno)
{
    char szBuffer[256];
    szBuffer[0] = '\0';
    return StrerrorResult(strerror_r(iErrno, szBuffer, sizeof(szBuffer)), szBuffer);
}

FILE* OpenFile(const char* szPath, const char* szMode)
{
    FILE* pFile = fopen(szPath, szMode);
    if (pFile != nullptr && szMode[0] == 'r') {
        struct stat tStat;
        if (fstat(fileno(pFile), &tStat) == 0 && S_ISDIR(tStat.st_mode)) {
            fclose(pFile);
            errno = EISDIR;
            return nullptr;
        }
    }
    return pFile;
}

}  // namespace XmlPlatform

// Navigation and attribute reading of the XML document.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

using XmlChars::Is;

bool CXmlParseSTL::ScanName(TextToken& tToken)
{
    const char* const t = tToken.pText;
    int i = tToken.iNext;
    if (!SkipSpaces(t, i)) {
        tToken.iFirst = tToken.iNext = i;
        tToken.iLast = i - 1;
        return false;
    }
    tToken.iFirst = i;
    if (Is(t[i], XmlChars::NAME_STOP)) {
        ++i;
    } else {
        while (!Is(t[i], XmlChars::NAME_STOP)) {
            ++i;
        }
    }
    tToken.iLast = i - 1;
    tToken.iNext = i;
    return true;
}

bool CXmlParseSTL::MatchName(const TextToken& tToken, const char* szName)
{
    if (szName == nullptr) {
        return false;
    }
    const char* p = tToken.pText + tToken.iFirst;
    const int n = tToken.iLast - tToken.iFirst + 1;
    for (int i = 0; i < n; ++i) {
        // The scanned bytes are never NUL, so a shorter requested name stops here.
        if (szName[i] != p[i]) {
            return false;
        }
    }
    return Is(szName[n], XmlChars::MATCH_END);
}

int CXmlParseSTL::FindChildByName(int iParent, int iAfter, const char* szName) const
{
    int iCandidate = iAfter != 0 ? Rec(iAfter).iNext : Rec(iParent).iFirstChild;
    if (szName == nullptr || szName[0] == '\0') {
        return iCandidate;
    }
    const char* const t = m_strText.c_str();
    while (iCandidate != 0) {
        TextToken tName(t, Rec(iCandidate).iStart + 1);
        if (ScanName(tName) && MatchName(tName, szName)) {
            return iCandidate;
        }
        iCandidate = Rec(iCandidate).iNext;
    }
    return 0;
}

bool CXmlParseSTL::FindNextElement(const char* szName)
{
    if (m_iCapacity == 0) {
        return false;
    }
    const int iFound = FindChildByName(m_iParent, m_iCurrent, szName);
    if (iFound == 0) {
        return false;
    }
    m_iCurrent = iFound;
    m_iChild = 0;
    m_iParent = Rec(iFound).iParent;
    return true;
}

bool CXmlParseSTL::FindByPath(const char* szPath)
{
    if (szPath == nullptr || szPath[0] == '\0' || m_iCapacity == 0) {
        return false;
    }
    const int iPathLen = static_cast<int>(strlen(szPath));
    int e = 0;
    int iEnd = 0;
    for (;;) {
        // The next name begins after the first '/' at or after iEnd (at 0 when there is none).
        const char* pSlash = strchr(szPath + iEnd, '/');
        const int iBegin = pSlash != nullptr ? static_cast<int>(pSlash - szPath) + 1 : 0;
        const char* pNext = strchr(szPath + iBegin, '/');
        iEnd = pNext != nullptr ? static_cast<int>(pNext - szPath) : iPathLen;
        if (iEnd > iBegin) {
            e = FindChildByName(e, 0, szPath + iBegin);
            if (e == 0) {
                return false;
            }
        }
        if (iEnd >= iPathLen) {
            break;
        }
    }
    if (e == 0) {
        return false;
    }
    m_iCurrent = e;
    m_iChild = 0;
    m_iParent = Rec(e).iParent;
    return true;
}

bool CXmlParseSTL::EnterElement()
{
    if (m_iCurrent == 0) {
        return false;
    }
    m_iParent = m_iCurrent;
    m_iCurrent = m_iChild;
    m_iChild = 0;
    return true;
}

bool CXmlParseSTL::LeaveElement()
{
    if (m_iParent == 0) {
        return false;
    }
    m_iChild = m_iCurrent;
    m_iCurrent = m_iParent;
    m_iParent = Rec(m_iCurrent).iParent;
    return true;
}

bool CXmlParseSTL::FindAttribute(TextToken& tToken, const char* szName)
{
    bool bHasValue = false;
    return FindAttributeValue(tToken, szName, bHasValue);
}

// The attribute scan over a start tag. bHasValue tells a value from an
// attribute that is present without one (the cursor then bounds its name).
bool CXmlParseSTL::FindAttributeValue(TextToken& tToken, const char* szName, bool& bHasValue)
{
    const char* const t = tToken.pText;
    int iPrev = tToken.iNext;
    int iCount = -1;  // the tag name is read first and not compared
    bool bMatch = false;
    int iMatchFirst = 0;
    int iMatchLast = -1;
    bool bExpectValue = false;
    int i = tToken.iNext;
    bHasValue = false;
    if (!SkipSpaces(t, i)) {
        return false;
    }
    for (;;) {
        // Read one token at i.
        const char ch = t[i];
        if (ch == '"' || ch == '\'') {
            tToken.bQuoted = true;
            tToken.iFirst = i + 1;
            const char* pClose = strchr(t + i + 1, ch);
            const int j = pClose != nullptr ? static_cast<int>(pClose - t) : i + 1 + static_cast<int>(strlen(t + i + 1));
            tToken.iLast = j - 1;
            tToken.iNext = t[j] != '\0' ? j + 1 : j;
        } else {
            tToken.bQuoted = false;
            tToken.iFirst = i;
            const uint16_t uStop = bExpectValue ? XmlChars::VALUE_STOP : XmlChars::ATTR_STOP;
            int j = i;
            while (!Is(t[j], uStop)) {
                ++j;
            }
            if (j == i) {
                j = i + 1;  // a stop byte alone
            }
            tToken.iLast = j - 1;
            tToken.iNext = j;
        }

        if (!tToken.bQuoted && !bExpectValue) {
            if (ch == '=') {
                bExpectValue = true;
            } else if (ch == '>' || ch == '/' || ch == '?') {
                tToken.iNext = iPrev;
                if (!bMatch) {
                    return false;
                }
                break;  // found without a value
            } else if (bMatch) {
                break;  // found without a value
            } else {
                if (iCount != -1 && MatchName(tToken, szName)) {
                    bMatch = true;
                    iMatchFirst = tToken.iFirst;
                    iMatchLast = tToken.iLast;
                }
                ++iCount;
            }
        } else {
            // A value.
            if (bMatch) {
                if (bExpectValue) {
                    bHasValue = true;
                    return true;
                }
                break;  // found without a value
            }
            bExpectValue = false;
        }

        iPrev = tToken.iNext;
        i = tToken.iNext;
        if (!SkipSpaces(t, i)) {
            if (!bMatch) {
                return false;
            }
            if (bExpectValue) {
                bHasValue = true;
                return true;  // the cursor stays on the '=' token
            }
            break;
        }
    }
    tToken.iFirst = iMatchFirst;
    tToken.iLast = iMatchLast;
    tToken.iNext = iMatchLast + 1;
    return true;
}

std::string CXmlParseSTL::UnescapeText(const char* szText, int iLength)
{
    if (iLength < 0) {
        iLength = static_cast<int>(strlen(szText));
    }
    std::string strOut;
    strOut.reserve(static_cast<size_t>(iLength));
    int i = 0;
    while (i < iLength) {
        const char* pAmp = static_cast<const char*>(memchr(szText + i, '&', static_cast<size_t>(iLength - i)));
        if (pAmp == nullptr) {
            strOut.append(szText + i, static_cast<size_t>(iLength - i));
            break;
        }
        const int a = static_cast<int>(pAmp - szText);
        strOut.append(szText + i, static_cast<size_t>(a - i));
        i = a;
        if (szText[i + 1] != '#') {
            static const struct {
                const char* szName;
                int iLen;
                char ch;
            } s_atEntities[] = {{"lt;", 3, '<'}, {"amp;", 4, '&'}, {"gt;", 3, '>'}, {"apos;", 5, '\''}, {"quot;", 5, '"'}};
            bool bDone = false;
            for (const auto& tEnt : s_atEntities) {
                if (i < iLength - tEnt.iLen && memcmp(szText + i + 1, tEnt.szName, static_cast<size_t>(tEnt.iLen)) == 0) {
                    strOut += tEnt.ch;
                    i += 1 + tEnt.iLen;
                    bDone = true;
                    break;
                }
            }
            if (!bDone) {
                strOut += '&';
                ++i;
            }
            continue;
        }
        // Character reference: decimal, or hexadecimal after a lowercase 'x'.
        int iDigits = i + 2;
        int iBase = 10;
        if (szText[iDigits] == 'x') {
            ++iDigits;
            iBase = 16;
        }
        int iSemi = -1;
        for (int k = 0; k < 8; ++k) {
            const char c = szText[iDigits + k];
            if (c == '\0') {
                break;
            }
            if (c == ';') {
                iSemi = iDigits + k;
                break;
            }
        }
        if (iSemi < 0) {
            strOut += '&';
            ++i;
            continue;
        }
        const long lValue = strtol(szText + iDigits, nullptr, iBase);
        if (lValue == 0) {
            strOut += '&';
            ++i;
            continue;
        }
        if (lValue < 0x80) {
            strOut += static_cast<char>(lValue & 0xFF);
        } else if (lValue < 0x800) {
            strOut += static_cast<char>(0xC0 | ((lValue >> 6) & 0x1F));
            strOut += static_cast<char>(0x80 | (lValue & 0x3F));
        } else {
            strOut += static_cast<char>(0xE0 | ((lValue >> 12) & 0x0F));
            strOut += static_cast<char>(0x80 | ((lValue >> 6) & 0x3F));
            strOut += static_cast<char>(0x80 | (lValue & 0x3F));
        }
        i = iSemi + 1;
    }
    return strOut;
}

std::string CXmlParseSTL::ReadAttribute(const char* szName) const
{
    if (m_iCurrent == 0 || szName == nullptr) {
        return std::string();
    }
    TextToken tToken(m_strText.c_str(), Rec(m_iCurrent).iStart + 1);
    if (!FindAttribute(tToken, szName)) {
        return std::string();
    }
    return UnescapeText(tToken.pText + tToken.iFirst, tToken.iLast - tToken.iFirst + 1);
}

namespace {

// Decimal text as atoi reads it (leading white space, a sign, digits up to the
// first other byte), with values beyond the range of int held at its ends.
int ReadDecimal(const char* p, const char* pEnd)
{
    while (p < pEnd && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
        ++p;
    }
    bool bNegative = false;
    if (p < pEnd && (*p == '+' || *p == '-')) {
        bNegative = *p == '-';
        ++p;
    }
    long long llValue = 0;
    while (p < pEnd && *p >= '0' && *p <= '9') {
        llValue = llValue * 10 + (*p - '0');
        if (llValue > static_cast<long long>(INT_MAX) + 1) {
            llValue = static_cast<long long>(INT_MAX) + 1;
        }
        ++p;
    }
    if (bNegative) {
        return static_cast<int>(-llValue);
    }
    return llValue > INT_MAX ? INT_MAX : static_cast<int>(llValue);
}

}  // namespace

int CXmlParseSTL::ReadAttributeInt(const char* szName, int iDefault) const
{
    if (m_iCurrent == 0 || szName == nullptr) {
        return iDefault;
    }
    TextToken tToken(m_strText.c_str(), Rec(m_iCurrent).iStart + 1);
    if (!FindAttribute(tToken, szName)) {
        return iDefault;
    }
    const char* p = tToken.pText + tToken.iFirst;
    const int iLen = tToken.iLast - tToken.iFirst + 1;
    if (iLen <= 0) {
        return iDefault;
    }
    if (memchr(p, '&', static_cast<size_t>(iLen)) == nullptr) {
        return ReadDecimal(p, p + iLen);  // the value reads as it stands
    }
    const std::string str = UnescapeText(p, iLen);
    return ReadDecimal(str.data(), str.data() + str.size());
}

bool CXmlParseSTL::HasAttribute(const char* szName) const
{
    if (m_iCurrent == 0 || szName == nullptr) {
        return false;
    }
    TextToken tToken(m_strText.c_str(), Rec(m_iCurrent).iStart + 1);
    return FindAttribute(tToken, szName);
}

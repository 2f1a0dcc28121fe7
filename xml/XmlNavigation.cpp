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
    if (!XmlChars::SkipSpacesAt(t, i)) {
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
// The cursor is kept in locals and written back when the scan ends.
bool CXmlParseSTL::FindAttributeValue(TextToken& tToken, const char* szName, bool& bHasValue)
{
    const char* const t = tToken.pText;
    int iPrev = tToken.iNext;
    int iCount = -1;  // the tag name is read first and not compared
    bool bMatch = false;
    int iMatchFirst = 0;
    int iMatchLast = -1;
    bool bExpectValue = false;
    int iFirst = tToken.iFirst;
    int iLast = tToken.iLast;
    int iNext = tToken.iNext;
    bool bQuoted = tToken.bQuoted;
    bool bFound = false;  // false: not found; true: see bHasValue
    bHasValue = false;
    const char chName0 = szName != nullptr ? szName[0] : '\0';

    int i = iNext;
    while (Is(t[i], XmlChars::SPACE)) {
        ++i;
    }
    if (t[i] == '\0') {
        return false;
    }
    for (;;) {
        // Read one token at i.
        const char ch = t[i];
        if (ch == '"' || ch == '\'') {
            int j = i + 1;
            while (t[j] != ch && t[j] != '\0') {
                ++j;
            }
            bQuoted = true;
            iFirst = i + 1;
            iLast = j - 1;
            iNext = t[j] != '\0' ? j + 1 : j;
        } else {
            const uint16_t uStop = bExpectValue ? XmlChars::VALUE_STOP : XmlChars::ATTR_STOP;
            int j = i + 1;  // a stop byte alone is a token of one byte
            if (!Is(ch, uStop)) {
                while (!Is(t[j], uStop)) {
                    ++j;
                }
            }
            bQuoted = false;
            iFirst = i;
            iLast = j - 1;
            iNext = j;
        }

        if (!bQuoted && !bExpectValue) {
            if (ch == '=') {
                bExpectValue = true;
            } else if (ch == '>' || ch == '/' || ch == '?') {
                iNext = iPrev;
                bFound = bMatch;
                break;
            } else if (bMatch) {
                bFound = true;  // the matched attribute had no value
                break;
            } else {
                if (iCount != -1 && ch == chName0) {
                    const int n = iLast - iFirst + 1;
                    int k = 1;
                    while (k < n && szName[k] == t[iFirst + k]) {
                        ++k;
                    }
                    if (k == n && Is(szName[n], XmlChars::MATCH_END)) {
                        bMatch = true;
                        iMatchFirst = iFirst;
                        iMatchLast = iLast;
                    }
                }
                ++iCount;
            }
        } else {
            // A value.
            if (bMatch) {
                bFound = true;
                bHasValue = bExpectValue;
                break;
            }
            bExpectValue = false;
        }

        iPrev = iNext;
        i = iNext;
        while (Is(t[i], XmlChars::SPACE)) {
            ++i;
        }
        if (t[i] == '\0') {
            bFound = bMatch;
            bHasValue = bMatch && bExpectValue;  // then the cursor stays on the '=' token
            break;
        }
    }
    tToken.bQuoted = bQuoted;
    if (bFound && !bHasValue) {
        // Found without a value: the cursor bounds the attribute's name.
        tToken.iFirst = iMatchFirst;
        tToken.iLast = iMatchLast;
        tToken.iNext = iMatchLast + 1;
    } else {
        tToken.iFirst = iFirst;
        tToken.iLast = iLast;
        tToken.iNext = iNext;
    }
    return bFound;
}

std::string CXmlParseSTL::UnescapeText(const char* szText, int iLength)
{
    if (iLength < 0) {
        iLength = static_cast<int>(strlen(szText));
    }
    const char* pAmp = static_cast<const char*>(memchr(szText, '&', static_cast<size_t>(iLength)));
    if (pAmp == nullptr) {
        return std::string(szText, static_cast<size_t>(iLength));
    }
    // A reference never gives more bytes than it takes, except the last one,
    // which may end beyond the length: at most two bytes more.
    std::string strOut(static_cast<size_t>(iLength) + 2, '\0');
    char* const pOut0 = &strOut[0];
    char* pOut = pOut0;
    int i = 0;
    while (i < iLength) {
        if (pAmp == nullptr) {
            memcpy(pOut, szText + i, static_cast<size_t>(iLength - i));
            pOut += iLength - i;
            break;
        }
        const int a = static_cast<int>(pAmp - szText);
        memcpy(pOut, szText + i, static_cast<size_t>(a - i));
        pOut += a - i;
        i = a;
        int iNext = i + 1;  // where the search for the next '&' goes on
        if (szText[i + 1] != '#') {
            // The names "lt;", "amp;", "gt;", "apos;", "quot;"; each must fit in the length.
            const char* p = szText + a + 1;
            const int iRoom = iLength - a;  // a name of n bytes needs n < iRoom
            char chOut = 0;
            int n = 0;
            switch (p[0]) {
            case 'l':
                if (iRoom > 3 && p[1] == 't' && p[2] == ';') {
                    chOut = '<';
                    n = 3;
                }
                break;
            case 'a':
                if (iRoom > 4 && p[1] == 'm' && p[2] == 'p' && p[3] == ';') {
                    chOut = '&';
                    n = 4;
                } else if (iRoom > 5 && p[1] == 'p' && p[2] == 'o' && p[3] == 's' && p[4] == ';') {
                    chOut = '\'';
                    n = 5;
                }
                break;
            case 'g':
                if (iRoom > 3 && p[1] == 't' && p[2] == ';') {
                    chOut = '>';
                    n = 3;
                }
                break;
            case 'q':
                if (iRoom > 5 && p[1] == 'u' && p[2] == 'o' && p[3] == 't' && p[4] == ';') {
                    chOut = '"';
                    n = 5;
                }
                break;
            default:
                break;
            }
            if (n != 0) {
                *pOut++ = chOut;
                i = a + 1 + n;
            } else {
                *pOut++ = '&';
                ++i;
            }
            iNext = i;
        } else {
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
            const long lValue = iSemi < 0 ? 0 : strtol(szText + iDigits, nullptr, iBase);
            if (lValue == 0) {
                *pOut++ = '&';
                ++i;
            } else {
                if (lValue < 0x80) {
                    *pOut++ = static_cast<char>(lValue & 0xFF);
                } else if (lValue < 0x800) {
                    *pOut++ = static_cast<char>(0xC0 | ((lValue >> 6) & 0x1F));
                    *pOut++ = static_cast<char>(0x80 | (lValue & 0x3F));
                } else {
                    *pOut++ = static_cast<char>(0xE0 | ((lValue >> 12) & 0x0F));
                    *pOut++ = static_cast<char>(0x80 | ((lValue >> 6) & 0x3F));
                    *pOut++ = static_cast<char>(0x80 | (lValue & 0x3F));
                }
                i = iSemi + 1;
            }
            iNext = i;
        }
        pAmp = iNext < iLength
                   ? static_cast<const char*>(memchr(szText + iNext, '&', static_cast<size_t>(iLength - iNext)))
                   : nullptr;
    }
    strOut.resize(static_cast<size_t>(pOut - pOut0));
    return strOut;
}

// One pass over the current element's start tag by the rules of
// FindAttribute, recording every attribute name with the extent that a search
// for it would stop at.
const CXmlParseSTL::TAttrEntry* CXmlParseSTL::LookupAttribute(const char* szName) const
{
    TAttrMemo& m = m_tAttrMemo;
    const char* const t = m_strText.c_str();
    const int iTextLen = static_cast<int>(m_strText.size());
    if (m.iElement != m_iCurrent || m.uGeneration != m_uGeneration) {
        m.vecEntries.clear();
        m.iElement = m_iCurrent;
        m.uGeneration = m_uGeneration;
        // The token sequence name '=' value is taken as a whole; every other
        // sequence follows the same rules token by token.
        int i = Rec(m_iCurrent).iStart + 1;
        int iCount = -1;   // the tag name is read first
        int iPending = -1;  // the entry whose outcome the next token decides
        if (XmlChars::SkipSpacesAt(t, i)) {
            for (;;) {
                char ch = t[i];
                if (ch == '"' || ch == '\'') {
                    // A quoted token where no value is expected: a value of no attribute.
                    const int j = XmlChars::NextByteOrNul(t, i + 1, iTextLen, ch);
                    iPending = -1;
                    i = j < iTextLen ? j + 1 : j;
                    if (!XmlChars::SkipSpacesAt(t, i)) {
                        break;
                    }
                    continue;
                }
                if (ch == '>' || ch == '/' || ch == '?') {
                    break;
                }
                if (ch != '=') {
                    // A name.
                    int j = i + 1;
                    while (!Is(t[j], XmlChars::ATTR_STOP)) {
                        ++j;
                    }
                    iPending = -1;
                    if (iCount != -1) {
                        iPending = static_cast<int>(m.vecEntries.size());
                        m.vecEntries.push_back({i, j - 1, i, j - 1});
                    }
                    ++iCount;
                    i = j;
                    if (!XmlChars::SkipSpacesAt(t, i)) {
                        break;
                    }
                    if (t[i] != '=') {
                        iPending = -1;  // no '=' next: an attribute without a value
                        continue;
                    }
                }
                // The '=' token; a value follows.
                const int iEquals = i;
                ++i;
                if (!XmlChars::SkipSpacesAt(t, i)) {
                    if (iPending >= 0) {
                        // The text ends after '=': the search stops on the '=' token.
                        m.vecEntries[static_cast<size_t>(iPending)].iFirst = iEquals;
                        m.vecEntries[static_cast<size_t>(iPending)].iLast = iEquals;
                    }
                    break;
                }
                ch = t[i];
                int iFirst;
                int iLast;
                if (ch == '"' || ch == '\'') {
                    // The text holds no NUL before its end: the closing quote or the end.
                    const int j = XmlChars::NextByteOrNul(t, i + 1, iTextLen, ch);
                    iFirst = i + 1;
                    iLast = j - 1;
                    i = j < iTextLen ? j + 1 : j;
                } else {
                    int j = i + 1;  // a stop byte alone is a value of one byte
                    if (!Is(ch, XmlChars::VALUE_STOP)) {
                        while (!Is(t[j], XmlChars::VALUE_STOP)) {
                            ++j;
                        }
                    }
                    iFirst = i;
                    iLast = j - 1;
                    i = j;
                }
                if (iPending >= 0) {
                    m.vecEntries[static_cast<size_t>(iPending)].iFirst = iFirst;
                    m.vecEntries[static_cast<size_t>(iPending)].iLast = iLast;
                    iPending = -1;
                }
                if (!XmlChars::SkipSpacesAt(t, i)) {
                    break;
                }
            }
        }
    }
    if (szName == nullptr) {
        return nullptr;
    }
    const char chName0 = szName[0];
    for (const TAttrEntry& tEntry : m.vecEntries) {
        if (t[tEntry.iNameFirst] != chName0) {
            continue;
        }
        const int n = tEntry.iNameLast - tEntry.iNameFirst + 1;
        int k = 1;
        while (k < n && szName[k] == t[tEntry.iNameFirst + k]) {
            ++k;
        }
        if (k == n && Is(szName[n], XmlChars::MATCH_END)) {
            return &tEntry;
        }
    }
    return nullptr;
}

std::string CXmlParseSTL::ReadAttribute(const char* szName) const
{
    if (m_iCurrent == 0 || szName == nullptr) {
        return std::string();
    }
    const TAttrEntry* pEntry = LookupAttribute(szName);
    if (pEntry == nullptr) {
        return std::string();
    }
    return UnescapeText(m_strText.c_str() + pEntry->iFirst, pEntry->iLast - pEntry->iFirst + 1);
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
    const TAttrEntry* pEntry = LookupAttribute(szName);
    if (pEntry == nullptr) {
        return iDefault;
    }
    const char* p = m_strText.c_str() + pEntry->iFirst;
    const int iLen = pEntry->iLast - pEntry->iFirst + 1;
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
    return LookupAttribute(szName) != nullptr;
}

// SPDX-License-Identifier: Apache-2.0
// Attribute reads of the XML document: the token cursor's attribute scan,
// the decoding of values (character and entity references), and the reads
// of the current element's attributes by name through the attribute memo
// (XmlAttributeMemo.cpp). A read calls the memo's builder only for the first
// read of an element; the lookup, the value's decoding and the integer read
// stay together here, inline in the reads.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

using XmlChars::Is;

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

namespace {

// The first '&' of the n bytes at p, or null. The bytes up to pReadEnd may
// be read (at least the n bytes): sixteen at a time while they last.
inline const char* FindAmpersand(const char* p, int n, const char* pReadEnd)
{
    int i = 0;
#ifdef KAVRA_XML_SSE2
    const __m128i vAmp = _mm_set1_epi8('&');
    while (i < n && pReadEnd - (p + i) >= 16) {
        unsigned uMask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), vAmp)));
        if (n - i < 16) {
            uMask &= (1u << (n - i)) - 1;
        }
        if (uMask != 0) {
            return p + i + XmlChars::LowestBit(uMask);
        }
        i += 16;
    }
#else
    (void)pReadEnd;
#endif
    for (; i < n; ++i) {
        if (p[i] == '&') {
            return p + i;
        }
    }
    return nullptr;
}

// Copies n bytes; short runs, the rule between references, without a call.
inline void CopyBytes(char* pTo, const char* pFrom, int n)
{
    if (n > 32) {
        memcpy(pTo, pFrom, static_cast<size_t>(n));
    } else if (n > 16) {
        memcpy(pTo, pFrom, 16);
        memcpy(pTo + n - 16, pFrom + n - 16, 16);
    } else if (n >= 8) {
        memcpy(pTo, pFrom, 8);
        memcpy(pTo + n - 8, pFrom + n - 8, 8);
    } else if (n >= 4) {
        memcpy(pTo, pFrom, 4);
        memcpy(pTo + n - 4, pFrom + n - 4, 4);
    } else {
        for (int i = 0; i < n; ++i) {
            pTo[i] = pFrom[i];
        }
    }
}

// One reference at a (szText[a] is '&') of the iLength bytes at szText,
// decoded to pOut: a name, a character reference, or the '&' as it stands.
// Returns where the text goes on (beyond iLength when a character reference
// ended after it).
inline int DecodeReference(const char* szText, int iLength, int a, char*& pOut)
{
    int i = a;
    int iNext = i + 1;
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
    return iNext;
}

// Decodes the references of the iLength bytes at szText, the first '&' at
// pAmp, into pOut0, which has room for iLength + 2 bytes. Returns the end of
// the output. The bytes up to pReadEnd may be read in blocks.
char* DecodeReferences(const char* szText, int iLength, const char* pAmp, char* const pOut0, const char* pReadEnd)
{
    char* pOut = pOut0;
    int i = 0;
    while (i < iLength) {
        if (pAmp == nullptr) {
            CopyBytes(pOut, szText + i, iLength - i);
            pOut += iLength - i;
            break;
        }
        const int a = static_cast<int>(pAmp - szText);
        CopyBytes(pOut, szText + i, a - i);
        pOut += a - i;
        i = a;
        const int iNext = DecodeReference(szText, iLength, a, pOut);
        i = iNext;
        pAmp = iNext < iLength ? FindAmpersand(szText + iNext, iLength - iNext, pReadEnd) : nullptr;
    }
    return pOut;
}

// A value of up to SHORT_VALUE bytes decoded as DecodeReferences does, the
// copying and the search for '&' done together sixteen bytes at a time where
// the bytes up to pReadEnd allow: pOut0 has room for SHORT_VALUE + 2 + 16
// bytes (a block is stored whole before the output moves past what it
// copied).
constexpr int SHORT_VALUE = 254;
constexpr int SHORT_ROOM = SHORT_VALUE + 2 + 16;

char* DecodeShort(const char* szText, int iLength, char* const pOut0, const char* pReadEnd)
{
    char* pOut = pOut0;
    int i = 0;
    while (i < iLength) {
#ifdef KAVRA_XML_SSE2
        if (pReadEnd - (szText + i) >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(szText + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), v);
            unsigned uMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
            const int iLeft = iLength - i;
            if (iLeft < 16) {
                uMask &= (1u << iLeft) - 1;
            }
            if (uMask == 0) {
                const int iTaken = iLeft < 16 ? iLeft : 16;
                pOut += iTaken;
                i += iTaken;
                continue;
            }
            const int j = XmlChars::LowestBit(uMask);
            pOut += j;
            i += j;
        } else
#endif
        {
            while (i < iLength && szText[i] != '&') {
                *pOut++ = szText[i++];
            }
            if (i >= iLength) {
                break;
            }
        }
        i = DecodeReference(szText, iLength, i, pOut);
    }
    return pOut;
}

}  // namespace

std::string CXmlParseSTL::UnescapeText(const char* szText, int iLength)
{
    std::string strOut;
    UnescapeInto(szText, iLength, strOut);
    return strOut;
}

void CXmlParseSTL::UnescapeInto(const char* szText, int iLength, std::string& strOut)
{
    if (iLength < 0) {
        iLength = static_cast<int>(strlen(szText));
    }
    DecodeInto(szText, iLength, FindAmpersand(szText, iLength, szText + iLength), szText + iLength, strOut);
}

void CXmlParseSTL::DecodeInto(const char* szText, int iLength, const char* pAmp, const char* pReadEnd,
                              std::string& strOut)
{
    if (pAmp == nullptr) {
        strOut.assign(szText, static_cast<size_t>(iLength));
        return;
    }
    // A reference never gives more bytes than it takes, except the last one,
    // which may end beyond the length: at most two bytes more. A short value
    // is decoded on the stack and then copied over what the string held (what
    // it lacks appended), without a fill of the string first.
    if (iLength <= SHORT_VALUE) {
        char achOut[SHORT_VALUE + 2];
        const size_t n = static_cast<size_t>(DecodeReferences(szText, iLength, pAmp, achOut, pReadEnd) - achOut);
        size_t uOver = strOut.size();
        if (n > uOver) {
            strOut.append(achOut + uOver, n - uOver);
        } else {
            strOut.resize(n);
            uOver = n;
        }
        if (uOver != 0) {
            CopyBytes(&strOut[0], achOut, static_cast<int>(uOver));
        }
        return;
    }
    // A longer one in place, over what the string held (only a longer string
    // is filled first), and then cut to its length.
    const size_t uRoom = static_cast<size_t>(iLength) + 2;
    if (strOut.size() < uRoom) {
        strOut.resize(uRoom);
    }
    const char* pEnd = DecodeReferences(szText, iLength, pAmp, &strOut[0], pReadEnd);
    strOut.resize(static_cast<size_t>(pEnd - strOut.data()));
}

void CXmlParseSTL::ReadValue(const TAttrEntry& tEntry, std::string& strOut) const
{
    const char* const t = m_strText.c_str();
    const char* const pReadEnd = t + m_strText.size() + 1;  // the NUL too
    const int iLength = tEntry.iLast - tEntry.iFirst + 1;
    if (iLength > SHORT_VALUE) {
        DecodeInto(t + tEntry.iFirst, iLength, FindAmpersand(t + tEntry.iFirst, iLength, pReadEnd), pReadEnd, strOut);
        return;
    }
    // Decoded on the stack, then copied over what the string held (what it
    // lacks appended), without a fill of the string first.
    char achOut[SHORT_ROOM];
    const size_t n = static_cast<size_t>(DecodeShort(t + tEntry.iFirst, iLength, achOut, pReadEnd) - achOut);
    size_t uOver = strOut.size();
    if (n > uOver) {
        strOut.append(achOut + uOver, n - uOver);
    } else {
        strOut.resize(n);
        uOver = n;
    }
    if (uOver != 0) {
        CopyBytes(&strOut[0], achOut, static_cast<int>(uOver));
    }
}

namespace {

// Whether the requested name matches the scanned name of n bytes at p.
inline bool MatchesAt(const char* szName, const char* p, int n)
{
    // The scanned bytes are never NUL, so a shorter requested name stops here.
    for (int k = 0; k < n; ++k) {
        if (szName[k] != p[k]) {
            return false;
        }
    }
    return Is(szName[n], XmlChars::MATCH_END);
}

}  // namespace

// Inline in the reads: the memo is there for all but the first read of an element.
inline const CXmlParseSTL::TAttrEntry* CXmlParseSTL::LookupAttribute(const char* szName) const
{
    const TAttrMemo& m = m_tAttrMemo;
    if (m.iElement != m_iCurrent || m.uGeneration != m_uGeneration) {
        BuildAttributeMemo();
    }
    const char* const t = m_strText.c_str();
    const char chName0 = szName[0];
    const TAttrEntry* const pEnd = m.pEntries + m.iCount;
    for (const TAttrEntry* pEntry = m.pEntries; pEntry != pEnd; ++pEntry) {
        const TAttrEntry& tEntry = *pEntry;
        if (t[tEntry.iNameFirst] == chName0 && MatchesAt(szName, t + tEntry.iNameFirst, tEntry.iNameLen)) {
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
    std::string strValue;
    ReadValue(*pEntry, strValue);
    return strValue;
}

bool CXmlParseSTL::ReadAttribute(const char* szName, std::string& strValue) const
{
    if (m_iCurrent == 0 || szName == nullptr) {
        strValue.clear();
        return false;
    }
    const TAttrEntry* pEntry = LookupAttribute(szName);
    if (pEntry == nullptr) {
        strValue.clear();
        return false;
    }
    ReadValue(*pEntry, strValue);
    return true;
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
    if (iLen <= 9) {
        // Plain digits, the rule, read at once; anything else as atoi reads it.
        int iValue = 0;
        int k = 0;
        while (k < iLen && static_cast<unsigned>(p[k] - '0') <= 9u) {
            iValue = iValue * 10 + (p[k] - '0');
            ++k;
        }
        if (k == iLen) {
            return iValue;
        }
    }
    return ReadOtherInt(*pEntry);
}

// A value other than plain digits of up to nine bytes, as atoi reads it
// after decoding; out of line, so that the common read keeps a small frame.
int CXmlParseSTL::ReadOtherInt(const TAttrEntry& tEntry) const
{
    const char* p = m_strText.c_str() + tEntry.iFirst;
    const int iLen = tEntry.iLast - tEntry.iFirst + 1;
    if (FindAmpersand(p, iLen, m_strText.c_str() + m_strText.size() + 1) == nullptr) {
        return ReadDecimal(p, p + iLen);  // the value reads as it stands
    }
    std::string str;
    ReadValue(tEntry, str);
    return ReadDecimal(str.data(), str.data() + str.size());
}

bool CXmlParseSTL::HasAttribute(const char* szName) const
{
    if (m_iCurrent == 0 || szName == nullptr) {
        return false;
    }
    return LookupAttribute(szName) != nullptr;
}

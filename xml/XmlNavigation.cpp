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
        const ElementRecord& tCandidate = Rec(iCandidate);
        const char* p = t + tCandidate.iStart + 1;
        if (!Is(p[0], XmlChars::NAME_STOP)) {
            // ScanName and MatchName in one pass: the tag name runs up to its first stop byte.
            int k = 0;
            while (!Is(p[k], XmlChars::NAME_STOP) && szName[k] == p[k]) {
                ++k;
            }
            if (Is(p[k], XmlChars::NAME_STOP) && Is(szName[k], XmlChars::MATCH_END)) {
                return iCandidate;
            }
        } else {
            // White space before the name, or a name of one stop byte (inserted elements).
            TextToken tName(t, tCandidate.iStart + 1);
            if (ScanName(tName) && MatchName(tName, szName)) {
                return iCandidate;
            }
        }
        iCandidate = tCandidate.iNext;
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
    if (n > 16) {
        memcpy(pTo, pFrom, static_cast<size_t>(n));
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
        pAmp = iNext < iLength ? FindAmpersand(szText + iNext, iLength - iNext, pReadEnd) : nullptr;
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
    // which may end beyond the length: at most two bytes more. The result is
    // decoded in place, over what the string held (only a longer string is
    // filled first), and then cut to its length.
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
    DecodeInto(t + tEntry.iFirst, iLength, FindAmpersand(t + tEntry.iFirst, iLength, pReadEnd), pReadEnd, strOut);
}

namespace {

// The end of a name token of the attribute scan: the first '=', space, tab,
// LF, CR, '>', '/', '?' or NUL at or after j.
inline int AttrNameEnd(const char* t, int j)
{
    while (!Is(t[j], XmlChars::ATTR_STOP)) {
        ++j;
    }
    return j;
}

// The closing quote ch of a value that opened before j, or the NUL at iLen
// (the text holds no other NUL).
inline int QuotedValueEnd(const char* t, int j, int iLen, char ch)
{
    // Short values are the rule: a few bytes one by one before the wide scan.
    const int iQuick = j + 4 < iLen ? j + 4 : iLen;
    for (; j < iQuick; ++j) {
        if (t[j] == ch) {
            return j;
        }
    }
    return XmlChars::NextByteOrNul(t, j, iLen, ch);
}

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

#ifdef KAVRA_XML_SSE2
// Longest start tag read from bit sets (two 64-byte words).
constexpr int MAX_PLAIN_TAG = 128;

__extension__ typedef unsigned __int128 TWide;

// The lowest set bit, the width of the word when none is set.
inline int LowBit(uint64_t u)
{
    return u != 0 ? __builtin_ctzll(u) : 64;
}
inline int LowBit(TWide u)
{
    const uint64_t uLow = static_cast<uint64_t>(u);
    const uint64_t uHigh = static_cast<uint64_t>(u >> 64);
    return uLow != 0 ? __builtin_ctzll(uLow) : uHigh != 0 ? 64 + __builtin_ctzll(uHigh) : 128;
}

// The lowest set bit of m at or above bit n (n at most the width).
template <typename M>
inline int NextBit(M m, int n)
{
    return n < static_cast<int>(8 * sizeof(M)) ? LowBit(m & (~M(0) << n)) : static_cast<int>(8 * sizeof(M));
}

// One bit per byte of a start tag: where a name may end (bytes up to 0x20,
// '=', '/', '>', '?'), the equals signs, the quotation marks and apostrophes.
template <typename M>
struct TTagBits {
    M uStop;
    M uEq;
    M uQuot;
    M uApos;
};

// The bits of the 64 bytes at p into bits 64 w to 64 w + 63.
template <typename M>
inline void AddWindow(const char* p, int w, TTagBits<M>& tBits)
{
    const __m128i v20 = _mm_set1_epi8(0x20);
    const __m128i v01 = _mm_set1_epi8(0x01);
    const __m128i v3F = _mm_set1_epi8(0x3F);
    const __m128i vEq = _mm_set1_epi8('=');
    const __m128i vSlash = _mm_set1_epi8('/');
    const __m128i vQuot = _mm_set1_epi8('"');
    const __m128i vApos = _mm_set1_epi8('\'');
    uint64_t uStop = 0;
    uint64_t uEq = 0;
    uint64_t uQuot = 0;
    uint64_t uApos = 0;
    for (int b = 0; b < 4; ++b) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
        const __m128i vIsEq = _mm_cmpeq_epi8(v, vEq);
        const __m128i vStop = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, v20), v), _mm_cmpeq_epi8(_mm_or_si128(v, v01), v3F)),
            _mm_or_si128(vIsEq, _mm_cmpeq_epi8(v, vSlash)));
        uStop |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(vStop))) << (16 * b);
        uEq |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(vIsEq))) << (16 * b);
        uQuot |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vQuot)))) << (16 * b);
        uApos |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vApos)))) << (16 * b);
    }
    tBits.uStop |= static_cast<M>(uStop) << (64 * w);
    tBits.uEq |= static_cast<M>(uEq) << (64 * w);
    tBits.uQuot |= static_cast<M>(uQuot) << (64 * w);
    tBits.uApos |= static_cast<M>(uApos) << (64 * w);
}

#endif
}  // namespace

// The common start tag read from bit sets of its bytes: the tag name, then
// pairs name="value" or name='value', each after white space, then white
// space and '/', '?' or '>'; no quote inside a name. For such a tag the
// attribute scan stops at exactly these extents. Any other form (or a tag of
// more than MAX_PLAIN_TAG bytes) records nothing and returns false, and the
// token-by-token reading takes over.
bool CXmlParseSTL::BuildPlainAttributeMemo(int iStart, int iTagLength) const
{
#ifdef KAVRA_XML_SSE2
    if (iTagLength < 3 || iTagLength > MAX_PLAIN_TAG) {
        return false;
    }
    if (iTagLength <= 64) {
        return ReadPlainTag<uint64_t>(iStart, iTagLength);
    }
    return ReadPlainTag<TWide>(iStart, iTagLength);
#else
    (void)iStart;
    (void)iTagLength;
    return false;
#endif
}

#ifdef KAVRA_XML_SSE2
// The plain tag of BuildPlainAttributeMemo, of at most as many bytes as M has
// bits: one bit set per byte.
template <typename M>
bool CXmlParseSTL::ReadPlainTag(int iStart, int iTagLength) const
{
    constexpr int WORDS = static_cast<int>(sizeof(M) / 8);
    const char* const p = m_strText.c_str() + iStart;
    const int iRoom = static_cast<int>(m_strText.size()) - iStart;  // bytes of text from p
    TTagBits<M> tBits = {0, 0, 0, 0};
    for (int w = 0; w < WORDS; ++w) {
        if (w * 64 + 64 <= iRoom) {
            AddWindow(p + w * 64, w, tBits);
        } else {
            // Near the end of the text: the window from a copy.
            char achWindow[64] = {};
            memcpy(achWindow, p + w * 64, static_cast<size_t>(iRoom - w * 64));
            AddWindow(achWindow, w, tBits);
        }
    }
    // Nothing past the tag's '>' counts.
    if (iTagLength < static_cast<int>(8 * sizeof(M))) {
        const M uTag = (M(1) << iTagLength) - 1;
        tBits.uStop &= uTag;
        tBits.uEq &= uTag;
        tBits.uQuot &= uTag;
        tBits.uApos &= uTag;
    }
    const M uQuote = tBits.uQuot | tBits.uApos;
    if (Is(p[1], XmlChars::ATTR_STOP) || p[1] == '"' || p[1] == '\'') {
        return false;
    }
    int k = NextBit(tBits.uStop, 2);  // the end of the tag name
    if (k >= iTagLength || NextBit(uQuote, 1) < k || !Is(p[k], XmlChars::ATTR_STOP)) {
        return false;
    }
    // Where a name ends (a stop byte or a quote), and the '=' signs that a quote follows.
    const M uNameEnd = tBits.uStop | uQuote;
    const M uEqQuote = tBits.uEq & (uQuote >> 1);
    // An attribute takes 5 bytes at least (' a=""'): atPlain has room for all of them.
    TAttrEntry* const pEntries = m_tAttrMemo.atPlain;
    m_tAttrMemo.pEntries = pEntries;
    int n = 0;
    for (;;) {
        // k: just after the tag name or a value.
        char ch = p[k];
        if (ch != ' ') {
            if (Is(ch, XmlChars::ATTRS_END)) {
                m_tAttrMemo.iCount = n;
                return true;
            }
            if (!Is(ch, XmlChars::SPACE)) {
                return false;
            }
        }
        int i = k + 1;
        while (Is(p[i], XmlChars::SPACE)) {
            ++i;
        }
        if (Is(p[i], XmlChars::ATTRS_END)) {
            m_tAttrMemo.iCount = n;
            return true;
        }
        // A name from i up to an '=' that a quote follows, with no stop byte
        // or quote inside; the value up to the next quote of the same kind.
        k = NextBit(uNameEnd, i);
        if (k == i || ((uEqQuote >> k) & 1) == 0 || n == MAX_PLAIN_ENTRIES) {
            return false;
        }
        const int e = NextBit(p[k + 1] == '"' ? tBits.uQuot : tBits.uApos, k + 2);
        if (e >= iTagLength) {
            return false;
        }
        pEntries[n++] = {iStart + i, k - i, iStart + k + 2, iStart + e - 1};
        k = e + 1;
    }
}
#endif

// One pass over the current element's start tag by the rules of
// FindAttribute, recording every attribute name with the extent that a search
// for it would stop at.
void CXmlParseSTL::BuildAttributeMemo() const
{
    TAttrMemo& m = m_tAttrMemo;
    const char* const t = m_strText.c_str();
    const int iTextLen = static_cast<int>(m_strText.size());
    m.iCount = 0;
    m.iElement = m_iCurrent;
    m.uGeneration = m_uGeneration;
    const ElementRecord& tRec = Rec(m_iCurrent);
    if (BuildPlainAttributeMemo(tRec.iStart, tRec.StartTagLength())) {
        return;
    }
    m.iCount = 0;
    if (m.vecEntries.empty()) {
        m.vecEntries.resize(8);
    }
    m.pEntries = m.vecEntries.data();
    // The token sequence name '=' value is taken as a whole; every other
    // sequence follows the same rules token by token.
    int i = tRec.iStart + 1;
    int iCount = -1;    // the tag name is read first
    int iPending = -1;  // the entry whose outcome the next token decides
    if (!XmlChars::SkipSpacesAt(t, i)) {
        return;
    }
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
            // A name; its first byte is none of the stop bytes.
            const int j = AttrNameEnd(t, i + 1);
            iPending = -1;
            if (iCount != -1) {
                if (static_cast<size_t>(m.iCount) == m.vecEntries.size()) {
                    m.vecEntries.resize(2 * m.vecEntries.size() + 8);
                    m.pEntries = m.vecEntries.data();
                }
                iPending = m.iCount++;
                m.vecEntries[static_cast<size_t>(iPending)] = {i, j - i, i, j - 1};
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
            const int j = QuotedValueEnd(t, i + 1, iTextLen, ch);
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
    if (FindAmpersand(p, iLen, m_strText.c_str() + m_strText.size() + 1) == nullptr) {
        return ReadDecimal(p, p + iLen);  // the value reads as it stands
    }
    std::string str;
    ReadValue(*pEntry, str);
    return ReadDecimal(str.data(), str.data() + str.size());
}

bool CXmlParseSTL::HasAttribute(const char* szName) const
{
    if (m_iCurrent == 0 || szName == nullptr) {
        return false;
    }
    return LookupAttribute(szName) != nullptr;
}

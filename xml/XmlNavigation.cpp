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

// The first '&' of the n bytes at p, or null.
inline const char* FindAmpersand(const char* p, int n)
{
    if (n > 32) {
        return static_cast<const char*>(memchr(p, '&', static_cast<size_t>(n)));
    }
    for (int i = 0; i < n; ++i) {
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

// Values up to this length are decoded on the stack and copied once into the result.
constexpr int STACK_DECODE = 254;

// Decodes the references of the iLength bytes at szText, the first '&' at
// pAmp, into pOut0, which has room for iLength + 2 bytes. Returns the end of
// the output.
char* DecodeReferences(const char* szText, int iLength, const char* pAmp, char* const pOut0)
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
        pAmp = iNext < iLength ? FindAmpersand(szText + iNext, iLength - iNext) : nullptr;
    }
    return pOut;
}

}  // namespace

std::string CXmlParseSTL::UnescapeText(const char* szText, int iLength)
{
    if (iLength < 0) {
        iLength = static_cast<int>(strlen(szText));
    }
    const char* pAmp = FindAmpersand(szText, iLength);
    if (pAmp == nullptr) {
        return std::string(szText, static_cast<size_t>(iLength));
    }
    // A reference never gives more bytes than it takes, except the last one,
    // which may end beyond the length: at most two bytes more.
    if (iLength <= STACK_DECODE) {
        char achOut[STACK_DECODE + 2];
        const char* pEnd = DecodeReferences(szText, iLength, pAmp, achOut);
        return std::string(achOut, static_cast<size_t>(pEnd - achOut));
    }
    std::string strOut(static_cast<size_t>(iLength) + 2, '\0');
    const char* pEnd = DecodeReferences(szText, iLength, pAmp, &strOut[0]);
    strOut.resize(static_cast<size_t>(pEnd - strOut.data()));
    return strOut;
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
// Longest start tag read from bit sets (two 64-byte windows).
constexpr int MAX_PLAIN_TAG = 128;

// One bit per byte of a start tag (bytes 0-63 in the first word, 64-127 in
// the second), for the bytes where a name may end (up to 0x20, '=', '/',
// '>', '?') and for the quotes.
struct TTagBits {
    uint64_t auStop[2];
    uint64_t auQuote[2];
};

// The bits of the 64 bytes at p, which lie in the text, into word w.
inline void AddWindow(const char* p, int w, TTagBits& tBits)
{
    const __m128i v20 = _mm_set1_epi8(0x20);
    const __m128i v01 = _mm_set1_epi8(0x01);
    const __m128i v3F = _mm_set1_epi8(0x3F);
    const __m128i vEq = _mm_set1_epi8('=');
    const __m128i vSlash = _mm_set1_epi8('/');
    const __m128i vQuot = _mm_set1_epi8('"');
    const __m128i vApos = _mm_set1_epi8('\'');
    uint64_t uStop = 0;
    uint64_t uQuote = 0;
    for (int b = 0; b < 4; ++b) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
        const __m128i vStop = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, v20), v), _mm_cmpeq_epi8(_mm_or_si128(v, v01), v3F)),
            _mm_or_si128(_mm_cmpeq_epi8(v, vEq), _mm_cmpeq_epi8(v, vSlash)));
        const __m128i vQuote = _mm_or_si128(_mm_cmpeq_epi8(v, vQuot), _mm_cmpeq_epi8(v, vApos));
        uStop |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(vStop))) << (16 * b);
        uQuote |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(vQuote))) << (16 * b);
    }
    tBits.auStop[w] = uStop;
    tBits.auQuote[w] = uQuote;
}

// The lowest set bit at or above bit i, MAX_PLAIN_TAG when there is none.
inline int NextBit(const uint64_t* au, int i)
{
    if (i < 64) {
        const uint64_t u = au[0] & (~uint64_t{0} << i);
        if (u != 0) {
            return __builtin_ctzll(u);
        }
        return au[1] != 0 ? 64 + __builtin_ctzll(au[1]) : MAX_PLAIN_TAG;
    }
    if (i >= MAX_PLAIN_TAG) {
        return MAX_PLAIN_TAG;
    }
    const uint64_t u = au[1] & (~uint64_t{0} << (i - 64));
    return u != 0 ? 64 + __builtin_ctzll(u) : MAX_PLAIN_TAG;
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
    const char* const p = m_strText.c_str() + iStart;
    const int iRoom = static_cast<int>(m_strText.size()) - iStart;  // bytes of text from p
    TTagBits tBits = {{0, 0}, {0, 0}};
    for (int w = 0; w * 64 < iTagLength; ++w) {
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
    const int iLastWord = (iTagLength - 1) >> 6;
    const int iInLast = iTagLength - 64 * iLastWord;
    if (iInLast < 64) {
        tBits.auStop[iLastWord] &= (uint64_t{1} << iInLast) - 1;
        tBits.auQuote[iLastWord] &= (uint64_t{1} << iInLast) - 1;
    }
    if (Is(p[1], XmlChars::ATTR_STOP) || p[1] == '"' || p[1] == '\'') {
        return false;
    }
    int k = NextBit(tBits.auStop, 2);  // the end of the tag name
    if (k >= iTagLength || NextBit(tBits.auQuote, 1) < k || !Is(p[k], XmlChars::ATTR_STOP)) {
        return false;
    }
    // An attribute takes 5 bytes at least (' a=""'): room for all of them.
    constexpr int MAX_ENTRIES = MAX_PLAIN_TAG / 5;
    std::vector<TAttrEntry>& vec = m_tAttrMemo.vecEntries;
    if (vec.size() < static_cast<size_t>(MAX_ENTRIES)) {
        vec.resize(MAX_ENTRIES);
    }
    TAttrEntry* const pEntries = vec.data();
    int n = 0;
    for (;;) {
        // k: just after the tag name or a value.
        char ch = p[k];
        if (ch == '>' || ch == '/' || ch == '?') {
            m_tAttrMemo.iCount = n;
            return true;
        }
        if (!Is(ch, XmlChars::SPACE)) {
            break;
        }
        int i = k + 1;
        while (Is(p[i], XmlChars::SPACE)) {
            ++i;
        }
        ch = p[i];
        if (ch == '>' || ch == '/' || ch == '?') {
            m_tAttrMemo.iCount = n;
            return true;
        }
        if (ch == '=' || ch == '"' || ch == '\'') {
            break;
        }
        // A name from i to its first stop byte, which must be '=' and then a quote.
        k = NextBit(tBits.auStop, i + 1);
        if (k >= iTagLength - 2 || p[k] != '=' || NextBit(tBits.auQuote, i) != k + 1) {
            break;
        }
        const char chQuote = p[k + 1];
        int e = NextBit(tBits.auQuote, k + 2);
        while (e < iTagLength && p[e] != chQuote) {
            e = NextBit(tBits.auQuote, e + 1);
        }
        if (e >= iTagLength || n == MAX_ENTRIES) {
            break;
        }
        pEntries[n++] = {iStart + i, k - i, iStart + k + 2, iStart + e - 1};
        k = e + 1;
    }
    return false;
#else
    (void)iStart;
    (void)iTagLength;
    return false;
#endif
}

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

const CXmlParseSTL::TAttrEntry* CXmlParseSTL::LookupAttribute(const char* szName) const
{
    const TAttrMemo& m = m_tAttrMemo;
    if (m.iElement != m_iCurrent || m.uGeneration != m_uGeneration) {
        BuildAttributeMemo();
    }
    const char* const t = m_strText.c_str();
    const char chName0 = szName[0];
    const TAttrEntry* const pEnd = m.vecEntries.data() + m.iCount;
    for (const TAttrEntry* pEntry = m.vecEntries.data(); pEntry != pEnd; ++pEntry) {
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
    if (FindAmpersand(p, iLen) == nullptr) {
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

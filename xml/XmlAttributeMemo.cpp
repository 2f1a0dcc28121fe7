// SPDX-License-Identifier: Apache-2.0
// The attribute memo of the XML document: one pass over the current
// element's start tag that records every attribute name with the extent a
// search for it would stop at, so that the reads (XmlAttributes.cpp) find an
// attribute without scanning the tag again. A plain tag is read from bit sets
// of its bytes; any other tag token by token.

#include <cstring>
#include <string>

#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

using XmlChars::Is;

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
    m.iCount = 0;
    m.iElement = m_iCurrent;
    m.uGeneration = m_uGeneration;
    const ElementRecord& tRec = Rec(m_iCurrent);
    if (!BuildPlainAttributeMemo(tRec.iStart, tRec.StartTagLength())) {
        BuildScannedAttributeMemo(tRec);
    }
}

// The memo of any other tag, token by token; out of line, so that the memo
// of a plain tag keeps a small frame.
void CXmlParseSTL::BuildScannedAttributeMemo(const ElementRecord& tRec) const
{
    TAttrMemo& m = m_tAttrMemo;
    const char* const t = m_strText.c_str();
    const int iTextLen = static_cast<int>(m_strText.size());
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

/* SPDX-License-Identifier: Apache-2.0 */
#ifndef KAVRA_XML_XMLSCANNER_H
#define KAVRA_XML_XMLSCANNER_H

// Internal to the XML document: byte classes shared by the scanner, the
// navigation and the editing code.

#include <cstdint>
#include <string>

// The wide roads use SSE2 with the built-ins and 128-bit integers of GCC and
// clang (MinGW too); other compilers take the byte-wise ones.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define KAVRA_XML_SSE2 1
#endif

#include "xml/XmlParseSTL.h"

namespace XmlChars {

enum : uint16_t {
    SPACE = 1 << 0,         // space, tab, LF, CR
    NAME_START = 1 << 1,    // ':', 'A'-'Z', '_', every byte from 'a' (0x61) upward
    CAPTURE_STOP = 1 << 2,  // ends a name capture of the scanner: space, tab, LF, CR, '/', '>', NUL
    TAG_STOP = 1 << 3,      // needs a look inside a start tag: '>', '"', '\'', NUL
    NAME_STOP = 1 << 4,     // ends a tag name read by navigation (ScanName)
    ATTR_STOP = 1 << 5,     // ends an attribute name or other unquoted token of the attribute scan
    VALUE_STOP = 1 << 6,    // ends an unquoted attribute value: space, tab, LF, CR, '>', NUL
    TEXT_STOP = 1 << 7,     // ends character data: '<', '>', NUL
    MATCH_END = 1 << 8,     // may follow a matched name: NUL, space, '=', '/', '[', ']'
    ATTRS_END = 1 << 9,     // ends the attributes of a start tag where a name may begin: '>', '/', '?'
};

struct Table {
    uint16_t auClass[256];
};
extern const Table g_tTable;

inline bool Is(char ch, uint16_t uClass)
{
    return (g_tTable.auClass[static_cast<unsigned char>(ch)] & uClass) != 0;
}

// Advances i over space, tab, LF and CR; true when the byte reached is not NUL.
inline bool SkipSpacesAt(const char* t, int& i)
{
    while (Is(t[i], SPACE)) {
        ++i;
    }
    return t[i] != '\0';
}

inline int LowestBit(unsigned u)
{
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(u);
#else
    int i = 0;
    while ((u & 1u) == 0) {
        u >>= 1;
        ++i;
    }
    return i;
#endif
}

// Offset of the first ch or NUL at or after r. With the text's length known
// (iLen >= 0), sixteen bytes at a time, never reading past the NUL at iLen.
inline int NextByteOrNul(const char* t, int r, int iLen, char ch)
{
#ifdef KAVRA_XML_SSE2
    if (iLen >= 0) {
        const __m128i vCh = _mm_set1_epi8(ch);
        const __m128i vNul = _mm_setzero_si128();
        while (r + 16 <= iLen + 1) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r));
            const unsigned uMask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, vCh), _mm_cmpeq_epi8(v, vNul))));
            if (uMask != 0) {
                return r + LowestBit(uMask);
            }
            r += 16;
        }
    }
#endif
    while (t[r] != ch && t[r] != '\0') {
        ++r;
    }
    return r;
}

}  // namespace XmlChars

// ScanToken over a text whose length is known (its NUL at iLen; -1 when not
// known), which lets long tags be read sixteen bytes at a time.
TokenKind ScanTokenInText(TextToken& tToken, ScanRecord& tRec, int iLen);

// The scanner's rules applied one byte at a time, for every kind of token.
// ScanToken takes faster roads for the common tokens and falls back on this
// for the rest; both give the same tokens.
TokenKind ScanTokenBytewise(TextToken& tToken, ScanRecord& tRec);

#endif

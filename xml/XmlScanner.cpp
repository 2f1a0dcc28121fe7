// SPDX-License-Identifier: Apache-2.0
// Token scanner of the XML document.

#include <cstring>
#include <string>


#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

namespace XmlChars {

namespace {

// Splits NUL-terminated XML text into tokens, one per call. A call starts at tToken.iNext and,
// except at the end of the text, leaves iNext just past the token, while the ScanRecord receives
// its start, length, kind and flags, and for some kinds a name or an error message.
// ScanTokenInText reads the common tokens directly and hands other markup to ScanTokenBytewise, a
// state machine covering every kind, so a rule changed in one must change in the other. Both
// branch on the byte classes built here; CAPTURE_STOP and TEXT_STOP must keep NUL, since it is
// what bounds their loops.
constexpr Table MakeTable()
{
    Table t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t u = 0;
        const bool bSpace = i == ' ' || i == '\t' || i == '\n' || i == '\r';
        if (bSpace) {
            u |= SPACE | CAPTURE_STOP | NAME_STOP | ATTR_STOP | VALUE_STOP;
        }
        // The open upper range lets the bytes of multi-byte UTF-8 characters (0x80 and up) start a
        // name without decoding them. It also admits '{', '|', '}' and '~', which lie above 'z'.
        if (i == ':' || (i >= 'A' && i <= 'Z') || i == '_' || i >= 'a') {
            u |= NAME_START;
        }
        if (i == 0 || i == '/' || i == '>') {
            u |= CAPTURE_STOP;
        }
        if (i == 0 || i == '>' || i == '"' || i == '\'') {
            u |= TAG_STOP;
        }
        if (i == 0 || i == '<' || i == '>' || i == '=' || i == '\\' || i == '/' || i == '?' || i == '!') {
            u |= NAME_STOP;
        }
        if (i == 0 || i == '=' || i == '>' || i == '/' || i == '?') {
            u |= ATTR_STOP;
        }
        if (i == 0 || i == '>') {
            u |= VALUE_STOP;
        }
        if (i == 0 || i == '<' || i == '>') {
            u |= TEXT_STOP;
        }
        if (i == 0 || i == ' ' || i == '=' || i == '/' || i == '[' || i == ']') {
            u |= MATCH_END;
        }
        if (i == '>' || i == '/' || i == '?') {
            u |= ATTRS_END;
        }
        t.auClass[i] = u;
    }
    return t;
}

}  // namespace

// MakeTable is constexpr and its argument list empty, so the table is filled by constant
// initialization and is ready before any dynamic initializer of another source file could scan a
// text.
const Table g_tTable = MakeTable();

}  // namespace XmlChars

using XmlChars::Is;

namespace {

std::string OffsetMessage(const char* szHead, const char* szWhat, int iOffset, const char* szTail)
{
    std::string str(szHead);
    str += szWhat;
    str += " at offset ";
    str += std::to_string(iOffset);
    str += szTail;
    return str;
}

// "Incorrect %s at offset %d"
std::string IncorrectMessage(const char* szWhat, int iOffset)
{
    return OffsetMessage("Incorrect ", szWhat, iOffset, "");
}

// "%s at offset %d unterminated"
std::string UnterminatedMessage(const char* szWhat, int iOffset)
{
    return OffsetMessage("", szWhat, iOffset, " unterminated");
}

// Closes a token whose last byte is at iEnd, inclusive. tRec.iStart must be set already, because
// the length is derived from it: "<a>" starting at 10 has iEnd 12, so iNext becomes 13 and iLength
// 3. strText and uFlags stay as the caller left them.
inline TokenKind Finish(TextToken& tToken, ScanRecord& tRec, int iKind, int iEnd)
{
    tToken.iNext = iEnd + 1;
    tRec.iLength = tToken.iNext - tRec.iStart;
    tRec.iKind = iKind;
    return static_cast<TokenKind>(iKind);
}

// Whether str holds exactly the n bytes at p; short names, the rule, without a call.
inline bool SameBytes(const std::string& str, const char* p, size_t n)
{
    if (str.size() != n) {
        return false;
    }
    // Up to 16 bytes are compared in the loop below; longer names are worth the call to memcmp.
    if (n > 16) {
        return memcmp(str.data(), p, n) == 0;
    }
    const char* d = str.data();
    for (size_t i = 0; i < n; ++i) {
        if (d[i] != p[i]) {
            return false;
        }
    }
    return true;
}

// The text ends inside a token: the token runs to the last byte and becomes an error.
inline TokenKind Unterminated(TextToken& tToken, ScanRecord& tRec, const char* szWhat, int iNul)
{
    // The message replaces any name already captured in strText, and it reports where the token
    // starts, not where the text ends. Ending the token at iNul - 1 leaves iNext on the NUL, so
    // the next scan returns TK_END_OF_TEXT.
    tRec.strText = UnterminatedMessage(szWhat, tRec.iStart);
    return Finish(tToken, tRec, TK_ERROR, iNul - 1);
}

// Offset of the first '>' at or after iFrom whose two preceding bytes are
// ch1 ch2 and whose offset exceeds 3 (the terminators "-->" and "]]>"), or of
// the NUL.
inline int FindTerminator3(const char* szText, int iFrom, char ch1, char ch2)
{
    for (;;) {
        const char* p = strchr(szText + iFrom, '>');
        if (p == nullptr) {
            return iFrom + static_cast<int>(strlen(szText + iFrom));
        }
        const int i = static_cast<int>(p - szText);
        // The two bytes looked at may lie before the iFrom passed in. With "<!-->" at offset 0 the
        // search starts at 4, finds '>' there and accepts the dashes at 2 and 3, so the opening
        // dashes also close the comment.
        if (i > 3 && szText[i - 2] == ch1 && szText[i - 1] == ch2) {
            return i;
        }
        iFrom = i + 1;
    }
}

// Character data from iFrom on: ends with a '>' or just before a '<' or the NUL.
inline int TextEnd(const char* szText, int iFrom)
{
    int i = iFrom;
    while (!Is(szText[i], XmlChars::TEXT_STOP)) {
        ++i;
    }
    // A '>' belongs to the text token, a '<' or NUL does not: "a>b<" gives "a>" and then "b". When
    // the byte at iFrom itself is '<' or NUL the result is iFrom - 1, so callers pass an offset
    // past at least one byte already taken.
    return szText[i] == '>' ? i : i - 1;
}

// Offset of the first '>' outside quotation marks and apostrophes at or after
// r, or of the NUL (inside quotes too). With the text's length known (iLen >=
// 0), sixteen bytes at a time, never reading past the NUL at iLen: every
// quote and '>' of a block is taken from one set of masks.
inline int StartTagEnd(const char* t, int r, int iLen)
{
    char chQuote = 0;
#ifdef KAVRA_XML_SSE2
    if (iLen >= 0) {
        const __m128i vGt = _mm_set1_epi8('>');
        const __m128i vQuot = _mm_set1_epi8('"');
        const __m128i vApos = _mm_set1_epi8('\'');
        const __m128i vNul = _mm_setzero_si128();
        // The NUL at iLen may be the last byte of a block but nothing after it may be loaded,
        // hence iLen + 1 readable bytes. With iLen 20 and r 5 the block covers 5 to 20 and is
        // still allowed; from r 6 on the byte loop takes over.
        while (r + 16 <= iLen + 1) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r));
            const unsigned uQuot = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vQuot)));
            const unsigned uApos = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vApos)));
            const unsigned uNul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vNul)));
            const unsigned uOutside = uQuot | uApos | uNul | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vGt)));
            unsigned uLeft = 0xFFFFu;  // bytes of the block not yet taken
            for (;;) {
                // Outside quotes any quote, '>' or NUL matters; inside, only the quote that was
                // opened, or NUL. The choice is made again after every hit because the hit changes
                // chQuote, while the masks of the block stay valid.
                unsigned uStop = chQuote == 0 ? uOutside : ((chQuote == '"' ? uQuot : uApos) | uNul);
                uStop &= uLeft;
                // Leaving here also keeps LowestBit from being called with 0, for which
                // __builtin_ctz has no defined result.
                if (uStop == 0) {
                    break;
                }
                const int iBit = XmlChars::LowestBit(uStop);
                const char ch = t[r + iBit];
                if (ch == '\0' || (chQuote == 0 && ch == '>')) {
                    return r + iBit;
                }
                // Only quotes reach this point: one met outside opens, and the mask chosen above
                // lets through only the matching one inside, which closes.
                chQuote = chQuote == 0 ? ch : 0;
                // Drops the bits up to and including iBit: for iBit 3, 2 << 3 is 16, less 1 is 15,
                // and the complement keeps bits 4 and up. For iBit 15 nothing of the low 16 bits
                // remains, so the inner loop ends.
                uLeft = ~((2u << iBit) - 1u);
            }
            r += 16;
        }
    }
#else
    (void)iLen;
#endif
    // Handles the tail too short for a full block, or the whole tag when the length is unknown.
    // chQuote carries over, so a value that opened in a block may close here.
    for (;; ++r) {
        const char ch = t[r];
        if (ch == '\0') {
            return r;
        }
        if (chQuote != 0) {
            if (ch == chQuote) {
                chQuote = 0;
            }
        } else if (ch == '>') {
            return r;
        } else if (ch == '"' || ch == '\'') {
            chQuote = ch;
        }
    }
}

}  // namespace

bool SkipSpaces(const char* szText, int& iOffset)
{
    return XmlChars::SkipSpacesAt(szText, iOffset);
}

TokenKind ScanTokenBytewise(TextToken& tToken, ScanRecord& tRec)
{
    enum State { INITIAL, SPACE_RUN, TAG_START, MARKUP_START, COMMENT_START, SECTION_START, OTHER };
    const char* const t = tToken.pText;
    tRec.uFlags = 0;
    tRec.iStart = tToken.iNext;
    // iNext is not moved at the end of the text, so calling again gives TK_END_OF_TEXT again.
    if (t[tRec.iStart] == '\0') {
        tRec.iKind = TK_END_OF_TEXT;
        tRec.iLength = 0;
        return TK_END_OF_TEXT;
    }
    int iKind = TK_ERROR;
    State eState = INITIAL;
    bool bDoctype = false;
    const char* szTerm = nullptr;  // pending terminator
    int iTermLen = 0;
    int iNameStart = 0;  // 0 = no capture
    int iLast1 = -1;     // last two bytes read after a start tag's name; -1 = none
    int iLast2 = -1;
    char chQuote = 0;
    int iEnd = tRec.iStart;

    for (int i = tRec.iStart;; ++i) {
        const char ch = t[i];
        if (ch == '\0') {
            iEnd = i - 1;
            // Character data and white space may end with the text; every other token needs its
            // terminator and becomes an error. bDoctype is tested first because iKind then
            // describes the nested piece being read, not the declaration as a whole.
            if (iKind != TK_TEXT && iKind != TK_WHITESPACE) {
                const char* szWhat = "tag";
                if (bDoctype || iKind == TK_DOCTYPE) {
                    szWhat = "Doctype";
                } else if (iKind == TK_START_TAG) {
                    szWhat = "Element tag";
                } else if (iKind == TK_END_TAG) {
                    szWhat = "Element end tag";
                } else if (iKind == TK_CDATA) {
                    szWhat = "CDATA Section";
                } else if (iKind == TK_PROC_INST) {
                    szWhat = "Processing instruction";
                } else if (iKind == TK_COMMENT) {
                    szWhat = "Comment";
                }
                tRec.strText = UnterminatedMessage(szWhat, tRec.iStart);
                iKind = TK_ERROR;
            }
            break;
        }
        // 1. name capture
        if (iNameStart != 0) {
            if (!Is(ch, XmlChars::CAPTURE_STOP)) {
                continue;
            }
            if (iKind == TK_END_TAG) {
                tToken.iFirst = iNameStart;
                tToken.iLast = i - 1;
            } else {
                tRec.strText.assign(t + iNameStart, static_cast<size_t>(i - iNameStart));
            }
            iNameStart = 0;
            iLast1 = iLast2 = -1;
        }
        // 2. a terminator is pending
        if (szTerm != nullptr) {
            // A terminator of length 1 is met by any unquoted '>', whatever szTerm points to; for
            // text, szTerm "<" merely marks that step 2 applies, and the '<' itself is handled
            // further down. Longer terminators also compare the bytes before the '>'.
            if (ch == '>' && chQuote == 0) {
                iEnd = i;
                bool bDone = false;
                if (iTermLen == 1) {
                    bDone = true;
                    // A '/' closes the element only directly after the name, a space or a quote.
                    // "<a/>" and "<a b=\"c\"/>" are self-closing; in "<a b=c/>" the '/' follows
                    // 'c' and counts as part of the unquoted value.
                    if (iKind == TK_START_TAG && iLast1 == '/' &&
                        (iLast2 == -1 || iLast2 == ' ' || iLast2 == '\t' || iLast2 == '\n' || iLast2 == '\r' ||
                         iLast2 == '\'' || iLast2 == '"')) {
                        tRec.uFlags |= ScanRecord::SELF_CLOSING;
                    }
                } else if (i > iTermLen && memcmp(t + i - (iTermLen - 1), szTerm, static_cast<size_t>(iTermLen - 1)) == 0) {
                    bDone = true;
                }
                if (bDone) {
                    szTerm = nullptr;
                    // Inside a DOCTYPE only the nested piece has ended. With szTerm cleared,
                    // scanning returns to state OTHER, where the next '<' opens another piece and
                    // a '>' ends the declaration.
                    if (!bDoctype) {
                        break;
                    }
                }
                continue;
            }
            // An error token gives up at the next '<' even inside quotes, so scanning resumes at
            // what may be good markup.
            if (ch == '<' && (iKind == TK_TEXT || iKind == TK_ERROR)) {
                iEnd = i - 1;
                break;
            }
            if (iKind == TK_START_TAG || iKind == TK_DOCTYPE || iKind == TK_ERROR) {
                if (ch == '"' || ch == '\'') {
                    if (chQuote == 0) {
                        chQuote = ch;
                    } else if (chQuote == ch) {
                        chQuote = 0;
                    }
                }
                if (iKind == TK_START_TAG) {
                    iLast2 = iLast1;
                    iLast1 = static_cast<unsigned char>(ch);
                }
            }
            continue;
        }
        // 3. no terminator pending
        switch (eState) {
        case INITIAL:
            if (ch == '<') {
                eState = TAG_START;
            } else if (Is(ch, XmlChars::SPACE)) {
                eState = SPACE_RUN;
                iKind = TK_WHITESPACE;
            } else {
                // The first byte is taken without a test for '>', so text may begin with one.
                // ScanTokenInText matches this by starting TextEnd one byte later.
                iKind = TK_TEXT;
                szTerm = "<";
                iTermLen = 1;
            }
            break;
        case SPACE_RUN:
            if (ch == '<') {
                iEnd = i - 1;
                return Finish(tToken, tRec, TK_WHITESPACE, iEnd);
            }
            if (!Is(ch, XmlChars::SPACE)) {
                iKind = TK_TEXT;
                szTerm = "<";
                iTermLen = 1;
            }
            break;
        case TAG_START:
            eState = OTHER;
            szTerm = ">";
            iTermLen = 1;
            if (Is(ch, XmlChars::NAME_START)) {
                iKind = TK_START_TAG;
                iNameStart = i;
            } else if (ch == '/') {
                iKind = TK_END_TAG;
                iNameStart = i + 1;
            } else if (ch == '!') {
                eState = MARKUP_START;
                szTerm = nullptr;
            } else if (ch == '?') {
                iKind = TK_PROC_INST;
                szTerm = "?>";
                iTermLen = 2;
                iNameStart = i + 1;
            } else {
                // iEnd still holds the token's start here, which is the offset reported; within a
                // DOCTYPE it has moved to the last '>' met in a nested piece.
                tRec.strText = IncorrectMessage("tag name character", iEnd);
                iKind = TK_ERROR;
            }
            break;
        case MARKUP_START:
            eState = OTHER;
            if (ch == '-') {
                eState = COMMENT_START;
            } else if (ch == '[' && !bDoctype) {
                eState = SECTION_START;
            } else if (ch == 'D' && !bDoctype) {
                // No terminator is set, because the declaration may hold nested markup. In
                // "<!DOCTYPE r [<!ELEMENT r ANY>]>" the first '>' ends the nested piece through
                // step 2, and the second, met in state OTHER, ends the token.
                bDoctype = true;
            } else {
                szTerm = ">";
                iTermLen = 1;
                // Such a declaration standing outside a DOCTYPE is also returned as TK_DOCTYPE,
                // ending at its own unquoted '>'.
                if (ch == 'E' || ch == 'A' || ch == 'N') {
                    iKind = TK_DOCTYPE;
                } else {
                    tRec.strText = IncorrectMessage("! tag", iEnd);
                    iKind = TK_ERROR;
                }
            }
            break;
        case COMMENT_START:
            eState = OTHER;
            if (ch == '-') {
                iKind = TK_COMMENT;
                szTerm = "-->";
                iTermLen = 3;
            } else {
                tRec.strText = IncorrectMessage("comment tag", iEnd);
                iKind = TK_ERROR;
                szTerm = ">";
                iTermLen = 1;
            }
            break;
        case SECTION_START:
            eState = OTHER;
            if (ch == 'C') {
                iKind = TK_CDATA;
                szTerm = "]]>";
                iTermLen = 3;
            } else {
                tRec.strText = IncorrectMessage("tag", iEnd);
                iKind = TK_ERROR;
                szTerm = ">";
                iTermLen = 1;
            }
            break;
        case OTHER:
            if (bDoctype) {
                if (ch == '<') {
                    eState = TAG_START;
                } else if (ch == '>') {
                    iEnd = i;
                    iKind = TK_DOCTYPE;
                    return Finish(tToken, tRec, iKind, iEnd);
                }
            }
            break;
        }
    }
    return Finish(tToken, tRec, iKind, iEnd);
}

TokenKind ScanToken(TextToken& tToken, ScanRecord& tRec)
{
    // -1 says the length is unknown, which makes StartTagEnd read byte by byte instead of loading
    // blocks that could pass the NUL.
    return ScanTokenInText(tToken, tRec, -1);
}

TokenKind ScanTokenInText(TextToken& tToken, ScanRecord& tRec, int iLen)
{
    const char* const t = tToken.pText;
    const int s = tToken.iNext;
    const char c = t[s];
    if (c == '<') {
        const char c1 = t[s + 1];
        if (Is(c1, XmlChars::NAME_START)) {
            // Start tag: the name, then up to the first '>' outside quotes.
            tRec.uFlags = 0;
            tRec.iStart = s;
            int q = s + 2;
            while (!Is(t[q], XmlChars::CAPTURE_STOP)) {
                ++q;
            }
            if (t[q] == '\0') {
                return Unterminated(tToken, tRec, "Element tag", q);
            }
            // The parser's stack entry often holds the same name already.
            const size_t uNameLen = static_cast<size_t>(q - s - 1);
            if (!SameBytes(tRec.strText, t + s + 1, uNameLen)) {
                tRec.strText.assign(t + s + 1, uNameLen);
            }
            // Up to the first '>' outside quotes; inside a quote nothing but the same quote counts.
            const int r = StartTagEnd(t, q, iLen);
            if (t[r] == '\0') {
                return Unterminated(tToken, tRec, "Element tag", r);
            }
            // Same rule as the iLast1 and iLast2 test in ScanTokenBytewise. r - 1 == q means the
            // '/' directly follows the name; past that test r - 2 is at least q, so the look back
            // stays behind the name.
            if (t[r - 1] == '/' && (r - 1 == q || Is(t[r - 2], XmlChars::SPACE) || t[r - 2] == '"' || t[r - 2] == '\'')) {
                tRec.uFlags = ScanRecord::SELF_CLOSING;
            }
            return Finish(tToken, tRec, TK_START_TAG, r);
        }
        if (c1 == '/') {
            // End tag: the name, then up to the first '>'.
            tRec.uFlags = 0;
            tRec.iStart = s;
            int q = s + 2;
            while (!Is(t[q], XmlChars::CAPTURE_STOP)) {
                ++q;
            }
            if (t[q] == '\0') {
                return Unterminated(tToken, tRec, "Element end tag", q);
            }
            // The name is handed over as offsets into the text, not copied, and strText keeps what
            // the record held. Quotes have no meaning in an end tag, so the first '>' closes it.
            tToken.iFirst = s + 2;
            tToken.iLast = q - 1;
            int r = q;
            while (t[r] != '>' && t[r] != '\0') {
                ++r;
            }
            if (t[r] == '\0') {
                return Unterminated(tToken, tRec, "Element end tag", r);
            }
            return Finish(tToken, tRec, TK_END_TAG, r);
        }
        if (c1 == '!' && t[s + 2] == '-' && t[s + 3] == '-') {
            tRec.uFlags = 0;
            tRec.iStart = s;
            const int r = FindTerminator3(t, s + 4, '-', '-');
            if (t[r] == '\0') {
                return Unterminated(tToken, tRec, "Comment", r);
            }
            return Finish(tToken, tRec, TK_COMMENT, r);
        }
        if (c1 == '!' && t[s + 2] == '[' && t[s + 3] == 'C') {
            tRec.uFlags = 0;
            tRec.iStart = s;
            const int r = FindTerminator3(t, s + 4, ']', ']');
            if (t[r] == '\0') {
                return Unterminated(tToken, tRec, "CDATA Section", r);
            }
            return Finish(tToken, tRec, TK_CDATA, r);
        }
        if (c1 == '?') {
            // Processing instruction: the target, then up to "?>".
            tRec.uFlags = 0;
            tRec.iStart = s;
            int q = s + 2;
            while (!Is(t[q], XmlChars::CAPTURE_STOP)) {
                ++q;
            }
            if (t[q] == '\0') {
                return Unterminated(tToken, tRec, "Processing instruction", q);
            }
            tRec.strText.assign(t + s + 2, static_cast<size_t>(q - s - 2));
            int r = q;
            for (;;) {
                const char* p = strchr(t + r, '>');
                if (p == nullptr) {
                    return Unterminated(tToken, tRec, "Processing instruction", r + static_cast<int>(strlen(t + r)));
                }
                r = static_cast<int>(p - t);
                if (r > 2 && t[r - 1] == '?') {
                    return Finish(tToken, tRec, TK_PROC_INST, r);
                }
                // Steps past a '>' that did not follow a '?', otherwise strchr would find the same
                // one forever.
                ++r;
            }
        }
        // Declarations, errors: byte by byte.
        return ScanTokenBytewise(tToken, tRec);
    }
    tRec.uFlags = 0;
    tRec.iStart = s;
    if (c == '\0') {
        tRec.iKind = TK_END_OF_TEXT;
        tRec.iLength = 0;
        return TK_END_OF_TEXT;
    }
    if (Is(c, XmlChars::SPACE)) {
        int r = s + 1;
        while (Is(t[r], XmlChars::SPACE)) {
            ++r;
        }
        // Only a run that reaches '<' or the end of the text counts as white space; before
        // anything else the leading spaces belong to the text token, so "  a<" is one TK_TEXT of
        // three bytes.
        if (t[r] == '<' || t[r] == '\0') {
            return Finish(tToken, tRec, TK_WHITESPACE, r - 1);
        }
        // The run turns into character data; its first other byte is taken whatever it is.
        return Finish(tToken, tRec, TK_TEXT, TextEnd(t, r + 1));
    }
    return Finish(tToken, tRec, TK_TEXT, TextEnd(t, s + 1));
}

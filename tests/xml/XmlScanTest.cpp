// SPDX-License-Identifier: Apache-2.0
// The token scanner: kinds, extents, names and messages of single tokens, and
// the fast scanner against the byte-by-byte rules.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

namespace {

struct TToken {
    int iKind;
    int iStart;
    int iLength;
    bool bSelfClosing;
    std::string strText;  // start-tag name, PI target or error message; end-tag name for kind 0
};

struct TScanCase {
    const char* szText;
    int iFrom;
    std::vector<TToken> vecTokens;  // up to the end of the text
};

std::vector<TToken> ScanAll(const std::string& strText, int iFrom, TokenKind (*pfnScan)(TextToken&, ScanRecord&))
{
    std::vector<TToken> vec;
    TextToken tToken(strText.c_str(), iFrom);
    ScanRecord tRec;
    for (int i = 0; i < 100; ++i) {
        const int iKind = pfnScan(tToken, tRec);
        if (iKind == TK_END_OF_TEXT) {
            break;
        }
        std::string strText2;
        if (iKind == TK_END_TAG) {
            strText2 = strText.substr(static_cast<size_t>(tToken.iFirst),
                                      static_cast<size_t>(tToken.iLast - tToken.iFirst + 1));
        } else if (iKind == TK_START_TAG || iKind == TK_PROC_INST || iKind == TK_ERROR) {
            strText2 = tRec.strText;
        }
        vec.push_back({iKind, tRec.iStart, tRec.iLength, (tRec.uFlags & ScanRecord::SELF_CLOSING) != 0, strText2});
    }
    return vec;
}

std::string Describe(const std::vector<TToken>& vec)
{
    std::string str;
    for (const TToken& t : vec) {
        str += "[" + std::to_string(t.iKind) + " @" + std::to_string(t.iStart) + "+" + std::to_string(t.iLength) +
               (t.bSelfClosing ? " /" : "") + " '" + t.strText + "'] ";
    }
    return str;
}

const TScanCase s_atCases[] = {
    // Start tags: quotes, the self-closing rule.
    {"<a x='>'/>", 0, {{1, 0, 10, true, "a"}}},
    {"<a x=1/>", 0, {{1, 0, 8, false, "a"}}},
    {"<a/>", 0, {{1, 0, 4, true, "a"}}},
    {"<a\t/>", 0, {{1, 0, 5, true, "a"}}},
    {"<a x=\"1\"/>", 0, {{1, 0, 10, true, "a"}}},
    {"<a / >", 0, {{1, 0, 6, false, "a"}}},
    {"<a'/>", 0, {{1, 0, 5, true, "a'"}}},  // a quote inside the name does not open a quote
    {"<a b='x\"y'>", 0, {{1, 0, 11, false, "a"}}},
    {"<a <b>", 0, {{1, 0, 6, false, "a"}}},
    {"<\xe8\xae\xbe\xe5\xa4\x87/>", 0, {{1, 0, 9, true, "\xe8\xae\xbe\xe5\xa4\x87"}}},
    // Character data and white space.
    {"<a>x>y</a>", 0, {{1, 0, 3, false, "a"}, {2, 3, 2, false, ""}, {2, 5, 1, false, ""}, {0, 6, 4, false, "a"}}},
    {"   \r\n<", 0, {{4, 0, 5, false, ""}, {-1, 5, 1, false, "tag at offset 5 unterminated"}}},
    {"   \r\nx", 0, {{2, 0, 6, false, ""}}},
    {">abc<", 0, {{2, 0, 4, false, ""}, {-1, 4, 1, false, "tag at offset 4 unterminated"}}},
    {" \t>z", 0, {{2, 0, 4, false, ""}}},
    // End tags: the name is bounded by the cursor.
    {"</ab >", 0, {{0, 0, 6, false, "ab"}}},
    {"</>", 0, {{0, 0, 3, false, ""}}},
    // Comments, CDATA, processing instructions, declarations.
    {"<!-->", 0, {{32, 0, 5, false, ""}}},
    {"<!-- a -- b -->", 0, {{32, 0, 15, false, ""}}},
    {"<![CDATA[a>]]>b", 0, {{8, 0, 14, false, ""}, {2, 14, 1, false, ""}}},
    {"<?xml version='1.0'?>", 0, {{16, 0, 21, false, "xml"}}},
    {"<?xml?>", 0, {{16, 0, 7, false, "xml?"}}},
    {"<?>", 0, {{-1, 0, 3, false, "Processing instruction at offset 0 unterminated"}}},
    {" <?>", 1, {{16, 1, 3, false, ""}}},
    {"<!DOCTYPE a [<!ELEMENT a ANY>]>", 0, {{64, 0, 31, false, ""}}},
    {"<!DOCTYPE a [<!ENTITY e '>'><!-- > --><?p?><b>]>", 0, {{64, 0, 48, false, ""}}},
    {"<!ENTITY x '>'>", 0, {{64, 0, 15, false, ""}}},
    // Errors: "Incorrect" at the end offset.
    {"abc<1/>", 3, {{-1, 3, 4, false, "Incorrect tag name character at offset 3"}}},
    {"<1 '>' x>", 0, {{-1, 0, 9, false, "Incorrect tag name character at offset 0"}}},
    {"<1 <a/>", 0, {{-1, 0, 3, false, "Incorrect tag name character at offset 0"}, {1, 3, 4, true, "a"}}},
    {"<!x>", 0, {{-1, 0, 4, false, "Incorrect ! tag at offset 0"}}},
    {"<!-x>", 0, {{-1, 0, 5, false, "Incorrect comment tag at offset 0"}}},
    {"<![X>", 0, {{-1, 0, 5, false, "Incorrect tag at offset 0"}}},
    {"<!DOCTYPE a [<!-- > -->< 1>]>", 0, {{64, 0, 29, false, ""}}},
    // Unterminated: the token runs to the end of the text.
    {"abc<!-- x", 3, {{-1, 3, 6, false, "Comment at offset 3 unterminated"}}},
    {"<a", 0, {{-1, 0, 2, false, "Element tag at offset 0 unterminated"}}},
    {"<a x='>", 0, {{-1, 0, 7, false, "Element tag at offset 0 unterminated"}}},
    {"</a", 0, {{-1, 0, 3, false, "Element end tag at offset 0 unterminated"}}},
    {"<!DOCTYPE a", 0, {{-1, 0, 11, false, "Doctype at offset 0 unterminated"}}},
    {"<!ELEMENT a", 0, {{-1, 0, 11, false, "Doctype at offset 0 unterminated"}}},
    {"<![CDATA[x", 0, {{-1, 0, 10, false, "CDATA Section at offset 0 unterminated"}}},
    {"<?pi x", 0, {{-1, 0, 6, false, "Processing instruction at offset 0 unterminated"}}},
    {"<!", 0, {{-1, 0, 2, false, "tag at offset 0 unterminated"}}},
    {"<1", 0, {{-1, 0, 2, false, "tag at offset 0 unterminated"}}},
};

TEST(XmlScan, TokensOfTheTable)
{
    for (const TScanCase& c : s_atCases) {
        SCOPED_TRACE(c.szText);
        const std::vector<TToken> vecGot = ScanAll(c.szText, c.iFrom, ScanToken);
        EXPECT_EQ(Describe(c.vecTokens), Describe(vecGot));
        // The byte-by-byte rules give the same tokens.
        EXPECT_EQ(Describe(vecGot), Describe(ScanAll(c.szText, c.iFrom, ScanTokenBytewise)));
    }
}

TEST(XmlScan, EndOfTextLeavesTheCursor)
{
    const char szText[] = "<a/>";
    TextToken tToken(szText, 4);
    ScanRecord tRec;
    tRec.iLength = 7;
    EXPECT_EQ(TK_END_OF_TEXT, ScanToken(tToken, tRec));
    EXPECT_EQ(0, tRec.iLength);
    EXPECT_EQ(4, tRec.iStart);
    EXPECT_EQ(4, tToken.iNext);
}

TEST(XmlScan, SkipSpaces)
{
    int i = 0;
    EXPECT_TRUE(SkipSpaces(" \t\r\nx", i));
    EXPECT_EQ(4, i);
    i = 1;
    EXPECT_FALSE(SkipSpaces("a  ", i));
    EXPECT_EQ(3, i);
}

// Every token of random texts over the bytes that matter to the scanner, by
// the fast scanner and by the byte-by-byte rules, field by field. The fast
// scanner runs twice: without the text's length, and with it, as the parse
// calls it (then long tags are read sixteen bytes at a time, so the texts
// reach a few blocks).
TEST(XmlScan, FastScannerFollowsTheByteRules)
{
    static const char s_szAlphabet[] = "<<<>>>//!!--??[[]]CDEANx a\t\n'\"=1_:\x80";
    std::mt19937 tRandom(12345);
    std::uniform_int_distribution<size_t> tPick(0, sizeof(s_szAlphabet) - 2);
    std::uniform_int_distribution<int> tLength(1, 40);
    const std::vector<std::string> vecPieces = {"<!--", "-->", "<![CDATA[", "]]>", "<?x", "?>", "<!DOCTYPE ",
                                                "<a ", "</a>", "/>", "<!E", "<Item Value=\"1\" ",
                                                " x='>\"' ", "  y=\"'\"", std::string(17, 'v')};
    for (int n = 0; n < 20000; ++n) {
        std::string strText;
        const int iLen = tLength(tRandom) * (n % 4 == 0 ? 4 : 1);
        while (static_cast<int>(strText.size()) < iLen) {
            if (tRandom() % 6 == 0) {
                strText += vecPieces[tRandom() % vecPieces.size()];
            } else {
                strText += s_szAlphabet[tPick(tRandom)];
            }
        }
        const int iTextLen = static_cast<int>(strText.size());
        for (const bool bKnownLength : {false, true}) {
            TextToken tFast(strText.c_str());
            TextToken tSlow(strText.c_str());
            ScanRecord tRecFast;
            ScanRecord tRecSlow;
            for (;;) {
                const int iFast = ScanTokenInText(tFast, tRecFast, bKnownLength ? iTextLen : -1);
                const int iSlow = ScanTokenBytewise(tSlow, tRecSlow);
                ASSERT_EQ(iSlow, iFast) << strText;
                ASSERT_EQ(tRecSlow.iStart, tRecFast.iStart) << strText;
                ASSERT_EQ(tRecSlow.iLength, tRecFast.iLength) << strText;
                ASSERT_EQ(tRecSlow.uFlags, tRecFast.uFlags) << strText;
                ASSERT_EQ(tSlow.iNext, tFast.iNext) << strText;
                if (iFast == TK_START_TAG || iFast == TK_PROC_INST || iFast == TK_ERROR) {
                    ASSERT_EQ(tRecSlow.strText, tRecFast.strText) << strText;
                }
                if (iFast == TK_END_TAG) {
                    ASSERT_EQ(tSlow.iFirst, tFast.iFirst) << strText;
                    ASSERT_EQ(tSlow.iLast, tFast.iLast) << strText;
                }
                if (iFast == TK_END_OF_TEXT) {
                    break;
                }
            }
        }
    }
}

}  // namespace

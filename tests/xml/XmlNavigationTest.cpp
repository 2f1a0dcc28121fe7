// SPDX-License-Identifier: Apache-2.0
// Navigation, attribute reading and reference decoding.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/XmlProbe.h"
#include "xml/XmlParseSTL.h"

namespace {

const char s_szList[] = "<DvrList><Dvr Dev_ID='A1' Port='9000'/><Dvr Dev_ID='B2'/></DvrList>";

TEST(XmlNavigation, PathThenSiblings)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText(s_szList));
    ASSERT_TRUE(tDoc.FindByPath("/DvrList/Dvr"));
    EXPECT_EQ(2, tDoc.PositionCurrent());
    EXPECT_EQ(1, tDoc.PositionParent());
    EXPECT_EQ("A1", tDoc.ReadAttribute("Dev_ID"));
    EXPECT_EQ(9000, tDoc.ReadAttributeInt("Port", 9090));
    ASSERT_TRUE(tDoc.FindNextElement("Dvr"));
    EXPECT_EQ("B2", tDoc.ReadAttribute("Dev_ID"));
    EXPECT_EQ(9090, tDoc.ReadAttributeInt("Port", 9090));
    EXPECT_FALSE(tDoc.FindNextElement("Dvr"));
    EXPECT_EQ(3, tDoc.PositionCurrent());
    EXPECT_EQ("B2", tDoc.ReadAttribute("Dev_ID"));
}

TEST(XmlNavigation, PathsThatFindNothingLeaveThePosition)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText("<List><Dvr/></List>"));
    ASSERT_TRUE(tDoc.FindNextElement("List"));
    for (const char* szPath : {"/DvrList/Dvr", "", "/", "//", "/List/Item"}) {
        SCOPED_TRACE(szPath);
        EXPECT_FALSE(tDoc.FindByPath(szPath));
        EXPECT_EQ(1, tDoc.PositionCurrent());
        EXPECT_EQ(0, tDoc.PositionParent());
    }
    EXPECT_FALSE(tDoc.FindByPath(nullptr));
}

TEST(XmlNavigation, PathNamesAndEmptySteps)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText(s_szList));
    // Empty steps are skipped; the search starts at the top whatever the position.
    ASSERT_TRUE(tDoc.FindNextElement("DvrList"));
    ASSERT_TRUE(tDoc.EnterElement());
    ASSERT_TRUE(tDoc.FindNextElement("Dvr"));
    ASSERT_TRUE(tDoc.FindNextElement("Dvr"));
    ASSERT_TRUE(tDoc.FindByPath("/DvrList//Dvr/"));
    EXPECT_EQ(2, tDoc.PositionCurrent());
    EXPECT_EQ(0, tDoc.PositionChild());
    ASSERT_TRUE(tDoc.FindByPath("DvrList"));
    EXPECT_EQ(1, tDoc.PositionCurrent());
    EXPECT_EQ(0, tDoc.PositionParent());
    // "Dvr" does not match "DvrList"; a name that goes on with '[' matches.
    EXPECT_FALSE(tDoc.FindByPath("/Dvr"));
    ASSERT_TRUE(tDoc.FindByPath("/DvrList/Dvr[1]"));
    EXPECT_EQ(2, tDoc.PositionCurrent());
}

TEST(XmlNavigation, FindEnterLeave)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText("<r><a/><b><x/></b><c/><b/></r>"));
    EXPECT_EQ("", tDoc.ReadAttribute("x"));  // no current element yet
    EXPECT_FALSE(tDoc.EnterElement());
    EXPECT_FALSE(tDoc.LeaveElement());
    ASSERT_TRUE(tDoc.FindNextElement("r"));
    EXPECT_FALSE(tDoc.FindNextElement("r"));
    ASSERT_TRUE(tDoc.EnterElement());
    ASSERT_TRUE(tDoc.FindNextElement("b"));  // passes over "a"
    EXPECT_EQ(3, tDoc.PositionCurrent());
    ASSERT_TRUE(tDoc.LeaveElement());
    EXPECT_EQ(1, tDoc.PositionCurrent());
    EXPECT_EQ(3, tDoc.PositionChild());
    ASSERT_TRUE(tDoc.EnterElement());  // resumes at "b"
    EXPECT_EQ(3, tDoc.PositionCurrent());
    ASSERT_TRUE(tDoc.FindNextElement("b"));  // the next "b", past "c"
    EXPECT_EQ(6, tDoc.PositionCurrent());
    ASSERT_TRUE(tDoc.LeaveElement());
    ASSERT_TRUE(tDoc.EnterElement());
    ASSERT_TRUE(tDoc.LeaveElement());
    EXPECT_FALSE(tDoc.LeaveElement());  // at the top
    // Any name: every sibling in order.
    ASSERT_TRUE(tDoc.EnterElement());
    ASSERT_TRUE(tDoc.FindByPath("/r/a"));
    ASSERT_TRUE(tDoc.FindNextElement(nullptr));
    EXPECT_EQ(3, tDoc.PositionCurrent());
    ASSERT_TRUE(tDoc.FindNextElement(""));
    EXPECT_EQ(5, tDoc.PositionCurrent());
    ASSERT_TRUE(tDoc.EnterElement());
    EXPECT_FALSE(tDoc.FindNextElement(nullptr));  // "c" has no children
    EXPECT_EQ(0, tDoc.PositionCurrent());
}

TEST(XmlNavigation, ScanAndMatchNames)
{
    XmlProbe tDoc;
    struct TCase {
        const char* szText;
        int iFrom;
        bool bFound;
        const char* szName;
    };
    const TCase atCases[] = {
        {"<a b>", 1, true, "a"},     {"< \tab/>", 1, true, "ab"}, {"<a=b>", 1, true, "a"},
        {"<a\\b>", 1, true, "a"},    {"<?x>", 1, true, "?"},       {"<  ", 1, false, ""},
        {"<\xc9\xe8>", 1, true, "\xc9\xe8"},
    };
    for (const TCase& c : atCases) {
        SCOPED_TRACE(c.szText);
        TextToken tToken(c.szText, c.iFrom);
        EXPECT_EQ(c.bFound, XmlProbe::ScanName(tToken));
        EXPECT_EQ(c.szName, std::string(c.szText + tToken.iFirst, static_cast<size_t>(tToken.iLast - tToken.iFirst + 1)));
        EXPECT_EQ(tToken.iLast + 1, tToken.iNext);
    }
    TextToken tDvr("<Dvr>", 1);
    ASSERT_TRUE(XmlProbe::ScanName(tDvr));
    for (const char* szYes : {"Dvr", "Dvr/Item", "Dvr[2]", "Dvr x", "Dvr=", "Dvr]"}) {
        EXPECT_TRUE(XmlProbe::MatchName(tDvr, szYes)) << szYes;
    }
    for (const char* szNo : {"DvrList", "Dv", "dvr", "Dvr.x", ""}) {
        EXPECT_FALSE(XmlProbe::MatchName(tDvr, szNo)) << szNo;
    }
}

struct TAttrCase {
    const char* szTag;
    const char* szName;
    bool bHas;
    const char* szValue;
};

// Attribute scan of one start tag: presence and the decoded value.
const TAttrCase s_atAttrs[] = {
    {"<a hidden x=1 y='2'/>", "hidden", true, "hidden"},
    {"<a hidden x=1 y='2'/>", "x", true, "1"},
    {"<a hidden x=1 y='2'/>", "y", true, "2"},
    {"<a hidden x=1 y='2'/>", "a", false, ""},  // the tag name is not an attribute
    {"<a IDX='1'/>", "ID", false, ""},
    {"<a ID=''/>", "ID", true, ""},
    {"<a x = \"v w\" />", "x", true, "v w"},
    {"<a x='1\"2' y=\"3'4\"/>", "y", true, "3'4"},
    {"<a x='1'y='2'/>", "y", true, "2"},
    {"<a x/>", "x", true, "x"},
    {"<a x='>' y='z'>", "y", true, "z"},
    {"<a x=1/>", "x", true, "1/"},
    {"<a b=1 c>", "c", true, "c"},
    {"<a v='a&lt;b&amp;c&#65;&#x42;'/>", "v", true, "a<b&cAB"},
    {"<a v='&#20013;'/>", "v", true, "\xe4\xb8\xad"},
    {"<a v='&#0;&#X41;&lt&#12345678;'/>", "v", true, "&#0;&#X41;&lt&#12345678;"},
};

TEST(XmlNavigation, AttributesOfTheTable)
{
    for (const TAttrCase& c : s_atAttrs) {
        SCOPED_TRACE(std::string(c.szTag) + " " + c.szName);
        CXmlParseSTL tDoc;
        tDoc.ParseText(c.szTag);
        ASSERT_TRUE(tDoc.FindNextElement(nullptr));
        EXPECT_EQ(c.bHas, tDoc.HasAttribute(c.szName));
        EXPECT_EQ(c.szValue, tDoc.ReadAttribute(c.szName));
        std::string strInto = "0123456789012345678901234567890123456789";
        EXPECT_EQ(c.bHas, tDoc.ReadAttribute(c.szName, strInto));
        EXPECT_EQ(c.szValue, strInto);
    }
    CXmlParseSTL tDoc;
    tDoc.ParseText("<a x='1'/>");
    ASSERT_TRUE(tDoc.FindNextElement("a"));
    EXPECT_FALSE(tDoc.HasAttribute(nullptr));
    EXPECT_EQ("", tDoc.ReadAttribute(nullptr));
    std::string strInto = "x";
    EXPECT_FALSE(tDoc.ReadAttribute(nullptr, strInto));
    EXPECT_EQ("", strInto);
    EXPECT_EQ(5, tDoc.ReadAttributeInt(nullptr, 5));
    EXPECT_EQ("1", tDoc.ReadAttribute(std::string("x")));
}

// The read into a string decodes over what the string held: nothing of it
// may stay, whether the value is longer or shorter than before.
TEST(XmlNavigation, ReadIntoAStringKeepsNothingOfBefore)
{
    std::string strLong;
    for (int i = 0; i < 80; ++i) {
        strLong += "ab&amp;";
    }
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText(("<a long='" + strLong + "' short='x&lt;y' plain='p'/>").c_str()));
    ASSERT_TRUE(tDoc.FindNextElement("a"));
    std::string strInto(1000, '#');
    EXPECT_TRUE(tDoc.ReadAttribute("long", strInto));
    EXPECT_EQ(tDoc.ReadAttribute("long"), strInto);
    EXPECT_EQ(240u, strInto.size());
    EXPECT_TRUE(tDoc.ReadAttribute("short", strInto));
    EXPECT_EQ("x<y", strInto);
    EXPECT_TRUE(tDoc.ReadAttribute("plain", strInto));
    EXPECT_EQ("p", strInto);
    EXPECT_FALSE(tDoc.ReadAttribute("none", strInto));
    EXPECT_EQ("", strInto);
}

// Values on both sides of the length up to which a read decodes on the stack,
// each read into a string that held a longer and then a shorter value.
TEST(XmlNavigation, ReadsAroundTheShortValueLength)
{
    for (int iLen = 248; iLen <= 262; ++iLen) {
        const std::string strValue = std::string(static_cast<size_t>(iLen - 10), 'v') + "&amp;&lt;";
        const std::string strExpected = std::string(static_cast<size_t>(iLen - 10), 'v') + "&<";
        CXmlParseSTL tDoc;
        ASSERT_TRUE(tDoc.ParseText(("<a v='" + strValue + "' s='&gt;'/>").c_str()));
        ASSERT_TRUE(tDoc.FindNextElement("a"));
        for (const size_t uBefore : {static_cast<size_t>(iLen) + 40, static_cast<size_t>(3)}) {
            std::string strInto(uBefore, '#');
            EXPECT_TRUE(tDoc.ReadAttribute("v", strInto));
            EXPECT_EQ(strExpected, strInto) << iLen << " after " << uBefore;
            EXPECT_TRUE(tDoc.ReadAttribute("s", strInto));
            EXPECT_EQ(">", strInto);
            EXPECT_TRUE(tDoc.ReadAttribute("v", strInto));
            EXPECT_EQ(strExpected, strInto) << iLen << " after '>'";
        }
    }
}

TEST(XmlNavigation, IntegerAttributes)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText(
        "<a p='abc' q=' 12x' r='-3' s='' t='&#49;&#50;' u='99999999999' v='-99999999999' w='+7'/>"));
    ASSERT_TRUE(tDoc.FindNextElement("a"));
    EXPECT_EQ(0, tDoc.ReadAttributeInt("p", 5));
    EXPECT_EQ(12, tDoc.ReadAttributeInt("q", 5));
    EXPECT_EQ(-3, tDoc.ReadAttributeInt("r", 5));
    EXPECT_EQ(7, tDoc.ReadAttributeInt("s", 7));  // empty: the default
    EXPECT_EQ(7, tDoc.ReadAttributeInt("missing", 7));
    EXPECT_EQ(12, tDoc.ReadAttributeInt("t", 0));  // read after decoding
    EXPECT_EQ(2147483647, tDoc.ReadAttributeInt("u", 0));  // beyond int: held at its ends
    EXPECT_EQ(-2147483647 - 1, tDoc.ReadAttributeInt("v", 0));
    EXPECT_EQ(7, tDoc.ReadAttributeInt("w", 0));
}

TEST(XmlNavigation, UnescapeText)
{
    struct TCase {
        const char* szIn;
        int iLength;
        const char* szOut;
    };
    const TCase atCases[] = {
        {"a&lt;b&amp;c&#65;&#x42;", -1, "a<b&cAB"},
        {"&#20013;", -1, "\xe4\xb8\xad"},
        {"&#233;", -1, "\xc3\xa9"},
        {"&#x10348;", -1, "\xe0\x8d\x88"},  // bits above the sixteenth dropped
        {"&#-1;", -1, "\xff"},
        {"&#65x;z", -1, "Az"},
        {"&#0;&#X41;&lt&#12345678;", -1, "&#0;&#X41;&lt&#12345678;"},
        {"&quot;&apos;&gt;", -1, "\"'>"},
        {"&lt;", 3, "&lt"},          // the name must fit in the length
        {"x&#65;yz", 2, "xA"},       // a reference may end beyond the length
        {"&#1234567;", -1, "\xed\x9a\x87"},
    };
    for (const TCase& c : atCases) {
        SCOPED_TRACE(c.szIn);
        EXPECT_EQ(c.szOut, XmlProbe::UnescapeText(c.szIn, c.iLength));
    }
}

// The reads of an element (kept in a memo of its attribute tokens) give what
// the attribute scan gives when it starts afresh at the tag for every name,
// on random tags over the bytes that matter to that scan. Pieces of the
// common form name="value" make tags that the bit-set reading of plain tags
// takes on, of up to a few hundred bytes (across its 64-byte windows and
// beyond its 128 bytes), some of them at the very end of the text.
TEST(XmlNavigation, ReadsFollowTheAttributeScan)
{
    static const char* const s_aszPieces[] = {" ", "  ", "\t", "=", "'", "\"", ">", "/", "?", "a", "b", "ab",
                                              "x", "&amp;", "&#65;", "1", "a=", "='v'", "=\"w\"", " b ", "<",
                                              " Value=\"12\"", " c='a\"b'", " d=\"x'y\"", " a=\"\"", "\x01",
                                              " ab=\"0123456789012345678901234567890123456789\"", "\r\n b='&lt;'"};
    static const char* const s_aszNames[] = {"a", "b", "ab", "x", "ba", "a b", "a=", "", "r", "Value", "c", "d"};
    std::mt19937 tRandom(777);
    for (int n = 0; n < 20000; ++n) {
        const size_t uPieces = sizeof(s_aszPieces) / sizeof(s_aszPieces[0]);
        const size_t uPlain = 21;  // the pieces from here on keep a tag plain
        std::string strText = "<r";
        const int iPieces = static_cast<int>(tRandom() % (n % 3 == 0 ? 12 : 24));
        for (int k = 0; k < iPieces; ++k) {
            strText += s_aszPieces[n % 3 == 1 ? uPlain + tRandom() % (uPieces - uPlain) : tRandom() % uPieces];
        }
        if (tRandom() % 2 != 0) {
            strText += tRandom() % 2 != 0 ? ">" : " />";
            if (tRandom() % 2 != 0) {
                strText += "<s/>";
            }
        }
        XmlProbe tDoc;
        tDoc.ParseText(strText.c_str());
        if (!tDoc.FindNextElement(nullptr)) {
            continue;
        }
        std::string strInto = "left from before";  // the read into a string replaces what it held
        for (const char* szName : s_aszNames) {
            TextToken tToken(tDoc.GetText().c_str(), tDoc.Record(tDoc.PositionCurrent()).iStart + 1);
            const bool bFound = XmlProbe::FindAttribute(tToken, szName);
            const std::string strValue =
                bFound ? XmlProbe::UnescapeText(tToken.pText + tToken.iFirst, tToken.iLast - tToken.iFirst + 1) : "";
            ASSERT_EQ(bFound, tDoc.HasAttribute(szName)) << strText << " @" << szName;
            ASSERT_EQ(strValue, tDoc.ReadAttribute(szName)) << strText << " @" << szName;
            ASSERT_EQ(bFound, tDoc.ReadAttribute(szName, strInto)) << strText << " @" << szName;
            ASSERT_EQ(strValue, strInto) << strText << " @" << szName;
        }
    }
}

}  // namespace

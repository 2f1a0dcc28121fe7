// The parser: messages, validity and the element index it builds.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/XmlCheck.h"
#include "tests/support/XmlProbe.h"
#include "xml/XmlParseSTL.h"

namespace {

struct TParseCase {
    std::string strText;
    bool bValid;
    const char* szMessage;
    const char* szIndex;  // DumpIndex of the result
};

const std::string s_strGb2312 = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n";

const TParseCase s_atCases[] = {
    {"   ", false, "No root element", ""},
    {"hello", false, "No root element", ""},
    {s_strGb2312 + "<DvrList/>", true, "", "1 DvrList 41+10 10/0 p=0 c=0 n=0 v=1\n"},
    {"<a/><b/>", false, "Root element has sibling", "1 a 0+4 4/0 p=0 c=0 n=2 v=2\n2 b 4+4 4/0 p=0 c=0 n=0 v=1\n"},
    {"<a>", false, "Element 'a' at offset 0 not ended", "1 a 0+3 3/0 NE p=0 c=0 n=0 v=1\n"},
    {"<a><b></a>", false, "End tag 'a' at offset 7 does not match start tag 'b' at offset 3",
     "1 a 0+10 3/4 p=0 c=2 n=0 v=1\n2 b 3+3 3/0 NE p=1 c=0 n=0 v=2\n"},
    {"<a><b><c/></b2></a>", false, "No start tag for end tag 'b2' at offset 10",
     "1 a 0+19 3/4 p=0 c=2 n=0 v=1\n2 b 3+3 3/0 NE p=1 c=0 n=3 v=3\n3 c 6+4 4/0 p=1 c=0 n=0 v=2\n"},
    {"<a></b></a>", false, "No start tag for end tag 'b' at offset 3", "1 a 0+11 3/4 p=0 c=0 n=0 v=1\n"},
    {"<a><1/></a>", false, "Incorrect tag name character at offset 3", "1 a 0+11 3/4 p=0 c=0 n=0 v=1\n"},
    {"<a x='>'/>", true, "", "1 a 0+10 10/0 p=0 c=0 n=0 v=1\n"},
    {"<a x=1/>", false, "Element 'a' at offset 0 not ended", "1 a 0+8 8/0 NE p=0 c=0 n=0 v=1\n"},
    {"<a><!-- x</a>", false, "Comment at offset 3 unterminated", "1 a 0+3 3/0 NE p=0 c=0 n=0 v=1\n"},
    {"<!--><a/>", true, "", "1 a 5+4 4/0 p=0 c=0 n=0 v=1\n"},
    {"<a>x>y</a>", true, "", "1 a 0+10 3/4 p=0 c=0 n=0 v=1\n"},
    {"<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", true, "", "1 a 31+4 4/0 p=0 c=0 n=0 v=1\n"},
    {"<\xe8\xae\xbe\xe5\xa4\x87/>", true, "", "1 \xe8\xae\xbe\xe5\xa4\x87 0+9 9/0 p=0 c=0 n=0 v=1\n"},
    {"<\xc9\xe8\xb1\xb8/>", true, "", "1 \xc9\xe8\xb1\xb8 0+7 7/0 p=0 c=0 n=0 v=1\n"},
    {"<r>\r\n <a x='1'>t</a>\r\n <b/>\r\n</r>", true, "",
     "1 r 0+33 3/4 p=0 c=2 n=0 v=1\n2 a 6+14 9/4 p=1 c=0 n=3 v=3\n3 b 23+4 4/0 p=1 c=0 n=0 v=2\n"},
    // An end tag closes the nearest open element of its name; '=' after the
    // stacked name still matches.
    {"<a=1><b></a></a=1>", false, "End tag 'a' at offset 9 does not match start tag 'b' at offset 5",
     "1 a=1 0+12 5/4 p=0 c=2 n=0 v=1\n2 b 5+3 3/0 NE p=1 c=0 n=0 v=2\n"},
    // Elements left open at the end move up as siblings; then the root has
    // siblings, and that message wins.
    {"<a><b><c>", false, "Root element has sibling",
     "1 a 0+3 3/0 NE p=0 c=0 n=2 v=3\n2 b 3+3 3/0 NE p=0 c=0 n=3 v=1\n3 c 6+3 3/0 NE p=0 c=0 n=0 v=2\n"},
};

TEST(XmlParse, MessagesAndIndexOfTheTable)
{
    for (const TParseCase& c : s_atCases) {
        SCOPED_TRACE(c.strText);
        CXmlParseSTL tDoc;
        EXPECT_EQ(c.bValid, tDoc.ParseText(c.strText.c_str()));
        EXPECT_EQ(c.bValid, tDoc.IsValid());
        EXPECT_EQ(c.szMessage, tDoc.GetParseMessage());
        EXPECT_EQ(c.szIndex, DumpIndex(tDoc));
        EXPECT_EQ("", CheckIndex(tDoc));
        EXPECT_EQ(static_cast<int>(c.strText.size()), tDoc.Record(0).iLength);
        EXPECT_EQ(0, tDoc.PositionParent() | tDoc.PositionCurrent() | tDoc.PositionChild());
    }
}

TEST(XmlParse, EmptyDocuments)
{
    CXmlParseSTL tDoc;
    EXPECT_EQ(8, tDoc.CapacityRecords());
    EXPECT_EQ(1, tDoc.UsedRecords());
    EXPECT_EQ("Empty document", tDoc.GetParseMessage());
    EXPECT_FALSE(tDoc.IsValid());
    EXPECT_GE(tDoc.GetText().capacity(), 512000u);

    EXPECT_TRUE(tDoc.ParseText("<a><b/></a>"));
    EXPECT_EQ("", tDoc.GetParseMessage());
    EXPECT_FALSE(tDoc.ParseText(""));
    EXPECT_EQ("Empty document", tDoc.GetParseMessage());
    EXPECT_EQ(1, tDoc.UsedRecords());
    EXPECT_EQ(0, tDoc.Record(0).iFirstChild);
    EXPECT_FALSE(tDoc.ParseText(nullptr));
    EXPECT_EQ("Empty document", tDoc.GetParseMessage());
    EXPECT_GE(tDoc.GetText().capacity(), 512000u);
}

// Start tags of 4 MiB and end tags of 512 bytes do not fit the packed record:
// they are not indexed and the document is ill-formed; one byte less fits.
TEST(XmlParse, TagsTooLongForTheRecord)
{
    const int iMaxStart = ElementRecord::MAX_START_TAG;
    {
        const std::string strTag = "<a" + std::string(static_cast<size_t>(iMaxStart - 4), ' ') + "/>";
        CXmlParseSTL tDoc;
        EXPECT_TRUE(tDoc.ParseText(("<r>" + strTag + "</r>").c_str()));
        EXPECT_EQ(iMaxStart, tDoc.Record(2).StartTagLength());
        EXPECT_EQ(0, tDoc.Record(2).EndTagLength());
        EXPECT_EQ(3 + iMaxStart + 4, tDoc.Record(1).iLength);
    }
    {
        const std::string strTag = "<a" + std::string(static_cast<size_t>(iMaxStart - 3), ' ') + "/>";
        CXmlParseSTL tDoc;
        EXPECT_FALSE(tDoc.ParseText(("<r>" + strTag + "</r>").c_str()));
        EXPECT_EQ("Element tag at offset 3 too long", tDoc.GetParseMessage());
        EXPECT_EQ(2, tDoc.UsedRecords());
        EXPECT_EQ(0, tDoc.Record(1).iFirstChild);
        EXPECT_EQ(3 + iMaxStart + 1 + 4, tDoc.Record(1).iLength);
        EXPECT_EQ("", CheckIndex(tDoc));
    }
    const int iMaxEnd = ElementRecord::MAX_END_TAG;
    {
        CXmlParseSTL tDoc;
        EXPECT_TRUE(tDoc.ParseText(("<a></a" + std::string(static_cast<size_t>(iMaxEnd - 4), ' ') + ">").c_str()));
        EXPECT_EQ(iMaxEnd, tDoc.Record(1).EndTagLength());
        EXPECT_EQ(3 + iMaxEnd, tDoc.Record(1).iLength);
    }
    {
        CXmlParseSTL tDoc;
        EXPECT_FALSE(tDoc.ParseText(("<a></a" + std::string(static_cast<size_t>(iMaxEnd - 3), ' ') + ">").c_str()));
        EXPECT_EQ("Element end tag at offset 3 too long", tDoc.GetParseMessage());
        EXPECT_EQ("1 a 0+3 3/0 NE p=0 c=0 n=0 v=1\n", DumpIndex(tDoc));
    }
}

// Hundreds of thousands of elements span several segments; the index keeps
// its records across later parses.
TEST(XmlParse, LargeDocumentSpansSegments)
{
    const int iItems = 200000;
    std::string strText = "<r>";
    for (int i = 0; i < iItems; ++i) {
        strText += "<i/>";
    }
    strText += "</r>";
    CXmlParseSTL tDoc;
    EXPECT_TRUE(tDoc.ParseText(strText.c_str()));
    EXPECT_EQ(iItems + 2, tDoc.UsedRecords());
    EXPECT_GE(tDoc.CapacityRecords(), iItems + 2);
    const ElementRecord& tLast = tDoc.Record(iItems + 1);
    EXPECT_EQ(3 + 4 * (iItems - 1), tLast.iStart);
    EXPECT_EQ(1, tLast.iParent);
    EXPECT_EQ(iItems + 1, tDoc.Record(2).iPrev);
    EXPECT_EQ("", CheckIndex(tDoc));

    const int iCapacity = tDoc.CapacityRecords();
    EXPECT_TRUE(tDoc.ParseText("<a/>"));
    EXPECT_EQ(iCapacity, tDoc.CapacityRecords());
    EXPECT_EQ(2, tDoc.UsedRecords());
}

// Growing copies what the segments hold, adds at most one segment per call
// and widens the segment table when it runs out.
TEST(XmlParse, GrowElementIndexKeepsRecords)
{
    XmlProbe tDoc;
    auto Fill = [&tDoc]() {
        for (int i = 0; i < tDoc.CapacityRecords(); ++i) {
            tDoc.Rec(i).iStart = i;
        }
    };
    auto Kept = [&tDoc](int iUpTo) {
        for (int i = 0; i < iUpTo; ++i) {
            if (tDoc.Record(i).iStart != i) {
                return false;
            }
        }
        return true;
    };
    EXPECT_EQ(4, tDoc.SegmentTableSize());
    Fill();
    struct TStep {
        int iAsk;
        int iCapacity;
        int iTable;
    };
    const TStep atSteps[] = {
        {5, 8, 4},                // enough already
        {12, 12, 4},              // the only segment is replaced
        {100000, 100000, 4},      // the first fills up, a second one begins
        {1000000, 196608, 4},     // one segment past the last at most
        {300000, 262144, 4},      //
        {327680, 327680, 12},     // the table grows to 2 * target + 4
    };
    for (const TStep& s : atSteps) {
        SCOPED_TRACE(s.iAsk);
        const int iBefore = tDoc.CapacityRecords();
        EXPECT_TRUE(tDoc.GrowElementIndex(s.iAsk));
        EXPECT_EQ(s.iCapacity, tDoc.CapacityRecords());
        EXPECT_EQ(s.iTable, tDoc.SegmentTableSize());
        EXPECT_TRUE(Kept(iBefore));
        Fill();
    }
}

}  // namespace

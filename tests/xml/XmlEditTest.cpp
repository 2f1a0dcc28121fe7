// SPDX-License-Identifier: Apache-2.0
// Editing: inserted elements, written attributes, the texts and records they
// give, and edits that are refused because the index could not follow them.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/XmlCheck.h"
#include "tests/support/XmlProbe.h"
#include "xml/XmlParseSTL.h"

namespace {

// After an edit the index must describe the text as a fresh parse does.
void ExpectInStep(const CXmlParseSTL& tDoc)
{
    EXPECT_EQ("", CheckIndex(tDoc));
    EXPECT_EQ("", CompareWithFreshParse(tDoc));
}

TEST(XmlEdit, BuildTheNetworkParameterRequest)
{
    CXmlParseSTL tDoc;
    ASSERT_FALSE(tDoc.ParseText(nullptr));
    EXPECT_FALSE(tDoc.WriteAttribute("ID", "x"));  // no current element
    EXPECT_EQ("", tDoc.GetText());

    ASSERT_TRUE(tDoc.InsertElement("SetNetParam"));
    EXPECT_EQ("<SetNetParam/>\r\n", tDoc.GetText());
    EXPECT_EQ(0, tDoc.Record(1).iStart);
    EXPECT_EQ(14, tDoc.Record(1).iLength);
    EXPECT_EQ(14, tDoc.Record(1).StartTagLength());
    EXPECT_EQ(16, tDoc.Record(0).iLength);
    EXPECT_EQ(1, tDoc.PositionCurrent());
    EXPECT_TRUE(tDoc.IsValid());
    EXPECT_EQ("Empty document", tDoc.GetParseMessage());  // edits leave the message alone

    ASSERT_TRUE(tDoc.WriteAttribute("ID", "A&B"));
    EXPECT_EQ("<SetNetParam ID=\"A&amp;B\"/>\r\n", tDoc.GetText());
    EXPECT_EQ(27, tDoc.Record(1).iLength);
    EXPECT_EQ(27, tDoc.Record(1).StartTagLength());
    EXPECT_EQ(29, tDoc.Record(0).iLength);
    ASSERT_TRUE(tDoc.WriteAttributeInt("DHCP", -1));
    ASSERT_TRUE(tDoc.WriteAttribute("IP", "192.168.1.20"));
    ASSERT_TRUE(tDoc.WriteAttribute("Submask", "<'\">"));
    ASSERT_TRUE(tDoc.WriteAttribute("Gateway", nullptr));
    EXPECT_EQ("<SetNetParam ID=\"A&amp;B\" DHCP=\"-1\" IP=\"192.168.1.20\" Submask=\"&lt;&apos;&quot;&gt;\" "
              "Gateway=\"\"/>\r\n",
              tDoc.GetText());
    ExpectInStep(tDoc);
    EXPECT_TRUE(tDoc.IsValid());
    EXPECT_EQ("192.168.1.20", tDoc.ReadAttribute("IP"));
    EXPECT_EQ("<'\">", tDoc.ReadAttribute("Submask"));
}

struct TWriteCase {
    const char* szText;
    const char* szName;
    const char* szValue;
    const char* szResult;
};

const TWriteCase s_atWrites[] = {
    {"<a x='1'/>", "x", "22", "<a x=\"22\"/>"},
    {"<a x=1 />", "x", "2", "<a x=\"2\" />"},
    {"<a/>", "x", "1", "<a x=\"1\"/>"},
    {"<a y=\"2\" >", "x", "1", "<a y=\"2\" x=\"1\" >"},
    {"<a hidden />", "hidden", "v", "<a hidden=\"v\" />"},  // present without a value: the value follows the name
    {"<a x = '1' y='2'></a>", "x", "&", "<a x = \"&amp;\" y='2'></a>"},
    {"<a\tx=\"\"\n/>", "x", "q", "<a\tx=\"q\"\n/>"},
};

TEST(XmlEdit, WriteAttributesOfTheTable)
{
    for (const TWriteCase& c : s_atWrites) {
        SCOPED_TRACE(std::string(c.szText) + " " + c.szName);
        CXmlParseSTL tDoc;
        tDoc.ParseText(c.szText);
        ASSERT_TRUE(tDoc.FindNextElement("a"));
        ASSERT_TRUE(tDoc.WriteAttribute(c.szName, c.szValue));
        EXPECT_EQ(c.szResult, tDoc.GetText());
        EXPECT_EQ(1, tDoc.PositionCurrent());
        ExpectInStep(tDoc);
    }
}

TEST(XmlEdit, InsertAfterTheCurrentElement)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText("<p>\r\n<a/>\r\n</p>"));
    ASSERT_TRUE(tDoc.FindByPath("/p/a"));
    ASSERT_TRUE(tDoc.InsertElement("n"));
    EXPECT_EQ("<p>\r\n<a/>\r\n<n/>\r\n</p>", tDoc.GetText());
    EXPECT_EQ(11, tDoc.Record(3).iStart);
    EXPECT_EQ(21, tDoc.Record(1).iLength);
    EXPECT_EQ(3, tDoc.Record(2).iNext);
    EXPECT_EQ(3, tDoc.Record(2).iPrev);  // the first child names the new last one
    EXPECT_EQ(3, tDoc.PositionCurrent());
    EXPECT_EQ(1, tDoc.PositionParent());
    ExpectInStep(tDoc);
    // Before character data that follows the current element.
    ASSERT_TRUE(tDoc.ParseText("<p><a/>text<b/></p>"));
    ASSERT_TRUE(tDoc.FindByPath("/p/a"));
    ASSERT_TRUE(tDoc.InsertElement("n"));
    EXPECT_EQ("<p><a/><n/>\r\ntext<b/></p>", tDoc.GetText());
    ExpectInStep(tDoc);
}

TEST(XmlEdit, InsertIntoAnEmptyParent)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText("<p/>"));
    ASSERT_TRUE(tDoc.FindNextElement("p"));
    ASSERT_TRUE(tDoc.EnterElement());
    ASSERT_TRUE(tDoc.InsertElement("n"));
    EXPECT_EQ("<p>\r\n<n/>\r\n</p>", tDoc.GetText());
    EXPECT_EQ(3, tDoc.Record(1).StartTagLength());
    EXPECT_EQ(4, tDoc.Record(1).EndTagLength());
    EXPECT_EQ(15, tDoc.Record(1).iLength);
    EXPECT_EQ(5, tDoc.Record(2).iStart);
    ExpectInStep(tDoc);
    // A second child goes after the first.
    ASSERT_TRUE(tDoc.InsertElement("m"));
    EXPECT_EQ("<p>\r\n<n/>\r\n<m/>\r\n</p>", tDoc.GetText());
    ExpectInStep(tDoc);

    // Start and end tag with nothing between.
    ASSERT_TRUE(tDoc.ParseText("<r><p></p><q/></r>"));
    ASSERT_TRUE(tDoc.FindByPath("/r/p"));
    ASSERT_TRUE(tDoc.EnterElement());
    ASSERT_TRUE(tDoc.InsertElement("n"));
    EXPECT_EQ("<r><p>\r\n<n/>\r\n</p><q/></r>", tDoc.GetText());
    ExpectInStep(tDoc);
}

TEST(XmlEdit, InsertIntoANotEndedParent)
{
    CXmlParseSTL tDoc;
    ASSERT_FALSE(tDoc.ParseText("<r><p x='1'><c/></r>"));
    ASSERT_TRUE(tDoc.FindByPath("/r/p"));
    ASSERT_TRUE(tDoc.EnterElement());
    ASSERT_TRUE(tDoc.InsertElement("n"));
    EXPECT_EQ("<r><p x='1'>\r\n<n/>\r\n</p><c/></r>", tDoc.GetText());
    EXPECT_EQ(0u, tDoc.Record(2).uFlags & ElementRecord::NOT_ENDED);
    EXPECT_EQ(4, tDoc.Record(2).EndTagLength());
    ExpectInStep(tDoc);
}

// The end tag given to an empty parent repeats the whole name as the parser
// reads it, so that it closes the parent in the next parse.
TEST(XmlEdit, EndTagRepeatsTheParsedName)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText("<r><a?b/></r>"));
    ASSERT_TRUE(tDoc.FindByPath("/r/a"));
    ASSERT_TRUE(tDoc.EnterElement());
    ASSERT_TRUE(tDoc.InsertElement("n"));
    EXPECT_EQ("<r><a?b>\r\n<n/>\r\n</a?b></r>", tDoc.GetText());
    ExpectInStep(tDoc);
    EXPECT_TRUE(tDoc.ParseText(tDoc.GetText().c_str()));
}

TEST(XmlEdit, InsertAtTheTopLevel)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText("<a/>"));
    ASSERT_TRUE(tDoc.InsertElement("b"));
    EXPECT_EQ("<a/><b/>\r\n", tDoc.GetText());
    EXPECT_FALSE(tDoc.IsValid());  // the root has a sibling
    EXPECT_EQ(2, tDoc.Record(1).iNext);
    ExpectInStep(tDoc);
}

// Edits deep inside a document move every later element and lengthen every
// ancestor.
TEST(XmlEdit, EditsShiftLaterElementsAndLengthenAncestors)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText("<r><a><b/><c k='1'><d/></c></a><e><f/></e></r>"));
    ASSERT_TRUE(tDoc.FindByPath("/r/a/c"));
    ASSERT_TRUE(tDoc.WriteAttribute("k", "longer value"));
    ExpectInStep(tDoc);
    ASSERT_TRUE(tDoc.WriteAttribute("m", "2"));
    ExpectInStep(tDoc);
    ASSERT_TRUE(tDoc.FindByPath("/r/a/b"));
    ASSERT_TRUE(tDoc.InsertElement("n"));
    ExpectInStep(tDoc);
    ASSERT_TRUE(tDoc.FindByPath("/r/e/f"));
    ASSERT_TRUE(tDoc.LeaveElement());
    ASSERT_TRUE(tDoc.LeaveElement());
    ASSERT_TRUE(tDoc.InsertElement("z"));  // after the root, at the end
    ExpectInStep(tDoc);
    EXPECT_EQ("<r><a><b/><n/>\r\n<c k=\"longer value\" m=\"2\"><d/></c></a><e><f/></e></r><z/>\r\n", tDoc.GetText());
}

// Start tags whose attribute scan leaves the tag (a quote inside an unquoted
// value, '=' in the tag name) cannot be written in step with the index: the
// write is refused and nothing changes.
TEST(XmlEdit, WritesTheIndexCannotFollowAreRefused)
{
    struct TCase {
        const char* szText;
        const char* szFind;
        const char* szName;
    };
    const TCase atCases[] = {
        {"<r><a x=1\"2 y=\"3></a><b z=\"q\"/></r>", "/r/a", "y"},  // the value runs into later elements
        {"<r><a x=1\"2 y=\"3></a><b z=\"q\"/></r>", "/r/a", "w"},  // the new one would go after them
        {"<r><a x=1\"2 y=\"3></a><b z=\"q\"/></r>", "/r/a", "x"},  // quotes would pair up otherwise
        {"<r><a=b/></r>", "/r/a", "x"},                           // "/>" would stop closing the tag
        {"<r><a hidden/></r>", "/r/a", "hidden"},                 // the open tag would close itself
    };
    for (const TCase& c : atCases) {
        SCOPED_TRACE(std::string(c.szText) + " " + c.szName);
        CXmlParseSTL tDoc;
        tDoc.ParseText(c.szText);
        ASSERT_TRUE(tDoc.FindByPath(c.szFind));
        const std::string strIndex = DumpIndex(tDoc);
        EXPECT_FALSE(tDoc.WriteAttribute(c.szName, "9"));
        EXPECT_EQ(c.szText, tDoc.GetText());
        EXPECT_EQ(strIndex, DumpIndex(tDoc));
    }
    // Reading such a value stays inside the text.
    CXmlParseSTL tDoc;
    tDoc.ParseText(atCases[0].szText);
    ASSERT_TRUE(tDoc.FindByPath("/r/a"));
    EXPECT_EQ("3></a><b z=", tDoc.ReadAttribute("y"));
}

// Tags that would outgrow the packed record are refused.
TEST(XmlEdit, EditsBeyondTheRecordLimitsAreRefused)
{
    CXmlParseSTL tDoc;
    ASSERT_TRUE(tDoc.ParseText("<a/>"));
    ASSERT_TRUE(tDoc.FindNextElement("a"));
    const std::string strHuge(static_cast<size_t>(ElementRecord::MAX_START_TAG), 'v');
    EXPECT_FALSE(tDoc.WriteAttribute("x", strHuge.c_str()));
    EXPECT_EQ("<a/>", tDoc.GetText());
    const std::string strFits(static_cast<size_t>(ElementRecord::MAX_START_TAG - 9), 'v');
    EXPECT_TRUE(tDoc.WriteAttribute("x", strFits.c_str()));
    EXPECT_EQ(ElementRecord::MAX_START_TAG, tDoc.Record(1).StartTagLength());
    EXPECT_FALSE(tDoc.WriteAttribute("y", ""));
    EXPECT_FALSE(tDoc.InsertElement(strHuge.c_str()));

    // A parent that needs an end tag longer than the record holds.
    for (const int iName : {508, 509}) {
        SCOPED_TRACE(iName);
        const std::string strName(static_cast<size_t>(iName), 'p');
        ASSERT_TRUE(tDoc.ParseText(("<" + strName + "/>").c_str()));
        ASSERT_TRUE(tDoc.FindNextElement(nullptr));
        ASSERT_TRUE(tDoc.EnterElement());
        EXPECT_EQ(iName == 508, tDoc.InsertElement("n"));
        if (iName == 508) {
            EXPECT_EQ(ElementRecord::MAX_END_TAG, tDoc.Record(1).EndTagLength());
            ExpectInStep(tDoc);
        } else {
            EXPECT_EQ("<" + strName + "/>", tDoc.GetText());
            EXPECT_EQ(2, tDoc.UsedRecords());
        }
    }
}

TEST(XmlEdit, ElementNames)
{
    XmlProbe tDoc;
    ASSERT_TRUE(tDoc.ParseText("<r><a=b/><c\td=''/></r>"));
    EXPECT_EQ("", tDoc.ElementName(0));
    EXPECT_EQ("r", tDoc.ElementName(1));
    EXPECT_EQ("a", tDoc.ElementName(2));
    EXPECT_EQ("c", tDoc.ElementName(3));
}

}  // namespace

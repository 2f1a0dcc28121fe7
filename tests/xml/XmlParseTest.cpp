// SPDX-License-Identifier: Apache-2.0
// The parser: messages, validity and the element index it builds.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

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
    // Nothing is reserved up front: a new document costs no more than its records.
    EXPECT_LT(tDoc.GetText().capacity(), 64u);

    EXPECT_TRUE(tDoc.ParseText("<a><b/></a>"));
    EXPECT_EQ("", tDoc.GetParseMessage());
    EXPECT_FALSE(tDoc.ParseText(""));
    EXPECT_EQ("Empty document", tDoc.GetParseMessage());
    EXPECT_EQ(1, tDoc.UsedRecords());
    EXPECT_EQ(0, tDoc.Record(0).iFirstChild);
    EXPECT_FALSE(tDoc.ParseText(nullptr));
    EXPECT_EQ("Empty document", tDoc.GetParseMessage());
    EXPECT_EQ("", tDoc.GetText());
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

// The parse by its plain rules: the tag stack searched outwards for every end
// tag, the children of an element closed as not ended moved up one by one.
// Quadratic in the nesting, and plainly what the rules say.
struct TModel {
    struct TElement {
        int iStart = 0;
        int iLength = 0;
        int iStartTag = 0;
        int iEndTag = 0;
        bool bNotEnded = false;
        int iParent = 0;
        std::vector<int> vecChildren;
    };
    std::vector<TElement> vec = std::vector<TElement>(1);  // 0 = the document
    std::string strMessage;
    bool bIllFormed = false;

    void Report(const std::string& str)
    {
        bIllFormed = true;
        if (strMessage.empty()) {
            strMessage = str;
        }
    }
    static bool Closes(const std::string& strOpen, const std::string& strEnd)
    {
        return strOpen.compare(0, strEnd.size(), strEnd) == 0 &&
               (strOpen.size() == strEnd.size() || std::string(" =/[]").find(strOpen[strEnd.size()]) != std::string::npos);
    }
    void CloseNotEnded(int u)
    {
        TElement& e = vec[static_cast<size_t>(u)];
        e.iEndTag = 0;
        e.iLength = e.iStartTag;
        e.bNotEnded = true;
        std::vector<int> vecMoved;
        vecMoved.swap(e.vecChildren);
        for (int c : vecMoved) {
            vec[static_cast<size_t>(c)].iParent = e.iParent;
            vec[static_cast<size_t>(e.iParent)].vecChildren.push_back(c);
        }
    }

    explicit TModel(const std::string& strText)
    {
        struct TOpen {
            int e;
            std::string strName;
            int iStart;
        };
        std::vector<TOpen> vecOpen;
        TextToken tToken(strText.c_str());
        ScanRecord tRec;
        for (bool bMore = true; bMore;) {
            const TokenKind eKind = ScanToken(tToken, tRec);
            if (eKind == TK_START_TAG) {
                if (tRec.iLength > ElementRecord::MAX_START_TAG) {
                    Report("Element tag at offset " + std::to_string(tRec.iStart) + " too long");
                    continue;
                }
                const int n = static_cast<int>(vec.size());
                TElement e;
                e.iStart = tRec.iStart;
                e.iStartTag = e.iLength = tRec.iLength;
                e.iParent = vecOpen.empty() ? 0 : vecOpen.back().e;
                vec.push_back(e);
                vec[static_cast<size_t>(e.iParent)].vecChildren.push_back(n);
                if ((tRec.uFlags & ScanRecord::SELF_CLOSING) == 0) {
                    vecOpen.push_back({n, tRec.strText, tRec.iStart});
                }
            } else if (eKind == TK_END_TAG) {
                if (tRec.iLength > ElementRecord::MAX_END_TAG) {
                    Report("Element end tag at offset " + std::to_string(tRec.iStart) + " too long");
                    continue;
                }
                const std::string strName = strText.substr(static_cast<size_t>(tToken.iFirst),
                                                           static_cast<size_t>(tToken.iLast - tToken.iFirst + 1));
                size_t k = vecOpen.size();
                while (k > 0 && !Closes(vecOpen[k - 1].strName, strName)) {
                    --k;
                }
                if (k == 0) {
                    Report("No start tag for end tag '" + strName + "' at offset " + std::to_string(tRec.iStart));
                    continue;
                }
                TElement& e = vec[static_cast<size_t>(vecOpen[k - 1].e)];
                e.iLength = tRec.iStart + tRec.iLength - e.iStart;
                e.iEndTag = tRec.iLength;
                while (vecOpen.size() > k) {
                    Report("End tag '" + strName + "' at offset " + std::to_string(tToken.iFirst - 1) +
                           " does not match start tag '" + vecOpen.back().strName + "' at offset " +
                           std::to_string(vecOpen.back().iStart));
                    CloseNotEnded(vecOpen.back().e);
                    vecOpen.pop_back();
                }
                vecOpen.pop_back();
            } else if (eKind == TK_ERROR) {
                Report(tRec.strText);
            } else if (eKind == TK_END_OF_TEXT) {
                while (!vecOpen.empty()) {
                    Report("Element '" + vecOpen.back().strName + "' at offset " +
                           std::to_string(vecOpen.back().iStart) + " not ended");
                    CloseNotEnded(vecOpen.back().e);
                    vecOpen.pop_back();
                }
                bMore = false;
            }
        }
        const std::vector<int>& vecTop = vec[0].vecChildren;
        if (strText.empty()) {
            strMessage = "Empty document";
        } else if (vecTop.empty()) {
            strMessage = "No root element";
        } else if (vecTop.size() > 1) {
            strMessage = "Root element has sibling";
        }
    }

    bool Valid() const { return !bIllFormed && vec[0].vecChildren.size() == 1; }

    // The records as DumpIndex lists them, without the names.
    std::string Dump() const
    {
        std::string str;
        for (size_t i = 1; i < vec.size(); ++i) {
            const TElement& e = vec[i];
            const std::vector<int>& vecSiblings = vec[static_cast<size_t>(e.iParent)].vecChildren;
            size_t k = 0;
            while (vecSiblings[k] != static_cast<int>(i)) {
                ++k;
            }
            const int iNext = k + 1 < vecSiblings.size() ? vecSiblings[k + 1] : 0;
            const int iPrev = k > 0 ? vecSiblings[k - 1] : vecSiblings.back();
            str += std::to_string(i) + " " + std::to_string(e.iStart) + "+" + std::to_string(e.iLength) + " " +
                   std::to_string(e.iStartTag) + "/" + std::to_string(e.iEndTag) + (e.bNotEnded ? " NE" : "") +
                   " p=" + std::to_string(e.iParent) +
                   " c=" + std::to_string(e.vecChildren.empty() ? 0 : e.vecChildren.front()) +
                   " n=" + std::to_string(iNext) + " v=" + std::to_string(iPrev) + "\n";
        }
        return str;
    }
};

// DumpIndex without the names, as TModel::Dump lists the records.
std::string DumpWithoutNames(const CXmlParseSTL& tDoc)
{
    std::string str;
    for (int i = 1; i < tDoc.UsedRecords(); ++i) {
        const ElementRecord& r = tDoc.Record(i);
        str += std::to_string(i) + " " + std::to_string(r.iStart) + "+" + std::to_string(r.iLength) + " " +
               std::to_string(r.StartTagLength()) + "/" + std::to_string(r.EndTagLength()) +
               ((r.uFlags & ElementRecord::NOT_ENDED) ? " NE" : "") + " p=" + std::to_string(r.iParent) +
               " c=" + std::to_string(r.iFirstChild) + " n=" + std::to_string(r.iNext) +
               " v=" + std::to_string(r.iPrev) + "\n";
    }
    return str;
}

void ExpectAsTheModel(const std::string& strText)
{
    const TModel tModel(strText);
    CXmlParseSTL tDoc;
    EXPECT_EQ(tModel.Valid(), tDoc.ParseText(strText.c_str()));
    EXPECT_EQ(tModel.strMessage, tDoc.GetParseMessage());
    EXPECT_EQ(tModel.Dump(), DumpWithoutNames(tDoc));
    EXPECT_EQ("", CheckIndex(tDoc));
}

std::string Repeat(const std::string& str, int n)
{
    std::string strOut;
    for (int i = 0; i < n; ++i) {
        strOut += str;
    }
    return strOut;
}

// Deep and unbalanced texts, the ones whose end tags search far down the
// stack or close many elements as not ended.
std::vector<std::string> DeepTexts(int n)
{
    std::string strLadder;  // end tags that close ever deeper elements
    for (int i = 0; i < n; ++i) {
        strLadder += "<e" + std::to_string(i % 50) + "><x>";
    }
    for (int i = 49; i >= 0; --i) {
        strLadder += "</e" + std::to_string(i) + ">";
    }
    return {
        Repeat("<a>", n) + Repeat("</b>", n),                               // N open, N end tags that match none
        Repeat("<a>", n),                                                   // N nested, never closed
        "<r>" + Repeat("<a x='1'><i/>", n) + "</r>",                        // one end tag closes N
        Repeat("<a><b/>", n) + Repeat("</c>", n) + Repeat("</a>", n / 2),  // mixed
        Repeat("<a=1><a[x]>", n) + Repeat("</a[x></a></b>", n),             // names that end before '=' '[' ']'
        strLadder,
    };
}

// Texts that are not well formed give the index and the message of the plain
// rules: random sequences of tags, and deep and unbalanced ones.
TEST(XmlParse, IllFormedTextsFollowThePlainRules)
{
    static const char* const s_aszStart[] = {"<a>", "<b>", "<a=1>", "<a[x]>", "<a[x]y>", "<ab>", "<b=c=d>",
                                             "<a x='>'>", "<a/>", "<c/>", "<1>", " t>x ", "<!-- c -->", "<a"};
    static const char* const s_aszEnd[] = {"</a>", "</b>", "</a=1>", "</a[x>", "</a[x]y>", "</ab>", "</b=c>",
                                           "</c >", "</>", "</a"};
    std::mt19937 tRandom(2024);
    for (int n = 0; n < 3000; ++n) {
        std::string strText;
        const unsigned uTokens = tRandom() % 40;
        for (unsigned i = 0; i < uTokens; ++i) {
            strText += tRandom() % 2 ? s_aszStart[tRandom() % 13] : s_aszEnd[tRandom() % 8];
        }
        if (tRandom() % 8 == 0) {
            strText += tRandom() % 2 ? s_aszStart[13] : s_aszEnd[9];
        }
        SCOPED_TRACE(strText);
        ExpectAsTheModel(strText);
        if (HasFailure()) {
            return;
        }
    }
    for (const std::string& strText : DeepTexts(2000)) {
        SCOPED_TRACE(strText.substr(0, 60));
        ExpectAsTheModel(strText);
    }
}

// The work of a parse grows with the text, however deep: eight times the text
// takes at most about eight times the steps. Searching the stack outwards for
// every end tag, or moving children up once per level, grows with the square.
// (The name index's hash base differs from run to run, and with it a few
// steps; the bounds leave room for that.)
TEST(XmlParse, WorkGrowsLinearlyWithDeepTexts)
{
    const std::vector<std::string> vecSmall = DeepTexts(1000);
    const std::vector<std::string> vecLarge = DeepTexts(8000);
    for (size_t i = 0; i < vecSmall.size(); ++i) {
        SCOPED_TRACE(vecSmall[i].substr(0, 60));
        CXmlParseSTL tDoc;
        tDoc.ParseText(vecSmall[i].c_str());
        const uint64_t uSmall = tDoc.ParseSteps();
        tDoc.ParseText(vecLarge[i].c_str());
        const uint64_t uLarge = tDoc.ParseSteps();
        EXPECT_GT(uSmall, 1000u);
        EXPECT_LT(uLarge, 2 * 8 * uSmall);
        // A few steps a byte; the outward search would take thousands here.
        EXPECT_LT(uLarge, 4 * vecLarge[i].size());
    }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Against pugixml on generated well-formed documents: the same elements in the
// same order, the same attribute values after decoding.

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/XmlCheck.h"
#include "xml/XmlParseSTL.h"

namespace {

// Differential test: the generator writes random well-formed XML, pugixml and CXmlParseSTL both
// parse it, and a recursive walk compares the two. Every choice draws from one random engine, so
// successive documents differ while a fixed seed keeps the run repeatable. Markup that should
// yield no element, such as comments, CDATA and processing instructions, is mixed in to show that
// it is skipped. Only element order, names and attributes are compared, not character data.
class TGenerator {
public:
    explicit TGenerator(unsigned uSeed) : m_tRandom(uSeed) {}

    std::string Document()
    {
        std::string str;
        if (Chance(2)) {
            str += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
        }
        if (Chance(4)) {
            // The '>' in the quoted default and in the bracketed subset must not end the DOCTYPE
            // early. No generated name is "r", so the declared default applies to no element.
            str += "<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r a CDATA '>'>]>\n";
        }
        if (Chance(3)) {
            str += "<!-- prolog > -->\n";
        }
        Element(str, 0);
        if (Chance(3)) {
            str += "\n<?tail x?>\n";
        }
        return str;
    }

private:
    // True once in uIn draws on average, so Chance(4) holds for draws 0, 4, 8 and so on. uIn must
    // not be 0, nor may uBelow in Pick, which returns 0 to uBelow - 1.
    bool Chance(unsigned uIn) { return m_tRandom() % uIn == 0; }
    unsigned Pick(unsigned uBelow) { return static_cast<unsigned>(m_tRandom() % uBelow); }

    std::string Name()
    {
        // "a", "ab" and "abc" share a prefix, so an attribute lookup that stops at a partial match
        // shows up. CompareElements probes the same list; a name added only here would go
        // unchecked as an attribute.
        static const char* const s_aszNames[] = {"a", "b", "Dvr", "DvrList", "Item", "Channel", "x.y", "n-1", "_u",
                                                 ":c", "\xe8\xae\xbe\xe5\xa4\x87", "\xc9\xe8", "Z9", "ab", "abc"};
        return s_aszNames[Pick(sizeof(s_aszNames) / sizeof(s_aszNames[0]))];
    }

    std::string Space()
    {
        static const char* const s_aszSpaces[] = {" ", " ", "  ", "\t", "\r\n", "\n "};
        return s_aszSpaces[Pick(6)];
    }

    // A reference for a code point that both parsers decode the same way.
    std::string CharRef()
    {
        // Gives 0x20 to 0xFFFD: no control characters, and neither 0xFFFE nor 0xFFFF. Surrogates
        // are no characters in XML and become 'A'.
        unsigned uCode = 0x20 + Pick(0xFFDE);
        if (uCode >= 0xD800 && uCode < 0xE000) {
            uCode = 0x41;
        }
        char sz[16];
        snprintf(sz, sizeof(sz), Chance(2) ? "&#%u;" : "&#x%x;", uCode);
        return sz;
    }

    std::string Value(char chQuote)
    {
        // No piece holds a tab or line break, because pugixml's default options turn those into
        // spaces in attribute values.
        static const char* const s_aszPieces[] = {"abc", "1", "-42", " ", "&lt;", "&amp;", "&gt;", "&apos;",
                                                  "&quot;", ">", "=", "/", "?", "\xc9\xe8", "\xe4\xb8\xad", "[x]"};
        std::string str;
        const unsigned n = Pick(6);
        for (unsigned i = 0; i < n; ++i) {
            // 0 to 15 index the sixteen pieces, 16 and 17 give a character reference, 18 and 19 a
            // quote that cannot end the value.
            const unsigned k = Pick(20);
            if (k < 16) {
                str += s_aszPieces[k];
            } else if (k < 18) {
                str += CharRef();
            } else {
                str += chQuote == '"' ? '\'' : '"';  // the other quote as it stands
            }
        }
        return str;
    }

    void Text(std::string& str)
    {
        static const char* const s_aszTexts[] = {"text", " x>y ", "&amp;", "&#65;", "\r\n  ", "]", "\xc9\xe8"};
        str += s_aszTexts[Pick(7)];
    }

    void Element(std::string& str, int iDepth)
    {
        const std::string strName = Name();
        str += "<" + strName;
        std::set<std::string> setUsed;
        const unsigned uAttrs = Pick(5);
        for (unsigned i = 0; i < uAttrs; ++i) {
            const std::string strAttr = Name();
            // A repeated attribute name would make the document ill-formed, so it is dropped and
            // uAttrs is only an upper limit.
            if (!setUsed.insert(strAttr).second) {
                continue;
            }
            const char chQuote = Chance(2) ? '"' : '\'';
            str += Space() + strAttr + (Chance(4) ? " = " : "=") + chQuote + Value(chQuote) + chQuote;
        }
        if (Chance(3)) {
            str += Space();
        }
        // The root has depth 0 and elements at depth 5 get no content, which ends the recursion
        // after six levels.
        const unsigned uContent = iDepth < 5 ? Pick(6) : 0;
        if (uContent == 0 && Chance(2)) {
            str += "/>";
            return;
        }
        str += ">";
        for (unsigned i = 0; i < uContent; ++i) {
            // 0 to 4 add text or markup to skip; 5 to 7, three in eight, add a child.
            switch (Pick(8)) {
            case 0:
                Text(str);
                break;
            case 1:
                str += "<!-- c <a> -->";
                break;
            case 2:
                str += "<![CDATA[<b>&x;</b>]]>";
                break;
            case 3:
                str += "<?pi a='>'?>";
                break;
            case 4:
                str += Space();
                break;
            default:
                Element(str, iDepth + 1);
                break;
            }
        }
        str += "</" + strName + (Chance(4) ? " >" : ">");
    }

    std::mt19937 m_tRandom;
};

// Walks both documents in document order with the navigation operations.
void CompareElements(CXmlParseSTL& tDoc, const pugi::xml_node& tParent, const std::string& strPath, int& iCount)
{
    static const char* const s_aszProbes[] = {"a", "b", "Dvr", "DvrList", "Item", "Channel", "x.y", "n-1",
                                              "_u", ":c", "\xe8\xae\xbe\xe5\xa4\x87", "\xc9\xe8", "Z9", "ab", "abc"};
    for (pugi::xml_node tNode = tParent.first_child(); tNode; tNode = tNode.next_sibling()) {
        if (tNode.type() != pugi::node_element) {
            continue;
        }
        const std::string strHere = strPath + "/" + tNode.name();
        ASSERT_TRUE(tDoc.FindNextElement(nullptr)) << "missing " << strHere;
        ++iCount;
        const ElementRecord& tRec = tDoc.Record(tDoc.PositionCurrent());
        const std::string& strText = tDoc.GetText();
        // iStart is the offset of '<', so the name begins one character later.
        ASSERT_EQ(0, strText.compare(static_cast<size_t>(tRec.iStart) + 1, strlen(tNode.name()), tNode.name()))
            << strHere;
        for (const char* szAttr : s_aszProbes) {
            const pugi::xml_attribute tAttr = tNode.attribute(szAttr);
            // Absent and empty attributes both read as "", so presence is compared separately.
            ASSERT_EQ(static_cast<bool>(tAttr), tDoc.HasAttribute(szAttr)) << strHere << " @" << szAttr;
            ASSERT_EQ(tAttr.value(), tDoc.ReadAttribute(szAttr)) << strHere << " @" << szAttr;
        }
        ASSERT_TRUE(tDoc.EnterElement());
        CompareElements(tDoc, tNode, strHere, iCount);
        // Once pugixml's children are used up, the other parser must have none left either;
        // leaving then returns to this element, ready for its next sibling.
        ASSERT_FALSE(tDoc.FindNextElement(nullptr)) << "extra child in " << strHere;
        ASSERT_TRUE(tDoc.LeaveElement());
    }
}

TEST(XmlDifferential, SameElementsAndAttributesAsPugixml)
{
    TGenerator tGen(2024);
    int iElements = 0;
    for (int n = 0; n < 1500; ++n) {
        const std::string strText = tGen.Document();
        SCOPED_TRACE(strText);
        pugi::xml_document tPugi;
        ASSERT_TRUE(tPugi.load_buffer(strText.data(), strText.size(), pugi::parse_default));
        CXmlParseSTL tDoc;
        ASSERT_TRUE(tDoc.ParseText(strText.c_str())) << tDoc.GetParseMessage();
        ASSERT_EQ("", tDoc.GetParseMessage());
        ASSERT_EQ("", CheckIndex(tDoc));
        CompareElements(tDoc, tPugi, "", iElements);
        ASSERT_FALSE(tDoc.FindNextElement(nullptr));
    }
    // Guards against a generator that yields almost nothing: 1500 documents must average more than
    // three elements.
    EXPECT_GT(iElements, 5000);
}

}  // namespace

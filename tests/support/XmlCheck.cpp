// SPDX-License-Identifier: Apache-2.0
#include "tests/support/XmlCheck.h"

#include <string>
#include <vector>

namespace {

// Reads the name that follows the '<' at iStart, so "<item id='1'>" gives "item". The limit of 40
// characters keeps a dump line short when a wrong offset leads into plain text.
std::string Name(const CXmlParseSTL& tDoc, int e)
{
    const std::string& strText = tDoc.GetText();
    const ElementRecord& r = tDoc.Record(e);
    size_t i = static_cast<size_t>(r.iStart) + 1;
    std::string strName;
    while (i < strText.size() && strName.size() < 40) {
        const char ch = strText[i];
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '/' || ch == '>') {
            break;
        }
        strName += ch;
        ++i;
    }
    return strName;
}

std::string Where(int e, const std::string& strWhat)
{
    return "record " + std::to_string(e) + ": " + strWhat;
}

// Children of e in sibling order, or an error.
bool Children(const CXmlParseSTL& tDoc, int e, std::vector<int>& vecOut, std::string& strError)
{
    vecOut.clear();
    const int iUsed = tDoc.UsedRecords();
    int c = tDoc.Record(e).iFirstChild;
    while (c != 0) {
        // Tested before Record(c) is called, so a damaged link is never used as an index.
        if (c < 1 || c >= iUsed) {
            strError = Where(e, "link to record " + std::to_string(c) + " outside the index");
            return false;
        }
        // Valid children are distinct numbers from 1 to iUsed - 1, so a list that already holds
        // iUsed entries must repeat one. With 4 records in use, at most 3 children can exist.
        if (static_cast<int>(vecOut.size()) >= iUsed) {
            strError = Where(e, "sibling links loop");
            return false;
        }
        vecOut.push_back(c);
        c = tDoc.Record(c).iNext;
    }
    return true;
}

}  // namespace

std::string DumpIndex(const CXmlParseSTL& tDoc)
{
    std::string str;
    for (int i = 1; i < tDoc.UsedRecords(); ++i) {
        const ElementRecord& r = tDoc.Record(i);
        str += std::to_string(i) + " " + Name(tDoc, i) + " " + std::to_string(r.iStart) + "+" +
               std::to_string(r.iLength) + " " + std::to_string(r.StartTagLength()) + "/" +
               std::to_string(r.EndTagLength()) + ((r.uFlags & ElementRecord::NOT_ENDED) ? " NE" : "") +
               " p=" + std::to_string(r.iParent) + " c=" + std::to_string(r.iFirstChild) +
               " n=" + std::to_string(r.iNext) + " v=" + std::to_string(r.iPrev) + "\n";
    }
    return str;
}

std::string CheckIndex(const CXmlParseSTL& tDoc)
{
    const std::string& t = tDoc.GetText();
    const long long llSize = static_cast<long long>(t.size());
    const int iUsed = tDoc.UsedRecords();
    if (iUsed < 1 || iUsed > tDoc.CapacityRecords()) {
        return "records in use out of range";
    }
    const ElementRecord& r0 = tDoc.Record(0);
    // Record 0 stands for the whole text, without tags, parent or sibling. ILL_FORMED is the one
    // flag it may carry.
    if (r0.iStart != 0 || r0.iLength != llSize || r0.uTagLengths != 0 || r0.iParent != 0 || r0.iNext != 0 ||
        (r0.uFlags & ~ElementRecord::ILL_FORMED) != 0) {
        return "document record does not span the text (length " + std::to_string(r0.iLength) + ", text " +
               std::to_string(llSize) + ")";
    }
    const int iPos[3] = {tDoc.PositionParent(), tDoc.PositionCurrent(), tDoc.PositionChild()};
    for (int p : iPos) {
        if (p < 0 || p >= iUsed) {
            return "position outside the index";
        }
    }
    // A current position of 0 means that no element is current, and then the parent is not
    // compared.
    if (iPos[1] != 0 && tDoc.Record(iPos[1]).iParent != iPos[0]) {
        return "current element is not a child of the parent position";
    }

    std::vector<char> vecSeen(static_cast<size_t>(iUsed), 0);
    std::vector<int> vecStack{0};
    std::vector<int> vecKids;
    std::string strError;
    int iVisited = 0;
    while (!vecStack.empty()) {
        const int e = vecStack.back();
        vecStack.pop_back();
        if (!Children(tDoc, e, vecKids, strError)) {
            return strError;
        }
        const ElementRecord& p = tDoc.Record(e);
        // Children must lie between the end of the start tag and the beginning of the end tag. In
        // "<a><b/></a>", a has length 11 and tags of 3 and 4, so its content runs from 3 to 7, and
        // b, at 3 with length 4, just fits.
        const long long llFrom = e == 0 ? 0 : static_cast<long long>(p.iStart) + p.StartTagLength();
        const long long llTo = static_cast<long long>(p.iStart) + p.iLength - p.EndTagLength();
        if (e != 0 && !vecKids.empty() && p.EndTagLength() == 0) {
            return Where(e, "children but no end tag");
        }
        // The iPrev links wrap round while the iNext links end in 0: the first child names the
        // last, and an only child names itself.
        if (!vecKids.empty() && tDoc.Record(vecKids.front()).iPrev != vecKids.back()) {
            return Where(e, "first child's iPrev does not name the last child");
        }
        long long llAt = llFrom;
        for (size_t k = 0; k < vecKids.size(); ++k) {
            const int c = vecKids[k];
            // A record linked from two places would be pushed again, and a link back to an
            // ancestor would keep the walk going for ever.
            if (vecSeen[static_cast<size_t>(c)]) {
                return Where(c, "reached twice");
            }
            vecSeen[static_cast<size_t>(c)] = 1;
            ++iVisited;
            const ElementRecord& r = tDoc.Record(c);
            if (r.iParent != e) {
                return Where(c, "iParent " + std::to_string(r.iParent) + " but child of " + std::to_string(e));
            }
            if (k > 0 && r.iPrev != vecKids[k - 1]) {
                return Where(c, "iPrev does not name the previous sibling");
            }
            const int iStartTag = r.StartTagLength();
            const int iEndTag = r.EndTagLength();
            if (iStartTag < 2 || iEndTag < 0 || r.iLength < iStartTag + iEndTag) {
                return Where(c, "tag lengths do not fit the element");
            }
            // llAt is the end of the previous sibling, so siblings cannot overlap. As the
            // outermost range is the text itself, passing this test also keeps the character reads
            // below within the text.
            if (r.iStart < llAt || static_cast<long long>(r.iStart) + r.iLength > llTo) {
                return Where(c, "outside its parent's content or before its previous sibling");
            }
            if (t[static_cast<size_t>(r.iStart)] != '<' || t[static_cast<size_t>(r.iStart + iStartTag - 1)] != '>') {
                return Where(c, "start tag not bounded by '<' and '>'");
            }
            // Covers both "<b/>" and an element that was never ended: either one is just its start
            // tag, and what follows is not its content.
            if (iEndTag == 0) {
                if (r.iLength != iStartTag) {
                    return Where(c, "no end tag but longer than its start tag");
                }
            } else {
                const size_t uEnd = static_cast<size_t>(r.iStart + r.iLength - iEndTag);
                if (t.compare(uEnd, 2, "</") != 0 || t[static_cast<size_t>(r.iStart + r.iLength - 1)] != '>') {
                    return Where(c, "end tag not bounded by '</' and '>'");
                }
                if ((r.uFlags & ElementRecord::NOT_ENDED) != 0) {
                    return Where(c, "not ended but has an end tag");
                }
            }
            if ((r.uFlags & ~ElementRecord::NOT_ENDED) != 0) {
                return Where(c, "unknown flags");
            }
            llAt = static_cast<long long>(r.iStart) + r.iLength;
            vecStack.push_back(c);
        }
    }
    // Record 0 is not counted, and no record is counted twice, so equality proves that all were
    // reached. With 5 in use and 3 visited, 1 is orphaned.
    if (iVisited != iUsed - 1) {
        return std::to_string(iUsed - 1 - iVisited) + " records not reachable from the document";
    }
    return std::string();
}

std::string CompareWithFreshParse(const CXmlParseSTL& tDoc)
{
    CXmlParseSTL tFresh;
    tFresh.ParseText(tDoc.GetText().c_str());
    // Walk both trees in document order side by side.
    std::vector<std::pair<int, int>> vecStack{{0, 0}};
    std::vector<int> vecA;
    std::vector<int> vecB;
    std::string strError;
    while (!vecStack.empty()) {
        // The pair is copied, since pop_back would leave a reference dangling.
        const auto [a, b] = vecStack.back();
        vecStack.pop_back();
        if (!Children(tDoc, a, vecA, strError) || !Children(tFresh, b, vecB, strError)) {
            return strError;
        }
        if (vecA.size() != vecB.size()) {
            return Where(a, std::to_string(vecA.size()) + " children, a fresh parse gives " +
                                std::to_string(vecB.size()) + " (record " + std::to_string(b) + ")\n" +
                                DumpIndex(tDoc) + "--- fresh:\n" + DumpIndex(tFresh));
        }
        // Pushed last to first, so that the first child is popped next and the walk keeps document
        // order. Siblings are therefore compared from the last one back.
        for (size_t k = vecA.size(); k-- > 0;) {
            const ElementRecord& ra = tDoc.Record(vecA[k]);
            const ElementRecord& rb = tFresh.Record(vecB[k]);
            // Links are left out because record numbers may differ between the trees. Of the flags
            // only NOT_ENDED is compared.
            if (ra.iStart != rb.iStart || ra.iLength != rb.iLength || ra.uTagLengths != rb.uTagLengths ||
                (ra.uFlags & ElementRecord::NOT_ENDED) != (rb.uFlags & ElementRecord::NOT_ENDED)) {
                return Where(vecA[k], "differs from a fresh parse (record " + std::to_string(vecB[k]) + ")\n" +
                                          DumpIndex(tDoc) + "--- fresh:\n" + DumpIndex(tFresh));
            }
            vecStack.emplace_back(vecA[k], vecB[k]);
        }
    }
    return std::string();
}

bool ScansWithoutErrors(const std::string& strText)
{
    TextToken tToken(strText.c_str());
    ScanRecord tRec;
    // tToken carries the scan position from call to call. The contents of tRec are not used, only
    // the kind of token.
    for (;;) {
        const TokenKind eKind = ScanToken(tToken, tRec);
        if (eKind == TK_ERROR) {
            return false;
        }
        if (eKind == TK_END_OF_TEXT) {
            return true;
        }
    }
}

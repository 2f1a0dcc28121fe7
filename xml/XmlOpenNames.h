/* SPDX-License-Identifier: Apache-2.0 */
#ifndef KAVRA_XML_XMLOPENNAMES_H
#define KAVRA_XML_XMLOPENNAMES_H

// Internal to the XML document: the names of the open elements of a parse,
// looked up by the name of an end tag.
//
// An end tag of n bytes closes the innermost open element whose stacked name
// begins with those n bytes and goes on with NUL, space, '=', '/', '[' or ']'.
// Searching the tag stack outwards for it costs the depth for every end tag,
// which makes a text of N open elements and N end tags that match none of
// them quadratic. This index answers the same question in time independent
// of the depth: every open element is entered under each name an end tag
// could close it by (its whole name, and each prefix that stops before a '=',
// '[' or ']'), and each such name keeps the levels that answer to it,
// innermost first.
//
// Names are hashed by a polynomial over the field of 2^61 - 1 with a base
// drawn once per process, so that a text cannot be made to collide on
// purpose. Every answer is checked against the stacked name itself, and a
// collision only costs the walk to the next candidate: the result is exact
// whatever the hash does.

#include <cstdint>
#include <string>
#include <vector>

#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

class COpenNames {
public:
    // Names longer than this are not entered: no end tag that the index
    // record can hold ("</", the name and ">" within 511 bytes) names them.
    static constexpr int MAX_KEY = ElementRecord::MAX_END_TAG - 3;

    // The hash base of this process, in [2^20, 2^61 - 1).
    static uint64_t ProcessBase();

    explicit COpenNames(uint64_t uBase = ProcessBase());

    // Enters the element that opened at level iLevel (1 = outermost), which
    // must be deeper than every level entered and not yet removed.
    void Push(int iLevel, const std::string& strName);
    // Removes every level deeper than iDepth.
    void Truncate(int iDepth);
    // The innermost level whose name an end tag named by szName (iLen bytes)
    // closes, 0 when none does. vecStack holds the stacked names: level L's
    // is vecStack[L - 1].strText. Names longer than MAX_KEY are searched for
    // level by level.
    int Find(const char* szName, int iLen, const std::vector<ScanRecord>& vecStack, int iDepth);

    // Index entries and stack levels looked at so far, a measure of the work done.
    uint64_t Steps() const { return m_uSteps; }

    // Whether an end tag named by szName (iLen bytes) closes an element of the stacked name strStacked.
    static bool Closes(const std::string& strStacked, const char* szName, int iLen)
    {
        if (strStacked.size() < static_cast<size_t>(iLen)) {
            return false;
        }
        const char* p = strStacked.data();
        for (int k = 0; k < iLen; ++k) {
            if (p[k] != szName[k]) {
                return false;
            }
        }
        return XmlChars::Is(p[iLen], XmlChars::MATCH_END);
    }

private:
    struct TNode {  // one distinct name (by hash and length)
        uint64_t uHash;
        int iLen;
        int iTop;   // innermost entry of this name, -1 = none open
        int iNext;  // next node of the same bucket, -1 = none
    };
    struct TEntry {  // one name of one open level
        int iNode;
        int iLevel;
        int iBelow;  // the next entry outwards of the same name, -1 = none
    };

    int FindNode(uint64_t uHash, int iLen);
    void AddEntry(uint64_t uHash, int iLen, int iLevel);
    void Rehash(size_t uBuckets);
    size_t Bucket(uint64_t uHash) const;

    uint64_t m_uBase;
    std::vector<TNode> m_vecNodes;
    std::vector<int> m_vecBuckets;  // a power of two of them
    int m_iBucketShift = 0;
    std::vector<TEntry> m_vecEntries;  // open levels' names, outermost first
    uint64_t m_uSteps = 0;
};

#endif

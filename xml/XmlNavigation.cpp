// SPDX-License-Identifier: Apache-2.0
// Navigation of the XML document: names of the token cursor, the search for
// child elements by name and by path, entering and leaving an element. The
// attribute reads are in XmlAttributes.cpp, their memo in XmlAttributeMemo.cpp.

#include <cstring>
#include <string>

#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

using XmlChars::Is;

bool CXmlParseSTL::ScanName(TextToken& tToken)
{
    const char* const t = tToken.pText;
    int i = tToken.iNext;
    if (!XmlChars::SkipSpacesAt(t, i)) {
        tToken.iFirst = tToken.iNext = i;
        tToken.iLast = i - 1;
        return false;
    }
    tToken.iFirst = i;
    if (Is(t[i], XmlChars::NAME_STOP)) {
        ++i;
    } else {
        while (!Is(t[i], XmlChars::NAME_STOP)) {
            ++i;
        }
    }
    tToken.iLast = i - 1;
    tToken.iNext = i;
    return true;
}

bool CXmlParseSTL::MatchName(const TextToken& tToken, const char* szName)
{
    if (szName == nullptr) {
        return false;
    }
    const char* p = tToken.pText + tToken.iFirst;
    const int n = tToken.iLast - tToken.iFirst + 1;
    for (int i = 0; i < n; ++i) {
        // The scanned bytes are never NUL, so a shorter requested name stops here.
        if (szName[i] != p[i]) {
            return false;
        }
    }
    return Is(szName[n], XmlChars::MATCH_END);
}

int CXmlParseSTL::FindChildByName(int iParent, int iAfter, const char* szName) const
{
    int iCandidate = iAfter != 0 ? Rec(iAfter).iNext : Rec(iParent).iFirstChild;
    if (szName == nullptr || szName[0] == '\0') {
        return iCandidate;
    }
    const char* const t = m_strText.c_str();
    while (iCandidate != 0) {
        const ElementRecord& tCandidate = Rec(iCandidate);
        const char* p = t + tCandidate.iStart + 1;
        if (!Is(p[0], XmlChars::NAME_STOP)) {
            // ScanName and MatchName in one pass: the tag name runs up to its first stop byte.
            int k = 0;
            while (!Is(p[k], XmlChars::NAME_STOP) && szName[k] == p[k]) {
                ++k;
            }
            if (Is(p[k], XmlChars::NAME_STOP) && Is(szName[k], XmlChars::MATCH_END)) {
                return iCandidate;
            }
        } else {
            // White space before the name, or a name of one stop byte (inserted elements).
            TextToken tName(t, tCandidate.iStart + 1);
            if (ScanName(tName) && MatchName(tName, szName)) {
                return iCandidate;
            }
        }
        iCandidate = tCandidate.iNext;
    }
    return 0;
}

bool CXmlParseSTL::FindNextElement(const char* szName)
{
    if (m_iCapacity == 0) {
        return false;
    }
    int iFound = m_iCurrent != 0 ? Rec(m_iCurrent).iNext : Rec(m_iParent).iFirstChild;
    if (iFound != 0 && szName != nullptr && szName[0] != '\0') {
        // The next sibling, the common find, compared here; any other by the search.
        const char* p = m_strText.c_str() + Rec(iFound).iStart + 1;
        int k = 0;
        if (!Is(p[0], XmlChars::NAME_STOP)) {
            while (!Is(p[k], XmlChars::NAME_STOP) && szName[k] == p[k]) {
                ++k;
            }
        }
        if (k == 0 || !Is(p[k], XmlChars::NAME_STOP) || !Is(szName[k], XmlChars::MATCH_END)) {
            iFound = FindChildByName(m_iParent, m_iCurrent, szName);
        }
    }
    if (iFound == 0) {
        return false;
    }
    m_iCurrent = iFound;
    m_iChild = 0;
    m_iParent = Rec(iFound).iParent;
    return true;
}

bool CXmlParseSTL::FindByPath(const char* szPath)
{
    if (szPath == nullptr || szPath[0] == '\0' || m_iCapacity == 0) {
        return false;
    }
    const int iPathLen = static_cast<int>(strlen(szPath));
    int e = 0;
    int iEnd = 0;
    for (;;) {
        // The next name begins after the first '/' at or after iEnd (at 0 when there is none).
        const char* pSlash = strchr(szPath + iEnd, '/');
        const int iBegin = pSlash != nullptr ? static_cast<int>(pSlash - szPath) + 1 : 0;
        const char* pNext = strchr(szPath + iBegin, '/');
        iEnd = pNext != nullptr ? static_cast<int>(pNext - szPath) : iPathLen;
        if (iEnd > iBegin) {
            e = FindChildByName(e, 0, szPath + iBegin);
            if (e == 0) {
                return false;
            }
        }
        if (iEnd >= iPathLen) {
            break;
        }
    }
    if (e == 0) {
        return false;
    }
    m_iCurrent = e;
    m_iChild = 0;
    m_iParent = Rec(e).iParent;
    return true;
}

bool CXmlParseSTL::EnterElement()
{
    if (m_iCurrent == 0) {
        return false;
    }
    m_iParent = m_iCurrent;
    m_iCurrent = m_iChild;
    m_iChild = 0;
    return true;
}

bool CXmlParseSTL::LeaveElement()
{
    if (m_iParent == 0) {
        return false;
    }
    m_iChild = m_iCurrent;
    m_iCurrent = m_iParent;
    m_iParent = Rec(m_iCurrent).iParent;
    return true;
}

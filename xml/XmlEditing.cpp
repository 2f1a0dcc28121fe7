// SPDX-License-Identifier: Apache-2.0
// Editing of the XML document: every edit rewrites a span of the text and
// patches the element index so that it describes the new text, without a new
// parse.

#include <cstdio>
#include <cstring>
#include <string>

#include "proto/xmltext/XmlText.h"
#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

using XmlChars::Is;

bool CXmlParseSTL::ReplaceText(int iOffset, int iRemoved, const std::string& strInserted)
{
    const size_t uSize = m_strText.size();
    if (iOffset < 0 || iRemoved < 0 || static_cast<size_t>(iOffset) > uSize ||
        static_cast<size_t>(iRemoved) > uSize - static_cast<size_t>(iOffset)) {
        return false;
    }
    const size_t n = uSize + strInserted.size() - static_cast<size_t>(iRemoved);
    if (n > static_cast<size_t>(MAX_TEXT)) {
        return false;
    }
    if (n > m_strText.capacity()) {
        m_strText.reserve(n + 128 + n / 2);
    }
    m_strText.replace(static_cast<size_t>(iOffset), static_cast<size_t>(iRemoved), strInserted);
    ++m_uGeneration;
    return true;
}

void CXmlParseSTL::AdjustAfterEdit(int e, int iDelta)
{
    if (Rec(e).StartTagLength() == 0) {
        return;  // the document record
    }
    // Document order from e on: its descendants, then the following siblings
    // of e and of each ancestor. iBound is the nearest ancestor not yet
    // lengthened; climbing back to it lengthens it.
    int iBound = Rec(e).iParent;
    int x = e;
    for (;;) {
        const int c = Rec(x).iFirstChild;
        if (c != 0) {
            x = c;
            Rec(x).iStart += iDelta;
            continue;
        }
        while (Rec(x).iNext == 0) {
            x = Rec(x).iParent;
            if (x == iBound) {
                Rec(x).iLength += iDelta;
                if (x == 0) {
                    return;
                }
                iBound = Rec(x).iParent;
            }
        }
        x = Rec(x).iNext;
        Rec(x).iStart += iDelta;
    }
}

std::string CXmlParseSTL::ElementName(int e) const
{
    if (e == 0) {
        return std::string();
    }
    TextToken tToken(m_strText.c_str(), Rec(e).iStart + 1);
    ScanName(tToken);
    return std::string(tToken.pText + tToken.iFirst, static_cast<size_t>(tToken.iLast - tToken.iFirst + 1));
}

// The tag name as the parser captured it, which is what an end tag must repeat.
std::string CXmlParseSTL::StartTagName(int e) const
{
    const char* const t = m_strText.c_str();
    const int iFirst = Rec(e).iStart + 1;
    int i = iFirst;
    while (!Is(t[i], XmlChars::CAPTURE_STOP)) {
        ++i;
    }
    return std::string(t + iFirst, static_cast<size_t>(i - iFirst));
}

bool CXmlParseSTL::WriteAttribute(const char* szName, const char* szValue)
{
    if (m_iCurrent == 0 || szName == nullptr) {
        return false;
    }
    const int e = m_iCurrent;
    std::string strQuoted;
    strQuoted += '"';
    strQuoted += Kavra::Proto::EscapeXml(szValue != nullptr ? szValue : "");  // a null value is written empty
    strQuoted += '"';

    TextToken tToken(m_strText.c_str(), Rec(e).iStart + 1);
    bool bHasValue = false;
    int iOffset = 0;
    int iRemoved = 0;
    std::string strInserted;
    if (FindAttributeValue(tToken, szName, bHasValue)) {
        if (bHasValue) {
            // The old value goes together with its quotes.
            iOffset = tToken.iFirst - (tToken.bQuoted ? 1 : 0);
            iRemoved = tToken.iLast - tToken.iFirst + 1 + (tToken.bQuoted ? 2 : 0);
            strInserted = strQuoted;
        } else {
            // Present without a value: the value is put after its name.
            iOffset = tToken.iLast + 1;
            strInserted = "=" + strQuoted;
        }
    } else {
        iOffset = tToken.iNext;
        strInserted = " ";
        strInserted += szName;
        strInserted += '=';
        strInserted += strQuoted;
    }

    // The edit must stay inside the start tag, ahead of its '>', and the
    // rewritten tag must read as the same start tag, so that the index still
    // describes the text. Attribute scans of odd tags (quotes inside unquoted
    // tokens, '=' in a tag name) can point elsewhere; such writes are refused.
    ElementRecord& tE = Rec(e);
    const int iTagStart = tE.iStart;
    const int iTagLen = tE.StartTagLength();
    if (iOffset < iTagStart + 1 || iOffset + iRemoved > iTagStart + iTagLen - 1) {
        return false;
    }
    const int iDelta = static_cast<int>(strInserted.size()) - iRemoved;
    if (static_cast<long long>(iTagLen) + iDelta > ElementRecord::MAX_START_TAG ||
        static_cast<long long>(m_strText.size()) + iDelta > MAX_TEXT) {
        return false;
    }
    std::string strOldTag = m_strText.substr(static_cast<size_t>(iTagStart), static_cast<size_t>(iTagLen));
    std::string strNewTag = strOldTag;
    strNewTag.replace(static_cast<size_t>(iOffset - iTagStart), static_cast<size_t>(iRemoved), strInserted);
    ScanRecord tOld;
    ScanRecord tNew;
    TextToken tOldScan(strOldTag.c_str());
    TextToken tNewScan(strNewTag.c_str());
    if (ScanToken(tOldScan, tOld) != TK_START_TAG || tOld.iLength != iTagLen ||
        ScanToken(tNewScan, tNew) != TK_START_TAG || tNew.iLength != static_cast<int>(strNewTag.size()) ||
        tNew.strText != tOld.strText || tNew.uFlags != tOld.uFlags) {
        return false;
    }

    if (!ReplaceText(iOffset, iRemoved, strInserted)) {
        return false;
    }
    tE.SetTagLengths(iTagLen + iDelta, tE.EndTagLength());
    tE.iLength += iDelta;
    AdjustAfterEdit(e, iDelta);
    return true;
}

bool CXmlParseSTL::WriteAttributeInt(const char* szName, int iValue)
{
    char szValue[16];
    snprintf(szValue, sizeof(szValue), "%d", iValue);
    return WriteAttribute(szName, szValue);
}

void CXmlParseSTL::LinkElement(int iParent, int iAfter, int n)
{
    ElementRecord& tN = Rec(n);
    tN.iParent = iParent;
    if (iAfter != 0) {
        ElementRecord& tB = Rec(iAfter);
        tN.iNext = tB.iNext;
        if (tN.iNext != 0) {
            Rec(tN.iNext).iPrev = n;
        } else {
            Rec(Rec(iParent).iFirstChild).iPrev = n;
        }
        tB.iNext = n;
        tN.iPrev = iAfter;
    } else {
        tN.iNext = 0;
        tN.iPrev = n;
        Rec(iParent).iFirstChild = n;
    }
}

int CXmlParseSTL::InsertNodeText(int p, int& b, std::string& strElement, int& iOffset)
{
    const char* const t = m_strText.c_str();
    const bool bEmpty = p != 0 && Rec(p).StartTagLength() == Rec(p).iLength;
    const bool bBare = p != 0 && !bEmpty && Rec(p).iLength - Rec(p).EndTagLength() == Rec(p).StartTagLength();
    const bool bNotEnded = p != 0 && (Rec(p).uFlags & ElementRecord::NOT_ENDED) != 0;

    int iAt;
    if (b != 0) {
        iAt = Rec(b).iStart + Rec(b).iLength;
    } else if (bEmpty) {
        iAt = Rec(p).iStart + Rec(p).StartTagLength() - (bNotEnded ? 0 : 1);
    } else {
        iAt = Rec(p).iStart + Rec(p).iLength - Rec(p).EndTagLength();
    }
    if (!bEmpty) {
        // After the white space that follows, but before character data.
        int i = iAt;
        if (!XmlChars::SkipSpacesAt(t, i) || t[i] == '<') {
            iAt = i;
        }
    }
    if (b == 0 && Rec(p).iFirstChild != 0) {
        b = Rec(Rec(p).iFirstChild).iPrev;
    }
    strElement += "\r\n";
    if (bEmpty || bBare) {
        iAt += 2;
    }

    int iRemoved = 0;
    if (bEmpty) {
        const std::string strName = StartTagName(p);
        std::string strIn = ">\r\n";
        strIn += strElement;
        strIn += "</";
        strIn += strName;
        ElementRecord& tP = Rec(p);
        if (bNotEnded) {
            ReplaceText(tP.iStart + tP.iLength - 1, 0, strIn);
            tP.uFlags &= ~ElementRecord::NOT_ENDED;
            tP.SetTagLengths(tP.StartTagLength(), static_cast<int>(strName.size()) + 3);
        } else {
            ReplaceText(tP.iStart + tP.iLength - 2, 1, strIn);
            iRemoved = 1;
            tP.SetTagLengths(tP.StartTagLength() - 1, static_cast<int>(strName.size()) + 3);
        }
        strElement = strIn;
    } else if (bBare) {
        std::string strIn = "\r\n";
        strIn += strElement;
        ReplaceText(Rec(p).iStart + Rec(p).StartTagLength(), 0, strIn);
        strElement = strIn;
    } else {
        ReplaceText(iAt, 0, strElement);
    }
    iOffset = iAt;
    return iRemoved;
}

bool CXmlParseSTL::InsertElement(const char* szName)
{
    if (szName == nullptr) {
        return false;
    }
    std::string strElement = "<";
    strElement += szName;
    strElement += "/>";
    const int p = m_iParent;
    // Limits of the record and of the text: a tag too long for the record, an
    // end tag for the parent too long for it, or a text beyond 32-bit offsets
    // cannot be indexed, and the insertion is refused.
    if (strElement.size() > static_cast<size_t>(ElementRecord::MAX_START_TAG)) {
        return false;
    }
    size_t uGrowth = strElement.size() + 2;
    if (p != 0 && Rec(p).StartTagLength() == Rec(p).iLength) {
        const size_t uNameLen = StartTagName(p).size();
        if (uNameLen + 3 > static_cast<size_t>(ElementRecord::MAX_END_TAG)) {
            return false;
        }
        uGrowth += uNameLen + 7;
    } else {
        uGrowth += 2;
    }
    if (m_strText.size() + uGrowth > static_cast<size_t>(MAX_TEXT)) {
        return false;
    }

    if (m_iUsed == m_iCapacity) {
        GrowElementIndex(0);
    }
    const int n = m_iUsed++;
    const int iLen = static_cast<int>(strElement.size());
    Rec(n).iLength = iLen;
    Rec(n).SetTagLengths(iLen, 0);
    int b = m_iCurrent;
    int iOffset = 0;
    const int iRemoved = InsertNodeText(p, b, strElement, iOffset);
    ElementRecord& tN = Rec(n);
    tN.iStart = iOffset;
    tN.iFirstChild = 0;
    tN.uFlags = 0;
    LinkElement(p, b, n);
    AdjustAfterEdit(n, static_cast<int>(strElement.size()) - iRemoved);
    m_iCurrent = n;
    m_iChild = 0;
    return true;
}

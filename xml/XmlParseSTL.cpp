// SPDX-License-Identifier: Apache-2.0
// Parser of the XML document: the element index and the parse that builds it.

#include "xml/XmlParseSTL.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "xml/XmlOpenNames.h"
#include "xml/XmlScanner.h"

namespace {

std::string Quoted(const std::string& str)
{
    std::string strOut;
    strOut.reserve(str.size() + 2);
    strOut += '\'';
    strOut += str;
    strOut += '\'';
    return strOut;
}

std::string Quoted(const char* p, size_t uLen)
{
    return Quoted(std::string(p, uLen));
}

}  // namespace

CXmlParseSTL::CXmlParseSTL()
{
    ParseText(nullptr);
}

CXmlParseSTL::~CXmlParseSTL()
{
    if (m_ppSegments != nullptr) {
        const int iSegments = m_iCapacity == 0 ? 0 : ((m_iCapacity - 1) >> SEGMENT_BITS) + 1;
        for (int i = 0; i < iSegments; ++i) {
            delete[] m_ppSegments[i];
        }
        delete[] m_ppSegments;
    }
}

bool CXmlParseSTL::GrowElementIndex(int iCount)
{
    if (iCount == 0) {
        iCount = m_iUsed + m_iUsed / 2;
    }
    if (m_iCapacity >= iCount) {
        return true;
    }
    const int iLast = m_iCapacity == 0 ? 0 : (m_iCapacity - 1) >> SEGMENT_BITS;
    int iTarget = (iCount - 1) >> SEGMENT_BITS;
    if (iTarget > iLast + 1) {
        // One call never reaches more than one segment past the current last one.
        iTarget = iLast + 1;
        iCount = (iLast + 2) * SEGMENT_SIZE;
    }
    if (m_iTableSize <= iTarget) {
        const int iNewSize = 2 * iTarget + 4;
        ElementRecord** ppTable = new ElementRecord*[iNewSize];
        const int iExisting = m_iCapacity == 0 ? 0 : ((m_iCapacity - 1) >> SEGMENT_BITS) + 1;
        for (int i = 0; i < iExisting; ++i) {
            ppTable[i] = m_ppSegments[i];
        }
        for (int i = iExisting; i < iNewSize; ++i) {
            ppTable[i] = nullptr;
        }
        delete[] m_ppSegments;
        m_ppSegments = ppTable;
        m_iTableSize = iNewSize;
    }
    const int iInLast = m_iCapacity - iLast * SEGMENT_SIZE;
    if (iLast < iTarget && iInLast < SEGMENT_SIZE) {
        // The current last segment is filled up to a whole one.
        ElementRecord* pFull = new ElementRecord[SEGMENT_SIZE];
        if (iInLast != 0) {
            memcpy(static_cast<void*>(pFull), m_ppSegments[iLast], sizeof(ElementRecord) * static_cast<size_t>(iInLast));
            delete[] m_ppSegments[iLast];
        }
        m_ppSegments[iLast] = pFull;
    }
    ElementRecord* pSegment = new ElementRecord[static_cast<size_t>(iCount - iTarget * SEGMENT_SIZE)];
    if (iTarget == iLast && iInLast != 0) {
        memcpy(static_cast<void*>(pSegment), m_ppSegments[iLast], sizeof(ElementRecord) * static_cast<size_t>(iInLast));
        delete[] m_ppSegments[iLast];
    }
    m_ppSegments[iTarget] = pSegment;
    m_iCapacity = iCount;
    return true;
}

bool CXmlParseSTL::ParseText(const char* szText)
{
    size_t uLen = 0;
    bool bTooLarge = false;
    if (szText == nullptr) {
        // The capacity the text already has stays; edits grow it as they need.
        m_strText.clear();
    } else {
        uLen = strlen(szText);
        if (uLen > static_cast<size_t>(MAX_TEXT)) {
            // Offsets are 32-bit: such a text cannot be indexed.
            bTooLarge = true;
            uLen = 0;
            m_strText.clear();
        } else {
            m_strText.assign(szText, uLen);
        }
    }
    m_strMessage.clear();
    ++m_uGeneration;
    m_iParent = m_iCurrent = m_iChild = 0;
    const int iLen = static_cast<int>(uLen);
    m_iUsed = 1;
    GrowElementIndex(iLen / 64 + 8);
    memset(static_cast<void*>(&Rec(0)), 0, sizeof(ElementRecord));
    if (bTooLarge) {
        m_strMessage = "Document too large";
    } else if (iLen == 0) {
        m_strMessage = "Empty document";
    } else {
        TextToken tToken(m_strText.c_str());
        const int iFirst = ParseElements(tToken);
        Rec(0).iLength = iLen;
        if (iFirst == 0) {
            m_strMessage = "No root element";
        } else {
            Rec(0).iFirstChild = iFirst;
            if (Rec(iFirst).iNext != 0) {
                m_strMessage = "Root element has sibling";
            }
        }
    }
    m_iParent = m_iCurrent = m_iChild = 0;
    return IsValid();
}

bool CXmlParseSTL::IsValid() const
{
    if (m_iCapacity == 0) {
        return false;
    }
    const ElementRecord& tDoc = Rec(0);
    return (tDoc.uFlags & ElementRecord::ILL_FORMED) == 0 && tDoc.iFirstChild != 0 && Rec(tDoc.iFirstChild).iNext == 0;
}

void CXmlParseSTL::Report(const std::string& strMessage)
{
    if (m_strMessage.empty()) {
        m_strMessage = strMessage;
    }
}

void CXmlParseSTL::MarkIllFormed()
{
    Rec(0).uFlags |= ElementRecord::ILL_FORMED;
}

// Closes element u, the innermost open one, as not ended: it keeps only its
// start tag, and its children move up one level to follow it as siblings.
// Their iParent is left naming u: ParseElements corrects every such record
// once the text is read (an element closed this way may close again later, so
// that its children would otherwise be visited once for every level they move).
void CXmlParseSTL::CloseNotEnded(int u, int& iParent, int& iDepth)
{
    ElementRecord& tU = Rec(u);
    const int iStartTag = tU.StartTagLength();
    tU.SetTagLengths(iStartTag, 0);
    tU.iLength = iStartTag;
    tU.uFlags |= ElementRecord::NOT_ENDED;
    const int iUp = tU.iParent;
    if (tU.iFirstChild != 0) {
        // u is its parent's last child: its children become the last ones.
        const int iFirst = tU.iFirstChild;
        const int iLastChild = Rec(iFirst).iPrev;
        tU.iNext = iFirst;
        Rec(iFirst).iPrev = u;
        tU.iFirstChild = 0;
        Rec(Rec(iUp).iFirstChild).iPrev = iLastChild;
    }
    iParent = iUp;
    --iDepth;
}

// Gives every element whose iParent names an element closed as not ended the
// parent it moved to: the nearest enclosing element that was not closed so.
// Records are in document order, so a parent's own record is already right.
void CXmlParseSTL::ReparentMoved()
{
    for (int i = 1; i < m_iUsed; ++i) {
        ElementRecord& tRec = Rec(i);
        if (tRec.iParent != 0 && (Rec(tRec.iParent).uFlags & ElementRecord::NOT_ENDED) != 0) {
            tRec.iParent = Rec(tRec.iParent).iParent;
        }
    }
    m_uParseSteps += static_cast<uint64_t>(m_iUsed);
}

int CXmlParseSTL::ParseElements(TextToken& tToken)
{
    const char* const t = tToken.pText;
    const int iLen = tToken.pText == m_strText.c_str() ? static_cast<int>(m_strText.size()) : -1;
    std::vector<ScanRecord> vecStack(6);
    // Built once an end tag does not close the innermost open element.
    std::unique_ptr<COpenNames> ptrNames;
    int iDepth = 0;
    int iParent = 0;
    int iFirst = 0;
    bool bMoved = false;  // children moved up out of an element not ended
    tToken.iNext = 0;
    m_strMessage.clear();
    m_uParseSteps = 0;

    for (;;) {
        ++m_uParseSteps;
        if (t[tToken.iNext] != '<') {
            // Character data and white space up to the next tag are not indexed.
            tToken.iNext = XmlChars::NextByteOrNul(t, tToken.iNext, iLen, '<');
        }
        ScanRecord& tRec = vecStack[static_cast<size_t>(iDepth)];
        const int iKind = ScanTokenInText(tToken, tRec, iLen);
        if (iKind == TK_START_TAG) {
            if (tRec.iLength > ElementRecord::MAX_START_TAG) {
                // The record cannot hold its length: not indexed.
                MarkIllFormed();
                if (m_strMessage.empty()) {
                    Report("Element tag at offset " + std::to_string(tRec.iStart) + " too long");
                }
                continue;
            }
            if (m_iUsed == m_iCapacity) {
                GrowElementIndex(0);
            }
            const int n = m_iUsed++;
            if (iFirst == 0) {
                iFirst = n;
            }
            ElementRecord& tNew = Rec(n);
            tNew.iParent = iParent;
            tNew.iNext = 0;
            tNew.iFirstChild = 0;
            tNew.uFlags = 0;
            tNew.iStart = tRec.iStart;
            tNew.SetTagLengths(tRec.iLength, 0);
            ElementRecord& tUp = Rec(iParent);
            if (tUp.iFirstChild != 0) {
                ElementRecord& tFirstSib = Rec(tUp.iFirstChild);
                const int l = tFirstSib.iPrev;
                Rec(l).iNext = n;
                tNew.iPrev = l;
                tFirstSib.iPrev = n;
            } else {
                tUp.iFirstChild = n;
                tNew.iPrev = n;
            }
            if (tRec.uFlags & ScanRecord::SELF_CLOSING) {
                tNew.iLength = tRec.iLength;
            } else {
                ++iDepth;
                iParent = n;
                if (ptrNames) {
                    ptrNames->Push(iDepth, tRec.strText);
                }
                if (static_cast<size_t>(iDepth) == vecStack.size()) {
                    vecStack.resize(2 * vecStack.size() + 6);
                }
            }
        } else if (iKind == TK_END_TAG) {
            const int iNameLen = tToken.iLast - tToken.iFirst + 1;
            const char* szName = t + tToken.iFirst;
            if (tRec.iLength > ElementRecord::MAX_END_TAG) {
                // The record cannot hold its length: ignored.
                MarkIllFormed();
                if (m_strMessage.empty()) {
                    Report("Element end tag at offset " + std::to_string(tRec.iStart) + " too long");
                }
                continue;
            }
            // The innermost open element whose name the end tag closes.
            int iLevel = 0;
            if (iDepth > 0 && COpenNames::Closes(vecStack[static_cast<size_t>(iDepth - 1)].strText, szName, iNameLen)) {
                iLevel = iDepth;
            } else if (iDepth > 1) {
                if (!ptrNames) {
                    ptrNames.reset(new COpenNames());
                    for (int k = 1; k <= iDepth; ++k) {
                        ptrNames->Push(k, vecStack[static_cast<size_t>(k - 1)].strText);
                    }
                }
                iLevel = ptrNames->Find(szName, iNameLen, vecStack, iDepth);
            }
            if (iLevel < 1) {
                MarkIllFormed();
                if (m_strMessage.empty()) {
                    Report("No start tag for end tag " + Quoted(szName, static_cast<size_t>(iNameLen)) + " at offset " +
                           std::to_string(tRec.iStart));
                }
                continue;
            }
            int e = iParent;
            for (int k = iDepth; k > iLevel; --k) {
                e = Rec(e).iParent;
            }
            m_uParseSteps += static_cast<uint64_t>(iDepth - iLevel);
            ElementRecord& tE = Rec(e);
            tE.iLength = tRec.iStart + tRec.iLength - tE.iStart;
            tE.SetTagLengths(tE.StartTagLength(), tRec.iLength);
            if (iDepth > iLevel) {
                MarkIllFormed();
                while (iDepth > iLevel) {
                    if (m_strMessage.empty()) {
                        const ScanRecord& tOpen = vecStack[static_cast<size_t>(iDepth - 1)];
                        Report("End tag " + Quoted(szName, static_cast<size_t>(iNameLen)) + " at offset " +
                               std::to_string(tToken.iFirst - 1) + " does not match start tag " +
                               Quoted(tOpen.strText) + " at offset " + std::to_string(tOpen.iStart));
                    }
                    bMoved |= Rec(iParent).iFirstChild != 0;
                    CloseNotEnded(iParent, iParent, iDepth);
                }
            }
            iParent = tE.iParent;
            iDepth = iLevel - 1;
            if (ptrNames) {
                ptrNames->Truncate(iDepth);
            }
        } else if (iKind == TK_ERROR) {
            MarkIllFormed();
            Report(tRec.strText);
        } else if (iKind == TK_END_OF_TEXT) {
            if (iDepth > 0) {
                MarkIllFormed();
                while (iDepth > 0) {
                    if (m_strMessage.empty()) {
                        const ScanRecord& tOpen = vecStack[static_cast<size_t>(iDepth - 1)];
                        Report("Element " + Quoted(tOpen.strText) + " at offset " + std::to_string(tOpen.iStart) +
                               " not ended");
                    }
                    bMoved |= Rec(iParent).iFirstChild != 0;
                    CloseNotEnded(iParent, iParent, iDepth);
                }
            }
            break;
        }
    }
    if (bMoved) {
        ReparentMoved();
    }
    if (ptrNames) {
        m_uParseSteps += ptrNames->Steps();
    }
    return iFirst;
}

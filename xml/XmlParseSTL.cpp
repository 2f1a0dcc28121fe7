// Parser of the XML document: the element index and the parse that builds it.

#include "xml/XmlParseSTL.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "xml/XmlScanner.h"

namespace {

// Capacity of the text of an emptied document, so that a document built up
// from it does not reallocate.
constexpr size_t EMPTY_TEXT_RESERVE = 512000;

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
        m_strText.clear();
        if (m_strText.capacity() < EMPTY_TEXT_RESERVE) {
            m_strText.reserve(EMPTY_TEXT_RESERVE);
        }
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
void CXmlParseSTL::CloseNotEnded(int u, int& iParent, int& iDepth)
{
    ElementRecord& tU = Rec(u);
    const int iStartTag = tU.StartTagLength();
    tU.SetTagLengths(iStartTag, 0);
    tU.iLength = iStartTag;
    tU.uFlags |= ElementRecord::NOT_ENDED;
    const int iUp = tU.iParent;
    if (tU.iFirstChild != 0) {
        const int iFirst = tU.iFirstChild;
        const int iLastChild = Rec(iFirst).iPrev;
        for (int c = iFirst; c != 0; c = Rec(c).iNext) {
            Rec(c).iParent = iUp;
        }
        tU.iNext = iFirst;
        Rec(iFirst).iPrev = u;
        tU.iFirstChild = 0;
        Rec(Rec(iUp).iFirstChild).iPrev = iLastChild;
    }
    iParent = iUp;
    --iDepth;
}

int CXmlParseSTL::ParseElements(TextToken& tToken)
{
    const char* const t = tToken.pText;
    const int iLen = static_cast<int>(m_strText.size());
    std::vector<ScanRecord> vecStack(6);
    int iDepth = 0;
    int iParent = 0;
    int iFirst = 0;
    tToken.iNext = 0;
    m_strMessage.clear();

    for (;;) {
        ScanRecord& tRec = vecStack[static_cast<size_t>(iDepth)];
        const int iKind = ScanTokenInText(tToken, tRec, tToken.pText == m_strText.c_str() ? iLen : -1);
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
            int iLevel = iDepth;
            int e = iParent;
            for (; iLevel >= 1; --iLevel, e = Rec(e).iParent) {
                const std::string& strStacked = vecStack[static_cast<size_t>(iLevel - 1)].strText;
                if (strStacked.size() >= static_cast<size_t>(iNameLen) &&
                    memcmp(strStacked.data(), szName, static_cast<size_t>(iNameLen)) == 0 &&
                    XmlChars::Is(strStacked.c_str()[iNameLen], XmlChars::MATCH_END)) {
                    break;
                }
            }
            if (iLevel < 1) {
                MarkIllFormed();
                if (m_strMessage.empty()) {
                    Report("No start tag for end tag " + Quoted(szName, static_cast<size_t>(iNameLen)) + " at offset " +
                           std::to_string(tRec.iStart));
                }
                continue;
            }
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
                    CloseNotEnded(iParent, iParent, iDepth);
                }
            }
            iParent = tE.iParent;
            iDepth = iLevel - 1;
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
                    CloseNotEnded(iParent, iParent, iDepth);
                }
            }
            break;
        }
    }
    return iFirst;
}

// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the XML document. The input is a text, up to its first NUL,
// and a script of operations after it (the text's own bytes when there is no
// NUL). The text is scanned and parsed, then walked, read and edited by the
// script. After every operation the index must hold together; a refused edit
// must change nothing; and an edit of a text without scanner errors, whose
// index is in step with it (as after a parse), must leave an index equal to a
// fresh parse of the edited text. Edits of texts with scanner errors (an
// unterminated tag at the end, say) may give a text that reads otherwise, so
// from then on only the index's own invariants are checked.
//
// Every check of the whole index costs the length of the text, so the target
// checks the index in full only where it can have changed (after a parse and
// after an edit; walks and reads only move the position, which is checked
// every time), and the script ends once the checks have covered
// CHECK_BUDGET bytes: a text of tens of kilobytes still runs in milliseconds.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/XmlCheck.h"
#include "tests/support/XmlProbe.h"
#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

namespace {

// Bytes of text that the full checks of one input may cover.
constexpr size_t CHECK_BUDGET = 300000;

[[noreturn]] void Fail(const std::string& strWhat, const std::string& strText)
{
    fprintf(stderr, "xml_fuzz: %s\ntext (%zu bytes): %s\n", strWhat.c_str(), strText.size(), strText.c_str());
    abort();
}

void Require(const std::string& strProblem, const char* szWhere, const std::string& strText)
{
    if (!strProblem.empty()) {
        Fail(std::string(szWhere) + ": " + strProblem, strText);
    }
}

// A NUL-terminated copy exactly as long as the text, so that the address
// sanitizer sees any read past the end.
class TExactCopy {
public:
    explicit TExactCopy(const std::string& str) : m_p(static_cast<char*>(malloc(str.size() + 1)))
    {
        memcpy(m_p, str.data(), str.size());
        m_p[str.size()] = '\0';
    }
    ~TExactCopy() { free(m_p); }
    TExactCopy(const TExactCopy&) = delete;
    TExactCopy& operator=(const TExactCopy&) = delete;
    const char* Get() const { return m_p; }

private:
    char* m_p;
};

// The fast scanner against the byte rules, on an exact copy: without the
// text's length, and with it (sixteen bytes at a time), as the parse calls it.
void CheckScanner(const std::string& strText)
{
    TExactCopy tCopy(strText);
    for (const int iLen : {-1, static_cast<int>(strText.size())}) {
        TextToken tFast(tCopy.Get());
        TextToken tSlow(tCopy.Get());
        ScanRecord tRecFast;
        ScanRecord tRecSlow;
        for (;;) {
            const int iFast = ScanTokenInText(tFast, tRecFast, iLen);
            const int iSlow = ScanTokenBytewise(tSlow, tRecSlow);
            bool bSame = iFast == iSlow && tRecFast.iStart == tRecSlow.iStart &&
                         tRecFast.iLength == tRecSlow.iLength && tRecFast.uFlags == tRecSlow.uFlags &&
                         tFast.iNext == tSlow.iNext;
            if (bSame && (iFast == TK_START_TAG || iFast == TK_PROC_INST || iFast == TK_ERROR)) {
                bSame = tRecFast.strText == tRecSlow.strText;
            }
            if (bSame && iFast == TK_END_TAG) {
                bSame = tFast.iFirst == tSlow.iFirst && tFast.iLast == tSlow.iLast;
            }
            if (!bSame) {
                Fail("fast scanner differs from the byte rules at offset " + std::to_string(tRecSlow.iStart), strText);
            }
            if (tRecFast.iLength < 0 || tFast.iNext > static_cast<int>(strText.size())) {
                Fail("token outside the text", strText);
            }
            if (iFast == TK_END_OF_TEXT) {
                break;
            }
        }
    }
}

// Names that occur in the text, for finds and for reads and writes of
// attributes that exist; always a few plain ones too.
std::vector<std::string> HarvestNames(const std::string& strText)
{
    std::vector<std::string> vec = {"a", "b", "x", "Dvr", "Item"};
    std::set<std::string> setSeen(vec.begin(), vec.end());
    size_t i = 0;
    while (i < strText.size() && vec.size() < 24) {
        const unsigned char c = static_cast<unsigned char>(strText[i]);
        if (!(isalpha(c) || c == '_' || c == ':')) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < strText.size() && j - i < 16) {
            const unsigned char d = static_cast<unsigned char>(strText[j]);
            if (!(isalnum(d) || d == '_' || d == ':' || d == '.' || d == '-')) {
                break;
            }
            ++j;
        }
        const std::string strName = strText.substr(i, j - i);
        if (setSeen.insert(strName).second) {
            vec.push_back(strName);
        }
        i = j;
    }
    return vec;
}

// The index and the text as they stand, to show that a refused edit changed nothing.
struct TSnapshot {
    std::string strText;
    std::vector<ElementRecord> vecRecords;
    int aiPosition[3] = {};

    explicit TSnapshot(const CXmlParseSTL& tDoc) : strText(tDoc.GetText())
    {
        vecRecords.reserve(static_cast<size_t>(tDoc.UsedRecords()));
        for (int i = 0; i < tDoc.UsedRecords(); ++i) {
            vecRecords.push_back(tDoc.Record(i));
        }
        aiPosition[0] = tDoc.PositionParent();
        aiPosition[1] = tDoc.PositionCurrent();
        aiPosition[2] = tDoc.PositionChild();
    }
    bool Same(const CXmlParseSTL& tDoc) const
    {
        if (tDoc.GetText() != strText || tDoc.UsedRecords() != static_cast<int>(vecRecords.size()) ||
            tDoc.PositionParent() != aiPosition[0] || tDoc.PositionCurrent() != aiPosition[1] ||
            tDoc.PositionChild() != aiPosition[2]) {
            return false;
        }
        for (size_t i = 0; i < vecRecords.size(); ++i) {
            if (memcmp(&vecRecords[i], &tDoc.Record(static_cast<int>(i)), sizeof(ElementRecord)) != 0) {
                return false;
            }
        }
        return true;
    }
};

// The position alone: inside the index, the current element a child of the parent position.
std::string CheckPosition(const CXmlParseSTL& tDoc)
{
    const int iUsed = tDoc.UsedRecords();
    const int aiPos[3] = {tDoc.PositionParent(), tDoc.PositionCurrent(), tDoc.PositionChild()};
    for (int p : aiPos) {
        if (p < 0 || p >= iUsed) {
            return "position outside the index";
        }
    }
    if (aiPos[1] != 0 && tDoc.Record(aiPos[1]).iParent != aiPos[0]) {
        return "current element is not a child of the parent position";
    }
    return std::string();
}

class TScript {
public:
    explicit TScript(const std::string& str) : m_str(str) {}
    bool More() const { return m_uAt < m_str.size(); }
    unsigned Byte() { return m_uAt < m_str.size() ? static_cast<unsigned char>(m_str[m_uAt++]) : 0u; }

private:
    const std::string& m_str;
    size_t m_uAt = 0;
};

// The attribute scan and the decoding on an exact copy of the text. strInto
// is kept from read to read, as a reader keeps it.
void CheckAttributeScan(const XmlProbe& tDoc, const char* szName, std::string& strInto)
{
    const int e = tDoc.PositionCurrent();
    if (e == 0) {
        return;
    }
    const std::string& strText = tDoc.GetText();
    TExactCopy tCopy(strText);
    TextToken tToken(tCopy.Get(), tDoc.Record(e).iStart + 1);
    if (XmlProbe::FindAttribute(tToken, szName)) {
        if (tToken.iFirst < 0 || tToken.iLast < tToken.iFirst - 1 || tToken.iLast >= static_cast<int>(strText.size())) {
            Fail("attribute value outside the text", strText);
        }
        const std::string strValue = XmlProbe::UnescapeText(tCopy.Get() + tToken.iFirst, tToken.iLast - tToken.iFirst + 1);
        if (strValue != tDoc.ReadAttribute(szName)) {
            Fail("ReadAttribute differs from the attribute scan", strText);
        }
        if (!tDoc.ReadAttribute(szName, strInto) || strInto != strValue) {
            Fail("ReadAttribute into a string differs from the attribute scan", strText);
        }
    } else if (!tDoc.ReadAttribute(szName).empty() || tDoc.HasAttribute(szName) ||
               tDoc.ReadAttribute(szName, strInto) || !strInto.empty()) {
        Fail("an absent attribute reads as present", strText);
    }
    TextToken tName(tCopy.Get(), tDoc.Record(e).iStart + 1);
    XmlProbe::ScanName(tName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    const char* p = reinterpret_cast<const char*>(pData);
    const char* pNul = static_cast<const char*>(memchr(p, 0, uSize));
    const std::string strText(p, pNul != nullptr ? static_cast<size_t>(pNul - p) : uSize);
    const std::string strScript = pNul != nullptr ? std::string(pNul + 1, p + uSize) : strText;

    CheckScanner(strText);
    XmlProbe tDoc;
    const bool bValid = tDoc.ParseText(strText.c_str());
    Require(CheckIndex(tDoc), "after the parse", strText);
    if (bValid != tDoc.GetParseMessage().empty()) {
        Fail("message \"" + tDoc.GetParseMessage() + "\" does not match the validity", strText);
    }

    const std::vector<std::string> vecNames = HarvestNames(strText);
    static const char* const s_aszElements[] = {"a", "b", "n", "Dvr", "Item", "SetNetParam"};
    bool bInStep = true;  // the index equals a fresh parse of the text
    bool bClean = ScansWithoutErrors(tDoc.GetText());
    size_t uChecked = strText.size();
    TScript tScript(strScript);
    std::string strInto;
    for (int iOps = 0; iOps < 200 && tScript.More() && uChecked < CHECK_BUDGET; ++iOps) {
        const unsigned uOp = tScript.Byte() % 13;
        const std::string& strName = vecNames[tScript.Byte() % vecNames.size()];
        const char* szName = strName.c_str();
        const bool bEdit = uOp >= 8 && uOp <= 11;
        bool bEdited = false;
        std::unique_ptr<TSnapshot> ptrBefore;
        const bool bCleanBefore = bInStep && bClean;
        if (bEdit && uOp != 11) {
            ptrBefore.reset(new TSnapshot(tDoc));
        }
        switch (uOp) {
        case 0:
            tDoc.FindNextElement(nullptr);
            break;
        case 1:
            tDoc.FindNextElement(szName);
            break;
        case 2:
            tDoc.EnterElement();
            break;
        case 3:
            tDoc.LeaveElement();
            break;
        case 4: {
            const std::string strPath = "/" + strName + "/" + vecNames[tScript.Byte() % vecNames.size()];
            tDoc.FindByPath(tScript.Byte() % 2 ? strPath.c_str() : szName);
            break;
        }
        case 5:
            CheckAttributeScan(tDoc, szName, strInto);
            break;
        case 6:
            tDoc.ReadAttributeInt(szName, 7);
            break;
        case 7:
            tDoc.HasAttribute(szName);
            break;
        case 8:
            bEdited = tDoc.InsertElement(s_aszElements[tScript.Byte() % 6]);
            break;
        case 9: {
            std::string strValue;
            const unsigned uLen = tScript.Byte() % 8;
            for (unsigned i = 0; i < uLen; ++i) {
                const unsigned c = tScript.Byte();
                strValue += static_cast<char>(c == 0 ? 'v' : c);
            }
            bEdited = tDoc.WriteAttribute(szName, strValue.c_str());
            break;
        }
        case 10:
            bEdited = tDoc.WriteAttributeInt(szName, static_cast<int>(tScript.Byte()) - 128);
            break;
        case 11: {
            const std::string strCopy = tDoc.GetText();
            tDoc.ParseText(strCopy.c_str());
            bInStep = true;
            break;
        }
        default:
            tDoc.ElementName(tDoc.PositionCurrent());
            tDoc.FindChildByName(tDoc.PositionParent(), tDoc.PositionCurrent(), szName);
            break;
        }
        if (!bEdit) {
            Require(CheckPosition(tDoc), "after a walk or read", tDoc.GetText());
            continue;
        }
        if (ptrBefore && !bEdited) {
            if (!ptrBefore->Same(tDoc)) {
                Fail("a refused edit changed the document", ptrBefore->strText);
            }
            continue;
        }
        Require(CheckIndex(tDoc), "after an edit or a parse", tDoc.GetText());
        uChecked += tDoc.GetText().size();
        if (uOp != 11) {
            if (bCleanBefore) {
                Require(CompareWithFreshParse(tDoc), ("after an edit of\n" + ptrBefore->strText).c_str(), tDoc.GetText());
                uChecked += tDoc.GetText().size();
            } else {
                bInStep = false;
            }
        }
        if (bInStep) {
            bClean = ScansWithoutErrors(tDoc.GetText());
            uChecked += tDoc.GetText().size();
        }
    }
    return 0;
}

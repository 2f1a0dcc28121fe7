// Fuzz target of the XML document. The input is a text, up to its first NUL,
// and a script of operations after it (the text's own bytes when there is no
// NUL). The text is scanned and parsed, then walked, read and edited by the
// script. After every operation the index must hold together; a refused edit
// must change nothing; and an edit of a text without scanner errors, whose
// index is in step with it (as after a parse), must leave an index equal to a
// fresh parse of the edited text. Edits of texts with scanner errors (an
// unterminated tag at the end, say) may give a text that reads otherwise, so
// from then on only the index's own invariants are checked.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/XmlCheck.h"
#include "tests/support/XmlProbe.h"
#include "xml/XmlParseSTL.h"
#include "xml/XmlScanner.h"

namespace {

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

// The fast scanner against the byte rules, on an exact copy.
void CheckScanner(const std::string& strText)
{
    TExactCopy tCopy(strText);
    TextToken tFast(tCopy.Get());
    TextToken tSlow(tCopy.Get());
    ScanRecord tRecFast;
    ScanRecord tRecSlow;
    for (;;) {
        const int iFast = ScanToken(tFast, tRecFast);
        const int iSlow = ScanTokenBytewise(tSlow, tRecSlow);
        bool bSame = iFast == iSlow && tRecFast.iStart == tRecSlow.iStart && tRecFast.iLength == tRecSlow.iLength &&
                     tRecFast.uFlags == tRecSlow.uFlags && tFast.iNext == tSlow.iNext;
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

class TScript {
public:
    explicit TScript(const std::string& str) : m_str(str) {}
    bool More() const { return m_uAt < m_str.size(); }
    unsigned Byte() { return m_uAt < m_str.size() ? static_cast<unsigned char>(m_str[m_uAt++]) : 0u; }

private:
    const std::string& m_str;
    size_t m_uAt = 0;
};

// The attribute scan and the decoding on an exact copy of the text.
void CheckAttributeScan(const XmlProbe& tDoc, const char* szName)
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
    } else if (!tDoc.ReadAttribute(szName).empty() || tDoc.HasAttribute(szName)) {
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
    TScript tScript(strScript);
    for (int iOps = 0; iOps < 200 && tScript.More(); ++iOps) {
        const unsigned uOp = tScript.Byte() % 13;
        const std::string& strName = vecNames[tScript.Byte() % vecNames.size()];
        const char* szName = strName.c_str();
        bool bEdit = false;
        bool bEdited = false;
        std::string strBefore;
        std::string strIndexBefore;
        bool bCleanBefore = false;
        if (uOp >= 8 && uOp <= 10) {
            bEdit = true;
            strBefore = tDoc.GetText();
            strIndexBefore = DumpIndex(tDoc);
            bCleanBefore = bInStep && ScansWithoutErrors(strBefore);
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
            CheckAttributeScan(tDoc, szName);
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
        Require(CheckIndex(tDoc), "after an operation", tDoc.GetText());
        if (bEdit && bEdited) {
            if (bCleanBefore) {
                Require(CompareWithFreshParse(tDoc), ("after an edit of\n" + strBefore).c_str(), tDoc.GetText());
            } else {
                bInStep = false;
            }
        }
        if (bEdit && !bEdited && (tDoc.GetText() != strBefore || DumpIndex(tDoc) != strIndexBefore)) {
            Fail("a refused edit changed the document", strBefore);
        }
    }
    return 0;
}

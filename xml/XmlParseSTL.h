/* SPDX-License-Identifier: Apache-2.0 */
#ifndef KAVRA_XML_XMLPARSESTL_H
#define KAVRA_XML_XMLPARSESTL_H

// The XML document of the library: one text buffer and, beside it, an index of
// the text's elements (where each start tag, content and end tag lies, and the
// links to parent, children and siblings). Character data, comments,
// processing instructions, CDATA sections and document type declarations are
// only stepped over; attribute values are read from the text on request; edits
// change the text and patch the index in place.
//
// The parser works on bytes: texts are GBK or UTF-8 and every byte from 0x80
// upward is a name character. Whatever the input, every byte it reads lies
// inside the document text.

#include <cstdint>
#include <string>
#include <vector>

// Scanning cursor over a NUL-terminated text.
struct TextToken {
    int iFirst = 0;               // first byte of the token's significant text
    int iLast = -1;               // its last byte (inclusive); iFirst - 1 when empty
    int iNext = 0;                // where scanning goes on
    const char* pText = nullptr;  // the document text
    bool bQuoted = false;         // the last value scanned was in quotes

    TextToken() = default;
    explicit TextToken(const char* szText, int iAt = 0) : iNext(iAt), pText(szText) {}
};

// Kind codes of ScanToken. The positive kinds are distinct bits so that one
// mask test can ask for several.
enum TokenKind : int {
    TK_END_OF_TEXT = -2,
    TK_ERROR = -1,
    TK_END_TAG = 0,
    TK_START_TAG = 1,  // also an empty element
    TK_TEXT = 2,
    TK_WHITESPACE = 4,
    TK_CDATA = 8,
    TK_PROC_INST = 16,  // also the XML declaration
    TK_COMMENT = 32,
    TK_DOCTYPE = 64,  // also <!ELEMENT, <!ATTLIST, <!ENTITY, <!NOTATION
};

// One token read by ScanToken; also one entry of the parser's tag stack.
struct ScanRecord {
    static constexpr uint32_t SELF_CLOSING = 0x10000;  // the start tag ends with "/>"

    int iKind = TK_END_OF_TEXT;
    int iStart = 0;      // offset of the token's first byte
    int iLength = 0;     // length of the token in bytes
    uint32_t uFlags = 0;
    std::string strText;  // start-tag name, processing-instruction target or error message
};

// One element of the index: eight 32-bit fields.
struct ElementRecord {
    static constexpr uint32_t NOT_ENDED = 0x100000;   // the end tag was never found
    static constexpr uint32_t ILL_FORMED = 0x800000;  // on record 0 only
    static constexpr int MAX_START_TAG = 0x3FFFFF;    // 22 bits
    static constexpr int MAX_END_TAG = 511;           // 10 bits read back with sign

    int32_t iStart;        // offset of the element's '<'
    int32_t iLength;       // '<' through the end tag's '>'; the start tag alone when there is no end tag
    uint32_t uTagLengths;  // start-tag length in bits 0-21, end-tag length in bits 22-31
    uint32_t uFlags;
    int32_t iParent;      // 0 = document level
    int32_t iFirstChild;  // 0 = none
    int32_t iNext;        // 0 = none
    int32_t iPrev;        // the first child's iPrev names the last sibling

    int StartTagLength() const { return static_cast<int>(uTagLengths & 0x3FFFFFu); }
    int EndTagLength() const { return static_cast<int32_t>(uTagLengths) >> 22; }
    void SetTagLengths(int iStartTag, int iEndTag)
    {
        uTagLengths = (static_cast<uint32_t>(iStartTag) & 0x3FFFFFu) | (static_cast<uint32_t>(iEndTag) << 22);
    }
};

// Reads the token that begins at the cursor's iNext into rec and moves the
// cursor past it. For an end tag, the cursor's iFirst..iLast bound its name.
TokenKind ScanToken(TextToken& tToken, ScanRecord& tRec);

// Advances iOffset over space, tab, LF and CR; true when the byte reached is not NUL.
bool SkipSpaces(const char* szText, int& iOffset);

class CXmlParseSTL {
public:
    static constexpr int SEGMENT_BITS = 16;
    static constexpr int SEGMENT_SIZE = 1 << SEGMENT_BITS;  // records per segment
    // Offsets are 32-bit signed: a document text stays below this length.
    static constexpr int MAX_TEXT = 0x7FFFFF00;

    CXmlParseSTL();
    ~CXmlParseSTL();
    CXmlParseSTL(const CXmlParseSTL&) = delete;
    CXmlParseSTL& operator=(const CXmlParseSTL&) = delete;

    // File operations. They work on their arguments only, not on the document.
    // pMessage and puOptions may be null; no option is defined.
    virtual bool LoadFile(const char* szPath, std::string& strText, std::string* pMessage = nullptr,
                          uint32_t* puOptions = nullptr);
    virtual bool SaveFile(const char* szPath, const std::string& strText, std::string* pMessage = nullptr,
                          uint32_t* puOptions = nullptr);

    // Parser. A null text gives an empty document (the text keeps the capacity
    // it has; edits grow it as they need). Returns IsValid(). The time taken
    // grows linearly with the length of the text, whatever its nesting.
    bool ParseText(const char* szText);
    bool IsValid() const;
    const std::string& GetText() const { return m_strText; }
    const std::string& GetParseMessage() const { return m_strMessage; }

    // Navigation. A null or empty name matches any element.
    bool FindNextElement(const char* szName);
    bool FindByPath(const char* szPath);
    bool EnterElement();
    bool LeaveElement();

    // Attributes of the current element, with references decoded. Like every
    // operation, also these reads are for one thread at a time: they keep a
    // memo of the element's attribute tokens.
    std::string ReadAttribute(const char* szName) const;
    std::string ReadAttribute(const std::string& strName) const { return ReadAttribute(strName.c_str()); }
    // The same value into strValue, whose capacity is kept: a reader that
    // keeps one string for a value read again and again allocates nothing once
    // it has held the longest. True when the attribute is present, as
    // HasAttribute tells (strValue is then empty when it is absent).
    bool ReadAttribute(const char* szName, std::string& strValue) const;
    int ReadAttributeInt(const char* szName, int iDefault) const;
    bool HasAttribute(const char* szName) const;

    // Editing. InsertElement puts an empty element after the current one (or
    // as the last child of the parent position) and makes it current.
    bool InsertElement(const char* szName);
    bool WriteAttribute(const char* szName, const char* szValue);
    bool WriteAttributeInt(const char* szName, int iValue);

    // The XML declaration (with CR LF) of the system's default language.
    static const char* SystemDeclaration();
    // The declaration chosen for a language identifier (primary language in
    // bits 0-9, sublanguage in bits 10-15).
    static const char* DeclarationForLanguage(unsigned uLangId);
    // The run-time library's text for errno, cut before its first line break.
    static std::string LastErrorText();

    // Read-only view of the index and the position, for diagnostics and tests.
    const ElementRecord& Record(int i) const { return m_ppSegments[i >> SEGMENT_BITS][i & (SEGMENT_SIZE - 1)]; }
    int UsedRecords() const { return m_iUsed; }
    int CapacityRecords() const { return m_iCapacity; }
    int SegmentTableSize() const { return m_iTableSize; }
    int PositionParent() const { return m_iParent; }
    int PositionCurrent() const { return m_iCurrent; }
    int PositionChild() const { return m_iChild; }
    // Work of the last parse beyond reading bytes: tokens, stack levels and
    // name-index entries looked at, records relinked. It grows with the length
    // of the text, not with the square of its nesting.
    uint64_t ParseSteps() const { return m_uParseSteps; }

protected:
    // Parser internals.
    bool GrowElementIndex(int iCount);
    int ParseElements(TextToken& tToken);

    // Navigation internals.
    static bool ScanName(TextToken& tToken);
    static bool MatchName(const TextToken& tToken, const char* szName);
    int FindChildByName(int iParent, int iAfter, const char* szName) const;
    static bool FindAttribute(TextToken& tToken, const char* szName);
    static std::string UnescapeText(const char* szText, int iLength);
    // UnescapeText into strOut, in the capacity it has where that suffices.
    static void UnescapeInto(const char* szText, int iLength, std::string& strOut);

    // Editing internals.
    bool ReplaceText(int iOffset, int iRemoved, const std::string& strInserted);
    void AdjustAfterEdit(int iElement, int iDelta);
    int InsertNodeText(int iParent, int& iAfter, std::string& strElement, int& iOffset);
    void LinkElement(int iParent, int iAfter, int iNew);
    std::string ElementName(int iElement) const;

    ElementRecord& Rec(int i) { return m_ppSegments[i >> SEGMENT_BITS][i & (SEGMENT_SIZE - 1)]; }
    const ElementRecord& Rec(int i) const { return m_ppSegments[i >> SEGMENT_BITS][i & (SEGMENT_SIZE - 1)]; }

private:
    void Report(const std::string& strMessage);
    void MarkIllFormed();
    void CloseNotEnded(int iElement, int& iParent, int& iDepth);
    void ReparentMoved();
    static bool FindAttributeValue(TextToken& tToken, const char* szName, bool& bHasValue);
    std::string StartTagName(int iElement) const;

    // The attribute tokens of one start tag, read once by the rules of
    // FindAttribute: for every attribute name in order, the extent that a
    // search for it would give (its value, or the name itself when it has
    // none). Later reads of the same element look names up here.
    struct TAttrEntry {
        int iNameFirst;
        int iNameLen;
        int iFirst;
        int iLast;
    };
    static constexpr int MAX_PLAIN_ENTRIES = 128 / 5;  // attributes in a plain tag, 5 bytes each at least
    struct TAttrMemo {
        int iElement = 0;  // 0 = nothing read
        unsigned uGeneration = 0;
        int iCount = 0;                         // entries in use
        const TAttrEntry* pEntries = nullptr;   // atPlain or the data of vecEntries
        TAttrEntry atPlain[MAX_PLAIN_ENTRIES];  // a plain tag's, without an allocation
        std::vector<TAttrEntry> vecEntries;     // any other tag's, kept from element to element
    };
    void BuildAttributeMemo() const;
    void BuildScannedAttributeMemo(const ElementRecord& tRec) const;
    bool BuildPlainAttributeMemo(int iStart, int iTagLength) const;
    template <typename M>
    bool ReadPlainTag(int iStart, int iTagLength) const;
    const TAttrEntry* LookupAttribute(const char* szName) const;
    void ReadValue(const TAttrEntry& tEntry, std::string& strOut) const;
    int ReadOtherInt(const TAttrEntry& tEntry) const;
    static void DecodeInto(const char* szText, int iLength, const char* pAmp, const char* pReadEnd,
                           std::string& strOut);

    std::string m_strText;
    std::string m_strMessage;
    int m_iParent = 0;
    int m_iCurrent = 0;
    int m_iChild = 0;
    int m_iUsed = 0;
    ElementRecord** m_ppSegments = nullptr;
    int m_iCapacity = 0;
    int m_iTableSize = 0;
    unsigned m_uGeneration = 0;  // changes with every change of the text
    uint64_t m_uParseSteps = 0;
    mutable TAttrMemo m_tAttrMemo;
};

#endif

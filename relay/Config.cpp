// SPDX-License-Identifier: Apache-2.0
#include "relay/Config.h"

#include <ctype.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "relay/Proto.h"

namespace Kavra {
namespace Relay {

namespace {

// One broken rule: where, which field, what.
struct TConfigError {
    // Counted from 1 by CShapeScan, or taken from the position the TOML library gives a node.
    // ParseConfigText puts it after the file name, as in "relay.toml:12: dvr[0].id: missing".
    uint32_t uLine;
    // The dotted path to the key, for example dvr[0].channel[1].main.kind, with array indexes from
    // 0. It is empty when the scan or the TOML parser refused the text, and the message then
    // leaves it out.
    std::string strField;
    std::string strMessage;
};

// Ends the reading at the first broken rule: the exception unwinds through all readers to
// ParseConfigText. Since it does not return, callers go on after a failed test without an else
// branch and may use the value they tested.
[[noreturn]] void Fail(const toml::source_region& tSource, const std::string& strField, const std::string& strMessage)
{
    throw TConfigError{static_cast<uint32_t>(tSource.begin.line), strField, strMessage};
}

// A name from the file in a message: a short prefix, control bytes escaped.
std::string Quoted(const std::string& strName) { return Printable(strName, kMaxQuotedName); }

// What a file may ask of the parser, checked before it sees the text: the
// parser recurses once per part of a dotted key and per level of nesting, so
// that a long enough key or a deep enough array would take the whole stack.
// The scan knows just enough TOML for that: comments, the four kinds of
// string, brackets and braces, bare words and the dots between them, and
// bytes beyond ASCII where TOML has none. A violation throws a TConfigError
// with its line.
class CShapeScan {
public:
    explicit CShapeScan(const std::string& strText) : m_str(strText) {}

    // Walks the text once, byte by byte, with two questions in mind: how long is the dotted chain
    // so far, and is a value due here. For "a.b = [1, 2]" the parts a and b make a chain of 2, the
    // equals sign ends it and makes a value due, the bracket is therefore an array, 1 is skipped
    // as a bare value, the comma makes the next value due, and the closing bracket brings the
    // depth back to 0.
    void Run()
    {
        const size_t n = m_str.size();
        for (size_t i = 0; i < n; ++i) {
            const char c = m_str[i];
            if (c == '\n') {
                ++m_uLine;
                m_bLineStart = true;
                EndChain();
                // Only an array's elements go on past the end of a line.
                m_bExpectValue = !m_vecOpen.empty() && m_vecOpen.back() == OPEN_ARRAY;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                m_uBareLen = 0;  // a bare part ends; the chain goes on if a dot follows
                continue;
            }
            // Saved before it is cleared, because the bracket branch below needs to know whether
            // this byte is the first on its line. Blanks were passed over above, so an indented [
            // still counts as first.
            const bool bLineStart = m_bLineStart;
            m_bLineStart = false;
            if (c == '#') {
                // Stops in front of the newline, so that the next round sees it and counts the
                // line.
                while (i + 1 < n && m_str[i + 1] != '\n') {
                    ++i;
                }
                EndChain();
            } else if (m_bExpectValue && c != '"' && c != '\'' && c != '[' && c != '{') {
                // A bare value (number, boolean, date): the parser reads it up
                // to whitespace or a separator and tests every code point on
                // the way, so it must hold neither a quote (the scan and the
                // parser would see different strings) nor a byte above 0x7F.
                size_t j = i;
                for (; j < n && !IsValueEnd(m_str[j]); ++j) {
                    const char v = m_str[j];
                    if (v == '"' || v == '\'' || static_cast<unsigned char>(v) >= 0x80) {
                        Refuse("a value that is neither a string nor a bare word");
                    }
                }
                if (j - i > kMaxConfigKeyLength) {
                    Refuse("a bare key or value longer than " + std::to_string(kMaxConfigKeyLength) + " bytes");
                }
                // Leaves i on the value's last byte, and the loop's ++i moves on to the separator.
                // For an empty array "[]" the value is due at the ] itself: j equals i, i steps
                // back by one, and the same ] comes round again with no value due, to be handled
                // as a bracket below.
                i = j - 1;
                m_bExpectValue = false;
                EndChain();
            } else if (c == '"' || c == '\'') {
                // The parser reads a bare value up to whitespace or a
                // separator, quotes included: a string must not touch a bare
                // word (in TOML it never does), or the scan and the parser
                // would see different strings.
                if (i > 0 && IsBare(m_str[i - 1])) {
                    Refuse("a quote right after a bare key or value");
                }
                // i is now the closing quote, so the test that follows looks at the byte right
                // behind the string.
                i = SkipString(i);
                if (i + 1 < n && IsBare(m_str[i + 1])) {
                    Refuse("a bare key or value right after a string");
                }
                // A string may be a quoted key or a plain value, which is not known yet. Its
                // length is only noted here; CheckKeyPart tests it if a dot, an equals sign or the
                // end of a header follows, so a long string value is not refused as a key.
                Part(m_uStringLen);
                m_uBareLen = 0;
                m_bExpectValue = false;
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                // TOML has them in strings and comments only; elsewhere some
                // code points (U+FCF6 to U+FEFE) reach an unreachable branch
                // of the parser's whitespace test.
                Refuse("a byte above 0x7F outside a string or a comment");
            } else if (IsBare(c)) {
                // Zero means that no bare word is open, so this byte begins a new part. The
                // following bytes of the word lengthen that part and do not count as parts
                // themselves.
                if (m_uBareLen == 0) {
                    Part(0);
                }
                if (++m_uBareLen > kMaxConfigKeyLength) {
                    Refuse("a bare key or value longer than " + std::to_string(kMaxConfigKeyLength) + " bytes");
                }
                // Kept apart from m_uBareLen, which a blank resets: in "name = 1" the length of
                // name must still be known when the equals sign arrives.
                m_uPartLen = m_uBareLen;
            } else if (c == '.' && m_bAfterPart) {
                // A dot counts as a joint only after a part. The flags now say that the next word
                // or string continues the chain, with or without blanks around the dot, so "a . b"
                // is two parts as "a.b" is.
                CheckKeyPart();
                m_bAfterPart = false;
                m_bAfterDot = true;
                m_uBareLen = 0;
            } else {
                // A closing bracket ends a key only in a header such as [server]. In an array it
                // follows a value, to which the key length does not apply.
                if (c == '=' || (c == ']' && m_bHeader)) {
                    CheckKeyPart();
                }
                EndChain();
                // Read before it is cleared: whether a value was due is what tells an array's
                // bracket from a header's further down.
                const bool bValueHere = m_bExpectValue;
                m_bExpectValue = false;
                if (c == '=') {
                    m_bExpectValue = true;
                } else if (c == ',') {
                    // After a comma an array goes on with a value, but an inline table with a key,
                    // which has to be read as a part of a chain.
                    m_bExpectValue = !m_vecOpen.empty() && m_vecOpen.back() == OPEN_ARRAY;
                } else if (c == '[' || c == '{') {
                    // The depth test keeps a nested array at the start of a line, inside a
                    // multi-line array, from being taken for a header. For [[dvr]] the first
                    // bracket sets the flag, and it stays set until the second closing bracket
                    // brings the depth to 0.
                    if (c == '[' && bLineStart && m_uDepth == 0) {
                        m_bHeader = true;
                    }
                    // Counted before the test, so exactly kMaxConfigNesting open brackets pass and
                    // the next one is refused. The two brackets of [[dvr]] count as two levels.
                    if (++m_uDepth > kMaxConfigNesting) {
                        Refuse("nested deeper than " + std::to_string(kMaxConfigNesting) +
                               " levels of arrays and tables");
                    }
                    if (c == '{') {
                        m_vecOpen.push_back(OPEN_TABLE);  // keys follow
                    } else if (bValueHere) {
                        m_vecOpen.push_back(OPEN_ARRAY);  // values follow
                        m_bExpectValue = true;
                    } else {
                        m_vecOpen.push_back(OPEN_HEADER);
                    }
                } else if ((c == ']' || c == '}') && m_uDepth > 0) {
                    // A closing bracket with nothing open does not get here, so the unsigned depth
                    // cannot wrap; the parser is left to report it. The kind of bracket is not
                    // matched either, as depth is all this scan has to bound.
                    if (--m_uDepth == 0) {
                        m_bHeader = false;
                    }
                    if (!m_vecOpen.empty()) {
                        m_vecOpen.pop_back();
                    }
                }
            }
        }
    }

private:
    static bool IsBare(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }

    // Where the parser ends a bare value.
    static bool IsValueEnd(char c)
    {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
    }

    // The field stays empty because the scan does not know which table it is in; the line it has
    // reached has to do.
    [[noreturn]] void Refuse(const std::string& strWhy) const { throw TConfigError{m_uLine, "", strWhy}; }

    // A bare word or a string: the first of a chain, or the next after a dot.
    void Part(size_t uLen)
    {
        // A part straight after a dot adds one, any other starts again at 1: "a.b.c" counts 1, 2,
        // 3. The test below runs as parts arrive, so a key is refused at the first part too many,
        // before the parser recurses over it.
        m_uParts = m_bAfterDot ? m_uParts + 1 : 1;
        m_bAfterDot = false;
        m_bAfterPart = true;
        m_uPartLen = uLen;
        if (m_uParts > kMaxConfigKeyParts) {
            Refuse("a key or table name of more than " + std::to_string(kMaxConfigKeyParts) + " dotted parts");
        }
    }

    // The part before a dot, an equals sign or the end of a header is a key.
    void CheckKeyPart() const
    {
        if (m_bAfterPart && m_uPartLen > kMaxConfigKeyLength) {
            Refuse("a key longer than " + std::to_string(kMaxConfigKeyLength) + " bytes");
        }
    }

    // m_uPartLen may keep its old value, since CheckKeyPart looks at it only while m_bAfterPart is
    // set.
    void EndChain()
    {
        m_uParts = 0;
        m_bAfterDot = false;
        m_bAfterPart = false;
        m_uBareLen = 0;
    }

    // From the opening quote at i to its closing quote (the index returned);
    // an unterminated single-line string ends before its line's end, and the
    // parser reports it. m_uStringLen is its length.
    size_t SkipString(size_t i)
    {
        const char q = m_str[i];
        const size_t n = m_str.size();
        // Three equal quotes open a multi-line string. An empty string "" followed by something
        // else fails the third test, is read as a single-line string and closes at once with
        // length 0.
        const bool bTriple = i + 2 < n && m_str[i + 1] == q && m_str[i + 2] == q;
        const size_t uStart = i;
        size_t j = i + (bTriple ? 3 : 1);
        for (; j < n; ++j) {
            const char c = m_str[j];
            if (c == '\n') {
                if (!bTriple) {
                    break;
                }
                // Line ends inside a multi-line string must be counted here, because Run does not
                // see these bytes; later messages would otherwise name too low a line.
                ++m_uLine;
            } else if (c == '\\' && q == '"' && j + 1 < n) {
                // The byte after a backslash is stepped over unseen, so an escaped quote does not
                // end the string. When that byte is a newline, as with TOML's line-ending
                // backslash, it still has to count as a line. Single-quoted strings have no
                // escapes, hence the test on q.
                if (m_str[j + 1] == '\n') {
                    ++m_uLine;
                }
                ++j;
            } else if (c == q) {
                if (!bTriple) {
                    // The bytes between the quotes: for "abc" opening at 0 the closing quote is at
                    // 4, which gives 3.
                    m_uStringLen = j - uStart - 1;
                    return j;
                }
                if (j + 2 < n && m_str[j + 1] == q && m_str[j + 2] == q) {
                    j += 2;
                    while (j + 1 < n && m_str[j + 1] == q) {  // up to two quotes may end the text
                        ++j;
                    }
                    m_uStringLen = j - uStart;
                    return j;
                }
            }
        }
        m_uStringLen = j - uStart;
        // Reached when no closing quote was found. The last byte before the newline or the end of
        // the text is returned, so that Run meets the newline itself and counts it.
        return j > i + 1 ? j - 1 : i;
    }

    // A reference, not a copy: the text must outlive the scan. Parse runs the scan within a single
    // statement, while its own text is alive.
    const std::string& m_str;
    uint32_t m_uLine = 1;
    // True until the first byte of the line that is not a blank.
    bool m_bLineStart = true;
    bool m_bHeader = false;    // inside [table] or [[array]] at the start of a line
    size_t m_uDepth = 0;       // open [ and {
    size_t m_uParts = 0;       // parts of the dotted chain read so far
    bool m_bAfterDot = false;  // the last token was a dot after a part
    bool m_bAfterPart = false; // the last token was a part
    size_t m_uPartLen = 0;     // the length of that part
    size_t m_uBareLen = 0;     // bytes of the bare word being read; 0 outside one
    size_t m_uStringLen = 0;   // the length of the last string
    // What each open [ or { is, innermost last (bounded by kMaxConfigNesting).
    enum EOpen : char { OPEN_HEADER, OPEN_ARRAY, OPEN_TABLE };
    std::vector<EOpen> m_vecOpen;
    bool m_bExpectValue = false;  // after '=', or where an array's next element goes
};

// Reads one table: every key it has must be one the reader asks for (checked
// by Finish), so that a misspelt key is an error instead of a silent default.
class CTableReader {
public:
    // Keeps a reference to the table, so the parsed tree must stay alive while the reader is used.
    // strPath is the name that messages put in front of every key, empty for the root.
    CTableReader(const toml::table& tTable, std::string strPath) : m_tTable(tTable), m_strPath(std::move(strPath)) {}

    std::string Field(const std::string& strKey) const { return m_strPath.empty() ? strKey : m_strPath + "." + strKey; }
    const toml::source_region& Source() const { return m_tTable.source(); }

    // Marks the key as known even when the table does not have it; Finish goes by these marks. It
    // may be called again for the same key, which the readers do to find the line for a message.
    const toml::node* Get(const std::string& strKey)
    {
        m_setUsed.insert(strKey);
        return m_tTable.get(strKey);
    }

    // Does not mark the key. A key that is looked at through Has alone is still reported by Finish
    // as unknown, so a reader has to follow up with Get or a typed method.
    bool Has(const std::string& strKey) const { return m_tTable.contains(strKey); }

    // bRequired asks for the key, not for text in it: an empty string passes here, and a caller
    // that cannot use one has to check further, as ReadDvr does with CheckText for id.
    std::string String(const std::string& strKey, const std::string& strDefault, bool bRequired = false)
    {
        const toml::node* ptNode = Get(strKey);
        if (ptNode == nullptr) {
            if (bRequired) {
                Fail(Source(), Field(strKey), "missing");
            }
            return strDefault;
        }
        if (!ptNode->is_string()) {
            Fail(ptNode->source(), Field(strKey), "must be a string");
        }
        return *ptNode->value<std::string>();
    }

    // Both bounds are inclusive and apply to a number from the file; the default is returned
    // untested. Callers rely on the bounds when they cast the result to a narrower type, such as 0
    // to 65535 for a uint16_t port, so the bounds must fit the target.
    int64_t Integer(const std::string& strKey, int64_t iDefault, int64_t iMin, int64_t iMax, bool bRequired = false)
    {
        const toml::node* ptNode = Get(strKey);
        if (ptNode == nullptr) {
            if (bRequired) {
                Fail(Source(), Field(strKey), "missing");
            }
            return iDefault;
        }
        if (!ptNode->is_integer()) {
            Fail(ptNode->source(), Field(strKey), "must be an integer");
        }
        const int64_t iValue = *ptNode->value<int64_t>();
        if (iValue < iMin || iValue > iMax) {
            Fail(ptNode->source(), Field(strKey),
                 "must be " + std::to_string(iMin) + " to " + std::to_string(iMax) + ", not " + std::to_string(iValue));
        }
        return iValue;
    }

    bool Bool(const std::string& strKey, bool bDefault)
    {
        const toml::node* ptNode = Get(strKey);
        if (ptNode == nullptr) {
            return bDefault;
        }
        // No conversion takes place: 1 or "true" in quotes is an error, not true.
        if (!ptNode->is_boolean()) {
            Fail(ptNode->source(), Field(strKey), "must be true or false");
        }
        return *ptNode->value<bool>();
    }

    // nullptr means that the table is absent, which callers treat differently from a table that is
    // there but empty. For some tables, such as [tls], presence alone switches the feature on.
    const toml::table* Table(const std::string& strKey)
    {
        const toml::node* ptNode = Get(strKey);
        if (ptNode == nullptr) {
            return nullptr;
        }
        if (!ptNode->is_table()) {
            Fail(ptNode->source(), Field(strKey), "must be a table");
        }
        return ptNode->as_table();
    }

    // An array of tables ([[key]]); an empty vector when absent.
    std::vector<const toml::table*> Tables(const std::string& strKey)
    {
        std::vector<const toml::table*> vec;
        const toml::node* ptNode = Get(strKey);
        if (ptNode == nullptr) {
            return vec;
        }
        const toml::array* ptArray = ptNode->as_array();
        if (ptArray == nullptr) {
            Fail(ptNode->source(), Field(strKey), "must be an array of tables ([[" + strKey + "]])");
        }
        // An empty array gives an empty vector, the same as an absent key. Mixed arrays are
        // refused at the first element that is not a table, with the line of that element.
        for (const toml::node& tElem : *ptArray) {
            if (!tElem.is_table()) {
                Fail(tElem.source(), Field(strKey), "must be an array of tables ([[" + strKey + "]])");
            }
            vec.push_back(tElem.as_table());
        }
        return vec;
    }

    // Every key of the table was read.
    void Finish() const
    {
        // Has to come after the last read, since a key that is asked for later would be reported
        // as unknown. It covers this table alone; nested tables have readers with a Finish of
        // their own.
        for (auto&& tEntry : m_tTable) {
            const std::string strKey(tEntry.first.str());
            if (m_setUsed.count(strKey) == 0) {
                Fail(tEntry.first.source(), Field(Quoted(strKey)), "unknown key");
            }
        }
    }

private:
    const toml::table& m_tTable;
    std::string m_strPath;
    // The keys asked for so far, present or not.
    std::set<std::string> m_setUsed;
};

// Names and captions travel in XML attributes and fixed-size fields: no
// control characters, bounded length.
void CheckText(const toml::source_region& tSource, const std::string& strField, const std::string& strText,
               size_t uMax, bool bAllowEmpty)
{
    if (!bAllowEmpty && strText.empty()) {
        Fail(tSource, strField, "must not be empty");
    }
    if (strText.size() > uMax) {
        Fail(tSource, strField, "longer than " + std::to_string(uMax) + " bytes");
    }
    // Through unsigned char, as a plain char may be signed: the bytes of UTF-8 text would then be
    // negative and fall under 0x20. This way they pass, and 0x00 to 0x1F and 0x7F are refused.
    for (unsigned char c : strText) {
        if (c < 0x20 || c == 0x7F) {
            Fail(tSource, strField, "contains a control character");
        }
    }
}

// An empty path stays empty, so a setting that was left out does not turn into the folder itself.
// An absolute path is kept as written.
std::string JoinPath(const std::string& strBase, const std::string& strPath)
{
    if (strPath.empty() || strPath[0] == '/' || strBase.empty()) {
        return strPath;
    }
    return strBase + "/" + strPath;
}

// Takes an integer, one of the names below in any letter case, or "#RRGGBB". False leaves *puRgb
// as it was, and the caller, which knows the field, makes the message.
bool ParseColour(const toml::node& tNode, uint32_t* puRgb)
{
    if (tNode.is_integer()) {
        const int64_t i = *tNode.value<int64_t>();
        if (i < 0 || i > 0xFFFFFF) {
            return false;
        }
        *puRgb = static_cast<uint32_t>(i);
        return true;
    }
    if (!tNode.is_string()) {
        return false;
    }
    const std::string str = *tNode.value<std::string>();
    static const struct {
        const char* szName;
        uint32_t uRgb;
    } kNamed[] = {{"red", 0xFF0000},   {"green", 0x00FF00}, {"blue", 0x0000FF},   {"yellow", 0xFFFF00},
                  {"white", 0xFFFFFF}, {"black", 0x000000}, {"cyan", 0x00FFFF},   {"magenta", 0xFF00FF},
                  {"grey", 0x808080},  {"gray", 0x808080}};
    for (const auto& tNamed : kNamed) {
        if (strcasecmp(str.c_str(), tNamed.szName) == 0) {
            *puRgb = tNamed.uRgb;
            return true;
        }
    }
    // Exactly a hash sign and six digits; the short form "#F80" is refused. The loop below relies
    // on this length when it reads str[1] to str[6].
    if (str.size() != 7 || str[0] != '#') {
        return false;
    }
    uint32_t uValue = 0;
    for (size_t i = 1; i < 7; ++i) {
        const char c = str[i];
        uint32_t uDigit;
        if (c >= '0' && c <= '9') {
            uDigit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            uDigit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            uDigit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        // Each digit moves the earlier ones up by four bits: "#FF8000" grows from 0xF over 0xFF
        // and 0xFF8 to 0xFF8000. Six digits fill 24 bits, so nothing is shifted out.
        uValue = (uValue << 4) | uDigit;
    }
    *puRgb = uValue;
    return true;
}

// The kind is read first and decides which other keys are asked for. Finish then refuses the keys
// of the other kinds: loop in a "url" source is an unknown key, not a setting without effect.
TSourceConfig ReadSource(const toml::table& tTable, const std::string& strPath, const std::string& strBaseDir)
{
    CTableReader tRead(tTable, strPath);
    TSourceConfig tSource;
    tSource.strKind = tRead.String("kind", "", true);
    // The required read above has thrown if the key is absent, so the node exists here. Its
    // position serves the messages that concern the source as a whole.
    const toml::source_region tWhere = tRead.Get("kind")->source();
    if (tSource.strKind == "test") {
        tSource.uWidth =
            static_cast<uint32_t>(tRead.Integer("width", 704, kMinTestPictureSide, kMaxTestPictureSide));
        tSource.uHeight =
            static_cast<uint32_t>(tRead.Integer("height", 576, kMinTestPictureSide, kMaxTestPictureSide));
        if (tSource.uWidth % 2 != 0 || tSource.uHeight % 2 != 0) {
            Fail(tWhere, tRead.Field("width"), "width and height must be even");
        }
        tSource.uFrameRate = static_cast<uint32_t>(tRead.Integer("fps", 25, 1, kMaxTestFrameRate));
        // The default follows the frame rate read just before, so fps must come first: 25 frames
        // per second give 50 frames, two seconds of picture.
        tSource.uGop = static_cast<uint32_t>(tRead.Integer("gop", 2 * tSource.uFrameRate, 1, kMaxTestGop));
        tSource.uBitRate = static_cast<uint32_t>(tRead.Integer("bitrate", 0, 0, kMaxTestBitRate));
        tSource.strVideoCodec = tRead.String("codec", "h264");
        if (tSource.strVideoCodec != "h264" && tSource.strVideoCodec != "h265") {
            // Get cannot return nullptr here: an absent key would have given the default, which
            // passes the test, so a wrong value must stand in the file. The same reasoning holds
            // for the other messages that take their line from Get after a default.
            Fail(tRead.Get("codec")->source(), tRead.Field("codec"), "must be \"h264\" or \"h265\"");
        }
        tSource.strAudio = tRead.String("audio", "");
        if (!tSource.strAudio.empty() && tSource.strAudio != "g711a" && tSource.strAudio != "g711u" &&
            tSource.strAudio != "aac") {
            Fail(tRead.Get("audio")->source(), tRead.Field("audio"), "must be \"\", \"g711a\", \"g711u\" or \"aac\"");
        }
        tSource.strLabel = tRead.String("label", "");
        CheckText(tWhere, tRead.Field("label"), tSource.strLabel, kMaxLabelLength, true);
        if (const toml::node* ptQuads = tRead.Get("quadrants")) {
            const toml::array* ptArray = ptQuads->as_array();
            // The count is fixed because the colours are stored by position into auQuadrantRgb,
            // which the loop below fills from index 0 to 3.
            if (ptArray == nullptr || ptArray->size() != 4) {
                Fail(ptQuads->source(), tRead.Field("quadrants"),
                     "must be 4 colours (top left, top right, bottom left, bottom right)");
            }
            for (size_t i = 0; i < 4; ++i) {
                if (!ParseColour(*ptArray->get(i), &tSource.auQuadrantRgb[i])) {
                    Fail(ptArray->get(i)->source(), tRead.Field("quadrants"),
                         "a colour is \"#RRGGBB\", a name (red, green, ...) or 0xRRGGBB");
                }
            }
        }
    } else if (tSource.strKind == "file") {
        // Joined before the check, so the length limit applies to the full path with the folder in
        // front, and a path given as "" is still empty and is refused.
        tSource.strPath = JoinPath(strBaseDir, tRead.String("path", "", true));
        CheckText(tWhere, tRead.Field("path"), tSource.strPath, kMaxSourcePathLength, false);
        tSource.bLoop = tRead.Bool("loop", true);
    } else if (tSource.strKind == "url") {
        tSource.strUrl = tRead.String("url", "", true);
        CheckText(tWhere, tRead.Field("url"), tSource.strUrl, kMaxSourcePathLength, false);
        // Network sources only: a local path is a "file" source.
        static const char* const kSchemes[] = {"rtsp://", "rtsps://", "rtmp://", "rtmps://", "http://",
                                               "https://", "srt://",  "udp://",  "rtp://"};
        bool bKnown = false;
        for (const char* szScheme : kSchemes) {
            if (tSource.strUrl.compare(0, strlen(szScheme), szScheme) == 0) {
                bKnown = true;
            }
        }
        if (!bKnown) {
            Fail(tRead.Get("url")->source(), tRead.Field("url"),
                 "must start with rtsp://, rtsps://, rtmp://, rtmps://, http://, https://, srt://, udp:// or rtp://");
        }
        tSource.uStallTimeoutMs =
            static_cast<uint32_t>(tRead.Integer("stall_timeout_ms", 5000, kMinStallTimeoutMs, kMaxStallTimeoutMs));
        tSource.uReopenMinMs =
            static_cast<uint32_t>(tRead.Integer("reopen_min_ms", 500, kMinReopenMs, kMaxReopenMinMs));
        // The lower bound is the value just read, so the two must be read in this order. With
        // reopen_min_ms at 2000, a reopen_max_ms of 1000 is refused, and the longest wait cannot
        // be below the shortest.
        tSource.uReopenMaxMs =
            static_cast<uint32_t>(tRead.Integer("reopen_max_ms", 30000, tSource.uReopenMinMs, kMaxReopenMaxMs));
    } else if (tSource.strKind != "idle") {  // "idle": no frames (placement tests at scale)
        Fail(tWhere, tRead.Field("kind"), "must be \"test\", \"file\", \"url\" or \"idle\"");
    }
    tRead.Finish();
    return tSource;
}

// *pbDefault tells whether the file leaves the key out, not which value it has: a file that spells
// out the default value counts as having set it.
uint32_t ReadKey(CTableReader& tRead, bool* pbDefault)
{
    const toml::node* ptNode = tRead.Get("key");
    *pbDefault = ptNode == nullptr;
    if (ptNode == nullptr) {
        return Proto::kDefaultChallengeKey;
    }
    // Not echoed in the message: the key is a secret.
    if (!ptNode->is_integer() || *ptNode->value<int64_t>() < 0 || *ptNode->value<int64_t>() > 0xFFFFFFFFll) {
        Fail(ptNode->source(), tRead.Field("key"), "must be an integer from 0 to 0xFFFFFFFF");
    }
    return static_cast<uint32_t>(*ptNode->value<int64_t>());
}

// Read twice for a relay of a site: from [server] with login as the default, then from [site] with
// the server's role as the default. A role in [site] therefore wins, and one left out there
// changes nothing.
ERole ReadRole(CTableReader& tRead, ERole eDefault)
{
    if (!tRead.Has("role")) {
        tRead.Get("role");
        return eDefault;
    }
    const std::string strRole = tRead.String("role", "");
    if (strRole == "login") {
        return ROLE_LOGIN;
    }
    if (strRole == "stream") {
        return ROLE_STREAM;
    }
    if (strRole != "mixed") {
        Fail(tRead.Get("role")->source(), tRead.Field("role"), "must be \"login\", \"stream\" or \"mixed\"");
    }
    return ROLE_MIXED;
}

void ReadServer(CTableReader& tRead, TRelayConfig& tConfig)
{
    const std::string strListen = tRead.String("listen", "0.0.0.0:9000");
    if (!ParseHostPort(strListen, tConfig.strListenHost, tConfig.wListenPort)) {
        Fail(tRead.Get("listen")->source(), tRead.Field("listen"), "must be HOST:PORT");
    }
    const std::string strStatus = tRead.String("status_listen", "");
    // An empty text is not parsed, so host and port keep what TRelayConfig starts with.
    // ParseHostPort writes them only when it succeeds.
    if (!strStatus.empty() && !ParseHostPort(strStatus, tConfig.strStatusHost, tConfig.wStatusPort)) {
        Fail(tRead.Get("status_listen")->source(), tRead.Field("status_listen"), "must be HOST:PORT or empty");
    }
    tConfig.eRole = ReadRole(tRead, ROLE_LOGIN);
    tConfig.bPlain = tRead.Bool("plain", true);
    tConfig.uKey = ReadKey(tRead, &tConfig.bKeyIsDefault);
    tConfig.uThreads = static_cast<unsigned>(tRead.Integer("threads", 0, 0, kMaxIoThreads));
    const std::string strLevel = tRead.String("log_level", "info");
    if (!ParseLogLevel(strLevel, &tConfig.eLogLevel)) {
        Fail(tRead.Get("log_level")->source(), tRead.Field("log_level"),
             "must be \"debug\", \"info\", \"warn\", \"error\" or \"off\"");
    }
    tRead.Finish();
}

// A path of the configuration: relative ones are taken from its folder.
std::string ConfigPath(const std::string& strPath, const std::string& strBaseDir)
{
    if (strPath.empty() || strPath[0] == '/') {
        return strPath;
    }
    return strBaseDir + "/" + strPath;
}

void ReadTls(CTableReader& tRead, const std::string& strBaseDir, TTlsConfig& tTls)
{
    // The table being there is the switch; it has no key of its own for that. Parse looks at this
    // flag when plain, status, web and site settings depend on TLS.
    tTls.bEnabled = true;
    const std::string strListen = tRead.String("listen", "", true);
    if (!ParseHostPort(strListen, tTls.strListenHost, tTls.wListenPort)) {
        Fail(tRead.Get("listen")->source(), tRead.Field("listen"), "must be HOST:PORT");
    }
    tTls.strCertFile = ConfigPath(tRead.String("cert", "", true), strBaseDir);
    tTls.strKeyFile = ConfigPath(tRead.String("key", "", true), strBaseDir);
    struct stat tStat;
    // Tests that the path leads to a regular file, through links if need be. Nothing is opened
    // here.
    if (::stat(tTls.strCertFile.c_str(), &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
        Fail(tRead.Get("cert")->source(), tRead.Field("cert"), "\"" + Printable(tTls.strCertFile) + "\" cannot be read");
    }
    // Overwrites tStat with the data of the key file. The permission test below reads
    // tStat.st_mode, so this call has to stay the last one before it.
    if (::stat(tTls.strKeyFile.c_str(), &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
        Fail(tRead.Get("key")->source(), tRead.Field("key"), "\"" + Printable(tTls.strKeyFile) + "\" cannot be read");
    }
    // The private key is the relay's identity: a key that others may read
    // could already be someone else's.
    if ((tStat.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        Fail(tRead.Get("key")->source(), tRead.Field("key"),
             "\"" + Printable(tTls.strKeyFile) + "\" may be read or written by others (chmod o-rw it)");
    }
    // Made by the relay when missing; read (and checked) when the TLS
    // context is made, at start and on SIGHUP.
    if (tRead.Get("ticket_keys") != nullptr) {
        tTls.strTicketKeysFile = ConfigPath(tRead.String("ticket_keys", "", true), strBaseDir);
        // A failing stat is accepted, unlike for the certificate and the key, because this file
        // may not exist yet. One that does exist must be a regular file without read or write
        // permission for others.
        if (::stat(tTls.strTicketKeysFile.c_str(), &tStat) == 0 &&
            (!S_ISREG(tStat.st_mode) || (tStat.st_mode & (S_IROTH | S_IWOTH)) != 0)) {
            Fail(tRead.Get("ticket_keys")->source(), tRead.Field("ticket_keys"),
                 "\"" + Printable(tTls.strTicketKeysFile) +
                     (S_ISREG(tStat.st_mode) ? "\" may be read or written by others (chmod o-rw it)"
                                             : "\" is not a regular file"));
        }
    }
    tRead.Finish();
}

// Absent keys take the kDefault constants. A number out of range stops the loading with a message
// instead of being moved to the nearest bound, so what the file says is what is in force.
void ReadLimits(CTableReader& tRead, TLimitsConfig& tLimits)
{
    tLimits.uMaxSessions =
        static_cast<uint32_t>(tRead.Integer("max_sessions", kDefaultMaxSessions, 1, kMaxMaxSessions));
    tLimits.uLoginTimeoutMs = static_cast<uint32_t>(
        tRead.Integer("login_timeout_ms", kDefaultLoginTimeoutMs, kMinLoginTimeoutMs, kMaxLoginTimeoutMs));
    tLimits.uWriteStallMs = static_cast<uint32_t>(
        tRead.Integer("write_stall_ms", kDefaultWriteStallMs, kMinWriteStallMs, kMaxWriteStallMs));
    tLimits.uClientQueueBytes = static_cast<size_t>(
        tRead.Integer("client_queue_bytes", static_cast<int64_t>(kDefaultClientQueueBytes),
                      static_cast<int64_t>(kMinClientQueueBytes), static_cast<int64_t>(kMaxClientQueueBytes)));
    tLimits.uClientQueuePackets = static_cast<uint32_t>(tRead.Integer(
        "client_queue_packets", kDefaultClientQueuePackets, kMinClientQueuePackets, kMaxClientQueuePackets));
    tLimits.uSocketSendBuffer =
        static_cast<uint32_t>(tRead.Integer("socket_send_buffer", kDefaultSocketSendBuffer, 0, kMaxSocketSendBuffer));
    tLimits.uLoginFailures =
        static_cast<uint32_t>(tRead.Integer("login_failures", kDefaultLoginFailures, 1, kMaxLoginFailures));
    tLimits.uLoginFailureWindowS = static_cast<uint32_t>(
        tRead.Integer("login_failure_window_s", kDefaultLoginFailureWindowS, 1, kMaxLoginWindowS));
    tLimits.uLoginBlockS =
        static_cast<uint32_t>(tRead.Integer("login_block_s", kDefaultLoginBlockS, 1, kMaxLoginWindowS));
    tLimits.uMaxPendingLogins = static_cast<uint32_t>(
        tRead.Integer("max_pending_logins", kDefaultMaxPendingLogins, 1, kMaxMaxPendingLogins));
    tLimits.uHashThreads = static_cast<uint32_t>(tRead.Integer("hash_threads", 0, 0, kMaxHashThreads));
    tLimits.uMaxUnauthenticated = static_cast<uint32_t>(
        tRead.Integer("max_unauthenticated", kDefaultMaxUnauthenticated, 1, kMaxMaxSessions));
    tLimits.uMaxUnauthenticatedPerAddress = static_cast<uint32_t>(tRead.Integer(
        "max_unauthenticated_per_address", kDefaultMaxUnauthenticatedPerAddress, 1, kMaxMaxSessions));
    tRead.Finish();
}

// Looks at the beginning only; the rest of the text is not examined. The counts 10 and 9 include
// both dollar signs, and the closing one keeps the two names apart.
bool LooksLikePasswordHash(const std::string& str)
{
    return str.compare(0, 10, "$argon2id$") == 0 || str.compare(0, 9, "$argon2i$") == 0;
}

void ReadAccount(CTableReader& tRead, TAccountConfig& tAccount)
{
    tAccount.strUser = tRead.String("user", "", true);
    CheckText(tRead.Source(), tRead.Field("user"), tAccount.strUser, Proto::kUserMax, false);
    // Without this test Finish would report password as an unknown key. It comes before
    // password_hash is read, so a file with a plain password gets this explanation whether or not
    // a hash is there too.
    if (tRead.Has("password")) {
        Fail(tRead.Get("password")->source(), tRead.Field("password"),
             "passwords are stored as hashes: make one with \"kavra-relay hash-password\" and set password_hash");
    }
    tAccount.strPasswordHash = tRead.String("password_hash", "", true);
    if (!LooksLikePasswordHash(tAccount.strPasswordHash) || tAccount.strPasswordHash.size() > kMaxPasswordHashLength) {
        Fail(tRead.Get("password_hash")->source(), tRead.Field("password_hash"),
             "is not a hash made by \"kavra-relay hash-password\"");
    }
    // The list has to be written out: leaving it away is an error rather than access to all or to
    // none. An empty array is accepted, and Grants then refuses every DVR to the account.
    const toml::node* ptDvrs = tRead.Get("dvrs");
    if (ptDvrs == nullptr) {
        Fail(tRead.Source(), tRead.Field("dvrs"), "missing (the DVRs this account sees; [\"*\"] for all)");
    }
    const toml::array* ptArray = ptDvrs->as_array();
    if (ptArray == nullptr) {
        Fail(ptDvrs->source(), tRead.Field("dvrs"), "must be an array of DVR identifiers");
    }
    for (const toml::node& tElem : *ptArray) {
        if (!tElem.is_string()) {
            Fail(tElem.source(), tRead.Field("dvrs"), "must be an array of DVR identifiers");
        }
        const std::string strId = *tElem.value<std::string>();
        if (strId == "*") {
            // The star may stand beside identifiers. Grants then says yes before it looks at the
            // list, but Parse still checks that the identifiers exist.
            tAccount.bAllDvrs = true;
        } else {
            tAccount.vecDvrs.push_back(strId);
        }
    }
    tRead.Finish();
}

void ReadDvr(CTableReader& tRead, const std::string& strBaseDir, TDvrConfig& tDvr)
{
    tDvr.strId = tRead.String("id", "", true);
    CheckText(tRead.Source(), tRead.Field("id"), tDvr.strId, kMaxIdLength, false);
    const std::string strForm = tRead.String("form", "encoder");
    if (strForm == "encoder") {
        tDvr.eForm = FORM_ENCODER;
    } else if (strForm == "index") {
        tDvr.eForm = FORM_INDEX;
    } else {
        Fail(tRead.Get("form")->source(), tRead.Field("form"), "must be \"encoder\" or \"index\"");
    }
    // The default of 0 is not used, as the key is required; 0 itself is a valid number.
    tDvr.uNumber = static_cast<uint32_t>(tRead.Integer("number", 0, 0, kMaxDeviceNumber, true));
    tDvr.bMobile = tRead.Bool("mobile", true);
    tDvr.strStreamAddr = tRead.String("stream_addr", "");
    CheckText(tRead.Source(), tRead.Field("stream_addr"), tDvr.strStreamAddr, kMaxStreamAddrLength, true);
    tDvr.wStreamPort = static_cast<uint16_t>(tRead.Integer("stream_port", 0, 0, 65535));
    const std::string strStreamTls = tRead.String("stream_tls", "");
    if (!strStreamTls.empty()) {
        // A TLS address belongs to a stream relay, so it makes no sense without that relay's plain
        // address. The host is held to the same length as stream_addr, which CheckText has limited
        // above.
        if (tDvr.strStreamAddr.empty()) {
            Fail(tRead.Get("stream_tls")->source(), tRead.Field("stream_tls"), "needs stream_addr");
        }
        if (!ParseHostPort(strStreamTls, tDvr.strStreamTlsAddr, tDvr.wStreamTlsPort) ||
            tDvr.strStreamTlsAddr.size() > kMaxStreamAddrLength) {
            Fail(tRead.Get("stream_tls")->source(), tRead.Field("stream_tls"), "must be HOST:PORT");
        }
    }
    tDvr.bWebTranscode = false;
    const std::string strTranscode = tRead.String("web_transcode", "");
    if (strTranscode == "h264") {
        tDvr.bWebTranscode = true;
    } else if (!strTranscode.empty()) {
        Fail(tRead.Get("web_transcode")->source(), tRead.Field("web_transcode"), "must be \"h264\" or empty");
    }
    if (!tDvr.strStreamAddr.empty()) {
        if (tDvr.eForm != FORM_ENCODER) {
            Fail(tRead.Get("stream_addr")->source(), tRead.Field("stream_addr"),
                 "only a DVR of form \"encoder\" can name a stream relay");
        }
        // The port may be absent, so there may be no node to take a line from; the message points
        // to the DVR's table instead. A port written as 0 is treated as missing.
        if (tDvr.wStreamPort == 0) {
            Fail(tRead.Source(), tRead.Field("stream_port"), "missing (stream_addr needs a port)");
        }
    }
    // Numbers must differ within this DVR. The set is made anew for the next one, so two DVRs may
    // both have a channel 0.
    std::set<uint32_t> setNumbers;
    const std::vector<const toml::table*> vecChannels = tRead.Tables("channel");
    if (vecChannels.empty()) {
        Fail(tRead.Source(), tRead.Field("channel"), "a DVR needs at least one [[dvr.channel]]");
    }
    for (size_t i = 0; i < vecChannels.size(); ++i) {
        // Extends the path, so that messages from the channel and its sources read
        // dvr[0].channel[1].main and so on.
        CTableReader tChan(*vecChannels[i], tRead.Field("channel[" + std::to_string(i) + "]"));
        TChannelConfig tChannel;
        tChannel.uNumber = static_cast<uint32_t>(tChan.Integer("number", 0, 0, kMaxChannelNumber, true));
        if (!setNumbers.insert(tChannel.uNumber).second) {
            Fail(tChan.Get("number")->source(), tChan.Field("number"), "another channel of this DVR has it");
        }
        tChannel.strCaption = tChan.String("caption", "");
        CheckText(tChan.Source(), tChan.Field("caption"), tChannel.strCaption, kMaxCaptionLength, true);
        tChannel.bEnabled = tChan.Bool("enabled", true);
        if (const toml::table* ptMain = tChan.Table("main")) {
            tChannel.bHasMain = true;
            tChannel.tMain = ReadSource(*ptMain, tChan.Field("main"), strBaseDir);
        }
        if (const toml::table* ptSub = tChan.Table("sub")) {
            tChannel.bHasSub = true;
            tChannel.tSub = ReadSource(*ptSub, tChan.Field("sub"), strBaseDir);
        }
        // A main source is needed only where this relay reads the channel itself. A disabled
        // channel, or one of a DVR served elsewhere, may do without, and sub is optional in all
        // cases.
        if (tDvr.ServedHere() && tChannel.bEnabled && !tChannel.bHasMain) {
            Fail(tChan.Source(), tChan.Field("main"), "missing (the channel's main source)");
        }
        tChan.Finish();
        tDvr.vecChannels.push_back(tChannel);
    }
    tRead.Finish();
}

void ReadSite(CTableReader& tRead, const std::string& strBaseDir, TRelayConfig& tConfig)
{
    TSiteConfig& tSite = tConfig.tSite;
    tSite.bEnabled = true;
    const toml::node* ptEtcd = tRead.Get("etcd");
    // Kept null for an absent key as well as for one that is no array; the two tests below tell
    // them apart, so that each gets its own message.
    const toml::array* ptArray = ptEtcd != nullptr ? ptEtcd->as_array() : nullptr;
    if (ptEtcd == nullptr) {
        Fail(tRead.Source(), tRead.Field("etcd"), "missing (the etcd members: [\"https://HOST:PORT\", ...])");
    }
    if (ptArray == nullptr || ptArray->empty() || ptArray->size() > kMaxSiteEndpoints) {
        Fail(ptEtcd->source(), tRead.Field("etcd"),
             "must be 1 to " + std::to_string(kMaxSiteEndpoints) + " URLs \"http://HOST:PORT\" or \"https://HOST:PORT\"");
    }
    for (const toml::node& tElem : *ptArray) {
        std::string strHost;
        uint16_t wPort = 0;
        // An element that is not a string becomes an empty one, which fails the prefix test below
        // and gets the same message as a bad URL.
        const std::string strUrl = tElem.is_string() ? *tElem.value<std::string>() : std::string();
        const bool bTls = strUrl.compare(0, 8, "https://") == 0;
        const size_t uSkip = bTls ? 8 : 7;
        if ((!bTls && strUrl.compare(0, 7, "http://") != 0) || !ParseHostPort(strUrl.substr(uSkip), strHost, wPort) ||
            wPort == 0) {
            Fail(tElem.source(), tRead.Field("etcd"), "an etcd member is \"http://HOST:PORT\" or \"https://HOST:PORT\"");
        }
        // Compared with the first member only, which is enough: as all agree with it, they agree
        // with one another. bTlsSite below relies on that when it looks at the first alone.
        if (!tSite.vecEtcd.empty() && (tSite.vecEtcd.front().compare(0, 8, "https://") == 0) != bTls) {
            Fail(tElem.source(), tRead.Field("etcd"), "every etcd member is http, or every one https (never both)");
        }
        tSite.vecEtcd.push_back(strUrl);
    }
    // TLS to etcd: the files are checked here, the context made when the
    // relay joins the site.
    const bool bTlsSite = tSite.vecEtcd.front().compare(0, 8, "https://") == 0;
    // Pairs each key with the member it fills, so that the loop can treat the three files alike.
    // The pointers lead into tSite, which belongs to the configuration being built.
    struct {
        const char* szKey;
        std::string* pstrPath;
    } const aFiles[] = {{"etcd_ca", &tSite.strEtcdCa}, {"etcd_cert", &tSite.strEtcdCert}, {"etcd_key", &tSite.strEtcdKey}};
    for (const auto& tFile : aFiles) {
        const std::string strValue = tRead.String(tFile.szKey, "");
        if (strValue.empty()) {
            continue;
        }
        if (!bTlsSite) {
            Fail(tRead.Get(tFile.szKey)->source(), tRead.Field(tFile.szKey), "only for https etcd members");
        }
        *tFile.pstrPath = ConfigPath(strValue, strBaseDir);
        struct stat tStat;
        if (::stat(tFile.pstrPath->c_str(), &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
            Fail(tRead.Get(tFile.szKey)->source(), tRead.Field(tFile.szKey),
                 "\"" + Printable(*tFile.pstrPath) + "\" cannot be read");
        }
    }
    // Both or neither. The message names the one that is missing, and takes the table's line, as a
    // missing key has none.
    if (tSite.strEtcdCert.empty() != tSite.strEtcdKey.empty()) {
        Fail(tRead.Source(), tRead.Field(tSite.strEtcdCert.empty() ? "etcd_cert" : "etcd_key"),
             "missing (etcd_cert and etcd_key go together)");
    }
    struct stat tStat0;
    // The loop above has already refused a path that is no regular file. Only the bits for others
    // count: mode 0640 passes, 0644 does not.
    if (!tSite.strEtcdKey.empty() && ::stat(tSite.strEtcdKey.c_str(), &tStat0) == 0 &&
        (tStat0.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        Fail(tRead.Get("etcd_key")->source(), tRead.Field("etcd_key"),
             "\"" + Printable(tSite.strEtcdKey) + "\" may be read or written by others (chmod o-rw it)");
    }
    tSite.strName = tRead.String("name", "", true);
    CheckText(tRead.Source(), tRead.Field("name"), tSite.strName, kMaxSiteNameLength, false);
    for (char c : tSite.strName) {
        // isalnum is defined for the values of an unsigned char, and a plain char from the file
        // may be negative; hence the cast.
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
            Fail(tRead.Get("name")->source(), tRead.Field("name"), "letters, digits, '-', '_' and '.' only");
        }
    }
    // The same as server.role, for a site's files that keep it here.
    tConfig.eRole = ReadRole(tRead, tConfig.eRole);
    for (const char* szKey : {"advertise", "advertise_tls"}) {
        // A reference chosen by the key, so the assignment below writes straight into the
        // configuration. The host and port parsed afterwards serve only the check and are dropped.
        std::string& strValue = std::string(szKey) == "advertise" ? tSite.strAdvertise : tSite.strAdvertiseTls;
        strValue = tRead.String(szKey, "");
        std::string strHost;
        uint16_t wPort = 0;
        if (!strValue.empty() && (!ParseHostPort(strValue, strHost, wPort) || strHost.size() > kMaxStreamAddrLength)) {
            Fail(tRead.Get(szKey)->source(), tRead.Field(szKey), "must be HOST:PORT");
        }
    }
    // Must come after the role is settled by ReadRole above. A login relay may leave the address
    // out; a stream or mixed relay may not.
    if (tSite.strAdvertise.empty() && tConfig.eRole != ROLE_LOGIN) {
        Fail(tRead.Source(), tRead.Field("advertise"),
             "missing (the HOST:PORT clients are given for a relay that carries DVRs)");
    }
    tSite.uCapacity =
        static_cast<uint32_t>(tRead.Integer("capacity", kDefaultSiteCapacity, 1, kMaxSiteCapacity));
    tSite.strPrefix = tRead.String("prefix", "/kavra/");
    CheckText(tRead.Source(), tRead.Field("prefix"), tSite.strPrefix, kMaxSitePrefixLength, false);
    // CheckText has refused an empty prefix, without which front and back would be undefined. A
    // single slash satisfies both tests.
    if (tSite.strPrefix.front() != '/' || tSite.strPrefix.back() != '/') {
        Fail(tRead.Get("prefix")->source(), tRead.Field("prefix"), "must start and end with '/'");
    }
    tSite.uLeaseS = static_cast<uint32_t>(tRead.Integer("lease_s", kDefaultSiteLeaseS, kMinSiteLeaseS, kMaxSiteLeaseS));
    tRead.Finish();
}

void ReadWeb(CTableReader& tRead, TWebConfig& tWeb, const std::string& strBaseDir)
{
    const std::string strListen = tRead.String("listen", "");
    if (!strListen.empty() && !ParseHostPort(strListen, tWeb.strListenHost, tWeb.wListenPort)) {
        Fail(tRead.Get("listen")->source(), tRead.Field("listen"), "must be HOST:PORT or empty");
    }
    tWeb.bTls = tRead.Bool("tls", false);
    const std::string strKeyFile = tRead.String("key_file", "");
    // Tests the path as written, before the folder is put in front.
    if (strKeyFile.size() > kMaxSourcePathLength) {
        Fail(tRead.Get("key_file")->source(), tRead.Field("key_file"), "too long");
    }
    tWeb.strKeyFile = JoinPath(strBaseDir, strKeyFile);
    const std::string strFiles = tRead.String("files", "");
    if (strFiles.size() > kMaxSourcePathLength) {
        Fail(tRead.Get("files")->source(), tRead.Field("files"), "too long");
    }
    tWeb.strFiles = JoinPath(strBaseDir, strFiles);
    tWeb.uSessionHours =
        static_cast<uint32_t>(tRead.Integer("session_hours", kDefaultWebSessionHours, 1, kMaxWebSessionHours));
    tWeb.uMaxSocketsPerAddress = static_cast<uint32_t>(
        tRead.Integer("max_sockets_per_address", kDefaultWebSocketsPerAddress, 1, kMaxWebSocketsPerAddress));
    tRead.Finish();
}

// Builds the whole configuration or throws. The order carries meaning: the scan comes before the
// parser, [tls] before the tables that may ask for its certificate, DVRs before the check of the
// accounts' lists, and [site] after both accounts and DVRs, because it must refuse them. Finish on
// the root comes last.
TRelayConfigPtr Parse(const std::string& strText, const std::string& strName, const std::string& strBaseDir)
{
    // Must run before toml::parse, as it bounds how deep the parser can recurse on this text.
    CShapeScan(strText).Run();
    toml::table tRoot;
    try {
        tRoot = toml::parse(strText, strName);
    } catch (const toml::parse_error& tErr) {
        // Its text may quote the file: a short prefix of it.
        throw TConfigError{static_cast<uint32_t>(tErr.source().begin.line), "",
                           Printable(std::string(tErr.description()), kMaxConfigErrorText)};
    }
    auto ptrConfig = std::make_shared<TRelayConfig>();
    TRelayConfig& tConfig = *ptrConfig;
    CTableReader tRoots(tRoot, "");
    if (const toml::table* ptServer = tRoots.Table("server")) {
        CTableReader tRead(*ptServer, "server");
        ReadServer(tRead, tConfig);
    } else {
        // Without [server], ReadServer does not run, so what it would note about the key is set
        // here. The remaining settings keep the values TRelayConfig starts with.
        tConfig.uKey = Proto::kDefaultChallengeKey;
        tConfig.bKeyIsDefault = true;
    }
    if (const toml::table* ptTls = tRoots.Table("tls")) {
        CTableReader tRead(*ptTls, "tls");
        ReadTls(tRead, strBaseDir, tConfig.tTls);
    }
    // Can be tested only now, with both tables read.
    if (!tConfig.bPlain && !tConfig.tTls.bEnabled) {
        Fail(tRoot.source(), "server.plain", "false needs a [tls] table (the relay would listen on nothing)");
    }
    if (const toml::table* ptLimits = tRoots.Table("limits")) {
        CTableReader tRead(*ptLimits, "limits");
        ReadLimits(tRead, tConfig.tLimits);
    }
    if (const toml::table* ptStatus = tRoots.Table("status")) {
        CTableReader tRead(*ptStatus, "status");
        tConfig.bStatusTls = tRead.Bool("tls", false);
        if (tConfig.bStatusTls && !tConfig.tTls.bEnabled) {
            // The node exists: the default is false, so true can only have come from the file. The
            // same holds for web.tls below.
            Fail(ptStatus->get("tls")->source(), "status.tls",
                 "needs a [tls] table (the status endpoint serves its certificate)");
        }
        tRead.Finish();
    }
    if (const toml::table* ptWeb = tRoots.Table("web")) {
        CTableReader tRead(*ptWeb, "web");
        ReadWeb(tRead, tConfig.tWeb, strBaseDir);
        // Checked here and not in ReadWeb, which is not given the [tls] settings.
        if (tConfig.tWeb.bTls && !tConfig.tTls.bEnabled) {
            Fail(ptWeb->get("tls")->source(), "web.tls", "needs a [tls] table (the web view serves its certificate)");
        }
    }
    const std::vector<const toml::table*> vecAccounts = tRoots.Tables("account");
    std::set<std::string> setUsers;
    for (size_t i = 0; i < vecAccounts.size(); ++i) {
        CTableReader tRead(*vecAccounts[i], "account[" + std::to_string(i) + "]");
        TAccountConfig tAccount;
        ReadAccount(tRead, tAccount);
        // The SDK treats user names that differ only in letter case as one.
        std::string strLower = tAccount.strUser;
        for (char& c : strLower) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        // Names are compared in lower case, as FindAccount ignores case too: of "Admin" and
        // "admin" it would find just the first, and the second account could not be reached.
        if (!setUsers.insert(strLower).second) {
            Fail(vecAccounts[i]->source(), tRead.Field("user"), "another account has this user name");
        }
        tConfig.vecAccounts.push_back(tAccount);
    }
    const std::vector<const toml::table*> vecDvrs = tRoots.Tables("dvr");
    std::set<uint32_t> setNumbers;
    std::set<std::string> setIds;
    for (size_t i = 0; i < vecDvrs.size(); ++i) {
        CTableReader tRead(*vecDvrs[i], "dvr[" + std::to_string(i) + "]");
        TDvrConfig tDvr;
        ReadDvr(tRead, strBaseDir, tDvr);
        if (!setNumbers.insert(tDvr.uNumber).second) {
            Fail(vecDvrs[i]->source(), tRead.Field("number"), "another DVR has this number");
        }
        // Lower case for the same reason as with user names: FindDvr and Grants ignore it, so two
        // identifiers that differ in case alone would stand for one DVR.
        std::string strLower = tDvr.strId;
        for (char& c : strLower) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        if (!setIds.insert(strLower).second) {
            Fail(vecDvrs[i]->source(), tRead.Field("id"), "another DVR has this identifier");
        }
        tConfig.vecDvrs.push_back(tDvr);
    }
    // A second pass, since the accounts were read before there were DVRs to look for. It catches a
    // misspelt identifier, which would otherwise just hide a DVR from the account. The star is not
    // in these lists.
    for (size_t i = 0; i < tConfig.vecAccounts.size(); ++i) {
        for (const std::string& strId : tConfig.vecAccounts[i].vecDvrs) {
            if (tConfig.FindDvr(strId) == nullptr) {
                Fail(vecAccounts[i]->source(), "account[" + std::to_string(i) + "].dvrs",
                     "names DVR \"" + Quoted(strId) + "\", which is not configured");
            }
        }
    }
    if (const toml::table* ptSite = tRoots.Table("site")) {
        CTableReader tRead(*ptSite, "site");
        ReadSite(tRead, strBaseDir, tConfig);
        if (!tConfig.tSite.strAdvertiseTls.empty() && !tConfig.tTls.bEnabled) {
            Fail(ptSite->get("advertise_tls")->source(), "site.advertise_tls",
                 "needs a [tls] table (it is the address of this relay's TLS listener)");
        }
        // Its accounts and DVRs come from the site ("kavra-relay site load").
        if (!vecAccounts.empty() || !vecDvrs.empty()) {
            Fail(ptSite->source(), "site",
                 "a relay of a site takes its accounts and DVRs from the site: load them with \"kavra-relay site "
                 "load\" and leave them out of this file");
        }
    }
    // Finds misspelt tables too: [limit] for [limits] is an unknown key of the root.
    tRoots.Finish();
    return ptrConfig;
}

}  // namespace

// The inverse of the texts ReadRole accepts. The default branch covers ROLE_LOGIN, and also keeps
// the result from being null for a value outside the enum.
const char* RoleName(ERole eRole)
{
    switch (eRole) {
    case ROLE_STREAM:
        return "stream";
    case ROLE_MIXED:
        return "mixed";
    default:
        return "login";
    }
}

// The pointer leads into vecAccounts, so it is good only while this configuration is alive and the
// vector unchanged. nullptr means there is no such user.
const TAccountConfig* TRelayConfig::FindAccount(const std::string& strUser) const
{
    for (const TAccountConfig& tAccount : vecAccounts) {
        if (strcasecmp(tAccount.strUser.c_str(), strUser.c_str()) == 0) {
            return &tAccount;
        }
    }
    return nullptr;
}

const TDvrConfig* TRelayConfig::FindDvrByNumber(uint32_t uNumber) const
{
    for (const TDvrConfig& tDvr : vecDvrs) {
        if (tDvr.uNumber == uNumber) {
            return &tDvr;
        }
    }
    return nullptr;
}

const TDvrConfig* TRelayConfig::FindDvr(const std::string& strId) const
{
    for (const TDvrConfig& tDvr : vecDvrs) {
        if (strcasecmp(tDvr.strId.c_str(), strId.c_str()) == 0) {
            return &tDvr;
        }
    }
    return nullptr;
}

// Compares identifiers and does not look whether the DVR exists: an account with bAllDvrs gets
// true for any text.
bool TRelayConfig::Grants(const TAccountConfig& tAccount, const std::string& strDvrId) const
{
    if (tAccount.bAllDvrs) {
        return true;
    }
    for (const std::string& strId : tAccount.vecDvrs) {
        if (strcasecmp(strId.c_str(), strDvrId.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

bool ParseHostPort(const std::string& strText, std::string& strHost, uint16_t& wPort)
{
    std::string strH;
    std::string strP;
    // The bracket form carries IPv6 addresses: "[::1]:9000" gives the host ::1, without brackets,
    // and the port 9000. The closing bracket must be followed by a colon and something after it.
    if (!strText.empty() && strText[0] == '[') {
        const size_t uClose = strText.find(']');
        if (uClose == std::string::npos || uClose + 1 >= strText.size() || strText[uClose + 1] != ':') {
            return false;
        }
        strH = strText.substr(1, uClose - 1);
        strP = strText.substr(uClose + 2);
    } else {
        const size_t uColon = strText.rfind(':');
        // Without brackets there may be one colon. In "::1:9000" it would be unclear where the
        // address ends, so it is refused.
        if (uColon == std::string::npos || strText.find(':') != uColon) {
            return false;
        }
        strH = strText.substr(0, uColon);
        strP = strText.substr(uColon + 1);
    }
    // Five digits at most keep the sum below at 99999 or less, far from overflowing 32 bits, so
    // the range can be tested once after the loop.
    if (strH.empty() || strP.empty() || strP.size() > 5) {
        return false;
    }
    uint32_t uPort = 0;
    for (char c : strP) {
        // Digits only, so a sign or a blank is refused. Port 0 passes, and callers that cannot use
        // it test for it.
        if (c < '0' || c > '9') {
            return false;
        }
        uPort = uPort * 10 + static_cast<uint32_t>(c - '0');
    }
    if (uPort > 65535) {
        return false;
    }
    // Written at the very end: after a false, the caller's host and port are as they were.
    strHost = strH;
    wPort = static_cast<uint16_t>(uPort);
    return true;
}

// Turns the exceptions of the readers into a null pointer and a message in strError. On success
// strError is not touched, so it says nothing unless the result is null.
TRelayConfigPtr ParseConfigText(const std::string& strText, const std::string& strName, const std::string& strBaseDir,
                                std::string& strError)
{
    try {
        TRelayConfigPtr ptrConfig = Parse(strText, strName, strBaseDir);
        // Casting const away is allowed, as Parse made the object non-const, and nobody else holds
        // it yet. From here on it is shared as read-only.
        std::const_pointer_cast<TRelayConfig>(ptrConfig)->strFile = strName;
        return ptrConfig;
    } catch (const TConfigError& tErr) {
        strError = strName + ":" + std::to_string(tErr.uLine) + ": " +
                   (tErr.strField.empty() ? std::string() : tErr.strField + ": ") + tErr.strMessage;
    } catch (const std::exception& tErr) {
        // Any other exception, from the library or for want of memory, comes without a position,
        // so the message has no line. TConfigError does not derive from std::exception and needs
        // the handler above.
        strError = strName + ": " + tErr.what();
    }
    return TRelayConfigPtr();
}

// Kept apart from parsing: ParseConfigText accepts a text without accounts or DVRs, and
// LoadConfigFile adds this test for a file that a relay is to run with.
bool CheckServesClients(const TRelayConfig& tConfig, std::string& strError)
{
    if (tConfig.tSite.bEnabled) {
        return true;  // its accounts and DVRs come from the site
    }
    if (tConfig.vecAccounts.empty()) {
        strError = "serves nobody: no [[account]]";
        return false;
    }
    if (tConfig.vecDvrs.empty()) {
        strError = "serves nobody: no [[dvr]]";
        return false;
    }
    // Only a stream relay is held to this. A login or mixed relay whose DVRs are all carried by
    // others still has logins to answer.
    if (tConfig.eRole == ROLE_STREAM &&
        std::none_of(tConfig.vecDvrs.begin(), tConfig.vecDvrs.end(), [](const TDvrConfig& tDvr) {
            return tDvr.ServedHere();
        })) {
        strError = "serves nobody: a stream relay with no DVR read here (each names a stream_addr)";
        return false;
    }
    return true;
}

TRelayConfigPtr LoadConfigFile(const std::string& strPath, std::string& strError)
{
    // A folder opens as an empty stream: only a file is a configuration.
    struct stat tStat;
    // A failing stat is not reported here; opening the file below fails then and gives the
    // message.
    if (stat(strPath.c_str(), &tStat) == 0 && !S_ISREG(tStat.st_mode)) {
        strError = strPath + (S_ISDIR(tStat.st_mode) ? ": is a folder, not a file" : ": is not a regular file");
        return TRelayConfigPtr();
    }
    std::ifstream tIn(strPath, std::ios::binary);
    if (!tIn) {
        strError = strPath + ": cannot be read";
        return TRelayConfigPtr();
    }
    std::string strText;
    char szBuf[65536];
    // The last read usually comes up short and fails, yet leaves bytes in the buffer, which gcount
    // tells: a file of 70000 bytes arrives as 65536 and then 4464. The read after that gets none
    // and ends the loop.
    while (tIn.read(szBuf, sizeof(szBuf)) || tIn.gcount() > 0) {
        strText.append(szBuf, static_cast<size_t>(tIn.gcount()));
        // Tested inside the loop, so that a huge file is given up at most one buffer past the
        // limit instead of being read to its end.
        if (strText.size() > kMaxConfigBytes) {
            strError = strPath + ": longer than " + std::to_string(kMaxConfigBytes) + " bytes";
            return TRelayConfigPtr();
        }
    }
    // Blank text would be valid TOML without any table, so it gets a message of its own. A file
    // with nothing but comments goes on to the parser.
    if (strText.find_first_not_of(" \t\r\n") == std::string::npos) {
        strError = strPath + ": empty";
        return TRelayConfigPtr();
    }
    const size_t uSlash = strPath.rfind('/');
    // The folder that relative paths in the file are taken from: "conf/relay.toml" gives "conf",
    // and a bare file name gives the current folder.
    const std::string strBase = uSlash == std::string::npos ? std::string(".") : strPath.substr(0, uSlash);
    TRelayConfigPtr ptrConfig = ParseConfigText(strText, strPath, strBase, strError);
    // ParseConfigText has put the file name into its own messages; CheckServesClients does not
    // know it, so it is added here.
    if (ptrConfig && !CheckServesClients(*ptrConfig, strError)) {
        strError = strPath + ": " + strError;
        return TRelayConfigPtr();
    }
    return ptrConfig;
}

}  // namespace Relay
}  // namespace Kavra

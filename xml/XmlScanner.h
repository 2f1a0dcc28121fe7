#ifndef KAVRA_XML_XMLSCANNER_H
#define KAVRA_XML_XMLSCANNER_H

// Internal to the XML document: byte classes shared by the scanner, the
// navigation and the editing code.

#include <cstdint>
#include <string>

#include "xml/XmlParseSTL.h"

namespace XmlChars {

enum : uint16_t {
    SPACE = 1 << 0,         // space, tab, LF, CR
    NAME_START = 1 << 1,    // ':', 'A'-'Z', '_', every byte from 'a' (0x61) upward
    CAPTURE_STOP = 1 << 2,  // ends a name capture of the scanner: space, tab, LF, CR, '/', '>', NUL
    TAG_STOP = 1 << 3,      // needs a look inside a start tag: '>', '"', '\'', NUL
    NAME_STOP = 1 << 4,     // ends a tag name read by navigation (ScanName)
    ATTR_STOP = 1 << 5,     // ends an attribute name or other unquoted token of the attribute scan
    VALUE_STOP = 1 << 6,    // ends an unquoted attribute value: space, tab, LF, CR, '>', NUL
    TEXT_STOP = 1 << 7,     // ends character data: '<', '>', NUL
    MATCH_END = 1 << 8,     // may follow a matched name: NUL, space, '=', '/', '[', ']'
};

struct Table {
    uint16_t auClass[256];
};
extern const Table g_tTable;

inline bool Is(char ch, uint16_t uClass)
{
    return (g_tTable.auClass[static_cast<unsigned char>(ch)] & uClass) != 0;
}

}  // namespace XmlChars

// The scanner's rules applied one byte at a time, for every kind of token.
// ScanToken takes faster roads for the common tokens and falls back on this
// for the rest; both give the same tokens.
TokenKind ScanTokenBytewise(TextToken& tToken, ScanRecord& tRec);

#endif

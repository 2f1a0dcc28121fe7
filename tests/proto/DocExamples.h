/* SPDX-License-Identifier: Apache-2.0 */
// The example bytes of the format documents: every block in docs/ that opens
// with "```hex NAME" holds one example as a hex dump in the layout of
// `hexdump -C` (offset, up to 16 bytes, the characters; "*" for lines that
// repeat the one before; the total length last). Tests compare the code's
// bytes with these, so a document and the code cannot drift apart.
#ifndef KAVRA_TESTS_PROTO_DOCEXAMPLES_H
#define KAVRA_TESTS_PROTO_DOCEXAMPLES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace protodoc {

// The bytes of the example szName in docs/szDoc. A missing document or
// example, or a dump that does not parse, fails the calling test and gives an
// empty vector.
std::vector<uint8_t> Example(const std::string& strDoc, const std::string& strName);

// Parses one dump; false with a reason in *pstrError when it is malformed.
bool ParseHexDump(const std::string& strDump, std::vector<uint8_t>* pvecOut, std::string* pstrError);

}  // namespace protodoc

#endif

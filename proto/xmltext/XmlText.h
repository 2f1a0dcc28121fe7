/* SPDX-License-Identifier: Apache-2.0 */
// Text written into XML that the system produces: the device lists of the
// relay and of the device responder, and every attribute value the XML
// document writes (xml/XmlParseSTL.h).
#ifndef KAVRA_PROTO_XMLTEXT_XMLTEXT_H
#define KAVRA_PROTO_XMLTEXT_XMLTEXT_H

#include <string>

namespace Kavra {
namespace Proto {

// strText with the five characters that XML gives a meaning (< & > ' ")
// replaced by their entity references, so that it may stand as character
// data or as an attribute value in either quotes. Every other byte, also
// beyond ASCII, is kept as it is; the text is not checked.
std::string EscapeXml(const std::string& strText);

}  // namespace Proto
}  // namespace Kavra

#endif

// SPDX-License-Identifier: Apache-2.0
#include "proto/xmltext/XmlText.h"

namespace Kavra {
namespace Proto {

// Builds the escaped copy in one pass over the input, so the ampersands it inserts are not escaped
// again. Text that is already escaped gets escaped once more (&lt; turns into &amp;lt;), so a
// value goes through once.
std::string EscapeXml(const std::string& strText)
{
    std::string strOut;
    strOut.reserve(strText.size() + strText.size() / 10 + 7);
    for (char c : strText) {
        switch (c) {
        case '<':
            strOut += "&lt;";
            break;
        case '&':
            strOut += "&amp;";
            break;
        case '>':
            strOut += "&gt;";
            break;
        case '\'':
            strOut += "&apos;";
            break;
        case '"':
            strOut += "&quot;";
            break;
        default:
            strOut += c;
            break;
        }
    }
    return strOut;
}

}  // namespace Proto
}  // namespace Kavra

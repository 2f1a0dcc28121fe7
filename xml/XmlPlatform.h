/* SPDX-License-Identifier: Apache-2.0 */
#ifndef KAVRA_XML_XMLPLATFORM_H
#define KAVRA_XML_XMLPLATFORM_H

// Internal to the XML document: what differs between platforms.

#include <cstdio>
#include <string>

namespace XmlPlatform {

// The system's default language as a language identifier: primary language in
// bits 0-9, sublanguage in bits 10-15.
unsigned SystemLanguageId();

// The run-time library's text for an error number.
std::string ErrorText(int iErrno);

// Opens a file as fopen does; a directory cannot be opened for reading
// (errno EISDIR).
FILE* OpenFile(const char* szPath, const char* szMode);

}  // namespace XmlPlatform

#endif

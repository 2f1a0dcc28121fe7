/* SPDX-License-Identifier: Apache-2.0 */
// Comparing names that the protocols and file names treat without regard to
// case (user names, device ids, file extensions), the same on every platform
// and in every locale: only the ASCII letters fold, every other byte must
// match as it is.
#ifndef KAVRA_CORVEL_TEXT_ASCIICASE_H
#define KAVRA_CORVEL_TEXT_ASCIICASE_H

namespace Corvel {
namespace Text {

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the two NUL-terminated texts are equal but for the case of ASCII
// letters.
inline bool EqualNoCase(const char* szA, const char* szB)
{
    for (;; ++szA, ++szB) {
        if (AsciiLower(*szA) != AsciiLower(*szB)) {
            return false;
        }
        if (*szA == '\0') {
            return true;
        }
    }
}

}  // namespace Text
}  // namespace Corvel

#endif

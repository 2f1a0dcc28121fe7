// SPDX-License-Identifier: Apache-2.0
// Names compared without regard to case: only the ASCII letters fold.
#include <gtest/gtest.h>

#include "corvel/text/AsciiCase.h"

using Corvel::Text::EqualNoCase;

TEST(AsciiCase, OnlyAsciiLettersFoldAndTheWholeTextMustMatch)
{
    struct TCase {
        const char* szA;
        const char* szB;
        bool bEqual;
    };
    const TCase atCases[] = {
        {"", "", true},          {"Admin", "aDMIN", true}, {"jpg", "JPG", true}, {"DVR-01_x", "dvr-01_X", true},
        {"abc", "abd", false},   {"ab", "abc", false},     {"abc", "ab", false}, {"", "a", false},
        {"\xc9", "\xe9", false},  // Latin-1 letters are not folded
        {"@[`{", "`{@[", false},  // the neighbours of the letter ranges are not letters
    };
    for (const TCase& tCase : atCases) {
        EXPECT_EQ(tCase.bEqual, EqualNoCase(tCase.szA, tCase.szB)) << tCase.szA << " / " << tCase.szB;
        EXPECT_EQ(tCase.bEqual, EqualNoCase(tCase.szB, tCase.szA)) << tCase.szB << " / " << tCase.szA;
    }
}

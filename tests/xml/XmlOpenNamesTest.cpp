// SPDX-License-Identifier: Apache-2.0
// The name index of open elements against the plain search of the tag stack.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "xml/XmlOpenNames.h"
#include "xml/XmlParseSTL.h"

namespace {

int SearchStack(const std::vector<ScanRecord>& vecStack, int iDepth, const std::string& strEnd)
{
    for (int iLevel = iDepth; iLevel >= 1; --iLevel) {
        if (COpenNames::Closes(vecStack[static_cast<size_t>(iLevel - 1)].strText, strEnd.data(),
                               static_cast<int>(strEnd.size()))) {
            return iLevel;
        }
    }
    return 0;
}

// Random opens, closes and end tags over names full of the bytes that end a
// matched name. Bases 0 and 1 make most names collide (the hash is then the
// last byte, or the sum of the bytes): the answers stay the same.
TEST(XmlOpenNames, FindsWhatTheStackSearchFinds)
{
    static const char s_szBytes[] = "ab=[]";
    for (const uint64_t uBase : {uint64_t{0}, uint64_t{1}, uint64_t{31}, COpenNames::ProcessBase()}) {
        SCOPED_TRACE(uBase);
        std::mt19937 tRandom(7);
        auto Name = [&tRandom]() {
            std::string str(1, 'a' + static_cast<char>(tRandom() % 2));
            const unsigned uLen = tRandom() % 5;
            for (unsigned i = 0; i < uLen; ++i) {
                str += s_szBytes[tRandom() % 5];
            }
            return str;
        };
        COpenNames tNames(uBase);
        std::vector<ScanRecord> vecStack(1);
        int iDepth = 0;
        for (int n = 0; n < 20000; ++n) {
            const unsigned uOp = tRandom() % 8;
            if (uOp < 3 || iDepth == 0) {
                ++iDepth;
                vecStack.resize(static_cast<size_t>(iDepth));
                vecStack.back().strText = Name();
                tNames.Push(iDepth, vecStack.back().strText);
            } else if (uOp == 3) {
                iDepth = static_cast<int>(tRandom() % static_cast<unsigned>(iDepth));
                tNames.Truncate(iDepth);
            } else {
                const std::string strEnd = Name();
                const int iWant = SearchStack(vecStack, iDepth, strEnd);
                ASSERT_EQ(iWant, tNames.Find(strEnd.data(), static_cast<int>(strEnd.size()), vecStack, iDepth))
                    << strEnd;
                if (iWant > 0 && tRandom() % 2 == 0) {
                    iDepth = iWant - 1;
                    tNames.Truncate(iDepth);
                }
            }
        }
    }
}

// Names beyond the longest an end tag can hold are entered only by their
// shorter prefixes; a longer end-tag name is searched for level by level.
TEST(XmlOpenNames, LongNames)
{
    const std::string strLong = std::string(COpenNames::MAX_KEY, 'a') + "=x" + std::string(600, 'b');
    std::vector<ScanRecord> vecStack(3);
    vecStack[0].strText = "a";
    vecStack[1].strText = strLong;
    vecStack[2].strText = "c";
    COpenNames tNames;
    for (int i = 0; i < 3; ++i) {
        tNames.Push(i + 1, vecStack[static_cast<size_t>(i)].strText);
    }
    const std::string strPrefix = strLong.substr(0, COpenNames::MAX_KEY);
    EXPECT_EQ(2, tNames.Find(strPrefix.data(), COpenNames::MAX_KEY, vecStack, 3));
    EXPECT_EQ(2, tNames.Find(strLong.data(), static_cast<int>(strLong.size()), vecStack, 3));
    EXPECT_EQ(0, tNames.Find(strLong.data(), COpenNames::MAX_KEY + 1, vecStack, 3));
    EXPECT_EQ(1, tNames.Find("a", 1, vecStack, 3));
    tNames.Truncate(1);
    EXPECT_EQ(0, tNames.Find(strPrefix.data(), COpenNames::MAX_KEY, vecStack, 1));
    EXPECT_EQ(0, tNames.Find("c", 1, vecStack, 1));
}

}  // namespace

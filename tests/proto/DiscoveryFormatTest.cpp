// SPDX-License-Identifier: Apache-2.0
// The discovery datagram against the example bytes of docs/discovery.md, and
// the reader's refusals.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/discovery/DiscoveryFormat.h"
#include "tests/proto/DocExamples.h"

using namespace Kavra::Proto;

namespace {

const char kDoc[] = "discovery.md";
// Written without the closing zero byte, which Datagram appends and DiscoveryText leaves out
// again.
const char kDocSearchText[] = "<DvrList>\r\n<Dvr Dev_ID=\"cam-A\" Port=\"8001\"/>\r\n</DvrList>\r\n";

// Builds a datagram as the code under test would send it: the head, then the text and a zero byte.
// The length field counts that zero, so "abc" gives 4. An empty text adds neither text nor zero,
// and its length is 0.
std::vector<uint8_t> Datagram(const char* szCmd, uint8_t byDirection, uint32_t uResult, const std::string& strText)
{
    std::vector<uint8_t> vec(kDiscoveryHeadSize);
    WriteDiscoveryHead(vec.data(), szCmd, byDirection, strText.empty() ? 0 : static_cast<uint32_t>(strText.size() + 1),
                       uResult);
    if (!strText.empty()) {
        vec.insert(vec.end(), strText.begin(), strText.end());
        vec.push_back(0);
    }
    return vec;
}

}  // namespace

TEST(DiscoveryFormat, DocumentedDatagramsAreWrittenAndReadBack)
{
    const struct {
        const char* szExample;
        const char* szCmd;
        uint8_t byDirection;
        uint32_t uResult;
        std::string strText;
    } aCases[] = {
        {"search-request", kCmdSearch, kDirRequest, 0, ""},
        {"search-reply", kCmdSearch, kDirReply, 0, kDocSearchText},
        {"netparam-reply", kCmdSetNetParam, kDirReply, 2, ""},
    };
    for (const auto& tCase : aCases) {
        SCOPED_TRACE(tCase.szExample);
        const std::vector<uint8_t> vecDoc = protodoc::Example(kDoc, tCase.szExample);
        // Comparing whole vectors checks the size as well as the bytes.
        EXPECT_EQ(vecDoc, Datagram(tCase.szCmd, tCase.byDirection, tCase.uResult, tCase.strText));

        TDiscoveryHead tHead;
        ASSERT_TRUE(ReadDiscoveryHead(vecDoc.data(), vecDoc.size(), &tHead));
        // The magic and the command are compared as four characters, without relying on a
        // terminator.
        EXPECT_EQ(0, memcmp(tHead.acMagic, "NELT", 4));
        EXPECT_EQ(0, memcmp(tHead.acCmd, tCase.szCmd, 4));
        EXPECT_EQ(tCase.byDirection, tHead.byDirection);
        EXPECT_EQ(tCase.uResult, tHead.uResult);
        // The length field covers everything after the head, closing zero included, whereas the
        // text read back below excludes that zero.
        EXPECT_EQ(vecDoc.size() - kDiscoveryHeadSize, tHead.uTextLen);
        EXPECT_EQ(tCase.strText, DiscoveryText(vecDoc.data(), vecDoc.size()));
    }
}

TEST(DiscoveryFormat, ShortOrForeignDatagramsAreRefusedAndTextsEndAtTheDatagram)
{
    std::vector<uint8_t> vec = Datagram(kCmdSearch, kDirReply, 0, "abc");
    TDiscoveryHead tHead;
    // One byte less than the head must be refused, even though the vector itself holds more.
    EXPECT_FALSE(ReadDiscoveryHead(vec.data(), kDiscoveryHeadSize - 1, &tHead));
    EXPECT_FALSE(ReadDiscoveryHead(nullptr, vec.size(), &tHead));
    // Changes the last character of the magic "NELT"; it is put back afterwards so that the text
    // checks run on a valid head.
    vec[3] = 'X';
    EXPECT_FALSE(ReadDiscoveryHead(vec.data(), vec.size(), &tHead)) << "another magic";
    vec[3] = 'T';

    // The text stops at the first zero byte, or at the datagram's end when it
    // has none, whatever the length field claims.
    vec.insert(vec.end() - 1, {'\0', 'd'});
    // The bytes after the head are now a, b, c, 0, d, 0, while the length field still says 4.
    // Reading stops at the first zero, so the d never shows.
    EXPECT_EQ("abc", DiscoveryText(vec.data(), vec.size()));
    // Leaves just "ab" after the head: no zero byte remains and the length field claims two bytes
    // more than there are.
    vec.resize(kDiscoveryHeadSize + 2);
    EXPECT_EQ("ab", DiscoveryText(vec.data(), vec.size()));
    // A datagram that ends with its head, or even inside it, gives an empty text.
    EXPECT_EQ("", DiscoveryText(vec.data(), kDiscoveryHeadSize));
    EXPECT_EQ("", DiscoveryText(vec.data(), 3));
}

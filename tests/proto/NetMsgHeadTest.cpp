// SPDX-License-Identifier: Apache-2.0
// The command protocol's message head, bodies and codes against the example
// bytes of docs/command-protocol.md.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/command/NetMsgHead.h"
#include "tests/proto/DocExamples.h"

using namespace Kavra::Proto;

namespace {

// Given to protodoc::Example together with an example's name. The bytes it returns are the
// expected values, so a change to the encoding here also needs a change to the document.
const char kDoc[] = "command-protocol.md";
// The challenge of the documented login.
const uint32_t kDocChallenge = 0x6553F100u;
// An array and not a pointer, so that sizeof counts the text plus its closing zero byte. The login
// reply is built with that size, and the zero is part of its body.
const char kDocDevList[] =
    "<DvrList><Dvr Mobile=\"1\" DevIdx=\"2\" Name=\"dvr-02\"><Channel><Item Value=\"1\" SM=\"1\" "
    "Caption=\"Gate\"/></Channel></Dvr></DvrList>";

// Builds the head of a client's request. An empty strDevID leaves the device field all zero, which
// is how the login request differs from a request for one device.
TNetMsgHead ClientHead(const std::string& strDevID)
{
    TNetMsgHead tHead;
    // Has to come before the setters: tHead starts uninitialised, and fields not set here, such as
    // iResult and bySubType, are encoded as well.
    ClearNetMsgHead(&tHead);
    tHead.uChallenge = kDocChallenge;
    SetHeadText(tHead.szUser, sizeof(tHead.szUser), kUserMax, "admin");
    SetHeadText(tHead.szPassword, sizeof(tHead.szPassword), kPasswordMax, "secret");
    SetHeadText(tHead.szDevID, sizeof(tHead.szDevID), kDevIdMax, strDevID);
    return tHead;
}

std::vector<uint8_t> Encoded(const TNetMsgHead& tHead)
{
    // EncodeNetMsgHead is given no size, so the buffer must already have the full kNetMsgHeadSize
    // bytes.
    std::vector<uint8_t> vec(kNetMsgHeadSize);
    EncodeNetMsgHead(tHead, vec.data());
    return vec;
}

}  // namespace

TEST(NetMsgHead, DocumentedHeadsEncodeAndDecodeBack)
{
    // The open request repeats the challenge, user and password of the login and adds the device
    // and the stream type.
    TNetMsgHead tOpen = ClientHead("dvr-02");
    tOpen.bySubType = kStreamSub;
    TNetMsgHead tOpened;
    // A reply starts from a cleared head instead of ClientHead, so it carries no user or password.
    // This one has just the device identifier and a result of 0.
    ClearNetMsgHead(&tOpened);
    SetHeadText(tOpened.szDevID, sizeof(tOpened.szDevID), kDevIdMax, "dvr-02");
    TNetMsgHead tRefused;
    ClearNetMsgHead(&tRefused);
    // A refusal still answers the challenge; iResult is what tells it from an accepted login.
    tRefused.uChallenge = ChallengeAnswer(kDocChallenge, kDefaultChallengeKey);
    tRefused.iResult = -1;
    const struct {
        const char* szExample;
        TNetMsgHead tHead;
    } aCases[] = {
        {"login-request", ClientHead("")},
        {"open-request", tOpen},
        {"open-reply", tOpened},
        {"refused-reply", tRefused},
    };
    for (const auto& tCase : aCases) {
        SCOPED_TRACE(tCase.szExample);
        const std::vector<uint8_t> vecDoc = protodoc::Example(kDoc, tCase.szExample);
        ASSERT_EQ(kNetMsgHeadSize, vecDoc.size());
        EXPECT_EQ(vecDoc, Encoded(tCase.tHead));

        TNetMsgHead tDecoded;
        // A field that the decoder forgets to set would keep 0xAA bytes and fail the comparisons
        // below, while zeroed memory could match an expected 0 by chance.
        memset(&tDecoded, 0xAA, sizeof(tDecoded));
        ASSERT_TRUE(DecodeNetMsgHead(vecDoc.data(), vecDoc.size(), &tDecoded));
        EXPECT_EQ(tCase.tHead.uHeadMark, tDecoded.uHeadMark);
        EXPECT_EQ(tCase.tHead.uChallenge, tDecoded.uChallenge);
        EXPECT_EQ(tCase.tHead.iResult, tDecoded.iResult);
        EXPECT_EQ(tCase.tHead.bySubType, tDecoded.bySubType);
        EXPECT_EQ(HeadText(tCase.tHead.szDevID, sizeof(tCase.tHead.szDevID)),
                  HeadText(tDecoded.szDevID, sizeof(tDecoded.szDevID)));
        // Encoding the decoded head again also covers fields that are not compared one by one
        // above, such as the user and the password.
        EXPECT_EQ(vecDoc, Encoded(tDecoded)) << "every byte survives the round trip";
    }
}

TEST(NetMsgHead, DocumentedLoginReplyCarriesTheAnswerAndTheDeviceList)
{
    TNetMsgHead tHead;
    ClearNetMsgHead(&tHead);
    tHead.uChallenge = ChallengeAnswer(kDocChallenge, kDefaultChallengeKey);
    EXPECT_EQ(0x82F2A100u, tHead.uChallenge) << "the answer the document gives";
    const std::vector<uint8_t> vecReply = BuildNetMessage(tHead, kDocDevList, sizeof(kDocDevList));
    EXPECT_EQ(protodoc::Example(kDoc, "login-reply"), vecReply);

    TNetMsgHead tDecoded;
    // The decoder gets the whole message, so this also shows that a body behind the head does not
    // make it fail.
    ASSERT_TRUE(DecodeNetMsgHead(vecReply.data(), vecReply.size(), &tDecoded));
    EXPECT_EQ(0, tDecoded.iResult);
    // HeadText stops at the zero byte that was sent with the list, so the result equals the text
    // without its terminator.
    EXPECT_EQ(kDocDevList, HeadText(reinterpret_cast<const char*>(vecReply.data()) + kNetMsgHeadSize,
                                    vecReply.size() - kNetMsgHeadSize));
    // Without a body the message is the head alone.
    EXPECT_EQ(Encoded(tHead), BuildNetMessage(tHead, nullptr, 100));
}

TEST(NetMsgHead, DecodingNeedsAWholeHeadAndLeavesTheOutputAloneOtherwise)
{
    const std::vector<uint8_t> vecHead = Encoded(ClientHead("dvr-02"));
    TNetMsgHead tOut;
    // A recognisable pattern, so that a write by one of the refused calls shows up in the memcmp
    // below.
    memset(&tOut, 0x5A, sizeof(tOut));
    const TNetMsgHead tBefore = tOut;
    // One byte short of a head, then no input, then no output: each is refused by the return
    // value.
    EXPECT_FALSE(DecodeNetMsgHead(vecHead.data(), kNetMsgHeadSize - 1, &tOut));
    EXPECT_FALSE(DecodeNetMsgHead(nullptr, kNetMsgHeadSize, &tOut));
    EXPECT_FALSE(DecodeNetMsgHead(vecHead.data(), kNetMsgHeadSize, nullptr));
    // tOut is not refilled between the refused calls, so this one comparison covers the short
    // input and the null input together.
    EXPECT_EQ(0, memcmp(&tBefore, &tOut, sizeof(tOut)));
    // A head mark other than 243 is still a head: replies are not checked for it.
    std::vector<uint8_t> vecOther = vecHead;
    // This is the low byte of the little-endian mark. The mark 243 fits in one byte, so replacing
    // it with 1 makes the whole mark 1.
    vecOther[0] = 0x01;
    vecOther.push_back(0x7F);  // a body byte
    ASSERT_TRUE(DecodeNetMsgHead(vecOther.data(), vecOther.size(), &tOut));
    EXPECT_EQ(1u, tOut.uHeadMark);
    EXPECT_EQ("admin", HeadText(tOut.szUser, sizeof(tOut.szUser)));
}

TEST(NetMsgHead, TextsAreCutToTheirLimitsAndKeepAZeroByte)
{
    const std::string strLong(100, 'x');
    const struct {
        size_t uFieldSize;
        size_t uMax;
        size_t uTextLen;
        size_t uExpected;
    } aCases[] = {
        {kUserSize, kUserMax, 60, 51},        // a 60-character user: 51 characters, 5 zero bytes
        {kUserSize, kUserMax, 51, 51},        // exactly the limit
        {kDevIdSize, kDevIdMax, 70, 63},      // a 70-character DVR identifier: 63 and one zero byte
        {kPasswordSize, kPasswordMax, 0, 0},  // empty: all zero
        {8, 100, 20, 7},                      // a limit above the field: the field still ends with zero
    };
    // The kept length is the smallest of the text length, uMax and the field size less one: 60
    // characters with a limit of 51 give 51, and 20 characters in a field of 8 give 7 although the
    // limit is 100.
    for (const auto& tCase : aCases) {
        SCOPED_TRACE(tCase.uTextLen);
        std::vector<char> vecField(tCase.uFieldSize, '#');  // stale bytes to be cleared
        SetHeadText(vecField.data(), vecField.size(), tCase.uMax, strLong.substr(0, tCase.uTextLen));
        EXPECT_EQ(std::string(tCase.uExpected, 'x'), HeadText(vecField.data(), vecField.size()));
        // The rest of the field has to be zero up to its end, not just at the first byte after the
        // text, or old memory contents would go out on the wire.
        EXPECT_EQ(std::vector<char>(tCase.uFieldSize - tCase.uExpected, '\0'),
                  std::vector<char>(vecField.begin() + static_cast<long>(tCase.uExpected), vecField.end()));
    }
    // Texts pass byte for byte, "%" and bytes above 0x7F included.
    char szUser[kUserSize];
    // The text must be copied and never used as a format string, or "%s" would be replaced.
    SetHeadText(szUser, sizeof(szUser), kUserMax, "%s\xB0\xA1");
    EXPECT_EQ("%s\xB0\xA1", HeadText(szUser, sizeof(szUser)));
    // A field with no zero byte reads to its end, never beyond.
    const char acFull[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ("abcd", HeadText(acFull, sizeof(acFull)));
}

TEST(NetMsgHead, DocumentedBodiesEncodeAndDecodeBack)
{
    TDecoderCmd tDecoder;
    memset(&tDecoder, 0xCC, sizeof(tDecoder));  // reserved bytes go out as 0 whatever they hold
    tDecoder.byCmd = 0x15;
    // 513 is 0x0201, so its two low bytes differ and a wrong byte order would show in the encoded
    // body.
    tDecoder.uChannel = 513;
    tDecoder.uParam1 = 1;
    tDecoder.uParam2 = 2;
    tDecoder.uParam3 = 3;
    const std::vector<uint8_t> vecDecoderDoc = protodoc::Example(kDoc, "decoder-body");
    uint8_t abyDecoder[kDecoderCmdSize];
    EncodeDecoderCmd(tDecoder, abyDecoder);
    EXPECT_EQ(vecDecoderDoc, std::vector<uint8_t>(abyDecoder, abyDecoder + kDecoderCmdSize));
    TDecoderCmd tDecoded;
    ASSERT_TRUE(DecodeDecoderCmd(abyDecoder, sizeof(abyDecoder), &tDecoded));
    EXPECT_EQ(0x15, tDecoded.byCmd);
    EXPECT_EQ(513u, tDecoded.uChannel);
    EXPECT_EQ(3u, tDecoded.uParam3);
    // One byte short is refused, the same rule as for the head.
    EXPECT_FALSE(DecodeDecoderCmd(abyDecoder, kDecoderCmdSize - 1, &tDecoded));

    // The values are in member order; the last two are uParam1 and uParam2, which differ so that a
    // swap is noticed.
    const TMatrixCmd tMatrix = {0, 4, 9};
    uint8_t abyMatrix[kMatrixCmdSize];
    EncodeMatrixCmd(tMatrix, abyMatrix);
    EXPECT_EQ(protodoc::Example(kDoc, "matrix-body"), std::vector<uint8_t>(abyMatrix, abyMatrix + kMatrixCmdSize));
    TMatrixCmd tMatrixDecoded;
    ASSERT_TRUE(DecodeMatrixCmd(abyMatrix, sizeof(abyMatrix), &tMatrixDecoded));
    EXPECT_EQ(4u, tMatrixDecoded.uParam1);
    EXPECT_EQ(9u, tMatrixDecoded.uParam2);
    EXPECT_FALSE(DecodeMatrixCmd(abyMatrix, kMatrixCmdSize - 1, &tMatrixDecoded));
}

TEST(NetMsgHead, CodesSpellTheirCharacters)
{
    const struct {
        uint32_t uCode;
        const char* szText;
    } aCodes[] = {
        {kClassMsg, "MSG_"}, {kClassData, "DATA"}, {kCodeLogi, "LOGI"}, {kCodeLogo, "LOGO"},
        {kCodeDlst, "DLST"}, {kCodeOpen, "OPEN"},  {kCodeClos, "CLOS"}, {kCodeFrameI, "FR_I"},
        {kCodeEvet, "EVET"}, {kCodeYtct, "YTCT"},  {kCodeMxct, "MXCT"}, {kCodeCdsc, "CDSC"},
        {kCodeDrcf, "DRCF"}, {kCodeDvlg, "DVLG"},  {kCodeDvds, "DVDS"},
    };
    for (const auto& tCode : aCodes) {
        uint8_t aby[4];
        // The first character of a code is its lowest byte, so little-endian storage puts the text
        // in reading order: 0x5F47534D becomes 4D 53 47 5F, "MSG_".
        StoreLE32(aby, tCode.uCode);
        // The length 4 is needed because aby has no terminating zero.
        EXPECT_EQ(std::string(tCode.szText), std::string(reinterpret_cast<const char*>(aby), 4));
    }
}

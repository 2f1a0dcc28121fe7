// SPDX-License-Identifier: Apache-2.0
// What the device responder answers, datagram in, datagram out.
#include <gtest/gtest.h>

#include <string>

#include "dll/netsdk/DevSearch.h"
#include "proto/discovery/DiscoveryFormat.h"
#include "tools/responder/DeviceResponder.h"
#include "xml/XmlParseSTL.h"

using namespace Kavra::Proto;

namespace {

// Builds a request as it would arrive in a datagram: the header, then the text with its
// terminating zero. The declared length counts that zero, so a text of 3 characters declares 4 and
// adds 4 bytes. An empty text declares 0 and gives the bare header, which is the normal form of a
// search.
std::string Request(const char* szCmd, const std::string& strText)
{
    unsigned char abyHead[kDiscoveryHeadSize];
    WriteDiscoveryHead(abyHead, szCmd, kDirRequest, strText.empty() ? 0 : static_cast<uint32_t>(strText.size() + 1),
                       0);
    std::string strBytes(reinterpret_cast<char*>(abyHead), sizeof(abyHead));
    if (!strText.empty()) {
        strBytes += strText;
        strBytes.push_back('\0');
    }
    return strBytes;
}

// Returns the responder's own verdict: true when there is a reply to send, false when it stays
// silent. The log text is dropped, since these tests look only at the reply and the configuration.
bool Handle(CDeviceResponder& tResponder, const std::string& strIn, std::string& strReply)
{
    std::string strLog;
    return tResponder.Handle(reinterpret_cast<const unsigned char*>(strIn.data()), strIn.size(), strReply, strLog);
}

// Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value. The
// head is zeroed first, so after a failed read the caller compares defined bytes; the test has
// failed by then anyway.
TDiscoveryHead HeadOf(const std::string& strReply)
{
    TDiscoveryHead tHead;
    memset(&tHead, 0, sizeof(tHead));
    EXPECT_TRUE(ReadDiscoveryHead(reinterpret_cast<const unsigned char*>(strReply.data()), strReply.size(), &tHead));
    return tHead;
}

TDeviceConfig Device(const char* szID)
{
    TDeviceConfig tConfig;
    tConfig.strDevID = szID;
    // Differs from 9090, the fallback the search test passes when it reads the port, so a port
    // missing from the reply cannot pass for the right one.
    tConfig.iPort = 8000;
    tConfig.strIP = "192.168.1.20";
    tConfig.strSubmask = "255.255.255.0";
    tConfig.strGateway = "192.168.1.1";
    return tConfig;
}

}  // namespace

TEST(Responder, AnswersASearchWithItsDevice)
{
    // Quotes, an ampersand and angle brackets all have a meaning in XML. The identifier comes back
    // whole only if the responder escapes it and the parser undoes that.
    CDeviceResponder tResponder(Device("cam \"A\" & <1>"));
    std::string strReply;
    ASSERT_TRUE(Handle(tResponder, Request(kCmdSearch, ""), strReply));
    const TDiscoveryHead tHead = HeadOf(strReply);
    // The command is compared by an explicit length of four, so the check does not depend on a
    // terminator after it.
    EXPECT_EQ(std::string(tHead.acCmd, 4), "GBSI");
    EXPECT_EQ(tHead.byDirection, kDirReply);
    EXPECT_EQ(tHead.uResult, 0u);
    // The declared length covers everything behind the header, the terminating zero included.
    EXPECT_EQ(tHead.uTextLen, strReply.size() - kDiscoveryHeadSize);
    EXPECT_EQ(strReply.back(), '\0');

    CXmlParseSTL tDoc;
    tDoc.ParseText(DiscoveryText(reinterpret_cast<const unsigned char*>(strReply.data()), strReply.size()).c_str());
    ASSERT_TRUE(tDoc.FindByPath("/DvrList/Dvr"));
    EXPECT_EQ(tDoc.ReadAttribute("Dev_ID"), "cam \"A\" & <1>");
    EXPECT_EQ(tDoc.ReadAttributeInt("Port", 9090), 8000);
    EXPECT_EQ(tDoc.ReadAttribute("IP"), "192.168.1.20");
}

TEST(Responder, CanLeaveThePortOut)
{
    TDeviceConfig tConfig = Device("d");
    tConfig.bReportPort = false;
    CDeviceResponder tResponder(tConfig);
    std::string strReply;
    ASSERT_TRUE(Handle(tResponder, Request(kCmdSearch, ""), strReply));
    CXmlParseSTL tDoc;
    tDoc.ParseText(DiscoveryText(reinterpret_cast<const unsigned char*>(strReply.data()), strReply.size()).c_str());
    ASSERT_TRUE(tDoc.FindByPath("/DvrList/Dvr"));
    // Asks for the attribute itself, because reading its value would give a fallback and hide
    // whether it was sent.
    EXPECT_FALSE(tDoc.HasAttribute("Port"));
}

TEST(Responder, AppliesNetworkParametersNamingItself)
{
    CDeviceResponder tResponder(Device("dev-1"));
    std::string strReply;
    ASSERT_TRUE(Handle(tResponder,
                       Request(kCmdSetNetParam, BuildNetParamText("dev-1", 0, "10.1.2.3", "255.255.0.0", "10.1.0.1")),
                       strReply));
    // The answer to a parameter request is a header with no text; its result field alone tells how
    // it went.
    ASSERT_EQ(strReply.size(), kDiscoveryHeadSize);
    const TDiscoveryHead tHead = HeadOf(strReply);
    EXPECT_EQ(std::string(tHead.acCmd, 4), "SBSI");
    EXPECT_EQ(tHead.byDirection, kDirReply);
    EXPECT_EQ(tHead.uResult, 0u);
    EXPECT_EQ(tResponder.Config().strIP, "10.1.2.3");
    EXPECT_EQ(tResponder.Config().strSubmask, "255.255.0.0");
    EXPECT_EQ(tResponder.Config().strGateway, "10.1.0.1");

    // DHCP on, as the client passes it (any non-zero value).
    ASSERT_TRUE(Handle(tResponder, Request(kCmdSetNetParam, BuildNetParamText("dev-1", 7, "", "", "")), strReply));
    EXPECT_EQ(HeadOf(strReply).uResult, 0u);
    // The value is kept as sent, not reduced to 1.
    EXPECT_EQ(tResponder.Config().iDhcp, 7);
    EXPECT_EQ(tResponder.Config().strIP, "10.1.2.3") << "addresses that were not sent are kept";
}

TEST(Responder, RefusesParametersNoDeviceCouldTake)
{
    struct TCase {
        const char* szIP;
        const char* szSubmask;
        const char* szGateway;
        uint32_t uResult;
    };
    const TCase atCases[] = {
        {"192.168.1.20", "255.255.255.0", "192.168.1.1", NETPARAM_APPLIED},
        {"192.168.1.20", "255.255.255.0", "", NETPARAM_APPLIED},
        {"10.0.0.5", "255.255.255.255", "0.0.0.0", NETPARAM_APPLIED},
        {"", "255.255.255.0", "", NETPARAM_BAD_IP},
        {"300.1.1.1", "255.255.255.0", "", NETPARAM_BAD_IP},
        {"192.168.1", "255.255.255.0", "", NETPARAM_BAD_IP},
        {"127.0.0.5", "255.0.0.0", "", NETPARAM_BAD_IP},
        {"224.0.0.9", "255.255.255.0", "", NETPARAM_BAD_IP},
        {"192.168.1.255", "255.255.255.0", "", NETPARAM_BAD_IP},
        {"192.168.1.0", "255.255.255.0", "", NETPARAM_BAD_IP},
        {"192.168.1.20", "255.0.255.0", "", NETPARAM_BAD_SUBMASK},
        {"192.168.1.20", "0.0.0.0", "", NETPARAM_BAD_SUBMASK},
        {"192.168.1.20", "mask", "", NETPARAM_BAD_SUBMASK},
        {"192.168.1.20", "255.255.255.0", "192.168.2.1", NETPARAM_BAD_GATEWAY},
        {"192.168.1.20", "255.255.255.0", "192.168.1.20", NETPARAM_BAD_GATEWAY},
        {"192.168.1.20", "255.255.255.0", "gw\"x", NETPARAM_BAD_GATEWAY},
    };
    for (const TCase& tCase : atCases) {
        // A new responder for each row, so that an applied row cannot change the state the next
        // one starts from.
        CDeviceResponder tResponder(Device("dev-1"));
        std::string strReply;
        ASSERT_TRUE(Handle(tResponder,
                           Request(kCmdSetNetParam,
                                   BuildNetParamText("dev-1", 0, tCase.szIP, tCase.szSubmask, tCase.szGateway)),
                           strReply));
        EXPECT_EQ(HeadOf(strReply).uResult, tCase.uResult)
            << tCase.szIP << " / " << tCase.szSubmask << " / " << tCase.szGateway;
        if (tCase.uResult != NETPARAM_APPLIED) {
            EXPECT_EQ(tResponder.Config().strIP, "192.168.1.20") << "a refused request changes nothing";
        }
    }
}

TEST(Responder, StaysSilentForWhatIsNotItsRequest)
{
    CDeviceResponder tResponder(Device("dev-1"));
    // The parameters themselves are acceptable, so only the letter case of the identifier can be
    // the reason for silence.
    const std::string strOther = Request(kCmdSetNetParam, BuildNetParamText("DEV-1", 0, "10.1.2.3", "255.0.0.0", ""));
    std::string strReply = Request(kCmdSearch, "");
    // Offset 8 is the direction, right behind four characters of magic and four of command.
    strReply[8] = 1;  // a reply, such as another device's
    const std::string astrInputs[] = {
        strOther,                                  // another device (letter case counts)
        strReply,
        Request(kCmdSearch, "").substr(0, 19),      // too short
        "XELT" + Request(kCmdSearch, "").substr(4),  // another magic
        Request("ABCD", ""),                        // unknown command
        Request(kCmdSetNetParam, ""),               // a request cut to its header
        Request(kCmdSetNetParam, "<SetNetParam DHCP=\"0\"/>"),  // names no device
        Request(kCmdSetNetParam, "not xml at all"),
    };
    for (const std::string& strIn : astrInputs) {
        std::string strOut;
        EXPECT_FALSE(Handle(tResponder, strIn, strOut)) << strIn.size();
        EXPECT_TRUE(strOut.empty());
    }
    EXPECT_EQ(tResponder.Config().strIP, "192.168.1.20");
}

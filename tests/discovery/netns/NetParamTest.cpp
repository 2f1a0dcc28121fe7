// SPDX-License-Identifier: Apache-2.0
// The network-parameter request against devices in network namespaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dll/netsdk/DevSearch.h"
#include "proto/discovery/DiscoveryFormat.h"
#include "tests/discovery/Devices.h"
#include "tests/discovery/NetTestUtil.h"
#include "tests/discovery/netns/Lan.h"

using namespace Kavra::Proto;

using devices::Datagram;
using devices::TDatagram;
using devices::TReply;

namespace {

// Runs one request from inside the host's namespace: tEnter lasts until the function returns, so
// the call to DevSetNetParam is still covered by it. The result is handed back unchanged; the
// tests below expect 1 once a success reply was heard and 0 otherwise.
int SetFrom(netns::TNetNs& tHost, const char* szDevID, int32_t bDhcp, const char* szIP, const char* szSubmask,
            const char* szGateway)
{
    netns::TEnter tEnter(tHost);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(tEnter.Ok());
    return DevSetNetParam(szDevID, bDhcp, szIP, szSubmask, szGateway);
}

// Turns raw datagrams into a device's answers, in the given order. The false marks a reply sent
// straight to the asker and not by broadcast. An empty string is kept and becomes an empty
// datagram.
std::vector<TReply> Unicast(const std::vector<std::string>& vBytes)
{
    std::vector<TReply> v;
    for (const std::string& str : vBytes) {
        v.push_back(TReply{str, false});
    }
    return v;
}

// One request and the bytes it must produce. strText is the text before its closing zero is added;
// the test derives the header from it.
struct TRequestCase {
    const char* szName;
    const char* szDevID;
    int32_t bDhcp;
    const char* szIP;
    const char* szSubmask;
    const char* szGateway;
    std::string strText;  // the request's text
    bool bHeaderOnly;     // too long: the header goes alone
};

// Builds the 20 bytes expected before the text: 12 fixed ones, the length in two bytes with the
// low one first, and six zeros. The length counts the text's closing zero, so a text of 111
// characters gives 112, bytes 0x70 0x00, and one of 5178 gives 5179, bytes 0x3B 0x14.
std::string HeaderOf(const std::string& strText)
{
    // The explicit 12 is needed: without it the string would end at the first zero byte.
    return std::string("NELTSBSI\0\0\0\0", 12) + std::string(1, static_cast<char>((strText.size() + 1) & 0xFF)) +
           std::string(1, static_cast<char>(((strText.size() + 1) >> 8) & 0xFF)) + std::string(6, '\0');
}

// Must stand before kRequestCases, which is initialised from it in order of definition. The table
// also keeps its c_str() pointer, so the string has to live and stay unchanged as long as the
// tests run.
const std::string kLongGateway(5100, 'g');

// Expected texts are written out by hand, not built with the code under test. They pin down the
// order of the attributes, the escaping of the five XML special characters, null written as an
// empty value, and DHCP passed on as a plain number, not reduced to 0 or 1.
const TRequestCase kRequestCases[] = {
    {"EscapedValuesAndDhcpAsPassed", "cam\"1\"&co", 7, "10.0.0.5", "255.255.255.0", "10.0.0.1",
     "<SetNetParam ID=\"cam&quot;1&quot;&amp;co\" DHCP=\"7\" IP=\"10.0.0.5\" Submask=\"255.255.255.0\" "
     "Gateway=\"10.0.0.1\"/>\r\n",
     false},
    {"NullTextsAreEmptyAndDhcpMayBeNegative", nullptr, -1, "a<b>'c", "", nullptr,
     "<SetNetParam ID=\"\" DHCP=\"-1\" IP=\"a&lt;b&gt;&apos;c\" Submask=\"\" Gateway=\"\"/>\r\n", false},
    {"TooLongForTheBufferSendsTheHeaderAlone", "dev", 1, "1.2.3.4", "255.0.0.0", kLongGateway.c_str(),
     "<SetNetParam ID=\"dev\" DHCP=\"1\" IP=\"1.2.3.4\" Submask=\"255.0.0.0\" Gateway=\"" + kLongGateway + "\"/>\r\n",
     true},
};

// Test names show the case's name, not its bytes.
void PrintTo(const TRequestCase& tCase, std::ostream* ptOut) { *ptOut << tCase.szName; }

class NetParamRequest : public ::testing::TestWithParam<TRequestCase> {};

}  // namespace

// The device records the request and answers nothing, so the call has to give 0 while the bytes
// can still be compared in full.
TEST_P(NetParamRequest, HasTheExactBytes)
{
    SKIP_WITHOUT_NETNS();
    const TRequestCase& tCase = GetParam();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.10/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    devices::TScriptedDevice tSilent(tDev, [](const TDatagram&) { return std::vector<TReply>(); });
    ASSERT_TRUE(tSilent.Ok());

    EXPECT_EQ(SetFrom(tLan.Host(), tCase.szDevID, tCase.bDhcp, tCase.szIP, tCase.szSubmask, tCase.szGateway), 0);
    const std::vector<TDatagram> vRequests = tSilent.Requests();
    // Fatal, because the lines below index the first request. It also proves that one local
    // address leads to a single request.
    ASSERT_EQ(vRequests.size(), 1u);
    // With bHeaderOnly the header still carries the length of the full text, although no text
    // follows it.
    const std::string strExpected =
        HeaderOf(tCase.strText) + (tCase.bHeaderOnly ? std::string() : tCase.strText + std::string(1, '\0'));
    EXPECT_EQ(vRequests[0].strBytes, strExpected);
    EXPECT_EQ(vRequests[0].strFrom, "192.168.77.1");
    EXPECT_EQ(vRequests[0].wFromPort, 9089);
}

// The case's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, NetParamRequest, ::testing::ValuesIn(kRequestCases),
                         [](const ::testing::TestParamInfo<TRequestCase>& tInfo) { return tInfo.param.szName; });

// Each of the five replies misses a success in one respect: command, result, direction, length or
// magic. Since none may count, the result stays 0; one wrongly accepted reply would turn it into
// 1.
TEST(NetParam, NoReplyButANetworkParameterSuccessCounts)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.20/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    const std::string strSuccess = Datagram(kCmdSetNetParam, kDirReply, 0, "");
    std::string strOtherMagic = strSuccess;
    // Changes one byte among the leading magic bytes and leaves the rest a valid success.
    strOtherMagic[3] = 'X';
    devices::TScriptedDevice tDevice(tDev, [&](const TDatagram&) {
        return Unicast({
            Datagram(kCmdSearch, kDirReply, 0, "<DvrList><Dvr Dev_ID=\"dev\"/></DvrList>"),  // a search's reply
            Datagram(kCmdSetNetParam, kDirReply, 1, ""),                                     // refused
            Datagram(kCmdSetNetParam, kDirRequest, 0, ""),                                   // a request
            strSuccess.substr(0, 19),                                                        // too short
            strOtherMagic,
        });
    });
    ASSERT_TRUE(tDevice.Ok());
    EXPECT_EQ(SetFrom(tLan.Host(), "dev", 0, "192.168.77.99", "255.255.255.0", ""), 0);
    EXPECT_EQ(tDevice.Requests().size(), 1u);
}

// The success comes last, so it is reached only if neither the empty datagram nor the one a byte
// longer than the buffer ends the listening.
TEST(NetParam, SuccessAfterEmptyAndOversizeDatagramsCounts)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.25/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    devices::TScriptedDevice tDevice(tDev, [&](const TDatagram&) {
        return Unicast({std::string(), std::string(kDiscoveryBufSize + 1, 'x'),
                        Datagram(kCmdSetNetParam, kDirReply, 0, "")});
    });
    ASSERT_TRUE(tDevice.Ok());
    EXPECT_EQ(SetFrom(tLan.Host(), "dev", 0, "192.168.77.99", "255.255.255.0", ""), 1);
}

// The host has two addresses and no bridge, each leading to one device. Four successes arrive in
// total, yet the result is 1: it is a yes or no, not a count.
TEST(NetParam, SuccessFromEveryLocalAddressStillGivesOne)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan("");
    netns::TNetNs& tDevA = tLan.AddDeviceOnOwnLink("eth1", "192.168.77.1/24", "192.168.77.2/24");
    netns::TNetNs& tDevB = tLan.AddDeviceOnOwnLink("eth2", "192.168.88.1/24", "192.168.88.2/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    // Any device's success counts, whatever it was asked; twice on one
    // address too.
    const auto fnSuccess = [](const TDatagram&) {
        const std::string strSuccess = Datagram(kCmdSetNetParam, kDirReply, 0, "");
        return Unicast({strSuccess, strSuccess});
    };
    devices::TScriptedDevice tA(tDevA, fnSuccess);
    devices::TScriptedDevice tB(tDevB, fnSuccess);
    ASSERT_TRUE(tA.Ok() && tB.Ok());
    EXPECT_EQ(SetFrom(tLan.Host(), "someone-else", 0, "10.0.0.2", "255.0.0.0", ""), 1);
    // One request per device, each from the address on that device's own link, shows that the call
    // went through both local addresses.
    ASSERT_EQ(tA.Requests().size(), 1u);
    ASSERT_EQ(tB.Requests().size(), 1u);
    EXPECT_EQ(tA.Requests()[0].strFrom, "192.168.77.1");
    EXPECT_EQ(tB.Requests()[0].strFrom, "192.168.88.1");
}

TEST(NetParam, ResponderNamedTakesTheParametersAndOthersStaySilent)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDevA = tLan.AddDevice("192.168.77.30/24");
    netns::TNetNs& tDevB = tLan.AddDevice("10.9.0.31/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    devices::TResponder tA(tDevA, {"--id", "cam-A"});
    devices::TResponder tB(tDevB, {"--id", "cam-B", "--reply", "broadcast"});
    // The responders must be listening before the request goes out, since a datagram sent earlier
    // would simply be lost.
    ASSERT_TRUE(tA.WaitReady()) << tA.Output();
    ASSERT_TRUE(tB.WaitReady()) << tB.Output();

    EXPECT_EQ(SetFrom(tLan.Host(), "cam-B", 0, "192.168.77.31", "255.255.255.0", "192.168.77.1"), 1);
    EXPECT_NE(tB.Output().find("netparam: applied DHCP=0 IP=192.168.77.31 Submask=255.255.255.0 Gateway=192.168.77.1"),
              std::string::npos)
        << tB.Output();
    EXPECT_NE(tA.Output().find("netparam: for device \"cam-B\": ignored"), std::string::npos) << tA.Output();
}

TEST(NetParam, ParametersTheDeviceRefusesGiveZero)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.40/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    devices::TResponder tResponder(tDev, {"--id", "cam-A"});
    ASSERT_TRUE(tResponder.WaitReady()) << tResponder.Output();

    EXPECT_EQ(SetFrom(tLan.Host(), "cam-A", 0, "192.168.77.41", "255.0.255.0", ""), 0);
    EXPECT_NE(tResponder.Output().find("netparam: refused"), std::string::npos) << tResponder.Output();
}

// SPDX-License-Identifier: Apache-2.0
// The device search against devices in network namespaces. Every search
// listens its full five seconds per local address; independent cases are
// separate tests so that they run side by side.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dll/netsdk/DevSearch.h"
#include "tests/discovery/Devices.h"
#include "tests/discovery/ErrLog.h"
#include "tests/discovery/NetTestUtil.h"
#include "tests/discovery/netns/Lan.h"

using devices::SearchReply;
using devices::TDatagram;
using devices::TReply;
using lan::TFound;

namespace {

// Orders results by identifier for tests in which several devices answer at the same time and the
// order of arrival is open. It works on a copy, and identifiers must differ for the order to be
// definite.
std::vector<TFound> Sorted(std::vector<TFound> v)
{
    std::sort(v.begin(), v.end(), [](const TFound& a, const TFound& b) { return a.strDevID < b.strDevID; });
    return v;
}

// Runs one search on the host; returns its result.
int SearchFrom(netns::TNetNs& tHost, std::vector<TFound>& vFound)
{
    // Holds for this scope only; the thread leaves the host's namespace when the function returns.
    netns::TEnter tEnter(tHost);
    EXPECT_TRUE(tEnter.Ok());
    return DevSearch(lan::RecordFound, &vFound);
}

// Makes replies sent straight to the asker, in the given order. A test that needs a broadcast
// reply builds its TReply with true instead.
std::vector<TReply> Unicast(const std::vector<std::string>& vBytes)
{
    std::vector<TReply> v;
    for (const std::string& str : vBytes) {
        v.push_back(TReply{str, false});
    }
    return v;
}

}  // namespace

// One device answers directly with a port of its own, the other by broadcast without a port
// option, and both must be found.
TEST(Search, TwoRespondersAreFoundOnceEach)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    // The reference stays good when the next device is added, because TLan keeps pointers to its
    // devices and not the objects themselves.
    netns::TNetNs& tDevA = tLan.AddDevice("192.168.77.10/24");
    netns::TNetNs& tDevB = tLan.AddDevice("192.168.77.11/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    devices::TResponder tA(tDevA, {"--id", "cam-A", "--port", "8001"});
    devices::TResponder tB(tDevB, {"--id", "cam-B", "--reply", "broadcast"});
    ASSERT_TRUE(tA.WaitReady()) << tA.Output();
    ASSERT_TRUE(tB.WaitReady()) << tB.Output();

    std::vector<TFound> vFound;
    // The result says that something was found, not how much: two devices still give 1.
    EXPECT_EQ(SearchFrom(tLan.Host(), vFound), 1);
    EXPECT_EQ(Sorted(vFound), (std::vector<TFound>{{"192.168.77.10", 8001, "cam-A"}, {"192.168.77.11", 9090, "cam-B"}}));
    EXPECT_NE(tA.Output().find("search: answered"), std::string::npos) << tA.Output();
}

// One device sends 15 replies in a fixed order, and 8 of them must be reported in that same order.
// The other 7 are dropped, for their form or because the identifier was reported before.
TEST(Search, RepliesAreCheckedAndEachDeviceIsReportedOnce)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.20/24");
    netns::TNetNs& tTwin = tLan.AddDevice("192.168.77.21/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();

    const std::string strValid = SearchReply("<DvrList><Dvr Dev_ID=\"dup\" Port=\"1\"/></DvrList>");
    std::string strRequestLike = strValid;
    // Byte 8 follows the eight bytes of magic and command; zero there makes the datagram a
    // request.
    strRequestLike[8] = 0;
    std::string strOtherMagic = SearchReply("<DvrList><Dvr Dev_ID=\"magic\"/></DvrList>");
    strOtherMagic[0] = 'X';
    std::string strNoZero = SearchReply("<DvrList><Dvr Dev_ID=\"nozero\" Port=\"11\"/></DvrList>");
    // Removes the zero that closes the text, so the parser has to stop at the datagram's length.
    strNoZero.pop_back();
    std::string strShort = SearchReply("<DvrList><Dvr Dev_ID=\"short\"/></DvrList>").substr(0, 19);
    const std::vector<std::string> vReplies = {
        strShort,                                                      // 19 bytes: dropped
        strOtherMagic,                                                 // dropped
        strRequestLike,                                                // a request: dropped
        strValid,                                                      // dup, 1
        SearchReply("<DvrList><Dvr Dev_ID=\"dup\" Port=\"2\"/></DvrList>"),  // seen: dropped
        SearchReply("<DvrList><Dvr Dev_ID=\"Dup\" Port=\"3\"/></DvrList>"),  // letter case counts
        SearchReply("<DvrList><Dvr Dev_ID=\"noport\"/></DvrList>"),         // 9090
        SearchReply("<DvrList><Dvr Dev_ID=\"badport\" Port=\"http\"/></DvrList>"),  // 0
        SearchReply("<DvrList><Dvr Port=\"5\"/></DvrList>"),                // no identifier
        SearchReply("<DvrList><Dvr Port=\"6\"/></DvrList>"),                // the same empty one: dropped
        SearchReply("<DvrList><Dvr Dev_ID=\"first\" Port=\"7\"/><Dvr Dev_ID=\"second\" Port=\"8\"/></DvrList>"),
        SearchReply("<DvrList IP=\"1.2.3.4\"><Dvr Dev_ID=\"elsewhere\" IP=\"10.10.10.10\" Port=\"9\"/></DvrList>"),
        SearchReply("<Other><Dvr Dev_ID=\"nope\"/></Other>"),           // no /DvrList/Dvr: dropped
        SearchReply("<DvrList/>"),                                      // no Dvr: dropped
        strNoZero,                                                      // text up to the datagram's end
    };
    // The reply list is captured by reference, so it has to be declared before the device that
    // uses it.
    devices::TScriptedDevice tDevice(tDev, [&](const TDatagram&) { return Unicast(vReplies); });
    // A second device with a known identifier, answering by broadcast.
    devices::TScriptedDevice tTwinDevice(tTwin, [&](const TDatagram&) {
        return std::vector<TReply>{{SearchReply("<DvrList><Dvr Dev_ID=\"dup\" Port=\"99\"/></DvrList>"), true}};
    });
    ASSERT_TRUE(tDevice.Ok() && tTwinDevice.Ok());

    std::vector<TFound> vFound;
    EXPECT_EQ(SearchFrom(tLan.Host(), vFound), 1);
    const std::string strDev = "192.168.77.20";
    // The twin's "dup" may come before or after the first device's.
    std::vector<TFound> vExpected = {{strDev, 1, "dup"},       {strDev, 3, "Dup"},      {strDev, 9090, "noport"},
                                     {strDev, 0, "badport"},   {strDev, 5, ""},         {strDev, 7, "first"},
                                     {strDev, 9, "elsewhere"}, {strDev, 11, "nozero"}};
    // If the twin was heard first, its entry must be at the front, because the three replies the
    // first device sends before its own dup are dropped. In that case dup with port 1 is the
    // repeat and goes missing. If the twin came later, it leaves no trace.
    if (!vFound.empty() && vFound.front().strIP == "192.168.77.21") {
        vExpected.front() = {"192.168.77.21", 99, "dup"};
    }
    // Compared unsorted on purpose: the replies of one device have to be reported in the order
    // they were sent.
    EXPECT_EQ(vFound, vExpected);
    EXPECT_EQ(tDevice.Requests().size(), 1u);
}

// The list of identifiers already seen has to outlast the change from one local address to the
// next. The reply through eth1 is reported, and the later one with port 7000 is dropped although
// its address and port differ.
TEST(Search, DeviceHeardThroughTwoLocalAddressesIsReportedOnce)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan("");
    netns::TNetNs& tDevA = tLan.AddDeviceOnOwnLink("eth1", "192.168.77.1/24", "192.168.77.2/24");
    netns::TNetNs& tDevB = tLan.AddDeviceOnOwnLink("eth2", "192.168.88.1/24", "192.168.88.2/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    // One device with two network connections, say.
    devices::TResponder tA(tDevA, {"--id", "twin"});
    // The different port shows which of the two answers was reported.
    devices::TResponder tB(tDevB, {"--id", "twin", "--port", "7000"});
    ASSERT_TRUE(tA.WaitReady()) << tA.Output();
    ASSERT_TRUE(tB.WaitReady()) << tB.Output();

    std::vector<TFound> vFound;
    EXPECT_EQ(SearchFrom(tLan.Host(), vFound), 1);
    EXPECT_EQ(vFound, (std::vector<TFound>{{"192.168.77.2", 9090, "twin"}}));
    // Both addresses were searched, and both answers heard one after the other.
    EXPECT_NE(tA.Output().find("192.168.77.1:9089 search: answered"), std::string::npos) << tA.Output();
    EXPECT_NE(tB.Output().find("192.168.88.1:9089 search: answered"), std::string::npos) << tB.Output();
}

TEST(Search, BroadcastReplyFromADeviceInAnotherSubnetIsHeard)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("10.9.0.5/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    devices::TResponder tResponder(tDev, {"--id", "far", "--reply", "broadcast"});
    ASSERT_TRUE(tResponder.WaitReady()) << tResponder.Output();

    std::vector<TFound> vFound;
    EXPECT_EQ(SearchFrom(tLan.Host(), vFound), 1);
    EXPECT_EQ(vFound, (std::vector<TFound>{{"10.9.0.5", 9090, "far"}}));
}

// Bad datagrams come between good ones and again a second later. The replies after them must still
// be reported, and the bad ones must show up in the log.
TEST(Search, EmptyAndOversizeDatagramsAreSkippedAndTheListeningGoesOn)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.30/24");
    netns::TNetNs& tOther = tLan.AddDevice("192.168.77.31/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    const std::string strLong =
        SearchReply("<DvrList><Dvr Dev_ID=\"long\"/></DvrList><!--" + std::string(6000, '-') + "-->");
    // Guards the test itself: if the buffer grew beyond this length, the reply would be received
    // normally and nothing would be tested.
    ASSERT_GT(strLong.size(), kDiscoveryBufSize);
    devices::TScriptedDevice tDevice(tDev, [&](const TDatagram&) {
        return Unicast({SearchReply("<DvrList><Dvr Dev_ID=\"before\"/></DvrList>"), strLong, std::string(),
                        SearchReply("<DvrList><Dvr Dev_ID=\"after\"/></DvrList>")});
    });
    // Another host that answers late, after the bad datagrams.
    devices::TScriptedDevice tLate(tOther, [&](const TDatagram&) {
        // Puts this device's replies behind those of the first one, which makes the order of
        // results and log lines below predictable.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return std::vector<TReply>{{std::string(), true},
                                   {SearchReply("<DvrList><Dvr Dev_ID=\"late\"/></DvrList>"), false}};
    });
    ASSERT_TRUE(tDevice.Ok() && tLate.Ok());
    errlog::TErrLog tLog;

    std::vector<TFound> vFound;
    nettest::TStopwatch tWatch;
    EXPECT_EQ(SearchFrom(tLan.Host(), vFound), 1);
    // The 50 ms are slack for timer rounding.
    EXPECT_GE(tWatch.Ms(), kDiscoveryWindowMs - 50) << "the listening lasts until the window falls silent";
    EXPECT_EQ(vFound, (std::vector<TFound>{{"192.168.77.30", 9090, "before"},
                                           {"192.168.77.30", 9090, "after"},
                                           {"192.168.77.31", 9090, "late"}}));
    // The socket layer's line for each bad datagram, and one line with their number.
    const std::string strRecvFailed = "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC";
    // In order: -1 for the datagram that was too long, 0 for the empty one, 0 for the late empty
    // broadcast, then the total of 3.
    EXPECT_EQ(tLog.Messages(), (std::vector<std::string>{strRecvFailed + "[-1]", strRecvFailed + "[0]",
                                                         strRecvFailed + "[0]",
                                                         "\xCC\xF8\xB9\xFD\xCE\xDE\xD0\xA7\xCA\xFD\xBE\xDD\xB1\xA8[3]"}));
}

// The search sends to the same port it listens on, so its own broadcast could come back to it. The
// result 0 and the empty list show that it is not taken for a device.
TEST(Search, WithoutDevicesListensTheWholeWindowAndIgnoresItsOwnRequest)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.40/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    devices::TScriptedDevice tSilent(tDev, [](const TDatagram&) { return std::vector<TReply>(); });
    ASSERT_TRUE(tSilent.Ok());

    std::vector<TFound> vFound;
    nettest::TStopwatch tWatch;
    EXPECT_EQ(SearchFrom(tLan.Host(), vFound), 0);
    EXPECT_GE(tWatch.Ms(), kDiscoveryWindowMs - 50);
    EXPECT_TRUE(vFound.empty());
    // The request is the bare header, from the host's address and port 9089.
    const std::vector<TDatagram> vRequests = tSilent.Requests();
    ASSERT_EQ(vRequests.size(), 1u);
    // The explicit length of 20 keeps the twelve zero bytes in the expected string.
    EXPECT_EQ(vRequests[0].strBytes, std::string("NELTGBSI\0\0\0\0\0\0\0\0\0\0\0\0", 20));
    EXPECT_EQ(vRequests[0].strFrom, "192.168.77.1");
    EXPECT_EQ(vRequests[0].wFromPort, 9089);
}

// The reply comes 3 seconds into a window of 5, so a search that stopped at the first quiet moment
// would miss it.
TEST(Search, ReplyLateInTheWindowIsHeard)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.50/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    devices::TScriptedDevice tSlow(tDev, [](const TDatagram&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        return Unicast({SearchReply("<DvrList><Dvr Dev_ID=\"slow\"/></DvrList>")});
    });
    ASSERT_TRUE(tSlow.Ok());

    std::vector<TFound> vFound;
    EXPECT_EQ(SearchFrom(tLan.Host(), vFound), 1);
    EXPECT_EQ(vFound, (std::vector<TFound>{{"192.168.77.50", 9090, "slow"}}));
}

// The device would answer any request, so an empty request list means that nothing was sent, not
// that a reply was lost.
TEST(Search, NullCallbackReturnsZeroAndSendsNothing)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.60/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    devices::TScriptedDevice tDevice(tDev, [](const TDatagram&) {
        return Unicast({SearchReply("<DvrList><Dvr Dev_ID=\"x\"/></DvrList>")});
    });
    ASSERT_TRUE(tDevice.Ok());
    {
        // Entered by hand, because SearchFrom always passes a callback.
        netns::TEnter tEnter(tLan.Host());
        ASSERT_TRUE(tEnter.Ok());
        EXPECT_EQ(DevSearch(nullptr, &tDevice), 0);
    }
    // Leaves a request time to arrive; checked at once, the list could be empty just because the
    // datagram was still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(tDevice.Requests().empty());
}

// Without a bridge or device the host has no address to search from. The search still tries once,
// and the single log line, a failed send, is the proof of that.
TEST(Search, HostWithoutAddressesSearchesOnAnyAddress)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan("");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    errlog::TErrLog tLog;
    std::vector<TFound> vFound;
    // One socket on any address; with no network at all its broadcast cannot go out.
    EXPECT_EQ(SearchFrom(tLan.Host(), vFound), 0);
    EXPECT_EQ(tLog.Messages(), std::vector<std::string>{"\xB7\xA2\xCB\xCD\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC[-1]"});
}

// Each datagram heard may prolong the listening, so a steady stream needs an upper limit. The
// flood can last 1500 times 20 ms, 30 seconds, which is longer than the 25 allowed below: a search
// that waits for silence would fail the test.
TEST(Search, EndlessTrafficDoesNotHoldTheCallerForEver)
{
    SKIP_WITHOUT_NETNS();
    lan::TLan tLan;
    netns::TNetNs& tDev = tLan.AddDevice("192.168.77.70/24");
    ASSERT_TRUE(tLan.Ready()) << tLan.Error();
    // Datagrams every 20 ms, each of which would start another wait.
    std::atomic<bool> bStop(false);
    std::thread tFlood([&] {
        // At 24 characters this is longer than the 20-byte header, so it is not turned away merely
        // for being short.
        const std::string strJunk = "not a discovery datagram";
        for (int i = 0; i < 1500 && !bStop; ++i) {  // at most 30 s
            nettest::SendFrom(tDev, "192.168.77.70", 40000, "192.168.77.1", 9089, strJunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Nothing from here to the join may leave the function early: destroying a thread that was not
    // joined ends the program. That is why the checks are EXPECT and not ASSERT.
    std::vector<TFound> vFound;
    nettest::TStopwatch tWatch;
    EXPECT_EQ(SearchFrom(tLan.Host(), vFound), 0);
    // Taken before the join, so that waiting for the flood to stop is not counted.
    const long long llMs = tWatch.Ms();
    // Must precede the join, which would otherwise last until the flood has run its full length.
    bStop = true;
    tFlood.join();
    EXPECT_GE(llMs, kDiscoveryWindowMs - 50);
    EXPECT_LT(llMs, 25000) << "the listening must end although datagrams keep coming";
}

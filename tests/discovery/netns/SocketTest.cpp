// SPDX-License-Identifier: Apache-2.0
// The discovery socket and the local address list, on test hosts: "host"
// (the test thread, with 192.168.77.1 towards "peer" at 192.168.77.2).
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dll/netsdk/DevSearch.h"
#include "dll/netsdk/MyNetFunc.h"
#include "proto/discovery/DiscoveryFormat.h"
#include "tests/discovery/Devices.h"
#include "tests/discovery/ErrLog.h"
#include "tests/support/NetNs.h"
#include "tests/discovery/NetTestUtil.h"

using namespace Kavra::Proto;

namespace {

// GBK texts of the error log.
const std::string kSendFailed = "\xB7\xA2\xCB\xCD\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC[-1]";  // 发送数据失败[-1]
// Written as escapes so that the bytes stay GBK whatever encoding the source is saved in. The
// bracket is no hex digit and so ends the last escape.
const std::string kBindFailed =
    "\xB0\xF3\xB6\xA8\xB1\xBE\xBB\xFA\xB6\xCB\xBF\xDA\xCA\xA7\xB0\xDC[-1]";  // 绑定本机端口失败[-1]
// The number in brackets tells the two receive failures apart: -1 for a datagram cut at the
// buffer's end, 0 for an empty one.
const std::string kRecvFailedCut = "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC[-1]";  // 接收数据失败[-1]
const std::string kRecvFailedEmpty = "\xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC[0]";  // 接收数据失败[0]

// Gives each test a fresh host and peer joined by one link, and runs the test body inside the
// host. Sockets a test opens therefore belong to the host, while the peer is reached through
// helpers that take its namespace.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_NETNS();
        m_ptHost.reset(new netns::TNetNs("host"));
        m_ptPeer.reset(new netns::TNetNs("peer"));
        ASSERT_TRUE(netns::Link(*m_ptHost, "eth1", "192.168.77.1/24", *m_ptPeer, "eth0", "192.168.77.2/24"))
            << m_ptHost->Error() << m_ptPeer->Error();
        ASSERT_TRUE(m_ptHost->WaitUp() && m_ptPeer->WaitUp()) << m_ptHost->Error() << m_ptPeer->Error();
        // Entered last, once the link carries traffic. A fatal failure or a skip before this point
        // keeps the test body from running.
        m_ptEnter.reset(new netns::TEnter(*m_ptHost));
        ASSERT_TRUE(m_ptEnter->Ok());
    }
    // Leaves the host's namespace before either namespace is destroyed. This also runs after a
    // skipped or failed SetUp, when some pointers are still null; resetting those does nothing.
    void TearDown() override
    {
        m_ptEnter.reset();
        m_ptPeer.reset();
        m_ptHost.reset();
    }

    std::unique_ptr<netns::TNetNs> m_ptHost;
    std::unique_ptr<netns::TNetNs> m_ptPeer;
    std::unique_ptr<netns::TEnter> m_ptEnter;
    // Exists before SetUp runs and is new for each test, so the tests can compare the complete
    // list of messages.
    errlog::TErrLog m_tLog;
};

// The search's request without text, used where a test needs a real datagram to broadcast.
std::string SearchRequest() { return devices::Datagram(kCmdSearch, kDirRequest, 0, ""); }

}  // namespace

// A wait of zero or less becomes 50 ms, neither an immediate return nor an endless wait. The 1500
// ms case shows that a longer wait is kept in full.
TEST_F(SocketTest, ReceiveWaitsTheGivenTimeOr50Milliseconds)
{
    CMultiSocket tSocket;
    ASSERT_TRUE(tSocket.Open(netns::Addr("192.168.77.1")));
    struct TCase {
        int iWaitMs;
        long long llAtLeastMs;
        long long llBelowMs;
    };
    // The lower bounds lie slightly under the nominal times, 45 for 50 and 1450 for 1500, to allow
    // for timer rounding. The upper bounds are wide, for a busy machine.
    const TCase atCases[] = {{0, 45, 1000}, {-5, 45, 1000}, {1500, 1450, 5000}};
    for (const TCase& tCase : atCases) {
        std::string strIP;
        uint16_t wPort = 0;
        unsigned char abyBuf[64];
        nettest::TStopwatch tWatch;
        EXPECT_EQ(tSocket.RecvPacket(strIP, &wPort, abyBuf, sizeof(abyBuf), tCase.iWaitMs), kRecvTimeout);
        const long long llMs = tWatch.Ms();
        EXPECT_GE(llMs, tCase.llAtLeastMs) << "wait " << tCase.iWaitMs;
        EXPECT_LT(llMs, tCase.llBelowMs) << "wait " << tCase.iWaitMs;
    }
    // Running out of time is a normal outcome and leaves no log entry.
    EXPECT_TRUE(m_tLog.Messages().empty());
}

// Three datagrams are queued before the first read. Each bad one costs exactly one failed receive
// and is then gone, so the third call gets the good one.
TEST_F(SocketTest, DatagramTooLongForTheBufferOrEmptyFailsTheReceive)
{
    CMultiSocket tSocket;
    ASSERT_TRUE(tSocket.Open(netns::Addr("192.168.77.1")));
    ASSERT_TRUE(nettest::SendFrom(*m_ptPeer, "192.168.77.2", 40000, "192.168.77.1", 9089, std::string(6000, 'x')));
    ASSERT_TRUE(nettest::SendFrom(*m_ptPeer, "192.168.77.2", 40000, "192.168.77.1", 9089, std::string()));
    // Sent from another port than the two before, so the check of wPort shows that the sender
    // belongs to this datagram.
    ASSERT_TRUE(nettest::SendFrom(*m_ptPeer, "192.168.77.2", 40001, "192.168.77.1", 9089, "hello"));

    std::vector<unsigned char> vBuf(kDiscoveryBufSize);
    std::string strIP;
    uint16_t wPort = 0;
    EXPECT_EQ(tSocket.RecvPacket(strIP, &wPort, vBuf.data(), static_cast<int>(vBuf.size()), 3000), kRecvFailed);
    EXPECT_EQ(tSocket.RecvPacket(strIP, &wPort, vBuf.data(), static_cast<int>(vBuf.size()), 3000), kRecvFailed);
    // The result is the number of bytes received, 5 for "hello". It is fatal because the next line
    // reads that many bytes from the buffer.
    ASSERT_EQ(tSocket.RecvPacket(strIP, &wPort, vBuf.data(), static_cast<int>(vBuf.size()), 3000), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vBuf.data()), 5), "hello");
    EXPECT_EQ(strIP, "192.168.77.2");
    EXPECT_EQ(wPort, 40001);
    EXPECT_EQ(m_tLog.Messages(), (std::vector<std::string>{kRecvFailedCut, kRecvFailedEmpty}));
}

// Sending to the broadcast address needs a permission on the socket that Open switches on. The
// same call is made before and after opening, so only that step can explain the difference.
TEST_F(SocketTest, BroadcastGoesOutOnlyOnceOpened)
{
    devices::TScriptedDevice tDevice(*m_ptPeer, [](const devices::TDatagram&) { return std::vector<devices::TReply>(); });
    ASSERT_TRUE(tDevice.Ok());
    const std::string strRequest = SearchRequest();

    {
        // (A send binds the socket to a port of the system's choice, so this
        // object could not be opened afterwards.)
        CMultiSocket tNotOpened;
        EXPECT_FALSE(
            tNotOpened.SendPacket("255.255.255.255", 9089, strRequest.data(), static_cast<int>(strRequest.size())));
        EXPECT_EQ(m_tLog.Messages(), std::vector<std::string>{kSendFailed});
    }
    CMultiSocket tSocket;
    ASSERT_TRUE(tSocket.Open(netns::Addr("192.168.77.1")));
    EXPECT_EQ(tSocket.GetDestAddr(), "255.255.255.255");
    EXPECT_EQ(tSocket.GetDestPort(), 9089);
    EXPECT_TRUE(tSocket.SendPacket("255.255.255.255", 9089, strRequest.data(), static_cast<int>(strRequest.size())));
    // The datagram reaches the device some time after the send returns, so the test polls for it;
    // front() on an empty list would be undefined.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !tDevice.Requests().empty(); }));
    const devices::TDatagram tGot = tDevice.Requests().front();
    EXPECT_EQ(tGot.strBytes, strRequest);
    EXPECT_EQ(tGot.strFrom, "192.168.77.1");
    EXPECT_EQ(tGot.wFromPort, 9089);
    // Still the one entry from the failed send above: a successful send logs nothing.
    EXPECT_EQ(m_tLog.Messages().size(), 1u);
}

// The address belongs to no interface of the host, so the bind is refused. The destination is set
// all the same, but the object cannot broadcast afterwards.
TEST_F(SocketTest, BindToAnAddressNotTheHostsFails)
{
    CMultiSocket tSocket;
    EXPECT_FALSE(tSocket.Open(netns::Addr("10.200.0.1")));
    EXPECT_EQ(tSocket.GetDestAddr(), "255.255.255.255");
    const std::string strRequest = SearchRequest();
    // Broadcasting was never switched on.
    EXPECT_FALSE(tSocket.SendPacket("255.255.255.255", 9089, strRequest.data(), static_cast<int>(strRequest.size())));
    EXPECT_EQ(m_tLog.Messages(), (std::vector<std::string>{kBindFailed, kSendFailed}));
}

// Checks that an object whose socket could not be created answers each call with a plain failure
// and adds nothing to the log.
TEST_F(SocketTest, ObjectWithoutSocketFailsQuietly)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own while none is to be had";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own while none is to be had";
#endif
#endif
    // Use up every descriptor below the limit so that socket() fails.
    struct rlimit tOld;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &tOld), 0);
    // dup returns the lowest free descriptor. If 0 to 7 are taken it gives 8, and a limit of 8
    // then allows only 0 to 7, so no new descriptor can be had.
    const int iLowestFree = dup(0);
    ASSERT_GE(iLowestFree, 0);
    close(iLowestFree);
    struct rlimit tLow = tOld;
    // Only the soft limit is lowered; the hard one stays, which is what allows the old value to be
    // restored.
    tLow.rlim_cur = static_cast<rlim_t>(iLowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tLow), 0);
    std::unique_ptr<CMultiSocket> ptSocket(new CMultiSocket);
    // Restored straight after the constructor and before anything else is checked. The limit holds
    // for the whole process, so the log, the test framework and later tests would suffer from it
    // too.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tOld), 0);
    ASSERT_FALSE(ptSocket->IsValid());
    // The creation's own entry could not be written while no descriptor was
    // to be had; what follows must add none.
    const size_t nBefore = m_tLog.Messages().size();

    EXPECT_FALSE(ptSocket->Open(netns::Addr("192.168.77.1")));
    EXPECT_EQ(ptSocket->GetDestAddr(), "255.255.255.255");
    EXPECT_EQ(ptSocket->GetDestPort(), 9089);
    EXPECT_FALSE(ptSocket->SendPacket("255.255.255.255", 9089, "x", 1));
    std::string strIP;
    uint16_t wPort = 0;
    char acBuf[16];
    // A result of its own, different from a timeout or a failed receive, lets the caller stop
    // instead of trying again.
    EXPECT_EQ(ptSocket->RecvPacket(strIP, &wPort, acBuf, sizeof(acBuf), 10), kRecvNoSocket);
    EXPECT_EQ(m_tLog.Messages().size(), nBefore);
}

// Three broadcasts reach the host's port or could do so: the socket's own, one from a second
// network and one from its own network. They are sent in that order, so an unwanted one let
// through would be read first and fail the length check.
TEST_F(SocketTest, HearsBroadcastsOfItsOwnNetworkButNotItsOwnRequest)
{
    netns::TNetNs tOther("other");
    ASSERT_TRUE(netns::Link(*m_ptHost, "eth2", "192.168.88.1/24", tOther, "eth0", "192.168.88.2/24"))
        << m_ptHost->Error() << tOther.Error();
    ASSERT_TRUE(m_ptHost->WaitUp() && tOther.WaitUp()) << m_ptHost->Error() << tOther.Error();
    CMultiSocket tSocket;
    ASSERT_TRUE(tSocket.Open(netns::Addr("192.168.77.1")));
    const std::string strRequest = SearchRequest();
    ASSERT_TRUE(tSocket.SendPacket("255.255.255.255", 9089, strRequest.data(), static_cast<int>(strRequest.size())));
    ASSERT_TRUE(nettest::SendFrom(tOther, "192.168.88.2", 9089, "255.255.255.255", 9089, "other network"));
    ASSERT_TRUE(nettest::SendFrom(*m_ptPeer, "192.168.77.2", 9089, "255.255.255.255", 9089, "own network"));

    std::vector<unsigned char> vBuf(kDiscoveryBufSize);
    std::string strIP;
    uint16_t wPort = 0;
    const int iLen = tSocket.RecvPacket(strIP, &wPort, vBuf.data(), static_cast<int>(vBuf.size()), 3000);
    // "own network" has 11 characters and "other network" 13, so the length alone already tells
    // them apart.
    ASSERT_EQ(iLen, 11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vBuf.data()), 11), "own network");
    EXPECT_EQ(strIP, "192.168.77.2");
    EXPECT_EQ(wPort, 9089);
    // Neither the other network's broadcast nor the socket's own comes through.
    EXPECT_EQ(tSocket.RecvPacket(strIP, &wPort, vBuf.data(), static_cast<int>(vBuf.size()), 500), kRecvTimeout);
}

TEST_F(SocketTest, LocalAddressesLeaveOutLoopbackAndDownInterfaces)
{
    ASSERT_TRUE(m_ptHost->Ip({"addr", "add", "192.168.78.1/24", "dev", "eth1"})) << m_ptHost->Error();
    ASSERT_TRUE(m_ptHost->Ip({"link", "add", "eth3", "type", "veth", "peer", "name", "eth9", "netns",
                              m_ptPeer->Name()}) &&
                m_ptHost->Ip({"addr", "add", "192.168.99.1/24", "dev", "eth3"}))
        << m_ptHost->Error();
    uint32_t auAddrs[kMaxLocalAddrs];
    ASSERT_EQ(GetLocalAddrs(auAddrs, kMaxLocalAddrs), 2);
    EXPECT_EQ(auAddrs[0], netns::Addr("192.168.77.1"));
    EXPECT_EQ(auAddrs[1], netns::Addr("192.168.78.1"));
    // A short table is not overrun.
    uint32_t auOne[2] = {0, 0xDEADBEEF};
    EXPECT_EQ(GetLocalAddrs(auOne, 1), 1);
    EXPECT_EQ(auOne[0], netns::Addr("192.168.77.1"));
    EXPECT_EQ(auOne[1], 0xDEADBEEFu);
}

// Does not use the fixture, whose host would have an address on eth1. A result of 0 is the case in
// which the search falls back to one socket on any address.
TEST(LocalAddrs, HostWithLoopbackOnlyHasNone)
{
    SKIP_WITHOUT_NETNS();
    netns::TNetNs tHost("lo");
    ASSERT_TRUE(tHost.Ok()) << tHost.Error();
    // Declared after tHost, so the thread leaves the namespace before it is destroyed.
    netns::TEnter tEnter(tHost);
    ASSERT_TRUE(tEnter.Ok());
    uint32_t auAddrs[kMaxLocalAddrs];
    EXPECT_EQ(GetLocalAddrs(auAddrs, kMaxLocalAddrs), 0);
}

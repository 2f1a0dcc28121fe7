// SPDX-License-Identifier: Apache-2.0
// The etcd client against a real three-member cluster: the key-value calls,
// the create-if-absent transaction, leases whose end takes their keys along,
// failing over when a member dies or hangs, and the watch (events in order, on
// after its member died, a reset when its revision was compacted away).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "relay/site/Etcd.h"
#include "tests/site/EtcdCluster.h"

using namespace Kavra::Relay::Site;
using sitetest::CEtcdCluster;
using sitetest::Endpoints;

namespace {

class EtcdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sitetest::EtcdAvailable()) {
            GTEST_SKIP() << "no /usr/bin/etcd (scripts/packages/site.txt)";
        }
        std::string strError;
        ASSERT_TRUE(m_tCluster.Start(&strError)) << strError;
    }
    CEtcdCluster m_tCluster;
};

// What a watch delivered.
struct TSeen {
    std::mutex mtx;
    std::vector<TWatchEvent> vecEvents;
    std::atomic<int> iResets{0};
    size_t Count()
    {
        std::lock_guard<std::mutex> tLock(mtx);
        return vecEvents.size();
    }
};

}  // namespace

TEST(EtcdText, UrlsAndBase64)
{
    TEtcdEndpoint tEndpoint;
    std::string strError;
    EXPECT_TRUE(ParseEtcdUrl("http://127.0.0.1:2379", tEndpoint, strError));
    EXPECT_EQ(tEndpoint.strHost, "127.0.0.1");
    EXPECT_EQ(tEndpoint.strPort, "2379");
    EXPECT_TRUE(ParseEtcdUrl("http://[::1]:2379/", tEndpoint, strError));
    EXPECT_EQ(tEndpoint.strHost, "::1");
    EXPECT_FALSE(tEndpoint.bTls);
    EXPECT_TRUE(ParseEtcdUrl("https://etcd.example:2379", tEndpoint, strError));
    EXPECT_TRUE(tEndpoint.bTls);
    EXPECT_EQ(tEndpoint.strHost, "etcd.example");
    std::vector<TEtcdEndpoint> vecEndpoints;
    EXPECT_FALSE(ParseEtcdUrls({"https://a:1", "http://b:1"}, vecEndpoints, strError));
    EXPECT_TRUE(ParseEtcdUrls({"https://a:1", "https://b:1"}, vecEndpoints, strError)) << strError;
    for (const char* szBad : {"httpsx://h:1", "https://h", "http://h", "http://:1", "http://h:0", "http://h:99999", "h:1",
                              "http://h:1/v3", "http://h:1x"}) {
        EXPECT_FALSE(ParseEtcdUrl(szBad, tEndpoint, strError)) << szBad;
    }
    for (const std::string& str : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                   std::string("/kavra/dvr/\xff\x00x", 14)}) {
        std::string strBack;
        EXPECT_TRUE(Base64Decode(Base64Encode(str), strBack));
        EXPECT_EQ(strBack, str);
    }
    std::string strOut;
    EXPECT_FALSE(Base64Decode("a$==", strOut));
    EXPECT_FALSE(Base64Decode("a", strOut));
    EXPECT_EQ(PrefixEnd("/kavra/"), "/kavra0");
    EXPECT_EQ(PrefixEnd("a\xff"), "b");
}

TEST_F(EtcdTest, KeysTransactionsAndLeases)
{
    CEtcdClient tClient(Endpoints(m_tCluster.Urls()));
    std::string strError;
    ASSERT_TRUE(tClient.Put("/t/a", "1", 0, strError)) << strError;
    ASSERT_TRUE(tClient.Put("/t/b", std::string("bin\0ary", 7), 0, strError)) << strError;
    ASSERT_TRUE(tClient.Put("/u/c", "3", 0, strError)) << strError;
    std::vector<TKeyValue> vecKvs;
    int64_t iRevision = 0;
    ASSERT_TRUE(tClient.Range("/t/", true, vecKvs, iRevision, strError)) << strError;
    ASSERT_EQ(vecKvs.size(), 2u);
    EXPECT_EQ(vecKvs[0].strKey, "/t/a");
    EXPECT_EQ(vecKvs[1].strValue, std::string("bin\0ary", 7));
    EXPECT_GT(iRevision, 0);

    // Create-if-absent: the first wins, the second sees what is there.
    int64_t iLease = 0;
    ASSERT_TRUE(tClient.GrantLease(2, iLease, strError)) << strError;
    bool bCreated = false;
    TKeyValue tExisting;
    ASSERT_TRUE(tClient.CreateIfAbsent("/t/claim", "me", iLease, &bCreated, &tExisting, strError)) << strError;
    EXPECT_TRUE(bCreated);
    ASSERT_TRUE(tClient.CreateIfAbsent("/t/claim", "you", 0, &bCreated, &tExisting, strError)) << strError;
    EXPECT_FALSE(bCreated);
    EXPECT_EQ(tExisting.strValue, "me");
    EXPECT_EQ(tExisting.iLease, iLease);

    int64_t iTtl = 0;
    ASSERT_TRUE(tClient.KeepAlive(iLease, &iTtl, strError)) << strError;
    EXPECT_EQ(iTtl, 2);
    // Not kept alive: the lease ends and takes its key along.
    bool bGone = false;
    for (int i = 0; i < 100 && !bGone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(tClient.Range("/t/claim", false, vecKvs, iRevision, strError)) << strError;
        bGone = vecKvs.empty();
    }
    EXPECT_TRUE(bGone);
    ASSERT_TRUE(tClient.KeepAlive(iLease, &iTtl, strError)) << strError;
    EXPECT_EQ(iTtl, 0) << "an ended lease has no time left";

    ASSERT_TRUE(tClient.Delete("/t/", true, strError)) << strError;
    ASSERT_TRUE(tClient.Range("/", true, vecKvs, iRevision, strError)) << strError;
    for (const TKeyValue& tKv : vecKvs) {
        EXPECT_NE(tKv.strKey.compare(0, 3, "/t/"), 0) << tKv.strKey;
    }
    // An error of etcd is an error, not a failover.
    EXPECT_FALSE(tClient.Put("/t/x", "1", 12345, strError));
    EXPECT_NE(strError.find("lease not found"), std::string::npos) << strError;
}

TEST_F(EtcdTest, RequestsFailOverToTheNextMember)
{
    // A listener that accepts and never answers stands first in the list:
    // every request times out there and goes on to a member.
    const int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in tAddr = {};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLen = sizeof(tAddr);
    ASSERT_EQ(bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)), 0);
    ASSERT_EQ(listen(iFd, 16), 0);
    getsockname(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), &uLen);
    std::vector<std::string> vecUrls = {"http://127.0.0.1:" + std::to_string(ntohs(tAddr.sin_port))};
    for (const std::string& strUrl : m_tCluster.Urls()) {
        vecUrls.push_back(strUrl);
    }
    // The time-out is long enough for a member's put on a loaded machine
    // (fsync on a busy disk): each put below goes to one member only.
    const uint32_t uTimeoutMs = 1000;
    CEtcdClient tClient(Endpoints(vecUrls), uTimeoutMs);
    std::string strError;
    const auto tStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(tClient.Put("/f/a", "1", 0, strError)) << strError;
    EXPECT_GE(tClient.Failovers(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(uTimeoutMs - 50))
        << "waited for the silent one";
    // It stays with the member that answered; killing that one moves it on.
    m_tCluster.Kill(0);
    ASSERT_TRUE(m_tCluster.Writable(20000)) << "the other two elect a leader";
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(tClient.Put("/f/a", std::to_string(i), 0, strError)) << strError;
    }
    close(iFd);
    // With no member at all: a clear error, in bounded time.
    m_tCluster.Kill(1);
    m_tCluster.Kill(2);
    const auto tDown = std::chrono::steady_clock::now();
    EXPECT_FALSE(tClient.Put("/f/a", "x", 0, strError));
    EXPECT_NE(strError.find("etcd unreachable"), std::string::npos) << strError;
    EXPECT_LT(std::chrono::steady_clock::now() - tDown, std::chrono::seconds(5));
}

TEST_F(EtcdTest, WatchGoesOnAcrossAMembersDeathAndResetsAfterCompaction)
{
    CEtcdClient tClient(Endpoints(m_tCluster.Urls()));
    TSeen tSeen;
    CEtcdWatch tWatch(
        Endpoints(m_tCluster.Urls()), "/w/",
        [&tSeen](const std::vector<TWatchEvent>& vecEvents, int64_t) {
            std::lock_guard<std::mutex> tLock(tSeen.mtx);
            tSeen.vecEvents.insert(tSeen.vecEvents.end(), vecEvents.begin(), vecEvents.end());
        },
        [&tSeen] { tSeen.iResets++; });
    std::string strError;
    std::vector<TKeyValue> vecKvs;
    int64_t iRevision = 0;
    ASSERT_TRUE(tClient.Range("/w/", true, vecKvs, iRevision, strError)) << strError;
    tWatch.Restart(iRevision + 1);
    ASSERT_TRUE(tClient.Put("/w/1", "a", 0, strError)) << strError;
    ASSERT_TRUE(tClient.Put("/other", "x", 0, strError)) << strError;
    ASSERT_TRUE(tClient.Delete("/w/1", false, strError)) << strError;
    ASSERT_TRUE(testsupport::WaitFor([&] { return tSeen.Count() >= 2; }));
    {
        std::lock_guard<std::mutex> tLock(tSeen.mtx);
        ASSERT_EQ(tSeen.vecEvents.size(), 2u) << "only keys under the prefix";
        EXPECT_EQ(tSeen.vecEvents[0].tKv.strKey, "/w/1");
        EXPECT_FALSE(tSeen.vecEvents[0].bDelete);
        EXPECT_EQ(tSeen.vecEvents[0].tKv.strValue, "a");
        EXPECT_TRUE(tSeen.vecEvents[1].bDelete);
    }
    // The watch's member dies (it is the first): the watch goes on from the
    // next revision on another member, nothing lost, nothing twice.
    m_tCluster.Kill(0);
    // When the dead member led, the other two elect a leader first; a put in
    // that time may legitimately fail (on a loaded machine the election
    // outlasts the client's time-out on both members).
    ASSERT_TRUE(m_tCluster.Writable(20000)) << "the other two elect a leader";
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(tClient.Put("/w/k" + std::to_string(i), std::to_string(i), 0, strError)) << strError;
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return tSeen.Count() >= 7; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> tLock(tSeen.mtx);
        ASSERT_EQ(tSeen.vecEvents.size(), 7u);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(tSeen.vecEvents[2 + static_cast<size_t>(i)].tKv.strValue, std::to_string(i));
        }
    }
    // A watch from a revision etcd compacted away: the owner is told to read
    // everything again.
    ASSERT_TRUE(tClient.Range("/w/", true, vecKvs, iRevision, strError)) << strError;
    nlohmann::json jAnswer;
    ASSERT_TRUE(tClient.Call("/v3/kv/compaction", {{"revision", std::to_string(iRevision)}}, jAnswer, strError))
        << strError;
    tWatch.Restart(2);
    ASSERT_TRUE(testsupport::WaitFor([&] { return tSeen.iResets.load() >= 1; }));
}

// SPDX-License-Identifier: Apache-2.0
// The site against a real three-member etcd cluster: "site load" and "site
// show" of the executable, values in the store that do not parse, and the
// placement of DVRs over relay nodes (spread by capacity, a dead relay's DVRs
// and only those move, no flapping when it returns, a relay cut off from the
// store keeps serving and stops what another claimed once it is back).
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "RelayTestSupport.h"
#include "relay/Log.h"
#include "relay/site/Etcd.h"
#include "relay/site/SiteNode.h"
#include "relay/site/SiteState.h"
#include "tests/site/EtcdCluster.h"

using namespace Kavra::Relay;
using namespace Kavra::Relay::Site;
using sitetest::CEtcdCluster;
using sitetest::Endpoints;

// The fixtures start an etcd cluster for each test, RunRelay() spawns the relay executable to fill
// or read the store from files that SiteToml() writes, and CNode objects run relay nodes inside
// the test process against the same store. Results are compared from two sides: Claims() reads
// what the store holds, Carried() and Listed() tell what the nodes believe, and polling bridges
// the time between them. DVR identifiers are upper case in site files and views ("CAM-7") but
// lower case in store keys and in Carried() ("cam-7"), so the tests convert between the two. The
// SiteConfig test needs no cluster, since it only parses text.
extern char** environ;

namespace {

// The stream is closed, and so flushed, when the function returns; a process spawned afterwards
// reads the whole text.
void WriteAll(const std::string& strPath, const std::string& strText)
{
    std::ofstream tOut(strPath);
    tOut << strText;
}

// Runs kavra-relay to its end; its exit code, standard output and error.
int RunRelay(const std::vector<std::string>& vecArgs, const std::string& strDir, std::string* pstrOut,
             std::string* pstrErr)
{
    // Both names are the same for every call with one directory, and O_TRUNC empties them, so a
    // call's output has to be read before the next call. The output goes to files rather than
    // pipes, so the child cannot block on a full pipe while the parent sits in waitpid().
    const std::string strOut = strDir + "cmd.out";
    const std::string strErr = strDir + "cmd.err";
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_addopen(&tActions, 1, strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&tActions, 2, strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn() takes char* and not const char*, hence a copy of the arguments. The pointers
    // taken below stay valid because neither vecCopy nor strExe changes again before the spawn.
    std::vector<std::string> vecCopy = vecArgs;
    std::string strExe = KAVRA_RELAY_EXE;
    std::vector<char*> vecArgv = {&strExe[0]};
    for (std::string& str : vecCopy) {
        vecArgv.push_back(&str[0]);
    }
    // The argument array has no length of its own; the null pointer ends it.
    vecArgv.push_back(nullptr);
    pid_t iPid = -1;
    // The value -1 stands when the spawn fails and waitpid() never runs. WIFEXITED(-1) is false
    // because the low seven bits are not zero, so the function then returns -1, as it does for a
    // child ended by a signal.
    int iStatus = -1;
    if (posix_spawn(&iPid, strExe.c_str(), &tActions, nullptr, vecArgv.data(), environ) == 0) {
        waitpid(iPid, &iStatus, 0);
    }
    posix_spawn_file_actions_destroy(&tActions);
    *pstrOut = testsupport::ReadFile(strOut);
    *pstrErr = testsupport::ReadFile(strErr);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// A site file: accounts and DVRs of the idle kind (no frames).
std::string SiteToml(int iDvrs, int iFirst = 1)
{
    std::string str = "[[account]]\nuser = \"ann\"\npassword_hash = \"" + RelayTest::TestHash("pw") +
                      "\"\ndvrs = [\"*\"]\n";
    // The DVR's number equals the digits of its identifier, so numbers stay unique and CAM-n reads
    // the same in every file: a longer file repeats the shorter one's DVRs unchanged.
    for (int i = iFirst; i < iFirst + iDvrs; ++i) {
        str += "[[dvr]]\nid = \"CAM-" + std::to_string(i) + "\"\nnumber = " + std::to_string(i) +
               "\n[[dvr.channel]]\nnumber = 1\ncaption = \"Camera " + std::to_string(i) +
               "\"\n[dvr.channel.main]\nkind = \"idle\"\n";
    }
    return str;
}

// A relay node without a server: what it would run, as it last said.
class CNode {
public:
    // Builds the options as a configuration file would give them and starts the node at once, so a
    // CNode is already joining the site when the constructor returns. Tests therefore wait for a
    // state and do not expect it right after construction.
    CNode(const std::vector<std::string>& vecEtcd, const std::string& strName, ERole eRole, uint32_t uCapacity,
          uint16_t wPort, const TEtcdTlsFiles& tTls = TEtcdTlsFiles())
    {
        TSiteNodeOptions tOptions;
        tOptions.tSite.bEnabled = true;
        tOptions.tSite.vecEtcd = vecEtcd;
        tOptions.tSite.strEtcdCa = tTls.strCaFile;
        tOptions.tSite.strEtcdCert = tTls.strCertFile;
        tOptions.tSite.strEtcdKey = tTls.strKeyFile;
        tOptions.tSite.strName = strName;
        tOptions.tSite.uCapacity = uCapacity;
        // Two seconds is the shortest lease the configuration accepts; it keeps the wait for a
        // dead relay's claims to run out short.
        tOptions.tSite.uLeaseS = 2;
        tOptions.eRole = eRole;
        // CNode opens no port here. The address serves to tell relays apart: it comes back from
        // Listed() for the DVRs that this node carries.
        tOptions.strAdvertise = "127.0.0.1:" + std::to_string(wPort);
        tOptions.uSettleMs = 300;
        tOptions.uRequestTimeoutMs = 500;
        // The callback captures this and writes under m_mtx, as it may run while the test thread
        // reads the view. Each call replaces the whole view, so only the latest one is kept.
        m_ptrNode.reset(new CSiteNode(tOptions, [this](const TSiteView& tView) {
            std::lock_guard<std::mutex> tLock(m_mtx);
            m_tView = tView;
            ++m_iViews;
        }));
        // Start() comes after m_ptrNode is set, so a caller's Node() and Carried() find the node,
        // and after the options are complete.
        m_ptrNode->Start();
    }
    CSiteNode& Node() { return *m_ptrNode; }
    std::set<std::string> Carried() { return m_ptrNode->Carried(); }
    TSiteView View()
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        // The copy is made before the lock is released, so the caller holds a snapshot that later
        // callbacks do not change. Two calls of View() may therefore differ.
        return m_tView;
    }
    // The stream address the view lists for a DVR ("" when not listed).
    std::string Listed(const std::string& strId)
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        for (const TDvrConfig& tDvr : m_tView.vecDvrs) {
            if (tDvr.strId == strId) {
                return tDvr.strStreamAddr + ":" + std::to_string(tDvr.wStreamPort);
            }
        }
        return std::string();
    }

private:
    std::mutex m_mtx;
    TSiteView m_tView;
    int m_iViews = 0;
    // Declared last so that it is destroyed first: the callback uses m_mtx and m_tView, which must
    // outlive the node.
    std::unique_ptr<CSiteNode> m_ptrNode;
};

// TCP forwarders in front of the members, that a test can cut (connections
// closed, new ones refused) and heal: a relay behind them loses the store
// alone.
class CCuttableProxy {
public:
    // Takes the port of the member to forward to on 127.0.0.1. The proxy's own port is known when
    // the constructor returns, so Port() can be put into a URL immediately.
    CCuttableProxy(uint16_t wTarget) : m_wTarget(wTarget)
    {
        // Port 0 lets the kernel choose a free port; getsockname() then reads back which one it
        // was.
        m_iListen = Listen(0);
        struct sockaddr_in tAddr = {};
        socklen_t uLen = sizeof(tAddr);
        getsockname(m_iListen, reinterpret_cast<struct sockaddr*>(&tAddr), &uLen);
        m_wPort = ntohs(tAddr.sin_port);
        // Started in the body and not in the initialiser list, because Run() uses members that are
        // declared after m_tThread, such as m_vecPipes.
        m_tThread = std::thread([this] { Run(); });
    }
    ~CCuttableProxy()
    {
        // The order matters. The flag comes first so that both loops end, Cut() then wakes pipes
        // that wait for data, and the accept thread is joined before m_vecPipes is walked, because
        // Run() is what appends to that vector.
        m_bStop = true;
        Cut();
        m_tThread.join();
        for (std::thread& tThread : m_vecPipes) {
            tThread.join();
        }
    }
    uint16_t Port() const { return m_wPort; }
    void Cut()
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_bCut = true;
        // The sockets are shut down but not closed. The Pipe() threads still use these
        // descriptors, and closing one here could let the kernel give its number to another socket
        // in the meantime; after the shutdown the pipe reads end of file and closes both ends
        // itself.
        for (int iFd : m_setFds) {
            shutdown(iFd, SHUT_RDWR);
        }
    }
    void Heal()
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        // Connections that were cut stay dead; healing only lets new ones through, so the node
        // behind the proxy has to connect again.
        m_bCut = false;
    }

private:
    // Binds to the loopback address only. With port 0 the number is not known until the caller
    // asks for it.
    static int Listen(uint16_t wPort)
    {
        const int iFd = socket(AF_INET, SOCK_STREAM, 0);
        const int iOn = 1;
        setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
        struct sockaddr_in tAddr = {};
        tAddr.sin_family = AF_INET;
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        tAddr.sin_port = htons(wPort);
        bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr));
        listen(iFd, 64);
        return iFd;
    }
    void Run()
    {
        while (!m_bStop) {
            // The timeout bounds how long a stop goes unnoticed to about 100 ms. It is set anew on
            // each round, like the descriptor set, because select() may change both.
            struct timeval tTimeout = {0, 100000};
            fd_set tSet;
            FD_ZERO(&tSet);
            FD_SET(m_iListen, &tSet);
            if (select(m_iListen + 1, &tSet, nullptr, nullptr, &tTimeout) <= 0) {
                continue;
            }
            const int iClient = accept(m_iListen, nullptr, nullptr);
            if (iClient < 0) {
                continue;
            }
            // The lock spans the check of m_bCut and the insertion into m_setFds. A Cut() from the
            // test thus comes either before, and the client is closed here, or after, and finds
            // both sockets in the set; no connection slips between.
            std::lock_guard<std::mutex> tLock(m_mtx);
            // The listening socket stays open during a cut, so the kernel still completes the
            // handshake and the client sees its connection close at once. The port is kept this
            // way and works again after Heal().
            if (m_bCut || m_bStop) {
                close(iClient);
                continue;
            }
            const int iServer = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in tAddr = {};
            tAddr.sin_family = AF_INET;
            tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            tAddr.sin_port = htons(m_wTarget);
            // When the member does not answer, the client's connection is dropped and the loop
            // goes on to the next one.
            if (connect(iServer, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
                close(iClient);
                close(iServer);
                continue;
            }
            m_setFds.insert(iClient);
            m_setFds.insert(iServer);
            // The sockets now belong to the Pipe() thread, which closes them. They are passed by
            // value since the loop variables end with this round.
            m_vecPipes.emplace_back([this, iClient, iServer] { Pipe(iClient, iServer); });
        }
        close(m_iListen);
    }
    // Copies bytes both ways between two sockets on one thread until either side ends, then closes
    // both. It does not look at the content, so it suits plain and encrypted traffic alike.
    void Pipe(int iA, int iB)
    {
        char szBuf[65536];
        for (;;) {
            fd_set tSet;
            FD_ZERO(&tSet);
            FD_SET(iA, &tSet);
            FD_SET(iB, &tSet);
            struct timeval tTimeout = {0, 100000};
            const int iReady = select(std::max(iA, iB) + 1, &tSet, nullptr, nullptr, &tTimeout);
            // Checked before the result of select(), so that an idle connection, which only ever
            // times out, also ends on a stop.
            if (m_bStop) {
                break;
            }
            if (iReady <= 0) {
                continue;
            }
            // If both sockets are readable, iA is served in this round; iB stays readable, so
            // select() reports it again.
            const int iFrom = FD_ISSET(iA, &tSet) ? iA : iB;
            const int iTo = iFrom == iA ? iB : iA;
            const ssize_t iRead = read(iFrom, szBuf, sizeof(szBuf));
            // Zero means the peer closed or Cut() shut the socket down, a negative value an error.
            // A write of fewer bytes than were read ends the pipe too, since going on would leave
            // a gap in the stream.
            if (iRead <= 0 || write(iTo, szBuf, static_cast<size_t>(iRead)) != iRead) {
                break;
            }
        }
        // Erasing and closing happen under one lock, so Cut() never calls shutdown() on a number
        // that is already closed and perhaps in use again.
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_setFds.erase(iA);
        m_setFds.erase(iB);
        close(iA);
        close(iB);
    }

    uint16_t m_wTarget;
    uint16_t m_wPort = 0;
    int m_iListen = -1;
    // Atomic because Pipe() and the loop condition of Run() read it without the lock; m_bCut, in
    // contrast, is touched only under m_mtx.
    std::atomic<bool> m_bStop{false};
    std::mutex m_mtx;
    bool m_bCut = false;
    // Both ends of every connection being forwarded, guarded by m_mtx. Descriptors enter in Run()
    // and leave in Pipe().
    std::set<int> m_setFds;
    std::thread m_tThread;
    // A finished thread stays in here until the destructor joins it. Only the accept thread adds
    // entries, so the vector needs no lock as long as that thread is joined first.
    std::vector<std::thread> m_vecPipes;
};

// Gives each test its own cluster and scratch directory, so keys and files of one test do not
// reach the next. m_ptrClient talks to the members directly and thus sees the store even while a
// node is cut off from it.
class SiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sitetest::EtcdAvailable()) {
            // A skip or a failed ASSERT in SetUp() keeps googletest from running the test body, so
            // the bodies can rely on m_ptrClient.
            GTEST_SKIP() << "no /usr/bin/etcd (scripts/packages/site.txt)";
        }
        std::string strError;
        ASSERT_TRUE(m_tCluster.Start(&strError)) << strError;
        m_ptrClient.reset(new CEtcdClient(Endpoints(m_tCluster.Urls())));
    }
    // Makes the store match the file: what the file lacks is removed. To add one DVR to twelve, a
    // test therefore loads thirteen and not the new one alone. A failed ASSERT leaves only this
    // function, not the calling test.
    void Load(int iDvrs, int iFirst = 1)
    {
        const std::string strFile = m_tDir.Path() + "site.toml";
        WriteAll(strFile, SiteToml(iDvrs, iFirst));
        std::string strOut;
        std::string strErr;
        ASSERT_EQ(RunRelay({"site", "load", strFile, "--etcd", m_tCluster.UrlList()}, m_tDir.Path(), &strOut, &strErr),
                  0)
            << strErr;
    }
    // Number of keys under a prefix.
    size_t Keys(const std::string& strPrefix)
    {
        std::vector<TKeyValue> vecKvs;
        int64_t iRevision = 0;
        std::string strError;
        // The flag true asks for all keys that begin with the string; with false, as in the
        // look-up of demo-1, only the exact key is returned.
        EXPECT_TRUE(m_ptrClient->Range(strPrefix, true, vecKvs, iRevision, strError)) << strError;
        return vecKvs.size();
    }
    // DVR -> the relay whose claim the store holds.
    std::map<std::string, std::string> Claims()
    {
        std::vector<TKeyValue> vecKvs;
        int64_t iRevision = 0;
        std::string strError;
        std::map<std::string, std::string> map;
        EXPECT_TRUE(m_ptrClient->Range("/kavra/claim/", true, vecKvs, iRevision, strError)) << strError;
        for (const TKeyValue& tKv : vecKvs) {
            TSiteClaim tClaim;
            EXPECT_TRUE(DecodeClaim(tKv.strValue, tClaim, strError)) << strError;
            // "/kavra/claim/" has 13 characters, so "/kavra/claim/cam-1" leaves "cam-1" as the
            // map's key.
            map[tKv.strKey.substr(13)] = tClaim.strRelay;
        }
        return map;
    }

    testsupport::TTempDir m_tDir;
    CEtcdCluster m_tCluster;
    std::unique_ptr<CEtcdClient> m_ptrClient;
};

}  // namespace

TEST_F(SiteTest, LoadRefusesABadFileWholeAndLoadsTheExampleAsItIs)
{
    std::string strOut;
    std::string strErr;
    const std::string strBad = m_tDir.Path() + "bad.toml";
    std::string strText = SiteToml(2);
    // The third DVR repeats the identifier of the first but has a free number, so the identifier
    // is the only clash.
    strText += "[[dvr]]\nid = \"CAM-1\"\nnumber = 9\n[[dvr.channel]]\nnumber = 1\n[dvr.channel.main]\nkind = \"idle\"\n";
    WriteAll(strBad, strText);
    EXPECT_EQ(RunRelay({"site", "load", strBad, "--etcd", m_tCluster.UrlList()}, m_tDir.Path(), &strOut, &strErr), 1);
    EXPECT_NE(strErr.find(strBad + ":21: dvr[2].id: another DVR has this identifier"), std::string::npos) << strErr;
    std::vector<TKeyValue> vecKvs;
    int64_t iRevision = 0;
    std::string strError;
    ASSERT_TRUE(m_ptrClient->Range("/kavra/", true, vecKvs, iRevision, strError));
    EXPECT_TRUE(vecKvs.empty()) << "nothing of a refused file";

    EXPECT_EQ(RunRelay({"site", "load", RELAY_EXAMPLE_TOML, "--etcd", m_tCluster.UrlList()}, m_tDir.Path(), &strOut,
                       &strErr),
              0)
        << strErr;
    // One account and two DVRs are one key each, hence three written.
    EXPECT_NE(strOut.find("1 accounts, 2 DVRs (3 written, 0 removed)"), std::string::npos) << strOut;
    // What the site holds reads back as the file has it.
    std::string strError2;
    const TRelayConfigPtr ptrExample = LoadConfigFile(RELAY_EXAMPLE_TOML, strError2);
    ASSERT_TRUE(ptrExample) << strError2;
    ASSERT_TRUE(m_ptrClient->Range("/kavra/dvr/demo-1", false, vecKvs, iRevision, strError));
    ASSERT_EQ(vecKvs.size(), 1u);
    TDvrConfig tDvr;
    ASSERT_TRUE(DecodeDvr(vecKvs[0].strValue, "demo-1", tDvr, strError)) << strError;
    // Compares the encoded forms, which covers every field that the encoding carries; the
    // channel's source is compared once more on its own below.
    EXPECT_EQ(EncodeDvr(tDvr), EncodeDvr(ptrExample->vecDvrs[0]));
    EXPECT_TRUE(SameSource(tDvr.vecChannels[0].tMain, ptrExample->vecDvrs[0].vecChannels[0].tMain));

    // Again: nothing to write. Then a file without DEMO-2 removes it.
    EXPECT_EQ(RunRelay({"site", "load", RELAY_EXAMPLE_TOML, "--etcd", m_tCluster.UrlList()}, m_tDir.Path(), &strOut,
                       &strErr),
              0);
    EXPECT_NE(strOut.find("(0 written, 0 removed)"), std::string::npos) << strOut;
    const std::string strOne = m_tDir.Path() + "one.toml";
    WriteAll(strOne, SiteToml(1));
    EXPECT_EQ(RunRelay({"site", "load", strOne, "--etcd", m_tCluster.UrlList()}, m_tDir.Path(), &strOut, &strErr), 0);
    // Written are the account ann and CAM-1; removed are the example's one account and its two
    // DVRs.
    EXPECT_NE(strOut.find("(2 written, 3 removed)"), std::string::npos) << strOut;

    // The load named all members, while this asks just the second: what was written through the
    // cluster can be read from a single member.
    EXPECT_EQ(RunRelay({"site", "show", "--etcd", m_tCluster.Url(1)}, m_tDir.Path(), &strOut, &strErr), 0) << strErr;
    EXPECT_NE(strOut.find("0 relays, 1 accounts, 1 DVRs"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("CAM-1"), std::string::npos) << strOut;
    // No relay node runs in this test, so the one DVR has no claim.
    EXPECT_NE(strOut.find("1 DVRs carried by no relay"), std::string::npos) << strOut;

    // Without a scheme the endpoint is refused as an argument, with exit code 2. The next call is
    // well formed but finds nobody on port 1 and ends with 1, the code for a failure while
    // running.
    EXPECT_EQ(RunRelay({"site", "show", "--etcd", "127.0.0.1:1"}, m_tDir.Path(), &strOut, &strErr), 2);
    EXPECT_EQ(RunRelay({"site", "show", "--etcd", "http://127.0.0.1:1"}, m_tDir.Path(), &strOut, &strErr), 1);
    EXPECT_NE(strErr.find("etcd unreachable"), std::string::npos) << strErr;
}

TEST_F(SiteTest, ValuesThatDoNotParseAreSkippedWithTheirKey)
{
    std::mutex mtxLog;
    std::vector<std::string> vecErrors;
    // The sink captures two locals by reference, so it must be taken out before they go. Both
    // nodes below log into the same vector, and the lock keeps their lines apart.
    SetLogSink([&](ELogLevel eLevel, const std::string& strLine) {
        if (eLevel == LOG_ERROR) {
            std::lock_guard<std::mutex> tLock(mtxLog);
            vecErrors.push_back(strLine);
        }
    });
    // Resets the sink on every way out, a failed ASSERT included. Being declared after the vector
    // and the mutex it is destroyed before them, and the nodes, declared later still, end before
    // the sink is removed.
    struct TSinkReset {
        ~TSinkReset() { SetLogSink(nullptr); }
    } tSinkReset;
    Load(2);
    std::string strError;
    // These values are put straight into the store, because "site load" would refuse such a file.
    // They cover text that is not TOML or JSON of the right shape, an identifier that does not
    // match its key, a number already taken, and an unknown role.
    const struct {
        const char* szKey;
        const char* szValue;
    } kBad[] = {
        {"/kavra/dvr/cam-9", "[[dvr]]\nid = \"CAM-9\"\nnumber = 1\n[[dvr.channel]]\nnumber = 1\n"},  // number taken
        {"/kavra/dvr/cam-8", "not toml at all ["},
        {"/kavra/dvr/cam-7", "[[dvr]]\nid = \"OTHER\"\nnumber = 77\n[[dvr.channel]]\nnumber = 1\n[dvr.channel.main]\n"
                             "kind = \"idle\"\n"},
        {"/kavra/account/bob", "{\"user\": \"bob\", \"password_hash\": \"plain\", \"dvrs\": [\"*\"]}"},
        {"/kavra/account/eve", "[1, 2]"},
        {"/kavra/relay/x", "{\"name\": \"x\", \"role\": \"boss\"}"},
        {"/kavra/claim/cam-1", "\xff\xfe"},  // and no lease: removed, CAM-1 is claimed
    };
    // The lease argument 0 ties the keys to no lease, so they do not expire by themselves during
    // the test.
    for (const auto& tBad : kBad) {
        ASSERT_TRUE(m_ptrClient->Put(tBad.szKey, tBad.szValue, 0, strError)) << strError;
    }
    // The nodes start only now, so they meet the bad values in their first read of the store.
    CNode tLogin(m_tCluster.Urls(), "login-1", ROLE_LOGIN, 0, 9000);
    CNode tStream(m_tCluster.Urls(), "stream-1", ROLE_STREAM, 100, 9100);
    // The good ones are there; the bad ones skipped, each named.
    ASSERT_TRUE(testsupport::WaitFor([&] { return tStream.Carried().size() == 2; }));
    ASSERT_TRUE(testsupport::WaitFor([&] { return tLogin.View().vecDvrs.size() == 2; }));
    // Neither bob, whose password hash has no valid form, nor eve, whose value is an array,
    // becomes an account.
    ASSERT_EQ(tLogin.View().vecAccounts.size(), 1u);
    EXPECT_EQ(tLogin.View().vecAccounts[0].strUser, "ann");
    EXPECT_EQ(tLogin.Listed("CAM-1"), "127.0.0.1:9100");
    // Declared last and so released first, before the nodes are destroyed; a line they log on the
    // way out would otherwise wait for this lock.
    std::lock_guard<std::mutex> tLock(mtxLog);
    for (const auto& tBad : kBad) {
        bool bNamed = false;
        for (const std::string& strLine : vecErrors) {
            // It is enough that one of the two nodes named the key, since their lines are
            // collected together.
            bNamed = bNamed || strLine.find(std::string("site: ") + tBad.szKey + " skipped") != std::string::npos;
        }
        EXPECT_TRUE(bNamed) << tBad.szKey;
    }
}

TEST_F(SiteTest, PlacementSpreadsByCapacityAndADeadRelaysDvrsMoveAlone)
{
    // The login relay registers as well and is the fourth relay key awaited below, but with its
    // role and capacity 0 it takes no DVRs.
    CNode tLogin(m_tCluster.Urls(), "login", ROLE_LOGIN, 0, 9000);
    std::vector<std::unique_ptr<CNode>> vecNodes;
    // The capacities add up to 40, so of twelve DVRs a relay with 10 gets 12 x 10 / 40 = 3 and the
    // one with 20 gets 12 x 20 / 40 = 6.
    const uint32_t auCapacity[] = {10, 10, 20};
    for (int i = 0; i < 3; ++i) {
        vecNodes.emplace_back(new CNode(m_tCluster.Urls(), "s" + std::to_string(i), ROLE_STREAM, auCapacity[i],
                                        static_cast<uint16_t>(9100 + i)));
    }
    // The shares below are those of all three: the DVRs come once every
    // relay is registered (on a loaded machine one relay's registration can
    // outlast the others' settle, and they rightly share without it).
    ASSERT_TRUE(testsupport::WaitFor([&] { return Keys("/kavra/relay/") == 4; }));
    Load(12);
    ASSERT_TRUE(testsupport::WaitFor([&] { return Claims().size() == 12; }));
    // Each relay has taken up what it claimed (on a loaded machine later
    // than the claims are in the store), then a quiet while shows nothing moves.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        size_t uCarried = 0;
        for (const auto& ptrNode : vecNodes) {
            uCarried += ptrNode->Carried().size();
        }
        return uCarried == 12;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Each DVR once, by capacity share: 3, 3, 6.
    std::map<std::string, std::string> mapBefore = Claims();
    std::set<std::string> setAll;
    for (int i = 0; i < 3; ++i) {
        const std::set<std::string> setMine = vecNodes[static_cast<size_t>(i)]->Carried();
        EXPECT_EQ(setMine.size(), i == 2 ? 6u : 3u) << "s" << i;
        for (const std::string& strDvr : setMine) {
            // insert() reports false when an earlier relay already had the DVR, which would mean
            // two relays pull the same one.
            EXPECT_TRUE(setAll.insert(strDvr).second) << strDvr << " carried twice";
            // What the relay says it carries must agree with the claim in the store, not just in
            // number but DVR by DVR.
            EXPECT_EQ(mapBefore[strDvr], "s" + std::to_string(i));
        }
    }
    EXPECT_EQ(setAll.size(), 12u);
    // The login relay lists every DVR at its carrier's address.
    ASSERT_TRUE(testsupport::WaitFor([&] { return tLogin.View().vecDvrs.size() == 12; }));
    for (const auto& tEntry : mapBefore) {
        // The digit in the relay's name is also its offset from port 9100: "s2" gives 2 and so
        // 9102. This works for one-digit names only.
        const int iNode = tEntry.second[1] - '0';
        // Turns the store's "cam-7" back into the identifier "CAM-7" by replacing the first four
        // characters.
        EXPECT_EQ(tLogin.Listed("CAM-" + tEntry.first.substr(4)), "127.0.0.1:" + std::to_string(9100 + iNode));
    }

    // s2 dies (no clean stop: its lease runs out): its six DVRs go to the
    // others, whose own DVRs stay where they are.
    vecNodes[2]->Node().Stop(false);
    // Has to be read before this slot gets a new node further down, which destroys the stopped
    // one.
    const std::set<std::string> setDead = vecNodes[2]->Carried();
    ASSERT_TRUE(testsupport::WaitFor([&] {
        std::map<std::string, std::string> map = Claims();
        size_t uOnLive = 0;
        for (const auto& tEntry : map) {
            // Claims that vanished with the lease are missing from the map, and stale ones still
            // say s2; neither counts. Twelve is thus reached only when living relays hold every
            // DVR.
            uOnLive += tEntry.second != "s2" ? 1 : 0;
        }
        return uOnLive == 12;
    }));
    std::map<std::string, std::string> mapAfter = Claims();
    // Only the DVRs that were not on s2 are compared, as the other six had to move.
    for (const auto& tEntry : mapBefore) {
        if (tEntry.second != "s2") {
            EXPECT_EQ(mapAfter[tEntry.first], tEntry.second) << tEntry.first << " moved though its relay lives";
        }
    }
    EXPECT_EQ(vecNodes[0]->Carried().size() + vecNodes[1]->Carried().size(), 12u);
    ASSERT_TRUE(testsupport::WaitFor([&] {
        for (const std::string& strDvr : setDead) {
            const std::string strListed = tLogin.Listed("CAM-" + strDvr.substr(4));
            // An empty answer means the DVR is not listed at the moment, which can happen during
            // the handover. It counts as not done yet, the same as the old address on port 9102.
            if (strListed == "127.0.0.1:9102" || strListed.empty()) {
                return false;
            }
        }
        return true;
    })) << "the login relay names the new carriers";

    // s2 comes back: it takes nothing from the living (no flapping).
    vecNodes[2].reset(new CNode(m_tCluster.Urls(), "s2", ROLE_STREAM, 20, 9102));
    // Nothing can be polled for when the expected outcome is that nothing happens, so the test
    // waits five times the settle time of 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(vecNodes[2]->Carried().empty());
    EXPECT_EQ(Claims(), mapAfter);
    // A new DVR goes to a relay below its share: the one that came back.
    Load(13);
    // The first twelve DVRs are unchanged in the new file, so only cam-13 is without a claim.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Claims().size() == 13; }));
    // Of thirteen DVRs the share of s2 is 13 x 20 / 40 = 6.5 and it holds none, while s0 and s1
    // together hold twelve against a joint share of 6.5.
    EXPECT_EQ(Claims()["cam-13"], "s2");
}

TEST_F(SiteTest, ARelayCutOffFromTheStoreServesOnAndStopsWhatAnotherClaimed)
{
    Load(6);
    // s0 reaches etcd only through proxies that the test can cut.
    std::vector<std::unique_ptr<CCuttableProxy>> vecProxies;
    std::vector<std::string> vecViaProxy;
    for (const std::string& strUrl : m_tCluster.Urls()) {
        vecProxies.emplace_back(new CCuttableProxy(static_cast<uint16_t>(std::stoi(strUrl.substr(17)))));
        vecViaProxy.push_back("http://127.0.0.1:" + std::to_string(vecProxies.back()->Port()));
    }
    // It starts alone and so takes all six DVRs. Declared after the proxies, it is also destroyed
    // while they still run.
    CNode tCut(vecViaProxy, "s0", ROLE_STREAM, 100, 9100);
    ASSERT_TRUE(testsupport::WaitFor([&] { return tCut.Carried().size() == 6; }));
    // This node has the same capacity but joins late and reaches the members directly, so the cuts
    // below do not touch it.
    CNode tOther(m_tCluster.Urls(), "s1", ROLE_STREAM, 100, 9101);
    // Longer than the settle time of 300 ms, so s1 has had its chance to claim and left the living
    // relay's DVRs alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(tOther.Carried().empty()) << "claims stay where they are";

    for (auto& ptrProxy : vecProxies) {
        ptrProxy->Cut();
    }
    // The cut is noticed by the node itself; waiting for it makes sure that the later StoreUp()
    // means a real return and not the state from before.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !tCut.Node().StoreUp(); }));
    // Its lease ends: the other relay claims all six; s0 serves on meanwhile
    // (a camera pulled twice for a while).
    ASSERT_TRUE(testsupport::WaitFor([&] { return tOther.Carried().size() == 6; }));
    EXPECT_EQ(tCut.Carried().size(), 6u) << "availability first: it keeps what it carries";
    // The status text shows the same two facts to a monitoring system: the store is down, yet six
    // DVRs are carried.
    const std::string strStatus = tCut.Node().StatusText();
    EXPECT_NE(strStatus.find("kavra_relay_site_store_up 0"), std::string::npos) << strStatus;
    EXPECT_NE(strStatus.find("kavra_relay_site_dvrs_carried 6"), std::string::npos) << strStatus;

    for (auto& ptrProxy : vecProxies) {
        ptrProxy->Heal();
    }
    // Back: it finds them claimed by s1 and stops them; nothing is pulled twice.
    ASSERT_TRUE(testsupport::WaitFor([&] { return tCut.Node().StoreUp() && tCut.Carried().empty(); }));
    // A further second shows that the state holds and s0 does not claim the DVRs back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(tCut.Carried().empty());
    EXPECT_EQ(tOther.Carried().size(), 6u);
    // One lost claim is counted for each of the six DVRs that s0 had to give up.
    EXPECT_NE(tCut.Node().StatusText().find("kavra_relay_site_claims_lost_total 6"), std::string::npos);
}

TEST(SiteConfig, TheSiteTableIsCheckedAsTheRestOfTheFile)
{
    const std::string strSite = "[server]\nrole = \"stream\"\n[site]\netcd = [\"http://127.0.0.1:2379\"]\nname = \"s-1\"\n";
    std::string strError;
    TRelayConfigPtr ptrConfig =
        ParseConfigText(strSite + "advertise = \"10.0.0.2:9100\"\ncapacity = 40\n", "a.toml", "", strError);
    ASSERT_TRUE(ptrConfig) << strError;
    EXPECT_TRUE(ptrConfig->tSite.bEnabled);
    // The prefix and the lease are not in the text, so these two are the defaults.
    EXPECT_EQ(ptrConfig->tSite.strPrefix, "/kavra/");
    EXPECT_EQ(ptrConfig->tSite.uCapacity, 40u);
    EXPECT_EQ(ptrConfig->tSite.uLeaseS, kDefaultSiteLeaseS);
    EXPECT_EQ(ptrConfig->eRole, ROLE_STREAM);
    // The member is an IPv6 address in brackets, and the role stands in [site] here instead of
    // [server]; both are accepted.
    ptrConfig = ParseConfigText("[site]\netcd = [\"http://[::1]:2379\"]\nname = \"l\"\nrole = \"login\"\n", "b.toml",
                                "", strError);
    ASSERT_TRUE(ptrConfig) << strError << " (a login relay needs no advertise)";
    // A role alone does not make a relay part of a site; that takes the [site] table.
    EXPECT_FALSE(ParseConfigText("[server]\nrole = \"login\"\n", "c.toml", "", strError)->tSite.bEnabled);

    const struct {
        const char* szText;
        const char* szError;
    } kCases[] = {
        {"advertise = \"x:1\"\nprefix = \"kavra\"\n", "a.toml:7: site.prefix: must start and end with '/'"},
        {"advertise = \"x\"\n", "a.toml:6: site.advertise: must be HOST:PORT"},
        {"", "a.toml:3: site.advertise: missing"},
        {"advertise = \"x:1\"\ncapacity = 0\n", "a.toml:7: site.capacity: must be 1 to 1000000, not 0"},
        {"advertise = \"x:1\"\nlease_s = 1\n", "a.toml:7: site.lease_s: must be 2 to 60, not 1"},
        {"advertise = \"x:1\"\nlease = 5\n", "a.toml:7: site.lease: unknown key"},
        {"advertise = \"x:1\"\nadvertise_tls = \"x:2\"\n", "a.toml:7: site.advertise_tls: needs a [tls] table"},
        {"advertise = \"x:1\"\n[[account]]\nuser = \"a\"\npassword_hash = \"$argon2id$x\"\ndvrs = []\n",
         "a.toml:3: site: a relay of a site takes its accounts and DVRs from the site"},
    };
    for (const auto& tCase : kCases) {
        EXPECT_FALSE(ParseConfigText(strSite + tCase.szText, "a.toml", "", strError)) << tCase.szText;
        // Only the beginning has to match, so an error may carry further text after the expected
        // part.
        EXPECT_EQ(strError.compare(0, strlen(tCase.szError), tCase.szError), 0) << strError;
    }
    // In turn: no members, a member without a scheme, a name with a space, and no name. Just the
    // refusal is checked, not its wording.
    for (const char* szBad : {"etcd = []\nname = \"a\"\n", "etcd = [\"127.0.0.1:2379\"]\nname = \"a\"\n",
                              "etcd = [\"http://h:1\"]\nname = \"a b\"\n", "etcd = [\"http://h:1\"]\n"}) {
        EXPECT_FALSE(ParseConfigText(std::string("[site]\n") + szBad, "d.toml", "", strError)) << szBad;
    }
}

// TLS to etcd: a member that takes https only and asks every client for a
// certificate of its CA.
class SiteTlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sitetest::EtcdAvailable()) {
            GTEST_SKIP() << "no /usr/bin/etcd (scripts/packages/site.txt)";
        }
        // The directory lies beside the configuration file written later, which names the
        // certificates by relative paths such as "certs/ca.pem".
        m_strCerts = m_tDir.Path() + "certs";
        // The single quotes keep a path with spaces together as one shell word.
        const std::string strMake = std::string("sh '") + ETCD_CERTS_SCRIPT + "' '" + m_strCerts + "'";
        ASSERT_EQ(system(strMake.c_str()), 0) << strMake;
        // Has to come before Start(), as the member is started with its certificates.
        m_tCluster.UseTls(m_strCerts);
        std::string strError;
        ASSERT_TRUE(m_tCluster.Start(&strError)) << strError;
    }
    // The site command's TLS arguments: the CA, and the client certificate
    // unless bNoClient.
    std::vector<std::string> TlsArgs(const std::string& strCa, bool bNoClient = false) const
    {
        // The CA file is a parameter so that a test can name one that did not sign the member's
        // certificate while the client's own files stay right.
        std::vector<std::string> vec = {"--etcd-ca", m_strCerts + "/" + strCa};
        if (!bNoClient) {
            vec.insert(vec.end(), {"--etcd-cert", m_strCerts + "/client.pem", "--etcd-key", m_strCerts + "/client.key"});
        }
        return vec;
    }
    // Takes the arguments by value to append the TLS ones. m_strOut and m_strErr hold the latest
    // call only.
    int Site(std::vector<std::string> vecArgs, const std::vector<std::string>& vecTls)
    {
        vecArgs.insert(vecArgs.end(), vecTls.begin(), vecTls.end());
        return RunRelay(vecArgs, m_tDir.Path(), &m_strOut, &m_strErr);
    }

    testsupport::TTempDir m_tDir;
    std::string m_strCerts;
    // A single member, so Url(0) is the whole cluster.
    CEtcdCluster m_tCluster{1};
    std::string m_strOut;
    std::string m_strErr;
};

TEST_F(SiteTlsTest, LoadShowAndARelayOverHttps)
{
    const std::string strFile = m_tDir.Path() + "site.toml";
    WriteAll(strFile, SiteToml(3));
    ASSERT_EQ(Site({"site", "load", strFile, "--etcd", m_tCluster.UrlList()}, TlsArgs("ca.pem")), 0) << m_strErr;
    EXPECT_NE(m_strOut.find("1 accounts, 3 DVRs"), std::string::npos) << m_strOut;

    // A relay's node joins over https: its registration and claims.
    CNode tNode(m_tCluster.Urls(), "s1", ROLE_STREAM, 10, 7001, m_tCluster.ClientTls());
    // Polls for up to ten seconds; the EXPECT after the loop then reports how many DVRs were
    // reached if time ran out.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tNode.Carried().size() < 3 && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(tNode.Carried().size(), 3u);
    EXPECT_TRUE(tNode.Node().StoreUp());
    ASSERT_EQ(Site({"site", "show", "--etcd", m_tCluster.Url(0)}, TlsArgs("ca.pem")), 0) << m_strErr;
    EXPECT_NE(m_strOut.find("1 relays, 1 accounts, 3 DVRs"), std::string::npos) << m_strOut;
    EXPECT_NE(m_strOut.find("s1"), std::string::npos) << m_strOut;

    // A relay's configuration takes the same settings, checked as [tls] is.
    const std::string strConfig = m_tDir.Path() + "relay.toml";
    const std::string strSite = "[site]\netcd = [\"" + m_tCluster.Url(0) + "\"]\nname = \"s2\"\nadvertise = \"127.0.0.1:7002\"\n";
    const std::string strFiles = "etcd_ca = \"certs/ca.pem\"\netcd_cert = \"certs/client.pem\"\n"
                                 "etcd_key = \"certs/client.key\"\n";
    WriteAll(strConfig, strSite + strFiles);
    std::string strError;
    const TRelayConfigPtr ptrConfig = LoadConfigFile(strConfig, strError);
    ASSERT_TRUE(ptrConfig) << strError;
    // The relative path was resolved against the directory of relay.toml, not the working
    // directory of the test.
    EXPECT_EQ(ptrConfig->tSite.strEtcdKey, m_strCerts + "/client.key");
    // Mode 0644 lets group and others read the private key, which is reason enough to refuse the
    // configuration.
    chmod((m_strCerts + "/client.key").c_str(), 0644);
    EXPECT_FALSE(LoadConfigFile(strConfig, strError));
    EXPECT_NE(strError.find("site.etcd_key: \"" + m_strCerts + "/client.key\" may be read or written by others"),
              std::string::npos)
        << strError;
    // The command applies the same check to its arguments and ends with 2, the code for refused
    // arguments, though the member itself is up.
    EXPECT_EQ(Site({"site", "show", "--etcd", m_tCluster.Url(0)}, TlsArgs("ca.pem")), 2);
    EXPECT_NE(m_strErr.find("may be read or written by others"), std::string::npos) << m_strErr;
    // Restored, so that the refusals below come from the text of the configuration and not from
    // the key's mode.
    chmod((m_strCerts + "/client.key").c_str(), 0600);
    // A certificate without its key is refused, as neither is of use alone.
    WriteAll(strConfig, strSite + "etcd_cert = \"certs/client.pem\"\n");
    EXPECT_FALSE(LoadConfigFile(strConfig, strError));
    EXPECT_NE(strError.find("etcd_key: missing"), std::string::npos) << strError;
    // The files are complete and readable here, so the http endpoint is what gets refused: TLS
    // settings that could have no effect are not passed over in silence.
    WriteAll(strConfig, "[site]\netcd = [\"http://127.0.0.1:1\"]\nname = \"s2\"\nadvertise = \"127.0.0.1:7002\"\n" +
                            strFiles);
    EXPECT_FALSE(LoadConfigFile(strConfig, strError));
    EXPECT_NE(strError.find("only for https etcd members"), std::string::npos) << strError;
}

TEST_F(SiteTlsTest, AForeignServerOrAMissingClientCertificateIsRefusedNeverPlain)
{
    // The member's certificate is not of the CA the client trusts.
    EXPECT_EQ(Site({"site", "show", "--etcd", m_tCluster.Url(0)}, TlsArgs("otherca.pem")), 1);
    EXPECT_NE(m_strErr.find("the server's certificate is not accepted"), std::string::npos) << m_strErr;
    // The system's store does not know the test CA either.
    EXPECT_EQ(Site({"site", "show", "--etcd", m_tCluster.Url(0)}, {}), 1);
    EXPECT_NE(m_strErr.find("the server's certificate is not accepted"), std::string::npos) << m_strErr;
    // A name the certificate does not carry.
    const std::string strPort = m_tCluster.Url(0).substr(m_tCluster.Url(0).rfind(':') + 1);
    EXPECT_EQ(Site({"site", "show", "--etcd", "https://127.0.0.2:" + strPort}, TlsArgs("ca.pem")), 1);
    // (etcd listens on 127.0.0.1 only: refused or not accepted, never in the clear.)
    EXPECT_EQ(m_strErr.find("site show: etcd unreachable"), 0u) << m_strErr;
    // No client certificate: etcd refuses the client.
    EXPECT_EQ(Site({"site", "show", "--etcd", m_tCluster.Url(0)}, TlsArgs("ca.pem", true)), 1);
    // The right CA is given, so the server is accepted and the missing client certificate is the
    // one thing left to fail.
    EXPECT_NE(m_strErr.find("no client certificate given"), std::string::npos) << m_strErr;
    // Plain and TLS members are never mixed; TLS files without https are refused.
    EXPECT_EQ(Site({"site", "show", "--etcd", m_tCluster.Url(0) + ",http://127.0.0.1:1"}, {}), 2);
    // Mixing is found in the arguments alone, hence exit code 2 and not the 1 of a failed
    // connection.
    EXPECT_NE(m_strErr.find("every etcd endpoint of a site is http, or every one https"), std::string::npos)
        << m_strErr;
    EXPECT_EQ(Site({"site", "show", "--etcd", "http://127.0.0.1:1"}, TlsArgs("ca.pem")), 2);

    // In process: the client names the reason; the member saw no plain request.
    std::string strError;
    // The client's own certificate and key stay valid and only the CA is swapped, so the failure
    // comes from checking the server.
    TEtcdTlsFiles tFiles = m_tCluster.ClientTls();
    tFiles.strCaFile = m_strCerts + "/otherca.pem";
    CEtcdClient tClient(Endpoints(m_tCluster.Urls()), 1000, MakeEtcdTls(tFiles, strError));
    EXPECT_FALSE(tClient.Put("/kavra-test/x", "1", 0, strError));
    // The last part is OpenSSL's wording for a certificate whose issuer is not among the known
    // ones.
    EXPECT_NE(strError.find("certificate is not accepted: unable to get local issuer certificate"), std::string::npos)
        << strError;
    // Without a TLS object the client refuses an https endpoint and does not fall back to plain
    // http.
    CEtcdClient tNoTls(Endpoints(m_tCluster.Urls()), 1000);
    EXPECT_FALSE(tNoTls.Put("/kavra-test/x", "1", 0, strError));
    EXPECT_NE(strError.find("no TLS settings for an https endpoint"), std::string::npos) << strError;
    // The certificate stays set while the key is cleared; MakeEtcdTls() then yields nothing and
    // says why in strError.
    TEtcdTlsFiles tHalf = m_tCluster.ClientTls();
    tHalf.strKeyFile.clear();
    EXPECT_FALSE(MakeEtcdTls(tHalf, strError));
    EXPECT_NE(strError.find("go together"), std::string::npos) << strError;
}

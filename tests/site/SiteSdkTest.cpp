// SPDX-License-Identifier: Apache-2.0
// A whole site against the real SDK: a three-member etcd cluster, one login
// relay and three stream relays (kavra-relay processes), twelve test-camera
// DVRs, and an application playing every channel through the public C
// interface. The stream relay that carries the most is killed (SIGKILL):
// every one of its channels plays again from another relay with no call of
// the application. Then one etcd member dies (nothing stops), quorum is lost
// (everything plays on, the relays say they are degraded) and comes back;
// a "site load" while the channels play reaches the application, and a DVR
// removed from the site ends for its viewer.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>

#include "RelayTestSupport.h"
#include "include/KavraSdk.h"
#include "relay/site/Etcd.h"
#include "relay/site/SiteState.h"
#include "tests/site/EtcdCluster.h"
#include "tests/site/SdkPump.h"
#include "tests/support/TlsCerts.h"

using namespace Kavra::Relay;
using namespace Kavra::Relay::Site;
using sitetest::CEtcdCluster;

extern char** environ;

using sitetest::Pump;

namespace {

const int kDvrs = 12;

void WriteAll(const std::string& strPath, const std::string& strText)
{
    std::ofstream tOut(strPath);
    tOut << strText;
}

// A kavra-relay process; SIGKILL when it goes.
class CRelayProcess {
public:
    CRelayProcess(const std::string& strDir, const std::string& strName, const std::string& strToml)
        : m_strDir(strDir + strName + ".")
    {
        WriteAll(m_strDir + "toml", strToml);
        unlink((m_strDir + "ports").c_str());
        posix_spawn_file_actions_t tActions;
        posix_spawn_file_actions_init(&tActions);
        posix_spawn_file_actions_addopen(&tActions, 1, (m_strDir + "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&tActions, 1, 2);
        std::vector<std::string> vecArgs = {KAVRA_RELAY_EXE, "--config", m_strDir + "toml", "--port-file",
                                            m_strDir + "ports"};
        std::vector<char*> vecArgv;
        for (std::string& str : vecArgs) {
            vecArgv.push_back(&str[0]);
        }
        vecArgv.push_back(nullptr);
        if (posix_spawn(&m_iPid, vecArgv[0], &tActions, nullptr, vecArgv.data(), environ) != 0) {
            m_iPid = -1;
        }
        posix_spawn_file_actions_destroy(&tActions);
    }
    ~CRelayProcess() { Kill(); }
    // Waits for the port file; the client port (0 when it did not come).
    uint16_t Port()
    {
        if (!m_bPorts) {
            testsupport::WaitFor([this] {
                std::ifstream tIn(m_strDir + "ports");
                unsigned uPort = 0;
                unsigned uStatus = 0;
                unsigned uWeb = 0;
                unsigned uTls = 0;
                if (tIn >> uPort >> uStatus >> uWeb >> uTls) {
                    m_wPort = static_cast<uint16_t>(uPort);
                    m_wStatus = static_cast<uint16_t>(uStatus);
                    m_wTls = static_cast<uint16_t>(uTls);
                    m_bPorts = true;
                }
                return m_bPorts;
            });
        }
        return m_wPort;
    }
    // The TLS listener's port (0 without [tls] or when it did not come).
    uint16_t TlsPort()
    {
        Port();
        return m_wTls;
    }
    uint16_t StatusPort()
    {
        Port();
        return m_wStatus;
    }
    void Kill()
    {
        if (m_iPid > 0) {
            kill(m_iPid, SIGKILL);
            waitpid(m_iPid, nullptr, 0);
            m_iPid = -1;
        }
    }
    std::string Log() const { return testsupport::ReadFile(m_strDir + "log"); }

private:
    std::string m_strDir;
    pid_t m_iPid = -1;
    uint16_t m_wPort = 0;
    uint16_t m_wStatus = 0;
    uint16_t m_wTls = 0;
    bool m_bPorts = false;
};

// GET /metrics of a relay's status endpoint; "" when it does not answer.
std::string Metrics(uint16_t wPort)
{
    const int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in tAddr = {};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tAddr.sin_port = htons(wPort);
    std::string strOut;
    struct timeval tTimeout = {2, 0};
    setsockopt(iFd, SOL_SOCKET, SO_RCVTIMEO, &tTimeout, sizeof(tTimeout));
    if (connect(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) == 0) {
        const char kGet[] = "GET /metrics HTTP/1.0\r\n\r\n";
        if (write(iFd, kGet, sizeof(kGet) - 1) == static_cast<ssize_t>(sizeof(kGet) - 1)) {
            char szBuf[4096];
            ssize_t iRead;
            while ((iRead = read(iFd, szBuf, sizeof(szBuf))) > 0) {
                strOut.append(szBuf, static_cast<size_t>(iRead));
            }
        }
    }
    close(iFd);
    return strOut;
}

struct TEvent {
    int32_t iCode;
    int32_t iHandle;
    intptr_t iValue;
};
std::vector<TEvent> g_vecEvents;
std::vector<KAVRA_CHANNEL_INFO> g_vecChannels;

void KAVRA_CALL OnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void*)
{
    g_vecEvents.push_back(TEvent{lCode, lHandle, lCode == KAVRA_MSG_CHANNEL ? 0 : lValue});
    if (lCode == KAVRA_MSG_CHANNEL && lSize == static_cast<int32_t>(sizeof(KAVRA_CHANNEL_INFO))) {
        g_vecChannels.push_back(*reinterpret_cast<const KAVRA_CHANNEL_INFO*>(lValue));
    }
}

int Count(int32_t iCode, intptr_t iValue = -1)
{
    int n = 0;
    for (const TEvent& tEvent : g_vecEvents) {
        n += tEvent.iCode == iCode && (iValue < 0 || tEvent.iValue == iValue) ? 1 : 0;
    }
    return n;
}

struct TFrames {
    std::atomic<int> iKeys{0};
    std::atomic<int> iFrames{0};
};

void KAVRA_CALL OnData(intptr_t, int32_t iType, const unsigned char*, uint32_t, void* pUser)
{
    TFrames* ptFrames = static_cast<TFrames*>(pUser);
    if (iType == KAVRA_FRAME_I) {
        ++ptFrames->iKeys;
    }
    if (iType != KAVRA_FRAME_HEAD) {
        ++ptFrames->iFrames;
    }
}

void PumpFor(int iMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        KAVRA_DispatchEvents(20);
    }
}

std::string SiteFile(int iDvrs, int iSkip = 0)
{
    std::string str = "[[account]]\nuser = \"viewer\"\npassword_hash = \"" + RelayTest::TestHash("pw") +
                      "\"\ndvrs = [\"*\"]\n";
    for (int i = 1; i <= iDvrs; ++i) {
        if (i == iSkip) {
            continue;
        }
        str += "[[dvr]]\nid = \"CAM-" + std::to_string(i) + "\"\nnumber = " + std::to_string(i) +
               "\nform = \"index\"\n[[dvr.channel]]\nnumber = 1\ncaption = \"Camera " + std::to_string(i) +
               "\"\n[dvr.channel.main]\nkind = \"test\"\nwidth = 128\nheight = 96\nfps = 10\ngop = 10\n";
    }
    return str;
}

// A relay of the site; with a TLS table ([tls] and what goes with it), its
// TLS listener is announced as advertise_tls.
std::string RelayToml(const std::string& strName, const char* szRole, const std::string& strEtcd,
                      const std::string& strTls = "")
{
    std::string str = "[server]\nlisten = \"127.0.0.1:0\"\nstatus_listen = \"127.0.0.1:0\"\nrole = \"" +
                      std::string(szRole) + "\"\n" + strTls + "[site]\netcd = [";
    size_t uStart = 0;
    bool bFirst = true;
    while (uStart < strEtcd.size()) {
        size_t uComma = strEtcd.find(',', uStart);
        if (uComma == std::string::npos) {
            uComma = strEtcd.size();
        }
        str += (bFirst ? "\"" : ", \"") + strEtcd.substr(uStart, uComma - uStart) + "\"";
        bFirst = false;
        uStart = uComma + 1;
    }
    return str + "]\nname = \"" + strName + "\"\nadvertise = \"127.0.0.1:0\"\ncapacity = 100\n" +
           (strTls.empty() ? "" : "advertise_tls = \"127.0.0.1:0\"\n");
}

class SiteSdk : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        if (!sitetest::EtcdAvailable()) {
            GTEST_SKIP() << "no /usr/bin/etcd (scripts/packages/site.txt)";
        }
        std::string strError;
        ASSERT_TRUE(m_tCluster.Start(&strError)) << strError;
        std::vector<TEtcdEndpoint> vecEndpoints;
        ASSERT_TRUE(ParseEtcdUrls(m_tCluster.Urls(), vecEndpoints, strError));
        m_ptrClient.reset(new CEtcdClient(vecEndpoints));
        ASSERT_EQ(KAVRA_Init(), 1);
        KAVRA_SetMsgCallBack(&OnMessage, nullptr);
        m_bInit = true;
    }
    void TearDown() override
    {
        if (m_bInit) {
            KAVRA_Cleanup();
            KAVRA_DispatchEvents(0);
        }
    }
    bool Load(const std::string& strText)
    {
        WriteAll(m_tDir.Path() + "site.toml", strText);
        const std::string strCommand = std::string(KAVRA_RELAY_EXE) + " site load " + m_tDir.Path() +
                                       "site.toml --etcd " + m_tCluster.UrlList() + " > " + m_tDir.Path() +
                                       "load.out 2>&1";
        return system(strCommand.c_str()) == 0;
    }
    std::map<std::string, std::string> Claims()
    {
        std::vector<TKeyValue> vecKvs;
        int64_t iRevision = 0;
        std::string strError;
        std::map<std::string, std::string> map;
        if (m_ptrClient->Range("/kavra/claim/", true, vecKvs, iRevision, strError)) {
            for (const TKeyValue& tKv : vecKvs) {
                TSiteClaim tClaim;
                if (DecodeClaim(tKv.strValue, tClaim, strError)) {
                    map[tKv.strKey.substr(13)] = tClaim.strRelay;
                }
            }
        }
        return map;
    }
    // Logs in as viewer (again until the login relay has the accounts and
    // lists iDvrs channels) and plays channel 1 of CAM-1 ... CAM-iDvrs.
    void LoginAndPlay(uint16_t wPort, int iDvrs, int32_t* plLogin, std::vector<intptr_t>* pvecPlays)
    {
        int32_t& lLogin = *plLogin;
        ASSERT_TRUE(Pump([&] {
            if (lLogin != 0 && Count(KAVRA_MSG_LOGIN, 1) > 0 && Count(KAVRA_MSG_DEVLIST_END) > 0) {
                return g_vecChannels.size() >= static_cast<size_t>(iDvrs);
            }
            if (lLogin != 0 && Count(KAVRA_MSG_LOGIN, 0) > 0) {
                KAVRA_Logout(lLogin);
                lLogin = 0;
            }
            if (lLogin == 0) {
                g_vecEvents.clear();
                g_vecChannels.clear();
                lLogin = KAVRA_Login("127.0.0.1", wPort, "viewer", "pw");
            }
            return false;
        }));
        for (int i = 1; i <= iDvrs; ++i) {
            m_dqFrames.emplace_back();
            const intptr_t lReal = KAVRA_RealPlay(lLogin, (i << 8) | 1, 0, 0, &OnData, &m_dqFrames.back());
            ASSERT_NE(lReal, 0) << "channel of CAM-" << i;
            pvecPlays->push_back(lReal);
        }
    }
    // Every channel's frames go on: each gets iMore more key frames.
    bool AllPlayOn(int iMore, int iTimeoutMs = 30000)
    {
        std::vector<int> vecStart;
        for (const TFrames& tFrames : m_dqFrames) {
            vecStart.push_back(tFrames.iKeys.load());
        }
        return Pump(
            [&] {
                for (size_t i = 0; i < m_dqFrames.size(); ++i) {
                    if (m_dqFrames[i].iKeys.load() < vecStart[i] + iMore) {
                        return false;
                    }
                }
                return true;
            },
            iTimeoutMs);
    }

    testsupport::TTempDir m_tDir;
    CEtcdCluster m_tCluster;
    std::unique_ptr<CEtcdClient> m_ptrClient;
    std::deque<TFrames> m_dqFrames;
    bool m_bInit = false;
};

}  // namespace

TEST_F(SiteSdk, ChannelsFollowTheirDvrsToAnotherRelayAndTheSiteRidesOutEtcdFailures)
{
    ASSERT_TRUE(Load(SiteFile(kDvrs))) << testsupport::ReadFile(m_tDir.Path() + "load.out");
    std::map<std::string, std::unique_ptr<CRelayProcess>> mapRelays;
    for (const char* szName : {"s0", "s1", "s2"}) {
        mapRelays[szName].reset(
            new CRelayProcess(m_tDir.Path(), szName, RelayToml(szName, "stream", m_tCluster.UrlList())));
    }
    for (auto& tEntry : mapRelays) {
        ASSERT_NE(tEntry.second->Port(), 0) << tEntry.second->Log();
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return Claims().size() == kDvrs; }));
    CRelayProcess tLogin(m_tDir.Path(), "login", RelayToml("login", "login", m_tCluster.UrlList()));
    ASSERT_NE(tLogin.Port(), 0) << tLogin.Log();

    // The application logs in (once the login relay has the accounts) and
    // plays all twelve channels.
    int32_t lLogin = 0;
    std::vector<intptr_t> vecPlays;
    ASSERT_NO_FATAL_FAILURE(LoginAndPlay(tLogin.Port(), kDvrs, &lLogin, &vecPlays)) << tLogin.Log();
    ASSERT_TRUE(AllPlayOn(2)) << "every channel plays";

    // SIGKILL of the relay that carries the most.
    std::map<std::string, int> mapLoad;
    for (const auto& tEntry : Claims()) {
        mapLoad[tEntry.second]++;
    }
    std::string strVictim = "s0";
    for (const auto& tEntry : mapLoad) {
        if (tEntry.second > mapLoad[strVictim]) {
            strVictim = tEntry.first;
        }
    }
    const auto tKill = std::chrono::steady_clock::now();
    mapRelays[strVictim]->Kill();
    ASSERT_TRUE(AllPlayOn(2)) << "every channel plays again, from the relays that live";
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tKill).count();
    printf("all %d channels played again %.1f s after the kill of %s (%d DVRs)\n", kDvrs, dSeconds,
           strVictim.c_str(), mapLoad[strVictim]);
    for (const auto& tEntry : Claims()) {
        EXPECT_NE(tEntry.second, strVictim) << tEntry.first;
    }
    EXPECT_EQ(Claims().size(), static_cast<size_t>(kDvrs));

    // One etcd member dies: nothing stops, nothing moves.
    const std::map<std::string, std::string> mapSettled = Claims();
    m_tCluster.Kill(0);
    ASSERT_TRUE(AllPlayOn(3));
    ASSERT_TRUE(m_tCluster.Writable(20000));
    EXPECT_EQ(Claims(), mapSettled);

    // Quorum lost: every channel plays on, the relays report it.
    m_tCluster.Kill(1);
    EXPECT_TRUE(testsupport::WaitFor([&] {
        return Metrics(tLogin.StatusPort()).find("kavra_relay_site_store_up 0") != std::string::npos;
    }));
    ASSERT_TRUE(AllPlayOn(3)) << "availability first";
    EXPECT_NE(tLogin.Log().find("degraded"), std::string::npos);
    // Quorum back: the site converges without restarts.
    ASSERT_TRUE(m_tCluster.Restart(0));
    ASSERT_TRUE(m_tCluster.Restart(1));
    ASSERT_TRUE(m_tCluster.Writable(20000));
    EXPECT_TRUE(testsupport::WaitFor([&] {
        return Metrics(tLogin.StatusPort()).find("kavra_relay_site_store_up 1") != std::string::npos;
    }));
    ASSERT_TRUE(AllPlayOn(2));
    EXPECT_EQ(Claims().size(), static_cast<size_t>(kDvrs));

    // "site load" while the channels play: a new DVR reaches the application...
    const size_t uListed = g_vecChannels.size();
    ASSERT_TRUE(Load(SiteFile(kDvrs + 1)));
    ASSERT_TRUE(Pump([&] {
        for (size_t i = uListed; i < g_vecChannels.size(); ++i) {
            if (std::string(g_vecChannels[i].szDevID) == "CAM-13") {
                return true;
            }
        }
        return false;
    })) << "the new DVR is listed";
    // ... and a removed one ends for its viewer, who is told (the channel's
    // open fails) while the others play on.
    const int iOpenFailures = Count(KAVRA_MSG_OPEN, 0);
    ASSERT_TRUE(Load(SiteFile(kDvrs + 1, 3)));
    EXPECT_TRUE(Pump([&] { return Count(KAVRA_MSG_OPEN, 0) > iOpenFailures; })) << "the viewer of CAM-3 is told";
    const int iKeys3 = m_dqFrames[2].iKeys.load();
    PumpFor(1500);
    EXPECT_LE(m_dqFrames[2].iKeys.load(), iKeys3 + 1) << "CAM-3 no longer plays";
    for (intptr_t lReal : vecPlays) {
        KAVRA_StopRealPlay(lReal);
    }
    KAVRA_Logout(lLogin);
}

// A site whose clients speak TLS only: the login relay (no plain listener)
// hands a TLS client each stream relay's announced advertise_tls, and the
// SDK, which refuses anything but a verified TLS connection, plays every
// channel from the stream relays' TLS listeners.
TEST_F(SiteSdk, TlsClientsAreGivenTheStreamRelaysTlsAddresses)
{
    const testsupport::TTlsCerts* ptCerts = testsupport::TTlsCerts::Get();
    ASSERT_NE(ptCerts, nullptr) << "the test certificates (openssl)";
    const std::string strTls = "[tls]\nlisten = \"127.0.0.1:0\"\ncert = \"" + ptCerts->Path("server.pem") +
                               "\"\nkey = \"" + ptCerts->Path("server.key") + "\"\n";
    const int kTlsDvrs = 4;
    ASSERT_TRUE(Load(SiteFile(kTlsDvrs))) << testsupport::ReadFile(m_tDir.Path() + "load.out");
    std::vector<std::unique_ptr<CRelayProcess>> vecStream;
    for (const char* szName : {"t0", "t1"}) {
        vecStream.emplace_back(
            new CRelayProcess(m_tDir.Path(), szName, RelayToml(szName, "stream", m_tCluster.UrlList(), strTls)));
        ASSERT_NE(vecStream.back()->TlsPort(), 0) << vecStream.back()->Log();
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return Claims().size() == kTlsDvrs; }));
    // The login relay listens for TLS only ("[server] plain = false" goes in
    // its server table).
    std::string strLogin = RelayToml("tlogin", "login", m_tCluster.UrlList(), strTls);
    strLogin.insert(strLogin.find("[tls]"), "plain = false\n");
    CRelayProcess tLogin(m_tDir.Path(), "tlogin", strLogin);
    ASSERT_NE(tLogin.TlsPort(), 0) << tLogin.Log();
    EXPECT_EQ(tLogin.Port(), 0) << "no plain listener";

    ASSERT_EQ(KAVRA_SetTls(KAVRA_TLS_REQUIRED, ptCerts->Path("ca.pem").c_str()), 1);
    int32_t lLogin = 0;
    std::vector<intptr_t> vecPlays;
    ASSERT_NO_FATAL_FAILURE(LoginAndPlay(tLogin.TlsPort(), kTlsDvrs, &lLogin, &vecPlays)) << tLogin.Log();
    EXPECT_TRUE(AllPlayOn(2)) << "every channel plays over TLS from its stream relay\n"
                              << vecStream[0]->Log() << vecStream[1]->Log();
    for (intptr_t lReal : vecPlays) {
        KAVRA_StopRealPlay(lReal);
    }
    KAVRA_Logout(lLogin);
    KAVRA_SetTls(KAVRA_TLS_OFF, nullptr);
}

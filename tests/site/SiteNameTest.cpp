// SPDX-License-Identifier: Apache-2.0
// Several login relays of one site behind one host name: the SDK tries the
// name's addresses in turn when it reconnects. The name lives in a hosts
// file of this test process's own mount namespace (root only; skipped
// otherwise): relays.site.test is 127.0.0.2 and 127.0.0.3, a login relay on
// each. The relay the application is logged in to stops answering without
// closing anything (SIGSTOP: the kernel still accepts its connections), and
// the application is logged in again through the other address.
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "RelayTestSupport.h"
#include "include/KavraSdk.h"
#include "tests/site/EtcdCluster.h"
#include "tests/site/SdkPump.h"

extern char** environ;

using sitetest::Pump;

namespace {

std::string g_strNoNamespace;  // why the test cannot run, when it cannot

std::vector<int32_t> g_vecLogins;  // the values of KAVRA_MSG_LOGIN

void KAVRA_CALL OnMessage(int32_t lCode, int32_t, intptr_t lValue, int32_t, void*)
{
    if (lCode == KAVRA_MSG_LOGIN) {
        g_vecLogins.push_back(static_cast<int32_t>(lValue));
    }
}

// A port free on both addresses.
uint16_t FreePortOnBoth()
{
    for (int iTry = 0; iTry < 50; ++iTry) {
        int aiFd[2];
        uint16_t wPort = 0;
        bool bOk = true;
        for (int i = 0; i < 2; ++i) {
            aiFd[i] = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in tAddr = {};
            tAddr.sin_family = AF_INET;
            tAddr.sin_addr.s_addr = htonl(0x7F000002u + static_cast<uint32_t>(i));
            tAddr.sin_port = htons(wPort);
            socklen_t uLen = sizeof(tAddr);
            bOk = bOk && bind(aiFd[i], reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) == 0 &&
                  getsockname(aiFd[i], reinterpret_cast<struct sockaddr*>(&tAddr), &uLen) == 0;
            wPort = ntohs(tAddr.sin_port);
        }
        close(aiFd[0]);
        close(aiFd[1]);
        if (bOk) {
            return wPort;
        }
    }
    return 0;
}

pid_t StartRelay(const std::string& strDir, const std::string& strName, const std::string& strListen,
                 const std::string& strEtcd)
{
    const std::string strToml = strDir + strName + ".toml";
    std::ofstream(strToml) << "[server]\nrole = \"login\"\n[site]\netcd = [\"" << strEtcd << "\"]\nname = \""
                           << strName << "\"\n";
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    const std::string strLog = strDir + strName + ".log";
    posix_spawn_file_actions_addopen(&tActions, 2, strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> vecArgs = {KAVRA_RELAY_EXE, "--config", strToml, "--listen", strListen,
                                        "--status-listen", "off"};
    std::vector<char*> vecArgv;
    for (std::string& str : vecArgs) {
        vecArgv.push_back(&str[0]);
    }
    vecArgv.push_back(nullptr);
    // A process group of its own, whose parent (this process) is in another
    // group of the session: the group is never orphaned, so the kernel never
    // wakes the relay that the test stops (an orphaned group with a stopped
    // member gets SIGHUP and SIGCONT when a process of it exits).
    posix_spawnattr_t tAttr;
    posix_spawnattr_init(&tAttr);
    posix_spawnattr_setflags(&tAttr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&tAttr, 0);
    pid_t iPid = -1;
    posix_spawn(&iPid, vecArgv[0], &tActions, &tAttr, vecArgv.data(), environ);
    posix_spawnattr_destroy(&tAttr);
    posix_spawn_file_actions_destroy(&tActions);
    return iPid;
}

}  // namespace

TEST(SiteName, TheSdkTriesTheAddressesOfTheRelaysNameInTurn)
{
    if (!g_strNoNamespace.empty()) {
        GTEST_SKIP() << g_strNoNamespace;
    }
    if (!sitetest::EtcdAvailable()) {
        GTEST_SKIP() << "no /usr/bin/etcd (scripts/packages/site.txt)";
    }
    sitetest::CEtcdCluster tCluster(1);
    std::string strError;
    ASSERT_TRUE(tCluster.Start(&strError)) << strError;
    testsupport::TTempDir tDir;
    std::ofstream(tDir.Path() + "site.toml") << "[[account]]\nuser = \"viewer\"\npassword_hash = \""
                                            << RelayTest::TestHash("pw") << "\"\ndvrs = [\"*\"]\n"
                                            << "[[dvr]]\nid = \"D\"\nnumber = 1\n[[dvr.channel]]\nnumber = 1\n"
                                               "[dvr.channel.main]\nkind = \"idle\"\n";
    const std::string strLoad = std::string(KAVRA_RELAY_EXE) + " site load " + tDir.Path() + "site.toml --etcd " +
                                tCluster.Url(0) + " > /dev/null";
    ASSERT_EQ(system(strLoad.c_str()), 0);
    const uint16_t wPort = FreePortOnBoth();
    ASSERT_NE(wPort, 0);
    pid_t aiPid[2];
    for (int i = 0; i < 2; ++i) {
        aiPid[i] = StartRelay(tDir.Path(), "login" + std::to_string(i),
                              "127.0.0." + std::to_string(2 + i) + ":" + std::to_string(wPort), tCluster.Url(0));
        ASSERT_GT(aiPid[i], 0);
    }
    struct TReap {
        pid_t* piPid;
        ~TReap()
        {
            for (int i = 0; i < 2; ++i) {
                kill(piPid[i], SIGKILL);
                waitpid(piPid[i], nullptr, 0);
            }
        }
    } tReap{aiPid};

    ASSERT_EQ(KAVRA_Init(), 1);
    KAVRA_SetMsgCallBack(&OnMessage, nullptr);
    // Logged in through the name (once a relay has the account from the site).
    int32_t lLogin = 0;
    ASSERT_TRUE(Pump([&] {
        if (!g_vecLogins.empty() && g_vecLogins.back() == 1) {
            return true;
        }
        if (lLogin == 0 || !g_vecLogins.empty()) {
            if (lLogin != 0) {
                KAVRA_Logout(lLogin);
            }
            g_vecLogins.clear();
            lLogin = KAVRA_Login("relays.site.test", wPort, "viewer", "pw");
        }
        return false;
    }));
    // The relay it reached (the resolver's order decides which).
    const bool bFirst = testsupport::ReadFile(tDir.Path() + "login0.log").find("logged in") != std::string::npos;
    const pid_t iReached = aiPid[bFirst ? 0 : 1];
    g_vecLogins.clear();
    kill(iReached, SIGSTOP);
    // Its connection dies of silence; the next attempt starts at the other
    // address, where the other relay logs it in again (every attempt that
    // started at the stopped relay would hang in its handshake).
    EXPECT_TRUE(Pump([] { return !g_vecLogins.empty() && g_vecLogins.back() == 1; }, 60000))
        << "logged in again through the name's other address\n"
        << testsupport::ReadFile(tDir.Path() + "login0.log") << "\n----\n" << testsupport::ReadFile(tDir.Path() + "login1.log");
    kill(iReached, SIGCONT);
    KAVRA_Logout(lLogin);
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);
}

int main(int argc, char** argv)
{
    // Before any thread: a mount namespace of this process, where the hosts
    // file names the relays.
    const std::string strHosts = "/tmp/kavra-site-hosts-" + std::to_string(getpid());
    std::ofstream(strHosts) << "127.0.0.1 localhost\n127.0.0.2 relays.site.test\n127.0.0.3 relays.site.test\n";
    if (geteuid() != 0) {
        g_strNoNamespace = "needs root (a mount namespace with a hosts file of its own)";
    } else if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount(strHosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        g_strNoNamespace = std::string("no private mount namespace here: ") + strerror(errno);
    }
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    ::testing::InitGoogleTest(&argc, argv);
    const int iResult = RUN_ALL_TESTS();
    unlink(strHosts.c_str());
    return iResult;
}

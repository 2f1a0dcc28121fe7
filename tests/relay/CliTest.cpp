// SPDX-License-Identifier: Apache-2.0
// The kavra-relay executable: its subcommands, its start with a free port,
// reload on SIGHUP (good and bad files), its log, and a clean stop.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "RelayTestSupport.h"
#include "relay/Accounts.h"
#include "tests/support/TempDir.h"

using namespace RelayTest;

extern char** environ;

namespace {

std::string ReadAll(const std::string& strPath)
{
    std::ifstream tIn(strPath);
    std::stringstream tOut;
    tOut << tIn.rdbuf();
    return tOut.str();
}

void WriteAll(const std::string& strPath, const std::string& strText)
{
    std::ofstream tOut(strPath);
    tOut << strText;
}

// A child process with standard input from a file and its output in files.
class CChild {
public:
    CChild(const std::vector<std::string>& vecArgs, const std::string& strDir, const std::string& strStdin = "")
        : m_strOut(strDir + "out.txt"), m_strErr(strDir + "err.txt")
    {
        const std::string strIn = strDir + "in.txt";
        WriteAll(strIn, strStdin);
        posix_spawn_file_actions_t tActions;
        posix_spawn_file_actions_init(&tActions);
        posix_spawn_file_actions_addopen(&tActions, 0, strIn.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&tActions, 1, m_strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&tActions, 2, m_strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> vecArgv;
        std::string strExe = KAVRA_RELAY_EXE;
        vecArgv.push_back(&strExe[0]);
        std::vector<std::string> vecCopy = vecArgs;
        for (std::string& strArg : vecCopy) {
            vecArgv.push_back(&strArg[0]);
        }
        vecArgv.push_back(nullptr);
        if (posix_spawn(&m_iPid, strExe.c_str(), &tActions, nullptr, vecArgv.data(), environ) != 0) {
            m_iPid = -1;
        }
        posix_spawn_file_actions_destroy(&tActions);
    }
    ~CChild()
    {
        if (m_iPid > 0 && m_iStatus < 0) {
            kill(m_iPid, SIGKILL);
            Wait(kWaitMs);
        }
    }
    // The exit code, or -1 when it did not end in time (or died of a signal).
    int Wait(int iTimeoutMs = kWaitMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (m_iStatus < 0 && std::chrono::steady_clock::now() < tEnd) {
            int iStatus = 0;
            if (waitpid(m_iPid, &iStatus, WNOHANG) == m_iPid) {
                m_iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 1000;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_iStatus >= 0 && m_iStatus < 1000 ? m_iStatus : -1;
    }
    void Signal(int iSignal) { kill(m_iPid, iSignal); }
    std::string Out() const { return ReadAll(m_strOut); }
    std::string Err() const { return ReadAll(m_strErr); }
    bool Running() const { return m_iPid > 0; }
    pid_t Pid() const { return m_iPid; }

private:
    pid_t m_iPid = -1;
    int m_iStatus = -1;
    std::string m_strOut;
    std::string m_strErr;
};

// A relay configuration with one account and a DVR that a stream relay
// serves (so that this relay needs no source of its own).
std::string CliToml(const std::string& strUser, const std::string& strPassword)
{
    return "[server]\nlisten = \"0.0.0.0:1\"\nkey = 99\n"
           "[[account]]\nuser = \"" +
           strUser + "\"\npassword_hash = \"" + TestHash(strPassword) +
           "\"\ndvrs = [\"*\"]\n"
           "[[dvr]]\nid = \"FAR\"\nnumber = 3\nstream_addr = \"127.0.0.1\"\nstream_port = 9\n"
           "[[dvr.channel]]\nnumber = 1\ncaption = \"Far away\"\n";
}

// The command line of a relay on free ports of 127.0.0.1 with a port file.
std::vector<std::string> RelayArgs(const std::string& strConfig, const std::string& strPortFile)
{
    return {"--config", strConfig, "--listen", "127.0.0.1:0", "--status-listen", "127.0.0.1:0", "--port-file",
            strPortFile};
}

// Waits for the port file; false when it did not come or names no ports.
bool ReadPorts(const std::string& strPortFile, unsigned* puPort, unsigned* puStatus)
{
    if (!WaitFor([&] { return !ReadAll(strPortFile).empty(); })) {
        return false;
    }
    std::istringstream tPorts(ReadAll(strPortFile));
    tPorts >> *puPort >> *puStatus;
    return *puPort > 0 && *puStatus > 0;
}

int32_t LoginResult(uint16_t wPort, const std::string& strUser, const std::string& strPassword)
{
    CRawClient tClient;
    TMsg tReply;
    if (!tClient.Connect(wPort) || !tClient.Hello() || !tClient.Login(strUser, strPassword, &tReply)) {
        return -100;
    }
    return tReply.tHead.iResult;
}

}  // namespace

TEST(RelayCli, CheckReportsTheFirstProblemWithItsLine)
{
    testsupport::TTempDir tDir;
    const std::string strGood = tDir.Path() + "good.toml";
    WriteAll(strGood, CliToml("ann", "pw"));
    CChild tOk({"check", strGood}, tDir.Path());
    EXPECT_EQ(tOk.Wait(), 0);
    EXPECT_NE(tOk.Out().find("ok (role login, 1 accounts, 1 DVRs, 1 channels)"), std::string::npos) << tOk.Out();

    const std::string strBad = tDir.Path() + "bad.toml";
    WriteAll(strBad, "[server]\nlisten = \"0.0.0.0:9000\"\nrole = \"hub\"\n");
    CChild tBad({"check", strBad}, tDir.Path());
    EXPECT_EQ(tBad.Wait(), 1);
    EXPECT_EQ(tBad.Err(), strBad + ":3: server.role: must be \"login\", \"stream\" or \"mixed\"\n");
}

TEST(RelayCli, HashPasswordReadsStandardInput)
{
    testsupport::TTempDir tDir;
    CChild tHash({"hash-password", "--cost", "minimal"}, tDir.Path(), "s3cret pass\n");
    ASSERT_EQ(tHash.Wait(), 0) << tHash.Err();
    std::string strHash = tHash.Out();
    ASSERT_FALSE(strHash.empty());
    strHash.pop_back();  // the newline
    EXPECT_TRUE(VerifyPassword(strHash, "s3cret pass")) << strHash;
    EXPECT_EQ(strHash.find("s3cret"), std::string::npos);

    struct {
        const char* szInput;
        const char* szError;
    } const kRefused[] = {
        {"\n", "empty"},
        {"", "no password"},
        {"0123456789012345678901234567890123456789012345678901\n", "longer than 51 bytes"},
    };
    for (const auto& tCase : kRefused) {
        CChild tChild({"hash-password", "--cost", "minimal"}, tDir.Path(), tCase.szInput);
        EXPECT_EQ(tChild.Wait(), 1) << tCase.szError;
        EXPECT_NE(tChild.Err().find(tCase.szError), std::string::npos) << tChild.Err();
        EXPECT_EQ(tChild.Out(), "");
    }
}

TEST(RelayCli, RunsReloadsOnHangupAndStopsOnTerm)
{
    testsupport::TTempDir tDir;
    const std::string strConfig = tDir.Path() + "relay.toml";
    const std::string strPortFile = tDir.Path() + "port";
    WriteAll(strConfig, CliToml("ann", "first-pw"));
    CChild tRelay(RelayArgs(strConfig, strPortFile), tDir.Path());
    unsigned uPort = 0;
    unsigned uStatus = 0;
    ASSERT_TRUE(ReadPorts(strPortFile, &uPort, &uStatus)) << tRelay.Err();
    EXPECT_NE(tRelay.Err().find("listening on 127.0.0.1:" + std::to_string(uPort)), std::string::npos);
    EXPECT_EQ(LoginResult(static_cast<uint16_t>(uPort), "ann", "first-pw"), 0);
    EXPECT_EQ(LoginResult(static_cast<uint16_t>(uPort), "ann", "wrong-pw"), 1);

    // A new account by SIGHUP.
    WriteAll(strConfig, CliToml("ben", "second-pw"));
    tRelay.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return tRelay.Err().find("configuration reloaded") != std::string::npos; }));
    EXPECT_EQ(LoginResult(static_cast<uint16_t>(uPort), "ben", "second-pw"), 0);
    // A broken file is refused; what runs stays.
    WriteAll(strConfig, "[server\n");
    tRelay.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return tRelay.Err().find("reload refused") != std::string::npos; }));
    EXPECT_EQ(LoginResult(static_cast<uint16_t>(uPort), "ben", "second-pw"), 0);
    EXPECT_GE(Metric(HttpGet(static_cast<uint16_t>(uStatus), "/metrics"), "kavra_relay_reload_failures_total"), 1);

    tRelay.Signal(SIGTERM);
    EXPECT_EQ(tRelay.Wait(), 0);
    const std::string strLog = tRelay.Err();
    EXPECT_NE(strLog.find("stopped"), std::string::npos);
    EXPECT_NE(strLog.find("logged in"), std::string::npos) << "a line per login";
    EXPECT_NE(strLog.find("refused"), std::string::npos);
    for (const char* szSecret : {"first-pw", "second-pw", "wrong-pw", "key = 99"}) {
        EXPECT_EQ(strLog.find(szSecret), std::string::npos) << "the log shows " << szSecret;
    }
}

TEST(RelayCli, BadConfigurationDoesNotStart)
{
    testsupport::TTempDir tDir;
    const std::string strConfig = tDir.Path() + "relay.toml";
    WriteAll(strConfig, CliToml("ann", "pw") + "[limits]\nmax_sessions = 0\n");
    CChild tRelay({"--config", strConfig, "--listen", "127.0.0.1:0"}, tDir.Path());
    EXPECT_EQ(tRelay.Wait(), 1);
    EXPECT_NE(tRelay.Err().find("limits.max_sessions: must be 1 to"), std::string::npos) << tRelay.Err();
    EXPECT_EQ(tRelay.Err().find("listening"), std::string::npos);
}

// A file that would serve nobody, or would take the parser's stack, never
// replaces what runs; "check" says why instead of saying ok (or dying).
TEST(RelayCli, ReloadWithAFileThatServesNobodyKeepsTheRunningOne)
{
    testsupport::TTempDir tDir;
    const std::string strConfig = tDir.Path() + "relay.toml";
    const std::string strPortFile = tDir.Path() + "port";
    WriteAll(strConfig, CliToml("ann", "pw"));
    CChild tRelay(RelayArgs(strConfig, strPortFile), tDir.Path());
    unsigned uPort = 0;
    unsigned uStatus = 0;
    ASSERT_TRUE(ReadPorts(strPortFile, &uPort, &uStatus)) << tRelay.Err();
    ASSERT_EQ(LoginResult(static_cast<uint16_t>(uPort), "ann", "pw"), 0);

    std::string strDeep = "[";
    for (int i = 0; i < 2000000; ++i) {
        strDeep += "a.";
    }
    strDeep += "a]\n";
    struct {
        const char* szName;
        std::string strText;  // empty with bFolder: a folder in the file's place
        bool bFolder;
        const char* szWhy;
    } const kCases[] = {
        {"empty", "", false, ": empty"},
        {"no dvr", "[[account]]\nuser = \"ann\"\npassword_hash = \"" + TestHash("pw") + "\"\ndvrs = [\"*\"]\n", false,
         ": serves nobody: no [[dvr]]"},
        {"2,000,000 dotted parts", strDeep, false, ":1: a key or table name of more than 8 dotted parts"},
        {"folder", "", true, ": is a folder, not a file"},
    };
    int iRefused = 0;
    for (const auto& tCase : kCases) {
        if (tCase.bFolder) {
            ASSERT_EQ(unlink(strConfig.c_str()), 0);
            ASSERT_EQ(mkdir(strConfig.c_str(), 0700), 0);
        } else {
            WriteAll(strConfig, tCase.strText);
        }
        CChild tCheck({"check", strConfig}, tDir.Path() + "check-");
        EXPECT_EQ(tCheck.Wait(), 1) << tCase.szName;
        EXPECT_EQ(tCheck.Err(), strConfig + tCase.szWhy + std::string("\n")) << tCase.szName;

        tRelay.Signal(SIGHUP);
        ++iRefused;
        ASSERT_TRUE(WaitFor([&] {
            return Metric(HttpGet(static_cast<uint16_t>(uStatus), "/metrics"), "kavra_relay_reload_failures_total") ==
                   iRefused;
        })) << tCase.szName;
        EXPECT_NE(tRelay.Err().find("reload refused, the running configuration stays: " + strConfig + tCase.szWhy),
                  std::string::npos)
            << tCase.szName;
        EXPECT_EQ(LoginResult(static_cast<uint16_t>(uPort), "ann", "pw"), 0) << tCase.szName << ": still served";
    }
    tRelay.Signal(SIGTERM);
    EXPECT_EQ(tRelay.Wait(), 0);
}

namespace {

size_t CountOf(const std::string& strText, const std::string& strWhat)
{
    size_t uCount = 0;
    for (size_t uPos = strText.find(strWhat); uPos != std::string::npos; uPos = strText.find(strWhat, uPos + 1)) {
        ++uCount;
    }
    return uCount;
}

// User and system CPU time of a process, in clock ticks.
long CpuTicks(pid_t iPid)
{
    const std::string strStat = ReadAll("/proc/" + std::to_string(iPid) + "/stat");
    const size_t uClose = strStat.rfind(')');
    if (uClose == std::string::npos) {
        return -1;
    }
    std::istringstream tIn(strStat.substr(uClose + 2));
    std::string strField;
    long lUser = 0;
    long lSystem = 0;
    for (int i = 3; i <= 15 && tIn >> strField; ++i) {
        if (i == 14) {
            lUser = atol(strField.c_str());
        } else if (i == 15) {
            lSystem = atol(strField.c_str());
        }
    }
    return lUser + lSystem;
}

}  // namespace

// Out of descriptors, both listeners wait between tries instead of spinning
// on the connection that waits in the backlog, and each says so once per
// episode, with the count when it ends.
TEST(RelayCli, OutOfDescriptorsBothListenersPauseAndLogOncePerEpisode)
{
    // (ThreadSanitizer's runtime too: under it the status listener's
    // episode ended after one failed accept.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own while none is to be had";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own while none is to be had";
#endif
#endif
    testsupport::TTempDir tDir;
    const std::string strConfig = tDir.Path() + "relay.toml";
    const std::string strPortFile = tDir.Path() + "port";
    WriteAll(strConfig, CliToml("ann", "pw"));
    CChild tRelay(RelayArgs(strConfig, strPortFile), tDir.Path());
    unsigned uPort = 0;
    unsigned uStatus = 0;
    ASSERT_TRUE(ReadPorts(strPortFile, &uPort, &uStatus)) << tRelay.Err();
    ASSERT_GT(Metric(HttpGet(static_cast<uint16_t>(uStatus), "/metrics"), "kavra_relay_sessions"), -1);

    // Room for one more descriptor: one client is taken, the rest wait.
    size_t uOpen = 0;
    for (const auto& tEntry : std::filesystem::directory_iterator("/proc/" + std::to_string(tRelay.Pid()) + "/fd")) {
        (void)tEntry;
        ++uOpen;
    }
    const struct rlimit tLimit = {uOpen + 1, uOpen + 1};
    ASSERT_EQ(prlimit(tRelay.Pid(), RLIMIT_NOFILE, &tLimit, nullptr), 0) << strerror(errno);
    std::vector<std::unique_ptr<CRawClient>> vecClients;
    for (int i = 0; i < 4; ++i) {
        vecClients.emplace_back(new CRawClient);
        ASSERT_TRUE(vecClients.back()->Connect(static_cast<uint16_t>(i < 3 ? uPort : uStatus)));
    }
    ASSERT_TRUE(WaitFor([&] {
        return tRelay.Err().find("client listener: accept failed") != std::string::npos &&
               tRelay.Err().find("status endpoint: accept failed") != std::string::npos;
    })) << tRelay.Err();
    const long lTicks0 = CpuTicks(tRelay.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long lTicks = CpuTicks(tRelay.Pid()) - lTicks0;
    EXPECT_LT(lTicks, sysconf(_SC_CLK_TCK) / 5) << "below a tenth of a core over 2 s";
    const std::string strLog = tRelay.Err();
    EXPECT_EQ(CountOf(strLog, "accept failed"), 2u) << strLog;

    // Descriptors again: each episode ends with one line and its count.
    vecClients.clear();
    ASSERT_TRUE(WaitFor([&] {
        return CountOf(tRelay.Err(), "accept works again after") == 2 &&
               CountOf(tRelay.Err(), "accept failed") == 2;
    })) << tRelay.Err();
    const std::string strMetrics = HttpGet(static_cast<uint16_t>(uStatus), "/metrics");
    EXPECT_GE(Metric(strMetrics, "kavra_relay_accept_failures_total{listener=\"client\"}"), 10) << strMetrics;
    EXPECT_GE(Metric(strMetrics, "kavra_relay_accept_failures_total{listener=\"status\"}"), 10) << strMetrics;
    EXPECT_EQ(LoginResult(static_cast<uint16_t>(uPort), "ann", "pw"), 0);
    tRelay.Signal(SIGTERM);
    EXPECT_EQ(tRelay.Wait(), 0);
}

// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "corvel/debug/OutTrace.h"
#include "tests/support/TempDir.h"

using Corvel::Debug::TOutTrace;
using testsupport::ReadFile;
using testsupport::TTempDir;

namespace {

// A trace object whose log directory is a folder of the test's.
class TTestTrace : public TOutTrace {
public:
    TTestTrace(const std::string& strDir, const char* szWork = "kavrasdk_wk.log", const char* szErr = "kavrasdk_err.log")
        : TOutTrace(szWork, szErr), m_strDir(strDir)
    {
    }
    // This override is what keeps the entries inside the test's folder; the file names given to
    // the constructor are appended to the path, which therefore has to end in a slash.
    bool GetLogDir(std::string& strDir) override
    {
        strDir = m_strDir;
        return true;
    }

private:
    std::string m_strDir;
};

// A regular expression, not plain text: the digits stand for date, time and milliseconds, which
// differ on each run.
const char* const kTimeLine = "\\[Time\\]:     \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}-\\d{3}\r\n";

}  // namespace

TEST(OutTrace, WorkEntryHasTheExactFormat)
{
    TTempDir tDir;
    TTestTrace tTrace(tDir.Path());
    tTrace.WriteInfo("some/dir/DllOut.cpp", 57, "KAVRA_Init(%d)", 7);
    const std::string strLog = ReadFile(tDir.Path() + "kavrasdk_wk.log");
    const std::string strEntry = "[Source]:   DllOut.cpp[57](" + std::to_string(getpid()) +
                                 ")\r\n[Info]:     KAVRA_Init(7)\r\n\r\n";
    // The expected entry is plain text, so its brackets, parentheses and dots are escaped before
    // it joins the pattern: DllOut.cpp[57] becomes DllOut\.cpp\[57\]. In the replacement, $&
    // stands for the matched character.
    EXPECT_TRUE(std::regex_match(strLog, std::regex(std::string(kTimeLine) + std::regex_replace(strEntry,
                                 std::regex(R"([\[\]\(\)\.])"), R"(\$&)"))))
        << strLog;
}

TEST(OutTrace, ErrorEntryGoesToTheErrorLog)
{
    TTempDir tDir;
    TTestTrace tTrace(tDir.Path());
    // The path mixes both separators, and the name must start after the last one of either kind.
    tTrace.WriteError("a\\b/c\\MyNetFunc.cpp", 9, "bind %s", "failed");
    EXPECT_FALSE(std::filesystem::exists(tDir.Path() + "kavrasdk_wk.log"));
    const std::string strLog = ReadFile(tDir.Path() + "kavrasdk_err.log");
    const std::string strTail = "[Source]:   MyNetFunc.cpp[9](" + std::to_string(getpid()) +
                                ")\r\n[Err-Info]: bind failed\r\n\r\n";
    // Stops the test when the log is too short, as the subtraction below would wrap around in an
    // unsigned type.
    ASSERT_GT(strLog.size(), strTail.size());
    EXPECT_EQ(strLog.substr(strLog.size() - strTail.size()), strTail);
    EXPECT_TRUE(std::regex_search(strLog, std::regex(std::string("^") + kTimeLine)));
}

TEST(OutTrace, LongMessageGivesAnEntryOf599Characters)
{
    TTempDir tDir;
    TTestTrace tTrace(tDir.Path());
    tTrace.WriteInfo("x.cpp", 1, "%s", std::string(1000, 'm').c_str());
    const std::string strLog = ReadFile(tDir.Path() + "kavrasdk_wk.log");
    const size_t uEntry = strLog.find("[Source]");
    ASSERT_NE(uEntry, std::string::npos);
    // The limit counts from the source label to the end, so the time line in front is not part of
    // the 599 characters.
    EXPECT_EQ(strLog.size() - uEntry, 599u);
    EXPECT_NE(strLog.substr(strLog.size() - 4), "\r\n\r\n") << "the closing line breaks are cut away";
}

TEST(OutTrace, MissingDirectoryDropsTheEntry)
{
    TTempDir tDir;
    // The folder is never created, and writing must neither create it nor fail loudly.
    TTestTrace tTrace(tDir.Path() + "missing/");
    tTrace.WriteInfo("x.cpp", 1, "lost");
    EXPECT_FALSE(std::filesystem::exists(tDir.Path() + "missing"));
}

TEST(OutTrace, RotatesOnlyPastTwentyMebibytes)
{
    TTempDir tDir;
    TTestTrace tTrace(tDir.Path());
    const std::string strLog = tDir.Path() + "kavrasdk_wk.log";
    const std::string strBak = tDir.Path() + "kavrasdk_wk.bak";
    // The size of one entry (same message, same line: same length).
    tTrace.WriteInfo("r.cpp", 1, "entry");
    const uintmax_t uEntry = std::filesystem::file_size(strLog);
    // 20 * 1024 * 1024 bytes.
    const uintmax_t uLimit = 20971520;

    // Exactly the limit after the append: stays.
    std::filesystem::resize_file(strLog, uLimit - uEntry);
    // The file was stretched to the limit less one entry, so this append ends exactly on the limit
    // without writing 20 MiB of entries.
    tTrace.WriteInfo("r.cpp", 1, "entry");
    EXPECT_EQ(std::filesystem::file_size(strLog), uLimit);
    EXPECT_FALSE(std::filesystem::exists(strBak));

    // One byte more: moved to the backup, replacing an older one.
    { std::ofstream(strBak) << "old backup"; }
    std::filesystem::resize_file(strLog, uLimit - uEntry + 1);
    // The append comes before the size check takes effect: the entry that crosses the limit moves
    // along into the backup, which is why that file has the limit plus one byte.
    tTrace.WriteInfo("r.cpp", 1, "entry");
    EXPECT_FALSE(std::filesystem::exists(strLog));
    ASSERT_TRUE(std::filesystem::exists(strBak));
    EXPECT_EQ(std::filesystem::file_size(strBak), uLimit + 1);

    // The next entry starts a new log.
    tTrace.WriteInfo("r.cpp", 1, "entry");
    EXPECT_EQ(std::filesystem::file_size(strLog), uEntry);
}

TEST(OutTrace, BackupAndShortNames)
{
    using Corvel::Debug::BackupFileName;
    using Corvel::Debug::ShortFileName;
    EXPECT_EQ(BackupFileName("/var/log/Ormo/kavrasdk_wk.log"), "/var/log/Ormo/kavrasdk_wk.bak");
    // Without an extension there is nothing to replace, so the new one is appended.
    EXPECT_EQ(BackupFileName("/tmp/noext"), "/tmp/noext.bak");
    EXPECT_EQ(ShortFileName("dir/sub\\name"), "name");
    EXPECT_EQ(ShortFileName("plain.cpp"), "plain.cpp");
    EXPECT_EQ(ShortFileName("trailing/"), "");
}

TEST(OutTrace, ConcurrentWritersLeaveWholeEntries)
{
    TTempDir tDir;
    TTestTrace tTrace(tDir.Path());
    const int kPerThread = 200;
    // Both threads share one trace object, and the name and counter in the message keep their
    // entries apart.
    auto tWriter = [&](const char* szWho) {
        for (int i = 0; i < kPerThread; ++i) {
            tTrace.WriteInfo("t.cpp", 1, "%s %d", szWho, i);
        }
    };
    std::thread tA(tWriter, "alpha");
    std::thread tB(tWriter, "beta");
    tA.join();
    tB.join();
    const std::string strLog = ReadFile(tDir.Path() + "kavrasdk_wk.log");
    const std::regex tEntry(std::string(kTimeLine) + "\\[Source\\]:   t\\.cpp\\[1\\]\\(\\d+\\)\r\n"
                            "\\[Info\\]:     (alpha|beta) \\d+\r\n\r\n");
    // Removing each well-formed entry leaves an empty rest only if no entry was torn or mixed with
    // another.
    const std::string strRest = std::regex_replace(strLog, tEntry, "");
    EXPECT_EQ(strRest, "") << "every byte belongs to one whole entry";
    size_t uEntries = 0;
    // The step of one moves past the match just found; without it the search would return the same
    // position forever.
    for (size_t uPos = 0; (uPos = strLog.find("[Source]", uPos)) != std::string::npos; ++uPos) {
        ++uEntries;
    }
    EXPECT_EQ(uEntries, 2u * kPerThread);
}

TEST(DebugOut, FormatsOneLineForTheSink)
{
    // Static, because a lambda has to capture nothing to convert to the plain function pointer of
    // the sink.
    static std::string s_strLast;
    Corvel::Debug::PFN_DEBUG_SINK pfnOld =
        Corvel::Debug::SetDebugOutSink([](const char* szText) { s_strLast = szText; });
    Corvel::Debug::DebugOut("a/b/NetCmd.cpp", 321, "send login() [%d]", 5);
    // The former sink goes back before the check, so later output does not land in this string.
    Corvel::Debug::SetDebugOutSink(pfnOld);
    EXPECT_EQ(s_strLast, "[NetCmd.cpp:321]: send login() [5]\n");
}

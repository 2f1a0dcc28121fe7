// SPDX-License-Identifier: Apache-2.0
// kavra-view against kavra-relay on loopback: its summary's figures (the
// relay's join burst left out of the rate) and the challenge key of a relay
// that sets its own (KAVRA_CHALLENGE_KEY).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RelayProcess.h"
#include "tests/support/TestStreams.h"
#include "tests/viewer/ChildProcess.h"

using namespace E2eTest;

namespace {

const char* const kViewer = KAVRA_VIEW_PATH;
const char* const kRelayKey = "0x2f6e1c5b";

// demo / demo; two test-camera channels at 25 frames/s with a key frame every
// 4 s, so that a client joining late in a group of pictures gets a burst of
// up to 99 kept frames at once.
std::string Config(bool bOwnKey)
{
    std::string str = "[server]\nlisten = \"127.0.0.1:0\"\nstatus_listen = \"\"\n";
    if (bOwnKey) {
        str += std::string("key = ") + kRelayKey + "\n";
    }
    str +=
        "[[account]]\nuser = \"demo\"\npassword_hash = "
        "\"$argon2id$v=19$m=65536,t=2,p=1$yxuhWilLQtaZX1vn49KaDA$u9YQ+Uwe3Al20M2kaSFIeoEqXXXL0qI9dPcNJci3oPE\"\n"
        "dvrs = [\"*\"]\n[[dvr]]\nid = \"GATE\"\nnumber = 1\n";
    for (int i = 1; i <= 2; ++i) {
        str += "  [[dvr.channel]]\n  number = " + std::to_string(i) + "\n  caption = \"Gate " + std::to_string(i) +
               "\"\n    [dvr.channel.main]\n    kind = \"test\"\n    width = 320\n    height = 240\n"
               "    fps = 25\n    gop = 100\n";
    }
    return str;
}

class ViewerRelayTest : public ::testing::Test {
protected:
    void Start(bool bOwnKey)
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("KAVRA_CHALLENGE_KEY");
        std::ofstream(m_tDir.File("relay.toml")) << Config(bOwnKey);
        m_ptrRelay.reset(new CRelayProcess(KAVRA_RELAY_PATH, m_tDir.File("relay.toml"), m_tDir.File("relay.log")));
        ASSERT_TRUE(m_ptrRelay->Start()) << m_ptrRelay->Log();
    }
    void TearDown() override
    {
        unsetenv("KAVRA_CHALLENGE_KEY");
        if (m_ptrRelay) {
            EXPECT_EQ(m_ptrRelay->Stop(), 0) << m_ptrRelay->Log();
        }
    }
    std::vector<std::string> Args(const char* szCommand, const std::vector<std::string>& vecMore = {}) const
    {
        std::vector<std::string> vec = {kViewer, szCommand, "127.0.0.1", std::to_string(m_ptrRelay->Port()), "demo",
                                        "demo"};
        vec.insert(vec.end(), vecMore.begin(), vecMore.end());
        return vec;
    }

    PirlaTest::CTempDir m_tDir;
    std::unique_ptr<CRelayProcess> m_ptrRelay;
};

// The channels are opened 2 s into the relay's 4 s group of pictures: each
// open brings about 50 kept frames at once, on top of 25 frames/s live. The
// summary's rate is the live one, the first frame counts from the open.
TEST_F(ViewerRelayTest, SummaryRateLeavesTheJoinBurstOut)
{
    Start(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    std::string strOut;
    ASSERT_EQ(ViewerTest::RunProgram(Args("play", {"--headless", "--seconds", "4"}), &strOut), 0) << strOut;
    const std::regex tSummary(
        "channel (257|258) \"Gate [12]\": ([0-9]+) frames, ([0-9.]+) frames/s, first frame ([0-9]+) ms after the open");
    int iLines = 0;
    for (std::sregex_iterator it(strOut.begin(), strOut.end(), tSummary), end; it != end; ++it, ++iLines) {
        const int iFrames = std::stoi((*it)[2]);
        const double dRate = std::stod((*it)[3]);
        const int iFirstMs = std::stoi((*it)[4]);
        EXPECT_GT(iFrames, 100 + 30) << "the burst came, and is counted in the frames: " << strOut;
        EXPECT_NEAR(dRate, 25.0, 2.0) << strOut;
        EXPECT_LT(iFirstMs, 2000) << strOut;
    }
    EXPECT_EQ(iLines, 2) << strOut;
}

TEST_F(ViewerRelayTest, ARelayWithItsOwnKeyNeedsKavraChallengeKey)
{
    Start(true);
    std::string strOut;
    EXPECT_EQ(ViewerTest::RunProgram(Args("list"), &strOut), 1) << strOut;
    EXPECT_NE(strOut.find("refused the login of user \"demo\""), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("set KAVRA_CHALLENGE_KEY"), std::string::npos) << strOut;

    setenv("KAVRA_CHALLENGE_KEY", kRelayKey, 1);
    EXPECT_EQ(ViewerTest::RunProgram(Args("list"), &strOut), 0) << strOut;
    EXPECT_NE(strOut.find("2 channel(s) at 127.0.0.1:"), std::string::npos) << strOut;

    setenv("KAVRA_CHALLENGE_KEY", "0x1234zz", 1);
    EXPECT_EQ(ViewerTest::RunProgram(Args("list"), &strOut), 1) << strOut;
    EXPECT_NE(strOut.find("KAVRA_CHALLENGE_KEY \"0x1234zz\" is not a number"), std::string::npos) << strOut;

    // and the usage says how
    unsetenv("KAVRA_CHALLENGE_KEY");
    EXPECT_EQ(ViewerTest::RunProgram({kViewer}, &strOut), 2);
    EXPECT_NE(strOut.find("KAVRA_CHALLENGE_KEY=KEY"), std::string::npos) << strOut;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The guide's complete program: the text in docs/guide.md is the file that is
// built, and it does what the guide says against a relay on loopback.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tests/viewer/ChildProcess.h"
#include "tests/viewer/ScriptedRelay.h"
#include "tests/support/TempDir.h"

using namespace ViewerTest;

namespace {

// Compares the guide's C block with the example source, then runs the built example against a
// scripted relay. The text test finds the block by the marker below and cuts out what lies between
// the fences. The run test logs in, plays one channel and saves a picture, then tries an unlisted
// channel and a wrong password, judging each run by its exit status and output.
const char* const kMarker = "<!-- tools/examples/guide_example.c";

TEST(Guide, ShowsTheExampleFileAsItIs)
{
    const std::string strGuide = testsupport::ReadFile(KAVRA_SOURCE_DIR "/docs/guide.md");
    const std::string strFile = testsupport::ReadFile(KAVRA_SOURCE_DIR "/tools/examples/guide_example.c");
    ASSERT_FALSE(strFile.empty());
    const size_t uMarker = strGuide.find(kMarker);
    ASSERT_NE(uMarker, std::string::npos);
    const size_t uStart = strGuide.find("```c\n", uMarker);
    ASSERT_NE(uStart, std::string::npos);
    const size_t uEnd = strGuide.find("\n```", uStart + 5);
    ASSERT_NE(uEnd, std::string::npos);
    // The opening fence with its newline is 5 characters long. The newline before the closing
    // fence is left out of the cut, so it is added back to match the file's last one.
    EXPECT_EQ(strGuide.substr(uStart + 5, uEnd - uStart - 5) + "\n", strFile);
}

TEST(Guide, ExampleLogsInPlaysAndWritesAPicture)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    CScriptedRelay tRelay("demo", {{1, 1, "Hall", "DVR-1"}, {1, 2, "Stairs", "DVR-1"}});
    std::string strWhy;
    if (!tRelay.Start(&strWhy)) {
        // A relay that can't start, for want of an encoder or a port, skips the test instead of
        // failing it.
        GTEST_SKIP() << strWhy;
    }
    const std::string strPort = std::to_string(tRelay.Port());
    testsupport::TTempDir tDir;
    const std::string strPicture = tDir.Path() + "stairs.png";
    std::string strOut;
    // Channel 258 is number 2 of DVR 1: 1 * 256 + 2.
    ASSERT_EQ(RunProgram({KAVRA_GUIDE_EXAMPLE, "127.0.0.1", strPort, "demo", "demo", "258", strPicture}, &strOut), 0)
        << strOut;
    EXPECT_NE(strOut.find("login accepted\nchannel 257 \"Hall\" of DVR \"DVR-1\"\nchannel 258 \"Stairs\""),
              std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("picture written to " + strPicture), std::string::npos) << strOut;
    PirlaTest::TRgbPicture tPicture;
    ASSERT_TRUE(PirlaTest::ReadPicture(strPicture, &tPicture));
    // H.264 is lossy, so the picture is held to a mean difference and not to equality.
    EXPECT_LT(PirlaTest::MeanDifference(tPicture, PirlaTest::MakePattern(tPicture.iWidth, tPicture.iHeight, 0), true),
              12.0);
    // Goes back from " frames in " to the start of its line, where the number stands. On the first
    // line rfind gives npos, and adding 1 wraps to 0.
    const size_t uCount = strOut.rfind('\n', strOut.find(" frames in ")) + 1;
    const int iFrames = atoi(strOut.c_str() + uCount);
    // The relay's stream has 25 frames, so a higher count shows that playing went on past its
    // first loop.
    EXPECT_GT(iFrames, 25) << strOut;

    EXPECT_EQ(RunProgram({KAVRA_GUIDE_EXAMPLE, "127.0.0.1", strPort, "demo", "demo", "999"}, &strOut), 1);
    EXPECT_NE(strOut.find("channel 999 is not listed"), std::string::npos) << strOut;
    EXPECT_EQ(RunProgram({KAVRA_GUIDE_EXAMPLE, "127.0.0.1", strPort, "demo", "nope"}, &strOut), 1);
    EXPECT_NE(strOut.find("login refused"), std::string::npos) << strOut;
}

}  // namespace

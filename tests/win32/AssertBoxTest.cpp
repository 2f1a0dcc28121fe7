// SPDX-License-Identifier: Apache-2.0
// The assertion box, the Windows platform's default handler: MessageBoxA with
// the report's caption and text, Abort, Retry and Ignore (Wine does not show
// MB_TOPMOST in the box's styles, so that is not checked). A thread of
// the test answers the box as a user would; Abort ends the process with exit
// code 3, Retry (no debugger attached) and Ignore go on after the check.
// Needs a display (without one MessageBoxA returns at once): label
// win32-display.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "corvel/debug/Assert.h"

namespace {

const int kFindTries = 2000;  // 10 ms apart: a bound on the wait, not a speed

struct TBoxSeen {
    bool bFound = false;
    bool bHasAllButtons = false;
};

// This process's box (other test processes may show theirs at the same time).
HWND FindOwnBox()
{
    for (HWND hBox = ::FindWindowExA(nullptr, nullptr, "#32770", Corvel::Debug::kAssertCaption); hBox != nullptr;
         hBox = ::FindWindowExA(nullptr, hBox, "#32770", Corvel::Debug::kAssertCaption)) {
        DWORD dwProcess = 0;
        ::GetWindowThreadProcessId(hBox, &dwProcess);
        if (dwProcess == ::GetCurrentProcessId()) {
            return hBox;
        }
    }
    return nullptr;
}

// Waits for the box and presses the button iButton.
std::thread AnswerBox(int iButton, TBoxSeen* ptSeen)
{
    return std::thread([iButton, ptSeen]() {
        for (int i = 0; i < kFindTries; ++i) {
            const HWND hBox = FindOwnBox();
            // Pressed once the box shows with its buttons, as a user sees it.
            if (hBox != nullptr && ::IsWindowVisible(hBox) && ::GetDlgItem(hBox, iButton) != nullptr) {
                ptSeen->bFound = true;
                ptSeen->bHasAllButtons = ::GetDlgItem(hBox, IDABORT) != nullptr &&
                                         ::GetDlgItem(hBox, IDRETRY) != nullptr &&
                                         ::GetDlgItem(hBox, IDIGNORE) != nullptr;
                ::PostMessageA(hBox, WM_COMMAND, MAKEWPARAM(iButton, BN_CLICKED),
                               reinterpret_cast<LPARAM>(::GetDlgItem(hBox, iButton)));
                return;
            }
            ::Sleep(10);
        }
    });
}

class AssertBoxTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs a display (scripts/win/wine-test.sh gives these tests an Xvfb)";
        }
        Corvel::Debug::SetAssertHandler(nullptr);  // the platform's own: the box
    }
};

}  // namespace

TEST_P(AssertBoxTest, RetryAndIgnoreGoOnAfterTheCheck)
{
    TBoxSeen tSeen;
    std::thread tAnswer = AnswerBox(GetParam(), &tSeen);
    bool bAfter = false;
    CORVEL_ASSERT(1 + 1 == 3);
    bAfter = true;
    tAnswer.join();
    EXPECT_TRUE(tSeen.bFound) << "the box showed, with the report's caption";
    EXPECT_TRUE(tSeen.bHasAllButtons) << "Abort, Retry, Ignore";
    EXPECT_TRUE(bAfter);
}

INSTANTIATE_TEST_SUITE_P(Buttons, AssertBoxTest, ::testing::Values(IDRETRY, IDIGNORE),
                         [](const ::testing::TestParamInfo<int>& tInfo) {
                             return std::string(tInfo.param == IDRETRY ? "Retry" : "Ignore");
                         });

TEST(AssertBoxDeathTest, AbortEndsTheProcessWithCode3)
{
    if (getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs a display";
    }
    EXPECT_EXIT(
        {
            Corvel::Debug::SetAssertHandler(nullptr);
            static TBoxSeen s_tSeen;
            std::thread tAnswer = AnswerBox(IDABORT, &s_tSeen);
            tAnswer.detach();
            CORVEL_ASSERT(2 < 1);
            ::ExitProcess(0);  // not reached when Abort ends the process
        },
        ::testing::ExitedWithCode(3), "");
}

// SPDX-License-Identifier: Apache-2.0
// The event window on Windows: a real message-only window of the init thread,
// its procedure's answers, events handled on the init thread, and the quit
// message after the last clean-up, both through KAVRA_DispatchEvents and an
// application's own message loop.
#include <windows.h>

#include <atomic>
#include <thread>

#include "corvel/thread/Thread.h"
#include "tests/netsdk/SdkFixture.h"
#include "tests/win32/EventWindowFinder.h"

using namespace sdktest;
using doubles::TTervoDouble;

namespace {

using wintest::FindEventWindow;
using wintest::kEventWndName;

// Takes a quit message that waits; its exit code in *piCode.
bool TakeQuit(int* piCode = nullptr)
{
    MSG tMsg;
    // Both filter bounds are WM_QUIT, so window messages that wait in the same thread's queue stay
    // there for a later dispatch.
    if (!::PeekMessageA(&tMsg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        return false;
    }
    if (piCode != nullptr) {
        *piCode = static_cast<int>(tMsg.wParam);
    }
    return true;
}

class EventWndTest : public SdkTest {
protected:
    // The quit state belongs to the thread, not to a window, so it outlives the test that caused
    // it. Left in place, it would make a later TakeQuit check succeed for the wrong reason or end
    // the GetMessageA loop of another test early.
    void SetUp() override
    {
        SdkTest::SetUp();
        TakeQuit();  // one left by an earlier test's clean-up
    }
};

}  // namespace

TEST_F(EventWndTest, IsAMessageOnlyWindowOfTheInitThread)
{
    // A window left from before would be found below in place of the one that KAVRA_Init makes.
    EXPECT_EQ(FindEventWindow(), nullptr);
    ASSERT_EQ(KAVRA_Init(), 1);
    const HWND hWnd = FindEventWindow();
    ASSERT_NE(hWnd, nullptr) << "found among the message-only windows";
    // For a top-level window GA_PARENT gives the desktop window; a child of HWND_MESSAGE has a
    // different parent.
    EXPECT_NE(::GetAncestor(hWnd, GA_PARENT), ::GetDesktopWindow()) << "not a top-level window";
    EXPECT_EQ(::GetWindowThreadProcessId(hWnd, nullptr), ::GetCurrentThreadId());
    EXPECT_FALSE(::IsWindowVisible(hWnd));
    // The system adds WS_CLIPSIBLINGS by itself when it creates such a window, so that bit is
    // masked out and the rest must be exactly WS_POPUP.
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongA(hWnd, GWL_STYLE)) & ~static_cast<DWORD>(WS_CLIPSIBLINGS),
              static_cast<DWORD>(WS_POPUP));
    EXPECT_EQ(::GetWindowLongA(hWnd, GWL_EXSTYLE), 0);

    // The procedure's answers: the query before shutdown is agreed to, and
    // a message it does not know goes to DefWindowProcA.
    EXPECT_EQ(::SendMessageA(hWnd, WM_QUERYENDSESSION, 0, 0), 1);
    EXPECT_EQ(::SendMessageA(hWnd, WM_USER + 100, 5, 6), 0);
    // WM_GETTEXTLENGTH does not count the terminating zero, hence the - 1: the window's title is
    // kEventWndName itself.
    EXPECT_EQ(::SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0), static_cast<LRESULT>(sizeof(kEventWndName) - 1))
        << "DefWindowProcA answers for the window";
}

TEST_F(EventWndTest, TransportMessagesWithoutAManagerAreSwallowed)
{
    KAVRA_Init();
    const HWND hWnd = FindEventWindow();
    ASSERT_NE(hWnd, nullptr);
    // This opens the gap under test: the manager is gone, but the window stays because nothing has
    // been dispatched yet.
    KAVRA_Cleanup();
    ASSERT_EQ(g_ptNetSdk, nullptr);
    ASSERT_EQ(FindEventWindow(), hWnd) << "the window lives until its messages are dispatched";
    const size_t uOps = TTervoDouble::Get().Ops().size();
    // SendMessageA to a window of the calling thread runs its procedure directly, past the queue,
    // so the close that waits there is not handled first.
    EXPECT_EQ(::SendMessageA(hWnd, WM_TERVO_MESSAGE, 0, 0), 0);
    EXPECT_EQ(::SendMessageA(hWnd, WM_TERVO_CONNECTED, 7, 0), 0);
    EXPECT_EQ(TTervoDouble::Get().Ops().size(), uOps) << "no Recv, nothing else";
    EXPECT_TRUE(TMsgRecorder::Get().Msgs().empty());
}

TEST_F(EventWndTest, EventsFromAnotherThreadAreHandledOnTheInitThread)
{
    InitWithCallback();
    // The hook captures nothing, so the thread id travels through a static; it is reset because a
    // static keeps its value when the test is repeated in one process.
    static std::atomic<uint32_t> s_uCallbackThread(0);
    s_uCallbackThread = 0;
    TMsgRecorder::Get().SetHook([](const TMsg&) { s_uCallbackThread = Corvel::Thread::CurrentThreadId(); });
    std::thread tPoster([] {
        EXPECT_TRUE(TTervoDouble::Get().PostConnected(77));
        EXPECT_EQ(KAVRA_DispatchEvents(0), -1) << "another thread cannot dispatch";
    });
    // Joining first makes the next check conclusive: the post has happened, and still no callback
    // has run.
    tPoster.join();
    EXPECT_TRUE(TMsgRecorder::Get().Msgs().empty()) << "nothing runs until the init thread dispatches";
    EXPECT_EQ(KAVRA_DispatchEvents(0), 1);
    ASSERT_EQ(TMsgRecorder::Get().Msgs().size(), 1u);
    EXPECT_EQ(TMsgRecorder::Get().Msgs()[0].lCode, KAVRA_MSG_NETSTATE);
    EXPECT_EQ(TMsgRecorder::Get().Msgs()[0].lHandle, 77);
    EXPECT_EQ(s_uCallbackThread.load(), Corvel::Thread::CurrentThreadId());
}

TEST_F(EventWndTest, DispatchWaitsForAPostFromAnotherThread)
{
    InitWithCallback();
    std::thread tPoster([] {
        Corvel::Thread::SleepMs(50);
        TTervoDouble::Get().PostConnected(5);
    });
    int iDone = 0;
    // The post comes after about 50 ms, so a call may return 0 first and is repeated. Any other
    // result ends the loop, a failure of -1 too, which the check after the join then reports. With
    // 100 ms a call, 200 rounds limit the wait to about 20 seconds.
    for (int i = 0; i < 200 && iDone == 0; ++i) {
        iDone = KAVRA_DispatchEvents(100);
    }
    tPoster.join();
    EXPECT_EQ(iDone, 1);
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_NETSTATE).size(), 1u);
}

TEST_F(EventWndTest, ManyMessageWaitingPostsAreOneEvent)
{
    InitWithCallback();
    std::thread tPoster([] {
        // Windows limits a thread's queue to 10000 posted messages by default, so 20000 separate
        // posts would start to fail half way. They all succeed because a notice that already waits
        // stands for the later ones.
        for (int i = 0; i < 20000; ++i) {
            ASSERT_TRUE(TTervoDouble::Get().PostMessageWaiting()) << "the thread's queue never fills with them";
        }
    });
    tPoster.join();
    EXPECT_EQ(KAVRA_DispatchEvents(0), 1);
    EXPECT_TRUE(TTervoDouble::Get().PostMessageWaiting()) << "once handled, the next one is posted again";
    EXPECT_EQ(KAVRA_DispatchEvents(0), 1);
}

TEST_F(EventWndTest, TheLastCleanupDestroysTheWindowAndPostsQuit)
{
    KAVRA_Init();
    KAVRA_Init();
    const HWND hWnd = FindEventWindow();
    KAVRA_Cleanup();
    // Dispatching here gives a close that was posted too early the chance to run; without it the
    // window's survival would prove nothing.
    KAVRA_DispatchEvents(0);
    EXPECT_EQ(FindEventWindow(), hWnd) << "one user remains";
    EXPECT_FALSE(TakeQuit());

    KAVRA_Cleanup();
    EXPECT_TRUE(::IsWindow(hWnd)) << "closed when its thread next dispatches";
    EXPECT_EQ(KAVRA_DispatchEvents(0), 1) << "the close, a message of the window like any";
    EXPECT_FALSE(::IsWindow(hWnd));
    EXPECT_EQ(CountEventWnds(), 0);
    // Starts at a value other than the expected 0, so that the 0 must come from the quit message.
    int iCode = -1;
    ASSERT_TRUE(TakeQuit(&iCode)) << "KAVRA_DispatchEvents leaves WM_QUIT for the application's loop";
    EXPECT_EQ(iCode, 0);
    EXPECT_EQ(KAVRA_DispatchEvents(0), -1) << "no window any more";

    KAVRA_Init();
    EXPECT_NE(FindEventWindow(), nullptr) << "a new window after a complete clean-up (the class stays registered)";
}

TEST_F(EventWndTest, AnApplicationsOwnMessageLoopEndsAfterTheLastCleanup)
{
    InitWithCallback();
    // The callback runs while the window's own message is being dispatched, so the manager goes
    // away underneath it. The window's close is a message of its own, which the loop below picks
    // up afterwards.
    TMsgRecorder::Get().SetHook([](const TMsg& tMsg) {
        if (tMsg.lCode == KAVRA_MSG_NETSTATE) {
            KAVRA_Cleanup();  // from inside the callback, as an application may
        }
    });
    std::thread tPoster([] { TTervoDouble::Get().PostConnected(31); });
    tPoster.join();
    MSG tMsg;
    int iResult;
    int iMessages = 0;
    // GetMessageA returns 0 for WM_QUIT and -1 for an error. Both end the loop, and iResult tells
    // them apart afterwards.
    while ((iResult = ::GetMessageA(&tMsg, nullptr, 0, 0)) > 0) {
        ::DispatchMessageA(&tMsg);
        ++iMessages;
    }
    EXPECT_EQ(iResult, 0) << "the loop ended with WM_QUIT";
    EXPECT_EQ(tMsg.wParam, 0u);
    EXPECT_GE(iMessages, 2) << "the event, then the SDK's close";
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_NETSTATE).size(), 1u);
    EXPECT_EQ(FindEventWindow(), nullptr);
    EXPECT_EQ(g_ptNetSdk, nullptr);
}

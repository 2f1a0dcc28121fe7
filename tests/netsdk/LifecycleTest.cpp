// SPDX-License-Identifier: Apache-2.0
// Initialisation, clean-up, the message callback and the event queue.
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "corvel/thread/Thread.h"
#include "tests/netsdk/SdkFixture.h"

using namespace sdktest;
using doubles::TTervoDouble;

TEST_F(SdkTest, InitCreatesManagerThatStartsTheTransport)
{
    ASSERT_EQ(KAVRA_Init(), 1);
    ASSERT_NE(g_ptNetSdk, nullptr);
    ASSERT_NE(g_hEventWnd, nullptr);
    EXPECT_EQ(g_iInitCount, 1);
    // The order matters: the window for events and the data callback are set before Start, so
    // nothing the running transport delivers can find them missing.
    EXPECT_EQ(TTervoDouble::Get().Ops(),
              (std::vector<std::string>{"TervoCreate", "SetNotifyWnd", "SetDataCallBack", "Start"}));
    EXPECT_EQ(TTervoDouble::Get().NotifyWnd(), g_hEventWnd);
    EXPECT_EQ(TTervoDouble::Get().DataClass(), 0x41544144u);
    EXPECT_EQ(g_ptNetSdk->CountLogins(), 0u);
    EXPECT_EQ(g_ptNetSdk->CountChannels(), 0u);
    EXPECT_EQ(g_ptNetSdk->GetMsgCallBack(), nullptr);
    EXPECT_GE(KAVRA_GetEventFd(), 0);
}

// Two inits share one manager and one transport. The first clean-up only lowers the count, and the
// second stops the transport before destroying it.
TEST_F(SdkTest, InitIsCountedAndTheLastCleanupTearsDown)
{
    KAVRA_Init();
    KAVRA_Init();
    CNetSdk* ptFirst = g_ptNetSdk;
    EXPECT_EQ(TTervoDouble::Get().Count("TervoCreate"), 1u);
    KAVRA_Cleanup();
    EXPECT_EQ(g_ptNetSdk, ptFirst);
    EXPECT_NE(g_hEventWnd, nullptr);
    // Success here shows that the manager still works after the first of two clean-ups.
    EXPECT_EQ(KAVRA_SetMsgCallBack(&TMsgRecorder::Callback, nullptr), 1);
    EXPECT_EQ(TTervoDouble::Get().Count("Stop"), 0u);
    KAVRA_Cleanup();
    EXPECT_EQ(g_ptNetSdk, nullptr);
    EXPECT_EQ(g_hEventWnd, nullptr);
    EXPECT_EQ(g_iInitCount, 0);
    const std::vector<std::string> vecOps = TTervoDouble::Get().Ops();
    ASSERT_GE(vecOps.size(), 2u);
    EXPECT_EQ(vecOps[vecOps.size() - 2], "Stop");
    EXPECT_EQ(vecOps.back(), "TervoDestroy");
    EXPECT_EQ(TTervoDouble::Get().LiveObjects(), 0);
}

TEST_F(SdkTest, CleanupWithoutInitOnlyWritesItsEntry)
{
    KAVRA_Cleanup();
    KAVRA_Cleanup();
    // The count stops at 0. Had it gone down to -2, the init below would only raise it to -1 and
    // not count as the first one.
    EXPECT_EQ(g_iInitCount, 0);
    EXPECT_TRUE(TTervoDouble::Get().Calls().empty());
    EXPECT_NE(WorkLog().find("[Info]:     KAVRA_Cleanup()\r\n"), std::string::npos);
    // More clean-ups than inits do not make the next init a no-op.
    KAVRA_Init();
    EXPECT_NE(g_ptNetSdk, nullptr);
    EXPECT_EQ(g_iInitCount, 1);
}

TEST_F(SdkTest, SetMsgCallBackNeedsAManager)
{
    EXPECT_EQ(KAVRA_SetMsgCallBack(&TMsgRecorder::Callback, this), 0);
    EXPECT_NE(WorkLog().find("KAVRA_SetMsgCallBack(0x"), std::string::npos);
    KAVRA_Init();
    // A callback set too early is refused and not remembered, so the application has to set it
    // again after init.
    EXPECT_EQ(g_ptNetSdk->GetMsgCallBack(), nullptr) << "nothing was stored before init";
    EXPECT_EQ(KAVRA_SetMsgCallBack(&TMsgRecorder::Callback, this), 1);
    EXPECT_EQ(g_ptNetSdk->GetMsgCallBack(), &TMsgRecorder::Callback);
    EXPECT_EQ(g_ptNetSdk->GetMsgUser(), this);
    // Null is a valid value that removes the callback, so the call still reports success.
    EXPECT_EQ(KAVRA_SetMsgCallBack(nullptr, nullptr), 1);
    EXPECT_EQ(g_ptNetSdk->GetMsgCallBack(), nullptr);
}

TEST_F(SdkTest, EveryLifecycleCallLeavesItsEntry)
{
    KAVRA_Init();
    KAVRA_SetMsgCallBack(nullptr, nullptr);
    KAVRA_Cleanup();
    const std::string strLog = WorkLog();
    const size_t uInit = strLog.find("[Info]:     KAVRA_Init()\r\n");
    const size_t uSet = strLog.find("[Info]:     KAVRA_SetMsgCallBack(0x");
    const size_t uClean = strLog.find("[Info]:     KAVRA_Cleanup()\r\n");
    // These checks must precede the comparisons: npos is the largest size_t, so a missing last
    // entry would otherwise pass as a later one.
    ASSERT_NE(uInit, std::string::npos);
    ASSERT_NE(uSet, std::string::npos);
    ASSERT_NE(uClean, std::string::npos);
    EXPECT_LT(uInit, uSet);
    EXPECT_LT(uSet, uClean);
    EXPECT_NE(strLog.find("[Source]:   DllOut.cpp["), std::string::npos);
}

// Clean-up only marks the window for closing; it is destroyed when its thread dispatches. A new
// init may come first, so two windows can exist for a while.
TEST_F(SdkTest, ReinitAfterCleanupMakesNewWindowAndManager)
{
    KAVRA_Init();
    HEVENTWND hFirst = g_hEventWnd;
    KAVRA_Cleanup();
    EXPECT_EQ(CountEventWnds(), 1) << "the closed window lives until its thread dispatches";
    KAVRA_Init();
    EXPECT_NE(g_hEventWnd, nullptr);
    // The first window still exists at this point, so its handle cannot have been reused and the
    // comparison is meaningful.
    EXPECT_NE(g_hEventWnd, hFirst);
    EXPECT_EQ(TTervoDouble::Get().Count("TervoCreate"), 2u);
    EXPECT_EQ(CountEventWnds(), 2);
    Pump();
    EXPECT_EQ(CountEventWnds(), 1) << "the dispatch destroyed the closed window only";
    EXPECT_EQ(TTervoDouble::Get().NotifyWnd(), g_hEventWnd);
}

// The event is posted on one thread and must run on another. The poster is joined before anything
// is checked, so an empty recorder proves that posting alone does not call the application.
TEST_F(SdkTest, EventsPostedFromAnotherThreadAreHandledOnTheInitThread)
{
    InitWithCallback();
    static std::atomic<uint32_t> s_uCallbackThread(0);
    // A static keeps its value when the test is repeated in one process, so it is cleared before
    // use.
    s_uCallbackThread = 0;
    TMsgRecorder::Get().SetHook([](const TMsg&) { s_uCallbackThread = Corvel::Thread::CurrentThreadId(); });
    const uint32_t uInitThread = Corvel::Thread::CurrentThreadId();

    std::thread tPoster([] {
        EXPECT_TRUE(TTervoDouble::Get().PostConnected(77));
        EXPECT_EQ(KAVRA_DispatchEvents(0), -1) << "another thread cannot dispatch";
    });
    tPoster.join();
    EXPECT_TRUE(TMsgRecorder::Get().Msgs().empty()) << "nothing runs until the init thread dispatches";

    struct pollfd tPoll = {KAVRA_GetEventFd(), POLLIN, 0};
    ASSERT_EQ(poll(&tPoll, 1, 0), 1) << "the descriptor is readable while events wait";
    EXPECT_EQ(KAVRA_DispatchEvents(0), 1);
    // With a timeout of 0, poll returns at once, and 0 means that the dispatch drained the
    // descriptor.
    tPoll.revents = 0;
    EXPECT_EQ(poll(&tPoll, 1, 0), 0) << "and no longer once they were dispatched";

    ASSERT_EQ(TMsgRecorder::Get().Msgs().size(), 1u);
    EXPECT_EQ(TMsgRecorder::Get().Msgs()[0].lCode, KAVRA_MSG_NETSTATE);
    EXPECT_EQ(TMsgRecorder::Get().Msgs()[0].lHandle, 77);
    EXPECT_EQ(TMsgRecorder::Get().Msgs()[0].lValue, 1);
    EXPECT_EQ(TMsgRecorder::Get().LastUser(), this);
    EXPECT_EQ(s_uCallbackThread.load(), uInitThread);
}

// The post may come before or during the wait, and both must work. The loop bounds the test at 200
// waits of 100 ms, about 20 seconds, and ends at the first result other than 0; a -1 would end it
// too and fail the check below.
TEST_F(SdkTest, DispatchWaitsForAnEventFromAnotherThread)
{
    InitWithCallback();
    std::thread tPoster([] { TTervoDouble::Get().PostDisconnected(5); });
    int iDone = 0;
    for (int i = 0; i < 200 && iDone == 0; ++i) {
        iDone = KAVRA_DispatchEvents(100);
    }
    tPoster.join();
    EXPECT_EQ(iDone, 1);
    ASSERT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_NETSTATE).size(), 1u);
    EXPECT_EQ(TMsgRecorder::Get().MsgsOf(KAVRA_MSG_NETSTATE)[0].lValue, 0);
}

TEST_F(SdkTest, TransportEventsWithoutManagerAreSwallowed)
{
    KAVRA_Init();
    HEVENTWND hWnd = g_hEventWnd;
    // Queued without an event, so the message reaches the window procedure only through the direct
    // calls below.
    TTervoDouble::Get().QueueMessage(1, Code("LOGI"), 0, doubles::MakeReply(0, 0), false);
    // The window procedure itself, as a message that arrives between the
    // manager's destruction and the window's.
    CNetSdk* ptSaved = g_ptNetSdk;
    g_ptNetSdk = nullptr;
    EXPECT_EQ(EventWndProc(hWnd, WM_TERVO_MESSAGE, 0, 0), 0);
    EXPECT_EQ(EventWndProc(hWnd, WM_TERVO_CONNECTED, 1, 0), 0);
    // The manager is put back before the test ends, or the clean-up could not find it to destroy
    // it.
    g_ptNetSdk = ptSaved;
    // The message is still waiting, so the call above did not take it from the transport and drop
    // it.
    EXPECT_EQ(TTervoDouble::Get().WaitingMessages(), 1u) << "no Recv without a manager";
    EXPECT_EQ(EventWndProc(hWnd, WM_KAVRA_QUERYENDSESSION, 0, 0), 1);
    EXPECT_EQ(EventWndProc(hWnd, 1124, 0, 0), 0) << "other messages take the default handling";
    EXPECT_EQ(CountEventWnds(), 1);
}

// After clean-up the API hides the queue at once, while the window and its descriptor live on
// until the next dispatch on this thread.
TEST_F(SdkTest, CleanupClosesTheQueueAtTheNextDispatch)
{
    KAVRA_Init();
    // The number is kept now, because KAVRA_GetEventFd returns -1 after the clean-up.
    const int iFd = KAVRA_GetEventFd();
    TTervoDouble::Get().PostConnected(9);
    KAVRA_Cleanup();
    EXPECT_EQ(KAVRA_GetEventFd(), -1);
    EXPECT_EQ(CountEventWnds(), 1);
    KAVRA_DispatchEvents(0);
    EXPECT_EQ(CountEventWnds(), 0);
    EXPECT_EQ(KAVRA_DispatchEvents(0), -1) << "no queue any more";
    // F_GETFD fails with -1 on a number that is not an open descriptor.
    EXPECT_EQ(fcntl(iFd, F_GETFD), -1) << "its descriptor is closed";
}

// However often the transport posts, one event stays in the queue, so a busy server cannot fill
// it. This works because handling the event drains the waiting messages.
TEST_F(SdkTest, WaitingMessagesEventIsCoalesced)
{
    KAVRA_Init();
    for (int i = 0; i < 1000; ++i) {
        TTervoDouble::Get().PostMessageWaiting();
    }
    EXPECT_EQ(KAVRA_DispatchEvents(0), 1) << "one waiting event stands for any number of messages";
}

TEST_F(SdkTest, NoTransportMeansNoManager)
{
    TTervoDouble::Get().SetCreateFails(true);
    // Init reports 1 even without a transport. The failure shows in the null manager and in the
    // calls that need one, which return 0.
    EXPECT_EQ(KAVRA_Init(), 1);
    EXPECT_EQ(g_ptNetSdk, nullptr);
    EXPECT_EQ(KAVRA_SetMsgCallBack(&TMsgRecorder::Callback, nullptr), 0);
    EXPECT_EQ(KAVRA_Login("h", 1, "u", "p"), 0);
    KAVRA_Cleanup();
    TTervoDouble::Get().SetCreateFails(false);
    EXPECT_EQ(KAVRA_Init(), 1);
    EXPECT_NE(g_ptNetSdk, nullptr) << "a later init tries again";
}

/* SPDX-License-Identifier: Apache-2.0 */
// Fixture of the SDK tests: the SDK's code linked with the transport and
// player doubles, a work log in a temporary folder, and a recorder of the
// application's messages.
#ifndef KAVRA_TESTS_SDKFIXTURE_H
#define KAVRA_TESTS_SDKFIXTURE_H

#include <string.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "corvel/debug/OutTrace.h"
#include "dll/netsdk/DllOut.h"
#include "dll/netsdk/MyNetSdk.h"
#include "dll/netsdk/NetChannel.h"
#include "dll/netsdk/NetCmd.h"
#include "include/KavraSdk.h"
#include "proto/command/NetMsgHead.h"
#include "tests/support/PirlaDouble.h"
#include "tests/support/TervoDouble.h"
#include "tests/support/AssertRecorder.h"
#include "tests/support/TempDir.h"

namespace sdktest {

// Gives the SDK tests a known starting state and records the messages that the SDK sends to the
// application. The SDK calls the recorder's static callback, which stores a copy of the message in
// one shared recorder; tests read copies of that list. SdkTest resets the doubles, the recorder
// and the challenge key before a test, and afterwards undoes leftover initialisations and
// dispatches what still waits. A usual test calls InitWithCallback, then LoginWithList, which
// queues the server's reply and pumps it through, and then looks at the recorded messages.
struct TMsg {
    int32_t lCode;
    int32_t lHandle;
    intptr_t lValue;
    int32_t lSize;
    KAVRA_CHANNEL_INFO tInfo;  // code 104 only
};

class TMsgRecorder {
public:
    static TMsgRecorder& Get()
    {
        static TMsgRecorder s_tRecorder;
        return s_tRecorder;
    }
    // Static, since the SDK takes a plain function with a user pointer; it finds the recorder
    // through Get() and merely stores pUser for tests to check.
    static void KAVRA_CALL Callback(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void* pUser)
    {
        TMsg tMsg;
        // Leaves tInfo zero for messages without channel data. TMsg must stay a plain struct for
        // this: a string member would be destroyed by the fill.
        memset(&tMsg, 0, sizeof(tMsg));
        tMsg.lCode = lCode;
        tMsg.lHandle = lHandle;
        tMsg.lValue = lValue;
        tMsg.lSize = lSize;
        // The structure is copied now, so tests can read tInfo later without following the address
        // in lValue. A null value or another size leaves tInfo zero.
        if (lCode == KAVRA_MSG_CHANNEL && lValue != 0 && lSize == static_cast<int32_t>(sizeof(KAVRA_CHANNEL_INFO))) {
            memcpy(&tMsg.tInfo, reinterpret_cast<const void*>(lValue), sizeof(KAVRA_CHANNEL_INFO));
        }
        TMsgRecorder& tSelf = Get();
        {
            std::lock_guard<std::mutex> tGuard(tSelf.m_tMutex);
            tSelf.m_vecMsgs.push_back(tMsg);
            tSelf.m_pLastUser = pUser;
        }
        // Called after the lock is released, so a hook may call Msgs() or Reset(); the mutex is
        // not recursive and would deadlock otherwise.
        if (tSelf.m_pfnHook) {
            tSelf.m_pfnHook(tMsg);
        }
    }
    std::vector<TMsg> Msgs()
    {
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        return m_vecMsgs;
    }
    // Filters the copy made by Msgs(), which does the locking; holding the mutex here as well
    // would deadlock.
    std::vector<TMsg> MsgsOf(int32_t lCode)
    {
        std::vector<TMsg> vecOut;
        for (const TMsg& tMsg : Msgs()) {
            if (tMsg.lCode == lCode) {
                vecOut.push_back(tMsg);
            }
        }
        return vecOut;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        m_vecMsgs.clear();
        m_pLastUser = nullptr;
        // A hook set by one test must not run in the next.
        m_pfnHook = nullptr;
    }
    // Runs inside the callback, after the message was recorded.
    void SetHook(void (*pfnHook)(const TMsg&)) { m_pfnHook = pfnHook; }
    void* LastUser()
    {
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        return m_pLastUser;
    }

private:
    std::mutex m_tMutex;
    std::vector<TMsg> m_vecMsgs;
    void* m_pLastUser = nullptr;
    void (*m_pfnHook)(const TMsg&) = nullptr;
};

class SdkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Corvel::Debug::OverrideLogDir(m_tLogDir.Path().c_str());
        doubles::TTervoDouble::Get().Reset();
        doubles::TPirlaDouble::Get().Reset();
        TMsgRecorder::Get().Reset();
        SetChallengeKey(Kavra::Proto::kDefaultChallengeKey);
    }
    void TearDown() override
    {
        // A test may end with several KAVRA_Init calls open; each needs its own clean-up, so this
        // repeats until the count is 0.
        while (g_iInitCount > 0) {
            KAVRA_Cleanup();
        }
        // Has to follow the clean-up and precede the window count, as the windows go away during
        // the dispatch.
        Pump();
        EXPECT_EQ(CountEventWnds(), 0) << "every event window is gone after the last clean-up and a dispatch";
        Corvel::Debug::OverrideLogDir(nullptr);
    }

    // Dispatches until nothing waits.
    int Pump()
    {
        int iTotal = 0;
        // The limit of 100 rounds ends the loop even if handling events keeps producing new ones.
        // Results of 3, 2 and 0 return 5.
        for (int i = 0; i < 100; ++i) {
            int iDone = KAVRA_DispatchEvents(0);
            if (iDone <= 0) {
                break;
            }
            iTotal += iDone;
        }
        return iTotal;
    }

    void InitWithCallback()
    {
        // A failed ASSERT leaves this helper, not the calling test.
        ASSERT_EQ(KAVRA_Init(), 1);
        ASSERT_EQ(KAVRA_SetMsgCallBack(&TMsgRecorder::Callback, this), 1);
    }

    std::string WorkLog() { return testsupport::ReadFile(m_tLogDir.Path() + "kavrasdk_wk.log"); }

    // The answer a genuine server gives to this process's challenge.
    static uint32_t GoodAnswer() { return ExpectedChallengeAnswer(GetLoginChallenge()); }

    // Logs in through the double and lets the server accept with a device list.
    int32_t LoginWithList(const std::string& strList, NET_HANDLE hNet = 0)
    {
        // With 0 no connect result is queued, and the double picks its own.
        if (hNet != 0) {
            doubles::TTervoDouble::Get().QueueConnectResults({hNet});
        }
        const int32_t lLogin = KAVRA_Login("relay.test", 9000, "user", "secret");
        // Queued after the login call because the reply is addressed to the handle it returns,
        // which also serves as the connection's handle. Pump then delivers it before this method
        // returns.
        doubles::TTervoDouble::Get().QueueMessage(static_cast<NET_HANDLE>(lLogin), Kavra::Proto::kCodeLogi, 0,
                                                   doubles::MakeReply(0, GoodAnswer(), "", strList));
        Pump();
        return lLogin;
    }

    testsupport::TTempDir m_tLogDir;
    testsupport::TAssertRecorder m_tAsserts;
};

inline uint32_t Code(const char* sz) { return Kavra::Proto::FourCC(sz); }

// A window as KAVRA_HWND, which is an integer on POSIX and a pointer on Windows.
inline KAVRA_HWND TestWindow(uintptr_t uId) { return (KAVRA_HWND)uId; }

}  // namespace sdktest

#endif

// SPDX-License-Identifier: Apache-2.0
// After a flood, how soon is the application logged in again? The SDK with
// the real transport, against a loopback server of the bench's own that logs
// the client in, floods it with messages, sends a frame over the limit (the
// client closes the connection) and from then on behaves: it accepts the
// reconnection and answers the login at once. The application dispatches
// twice a second, as a program with a slow timer does. Measured per round:
// from the moment the server behaves to the application's second "logged in"
// (message 102 with 1), and the longest KAVRA_DispatchEvents call of the
// round.
//
//   flood_relogin_bench [--rounds N] [--flood N] [--work-us N]
//
// --flood: messages in the flood (default 4500, past the transport's receive
// queue of 4096); --work-us: what the application spends on each of them in
// its message callback (default 0: "EVET" notices that reach no callback;
// otherwise "OPEN" replies, message 103, each costing that much).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvel/debug/OutTrace.h"
#include "dll/netsdk/NetCmd.h"
#include "include/KavraSdk.h"
#include "proto/command/NetMsgHead.h"
#include "proto/wire/WireFormat.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPeer.h"

using TervoTest::TReceived;
using TervoTest::TTestListener;
using TervoTest::TTestPeer;
namespace Wire = Kavra::Proto::Wire;
typedef std::chrono::steady_clock TClock;

namespace {

const int kDispatchIntervalMs = 500;  // two dispatches a second
const int kRoundLimitMs = 90000;      // a round that takes longer is reported as failed

std::atomic<int> g_iLogins(0);
int g_iWorkUs = 0;

void KAVRA_CALL OnMessage(int32_t lCode, int32_t, intptr_t lValue, int32_t, void*)
{
    if (lCode == KAVRA_MSG_LOGIN && lValue == 1) {
        ++g_iLogins;
    }
    if (lCode == KAVRA_MSG_OPEN && g_iWorkUs > 0) {
        const TClock::time_point tEnd = TClock::now() + std::chrono::microseconds(g_iWorkUs);
        while (TClock::now() < tEnd) {
        }
    }
}

std::vector<uint8_t> Reply(int32_t iResult, uint32_t uChallenge, const std::string& strBody)
{
    TNetMsgHead tHead;
    Kavra::Proto::ClearNetMsgHead(&tHead);
    tHead.uChallenge = uChallenge;
    tHead.iResult = iResult;
    return Kavra::Proto::BuildNetMessage(tHead, strBody.data(), strBody.size());
}

// Handshake, heartbeats, and the answer to the client's login.
std::unique_ptr<TTestPeer> AcceptAndLogin(TTestListener& tListener)
{
    std::unique_ptr<TTestPeer> ptPeer = tListener.Accept(10000);
    if (!ptPeer || !ptPeer->Handshake(1000)) {
        return nullptr;
    }
    ptPeer->StartHeartbeats(200);
    TReceived tLogin;
    for (int i = 0; i < 10; ++i) {
        if (!ptPeer->ReadMessage(&tLogin, 10000)) {
            return nullptr;
        }
        if (tLogin.tHead.uCode == Kavra::Proto::kCodeLogi &&
            tLogin.vPayload.size() >= Kavra::Proto::kChallengeOffset + 4) {
            const uint32_t uChallenge = Kavra::Proto::LoadLE32(&tLogin.vPayload[Kavra::Proto::kChallengeOffset]);
            const std::vector<uint8_t> vReply = Reply(0, ExpectedChallengeAnswer(uChallenge), "<DvrList/>");
            ptPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeLogi, 0, 0, vReply.data(),
                                static_cast<uint32_t>(vReply.size()));
            return ptPeer;
        }
    }
    return nullptr;
}

struct TRound {
    bool bOk = false;
    double dReloginMs = 0;
    double dMaxDispatchMs = 0;
    int iDispatches = 0;
};

TRound RunRound(int iFlood)
{
    TRound tRound;
    TTestListener tListener;
    g_iLogins = 0;
    KAVRA_Init();
    KAVRA_SetMsgCallBack(&OnMessage, nullptr);
    const int32_t lLogin = KAVRA_Login("127.0.0.1", tListener.Port(), "viewer", "pw");

    std::atomic<bool> bFlooded(false);
    std::atomic<bool> bServerFailed(false);
    std::atomic<TClock::rep> iBehave(0);
    std::thread tServer([&]() {
        std::unique_ptr<TTestPeer> ptPeer = AcceptAndLogin(tListener);
        while (ptPeer && g_iLogins.load() < 1 && !bServerFailed.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ptPeer) {
            bServerFailed = true;
            return;
        }
        const std::vector<uint8_t> vOpen = Reply(0, 0, "");
        for (int i = 0; i < iFlood; ++i) {
            if (g_iWorkUs > 0) {
                ptPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::kCodeOpen, 0x102, 0, vOpen.data(),
                                    Kavra::Proto::kNetMsgHeadSize);
            } else {
                ptPeer->SendMessage(TERVO_CLASS_MSG, Kavra::Proto::FourCC("EVET"), 0, 0, vOpen.data(), 64);
            }
        }
        ptPeer->SendHeaderOnly(Wire::kDefaultMaxPayload + 1);
        // From here on the server behaves.
        iBehave = TClock::now().time_since_epoch().count();
        bFlooded = true;
        ptPeer->WaitClosed(10000);
        ptPeer.reset();
        std::unique_ptr<TTestPeer> ptAgain = AcceptAndLogin(tListener);
        if (!ptAgain) {
            bServerFailed = true;
            return;
        }
        while (g_iLogins.load() < 2 && !bServerFailed.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const TClock::time_point tStart = TClock::now();
    TClock::time_point tNext = tStart;
    while (!bServerFailed.load() && TClock::now() - tStart < std::chrono::milliseconds(kRoundLimitMs)) {
        // Until the flood, the application dispatches often (the first
        // login); from then on twice a second.
        tNext += std::chrono::milliseconds(bFlooded.load() ? kDispatchIntervalMs : 20);
        std::this_thread::sleep_until(tNext);
        const TClock::time_point tBefore = TClock::now();
        KAVRA_DispatchEvents(0);
        const TClock::time_point tAfter = TClock::now();
        if (bFlooded.load()) {
            ++tRound.iDispatches;
            tRound.dMaxDispatchMs =
                std::max(tRound.dMaxDispatchMs, std::chrono::duration<double, std::milli>(tAfter - tBefore).count());
        }
        if (g_iLogins.load() >= 2) {
            tRound.bOk = true;
            const TClock::time_point tBehaved{TClock::duration(iBehave.load())};
            tRound.dReloginMs = std::chrono::duration<double, std::milli>(tAfter - tBehaved).count();
            break;
        }
    }
    bServerFailed = true;  // ends the server's waits
    tServer.join();
    KAVRA_Logout(lLogin);
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);
    return tRound;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    int iRounds = 3;
    int iFlood = 4500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rounds") == 0) {
            iRounds = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--flood") == 0) {
            iFlood = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--work-us") == 0) {
            g_iWorkUs = atoi(argv[i + 1]);
        } else {
            fprintf(stderr, "usage: %s [--rounds N] [--flood N] [--work-us N]\n", argv[0]);
            return 2;
        }
    }
    testsupport::TTempDir tLogDir;
    Corvel::Debug::OverrideLogDir(tLogDir.Path().c_str());
    std::vector<double> vRelogin;
    double dMaxDispatch = 0;
    int iFailed = 0;
    for (int r = 0; r < iRounds; ++r) {
        const TRound tRound = RunRound(iFlood);
        printf("round %d: %s, logged in again %.0f ms after the server behaved, %d dispatches, longest %.2f ms\n",
               r + 1, tRound.bOk ? "ok" : "FAILED", tRound.dReloginMs, tRound.iDispatches, tRound.dMaxDispatchMs);
        fflush(stdout);
        if (!tRound.bOk) {
            ++iFailed;
            continue;
        }
        vRelogin.push_back(tRound.dReloginMs);
        dMaxDispatch = std::max(dMaxDispatch, tRound.dMaxDispatchMs);
    }
    printf("flood of %d %s (%d us of work each): logged in again after %.0f ms (median of %zu), longest dispatch "
           "%.2f ms, %d failed\n",
           iFlood, g_iWorkUs > 0 ? "replies" : "notices", g_iWorkUs, Median(vRelogin), vRelogin.size(), dMaxDispatch,
           iFailed);
    Corvel::Debug::OverrideLogDir(nullptr);
    return iFailed == 0 ? 0 : 1;
}

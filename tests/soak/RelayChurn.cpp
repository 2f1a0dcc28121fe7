// SPDX-License-Identifier: Apache-2.0
// Relay churn: many short-lived raw protocol clients against a running relay,
// each of which connects, logs in, opens a channel, reads a little and then
// leaves in one of several ways, most of them without a word. The run script
// (tests/soak/soak.py) checks the relay's resource levels and its status
// counters before and after.
//
//   kavra_soak_relay_churn --port P --clients N --parallel K --user U --password W
//                          --channel CH [--key K]
//
// Prints "churn KIND COUNT OK" per way of leaving and "done clients=N ok=M".
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RelayTestSupport.h"

namespace {

using RelayTest::CRawClient;
using RelayTest::TMsg;

// The ways a client leaves.
enum ELeave {
    LEAVE_POLITE,     // "CLOS", "LOGO", then close
    LEAVE_CLOSE,      // close() while frames come, no word
    LEAVE_RESET,      // a reset (SO_LINGER 0) while frames come
    LEAVE_NO_LOGIN,   // the HELLO and nothing more, then close
    LEAVE_GARBAGE,    // bytes that are no frame, after the login
    LEAVE_HALF_OPEN,  // shuts down its sending side (a FIN) and reads on until the relay closes
    LEAVE_SILENT,     // sends nothing more, not even heartbeats: the relay must drop it
    LEAVE_COUNT
};
const char* const kLeaveNames[LEAVE_COUNT] = {"polite", "close", "reset", "no_login", "garbage", "half_open", "silent"};

// Waits of one client; bounded, so the run stops by itself.
const int kReplyWaitMs = 10000;

struct TArgs {
    int iPort = 0;
    int iClients = 100;
    int iParallel = 16;
    std::string strUser = "soak";
    std::string strPassword = "soak";
    uint32_t uChannel = 257;
};

bool OneClient(const TArgs& tArgs, ELeave eLeave)
{
    CRawClient tClient;
    if (!tClient.Connect(static_cast<uint16_t>(tArgs.iPort)) || !tClient.Hello()) {
        return false;
    }
    if (eLeave == LEAVE_NO_LOGIN) {
        tClient.Close();
        return true;
    }
    TMsg tReply;
    if (!tClient.Login(tArgs.strUser, tArgs.strPassword, &tReply) || tReply.tHead.iResult != 0) {
        return false;
    }
    if (eLeave == LEAVE_GARBAGE) {
        const char szJunk[] = "this is not a frame of the wire format at all....";
        tClient.SendRaw(szJunk, sizeof(szJunk));
        return tClient.WaitClosed(kReplyWaitMs);
    }
    if (!tClient.SendCommand("OPEN", tArgs.uChannel, tArgs.strUser, tArgs.strPassword, 0, "", 0) ||
        !tClient.ReadMessage("OPEN", &tReply, kReplyWaitMs) || tReply.tHead.iResult != 0) {
        return false;
    }
    TMsg tData;
    for (int i = 0; i < 3; ++i) {
        if (!tClient.ReadData(&tData, kReplyWaitMs)) {
            return false;
        }
    }
    switch (eLeave) {
    case LEAVE_POLITE:
        tClient.SendCommand("CLOS", tArgs.uChannel, tArgs.strUser, tArgs.strPassword);
        tClient.SendCommand("LOGO", 0, tArgs.strUser, tArgs.strPassword);
        return tClient.WaitClosed(kReplyWaitMs);
    case LEAVE_RESET: {
        linger tLinger = {1, 0};
        setsockopt(tClient.Fd(), SOL_SOCKET, SO_LINGER, &tLinger, sizeof(tLinger));
        tClient.Close();
        return true;
    }
    case LEAVE_HALF_OPEN:
        shutdown(tClient.Fd(), SHUT_WR);
        return tClient.WaitClosed(kReplyWaitMs);
    case LEAVE_SILENT:
        // Reads (without answering heartbeats) until the relay's heartbeat
        // limit ends the session.
        return tClient.WaitClosed(kReplyWaitMs * 3);
    default:
        tClient.Close();
        return true;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    TArgs tArgs;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strArg = argv[i];
        const char* szValue = argv[i + 1];
        if (strArg == "--port") {
            tArgs.iPort = atoi(szValue);
        } else if (strArg == "--clients") {
            tArgs.iClients = atoi(szValue);
        } else if (strArg == "--parallel") {
            tArgs.iParallel = atoi(szValue);
        } else if (strArg == "--user") {
            tArgs.strUser = szValue;
        } else if (strArg == "--password") {
            tArgs.strPassword = szValue;
        } else if (strArg == "--channel") {
            tArgs.uChannel = static_cast<uint32_t>(strtoul(szValue, nullptr, 0));
        } else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (tArgs.iPort <= 0 || tArgs.iClients <= 0 || tArgs.iParallel <= 0) {
        fprintf(stderr, "usage: kavra_soak_relay_churn --port P --clients N --parallel K ...\n");
        return 2;
    }
    std::atomic<int> iNext{0};
    std::atomic<int> aiCount[LEAVE_COUNT] = {};
    std::atomic<int> aiOk[LEAVE_COUNT] = {};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < tArgs.iParallel; ++t) {
        vecThreads.emplace_back([&]() {
            for (;;) {
                const int i = iNext.fetch_add(1);
                if (i >= tArgs.iClients) {
                    return;
                }
                const ELeave eLeave = static_cast<ELeave>(i % LEAVE_COUNT);
                aiCount[eLeave].fetch_add(1);
                if (OneClient(tArgs, eLeave)) {
                    aiOk[eLeave].fetch_add(1);
                }
            }
        });
    }
    for (std::thread& tThread : vecThreads) {
        tThread.join();
    }
    int iOk = 0;
    for (int e = 0; e < LEAVE_COUNT; ++e) {
        printf("churn %s %d %d\n", kLeaveNames[e], aiCount[e].load(), aiOk[e].load());
        iOk += aiOk[e].load();
    }
    printf("done clients=%d ok=%d\n", tArgs.iClients, iOk);
    return iOk == tArgs.iClients ? 0 : 1;
}

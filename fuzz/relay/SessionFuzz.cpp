// SPDX-License-Identifier: Apache-2.0
// A live relay session on any bytes: the relay runs in this process on
// 127.0.0.1 with one account ("u", password "p"); each input is written to a
// new connection as it is, the write side is shut, and everything the relay
// answers is read until it closes. Whatever came in, the relay stays up,
// and what it sent is valid framing: its HELLO first, then whole frames of
// the version it agreed, no MESSAGE longer than a reply may be (a last frame
// may be cut by the close).
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "proto/wire/WireFormat.h"
#include "relay/Accounts.h"
#include "relay/Config.h"
#include "relay/Limits.h"
#include "relay/Log.h"
#include "relay/Server.h"

using namespace Kavra::Relay;
namespace Wire = Kavra::Proto::Wire;

namespace {

CServer* g_ptServer = nullptr;  // kept for the whole run

// How long an input's exchange may take before the relay is taken as stuck.
const int kExchangeMs = 5000;
// Loopback source addresses the runs take in turn.
const uint32_t kSourceAddresses = 16383;

bool StartServer()
{
    SetLogSink([](ELogLevel, const std::string&) {});
    const std::string strToml = "[server]\nkey = 7\nlog_level = \"off\"\n[limits]\nlogin_timeout_ms = 1000\n"
                                "[[account]]\nuser = \"u\"\npassword_hash = \"" +
                                HashPassword("p", kHashMinimal) +
                                "\"\ndvrs = [\"*\"]\n"
                                "[[dvr]]\nid = \"FAR\"\nnumber = 1\nstream_addr = \"127.0.0.1\"\nstream_port = 9\n"
                                "[[dvr.channel]]\nnumber = 1\n";
    std::string strError;
    const TRelayConfigPtr ptrConfig = ParseConfigText(strToml, "fuzz.toml", ".", strError);
    if (!ptrConfig) {
        return false;
    }
    TServerOptions tOptions;
    tOptions.strListenOverride = "127.0.0.1:0";
    tOptions.strStatusOverride = "off";
    g_ptServer = new CServer(tOptions);
    return g_ptServer->Start(ptrConfig, strError);
}

// Every complete frame of the relay's output is valid; false at the first
// that is not.
bool ValidOutput(const std::vector<uint8_t>& vecOut)
{
    size_t uPos = 0;
    bool bHello = false;
    uint8_t byVersion = static_cast<uint8_t>(Wire::kVersion1);
    while (uPos < vecOut.size()) {
        Wire::TDecodeLimits tLimits;
        tLimits.byVersion = byVersion;
        tLimits.bHandshakeDone = bHello;
        tLimits.uMaxPayload = static_cast<uint32_t>(kMaxReplySize);
        Wire::TFrame tFrame;
        size_t uNeeded = 0;
        const Wire::EDecodeResult eResult =
            Wire::CutFrame(vecOut.data() + uPos, vecOut.size() - uPos, tLimits, &tFrame, &uNeeded);
        if (eResult == Wire::DECODE_NEED_MORE) {
            return true;  // cut by the close
        }
        if (eResult != Wire::DECODE_OK) {
            return false;
        }
        if (!bHello) {
            if (tFrame.tHead.byType == Wire::FRAME_BYE) {
                return uPos + tFrame.uFrameSize == vecOut.size();  // a BYE ends it
            }
            Wire::THello tHello;
            if (tFrame.tHead.byType != Wire::FRAME_HELLO ||
                !Wire::DecodeHello(tFrame.pbyPayload, tFrame.tHead.uLength, &tHello) ||
                tHello.wMinVersion != tHello.wMaxVersion) {
                return false;
            }
            bHello = true;
            byVersion = static_cast<uint8_t>(tHello.wMinVersion);
        } else if (tFrame.tHead.byType == Wire::FRAME_HELLO) {
            return false;  // one HELLO only
        }
        uPos += tFrame.uFrameSize;
    }
    return true;
}

// A connect that a signal cuts short (libFuzzer's timer) goes on in the
// kernel: wait for it rather than take it as failed. A loopback connect
// waits when its SYN meets an old connection of the same addresses and ports
// in TIME_WAIT and is sent again.
bool Connect(int iFd, const sockaddr_in& tAddr)
{
    if (connect(iFd, reinterpret_cast<const sockaddr*>(&tAddr), sizeof(tAddr)) == 0) {
        return true;
    }
    if (errno != EINTR && errno != EINPROGRESS) {
        return false;
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeMs);
    for (;;) {
        const int iLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
        if (iLeft <= 0) {
            return false;
        }
        struct pollfd tPoll = {iFd, POLLOUT, 0};
        const int iReady = poll(&tPoll, 1, iLeft);
        if (iReady < 0 && errno == EINTR) {
            continue;
        }
        if (iReady <= 0) {
            return false;
        }
        int iError = 0;
        socklen_t uLen = sizeof(iError);
        return getsockopt(iFd, SOL_SOCKET, SO_ERROR, &iError, &uLen) == 0 && iError == 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!StartServer()) {
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t uSize)
{
    const int iFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(g_ptServer->Port());
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each run from another loopback address (127.1.0.0/18 in turn): a run
    // that ends with both sides' FIN leaves its client port in TIME_WAIT
    // (the reset below cannot undo that), and thousands of runs a second
    // from one address would run its ephemeral ports out.
    static uint32_t s_uRun = 0;
    const uint32_t uHost = (s_uRun++ % kSourceAddresses) + 1;
    sockaddr_in tFrom;
    memset(&tFrom, 0, sizeof(tFrom));
    tFrom.sin_family = AF_INET;
    tFrom.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | uHost);
    const int iNoPort = 1;  // the port is chosen at connect, for the 4-tuple
    if (iFd >= 0) {
        setsockopt(iFd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &iNoPort, sizeof(iNoPort));
    }
    if (iFd >= 0 && bind(iFd, reinterpret_cast<sockaddr*>(&tFrom), sizeof(tFrom)) != 0) {
        __builtin_trap();
    }
    if (iFd < 0 || !Connect(iFd, tAddr)) {
        __builtin_trap();  // the relay no longer takes connections
    }
    const int iOne = 1;
    setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    std::vector<uint8_t> vecOut;
    size_t uSent = 0;
    bool bShut = false;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeMs);
    for (;;) {
        if (uSent == uSize && !bShut) {
            shutdown(iFd, SHUT_WR);
            bShut = true;
        }
        struct pollfd tPoll = {iFd, static_cast<short>(POLLIN | (bShut ? 0 : POLLOUT)), 0};
        const int iLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
        if (iLeft <= 0) {
            __builtin_trap();  // the session neither answered nor closed in time
        }
        if (poll(&tPoll, 1, iLeft) <= 0) {
            continue;
        }
        if ((tPoll.revents & POLLOUT) != 0 && uSent < uSize) {
            const ssize_t iPut = send(iFd, pbyData + uSent, uSize - uSent, MSG_NOSIGNAL);
            if (iPut > 0) {
                uSent += static_cast<size_t>(iPut);
            } else {
                uSent = uSize;  // the relay closed: the rest cannot go
            }
        }
        if ((tPoll.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            uint8_t abyBuf[65536];
            const ssize_t iGot = recv(iFd, abyBuf, sizeof(abyBuf), 0);
            if (iGot <= 0) {
                break;
            }
            vecOut.insert(vecOut.end(), abyBuf, abyBuf + iGot);
        }
    }
    // Reset rather than close: a run makes thousands of connections a
    // second from one address, and each closed one would hold its port in
    // TIME_WAIT until the ephemeral ports run out and connect fails.
    const linger tLinger = {1, 0};
    setsockopt(iFd, SOL_SOCKET, SO_LINGER, &tLinger, sizeof(tLinger));
    close(iFd);
    if (!ValidOutput(vecOut)) {
        __builtin_trap();
    }
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// kavra-responder: behaves as a device on the LAN for device discovery. It
// listens on UDP 9089, answers searches with its identifier and port, and
// takes network parameters addressed to its identifier. See docs/discovery.md.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dll/netsdk/MyNetFunc.h"
#include "proto/discovery/DiscoveryFormat.h"
#include "tools/responder/DeviceResponder.h"

using Kavra::Proto::kDiscoveryPort;

namespace {

// The handler does no more than set this flag, as little else is allowed inside a signal handler;
// the main loop reads it between datagrams.
volatile sig_atomic_t g_bStop = 0;

void OnSignal(int) { g_bStop = 1; }

// In bytes, counted before the identifier is escaped for XML.
const size_t kMaxDevIdLength = 1024;

struct TOptions {
    TDeviceConfig tDevice;
    bool bBroadcast = false;
    std::string strInterface;
    // The index of strInterface, filled in by ParseOptions. 0 means no filter, which works because
    // no interface has index 0.
    unsigned uIfIndex = 0;
};

void Usage(FILE* pt)
{
    fprintf(pt,
            "usage: kavra-responder --id DEVICE_ID [options]\n"
            "Answers device searches and network-parameter requests on UDP %u like a device.\n"
            "  --id ID          the device's identifier (Dev_ID), required\n"
            "  --port N         the port the search reply reports (default 9090)\n"
            "  --no-port        the search reply reports no port\n"
            "  --reply MODE     unicast (to the sender, default) or broadcast\n"
            "  --interface IF   answer only requests that arrive on interface IF\n"
            "  --dhcp N         initial DHCP setting (default 0)\n"
            "  --ip A --submask M --gateway G   initial network parameters\n"
            "  --help           this text\n",
            static_cast<unsigned>(kDiscoveryPort));
}

bool ParseInt(const char* sz, long lMin, long lMax, long* plValue)
{
    char* pcEnd = nullptr;
    // strtol reports overflow through errno alone and doesn't reset it on success, so it has to be
    // cleared first.
    errno = 0;
    const long lValue = strtol(sz, &pcEnd, 10);
    // pcEnd == sz catches a text without digits, *pcEnd catches trailing characters such as "80x".
    // *plValue is written on success only.
    if (errno != 0 || pcEnd == sz || *pcEnd != '\0' || lValue < lMin || lValue > lMax) {
        return false;
    }
    *plValue = lValue;
    return true;
}

// Returns 0 to go on, else the exit status.
int ParseOptions(int argc, char** argv, TOptions& tOptions)
{
    // Kept apart from the text itself, so that an empty identifier given on purpose still counts
    // as given.
    bool bHaveId = false;
    for (int i = 1; i < argc; ++i) {
        const std::string strOpt = argv[i];
        if (strOpt == "--help" || strOpt == "-h") {
            Usage(stdout);
            // Exits here because returning 0 would tell main to go on.
            exit(0);
        }
        // Options without a value must be handled above the check below; further down they would
        // swallow the next argument.
        if (strOpt == "--no-port") {
            tOptions.tDevice.bReportPort = false;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "kavra-responder: %s needs a value (or is unknown)\n", strOpt.c_str());
            return 2;
        }
        // The next argument is taken as the value whatever it looks like: "--id --port" makes
        // "--port" the identifier.
        const char* szValue = argv[++i];
        long lValue = 0;
        if (strOpt == "--id") {
            tOptions.tDevice.strDevID = szValue;
            bHaveId = true;
        } else if (strOpt == "--port") {
            if (!ParseInt(szValue, 0, 65535, &lValue)) {
                fprintf(stderr, "kavra-responder: --port wants 0 to 65535\n");
                return 2;
            }
            tOptions.tDevice.iPort = static_cast<int>(lValue);
        } else if (strOpt == "--reply") {
            const std::string strMode = szValue;
            if (strMode != "unicast" && strMode != "broadcast") {
                fprintf(stderr, "kavra-responder: --reply wants unicast or broadcast\n");
                return 2;
            }
            tOptions.bBroadcast = strMode == "broadcast";
        } else if (strOpt == "--interface") {
            tOptions.strInterface = szValue;
        } else if (strOpt == "--dhcp") {
            if (!ParseInt(szValue, INT32_MIN, INT32_MAX, &lValue)) {
                fprintf(stderr, "kavra-responder: --dhcp wants a number\n");
                return 2;
            }
            tOptions.tDevice.iDhcp = static_cast<int32_t>(lValue);
        } else if (strOpt == "--ip") {
            // The initial addresses are stored as typed; CheckNetParam runs only on those that
            // arrive in a request.
            tOptions.tDevice.strIP = szValue;
        } else if (strOpt == "--submask") {
            tOptions.tDevice.strSubmask = szValue;
        } else if (strOpt == "--gateway") {
            tOptions.tDevice.strGateway = szValue;
        } else {
            fprintf(stderr, "kavra-responder: unknown option %s\n", strOpt.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (!bHaveId) {
        fprintf(stderr, "kavra-responder: --id is required\n");
        Usage(stderr);
        return 2;
    }
    if (tOptions.tDevice.strDevID.size() > kMaxDevIdLength) {
        fprintf(stderr, "kavra-responder: --id is longer than %zu bytes\n", kMaxDevIdLength);
        return 2;
    }
    if (!tOptions.strInterface.empty()) {
        // Resolved once at start; from then on the main loop compares indexes, not names.
        tOptions.uIfIndex = if_nametoindex(tOptions.strInterface.c_str());
        if (tOptions.uIfIndex == 0) {
            fprintf(stderr, "kavra-responder: no interface %s\n", tOptions.strInterface.c_str());
            return 2;
        }
    }
    return 0;
}

// Returns a bound descriptor that the caller closes, or -1 after printing the reason.
int OpenSocket()
{
    const int iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (iFd < 0) {
        perror("kavra-responder: socket");
        return -1;
    }
    const int iOne = 1;
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    // Bound to every address because a socket bound to one unicast address wouldn't receive
    // broadcast requests on Linux.
    tAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    tAddr.sin_port = htons(kDiscoveryPort);
    // SO_REUSEADDR has an effect only when set before bind. Without SO_BROADCAST the kernel
    // refuses to send broadcast replies. IP_PKTINFO makes it hand over the arrival interface with
    // each datagram, which --interface and the choice of the outgoing interface rely on. The first
    // failure ends the chain, and perror runs before close can change errno.
    if (setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne)) != 0 ||
        setsockopt(iFd, SOL_SOCKET, SO_BROADCAST, &iOne, sizeof(iOne)) != 0 ||
        setsockopt(iFd, IPPROTO_IP, IP_PKTINFO, &iOne, sizeof(iOne)) != 0 ||
        bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
        perror("kavra-responder: cannot listen on UDP 9089");
        close(iFd);
        return -1;
    }
    return iFd;
}


}  // namespace

int main(int argc, char** argv)
{
    TOptions tOptions;
    const int iStatus = ParseOptions(argc, argv, tOptions);
    if (iStatus != 0) {
        return iStatus;
    }
    // Each log line comes out at once even when stdout is a file or a pipe. This has to precede
    // the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction tAction;
    memset(&tAction, 0, sizeof(tAction));
    tAction.sa_handler = OnSignal;
    sigemptyset(&tAction.sa_mask);
    sigaction(SIGTERM, &tAction, nullptr);
    sigaction(SIGINT, &tAction, nullptr);
    // With stdout on a pipe whose reader has gone, a write then fails instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    const int iFd = OpenSocket();
    if (iFd < 0) {
        return 1;
    }
    // The responder works on its own copy: applied network parameters live there until the process
    // ends, and tOptions keeps the initial ones.
    CDeviceResponder tResponder(tOptions.tDevice);
    printf("kavra-responder: listening on UDP %u as \"%s\", %s replies%s%s\n", static_cast<unsigned>(kDiscoveryPort),
           Printable(tOptions.tDevice.strDevID).c_str(), tOptions.bBroadcast ? "broadcast" : "unicast",
           tOptions.strInterface.empty() ? "" : ", interface ", tOptions.strInterface.c_str());

    // Larger than any datagram, so that none is cut; the protocol's own
    // datagrams are at most 5120 bytes.
    std::vector<unsigned char> vBuf(65536);
    while (!g_bStop) {
        struct pollfd tPoll = {iFd, POLLIN, 0};
        // The time-out bounds how long a stop can take: a signal that arrives after the flag was
        // tested but before poll starts doesn't interrupt poll, so the flag is seen at most 500 ms
        // later.
        const int iReady = poll(&tPoll, 1, 500);
        if (iReady <= 0) {
            continue;  // time-out, or a signal: look at the stop flag
        }
        uint32_t uFromAddr = 0;
        uint16_t wFromPort = 0;
        bool bTruncated = false;
        int iIfIndex = 0;
        const int iLen = NetFunc::RecvFrom(iFd, vBuf.data(), static_cast<int>(vBuf.size()), &uFromAddr, &wFromPort,
                                           &bTruncated, &iIfIndex);
        if (iLen < 0 || bTruncated) {
            continue;
        }
        // Requests from other interfaces are dropped without a log line.
        if (tOptions.uIfIndex != 0 && static_cast<unsigned>(iIfIndex) != tOptions.uIfIndex) {
            continue;
        }
        std::string strReply;
        std::string strLog;
        // strLog can be filled even when the answer is no, as for a request that names another
        // device, so it is printed separately below.
        const bool bAnswer = tResponder.Handle(vBuf.data(), static_cast<size_t>(iLen), strReply, strLog);
        if (bAnswer) {
            // Out of the interface the request came in on, so that the reply
            // reaches the sender even when no route leads to its address (a
            // device in another subnet than the host looking for it).
            const uint32_t uTo = tOptions.bBroadcast ? htonl(INADDR_BROADCAST) : uFromAddr;
            // Broadcast mode changes the address only: the reply still goes to the port the
            // request came from, not to the discovery port. A partly sent reply counts as not
            // sent.
            if (NetFunc::SendVia(iFd, uTo, wFromPort, strReply.data(), static_cast<int>(strReply.size()), iIfIndex) !=
                static_cast<int>(strReply.size())) {
                strLog += " (reply not sent: " + std::string(strerror(errno)) + ")";
            }
        }
        if (!strLog.empty()) {
            printf("%s:%u %s\n", NetFunc::FormatDotted(uFromAddr).c_str(), static_cast<unsigned>(wFromPort),
                   strLog.c_str());
        }
    }
    // Reached only through the stop flag, so SIGINT and SIGTERM end the program with status 0.
    close(iFd);
    printf("kavra-responder: stopped\n");
    return 0;
}

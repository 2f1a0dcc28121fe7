// SPDX-License-Identifier: Apache-2.0
// Media packets from a loopback server into the data callback: the transport
// (libTervo.so, through its exported entries) against a plain blocking reader
// of the same framing, side by side in one run.
//
// The server writes pre-encoded "DATA" frames in 1 MiB blocks, one thread per
// connection. The baseline reader is one thread per connection doing blocking
// reads of 256 KiB and cutting frames in place with the shared framing code;
// it calls the same counting callback as the transport does. Figures are
// medians over the rounds, each round measuring both readers in turn.
//
// Usage: tervo_bench [--seconds S] [--rounds R]
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companion/EventSink.h"
#include "companion/Tervo.h"
#include "proto/wire/WireFormat.h"
#include "tervo/TervoApi.h"

using namespace Kavra::Proto::Wire;

namespace {

// Measures how fast framed DATA messages travel from a loopback TCP server into a counting
// callback, once through a plain blocking reader and once through the transport. For each packet
// size and connection count, main runs RunBaseline and then RunTervo in every round and prints the
// medians as a table row. Both start a fresh TServer, let their reader call OnData, and have
// Measure take the difference of two readings of the shared TCounters. The server is created first
// and destroyed last, so the reading side closes its sockets while the writer threads are still
// there to notice.
const uint32_t kCodeIFrame = TERVO_FOURCC('I', '_', 'F', 'R');
// Size of the slot table in TCounters. The runs below open at most 16 connections, so consecutive
// handles fall into different slots.
const size_t kMaxConnections = 64;

// Steady clock, so a change of the wall time cannot bend a measurement. The origin is arbitrary,
// and just the difference of two calls has a meaning.
double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- what both readers do per packet

struct alignas(64) TSlot {
    // The 64-byte alignment of the slot keeps counters of different connections off a shared
    // 64-byte cache line, so reader threads do not slow each other down by counting.
    std::atomic<uint64_t> uPackets{0};
    std::atomic<uint64_t> uBytes{0};
};

struct TCounters {
    TSlot aSlots[kMaxConnections];
    // Sums the slots while readers go on counting. The relaxed loads give no snapshot across
    // slots, or between packets and bytes, but the error is tiny against a window of a second or
    // more.
    void Totals(uint64_t* puPackets, uint64_t* puBytes) const
    {
        *puPackets = 0;
        *puBytes = 0;
        for (const TSlot& tSlot : aSlots) {
            *puPackets += tSlot.uPackets.load(std::memory_order_relaxed);
            *puBytes += tSlot.uBytes.load(std::memory_order_relaxed);
        }
    }
};

// The data callback: counts the packet and touches its first and last byte,
// as a consumer that looks at the packet would.
volatile uint8_t g_bySink;
int OnData(NET_HANDLE hNet, const uint32_t* puStream, const uint32_t* puParam, const uint32_t* puFrame, uint32_t,
           const unsigned char* pbyData, uint32_t uLen, void* pContext)
{
    TCounters* ptCounters = static_cast<TCounters*>(pContext);
    // The handle picks the slot: 1 to 16 map to themselves, while 65 would share slot 1 with
    // handle 1.
    TSlot& tSlot = ptCounters->aSlots[hNet % kMaxConnections];
    // A separate load and store avoids the cost of an atomic read-modify-write per packet. It is
    // exact only while one thread at a time writes a slot; two concurrent writers would lose
    // counts.
    tSlot.uPackets.store(tSlot.uPackets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    tSlot.uBytes.store(tSlot.uBytes.load(std::memory_order_relaxed) + uLen, std::memory_order_relaxed);
    // An empty payload has no first or last byte, and uLen - 1 would wrap around.
    if (uLen > 0) {
        // Writing to a volatile keeps the compiler from dropping the payload reads.
        g_bySink = static_cast<uint8_t>(pbyData[0] ^ pbyData[uLen - 1] ^ *puStream ^ *puParam ^ *puFrame);
    }
    return 0;
}

// The baseline calls it through a pointer, as the transport does.
PFN_TERVO_DATA volatile g_pfnData = &OnData;

// ---- loopback server

int ListenLoopback(uint16_t* pwPort)
{
    int iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iOne = 1;
    ::setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    sockaddr_in tAddr;
    // Zeroing the address also leaves the port at 0, which asks the kernel for a free one;
    // getsockname below reads back which port it chose.
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0 || ::listen(iFd, 128) != 0) {
        perror("listen");
        exit(1);
    }
    socklen_t uLen = sizeof(tAddr);
    ::getsockname(iFd, reinterpret_cast<sockaddr*>(&tAddr), &uLen);
    *pwPort = ntohs(tAddr.sin_port);
    return iFd;
}

// Loops because recv may return fewer bytes than asked for. Gives false on an error or when the
// peer closes early, in which case part of the buffer may already be filled.
bool ReadExactly(int iFd, uint8_t* pby, size_t uSize)
{
    while (uSize > 0) {
        const ssize_t iGot = ::recv(iFd, pby, uSize, 0);
        if (iGot <= 0) {
            if (iGot < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        pby += iGot;
        uSize -= static_cast<size_t>(iGot);
    }
    return true;
}

bool WriteAll(int iFd, const uint8_t* pby, size_t uSize)
{
    while (uSize > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the whole benchmark when a reader hangs up, which is how a run
        // normally ends.
        const ssize_t iSent = ::send(iFd, pby, uSize, MSG_NOSIGNAL);
        if (iSent <= 0) {
            if (iSent < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        pby += iSent;
        uSize -= static_cast<size_t>(iSent);
    }
    return true;
}

// Serves one endless stream per connection. The socket is already listening when the constructor
// returns, so clients may connect to Port() at once, even before the acceptor thread gets to run.
class TServer {
public:
    TServer(size_t uPacket, size_t uConnections) : m_uConnections(uConnections), m_bRun(true)
    {
        m_iListen = ListenLoopback(&m_wPort);
        // About 1 MiB of back-to-back frames.
        const size_t uFrame = kHeaderSize + uPacket;
        // Whole frames only, so the block can be sent over and over without breaking the framing.
        // A packet of 20000 bytes gives at most 52 frames per block, and one larger than 1 MiB
        // still gives one.
        const size_t uCount = std::max<size_t>(1, (1u << 20) / uFrame);
        m_vBlock.resize(uCount * uFrame);
        for (size_t i = 0; i < uCount; ++i) {
            // Headers are encoded once here, so that while measuring the server spends its time on
            // sending alone.
            EncodeMessageHeader(1, TERVO_CLASS_DATA, kCodeIFrame, 0x100, 1, static_cast<uint32_t>(uPacket),
                                &m_vBlock[i * uFrame]);
            memset(&m_vBlock[i * uFrame + kHeaderSize], static_cast<int>(i), uPacket);
        }
        m_tAcceptor = std::thread([this]() { AcceptLoop(); });
    }

    ~TServer()
    {
        // The order matters: clear the flag, wake the blocked accept with shutdown, then join the
        // acceptor so that m_vWriters can no longer grow while it is walked. A writer blocked in
        // send returns once its peer closes, so the readers must be gone by then.
        m_bRun.store(false);
        ::shutdown(m_iListen, SHUT_RDWR);
        m_tAcceptor.join();
        for (std::thread& tThread : m_vWriters) {
            tThread.join();
        }
        ::close(m_iListen);
    }

    uint16_t Port() const { return m_wPort; }

private:
    void AcceptLoop()
    {
        // Takes just the expected number of connections; a client that reconnects after that is
        // not accepted.
        for (size_t i = 0; i < m_uConnections && m_bRun.load(); ++i) {
            const int iFd = ::accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (iFd < 0) {
                return;
            }
            m_vWriters.emplace_back([this, iFd]() { Serve(iFd); });
        }
    }

    void Serve(int iFd)
    {
        uint8_t abyHello[kHelloFrameSize];
        THello tHello = {1, 1, kDefaultMaxPayload, kDefaultHeartbeatMs, 0};
        // The client speaks first. Its hello is read in full but not examined, and the same buffer
        // then carries the reply.
        if (ReadExactly(iFd, abyHello, sizeof(abyHello))) {
            EncodeHelloFrame(tHello, abyHello);
            if (WriteAll(iFd, abyHello, sizeof(abyHello))) {
                // The flag is looked at between blocks; a failed send, usually the peer closing,
                // ends the loop as well.
                while (m_bRun.load() && WriteAll(iFd, m_vBlock.data(), m_vBlock.size())) {
                }
            }
        }
        ::close(iFd);
    }

    size_t m_uConnections;
    std::atomic<bool> m_bRun;
    int m_iListen;
    uint16_t m_wPort;
    // Filled before the acceptor thread starts and not changed afterwards, so the writers share it
    // without a lock.
    std::vector<uint8_t> m_vBlock;
    std::thread m_tAcceptor;
    std::vector<std::thread> m_vWriters;
};

// ---- the limit: blocking reader, large reads, frames cut in place

class TBlockingReaders {
public:
    TBlockingReaders(uint16_t wPort, size_t uConnections, TCounters* ptCounters) : m_bRun(true)
    {
        for (size_t i = 0; i < uConnections; ++i) {
            // Handles start at 1 and differ per thread, which gives each reader its own counter
            // slot.
            m_vThreads.emplace_back([this, wPort, i, ptCounters]() { Read(wPort, static_cast<NET_HANDLE>(i + 1), ptCounters); });
        }
    }
    ~TBlockingReaders()
    {
        m_bRun.store(false);
        for (std::thread& tThread : m_vThreads) {
            tThread.join();
        }
    }

private:
    void Read(uint16_t wPort, NET_HANDLE hNet, TCounters* ptCounters)
    {
        int iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in tAddr;
        memset(&tAddr, 0, sizeof(tAddr));
        tAddr.sin_family = AF_INET;
        tAddr.sin_port = htons(wPort);
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
            perror("connect");
            exit(1);
        }
        int iOne = 1;
        ::setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        // A receive timeout of 200 ms lets the thread return to the loop condition when no data
        // comes, so the destructor's join does not hang on a silent connection.
        timeval tTimeout = {0, 200000};
        ::setsockopt(iFd, SOL_SOCKET, SO_RCVTIMEO, &tTimeout, sizeof(tTimeout));
        uint8_t abyHello[kHelloFrameSize];
        THello tHello = {1, 1, kDefaultMaxPayload, kDefaultHeartbeatMs, 0};
        EncodeHelloFrame(tHello, abyHello);
        // Must go out before the first recv, since the server sends nothing until it has read a
        // hello.
        WriteAll(iFd, abyHello, sizeof(abyHello));

        const size_t uCap = 256 * 1024;
        std::unique_ptr<uint8_t[]> pbyBuf(new uint8_t[uCap]);
        // Bytes from uStart to uFill are received but not yet cut; uStart <= uFill <= uCap holds
        // throughout.
        size_t uStart = 0, uFill = 0;
        TDecodeLimits tLimits = {1, false, kDefaultMaxPayload};
        while (m_bRun.load(std::memory_order_relaxed)) {
            const ssize_t iGot = ::recv(iFd, pbyBuf.get() + uFill, uCap - uFill, 0);
            if (iGot <= 0) {
                if (iGot < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                break;
            }
            uFill += static_cast<size_t>(iGot);
            size_t uNeeded = kHeaderSize;
            for (;;) {
                TFrame tFrame;
                const EDecodeResult eResult =
                    CutFrame(pbyBuf.get() + uStart, uFill - uStart, tLimits, &tFrame, &uNeeded);
                if (eResult != DECODE_OK) {
                    break;
                }
                // Moving uStart on does not disturb the payload pointer, because the buffer is not
                // shifted until the cutting loop has ended.
                uStart += tFrame.uFrameSize;
                if (tFrame.tHead.byType == FRAME_HELLO) {
                    // The limits passed to CutFrame change with the server's hello, so this has to
                    // be set before the next frame is cut.
                    tLimits.bHandshakeDone = true;
                } else if (tFrame.tHead.byType == FRAME_MESSAGE) {
                    uint32_t uStream = tFrame.tHead.uStream, uParam = tFrame.tHead.uParam,
                             uCode = tFrame.tHead.uCode;
                    // The payload is passed in place, without a copy, and is valid only during the
                    // call: a later memmove or recv overwrites it.
                    g_pfnData(hNet, &uStream, &uParam, &uCode, 0, tFrame.pbyPayload, tFrame.tHead.uLength, ptCounters);
                }
            }
            if (uStart == uFill) {
                // With nothing left over, starting again at the front costs no copy.
                uStart = uFill = 0;
            } else if (uCap - uFill < uCap / 4 || uCap - uStart < uNeeded) {
                // Shifts the partial frame forward only when less than 64 KiB is free at the end,
                // or when the space from uStart cannot hold uNeeded bytes. With uStart 190000 and
                // uFill 200000, 62144 bytes are free, so the 10000 left over move to the front.
                // The ranges may overlap, hence memmove.
                memmove(pbyBuf.get(), pbyBuf.get() + uStart, uFill - uStart);
                uFill -= uStart;
                uStart = 0;
            }
        }
        ::close(iFd);
    }

    std::atomic<bool> m_bRun;
    std::vector<std::thread> m_vThreads;
};

// ---- the transport

struct TUpSink : TEventSink {
    // Atomic because RunTervo polls it while the transport may be posting from another thread.
    std::atomic<int> iUp{0};
    static int Post(TEventSink* ptSink, uint32_t uMsg, uintptr_t, intptr_t)
    {
        // Other notifications are ignored, yet still answered with 1.
        if (uMsg == WM_TERVO_CONNECTED) {
            static_cast<TUpSink*>(ptSink)->iUp.fetch_add(1);
        }
        return 1;
    }
    TUpSink() { pfnPost = &TUpSink::Post; }
};

struct TResult {
    double dPacketsPerSecond;
    double dGBytesPerSecond;
};

TResult Measure(const TCounters& tCounters, double dSeconds)
{
    // A short warm-up, then the measured window.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t uPackets0, uBytes0, uPackets1, uBytes1;
    tCounters.Totals(&uPackets0, &uBytes0);
    const double dStart = Seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    tCounters.Totals(&uPackets1, &uBytes1);
    // The real elapsed time is used, as a sleep can overrun. For instance, 3000000 packets of 1400
    // bytes in 1.5 s give 2000000 packets/s and 2.8 GB/s, with a GB of 10^9 bytes.
    const double dElapsed = Seconds() - dStart;
    return TResult{(uPackets1 - uPackets0) / dElapsed, (uBytes1 - uBytes0) / dElapsed / 1e9};
}

TResult RunBaseline(size_t uPacket, size_t uConnections, double dSeconds)
{
    // Destruction runs in reverse: the readers are joined and close their sockets, then the
    // counters go, and last the server, whose writers have by then lost their peers.
    TServer tServer(uPacket, uConnections);
    std::unique_ptr<TCounters> ptCounters(new TCounters());
    TBlockingReaders tReaders(tServer.Port(), uConnections, ptCounters.get());
    return Measure(*ptCounters, dSeconds);
}

TResult RunTervo(size_t uPacket, size_t uConnections, double dSeconds)
{
    TServer tServer(uPacket, uConnections);
    std::unique_ptr<TCounters> ptCounters(new TCounters());
    TUpSink tSink;
    ITervo* ptTervo = nullptr;
    TervoCreate(&ptTervo);
    // Sink and callback are set before Start and Connect, so that no connected notification or
    // early packet is missed.
    ptTervo->SetNotifyWnd(&tSink);
    ptTervo->SetDataCallBack(TERVO_CLASS_DATA, &OnData, ptCounters.get());
    ptTervo->Start();
    for (size_t i = 0; i < uConnections; ++i) {
        ptTervo->Connect("127.0.0.1", tServer.Port(), 0);
    }
    // Waits without a time limit until as many connected notifications have come as connections
    // were asked for, so the window covers the full load.
    while (tSink.iUp.load() < static_cast<int>(uConnections)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const TResult tResult = Measure(*ptCounters, dSeconds);
    // Stopped and destroyed while the sink, the counters and the server still exist, since the
    // transport holds pointers to the first two.
    ptTervo->Stop();
    TervoDestroy(&ptTervo);
    return tResult;
}

// Sorts its own copy, leaving the caller's order alone. The list must not be empty; for an even
// count the upper middle is taken, so four values give the third smallest.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int iArgc, char** ppArgv)
{
    double dSeconds = 1.5;
    int iRounds = 3;
    // Zero means no filter. Another value selects rows by exact match with the sizes below, so
    // --packet 1400 keeps two rows and --packet 1500 none.
    size_t uOnlyPacket = 0, uOnlyConnections = 0;
    std::string strWhich = "both";
    // Options come in pairs. Unknown names are skipped along with their value, and a last option
    // without a value is ignored.
    for (int i = 1; i + 1 < iArgc; i += 2) {
        if (strcmp(ppArgv[i], "--seconds") == 0) {
            dSeconds = atof(ppArgv[i + 1]);
        } else if (strcmp(ppArgv[i], "--rounds") == 0) {
            // At least one round, because Median needs a value; atoi gives 0 for text that is not
            // a number.
            iRounds = std::max(1, atoi(ppArgv[i + 1]));
        } else if (strcmp(ppArgv[i], "--packet") == 0) {
            uOnlyPacket = static_cast<size_t>(atol(ppArgv[i + 1]));
        } else if (strcmp(ppArgv[i], "--conns") == 0) {
            uOnlyConnections = static_cast<size_t>(atol(ppArgv[i + 1]));
        } else if (strcmp(ppArgv[i], "--which") == 0) {
            strWhich = ppArgv[i + 1];  // both, limit or transport (for profiling one side)
        }
    }
    printf("DATA packets from a loopback server into the data callback; %d rounds of %.1f s, medians\n", iRounds,
           dSeconds);
    // Counts the processors this process may run on, which can be fewer than the machine has when
    // it is pinned or confined.
    cpu_set_t tSet;
    CPU_ZERO(&tSet);
    sched_getaffinity(0, sizeof(tSet), &tSet);
    printf("usable processors: %d\n\n", CPU_COUNT(&tSet));
    printf("| packet | conns | blocking reader Mpkt/s | GB/s | transport Mpkt/s | GB/s | transport/limit |\n");
    printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    const size_t auPackets[] = {1400, 20000};
    const size_t auConnections[] = {1, 16};
    for (size_t uPacket : auPackets) {
        for (size_t uConnections : auConnections) {
            if ((uOnlyPacket != 0 && uOnlyPacket != uPacket) ||
                (uOnlyConnections != 0 && uOnlyConnections != uConnections)) {
                continue;
            }
            std::vector<double> vBasePkts, vBaseGB, vTervoPkts, vTervoGB, vRatio;
            for (int iRound = 0; iRound < iRounds; ++iRound) {
                // Stands in for a side left out by --which and keeps the division below away from
                // zero. That side's columns and the ratio then carry no measurement.
                const TResult tNone = {1, 1};
                const TResult tBase = strWhich != "transport" ? RunBaseline(uPacket, uConnections, dSeconds) : tNone;
                const TResult tTervo = strWhich != "limit" ? RunTervo(uPacket, uConnections, dSeconds) : tNone;
                vBasePkts.push_back(tBase.dPacketsPerSecond / 1e6);
                vBaseGB.push_back(tBase.dGBytesPerSecond);
                vTervoPkts.push_back(tTervo.dPacketsPerSecond / 1e6);
                vTervoGB.push_back(tTervo.dGBytesPerSecond);
                // The ratio is formed within a round, where both sides ran close together, so slow
                // drift of the machine largely cancels. It can differ from the ratio of the
                // printed medians: rounds of 1/2, 3/4 and 3/3 give 75 %, while both medians are 3.
                vRatio.push_back(tTervo.dPacketsPerSecond / tBase.dPacketsPerSecond);
            }
            printf("| %zu B | %zu | %.2f | %.2f | %.2f | %.2f | %.0f%% |\n", uPacket, uConnections, Median(vBasePkts),
                   Median(vBaseGB), Median(vTervoPkts), Median(vTervoGB), 100.0 * Median(vRatio));
            // Shows each row as soon as it is finished, even when the output goes to a pipe or a
            // file.
            fflush(stdout);
        }
    }
    return 0;
}

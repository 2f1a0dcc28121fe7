/* SPDX-License-Identifier: Apache-2.0 */
// The transport object behind ITervo: connections to relay servers over TCP
// on a small pool of Boost.Asio I/O threads, one io_context per thread.
//
// Policies (tervo/README.md says the same for users):
// - Send while a connection is not up is refused with TERVO_E_NOT_CONNECTED;
//   nothing is queued for a later connection. The SDK sends its login and
//   re-opens its channels on every connection-up event.
// - Each connection's send queue holds at most uSendQueueBytes; a Send that
//   would pass it is refused with TERVO_E_QUEUE_FULL at once (never blocks).
//   A peer that accepts no bytes for uWriteStallMs while data waits is
//   treated as lost.
// - The Recv queue holds at most uRecvQueueMessages messages and
//   uRecvQueueBytes payload bytes; a message that does not fit is dropped,
//   counted and logged.
// - A lost connection, or an attempt that the server accepted and then
//   failed, is retried with capped exponential back-off (uBackoffInitialMs
//   doubling to uBackoffMaxMs, each delay drawn from its upper half) until
//   Close; the handle stays the same. The schedule starts again only after a
//   connection that stayed up for uHealthyUpMs. An attempt that never reached
//   the server (refused, connect time-out, no address) is retried after
//   uUnreachedRetryMs to 1.5 times that, and leaves the schedule as it was.
// - Heartbeat: a frame goes out at least every uHeartbeatMs; a peer from
//   which nothing arrived for 5 times its announced interval is lost.
#ifndef TERVO_SRC_TRANSPORT_H
#define TERVO_SRC_TRANSPORT_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "companion/Tervo.h"
#include "proto/wire/WireFormat.h"
#include "tervo/TervoApi.h"
#include "tervo/src/Backoff.h"
#include "tervo/src/RecvQueue.h"
#include "tervo/src/Tls.h"

namespace Tervo {

namespace Wire = ::Kavra::Proto::Wire;

class CConnection;

// The default pool: one I/O thread per usable processor, at least
// kMinIoThreads, at most kMaxIoThreads, whatever the number of connections
// (never one per connection).
//
// The floor: with fewer I/O threads than busy connections on few processors,
// each read that frees a socket's buffer wakes the peer's writer, which
// preempts the I/O thread that still has other sockets to serve, and the
// scheduler shares the processors per thread, so a small pool gets a small
// share: 16 connections on 2 threads cost 1.15 times the CPU per byte of 16
// blocking readers, with twice the context switches. From 8 threads on (two
// connections per thread) the cost is that of the blocking readers
// (docs/benchmarks.md, "Transport"). A thread more costs an idle epoll wait
// and its stack.
//
// The ceiling: one thread moves several GB/s from the kernel, 16 of them more
// than a client needs.
const uint32_t kMinIoThreads = 8;
const uint32_t kMaxIoThreads = 16;
// The most an explicit TTervoOptions::uIoThreads may ask for.
const uint32_t kMaxConfiguredIoThreads = 64;

// The default pool size for a process that may run on uProcessors processors.
uint32_t DefaultThreadCount(uint32_t uProcessors);

struct TTervoOptions {
    uint32_t uIoThreads = 0;  // 0: DefaultThreadCount(usable processors); at most kMaxConfiguredIoThreads
    uint32_t uHeartbeatMs = Wire::kDefaultHeartbeatMs;
    uint32_t uMaxPayload = Wire::kDefaultMaxPayload;  // largest message accepted from the peer
    uint32_t uSendQueueBytes = 8u * 1024u * 1024u;    // per connection
    uint32_t uRecvQueueMessages = 4096;
    uint64_t uRecvQueueBytes = 32u * 1024u * 1024u;
    uint32_t uConnectTimeoutMs = 10000;  // name lookup and TCP connect
    uint32_t uHandshakeTimeoutMs = Wire::kHandshakeTimeoutMs;
    uint32_t uWriteStallMs = 15000;
    uint32_t uBackoffInitialMs = kBackoffInitialMs;
    uint32_t uBackoffMaxMs = kBackoffMaxMs;
    uint32_t uHealthyUpMs = kHealthyUpMs;  // up this long: the next loss restarts the back-off
    uint32_t uUnreachedRetryMs = kUnreachedRetryMs;  // after an attempt that reached no server
    uint32_t uRecvBufferBytes = 256u * 1024u;  // per connection; grows for a larger frame, then shrinks back
};

enum EStat {
    STAT_UP,
    STAT_LOST,
    STAT_ATTEMPT_FAILED,
    STAT_PROTOCOL_ERROR,
    STAT_HEARTBEAT_TIMEOUT,
    STAT_WRITE_STALL,
    STAT_FRAMES_IN,
    STAT_BYTES_IN,
    STAT_BYTES_OUT,
    STAT_DATA_DELIVERED,
    STAT_MSG_QUEUED,
    STAT_MSG_DROP_FULL,
    STAT_MSG_DROP_TOO_LARGE,
    STAT_MSG_DROP_UNKNOWN,
    STAT_SEND_NOT_CONNECTED,
    STAT_SEND_QUEUE_FULL,
    STAT_SEND_TOO_LARGE,
    STAT_SEND_PEAK,
    STAT_TLS_HANDSHAKES,
    STAT_TLS_RESUMED,
    STAT_TLS_FAILED,
    STAT_COUNT
};

// One class tag whose messages go to a data callback.
struct TDataRoute {
    uint32_t uClass;
    PFN_TERVO_DATA pfnCallBack;
    void* pContext;
};
typedef std::vector<TDataRoute> TRouteTable;

// What every connection of one transport shares.
class CTervoShared {
public:
    explicit CTervoShared(const TTervoOptions& tOptions);

    const TTervoOptions tOptions;
    std::atomic<HEVENTWND> hNotify;
    CRecvQueue tRecvQueue;

    void Count(EStat eStat, uint64_t uBy = 1) { m_aStats[eStat].fetch_add(uBy, std::memory_order_relaxed); }
    uint64_t Stat(EStat eStat) const { return m_aStats[eStat].load(std::memory_order_relaxed); }
    void RaisePeak(uint64_t uBytes);

    // Posts 1127; when the post fails the queue asks again later.
    void NotifyMessages();
    // Posts an event of one connection (1125, 1126); false when the window
    // refused it.
    bool PostEvent(uint32_t uMsg, NET_HANDLE hNet);
    // A connection with a state change left untold; the housekeeping retries
    // it once a second. False without memory.
    bool QueueEventRetry(const std::shared_ptr<CConnection>& ptConn);
    std::vector<std::weak_ptr<CConnection>> TakeEventRetries();

    std::shared_ptr<const TRouteTable> Routes() const { return std::atomic_load(&m_ptRoutes); }
    void SetRoute(uint32_t uClass, PFN_TERVO_DATA pfnCallBack, void* pContext);

    // Error-log lines that a flood could repeat are written at most once a
    // second per kind; the counters still count every case.
    bool ErrorLogAllowed(EStat eKind);

private:
    std::atomic<uint64_t> m_aStats[STAT_COUNT];
    std::atomic<uint64_t> m_aLastLogMs[STAT_COUNT];
    std::mutex m_tRouteLock;
    std::shared_ptr<const TRouteTable> m_ptRoutes;
    std::mutex m_tRetryLock;
    std::vector<std::weak_ptr<CConnection>> m_vEventRetries;
};

uint64_t NowMs();

struct TWorker;

class CTervoTransport : public ITervo {
public:
    explicit CTervoTransport(const TTervoOptions& tOptions = TTervoOptions());
    CTervoTransport(const CTervoTransport&) = delete;
    CTervoTransport& operator=(const CTervoTransport&) = delete;
    // Stops first. Must not run on one of the transport's own threads.
    virtual ~CTervoTransport();

    int Start() override;
    int Stop() override;
    int SetNotifyWnd(HEVENTWND hWnd) override;
    int SetDataCallBack(uint32_t uClass, PFN_TERVO_DATA pfnCallBack, void* pContext) override;
    NET_HANDLE Connect(const char* szAddr, uint16_t wPort, int iFlags) override;
    int Close(NET_HANDLE hNet) override;
    int Send(NET_HANDLE hNet, uint32_t uClass, const uint32_t* puCode, const uint32_t* puParam, const void* pData,
             uint32_t uLen) override;
    int Recv(NET_HANDLE* phNet, uint32_t* puCode, uint32_t* puParam, void* pBuf, uint32_t* puLen) override;
    int GetPeer(NET_HANDLE hNet, char* szAddr, uint16_t* pwPort) override;
    int SetTlsTrust(const char* szCaFile) override;

    void GetStats(TTervoStats* ptStats);
    // True on one of this transport's I/O threads.
    bool OnOwnThread() const;
    uint32_t IoThreadCount() const { return m_uThreads; }

private:
    enum ERunState { RUN_STOPPED, RUN_RUNNING, RUN_STOPPING };

    std::shared_ptr<CConnection> Find(NET_HANDLE hNet);
    // The trust a new TLS connection takes; null when there is none.
    TTlsTrustPtr CurrentTlsTrust();
    // Under m_tLifeLock, running: gives the connection a worker and starts it.
    void AssignAndBegin(const std::shared_ptr<CConnection>& ptConn);
    void RetireDone(const std::shared_ptr<CConnection>& ptConn);
    void RunWorker(TWorker* ptWorker);
    void ArmHousekeeping(TWorker* ptWorker);

    CTervoShared m_tShared;
    const uint32_t m_uThreads;

    std::mutex m_tLifeLock;  // run state, workers, retired connections
    ERunState m_eRunState;
    std::vector<std::unique_ptr<TWorker>> m_vWorkers;
    size_t m_uNextWorker;
    std::set<std::shared_ptr<CConnection>> m_setRetired;  // closed, tear-down pending

#if TERVO_HAVE_TLS
    // The trust of TLS connections opened from now on (null: none asked for
    // yet; the first TLS Connect takes the system's store).
    std::mutex m_tTlsLock;
    std::shared_ptr<CTlsTrust> m_ptTlsTrust;
#endif

    std::mutex m_tMapLock;  // the handle registry
    std::map<NET_HANDLE, std::shared_ptr<CConnection>> m_mapConns;
    NET_HANDLE m_hNext;
};

}  // namespace Tervo

#endif

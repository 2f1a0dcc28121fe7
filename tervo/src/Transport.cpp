// SPDX-License-Identifier: Apache-2.0
#include "tervo/src/Transport.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "tervo/src/Connection.h"
#include "tervo/src/Platform.h"
#include "tervo/src/Trace.h"

namespace Tervo {

namespace asio = boost::asio;

namespace {

// Runs the connections' I/O on a set of threads, each with its own io_context, and offers the
// calls that open, use and close connections. Connect puts a connection in the handle map;
// AssignAndBegin binds it to a worker at once when running, otherwise Start does so later.
// Received messages wait in the shared queue for Recv, and a timer on the first worker repeats
// events and notifications that could not be posted. m_tLifeLock guards the run state, the workers
// and the retired set, m_tMapLock the handle map; where both are held, the life lock is taken
// first.
thread_local const CTervoTransport* t_ptOwner = nullptr;

const uint32_t kHousekeepingMs = 1000;
const size_t kMaxHostLength = 255;

}  // namespace

uint32_t DefaultThreadCount(uint32_t uProcessors)
{
    return std::max(kMinIoThreads, std::min(kMaxIoThreads, uProcessors));
}

// Taken from the steady clock, so values serve to measure intervals and do not jump when the wall
// clock is set.
uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// One I/O thread with its own io_context. Members are destroyed in reverse
// order: the timer before the context it belongs to.
struct TWorker {
    // The hint 1 says that a single thread runs this context. The work guard keeps run() from
    // returning while no handler is pending; it needs tCtx, which is therefore declared before it.
    TWorker() : tCtx(1), tWork(asio::make_work_guard(tCtx)) {}
    asio::io_context tCtx;
    asio::executor_work_guard<asio::io_context::executor_type> tWork;
    std::unique_ptr<asio::steady_timer> ptHousekeeping;
    std::thread tThread;
};

// ===========================================================================
// CTervoShared

CTervoShared::CTervoShared(const TTervoOptions& tOptionsIn)
    : tOptions(tOptionsIn), hNotify(nullptr), tRecvQueue(tOptionsIn.uRecvQueueMessages, tOptionsIn.uRecvQueueBytes)
{
    for (size_t i = 0; i < STAT_COUNT; ++i) {
        m_aStats[i].store(0);
        m_aLastLogMs[i].store(0);
    }
}

// A failed exchange reloads uOld, so the loop ends once another thread has stored a higher peak.
// With a peak of 100 and two threads raising it to 300 and 200, the second stops as soon as it
// reads 300.
void CTervoShared::RaisePeak(uint64_t uBytes)
{
    uint64_t uOld = m_aStats[STAT_SEND_PEAK].load(std::memory_order_relaxed);
    while (uBytes > uOld && !m_aStats[STAT_SEND_PEAK].compare_exchange_weak(uOld, uBytes)) {
    }
}

void CTervoShared::NotifyMessages()
{
    // The queue already counts this notification as outstanding. If the post fails that mark must
    // go, or later pushes would stay silent and Renotify would find nothing to do.
    if (PostEventMessage(hNotify.load(), WM_TERVO_MESSAGE, 0, 0) == 0) {
        tRecvQueue.NotifyFailed();
    }
}

bool CTervoShared::PostEvent(uint32_t uMsg, NET_HANDLE hNet)
{
    if (PostEventMessage(hNotify.load(), uMsg, static_cast<uintptr_t>(hNet), 0) != 0) {
        return true;
    }
    // The window is tested first, so a transport without one neither logs here nor uses up the
    // log's turn for this second.
    if (hNotify.load() != nullptr && ErrorLogAllowed(STAT_UP)) {
        TERVO_ERROR("event %u of connection %u could not be posted; the connection's state is posted again later",
                    uMsg, hNet);
    }
    return false;
}

// The list holds weak references, so a waiting retry does not keep a closed connection alive.
// False means that no memory was left and the retry is not recorded.
bool CTervoShared::QueueEventRetry(const std::shared_ptr<CConnection>& ptConn)
{
    std::lock_guard<std::mutex> tGuard(m_tRetryLock);
    try {
        m_vEventRetries.push_back(ptConn);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::vector<std::weak_ptr<CConnection>> CTervoShared::TakeEventRetries()
{
    std::vector<std::weak_ptr<CConnection>> vRetries;
    std::lock_guard<std::mutex> tGuard(m_tRetryLock);
    // The swap leaves an empty list behind: the caller works through its copy without the lock,
    // and a connection queued again meanwhile waits for the next round.
    vRetries.swap(m_vEventRetries);
    return vRetries;
}

// Builds a new table and publishes it whole, so a thread that loaded the old one can go on using
// it. The old entry of the class is left out of the copy, which gives a class one route at most; a
// null callback just removes it. If memory runs out, the exception leaves before the store and the
// old table stays in force.
void CTervoShared::SetRoute(uint32_t uClass, PFN_TERVO_DATA pfnCallBack, void* pContext)
{
    // Serializes writers: two copies made from the same old table would otherwise lose one of the
    // changes.
    std::lock_guard<std::mutex> tGuard(m_tRouteLock);
    std::shared_ptr<const TRouteTable> ptOld = std::atomic_load(&m_ptRoutes);
    std::shared_ptr<TRouteTable> ptNew = std::make_shared<TRouteTable>();
    if (ptOld) {
        for (const TDataRoute& tRoute : *ptOld) {
            if (tRoute.uClass != uClass) {
                ptNew->push_back(tRoute);
            }
        }
    }
    if (pfnCallBack != nullptr) {
        ptNew->push_back(TDataRoute{uClass, pfnCallBack, pContext});
    }
    std::atomic_store(&m_ptRoutes, std::shared_ptr<const TRouteTable>(ptNew));
}

// Lets one log line per kind through in a second: after one at 5000 ms, 5999 is refused and 6000
// allowed. Of several threads arriving together, the exchange lets one win.
bool CTervoShared::ErrorLogAllowed(EStat eKind)
{
    const uint64_t uNow = NowMs();
    uint64_t uLast = m_aLastLogMs[eKind].load(std::memory_order_relaxed);
    if (uLast != 0 && uNow < uLast + 1000) {
        return false;
    }
    // Zero stands for "not logged yet", so a clock reading of 0 is stored as 1.
    return m_aLastLogMs[eKind].compare_exchange_strong(uLast, uNow == 0 ? 1 : uNow);
}

// ===========================================================================
// CTervoTransport

CTervoTransport::CTervoTransport(const TTervoOptions& tOptions)
    : m_tShared(tOptions),
      m_uThreads(tOptions.uIoThreads != 0 ? std::min<uint32_t>(tOptions.uIoThreads, kMaxConfiguredIoThreads) : DefaultThreadCount(UsableProcessorCount())),
      m_eRunState(RUN_STOPPED),
      m_uNextWorker(0),
      m_hNext(1)
{
}

// Must not run on one of the transport's own threads, where Stop refuses and joins nothing.
// Connections still in the map, also those made while stopped, are closed here; the map is swapped
// out first so that their teardown runs without the map lock.
CTervoTransport::~CTervoTransport()
{
    Stop();
    std::map<NET_HANDLE, std::shared_ptr<CConnection>> mapConns;
    {
        std::lock_guard<std::mutex> tGuard(m_tMapLock);
        mapConns.swap(m_mapConns);
    }
    for (auto& tEntry : mapConns) {
        tEntry.second->MarkClosed();
        tEntry.second->Teardown();
    }
}

// The marker is per thread and names one transport, so a thread of another transport gets false
// here.
bool CTervoTransport::OnOwnThread() const { return t_ptOwner == this; }

void CTervoTransport::RunWorker(TWorker* ptWorker)
{
    t_ptOwner = this;
    // An exception thrown by a handler comes out of run(). Entering it again keeps this worker's
    // other connections going; only a normal return, after the context was stopped, ends the
    // thread.
    for (;;) {
        try {
            ptWorker->tCtx.run();
            break;
        } catch (const std::exception& tErr) {
            TERVO_ERROR("I/O thread: %s", tErr.what());
        } catch (...) {
            TERVO_ERROR("I/O thread: unknown exception");
        }
    }
    t_ptOwner = nullptr;
}

// The wait fires once, so the handler arms it again as its last step and rounds never overlap. The
// raw worker pointer stays valid because the thread is joined before the worker is destroyed.
void CTervoTransport::ArmHousekeeping(TWorker* ptWorker)
{
    ptWorker->ptHousekeeping->expires_after(std::chrono::milliseconds(kHousekeepingMs));
    ptWorker->ptHousekeeping->async_wait([this, ptWorker](const boost::system::error_code& tErr) {
        // A cancelled wait ends the chain instead of arming a new one.
        if (tErr) {
            return;
        }
        // Connection states that a refused post left untold go first, so
        // that the messages of a new session follow its 1125.
        for (const std::weak_ptr<CConnection>& ptWeak : m_tShared.TakeEventRetries()) {
            if (std::shared_ptr<CConnection> ptConn = ptWeak.lock()) {
                ptConn->RetryStateEvent();
            }
        }
        // Messages that wait without a notification outstanding (a post that
        // failed) are announced again.
        if (m_tShared.tRecvQueue.Renotify()) {
            m_tShared.NotifyMessages();
        }
        ArmHousekeeping(ptWorker);
    });
}

int CTervoTransport::Start()
{
    std::lock_guard<std::mutex> tLife(m_tLifeLock);
    if (m_eRunState == RUN_RUNNING) {
        return TERVO_OK;
    }
    // Stop gives up the life lock while it joins the threads, so a Start can arrive in the middle
    // of it and is refused.
    if (m_eRunState == RUN_STOPPING) {
        return TERVO_E_STATE;
    }
    std::vector<std::unique_ptr<TWorker>> vWorkers;
    try {
        for (uint32_t i = 0; i < m_uThreads; ++i) {
            vWorkers.emplace_back(new TWorker());
        }
        vWorkers[0]->ptHousekeeping.reset(new asio::steady_timer(vWorkers[0]->tCtx));
        // Armed before any thread exists, so the timer is not touched from two threads at once.
        ArmHousekeeping(vWorkers[0].get());
        for (auto& ptWorker : vWorkers) {
            TWorker* ptRaw = ptWorker.get();
            ptWorker->tThread = std::thread([this, ptRaw]() { RunWorker(ptRaw); });
        }
    } catch (const std::exception& tErr) {
        TERVO_ERROR("cannot start the I/O threads: %s", tErr.what());
        // Creating a later thread can fail while earlier ones already run. Those must be stopped
        // and joined, since destroying a joinable std::thread terminates the process.
        for (auto& ptWorker : vWorkers) {
            ptWorker->tCtx.stop();
            if (ptWorker->tThread.joinable()) {
                ptWorker->tThread.join();
            }
            ptWorker->ptHousekeeping.reset();
        }
        return TERVO_E_NO_MEMORY;
    }
    // The swap moves only the owning pointers; the TWorker objects stay where they are, so the
    // pointers held by the running threads remain valid.
    m_vWorkers.swap(vWorkers);
    m_eRunState = RUN_RUNNING;
    TERVO_INFO("transport started with %u I/O threads", m_uThreads);

    // Takes up connections made while stopped and those kept over an earlier Stop. The life lock
    // is still held, so no Connect can come between and have its connection begun twice.
    std::vector<std::shared_ptr<CConnection>> vConns;
    {
        std::lock_guard<std::mutex> tGuard(m_tMapLock);
        for (auto& tEntry : m_mapConns) {
            vConns.push_back(tEntry.second);
        }
    }
    for (auto& ptConn : vConns) {
        AssignAndBegin(ptConn);
    }
    return TERVO_OK;
}

// The caller holds m_tLifeLock and the workers exist. Connections are dealt out in turn: with 4
// workers they go to 0, 1, 2, 3 and then 0 again. The first attempt is posted, so it runs on the
// worker's thread and not on the caller's.
void CTervoTransport::AssignAndBegin(const std::shared_ptr<CConnection>& ptConn)
{
    const size_t uWorker = m_uNextWorker++ % m_vWorkers.size();
    ptConn->m_uWorker = uWorker;
    ptConn->m_bHasWorker = true;
    asio::io_context& tCtx = m_vWorkers[uWorker]->tCtx;
    asio::post(tCtx, [ptConn, &tCtx]() { ptConn->BeginAttempt(tCtx); });
}

int CTervoTransport::Stop()
{
    // An I/O thread would have to join itself.
    if (OnOwnThread()) {
        return TERVO_E_WRONG_THREAD;
    }
    std::vector<std::unique_ptr<TWorker>> vWorkers;
    {
        std::lock_guard<std::mutex> tLife(m_tLifeLock);
        // A second caller returns at once, also while the first is still joining the threads.
        if (m_eRunState != RUN_RUNNING) {
            return TERVO_OK;
        }
        m_eRunState = RUN_STOPPING;
        vWorkers.swap(m_vWorkers);
    }
    // No lock is held while the threads finish: a callback that is running
    // may still call Send, Close or Connect.
    for (auto& ptWorker : vWorkers) {
        ptWorker->tWork.reset();
        // Makes run() return without waiting for pending handlers; resetting the guard alone would
        // let it run until no work is left.
        ptWorker->tCtx.stop();
    }
    // Joined in a second pass, when each context has been told to stop, so the threads wind down
    // side by side.
    for (auto& ptWorker : vWorkers) {
        if (ptWorker->tThread.joinable()) {
            ptWorker->tThread.join();
        }
    }
    std::lock_guard<std::mutex> tLife(m_tLifeLock);
    // Closed connections are no longer in the map, and the teardown that Close posted may not have
    // run before the context stopped. The retired set is what still leads to them.
    std::vector<std::shared_ptr<CConnection>> vConns(m_setRetired.begin(), m_setRetired.end());
    m_setRetired.clear();
    {
        std::lock_guard<std::mutex> tGuard(m_tMapLock);
        for (auto& tEntry : m_mapConns) {
            vConns.push_back(tEntry.second);
        }
    }
    // Every socket and timer goes before the context it belongs to.
    for (auto& ptConn : vConns) {
        ptConn->Teardown();
        // The connections stay in the map for the next Start. Without a worker, a Close from now
        // on tears them down directly.
        ptConn->m_bHasWorker = false;
    }
    for (auto& ptWorker : vWorkers) {
        ptWorker->ptHousekeeping.reset();
    }
    // Destroys the contexts together with handlers that never ran, which releases the references
    // those held on connections.
    vWorkers.clear();
    m_eRunState = RUN_STOPPED;
    TERVO_INFO("transport stopped");
    return TERVO_OK;
}

int CTervoTransport::SetNotifyWnd(HEVENTWND hWnd)
{
    m_tShared.hNotify.store(hWnd);
    return TERVO_OK;
}

int CTervoTransport::SetDataCallBack(uint32_t uClass, PFN_TERVO_DATA pfnCallBack, void* pContext)
{
    try {
        m_tShared.SetRoute(uClass, pfnCallBack, pContext);
    } catch (const std::bad_alloc&) {
        return TERVO_E_NO_MEMORY;
    }
    return TERVO_OK;
}

NET_HANDLE CTervoTransport::Connect(const char* szAddr, uint16_t wPort, int iFlags)
{
    if (szAddr == nullptr || szAddr[0] == '\0' || wPort == 0 || (iFlags & ~TERVO_CONNECT_TLS) != 0) {
        return INVALID_NET_HANDLE;
    }
    // Reads at most 256 characters, enough to tell an allowed length of 255 from one that is too
    // long.
    const size_t uLength = strnlen(szAddr, kMaxHostLength + 1);
    if (uLength > kMaxHostLength) {
        return INVALID_NET_HANDLE;
    }
    try {
        TTlsTrustPtr ptTls;
        if ((iFlags & TERVO_CONNECT_TLS) != 0) {
            // Fetched before the locks below are taken, because the first TLS connection may have
            // to load the system's certificates, which would hold up the other calls.
            ptTls = CurrentTlsTrust();
            if (!ptTls) {
                return INVALID_NET_HANDLE;
            }
        }
        // Held from the insertion to AssignAndBegin: a Start in between would find the connection
        // in the map and begin it as well.
        std::lock_guard<std::mutex> tLife(m_tLifeLock);
        std::shared_ptr<CConnection> ptConn;
        {
            std::lock_guard<std::mutex> tGuard(m_tMapLock);
            NET_HANDLE hNet = INVALID_NET_HANDLE;
            // The counter moves on with each try, skipping the invalid value and handles in use,
            // so a handle just closed is not given out again at once. If 7 is next but still open,
            // 8 is tried.
            for (;;) {
                hNet = m_hNext++;
                if (m_hNext == INVALID_NET_HANDLE) {
                    m_hNext = 1;
                }
                if (hNet != INVALID_NET_HANDLE && m_mapConns.find(hNet) == m_mapConns.end()) {
                    break;
                }
            }
            ptConn = std::make_shared<CConnection>(m_tShared, hNet, std::string(szAddr, uLength), wPort, ptTls);
            m_mapConns[hNet] = ptConn;
        }
        if (m_eRunState == RUN_RUNNING) {
            AssignAndBegin(ptConn);
        }
        // A handle says that the connection is registered, not that it is up; when stopped, the
        // first attempt waits for Start.
        return ptConn->Handle();
    } catch (const std::bad_alloc&) {
        return INVALID_NET_HANDLE;
    }
}

// The shared pointer keeps the connection alive for the caller even if a Close on another thread
// removes it from the map meanwhile.
std::shared_ptr<CConnection> CTervoTransport::Find(NET_HANDLE hNet)
{
    std::lock_guard<std::mutex> tGuard(m_tMapLock);
    auto it = m_mapConns.find(hNet);
    return it != m_mapConns.end() ? it->second : std::shared_ptr<CConnection>();
}

int CTervoTransport::Close(NET_HANDLE hNet)
{
    std::shared_ptr<CConnection> ptConn;
    {
        std::lock_guard<std::mutex> tGuard(m_tMapLock);
        auto it = m_mapConns.find(hNet);
        if (it == m_mapConns.end()) {
            return TERVO_E_NO_HANDLE;
        }
        ptConn = it->second;
        // Erasing under the lock decides who closes: a second Close of the same handle finds
        // nothing and returns TERVO_E_NO_HANDLE.
        m_mapConns.erase(it);
    }
    ptConn->MarkClosed();
    m_tShared.tRecvQueue.Purge(hNet);

    std::lock_guard<std::mutex> tLife(m_tLifeLock);
    // Without a worker no I/O thread uses the connection, so this thread may tear it down itself.
    if (m_eRunState == RUN_STOPPED || !ptConn->m_bHasWorker) {
        ptConn->Teardown();
        return TERVO_OK;
    }
    // The connection's own thread ends its link; a Stop in between does
    // it instead.
    try {
        m_setRetired.insert(ptConn);
        // During a Stop m_vWorkers is already empty, so nothing can be posted; the entry in the
        // retired set lets Stop finish the work.
        if (m_eRunState == RUN_RUNNING) {
            asio::post(m_vWorkers[ptConn->m_uWorker]->tCtx, [this, ptConn]() {
                ptConn->Teardown();
                RetireDone(ptConn);
            });
        }
    } catch (const std::bad_alloc&) {
        // Left in the retired set or unposted: Stop tears it down.
    }
    return TERVO_OK;
}

// Runs on an I/O thread and takes the life lock, which is why Stop must not hold that lock while
// it joins.
void CTervoTransport::RetireDone(const std::shared_ptr<CConnection>& ptConn)
{
    std::lock_guard<std::mutex> tLife(m_tLifeLock);
    m_setRetired.erase(ptConn);
}

int CTervoTransport::Send(NET_HANDLE hNet, uint32_t uClass, const uint32_t* puCode, const uint32_t* puParam,
                          const void* pData, uint32_t uLen)
{
    if (puCode == nullptr || puParam == nullptr || (uLen > 0 && pData == nullptr)) {
        return TERVO_E_INVALID;
    }
    std::shared_ptr<CConnection> ptConn = Find(hNet);
    if (!ptConn) {
        return TERVO_E_NO_HANDLE;
    }
    return ptConn->QueueMessage(uClass, *puCode, *puParam, pData, uLen);
}

int CTervoTransport::Recv(NET_HANDLE* phNet, uint32_t* puCode, uint32_t* puParam, void* pBuf, uint32_t* puLen)
{
    if (phNet == nullptr || puCode == nullptr || puParam == nullptr || puLen == nullptr) {
        return TERVO_E_INVALID;
    }
    // Without a buffer the capacity is 0, so only messages without payload can be returned.
    const uint32_t uCapacity = pBuf != nullptr ? *puLen : 0;
    for (;;) {
        TQueuedMsg tMsg;
        if (!m_tShared.tRecvQueue.Pop(&tMsg)) {
            // The empty Pop has cleared the outstanding mark, so the next push notifies again. A
            // consumer should therefore read until it gets TERVO_E_EMPTY; if it stops earlier,
            // later pushes stay silent.
            return TERVO_E_EMPTY;
        }
        if (tMsg.uLength > uCapacity) {
            // A message the caller cannot take must not stop the ones behind it.
            m_tShared.Count(STAT_MSG_DROP_TOO_LARGE);
            if (m_tShared.ErrorLogAllowed(STAT_MSG_DROP_TOO_LARGE)) {
                TERVO_ERROR("connection %u: message of %u bytes dropped, larger than the %u bytes given to Recv "
                            "(%llu dropped so far)",
                            tMsg.hNet, tMsg.uLength, uCapacity,
                            static_cast<unsigned long long>(m_tShared.Stat(STAT_MSG_DROP_TOO_LARGE)));
            }
            // With 100 bytes of room and messages of 300 and 40 bytes waiting, the first is
            // dropped and the second returned by the same call.
            continue;
        }
        if (tMsg.uLength > 0) {
            memcpy(pBuf, tMsg.pbyData.get(), tMsg.uLength);
        }
        *phNet = tMsg.hNet;
        *puCode = tMsg.uCode;
        *puParam = tMsg.uParam;
        *puLen = tMsg.uLength;
        return TERVO_OK;
    }
}

TTlsTrustPtr CTervoTransport::CurrentTlsTrust()
{
#if TERVO_HAVE_TLS
    // Held while the trust is built, so that two first TLS connections do not both load the store.
    // A failure is not remembered: the next call tries again.
    std::lock_guard<std::mutex> tGuard(m_tTlsLock);
    if (!m_ptTlsTrust) {
        std::string strError;
        m_ptTlsTrust = CTlsTrust::Create(nullptr, strError);
        if (!m_ptTlsTrust) {
            TERVO_ERROR("TLS: %s", strError.c_str());
        }
    }
    return m_ptTlsTrust;
#else
    return TTlsTrustPtr();
#endif
}

int CTervoTransport::SetTlsTrust(const char* szCaFile)
{
#if TERVO_HAVE_TLS
    std::string strError;
    std::shared_ptr<CTlsTrust> ptTrust;
    try {
        ptTrust = CTlsTrust::Create(szCaFile, strError);
    } catch (const std::exception& tErr) {
        strError = tErr.what();
    }
    if (!ptTrust) {
        TERVO_ERROR("TLS: %s: %s", szCaFile != nullptr ? szCaFile : "the system's store", strError.c_str());
        return TERVO_E_INVALID;
    }
    // Replaced only after the new trust was built, so an unreadable file leaves the former one in
    // force. Later Connect calls get the new one.
    std::lock_guard<std::mutex> tGuard(m_tTlsLock);
    m_ptTlsTrust = ptTrust;
    return TERVO_OK;
#else
    (void)szCaFile;
    return TERVO_E_NO_TLS;
#endif
}

int CTervoTransport::GetPeer(NET_HANDLE hNet, char* szAddr, uint16_t* pwPort)
{
    if (szAddr == nullptr || pwPort == nullptr) {
        return TERVO_E_INVALID;
    }
    std::shared_ptr<CConnection> ptConn = Find(hNet);
    if (!ptConn) {
        return TERVO_E_NO_HANDLE;
    }
    return ptConn->GetPeer(szAddr, pwPort);
}

// The counters are read one after another while the I/O threads go on, so the figures need not
// belong to the same instant.
void CTervoTransport::GetStats(TTervoStats* ptStats)
{
    // Zeroed first because uSendQueueBytes is a sum, added up below over the connections still in
    // the map.
    memset(ptStats, 0, sizeof(*ptStats));
    ptStats->uConnectionsUp = m_tShared.Stat(STAT_UP);
    ptStats->uConnectionsLost = m_tShared.Stat(STAT_LOST);
    ptStats->uAttemptsFailed = m_tShared.Stat(STAT_ATTEMPT_FAILED);
    ptStats->uProtocolErrors = m_tShared.Stat(STAT_PROTOCOL_ERROR);
    ptStats->uHeartbeatTimeouts = m_tShared.Stat(STAT_HEARTBEAT_TIMEOUT);
    ptStats->uWriteStalls = m_tShared.Stat(STAT_WRITE_STALL);
    ptStats->uFramesReceived = m_tShared.Stat(STAT_FRAMES_IN);
    ptStats->uBytesReceived = m_tShared.Stat(STAT_BYTES_IN);
    ptStats->uBytesSent = m_tShared.Stat(STAT_BYTES_OUT);
    ptStats->uDataDelivered = m_tShared.Stat(STAT_DATA_DELIVERED);
    ptStats->uMessagesQueued = m_tShared.Stat(STAT_MSG_QUEUED);
    ptStats->uMessagesDroppedQueueFull = m_tShared.Stat(STAT_MSG_DROP_FULL);
    ptStats->uMessagesDroppedTooLarge = m_tShared.Stat(STAT_MSG_DROP_TOO_LARGE);
    ptStats->uMessagesDroppedUnknownClass = m_tShared.Stat(STAT_MSG_DROP_UNKNOWN);
    ptStats->uSendRefusedNotConnected = m_tShared.Stat(STAT_SEND_NOT_CONNECTED);
    ptStats->uSendRefusedQueueFull = m_tShared.Stat(STAT_SEND_QUEUE_FULL);
    ptStats->uSendRefusedTooLarge = m_tShared.Stat(STAT_SEND_TOO_LARGE);
    ptStats->uSendQueuePeakBytes = m_tShared.Stat(STAT_SEND_PEAK);
    ptStats->uTlsHandshakes = m_tShared.Stat(STAT_TLS_HANDSHAKES);
    ptStats->uTlsResumed = m_tShared.Stat(STAT_TLS_RESUMED);
    ptStats->uTlsFailures = m_tShared.Stat(STAT_TLS_FAILED);
    m_tShared.tRecvQueue.Level(&ptStats->uRecvQueueMessages, &ptStats->uRecvQueueBytes);
    std::vector<std::shared_ptr<CConnection>> vConns;
    {
        // Only the pointers are copied under the lock; the queues are then asked without holding
        // up Find or Close.
        std::lock_guard<std::mutex> tGuard(m_tMapLock);
        for (auto& tEntry : m_mapConns) {
            vConns.push_back(tEntry.second);
        }
    }
    for (auto& ptConn : vConns) {
        ptStats->uSendQueueBytes += ptConn->QueuedBytes();
    }
}

}  // namespace Tervo

// SPDX-License-Identifier: Apache-2.0
// The event window on POSIX: a queue of messages bound to the thread that
// created it. Posting is safe from any thread and takes only a short lock;
// dispatching happens only on the owning thread. An eventfd is readable
// exactly while messages wait, so applications can poll it in their own loop.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "corvel/thread/Thread.h"
#include "dll/netsdk/EventWnd.h"

namespace {

// Bound on waiting messages: a posting thread never waits for the
// application, and an application that never dispatches costs bounded memory.
const size_t kMaxQueued = 65536;

struct TEventMsg {
    uint32_t uMsg;
    uintptr_t wParam;
    intptr_t lParam;
};

class TEventQueue : public TEventSink {
public:
    TEventQueue(int iFd, uint32_t uOwner) : m_iFd(iFd), m_uOwner(uOwner)
    {
        pfnPost = &TEventQueue::PostThunk;
    }
    ~TEventQueue()
    {
        if (m_iFd >= 0) {
            ::close(m_iFd);
        }
    }

    int Post(uint32_t uMsg, uintptr_t wParam, intptr_t lParam)
    {
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        if (m_bDestroyed) {
            return 0;
        }
        // One waiting "messages wait" event stands for any number: its handler
        // takes every message that waits.
        if (uMsg == WM_TERVO_MESSAGE && m_bMessagePending) {
            return 1;
        }
        if (m_tQueue.size() >= kMaxQueued) {
            return 0;
        }
        const bool bWasEmpty = m_tQueue.empty();
        m_tQueue.push_back(TEventMsg{uMsg, wParam, lParam});
        if (uMsg == WM_TERVO_MESSAGE) {
            m_bMessagePending = true;
        }
        if (bWasEmpty) {
            const uint64_t uOne = 1;
            ssize_t iIgnored = ::write(m_iFd, &uOne, sizeof(uOne));
            (void)iIgnored;
        }
        return 1;
    }

    // Takes the next message; false when none waits.
    bool Take(TEventMsg& tMsg)
    {
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        if (m_tQueue.empty()) {
            return false;
        }
        tMsg = m_tQueue.front();
        m_tQueue.pop_front();
        if (tMsg.uMsg == WM_TERVO_MESSAGE) {
            m_bMessagePending = false;
        }
        if (m_tQueue.empty()) {
            DrainFd();
        }
        return true;
    }

    size_t Waiting()
    {
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        return m_tQueue.size();
    }

    // The window is destroyed: later posts are refused, waiting ones dropped.
    void MarkDestroyed()
    {
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        m_bDestroyed = true;
        m_tQueue.clear();
        m_bMessagePending = false;
        DrainFd();
    }

    bool IsDestroyed()
    {
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        return m_bDestroyed;
    }

    int Fd() const { return m_iFd; }
    uint32_t Owner() const { return m_uOwner; }

private:
    static int PostThunk(TEventSink* ptSink, uint32_t uMsg, uintptr_t wParam, intptr_t lParam)
    {
        return static_cast<TEventQueue*>(ptSink)->Post(uMsg, wParam, lParam);
    }

    void DrainFd()
    {
        uint64_t uCount = 0;
        ssize_t iIgnored = ::read(m_iFd, &uCount, sizeof(uCount));
        (void)iIgnored;
    }

    std::mutex m_tMutex;
    std::deque<TEventMsg> m_tQueue;
    bool m_bMessagePending = false;
    bool m_bDestroyed = false;
    const int m_iFd;
    const uint32_t m_uOwner;
};

// Every window that exists, in order of creation. Only the owning thread
// creates, dispatches and frees its windows; the list itself is shared.
std::mutex g_tWndListMutex;
std::vector<TEventQueue*> g_vecWnds;

std::vector<TEventQueue*> WindowsOf(uint32_t uThread)
{
    std::lock_guard<std::mutex> tGuard(g_tWndListMutex);
    std::vector<TEventQueue*> vecMine;
    for (TEventQueue* ptQueue : g_vecWnds) {
        if (ptQueue->Owner() == uThread) {
            vecMine.push_back(ptQueue);
        }
    }
    return vecMine;
}

void FreeWindow(TEventQueue* ptQueue)
{
    {
        std::lock_guard<std::mutex> tGuard(g_tWndListMutex);
        g_vecWnds.erase(std::remove(g_vecWnds.begin(), g_vecWnds.end(), ptQueue), g_vecWnds.end());
    }
    delete ptQueue;
}

// Dispatches what waits in one window now (not what handlers post meanwhile,
// so a handler that posts cannot keep the loop going for ever). Returns the
// number dispatched; frees the window when it was destroyed.
int DispatchWindow(TEventQueue* ptQueue)
{
    int iDone = 0;
    size_t uBudget = ptQueue->Waiting();
    TEventMsg tMsg;
    while (uBudget > 0 && !ptQueue->IsDestroyed() && ptQueue->Take(tMsg)) {
        --uBudget;
        EventWndProc(ptQueue, tMsg.uMsg, tMsg.wParam, tMsg.lParam);
        ++iDone;
    }
    if (ptQueue->IsDestroyed()) {
        FreeWindow(ptQueue);
    }
    return iDone;
}

}  // namespace

HEVENTWND CreateEventWnd()
{
    const int iFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (iFd < 0) {
        return nullptr;
    }
    TEventQueue* ptQueue = new (std::nothrow) TEventQueue(iFd, Corvel::Thread::CurrentThreadId());
    if (ptQueue == nullptr) {
        ::close(iFd);
        return nullptr;
    }
    std::lock_guard<std::mutex> tGuard(g_tWndListMutex);
    g_vecWnds.push_back(ptQueue);
    return ptQueue;
}

intptr_t DefEventWndProc(HEVENTWND hWnd, uint32_t uMsg, uintptr_t, intptr_t)
{
    if (uMsg == WM_KAVRA_CLOSE && hWnd != nullptr) {
        // Closing destroys the window: it is told first, then stops taking posts.
        EventWndProc(hWnd, WM_KAVRA_DESTROY, 0, 0);
        static_cast<TEventQueue*>(hWnd)->MarkDestroyed();
    }
    return 0;
}

// There is no message loop of the library's own to end: the dispatch that
// destroys the window is the end of it.
void PostQuitEvent(int) {}

int GetEventWndFd(HEVENTWND hWnd)
{
    return hWnd != nullptr ? static_cast<TEventQueue*>(hWnd)->Fd() : -1;
}

uint32_t GetEventWndThread(HEVENTWND hWnd)
{
    return hWnd != nullptr ? static_cast<TEventQueue*>(hWnd)->Owner() : 0;
}

int CountEventWnds()
{
    std::lock_guard<std::mutex> tGuard(g_tWndListMutex);
    return static_cast<int>(g_vecWnds.size());
}

int DispatchEventWnds(int iTimeoutMs)
{
    // A handler that dispatches again (from the application's callback) would
    // free windows under the outer dispatch: the inner call does nothing.
    static thread_local int s_iDepth = 0;
    if (s_iDepth > 0) {
        return 0;
    }
    struct TDepth {
        TDepth() { ++s_iDepth; }
        ~TDepth() { --s_iDepth; }
    } tDepth;
    std::vector<TEventQueue*> vecMine = WindowsOf(Corvel::Thread::CurrentThreadId());
    if (vecMine.empty()) {
        return -1;
    }
    // Wait only on the newest window; older ones are closing and only drain.
    TEventQueue* ptNewest = vecMine.back();
    if (iTimeoutMs != 0 && ptNewest->Waiting() == 0) {
        struct pollfd tPoll;
        tPoll.fd = ptNewest->Fd();
        tPoll.events = POLLIN;
        tPoll.revents = 0;
        while (::poll(&tPoll, 1, iTimeoutMs < 0 ? -1 : iTimeoutMs) < 0 && errno == EINTR) {
        }
    }
    int iDone = 0;
    for (TEventQueue* ptQueue : vecMine) {
        iDone += DispatchWindow(ptQueue);
    }
    return iDone;
}

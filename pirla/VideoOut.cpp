// SPDX-License-Identifier: Apache-2.0
#include "pirla/VideoOut.h"

#include <new>
#include <set>

namespace Pirla {

namespace {

// Every live output, so that pointers from outside can be checked before use.
struct TOutputRegistry {
    std::mutex mtx;
    std::set<const IVideoOut*> setLive;  // compared as the interface pointers callers hold
};

TOutputRegistry& Registry()
{
    static TOutputRegistry* s_ptRegistry = new TOutputRegistry;  // never destroyed: outputs may outlive statics
    return *s_ptRegistry;
}

}  // namespace

CVideoOut::CVideoOut() : m_hWindow(0), m_uGeneration(1), m_bWindowGone(false), m_bClosed(false), m_iRefs(1) {}

CVideoOut::~CVideoOut() {}

CVideoOut* CVideoOut::Create()
{
    CVideoOut* ptOut = new (std::nothrow) CVideoOut;
    if (ptOut == nullptr) {
        return nullptr;
    }
    TOutputRegistry& tReg = Registry();
    std::lock_guard<std::mutex> tLock(tReg.mtx);
    try {
        tReg.setLive.insert(static_cast<IVideoOut*>(ptOut));
    } catch (const std::bad_alloc&) {
        delete ptOut;
        return nullptr;
    }
    return ptOut;
}

CVideoOut* CVideoOut::Acquire(IVideoOut* ptOut)
{
    if (ptOut == nullptr) {
        return nullptr;
    }
    TOutputRegistry& tReg = Registry();
    std::lock_guard<std::mutex> tLock(tReg.mtx);
    if (tReg.setLive.count(ptOut) == 0) {
        return nullptr;
    }
    CVideoOut* ptOur = static_cast<CVideoOut*>(ptOut);
    {
        // The registry lock is still held here, which keeps ReleaseRefs from erasing and deleting
        // the output during this check.
        std::lock_guard<std::mutex> tState(ptOur->m_mtxState);
        if (ptOur->m_bClosed) {
            return nullptr;
        }
    }
    ptOur->AddRef();
    return ptOur;
}

bool CVideoOut::DestroyHandle(IVideoOut* ptOut)
{
    CVideoOut* ptOur = Acquire(ptOut);
    if (ptOur == nullptr) {
        return false;
    }
    bool bWasOpen = false;
    {
        // This scope must end before ReleaseRefs, which may delete the output and this mutex with
        // it.
        std::lock_guard<std::mutex> tState(ptOur->m_mtxState);
        // Another thread may have destroyed the handle since Acquire.
        bWasOpen = !ptOur->m_bClosed;
        ptOur->m_bClosed = true;
        ptOur->m_hWindow = 0;
        ++ptOur->m_uGeneration;
    }
    // The reference Acquire took, and the handle's when it was still held.
    ptOur->ReleaseRefs(bWasOpen ? 2 : 1);
    return bWasOpen;
}

void CVideoOut::AddRef()
{
    m_iRefs.fetch_add(1, std::memory_order_relaxed);
}

void CVideoOut::Release()
{
    ReleaseRefs(1);
}

void CVideoOut::ReleaseRefs(int iCount)
{
    // fetch_sub returns the count before the subtraction: with 2 references and iCount 2 it
    // returns 2, so this caller deletes. The handle's reference goes only after m_bClosed is set,
    // so Acquire refuses the output between zero and the erase.
    if (m_iRefs.fetch_sub(iCount, std::memory_order_acq_rel) != iCount) {
        return;
    }
    {
        TOutputRegistry& tReg = Registry();
        std::lock_guard<std::mutex> tLock(tReg.mtx);
        tReg.setLive.erase(static_cast<IVideoOut*>(this));
    }
    delete this;
}

PIRLA_WINDOW CVideoOut::GetWindow()
{
    std::lock_guard<std::mutex> tState(m_mtxState);
    return m_hWindow;
}

int CVideoOut::SetWindow(PIRLA_WINDOW hWnd)
{
    std::lock_guard<std::mutex> tState(m_mtxState);
    if (m_bClosed) {
        return -1;
    }
    m_hWindow = hWnd;
    m_bWindowGone = false;
    ++m_uGeneration;
    return 0;
}

intptr_t CVideoOut::IsReady()
{
    std::lock_guard<std::mutex> tState(m_mtxState);
    return (!m_bClosed && !m_bWindowGone) ? 1 : 0;
}

PIRLA_WINDOW CVideoOut::GetTarget(uint32_t* puGeneration)
{
    std::lock_guard<std::mutex> tState(m_mtxState);
    *puGeneration = m_uGeneration;
    return m_bWindowGone ? 0 : m_hWindow;
}

void CVideoOut::ReportWindowGone(uint32_t uGeneration)
{
    std::lock_guard<std::mutex> tState(m_mtxState);
    // A late report is ignored: if a drawer read generation 3 and SetWindow has since made it 4,
    // the new window stays in use.
    if (uGeneration == m_uGeneration && m_hWindow != 0) {
        m_bWindowGone = true;
    }
}

}  // namespace Pirla

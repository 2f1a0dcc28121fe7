// SPDX-License-Identifier: Apache-2.0
#include "dll/netsdk/LoginRetry.h"

uint32_t BusyRetryDelayMs(unsigned uAttempt, uint32_t uRandom)
{
    uint32_t uBase = kBusyRetryFirstMs;
    for (unsigned i = 1; i < uAttempt && uBase < kBusyRetryMaxMs; ++i) {
        uBase *= 2;
    }
    if (uBase > kBusyRetryMaxMs) {
        uBase = kBusyRetryMaxMs;
    }
    return uBase / 2 + uRandom % uBase;
}

CLoginRetryTimer::CLoginRetryTimer(HEVENTWND hWnd) : m_hWnd(hWnd), m_tThread([this] { Run(); }) {}

CLoginRetryTimer::~CLoginRetryTimer()
{
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_bStop = true;
    }
    m_cv.notify_all();
    m_tThread.join();
}

void CLoginRetryTimer::Schedule(uint32_t uHandle, uint32_t uSerial, uint32_t uDelayMs)
{
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_mapDue.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(uDelayMs),
                         std::make_pair(uHandle, uSerial));
    }
    m_cv.notify_all();
}

void CLoginRetryTimer::Run()
{
    std::unique_lock<std::mutex> tLock(m_mtx);
    while (!m_bStop) {
        if (m_mapDue.empty()) {
            m_cv.wait(tLock);
            continue;
        }
        const auto itFirst = m_mapDue.begin();
        if (std::chrono::steady_clock::now() < itFirst->first) {
            m_cv.wait_until(tLock, itFirst->first);
            continue;
        }
        const std::pair<uint32_t, uint32_t> tDue = itFirst->second;
        m_mapDue.erase(itFirst);
        tLock.unlock();
        PostEventMessage(m_hWnd, WM_KAVRA_LOGIN_RETRY, tDue.first, static_cast<intptr_t>(tDue.second));
        tLock.lock();
    }
}

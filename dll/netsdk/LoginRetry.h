/* SPDX-License-Identifier: Apache-2.0 */
// A login the relay answers "busy" (result 3: too many logins being checked
// at once, as after a restart when every client comes back) is sent again on
// the same connection after a delay instead of being reported as a failure:
// kBusyRetryFirstMs, doubling up to kBusyRetryMaxMs, each spread by a random
// half either way so that the clients of a storm do not come back together,
// at most kBusyRetries times per connection (the last busy answer is then
// reported as a failed login). All of them end well within the relay's login
// time-out (10 s by default).
//
// The timer is a thread of its own, made at the first busy answer, that posts
// WM_KAVRA_LOGIN_RETRY to the event window when a delay is over; the retry
// itself runs on the window's thread like every other handler.
#ifndef KAVRA_NETSDK_LOGINRETRY_H
#define KAVRA_NETSDK_LOGINRETRY_H

#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "companion/EventSink.h"

// The result of a login reply that means "busy, try again".
constexpr int32_t kLoginResultBusy = 3;
constexpr unsigned kBusyRetries = 4;
constexpr uint32_t kBusyRetryFirstMs = 250;
constexpr uint32_t kBusyRetryMaxMs = 2000;

// The window message: wParam the connection handle, lParam the retry's serial.
enum { WM_KAVRA_LOGIN_RETRY = 1128 };

// The delay before retry uAttempt (1 for the first) with uRandom's jitter:
// from half to one and a half times the attempt's base delay.
uint32_t BusyRetryDelayMs(unsigned uAttempt, uint32_t uRandom);

class CLoginRetryTimer {
public:
    explicit CLoginRetryTimer(HEVENTWND hWnd);
    ~CLoginRetryTimer();
    CLoginRetryTimer(const CLoginRetryTimer&) = delete;
    CLoginRetryTimer& operator=(const CLoginRetryTimer&) = delete;

    // Posts (uHandle, uSerial) after uDelayMs.
    void Schedule(uint32_t uHandle, uint32_t uSerial, uint32_t uDelayMs);

private:
    void Run();

    HEVENTWND m_hWnd;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bStop = false;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<uint32_t, uint32_t>> m_mapDue;
    std::thread m_tThread;
};

#endif

/* SPDX-License-Identifier: Apache-2.0 */
// What an accept loop does when accept fails (out of descriptors, mostly):
// wait kAcceptRetryMs before the next try instead of spinning on the
// connection that waits in the backlog, count every failure, and log one line
// when an episode of failures starts and one when it ends (kAcceptQuietMs
// after its last failure), with its count.
#ifndef KAVRA_RELAY_ACCEPTPAUSE_H
#define KAVRA_RELAY_ACCEPTPAUSE_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "relay/Limits.h"
#include "relay/Log.h"

namespace Kavra {
namespace Relay {

class CAcceptPause {
public:
    CAcceptPause(boost::asio::io_context& tIo, const char* szListener, std::atomic<uint64_t>& uFailures)
        : m_tRetry(tIo), m_tQuiet(tIo), m_szListener(szListener), m_uFailures(uFailures)
    {
    }

    // A failed accept: fnRetry runs after the pause (not once cancelled).
    // From the loop's accept handler only.
    template <typename TRetry>
    void Failed(const boost::system::error_code& tErr, TRetry fnRetry)
    {
        ++m_uFailures;
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            if (m_uEpisode++ == 0) {
                m_tStart = std::chrono::steady_clock::now();
                RELAY_LOG(LOG_WARN, "%s: accept failed: %s; trying again every %u ms (logged again when it works)",
                          m_szListener, tErr.message().c_str(), kAcceptRetryMs);
            }
            m_tLast = std::chrono::steady_clock::now();
        }
        m_tRetry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
        m_tRetry.async_wait([fnRetry](const boost::system::error_code& tWaitErr) {
            if (!tWaitErr) {
                fnRetry();
            }
        });
        m_tQuiet.expires_after(std::chrono::milliseconds(kAcceptQuietMs));
        m_tQuiet.async_wait([this](const boost::system::error_code& tWaitErr) {
            if (!tWaitErr) {
                EndEpisode();
            }
        });
    }

    void Cancel()
    {
        m_tRetry.cancel();
        m_tQuiet.cancel();
    }

private:
    void EndEpisode()
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (m_uEpisode == 0 || std::chrono::steady_clock::now() - m_tLast < std::chrono::milliseconds(kAcceptQuietMs)) {
            return;  // a failure came after this wait began: its own wait ends the episode
        }
        const auto uMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_tLast - m_tStart).count();
        RELAY_LOG(LOG_WARN, "%s: accept works again after %llu failures in %lld ms", m_szListener,
                  static_cast<unsigned long long>(m_uEpisode), static_cast<long long>(uMs));
        m_uEpisode = 0;
    }

    boost::asio::steady_timer m_tRetry;  // the pause before the next try
    boost::asio::steady_timer m_tQuiet;  // the end of an episode
    const char* m_szListener;
    std::atomic<uint64_t>& m_uFailures;
    std::mutex m_mtx;  // the quiet handler may run beside the accept handler
    uint64_t m_uEpisode = 0;  // failures in the episode
    std::chrono::steady_clock::time_point m_tStart;
    std::chrono::steady_clock::time_point m_tLast;
};

}  // namespace Relay
}  // namespace Kavra

#endif

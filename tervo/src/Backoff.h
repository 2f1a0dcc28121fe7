/* SPDX-License-Identifier: Apache-2.0 */
// Reconnection delays: capped exponential back-off with jitter.
#ifndef TERVO_SRC_BACKOFF_H
#define TERVO_SRC_BACKOFF_H

#include <stdint.h>

namespace Tervo {

// The default schedule after a server accepted and the connection then
// ended (docs/wire-format.md, "Reconnection"): the ceiling starts at 200 ms
// and doubles up to 2 s.
const uint32_t kBackoffInitialMs = 200;
const uint32_t kBackoffMaxMs = 2000;
// A connection counts as healthy, and its loss starts the schedule again from
// the beginning, only when it was up (HELLO exchanged) this long. A server
// that accepts and then breaks the protocol at once is retried on the growing
// schedule instead of every 200 ms.
const uint32_t kHealthyUpMs = 10000;
// An attempt that never reached the server (connection refused, connect
// time-out, no address for the name) costs the server nothing and tells
// nothing about its health: it is tried again after a short wait drawn from
// [kUnreachedRetryMs, kUnreachedRetryMs * 3 / 2], outside the growing
// schedule, so a server that comes back is found within 375 ms while a dead
// address sees at most 4 attempts a second from one connection.
const uint32_t kUnreachedRetryMs = 250;

// The n-th delay lies in [d/2, d] where d = min(initial * 2^n, max). The
// random half keeps many clients of one server from reconnecting in step.
// NextUnreached's delays lie in [u, u * 3/2] (u the unreached wait) and leave
// the growing schedule where it is.
class TBackoff {
public:
    TBackoff(uint32_t uInitialMs, uint32_t uMaxMs, uint64_t uSeed, uint32_t uUnreachedMs = kUnreachedRetryMs)
        : m_uInitialMs(uInitialMs == 0 ? 1 : uInitialMs),
          m_uMaxMs(uMaxMs < m_uInitialMs ? m_uInitialMs : uMaxMs),
          m_uCurrentMs(m_uInitialMs),
          m_uUnreachedMs(uUnreachedMs == 0 ? 1 : uUnreachedMs),
          m_uState(uSeed != 0 ? uSeed : 0x9E3779B97F4A7C15ull)
    {
    }

    void Reset() { m_uCurrentMs = m_uInitialMs; }

    uint32_t Next()
    {
        const uint32_t uSpan = m_uCurrentMs;
        const uint32_t uHalf = uSpan / 2;
        const uint32_t uDelay = uHalf + static_cast<uint32_t>(Random() % (uSpan - uHalf + 1));
        m_uCurrentMs = (m_uCurrentMs > m_uMaxMs / 2) ? m_uMaxMs : m_uCurrentMs * 2;
        return uDelay;
    }

    uint32_t NextUnreached()
    {
        return m_uUnreachedMs + static_cast<uint32_t>(Random() % (m_uUnreachedMs / 2 + 1));
    }

    uint32_t CurrentCeilingMs() const { return m_uCurrentMs; }

private:
    uint64_t Random()
    {
        // xorshift64*
        m_uState ^= m_uState >> 12;
        m_uState ^= m_uState << 25;
        m_uState ^= m_uState >> 27;
        return m_uState * 0x2545F4914F6CDD1Dull;
    }

    uint32_t m_uInitialMs;
    uint32_t m_uMaxMs;
    uint32_t m_uCurrentMs;
    uint32_t m_uUnreachedMs;
    uint64_t m_uState;
};

}  // namespace Tervo

#endif

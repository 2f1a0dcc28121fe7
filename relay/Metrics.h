/* SPDX-License-Identifier: Apache-2.0 */
// The relay's counters for the status endpoint. Plain atomics: sessions and
// streams add to them on their own threads, the endpoint reads them.
#ifndef KAVRA_RELAY_METRICS_H
#define KAVRA_RELAY_METRICS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace Kavra {
namespace Relay {

// Why a frame did not reach a client.
enum EDropReason {
    DROP_SLOW_CLIENT = 0,  // its queue was full: the rest of the group of pictures is dropped
    DROP_TOO_LARGE,        // larger than the client accepts (its HELLO's max_payload)
    DROP_CLOSED,           // waiting when the stream was closed or the session ended
    DROP_REASONS
};
const char* DropReasonName(EDropReason eReason);

// The relay's listening sockets.
enum EListener { LISTENER_CLIENT = 0, LISTENER_STATUS, LISTENERS };
const char* ListenerName(EListener eListener);

enum ELoginResult { LOGIN_OK = 0, LOGIN_REFUSED, LOGIN_RATE_LIMITED, LOGIN_BUSY, LOGIN_RESULTS };
const char* LoginResultName(ELoginResult eResult);

struct TMetrics {
    std::atomic<uint64_t> uSessions{0};           // connections now
    std::atomic<uint64_t> uSessionsLoggedIn{0};   // of them, logged in
    std::atomic<uint64_t> uSessionsTotal{0};      // accepted since start
    std::atomic<uint64_t> uSessionsRefused{0};    // turned away at the session limit
    std::atomic<uint64_t> uUnauthenticated{0};    // connections now that have not logged in
    std::atomic<uint64_t> auRefusedUnauth[2] = {};  // turned away: [0] all such, [1] from one address
    std::atomic<uint64_t> uUnauthEvicted{0};      // closed to make room for one from an address with fewer
    std::atomic<uint64_t> uSessionsDropped{0};    // closed by the relay for a fault of the client
    std::atomic<uint64_t> uChannelsWatched{0};    // open channels over all sessions
    std::atomic<size_t> uControlBytes{0};         // control bytes waiting over all sessions (kMaxControlBytesTotal)
    std::atomic<uint64_t> uInputBytes{0};         // bytes of the sessions' input buffers
    std::atomic<uint64_t> uMemoryTrims{0};        // malloc_trim calls after sessions ended
    std::atomic<uint64_t> uFrameRequestsServed{0};    // "FR_I" answered with the group (at once or later)
    std::atomic<uint64_t> uFrameRequestsDeferred{0};  // came within kFrameRequestIntervalMs: served when it is over
    std::atomic<uint64_t> uFrameRequestsMerged{0};    // came while one was deferred: nothing more sent
    std::atomic<uint64_t> uBytesSent{0};          // every byte written to clients
    std::atomic<uint64_t> uFramesSent{0};         // media packets completely written
    std::atomic<uint64_t> auFramesDropped[DROP_REASONS] = {};
    std::atomic<uint64_t> auLogins[LOGIN_RESULTS] = {};
    std::atomic<uint64_t> uLoginsPushedOut{0};    // of the busy ones: pushed out of a full queue by another group
    std::atomic<uint64_t> auAcceptFailures[LISTENERS] = {};  // accept calls that failed (out of descriptors)
    std::atomic<uint64_t> uReloads{0};
    std::atomic<uint64_t> uTlsSessions{0};           // TLS handshakes done
    std::atomic<uint64_t> uTlsResumed{0};            // of which resumed a session (ticket)
    std::atomic<uint64_t> uTlsHandshakeFailures{0};
    std::atomic<uint64_t> uReloadFailures{0};
};

}  // namespace Relay
}  // namespace Kavra

#endif

// SPDX-License-Identifier: Apache-2.0
#include "relay/Metrics.h"

namespace Kavra {
namespace Relay {

// Maps the metrics enums to fixed lowercase names; the strings are literals, so the pointers stay
// valid for the whole run.
const char* DropReasonName(EDropReason eReason)
{
    switch (eReason) {
    case DROP_SLOW_CLIENT:
        return "slow_client";
    case DROP_TOO_LARGE:
        return "too_large";
    case DROP_CLOSED:
        return "closed";
    // Takes DROP_REASONS and out-of-range values, so the result is never null.
    default:
        return "unknown";
    }
}

// Everything except LISTENER_STATUS, even LISTENERS, gives "client".
const char* ListenerName(EListener eListener) { return eListener == LISTENER_STATUS ? "status" : "client"; }

const char* LoginResultName(ELoginResult eResult)
{
    switch (eResult) {
    case LOGIN_OK:
        return "ok";
    case LOGIN_REFUSED:
        return "refused";
    case LOGIN_RATE_LIMITED:
        return "rate_limited";
    case LOGIN_BUSY:
        return "busy";
    default:
        return "unknown";
    }
}

}  // namespace Relay
}  // namespace Kavra

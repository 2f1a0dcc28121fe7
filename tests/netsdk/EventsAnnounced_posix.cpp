// SPDX-License-Identifier: Apache-2.0
#include <poll.h>

#include "include/KavraSdk.h"
#include "tests/netsdk/EventsAnnounced.h"

namespace sdktest {

// Polls the descriptor once with a zero timeout, so it returns at once and consumes no waiting
// event.
bool EventsAnnounced()
{
    struct pollfd tPoll;
    tPoll.fd = KAVRA_GetEventFd();
    tPoll.events = POLLIN;
    tPoll.revents = 0;
    return ::poll(&tPoll, 1, 0) == 1 && (tPoll.revents & POLLIN) != 0;
}

}  // namespace sdktest

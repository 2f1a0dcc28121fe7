/* SPDX-License-Identifier: Apache-2.0 */
// Whether the event queue announces waiting events to the application's loop
// right now: its descriptor is readable on POSIX (EventsAnnounced_posix.cpp),
// a message for the event window waits in the init thread's queue on Windows
// (tests/win32/EventsAnnounced_win32.cpp). Call on the init thread.
#ifndef KAVRA_TESTS_NETSDK_EVENTSANNOUNCED_H
#define KAVRA_TESTS_NETSDK_EVENTSANNOUNCED_H

namespace sdktest {

bool EventsAnnounced();

}  // namespace sdktest

#endif

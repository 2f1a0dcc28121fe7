// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include "tests/netsdk/EventsAnnounced.h"
#include "tests/win32/EventWindowFinder.h"

namespace sdktest {

// PM_NOREMOVE leaves the message queued for the real dispatch; without an event window the answer
// is false.
bool EventsAnnounced()
{
    const HWND hWnd = wintest::FindEventWindow();
    MSG tMsg;
    return hWnd != nullptr && ::PeekMessageA(&tMsg, hWnd, 0, 0, PM_NOREMOVE) != FALSE;
}

}  // namespace sdktest

/* SPDX-License-Identifier: Apache-2.0 */
// The event window: where the transport posts its connection and message
// events, handled one at a time on the thread that made the window.
//
// On POSIX the window is an event queue bound to the thread that created it,
// with a descriptor that is readable while events wait (EventWnd_posix.cpp).
// On Windows it is a message-only window whose sink posts with PostMessageA
// (EventWnd_win32.cpp).
#ifndef KAVRA_NETSDK_EVENTWND_H
#define KAVRA_NETSDK_EVENTWND_H

#include <stdint.h>

#include "companion/EventSink.h"

// Messages of the window besides the transport's (companion/EventSink.h).
// Their values are those a window system gives the same messages, so a
// window of the system can carry them unchanged.
enum {
    WM_KAVRA_DESTROY = 2,          // the window goes: the procedure posts quit
    WM_KAVRA_CLOSE = 16,           // asks the window to close (the last cleanup)
    WM_KAVRA_QUERYENDSESSION = 17  // the session ends: the procedure agrees (1)
};

// Makes the window on the calling thread; null when it could not be made.
HEVENTWND CreateEventWnd();

// The window procedure: hands the transport's events to the manager.
intptr_t EventWndProc(HEVENTWND hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);

// Platform pieces the procedure uses.
intptr_t DefEventWndProc(HEVENTWND hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);
void PostQuitEvent(int iExitCode);

// Event loop integration (exported through the public header as
// KAVRA_GetEventFd, POSIX only, and KAVRA_DispatchEvents). On Windows the
// descriptor is -1 and the dispatch pumps the calling thread's messages.
int GetEventWndFd(HEVENTWND hWnd);
int DispatchEventWnds(int iTimeoutMs);

// Test support: the thread that owns a window, and the number of windows that
// still exist (closing ones included).
uint32_t GetEventWndThread(HEVENTWND hWnd);
int CountEventWnds();

#endif

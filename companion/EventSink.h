/* SPDX-License-Identifier: Apache-2.0 */
// The SDK's event window as the companion libraries see it.
//
// A transport posts its connection and message events to the window that the
// SDK names. On POSIX there is no window system, so the "window" is an opaque
// handle whose first member is the function that posts to it. A transport
// calls PostEventMessage() and needs nothing else of the SDK: it does not link
// against it.
#ifndef KAVRA_COMPANION_EVENTSINK_H
#define KAVRA_COMPANION_EVENTSINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TEventSink TEventSink;

/* Posts one message; returns non-zero when it was queued. Safe from any
 * thread, never blocks for long. */
typedef int (*PFN_EVENT_POST)(TEventSink* ptSink, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);

struct TEventSink {
    PFN_EVENT_POST pfnPost;
};

/* The handle that SetNotifyWnd takes. Null means no window. */
typedef TEventSink* HEVENTWND;

static inline int PostEventMessage(HEVENTWND hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam)
{
    return (hWnd != 0 && hWnd->pfnPost != 0) ? hWnd->pfnPost(hWnd, uMsg, wParam, lParam) : 0;
}

/* Messages a transport posts. wParam carries the 32-bit connection handle for
 * the first two; lParam is never read. */
enum {
    WM_TERVO_CONNECTED    = 1125, /* the connection is up (again)            */
    WM_TERVO_DISCONNECTED = 1126, /* the connection was lost                 */
    WM_TERVO_MESSAGE      = 1127  /* "MSG_" messages wait; call Recv          */
};

#ifdef __cplusplus
}
#endif

#endif

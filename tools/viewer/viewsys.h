/* SPDX-License-Identifier: Apache-2.0 */
/* What the viewer asks of its platform, apart from the wall (wall.h): the
 * clock, the CPU time, Ctrl-C, reading a password without echo, and the
 * wait for the SDK's events. viewsys_posix.c polls the SDK's descriptor
 * (and the X connection); viewsys_win32.c runs the thread's message loop,
 * which carries the SDK's events and the wall's alike. */
#ifndef KAVRA_VIEW_VIEWSYS_H
#define KAVRA_VIEW_VIEWSYS_H

#include <stddef.h>
#include <time.h>

#include "wall.h"

/* Milliseconds of a monotonic clock. */
long long vs_now_ms(void);
/* CPU seconds the process has used. */
double vs_cpu_seconds(void);
/* The local time of t. */
void vs_local_time(time_t t, struct tm* tm);
/* Calls handler (from a signal or console handler) on Ctrl-C and on a request
 * to terminate; waits of vs_pump end early then. */
void vs_catch_stop(void (*handler)(int));
/* One line of standard input without its line break, not echoed when it is a
 * terminal (prompt written to standard error first); NULL at its end. */
const char* vs_read_quietly(const char* prompt, char* buf, size_t size);
/* Waits up to timeout_ms for the SDK's events (and the wall's, when wall is
 * not NULL) and dispatches the SDK's that wait. The wall's own events are
 * handled by wall_next_key. */
void vs_pump(Wall* wall, int timeout_ms);

#endif

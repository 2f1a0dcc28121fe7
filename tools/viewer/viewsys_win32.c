/* SPDX-License-Identifier: Apache-2.0 */
/* The viewer's platform pieces on Windows (viewsys.h). */
#include <windows.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "KavraSdk.h"
#include "viewsys.h"

long long vs_now_ms(void) { return (long long)GetTickCount64(); }

double vs_cpu_seconds(void)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0.0;
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (double)(k.QuadPart + u.QuadPart) / 1e7; /* 100 ns units */
}

void vs_local_time(time_t t, struct tm* tm) { localtime_s(tm, &t); }

static void (*g_stop_handler)(int);

/* Runs on a thread of the console's: sets the flag and wakes nothing; the
 * loop's waits are short. */
static BOOL WINAPI on_console(DWORD event)
{
    if (g_stop_handler != NULL &&
        (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT)) {
        g_stop_handler(SIGINT);
        return TRUE;
    }
    return FALSE;
}

void vs_catch_stop(void (*handler)(int))
{
    g_stop_handler = handler;
    SetConsoleCtrlHandler(on_console, TRUE);
}

const char* vs_read_quietly(const char* prompt, char* buf, size_t size)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    int console = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    if (console) {
        fprintf(stderr, "%s", prompt);
        SetConsoleMode(in, mode & ~(DWORD)ENABLE_ECHO_INPUT);
    }
    const char* got = fgets(buf, (int)size, stdin);
    if (console) {
        SetConsoleMode(in, mode);
        fprintf(stderr, "\n");
    }
    if (got == NULL)
        return NULL;
    buf[strcspn(buf, "\r\n")] = '\0';
    return buf;
}

/* The thread's message loop: the SDK's events are messages of its hidden
 * window, the wall's are its windows' messages; both are dispatched here. */
#define PUMP_MAX_MESSAGES 1000 /* dispatched by one vs_pump at most */

void vs_pump(Wall* wall, int timeout_ms)
{
    (void)wall;
    MSG msg;
    if (!PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE))
        MsgWaitForMultipleObjects(0, NULL, FALSE, timeout_ms > 0 ? (DWORD)timeout_ms : 0, QS_ALLINPUT);
    for (int i = 0; i < PUMP_MAX_MESSAGES && PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE); i++) {
        if (msg.message == WM_QUIT) { /* the SDK's window is gone: keep it for nobody */
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

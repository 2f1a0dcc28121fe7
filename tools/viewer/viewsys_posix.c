/* SPDX-License-Identifier: Apache-2.0 */
/* The viewer's platform pieces on POSIX (viewsys.h). */
#define _POSIX_C_SOURCE 200809L

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "KavraSdk.h"
#include "viewsys.h"

long long vs_now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* Whole milliseconds, the rest cut off: 2 s and 345678901 ns give 2345. */
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

double vs_cpu_seconds(void)
{
    struct timespec cpu;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return cpu.tv_sec + cpu.tv_nsec / 1e9;
}

void vs_local_time(time_t t, struct tm* tm) { localtime_r(&t, tm); }

void vs_catch_stop(void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler; /* no SA_RESTART: poll returns at once */
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
}

const char* vs_read_quietly(const char* prompt, char* buf, size_t size)
{
    struct termios old, quiet;
    /* Only a terminal whose settings were read is changed, so old is valid when it is put back;
       piped input gets no prompt. */
    int tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        fprintf(stderr, "%s", prompt);
        quiet = old;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        /* TCSAFLUSH also drops input typed but not yet read. */
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const char* got = fgets(buf, (int)size, stdin);
    if (tty) {
        /* Restored before got is tested, so end of input also gets its echo back. */
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        fprintf(stderr, "\n");
    }
    if (got == NULL)
        return NULL;
    /* Cuts at the first CR or LF; without either, strcspn gives the terminator's index and the
       line stays whole. */
    buf[strcspn(buf, "\r\n")] = '\0';
    return buf;
}

/* The SDK's descriptor and the X connection in one poll. */
void vs_pump(Wall* wall, int timeout_ms)
{
    /* poll skips a negative descriptor, so without a wall only the SDK's can end the wait early. */
    struct pollfd p[2] = {{KAVRA_GetEventFd(), POLLIN, 0}, {wall ? wall_fd(wall) : -1, POLLIN, 0}};
    /* A negative timeout would block without limit, hence the clamp to 0. A signal makes poll
       return -1, which skips the dispatch. */
    if (poll(p, 2, timeout_ms > 0 ? timeout_ms : 0) > 0 && (p[0].revents & POLLIN))
        KAVRA_DispatchEvents(0);
}

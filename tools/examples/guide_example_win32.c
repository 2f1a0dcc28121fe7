/* SPDX-License-Identifier: Apache-2.0 */
/* The guide's example (docs/guide.md) on Windows: the same program, with the
 * thread's Win32 message loop where the POSIX one polls the event
 * descriptor. Logs in to a relay server, lists its channels, plays one
 * headless for a few seconds while counting its frames, and saves a picture
 * of it.
 *
 *   guide_example HOST PORT USER PASSWORD [CHANNEL [PICTURE]]
 *
 * CHANNEL defaults to the first channel listed, PICTURE to picture.png.
 * Build: x86_64-w64-mingw32-gcc -std=c11 -Iinclude guide_example_win32.c -Lbuild/win/dll/netsdk -lKavraSdk
 */
#include <windows.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#include "KavraSdk.h"

#define LOGIN_WAIT_MS 10000 /* connect, log in and read the device list */
#define PLAY_MS 4000        /* how long to play                         */
#define QUIT_WAIT_MS 5000   /* for the quit message after the clean-up  */

struct app {
    int32_t login;       /* the login handle (also its connection's handle)   */
    int logged_in;       /* the relay accepted the login                      */
    int done;            /* stop waiting: list read, login refused, no server */
    uint32_t channel;    /* the channel to play                               */
    int channel_listed;
    int quit;            /* WM_QUIT came: the library's window is gone        */
    atomic_ulong frames; /* written on a transport thread, read on ours       */
};

/* Every message, on this thread, inside DispatchMessage of the loop below. */
static void KAVRA_CALL on_message(int32_t code, int32_t handle, intptr_t value, int32_t size, void* user)
{
    struct app* app = user;
    switch (code) {
    case KAVRA_MSG_NETSTATE: /* 101 */
        printf("connection %d %s\n", (int)handle, value ? "up" : "lost");
        if (!value && handle == app->login && !app->logged_in)
            app->done = 1; /* no relay server at that address */
        break;
    case KAVRA_MSG_LOGIN: /* 102 */
        printf("login %s\n", value ? "accepted" : "refused");
        app->logged_in = (int)value;
        if (!value)
            app->done = 1;
        break;
    case KAVRA_MSG_CHANNEL: /* 104: the record is valid during this call only */
        if (size == (int32_t)sizeof(KAVRA_CHANNEL_INFO)) {
            const KAVRA_CHANNEL_INFO* info = (const KAVRA_CHANNEL_INFO*)value;
            printf("channel %u \"%s\" of DVR \"%s\"\n", info->uChannel, info->szCaption, info->szDevID);
            if (!app->channel_listed && (app->channel == 0 || app->channel == info->uChannel)) {
                app->channel = info->uChannel;
                app->channel_listed = 1;
            }
        }
        break;
    case KAVRA_MSG_DEVLIST_END: /* 107 */
        app->done = 1;
        break;
    }
}

/* Raw frames, on a transport thread: count, nothing more. */
static void KAVRA_CALL on_frame(intptr_t real, int32_t type, const unsigned char* data, uint32_t length, void* user)
{
    struct app* app = user;
    (void)real;
    (void)data;
    (void)length;
    if (type == KAVRA_FRAME_I || type == KAVRA_FRAME_BP)
        atomic_fetch_add(&app->frames, 1);
}

/* The event loop: the thread's messages (the library's among them) until
 * *stop is set, WM_QUIT comes, or ms milliseconds have passed. */
static void run(struct app* app, const int* stop, int ms)
{
    const ULONGLONG end = GetTickCount64() + (ULONGLONG)ms;
    while (!(stop != NULL && *stop) && !app->quit && GetTickCount64() < end) {
        MSG msg;
        MsgWaitForMultipleObjects(0, NULL, FALSE, 100, QS_ALLINPUT);
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                app->quit = 1;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg); /* calls on_message for the library's events */
        }
    }
}

int main(int argc, char** argv)
{
    static struct app app;
    int result = 1;
    if (argc < 5) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD [CHANNEL [PICTURE]]\n", argv[0]);
        return 2;
    }
    app.channel = argc > 5 ? (uint32_t)strtoul(argv[5], NULL, 10) : 0;
    const char* picture = argc > 6 ? argv[6] : "picture.png";

    /* 1. Initialise; messages go to on_message with &app. */
    KAVRA_Init();
    KAVRA_SetMsgCallBack(on_message, &app);

    /* 2. Log in; the outcome and the device list arrive as messages. */
    app.login = KAVRA_Login(argv[1], (uint16_t)atoi(argv[2]), argv[3], argv[4]);
    if (app.login != 0)
        run(&app, &app.done, LOGIN_WAIT_MS);

    if (!app.logged_in) {
        fprintf(stderr, "no login at %s:%s\n", argv[1], argv[2]);
    } else if (!app.channel_listed) {
        fprintf(stderr, "channel %u is not listed\n", app.channel);
    } else {
        /* 3. Live view of the main stream (0; 1 is the sub stream), headless (no window). */
        intptr_t real = KAVRA_RealPlay(app.login, (int32_t)app.channel, 0, NULL, on_frame, &app);
        run(&app, NULL, PLAY_MS);
        printf("%lu frames in %d s\n", atomic_load(&app.frames), PLAY_MS / 1000);

        /* 4. A picture of what was decoded last. */
        if (KAVRA_CaptureImg(real, picture)) {
            printf("picture written to %s\n", picture);
            result = 0;
        } else {
            fprintf(stderr, "no picture decoded\n");
        }
        KAVRA_StopRealPlay(real);
    }

    /* 5. Clean up; the library's window goes when the loop next dispatches,
     *    and its going posts WM_QUIT, which ends the loop. */
    KAVRA_Logout(app.login);
    KAVRA_Cleanup();
    run(&app, NULL, QUIT_WAIT_MS);
    if (!app.quit) {
        fprintf(stderr, "no quit message after the clean-up\n");
        result = 1;
    }
    return result;
}

/* SPDX-License-Identifier: Apache-2.0 */
/*
 * KavraSdk: live video from DVRs behind a relay server, and discovery and
 * network setup of devices on the local network.
 *
 * The interface is plain C and may be used from C, C++ and anything that can
 * call C (C#, Python ctypes, ...). Texts are NUL-terminated 8-bit strings,
 * passed through unchanged; the library's own messages are GBK.
 *
 * Threads. KAVRA_Init binds the library's event queue to the calling thread.
 * Connection events, login results, channel results and every call of the
 * message callback are handled on that thread, when it dispatches the queue.
 * KAVRA_Login, KAVRA_Logout, KAVRA_SetMsgCallBack and KAVRA_Cleanup must be
 * called on that thread too. KAVRA_RealPlay, KAVRA_StopRealPlay,
 * KAVRA_Volume and KAVRA_CaptureImg may be called from any thread; the two
 * discovery functions run on the calling thread and need no KAVRA_Init.
 *
 * POSIX event loop integration. There is no window system to carry events:
 * poll the descriptor from KAVRA_GetEventFd() for reading and call
 * KAVRA_DispatchEvents() when it is readable (or call KAVRA_DispatchEvents
 * with a time-out from a loop of your own). For example:
 *
 *     KAVRA_Init();
 *     KAVRA_SetMsgCallBack(on_message, ctx);
 *     KAVRA_Login("relay.example", 9000, "user", "secret");
 *     int fd = KAVRA_GetEventFd();
 *     while (running) {
 *         struct pollfd p = { fd, POLLIN, 0 };
 *         if (poll(&p, 1, 100) > 0)
 *             KAVRA_DispatchEvents(0);      // calls on_message for what waits
 *     }
 *     KAVRA_Cleanup();
 *     KAVRA_DispatchEvents(0);              // closes the queue and its descriptor
 *
 * With glib use g_unix_fd_add, with Qt a QSocketNotifier, with libuv a
 * uv_poll_t on the descriptor; the callback calls KAVRA_DispatchEvents(0).
 * After the last KAVRA_Cleanup the next dispatch on the init thread closes the
 * queue and its descriptor: remove the descriptor from your loop first.
 *
 * Windows. The event queue is a message-only window of the init thread:
 * the thread's ordinary message loop (GetMessage, DispatchMessage) handles
 * the events. A program without a loop of its own (a console program, a
 * service, a test) may call KAVRA_DispatchEvents instead, which dispatches
 * the thread's waiting messages. After the last KAVRA_Cleanup the window is
 * destroyed when its messages are next dispatched, and that posts WM_QUIT
 * (exit code 0) to the init thread; KAVRA_DispatchEvents leaves WM_QUIT in
 * the queue for the application's own loop.
 */
#ifndef KAVRASDK_H
#define KAVRASDK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define KAVRA_CALL __stdcall
#  ifdef KAVRA_BUILDING
#    define KAVRA_API __declspec(dllexport)
#  else
#    define KAVRA_API __declspec(dllimport)
#  endif
#else
#  define KAVRA_CALL
#  define KAVRA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Window that shows a channel's video: an X11 window id on POSIX (an HWND on
 * Windows). 0 means no window: decoding still runs, so capture works. */
#if defined(_WIN32)
typedef void* KAVRA_HWND;
#else
typedef unsigned long KAVRA_HWND;
#endif

/* Messages of the message callback (lCode). */
#define KAVRA_MSG_NETSTATE     101 /* lHandle: connection; lValue 1 up, 0 lost          */
#define KAVRA_MSG_LOGIN        102 /* lHandle: connection; lValue 1 accepted, 0 refused */
#define KAVRA_MSG_OPEN         103 /* lHandle: connection; lValue 1 opened, 0 failed    */
#define KAVRA_MSG_CHANNEL      104 /* lHandle: login; lValue: KAVRA_CHANNEL_INFO*; lSize 132 */
#define KAVRA_MSG_DEVLIST_END  107 /* lHandle: login; the device list was read          */

/* Frame types of the raw-data callback (iType). */
#define KAVRA_FRAME_HEAD 0 /* stream head: the whole packet                */
#define KAVRA_FRAME_A    1 /* audio frame: the packet after its 36-byte header */
#define KAVRA_FRAME_I    2 /* key frame                                    */
#define KAVRA_FRAME_BP   3 /* B or P frame                                 */

/* One channel of a device list, handed over with KAVRA_MSG_CHANNEL. */
typedef struct KAVRA_CHANNEL_INFO {
    uint32_t uChannel;      /* channel code: device number << 8 | channel number */
    char     szCaption[64]; /* the channel's caption, NUL-terminated             */
    char     szDevID[64];   /* the DVR's identifier, NUL-terminated              */
} KAVRA_CHANNEL_INFO;

#if defined(__cplusplus)
static_assert(sizeof(KAVRA_CHANNEL_INFO) == 132, "KAVRA_CHANNEL_INFO is 132 bytes");
static_assert(offsetof(KAVRA_CHANNEL_INFO, szCaption) == 4, "szCaption at 4");
static_assert(offsetof(KAVRA_CHANNEL_INFO, szDevID) == 68, "szDevID at 68");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(KAVRA_CHANNEL_INFO) == 132, "KAVRA_CHANNEL_INFO is 132 bytes");
_Static_assert(offsetof(KAVRA_CHANNEL_INFO, szCaption) == 4, "szCaption at 4");
_Static_assert(offsetof(KAVRA_CHANNEL_INFO, szDevID) == 68, "szDevID at 68");
#endif

/* Message callback: code, connection or login handle, value (a flag or the
 * address of a record), size of that record or 0, and the pointer given to
 * KAVRA_SetMsgCallBack. Called on the init thread. */
typedef void (KAVRA_CALL *MsgCallBack)(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void* pUser);

/* Raw-data callback of live view: real-play handle, frame type, payload, its
 * length, and the pointer given to KAVRA_RealPlay. Called on a transport
 * thread; it must not call KAVRA_RealPlay, KAVRA_StopRealPlay, KAVRA_Logout or
 * KAVRA_Cleanup. */
typedef void (KAVRA_CALL *DataCallBack)(intptr_t lRealHandle, int32_t iType, const unsigned char* pData,
                                        uint32_t uLength, void* pUser);

/* Device-found callback of KAVRA_DevSearch: the device's address (dotted
 * text), its port, its identifier, and the pointer given to KAVRA_DevSearch.
 * The texts are valid only during the call. The result is not used. */
typedef int (KAVRA_CALL *SearchCallBack)(const char* szIP, int32_t nPort, const char* szDevID, void* pUser);

/* 1. Initialises the library (counted); returns 1. */
KAVRA_API int32_t KAVRA_CALL KAVRA_Init(void);
/* 2. Undoes one KAVRA_Init; the last one tears everything down. */
KAVRA_API void KAVRA_CALL KAVRA_Cleanup(void);
/* 3. Installs the message callback (null switches messages off); 1, or 0 when not initialised. */
KAVRA_API int32_t KAVRA_CALL KAVRA_SetMsgCallBack(MsgCallBack pfnMsgCallBack, void* pUser);
/* 4. Logs in to a relay server; returns the login handle at once (0 on failure).
 *    The outcome arrives as KAVRA_MSG_LOGIN. */
KAVRA_API int32_t KAVRA_CALL KAVRA_Login(const char* szAddr, uint16_t wPort, const char* szUser,
                                         const char* szPassword);
/* 5. Logs out and forgets the login's channels; 1, or 0 when not initialised. */
KAVRA_API int32_t KAVRA_CALL KAVRA_Logout(int32_t lLoginID);
/* 6. Starts live view of a listed channel into a window; returns the real-play handle or 0.
 *    iStream picks the channel's stream: 0 the main stream, 1 the sub stream (a
 *    smaller picture at a lower rate, where the relay has one; otherwise the main
 *    stream). hWnd 0 decodes without drawing, so capture still works. */
KAVRA_API intptr_t KAVRA_CALL KAVRA_RealPlay(int32_t lLoginID, int32_t iChannel, int32_t iStream, KAVRA_HWND hWnd,
                                             DataCallBack pfnDataCallBack, void* pUser);
/* 7. Stops live view; 1. */
KAVRA_API int32_t KAVRA_CALL KAVRA_StopRealPlay(intptr_t lRealHandle);
/* 8. Sound on (any non-zero volume) or off (0); 1 when the decoder took it. */
KAVRA_API int32_t KAVRA_CALL KAVRA_Volume(intptr_t lRealHandle, int32_t iVolume);
/* 9. Writes the current picture to a file (.jpg, .png or .bmp); 1 when written. */
KAVRA_API int32_t KAVRA_CALL KAVRA_CaptureImg(intptr_t lRealHandle, const char* szFileName);
/* 10. Finds devices on the local network (about five seconds per local address);
 *     1 when at least one was reported. */
KAVRA_API int32_t KAVRA_CALL KAVRA_DevSearch(SearchCallBack pfnSearchCallBack, void* pUser);
/* 11. Asks a device to take new network parameters; 1 when a device accepted. */
KAVRA_API int32_t KAVRA_CALL KAVRA_DevSetNetParam(const char* szDevID, int32_t bDhcp, const char* szIP,
                                                  const char* szSubmask, const char* szGateway);

/* Sets the key that this client and its relay servers share for the login
 * challenge: a server proves itself by answering the challenge times this key
 * (modulo 2^32). Call before KAVRA_Login; every server the application logs in
 * to must be configured with the same key. Without a call the built-in default
 * applies, which is also the relay server's default. The key is never logged. */
KAVRA_API void KAVRA_CALL KAVRA_SetChallengeKey(uint32_t uKey);

/* Encryption of the connections of later logins. iMode 0: plain connections
 * (the default). iMode 1: TLS (1.2 or 1.3) required for every connection of
 * every later KAVRA_Login, the login connection and each stream connection:
 * the server's certificate is verified against szCaFile (PEM certificates;
 * NULL: the system's certificate store) and must name the host name or
 * address given to KAVRA_Login (for a stream relay, the one the login relay
 * handed over). There is never a fall-back to plain. A connection whose
 * handshake or verification fails did not come up (KAVRA_MSG_NETSTATE 0, the
 * reason in the error log) and is retried like a failed connect. Call before
 * KAVRA_Login, on the init thread (or before KAVRA_Init). Returns 1, or 0 for
 * a mode other than 0 and 1, an unreadable CA file, or TLS not built in. */
#define KAVRA_TLS_OFF      0
#define KAVRA_TLS_REQUIRED 1
KAVRA_API int32_t KAVRA_CALL KAVRA_SetTls(int32_t iMode, const char* szCaFile);

#if !defined(_WIN32)
/* POSIX only. The descriptor that becomes readable when events wait, or -1
 * when the library is not initialised. Stays the same until the queue closes. */
KAVRA_API int KAVRA_CALL KAVRA_GetEventFd(void);
#endif
/* On the init thread: waits up to iTimeoutMs milliseconds (0: not at all,
 * negative: without limit) for events and dispatches every event that waits.
 * Returns the number dispatched, or -1 when called on another thread or when
 * there is no queue. On Windows it waits for any message of the thread,
 * dispatches all of them but WM_QUIT, and counts those of the event window. */
KAVRA_API int KAVRA_CALL KAVRA_DispatchEvents(int iTimeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* KAVRASDK_H */

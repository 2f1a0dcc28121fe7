/* kavra-demo: the SDK from an application's side, written against the public
 * header alone.
 *
 *   kavra-demo search                     find devices on the local network
 *   kavra-demo setnet ID DHCP IP MASK GW  give a device new network parameters
 *   kavra-demo watch HOST PORT USER PASS [SECONDS] [CAPTURE_FILE]
 *                                         log in to a relay server, list its
 *                                         channels, play the first one
 *                                         headless and capture a picture
 */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "KavraSdk.h"

static int32_t g_lLogin = 0;
/* Stays -1 until the login message comes, then holds its value. ListRead stops waiting at 0, a
   refusal, so the start value must be something else or the wait would end before any answer. */
static int g_iLoginResult = -1;
static int g_iListDone = 0;
static uint32_t g_uFirstChannel = 0;
static int g_iChannels = 0;
/* Counted up in OnFrame on a transport thread while the main thread sits in PumpUntil, hence the
   atomic add. Relaxed order is enough because no other data is handed over through it. */
static unsigned long g_uFrames = 0;

/* pUser is iCount in main, which prints it right after KAVRA_DevSearch returns and derives the
   exit status from it. */
static int KAVRA_CALL OnDevice(const char* szIP, int32_t nPort, const char* szDevID, void* pUser)
{
    int* piCount = (int*)pUser;
    ++*piCount;
    printf("device %d: id \"%s\" at %s, port %d\n", *piCount, szDevID, szIP, (int)nPort);
    return 0;
}

/* The meaning of lValue depends on lCode: a yes/no flag for connection, login and open messages, a
   pointer to a record for channel messages. What is stored here is what ListRead and Watch decide
   on. */
static void KAVRA_CALL OnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void* pUser)
{
    (void)pUser;
    switch (lCode) {
    case KAVRA_MSG_NETSTATE:
        /* Printed only. A lost connection does not end the wait in Watch, which goes on until an
           answer comes or its 20 seconds are over. */
        printf("connection %d %s\n", (int)lHandle, lValue ? "up" : "lost");
        break;
    case KAVRA_MSG_LOGIN:
        printf("login on %d %s\n", (int)lHandle, lValue ? "accepted" : "refused");
        g_iLoginResult = (int)lValue;
        break;
    case KAVRA_MSG_OPEN:
        printf("channel open on %d %s\n", (int)lHandle, lValue ? "succeeded" : "failed");
        break;
    case KAVRA_MSG_CHANNEL:
        /* The size must match this header's struct before the value is used as a pointer to it; a
           record of another size is skipped and not counted. */
        if (lSize == (int32_t)sizeof(KAVRA_CHANNEL_INFO)) {
            const KAVRA_CHANNEL_INFO* ptInfo = (const KAVRA_CHANNEL_INFO*)lValue;
            printf("channel %u \"%s\" of DVR \"%s\"\n", ptInfo->uChannel, ptInfo->szCaption, ptInfo->szDevID);
            /* The count is tested before it goes up, so only the first record sets the channel to
               play. Channels listed as 7, 3, 9 leave 7 here and a count of 3. */
            if (g_iChannels++ == 0) {
                g_uFirstChannel = ptInfo->uChannel;
            }
        }
        break;
    case KAVRA_MSG_DEVLIST_END:
        printf("device list of login %d read\n", (int)lHandle);
        g_iListDone = 1;
        break;
    default:
        break;
    }
}

static void KAVRA_CALL OnFrame(intptr_t lRealHandle, int32_t iType, const unsigned char* pData, uint32_t uLength,
                               void* pUser)
{
    (void)lRealHandle;
    (void)iType;
    (void)pData;
    (void)uLength;
    (void)pUser;
    /* A transport thread: only count. */
    __atomic_add_fetch(&g_uFrames, 1, __ATOMIC_RELAXED);
}

/* Seconds on the monotonic clock, so setting the system time during a wait neither shortens nor
   stretches it. */
static double Now(void)
{
    struct timespec tNow;
    clock_gettime(CLOCK_MONOTONIC, &tNow);
    return (double)tNow.tv_sec + (double)tNow.tv_nsec / 1e9;
}

/* Dispatches the library's events until pfnDone says so or the time is up. */
static int PumpUntil(int (*pfnDone)(void), double dSeconds)
{
    const double dEnd = Now() + dSeconds;
    const int iFd = KAVRA_GetEventFd();
    while (!pfnDone() && Now() < dEnd) {
        struct pollfd tPoll = {iFd, POLLIN, 0};
        /* Waits at most 100 ms at a time, so that the deadline is looked at again even when no
           event comes. A time-out or an interrupted poll just goes round the loop. */
        if (poll(&tPoll, 1, 100) > 0) {
            KAVRA_DispatchEvents(0);
        }
    }
    /* Asked once more, so a condition met by the last dispatch counts even if the time ran out
       meanwhile. */
    return pfnDone();
}

/* A refused login ends the wait too, as no list will follow, so Watch still has to check
   g_iLoginResult afterwards. */
static int ListRead(void) { return g_iLoginResult == 0 || g_iListDone; }
/* Turns PumpUntil into a plain timed wait that keeps dispatching events. */
static int Never(void) { return 0; }

static int Watch(const char* szHost, int iPort, const char* szUser, const char* szPassword, double dSeconds,
                 const char* szCapture)
{
    intptr_t lReal;
    int iResult = 1;
    KAVRA_Init();
    /* Set before the login, so that the messages the login leads to find their handler. */
    KAVRA_SetMsgCallBack(OnMessage, NULL);
    g_lLogin = KAVRA_Login(szHost, (uint16_t)iPort, szUser, szPassword);
    printf("login handle %d\n", (int)g_lLogin);
    /* Tested from left to right: a zero handle fails at once without waiting, then a time-out,
       then a wait that ended because the login was refused. */
    if (g_lLogin == 0 || !PumpUntil(ListRead, 20.0) || g_iLoginResult != 1) {
        fprintf(stderr, "kavra-demo: no accepted login with a device list from %s:%d\n", szHost, iPort);
        KAVRA_Cleanup();
        KAVRA_DispatchEvents(0);
        return 1;
    }
    if (g_iChannels == 0) {
        printf("the server lists no channel\n");
        KAVRA_Cleanup();
        KAVRA_DispatchEvents(0);
        return 0;
    }
    /* Stream 1 is the sub stream, and the 0 after it means no window. */
    lReal = KAVRA_RealPlay(g_lLogin, (int32_t)g_uFirstChannel, 1, 0, OnFrame, NULL);
    printf("playing channel %u (handle %ld)\n", g_uFirstChannel, (long)lReal);
    PumpUntil(Never, dSeconds);
    printf("%lu packets received in %.0f s\n", __atomic_load_n(&g_uFrames, __ATOMIC_RELAXED), dSeconds);
    if (szCapture != NULL) {
        /* Needs the play handle, so it comes before KAVRA_StopRealPlay. When a file is named, the
           picture alone decides the exit status; otherwise one received packet is enough. */
        if (KAVRA_CaptureImg(lReal, szCapture)) {
            printf("picture written to %s\n", szCapture);
            iResult = 0;
        } else {
            fprintf(stderr, "kavra-demo: no picture captured\n");
        }
    } else {
        iResult = g_uFrames > 0 ? 0 : 1;
    }
    KAVRA_StopRealPlay(lReal);
    KAVRA_Logout(g_lLogin);
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);
    return iResult;
}

static int Usage(void)
{
    fprintf(stderr,
            "usage: kavra-demo search\n"
            "       kavra-demo setnet DEVICE_ID DHCP IP SUBMASK GATEWAY\n"
            "       kavra-demo watch HOST PORT USER PASSWORD [SECONDS] [CAPTURE_FILE]\n");
    return 2;
}

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "search") == 0) {
        int iCount = 0;
        printf("searching (about five seconds per local address)...\n");
        KAVRA_DevSearch(OnDevice, &iCount);
        printf("%d device(s) found\n", iCount);
        return iCount > 0 ? 0 : 1;
    }
    if (argc == 7 && strcmp(argv[1], "setnet") == 0) {
        const int iOk = KAVRA_DevSetNetParam(argv[2], atoi(argv[3]), argv[4], argv[5], argv[6]);
        printf("device \"%s\" %s the new parameters\n", argv[2], iOk ? "took" : "did not take");
        return iOk ? 0 : 1;
    }
    if (argc >= 6 && strcmp(argv[1], "watch") == 0) {
        /* The optional arguments go by position, so a capture file can only follow a number of
           seconds. Text that is no number gives 0 from atof, and the playing time is then over at
           once. */
        return Watch(argv[2], atoi(argv[3]), argv[4], argv[5], argc >= 7 ? atof(argv[6]) : 5.0,
                     argc >= 8 ? argv[7] : NULL);
    }
    return Usage();
}

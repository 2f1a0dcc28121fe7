/* SPDX-License-Identifier: Apache-2.0 */
/* A Windows application in C against the public header and KavraSdk.dll's
 * import library: logs in to a relay server on loopback, reads its device
 * list, plays the first channel headless (no window) with a raw-data
 * callback, captures a picture once frames flow, and cleans up from its own
 * Win32 message loop, which ends with the quit message after the last
 * KAVRA_Cleanup. Then checks the captured BMP: the relay's test camera shows
 * four coloured quadrants.
 *
 *   win_relay_client PORT USER PASSWORD CAPTURE.bmp [TLS OPTIONS]
 *
 *   --tls CA.pem         TLS required, the relay verified against CA.pem
 *   --tls-system         TLS required, verified against the system's store
 *                        (NULL: the ROOT store)
 *   --refused            the connection must not come up: a KAVRA_MSG_NETSTATE
 *                        0, no login reply through kRefusedTicks of retries
 *
 * Exit code 0 and "1 passed, 0 failed" when all of it worked. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KavraSdk.h"

/* Bounds, in timer ticks of kTickMs: they bound the waits, never judge speed. */
#define kTickMs 100
#define kMaxTicks 600        /* a minute for the whole run */
#define kFramesBeforeCapture 10
#define kRefusedTicks 30     /* after the first refusal: retries go on, none may log in */

static const char* g_szCapture = NULL;
static int32_t g_lLogin = 0;
static int g_iLoginResult = -1;
static uint32_t g_uChannel = 0;
static int g_iChannels = 0;
static int g_iListEnd = 0;
static int g_iOpenResult = -1;
static intptr_t g_lReal = 0;
static volatile LONG g_lFrames = 0;
static int g_iCaptured = 0;
static int g_iTicks = 0;
static int g_iDone = 0;
static const char* g_szFailure = NULL;
static int g_iExpectRefused = 0;
static int g_iDownTick = 0;  /* the tick of the first KAVRA_MSG_NETSTATE 0 */
static volatile LONG g_lDowns = 0;

static void KAVRA_CALL OnData(intptr_t lRealHandle, int32_t iType, const unsigned char* pData, uint32_t uLength,
                              void* pUser)
{
    (void)lRealHandle;
    (void)pData;
    (void)pUser;
    if ((iType == KAVRA_FRAME_I || iType == KAVRA_FRAME_BP) && uLength > 0) {
        InterlockedIncrement(&g_lFrames);
    }
}

static void KAVRA_CALL OnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void* pUser)
{
    (void)lHandle;
    (void)pUser;
    switch (lCode) {
    case KAVRA_MSG_NETSTATE:
        if (lValue == 0) {
            InterlockedIncrement(&g_lDowns);
        }
        break;
    case KAVRA_MSG_LOGIN:
        g_iLoginResult = (int)lValue;
        break;
    case KAVRA_MSG_CHANNEL:
        if (lValue != 0 && lSize == (int32_t)sizeof(KAVRA_CHANNEL_INFO) && g_iChannels++ == 0) {
            g_uChannel = ((const KAVRA_CHANNEL_INFO*)lValue)->uChannel;
        }
        break;
    case KAVRA_MSG_DEVLIST_END:
        g_iListEnd = 1;
        break;
    case KAVRA_MSG_OPEN:
        g_iOpenResult = (int)lValue;
        break;
    default:
        break;
    }
}

static void Finish(const char* szFailure)
{
    if (g_iDone) {
        return;
    }
    g_iDone = 1;
    g_szFailure = szFailure;
    if (g_lReal != 0) {
        KAVRA_StopRealPlay(g_lReal);
    }
    if (g_lLogin != 0) {
        KAVRA_Logout(g_lLogin);
    }
    KAVRA_Cleanup();  /* the window goes at the next dispatch, and the loop ends */
}

/* Every step is taken on the init thread, from the timer. */
static void CALLBACK OnTimer(HWND hWnd, UINT uMsg, UINT_PTR uId, DWORD dwTime)
{
    (void)hWnd;
    (void)uMsg;
    (void)dwTime;
    if (g_iDone) {
        KillTimer(NULL, uId);
        return;
    }
    ++g_iTicks;
    if (g_iExpectRefused) {
        if (g_iLoginResult != -1 || g_iChannels != 0) {
            Finish("a refused connection carried a login");
        } else if (g_lDowns > 0 && g_iDownTick == 0) {
            g_iDownTick = g_iTicks;
        } else if (g_iDownTick != 0 && g_iTicks - g_iDownTick >= kRefusedTicks) {
            Finish(NULL);
        } else if (g_iTicks > kMaxTicks) {
            Finish("the connection was not refused");
        }
        return;
    }
    if (g_iTicks > kMaxTicks) {
        Finish(g_iLoginResult != 1 ? "no login reply"
               : !g_iListEnd       ? "no device list"
               : g_iOpenResult != 1 ? "the channel did not open"
               : g_lFrames < kFramesBeforeCapture ? "no frames"
                                                   : "no capture");
        return;
    }
    if (g_iLoginResult == 0) {
        Finish("login refused");
    } else if (g_iListEnd && g_iChannels == 0) {
        Finish("the device list names no channel");
    } else if (g_iListEnd && g_lReal == 0) {
        g_lReal = KAVRA_RealPlay(g_lLogin, (int32_t)g_uChannel, 1, NULL, OnData, NULL);
        if (g_lReal == 0) {
            Finish("KAVRA_RealPlay refused");
        }
    } else if (g_lReal != 0 && g_lFrames >= kFramesBeforeCapture && !g_iCaptured) {
        /* The decoder may not have a picture yet: try again next tick. */
        if (KAVRA_CaptureImg(g_lReal, g_szCapture) == 1) {
            g_iCaptured = 1;
            Finish(NULL);
        }
    }
}

static unsigned ReadLe(const unsigned char* p, int n)
{
    unsigned u = 0;
    int i;
    for (i = n - 1; i >= 0; --i) {
        u = (u << 8) | p[i];
    }
    return u;
}

/* The picture's quadrant centres are red, green, blue and yellow. */
static const char* CheckCapture(const char* szPath)
{
    static const unsigned char aabyRgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
    static unsigned char abyFile[4 * 1024 * 1024];
    FILE* ptFile = fopen(szPath, "rb");
    size_t uSize;
    unsigned uOffset, uWidth, uHeight, uBits, uStride;
    int q;
    if (ptFile == NULL) {
        return "no capture file";
    }
    uSize = fread(abyFile, 1, sizeof(abyFile), ptFile);
    fclose(ptFile);
    if (uSize < 54 || abyFile[0] != 'B' || abyFile[1] != 'M') {
        return "the capture is no BMP";
    }
    uOffset = ReadLe(abyFile + 10, 4);
    uWidth = ReadLe(abyFile + 18, 4);
    uHeight = ReadLe(abyFile + 22, 4);  /* positive: bottom-up rows */
    uBits = ReadLe(abyFile + 28, 2);
    uStride = (uWidth * 3 + 3) & ~3u;
    if (uBits != 24 || uWidth == 0 || uHeight == 0 || uHeight > 8192 || uOffset + uStride * uHeight > uSize) {
        return "the capture is not a 24-bit BMP of its stated size";
    }
    for (q = 0; q < 4; ++q) {
        const unsigned x = (q & 1) ? uWidth * 3 / 4 : uWidth / 4;
        const unsigned y = (q & 2) ? uHeight * 3 / 4 : uHeight / 4;
        const unsigned char* p = abyFile + uOffset + (size_t)(uHeight - 1 - y) * uStride + (size_t)x * 3;
        int c;
        for (c = 0; c < 3; ++c) {
            const int iGot = p[2 - c];  /* BGR */
            if (abs(iGot - aabyRgb[q][c]) > 48) {
                fprintf(stderr, "quadrant %d: %d %d %d\n", q, p[2], p[1], p[0]);
                return "the capture does not show the test camera's quadrants";
            }
        }
    }
    return NULL;
}

int main(int argc, char** argv)
{
    MSG tMsg;
    BOOL bResult;
    const char* szCheck;
    const char* szCaFile = NULL;
    int iTls = 0;
    int i;
    if (argc < 5) {
        fprintf(stderr, "usage: %s PORT USER PASSWORD CAPTURE.bmp [--tls CA.pem | --tls-system] [--refused]\n",
                argv[0]);
        return 2;
    }
    for (i = 5; i < argc; ++i) {
        if (strcmp(argv[i], "--tls") == 0 && i + 1 < argc) {
            iTls = 1;
            szCaFile = argv[++i];
        } else if (strcmp(argv[i], "--tls-system") == 0) {
            iTls = 1;
            szCaFile = NULL;
        } else if (strcmp(argv[i], "--refused") == 0) {
            g_iExpectRefused = 1;
        } else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    g_szCapture = argv[4];
    DeleteFileA(g_szCapture);
    if (iTls != 0 && KAVRA_SetTls(KAVRA_TLS_REQUIRED, szCaFile) != 1) {
        fprintf(stderr, "KAVRA_SetTls(1, %s) refused\n", szCaFile != NULL ? szCaFile : "NULL");
        return 1;
    }
    if (KAVRA_Init() != 1 || KAVRA_SetMsgCallBack(OnMessage, NULL) != 1) {
        fprintf(stderr, "KAVRA_Init failed\n");
        return 1;
    }
    g_lLogin = KAVRA_Login("127.0.0.1", (uint16_t)atoi(argv[1]), argv[2], argv[3]);
    if (g_lLogin == 0 || SetTimer(NULL, 0, kTickMs, OnTimer) == 0) {
        fprintf(stderr, "KAVRA_Login failed\n");
        KAVRA_Cleanup();
        return 1;
    }
    while ((bResult = GetMessageA(&tMsg, NULL, 0, 0)) > 0) {
        TranslateMessage(&tMsg);
        DispatchMessageA(&tMsg);
    }
    if (bResult != 0 || g_szFailure != NULL) {
        fprintf(stderr, "relay client: %s (down %ld, login %d, %d channels, open %d, %ld frames)\n",
                g_szFailure != NULL ? g_szFailure : "the message loop failed", (long)g_lDowns, g_iLoginResult, g_iChannels,
                g_iOpenResult, (long)g_lFrames);
        return 1;
    }
    if (g_iExpectRefused) {
        printf("relay client on Windows: the connection did not come up (%ld report), no login; 1 passed, 0 failed\n",
               (long)g_lDowns);
        return 0;
    }
    szCheck = CheckCapture(g_szCapture);
    if (szCheck != NULL) {
        fprintf(stderr, "relay client: %s\n", szCheck);
        return 1;
    }
    printf("relay client on Windows: %d channels listed, %ld frames; 1 passed, 0 failed\n", g_iChannels,
           (long)g_lFrames);
    return 0;
}

/* SPDX-License-Identifier: Apache-2.0 */
/* The public header used from C alone on Windows, linked with KavraSdk.dll's
 * import library (the real transport and player behind it): initialise, log
 * in, run the thread's own Win32 message loop, log out and clean up from a
 * timer, and see the loop end with the quit message that the event window's
 * destruction posts. Nothing listens on the port: the login stays
 * unanswered. */
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "KavraSdk.h"

static int32_t g_lLogin = 0;
static int g_iLoginAccepted = 0;
static int g_iTimerRuns = 0;
static int g_iLogoutResult = -1;

static void KAVRA_CALL OnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void* pUser)
{
    (void)lHandle;
    (void)lSize;
    (void)pUser;
    if (lCode == KAVRA_MSG_LOGIN && lValue == 1) {
        g_iLoginAccepted = 1;
    }
}

static void CALLBACK OnTimer(HWND hWnd, UINT uMsg, UINT_PTR uId, DWORD dwTime)
{
    (void)hWnd;
    (void)uMsg;
    (void)dwTime;
    if (++g_iTimerRuns == 3) {
        KillTimer(NULL, uId);
        g_iLogoutResult = KAVRA_Logout(g_lLogin);
        KAVRA_Cleanup();
    }
}

/* A loopback port that nobody listens on. */
static unsigned short UnusedPort(void)
{
    WSADATA tData;
    SOCKET hSocket;
    struct sockaddr_in tAddr;
    int iLen = sizeof(tAddr);
    unsigned short wPort = 0;
    WSAStartup(MAKEWORD(2, 2), &tData);
    hSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(hSocket, (struct sockaddr*)&tAddr, sizeof(tAddr)) == 0 &&
        getsockname(hSocket, (struct sockaddr*)&tAddr, &iLen) == 0) {
        wPort = ntohs(tAddr.sin_port);
    }
    closesocket(hSocket);
    WSACleanup();
    return wPort;
}

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                \
        }                                                                            \
    } while (0)

int main(void)
{
    MSG tMsg;
    BOOL bResult;
    const unsigned short wPort = UnusedPort();

    CHECK(wPort != 0);
    CHECK(KAVRA_SetMsgCallBack(OnMessage, NULL) == 0);
    CHECK(KAVRA_Init() == 1);
    CHECK(KAVRA_SetMsgCallBack(OnMessage, NULL) == 1);
    g_lLogin = KAVRA_Login("127.0.0.1", wPort, "user", "secret");
    CHECK(g_lLogin != 0);
    CHECK(KAVRA_RealPlay(g_lLogin, 1, 1, NULL, NULL, NULL) == 0);
    CHECK(SetTimer(NULL, 0, 100, OnTimer) != 0);
    while ((bResult = GetMessageA(&tMsg, NULL, 0, 0)) > 0) {
        TranslateMessage(&tMsg);
        DispatchMessageA(&tMsg);
    }
    CHECK(bResult == 0);
    CHECK(tMsg.wParam == 0);
    CHECK(g_iTimerRuns == 3);
    CHECK(g_iLogoutResult == 1);
    CHECK(g_iLoginAccepted == 0);
    CHECK(KAVRA_SetMsgCallBack(OnMessage, NULL) == 0);
    printf("C interface on Windows: 1 passed, 0 failed\n");
    return 0;
}

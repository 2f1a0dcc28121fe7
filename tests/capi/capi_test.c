/* SPDX-License-Identifier: Apache-2.0 */
/* The public header used from C alone: initialise, install a callback, pump
 * events, clean up. Linked with the SDK and the transport and player doubles. */
#include <poll.h>
#include <stdio.h>

#include "KavraSdk.h"

/* From the transport double: posts "connection up" to the event queue. */
extern int TervoDoublePostConnected(uint32_t uHandle);

static int g_iNetState = -1;
static int32_t g_lHandle = 0;

static void KAVRA_CALL OnMessage(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void* pUser)
{
    (void)lSize;
    if (lCode == KAVRA_MSG_NETSTATE && pUser == &g_iNetState) {
        g_iNetState = (int)lValue;
        g_lHandle = lHandle;
    }
}

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                      \
        }                                                                  \
    } while (0)

int main(void)
{
    KAVRA_CHANNEL_INFO tInfo;
    struct pollfd tPoll;
    int iFd;

    CHECK(sizeof(tInfo) == 132);
    CHECK(KAVRA_SetMsgCallBack(OnMessage, &g_iNetState) == 0);
    CHECK(KAVRA_Init() == 1);
    CHECK(KAVRA_SetMsgCallBack(OnMessage, &g_iNetState) == 1);
    iFd = KAVRA_GetEventFd();
    CHECK(iFd >= 0);

    CHECK(TervoDoublePostConnected(42) == 1);
    tPoll.fd = iFd;
    tPoll.events = POLLIN;
    tPoll.revents = 0;
    CHECK(poll(&tPoll, 1, 5000) == 1);
    CHECK(KAVRA_DispatchEvents(0) == 1);
    CHECK(g_iNetState == 1);
    CHECK(g_lHandle == 42);

    KAVRA_Cleanup();
    CHECK(KAVRA_GetEventFd() == -1);
    CHECK(KAVRA_DispatchEvents(0) >= 0);
    CHECK(KAVRA_DispatchEvents(0) == -1);
    printf("C interface: 1 passed, 0 failed\n");
    return 0;
}

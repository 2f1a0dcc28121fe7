/* SPDX-License-Identifier: Apache-2.0 */
/* An application's first program against an installed KavraSdk: the library
 * loads (with its transport and player from its private folder), its event
 * queue opens and closes, and the record of the channel messages has its
 * documented size. Exit status 0 when every step did what the header says.
 *
 *   consumer_smoke_c
 */
#include <stdio.h>

#include "KavraSdk.h"

static int g_iFailures = 0;

static void check(int bOk, const char* szWhat)
{
    printf("%s: %s\n", bOk ? "ok" : "FAILED", szWhat);
    if (!bOk)
        ++g_iFailures;
}

static void KAVRA_CALL on_message(int32_t lCode, int32_t lHandle, intptr_t lValue, int32_t lSize, void* pUser)
{
    (void)lCode;
    (void)lHandle;
    (void)lValue;
    (void)lSize;
    ++*(int*)pUser;
}

int main(void)
{
    int iMessages = 0;
    check(sizeof(KAVRA_CHANNEL_INFO) == 132, "KAVRA_CHANNEL_INFO is 132 bytes");
    check(KAVRA_GetEventFd() == -1, "no event descriptor before KAVRA_Init");
    check(KAVRA_SetMsgCallBack(on_message, &iMessages) == 0, "KAVRA_SetMsgCallBack refused before KAVRA_Init");
    check(KAVRA_Init() == 1, "KAVRA_Init returns 1");
    check(KAVRA_GetEventFd() >= 0, "KAVRA_GetEventFd gives a descriptor");
    check(KAVRA_SetMsgCallBack(on_message, &iMessages) == 1, "KAVRA_SetMsgCallBack returns 1");
    check(KAVRA_DispatchEvents(0) >= 0, "KAVRA_DispatchEvents(0) on the init thread");
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0);
    check(KAVRA_GetEventFd() == -1, "the last dispatch after KAVRA_Cleanup closes the queue");
    check(iMessages == 0, "no message without a login");
    printf("%s\n", g_iFailures == 0 ? "consumer (C): all checks passed" : "consumer (C): checks failed");
    return g_iFailures == 0 ? 0 : 1;
}

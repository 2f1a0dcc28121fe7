/* SPDX-License-Identifier: Apache-2.0 */
/* The public ABI as the header declares it, compiled into a small shared
 * object whose debug information abidiff compares with the committed baseline
 * (abi/KavraSdk.abi; scripts/ci.d/packaging.sh, docs/reference/index.md "ABI").
 *
 * Each exported function is named by a pointer of its exact type, and every
 * record and callback type by a member of kavra_abi_types, so that a change of
 * a parameter, a result, a record's field or a callback's signature shows up
 * as a change of these objects. The library's exported names themselves are
 * checked by its symbols file (debian/libkavrasdk1.symbols) and its export
 * test. Built by: cc -g -O0 -shared -fPIC -Iinclude tests/consumer/abi_probe.c
 */
#include "KavraSdk.h"

#define KAVRA_ABI_FUNCTION(name) __attribute__((visibility("default"))) __typeof__(name)* const kavra_abi_##name = 0

KAVRA_ABI_FUNCTION(KAVRA_Init);
KAVRA_ABI_FUNCTION(KAVRA_Cleanup);
KAVRA_ABI_FUNCTION(KAVRA_SetMsgCallBack);
KAVRA_ABI_FUNCTION(KAVRA_Login);
KAVRA_ABI_FUNCTION(KAVRA_Logout);
KAVRA_ABI_FUNCTION(KAVRA_RealPlay);
KAVRA_ABI_FUNCTION(KAVRA_StopRealPlay);
KAVRA_ABI_FUNCTION(KAVRA_Volume);
KAVRA_ABI_FUNCTION(KAVRA_CaptureImg);
KAVRA_ABI_FUNCTION(KAVRA_DevSearch);
KAVRA_ABI_FUNCTION(KAVRA_DevSetNetParam);
KAVRA_ABI_FUNCTION(KAVRA_SetChallengeKey);
KAVRA_ABI_FUNCTION(KAVRA_GetEventFd);
KAVRA_ABI_FUNCTION(KAVRA_DispatchEvents);
KAVRA_ABI_FUNCTION(KAVRA_SetTls);

/* The records and callback types the functions and messages hand over. */
struct kavra_abi_types {
    KAVRA_CHANNEL_INFO tChannel; /* the record of KAVRA_MSG_CHANNEL */
    MsgCallBack pfnMsg;
    DataCallBack pfnData;
    SearchCallBack pfnSearch;
    KAVRA_HWND hWnd;
};
__attribute__((visibility("default"))) const struct kavra_abi_types kavra_abi_types = {{0, {0}, {0}}, 0, 0, 0, 0};

/* SPDX-License-Identifier: Apache-2.0 */
// The library's process-wide state.
#ifndef KAVRA_NETSDK_DLLOUT_H
#define KAVRA_NETSDK_DLLOUT_H

#include <stdint.h>

#include "dll/netsdk/EventWnd.h"

class CNetSdk;

extern HEVENTWND g_hEventWnd;  // the event window
extern CNetSdk* g_ptNetSdk;    // the one manager
extern int32_t g_iInitCount;   // KAVRA_Init calls not yet matched by KAVRA_Cleanup

#endif

// SPDX-License-Identifier: Apache-2.0
#include "dll/netsdk/Trace.h"

Corvel::Debug::TOutTrace g_tOutTrace("kavrasdk_wk.log", "kavrasdk_err.log");

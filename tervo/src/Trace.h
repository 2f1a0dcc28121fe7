/* SPDX-License-Identifier: Apache-2.0 */
// The transport's own trace log ("tervo_wk.log", "tervo_err.log" in the
// build-time log directory). Never given message payloads: login heads carry
// passwords.
#ifndef TERVO_SRC_TRACE_H
#define TERVO_SRC_TRACE_H

#include "corvel/debug/OutTrace.h"

extern Corvel::Debug::TOutTrace g_tTervoTrace;

#define TERVO_INFO(...) g_tTervoTrace.WriteInfo(__FILE__, __LINE__, __VA_ARGS__)
#define TERVO_ERROR(...) g_tTervoTrace.WriteError(__FILE__, __LINE__, __VA_ARGS__)

#endif

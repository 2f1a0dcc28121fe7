/* SPDX-License-Identifier: Apache-2.0 */
// The SDK's own trace log ("kavrasdk_wk.log", "kavrasdk_err.log" in the
// build-time log directory). Never given a password or the challenge key.
//
// An entry names the unit it belongs to as its source: the name is given, not
// taken from __FILE__, so moving code between files does not change what the
// log shows.
#ifndef KAVRA_NETSDK_TRACE_H
#define KAVRA_NETSDK_TRACE_H

#include "corvel/debug/OutTrace.h"

// Built at load, before any exported function can run; destroyed at unload.
extern Corvel::Debug::TOutTrace g_tOutTrace;

#define KAVRA_TRACE_INFO(szUnit, ...) g_tOutTrace.WriteInfo(szUnit, __LINE__, __VA_ARGS__)
#define KAVRA_TRACE_ERROR(szUnit, ...) g_tOutTrace.WriteError(szUnit, __LINE__, __VA_ARGS__)

#endif

// SPDX-License-Identifier: Apache-2.0
#include "tervo/src/Trace.h"

// Defines the one trace object that the logging macros use.
Corvel::Debug::TOutTrace g_tTervoTrace("tervo_wk.log", "tervo_err.log");

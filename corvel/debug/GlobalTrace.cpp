#include "corvel/debug/OutTrace.h"

// Built at load, before any exported function can run; destroyed at unload.
Corvel::Debug::TOutTrace g_tOutTrace("kavrasdk_wk.log", "kavrasdk_err.log");

// SPDX-License-Identifier: Apache-2.0
#include "corvel/thread/Lock.h"

// TCSLock is implemented per platform (Lock_posix.cpp); this unit keeps the
// interface's out-of-line pieces, of which there are none today.

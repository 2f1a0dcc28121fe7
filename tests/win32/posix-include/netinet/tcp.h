/* SPDX-License-Identifier: Apache-2.0 */
// Stands in for the POSIX header: see SocketShim.h.
#include "../SocketShim.h"

/* SPDX-License-Identifier: Apache-2.0 */
/* Keeps the X errors of the player's own display connections away from the
 * application's error handler, per connection (Xlib's wire-to-error hook), so
 * that a handler the application installs or restores never sees them. */
#ifndef PIRLA_X11ERRORTRAP_H
#define PIRLA_X11ERRORTRAP_H

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Routes every core error, and MIT-SHM's, of this connection to the trap. */
void PirlaTrapXErrors(Display* ptDisplay);
/* The code of the last X error that the calling thread's trapped connections
 * met since the last call; 0 for none. */
int PirlaTakeXError(void);

#ifdef __cplusplus
}
#endif

#endif

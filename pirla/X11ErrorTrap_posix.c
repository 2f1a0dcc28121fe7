/* SPDX-License-Identifier: Apache-2.0 */
#include "pirla/X11ErrorTrap.h"

#include <X11/Xlibint.h>

/* Errors are read by the thread that waits for a reply, which for the
 * player's connections is the one decoder thread that owns them. */
static _Thread_local int t_iLastError = 0;

static Bool TrapError(Display* ptDisplay, XErrorEvent* ptError, xError* ptWire)
{
    (void)ptDisplay;
    (void)ptWire;
    t_iLastError = ptError->error_code;
    return False; /* handled: not passed to the error handler */
}

void PirlaTrapXErrors(Display* ptDisplay)
{
    int iOpcode = 0;
    int iEvent = 0;
    int iError = 0;
    for (int iCode = BadRequest; iCode <= BadImplementation; ++iCode) {
        XESetWireToError(ptDisplay, iCode, TrapError);
    }
    /* MIT-SHM has one error of its own (BadShmSeg). */
    if (XQueryExtension(ptDisplay, "MIT-SHM", &iOpcode, &iEvent, &iError) && iError > 0 && iError < 256) {
        XESetWireToError(ptDisplay, iError, TrapError);
    }
}

int PirlaTakeXError(void)
{
    const int iError = t_iLastError;
    t_iLastError = 0;
    return iError;
}

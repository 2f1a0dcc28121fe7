/* SPDX-License-Identifier: Apache-2.0 */
// What the assertion report asks of the platform (Assert_posix.cpp; a
// Windows build implements the same in Assert_win32.cpp). Internal to the
// utility library.
#ifndef CORVEL_DEBUG_ASSERTPLATFORM_H
#define CORVEL_DEBUG_ASSERTPLATFORM_H

#include "corvel/debug/Assert.h"

namespace Corvel {
namespace Debug {

// Shows the report's caption and text where a developer sees it (standard
// error on POSIX, a message box on Windows), in one piece.
void ShowAssertText(const char* szCaption, const char* szText);

// The platform's own decision, taken when no handler is installed: POSIX goes
// on; Windows asks the user with the assertion box (Abort, Retry, Ignore).
EAssertAction DefaultAssertAction(const char* szCaption, const char* szText);

// Stops in the debugger when one is attached; does nothing otherwise.
void BreakIntoDebugger();

}  // namespace Debug
}  // namespace Corvel

#endif

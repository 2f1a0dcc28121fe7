/* SPDX-License-Identifier: Apache-2.0 */
// Draws decoded pictures into a window, scaled to the window's size.
//
// A renderer belongs to one decoder thread and has a display connection of
// its own; it never selects input on the window it draws into.
#ifndef PIRLA_RENDERER_H
#define PIRLA_RENDERER_H

#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "companion/Pirla.h"

namespace Pirla {

enum EDrawResult {
    DRAW_OK,           // the picture is in the window
    DRAW_SKIPPED,      // the window cannot be seen (not mapped); nothing drawn
    DRAW_WINDOW_GONE,  // the window does not exist (any more)
    DRAW_NO_DISPLAY,   // no connection to the display (none, refused, or lost)
    DRAW_FAILED        // the window's format cannot be drawn, or drawing failed
};

class CRenderer {
public:
    virtual ~CRenderer() {}
    // Draws the picture into the window, filling it.
    virtual EDrawResult Draw(PIRLA_WINDOW hWnd, const AVFrame* ptFrame) = 0;
    // Lets go of the window and the display connection.
    virtual void Reset() = 0;
    // Whether the last picture drawn went through shared memory.
    virtual bool UsedSharedMemory() const = 0;
};

// The platform's renderer.
std::unique_ptr<CRenderer> CreateRenderer();

}  // namespace Pirla

#endif

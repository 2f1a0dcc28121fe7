/* The wall of tiles in one window (X11: wall_x11.c; Windows: wall_win32.c):
 * layout, captions, keys. It knows nothing of the SDK; the viewer hands each
 * tile's child window to KAVRA_RealPlay and sets the caption lines. */
#ifndef KAVRA_VIEW_WALL_H
#define KAVRA_VIEW_WALL_H

#include <stdint.h>

#define WALL_MAX_TILES 16   /* tiles in one wall                        */
#define WALL_TEXT_MAX 160   /* bytes of one caption line, NUL included  */

typedef struct Wall Wall;

/* Opens the display named by $DISPLAY and a window of n tiles (1 to
 * WALL_MAX_TILES) with each tile's child window created and mapped. NULL
 * when there is no display. (wall_x11.c: X11; wall_win32.c: Windows windows.) */
Wall* wall_open(const char* title, int n);
/* The child window that shows tile i (an X11 window id, or an HWND): give it
 * to KAVRA_RealPlay as its KAVRA_HWND. */
uintptr_t wall_window(const Wall* w, int i);
/* The X connection's descriptor, for poll (-1 on Windows). */
int wall_fd(const Wall* w);
/* Handles every X event that waits (exposure, resizing, clicks, the keys
 * that belong to the wall: digits and Tab pick a tile, f full size) and
 * returns the next key left for the application ('a', 's', 'q'; 'q' also
 * when the window is closed), or 0 when nothing is left. */
int wall_next_key(Wall* w);
/* The tile that digits, Tab or a click picked (0 at first). */
int wall_selected(const Wall* w);
/* Sets a tile's caption line; drawn with the next wall_draw. */
void wall_set_text(Wall* w, int i, const char* text);
/* Draws the caption strips and sends what waits to the server. */
void wall_draw(Wall* w);
/* Destroys the window and closes the display. Stop live view first: the
 * player draws into the tiles until then. */
void wall_close(Wall* w);

#endif

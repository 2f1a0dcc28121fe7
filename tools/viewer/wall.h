/* SPDX-License-Identifier: Apache-2.0 */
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
/* How a tile shows a picture of another shape than its video area:
 * WALL_FIT keeps the picture's aspect ratio (the video window centred in
 * the tile, black bars beside or above it; the default), WALL_STRETCH fills
 * the area. Pixels are taken as square (the stream head gives no pixel
 * aspect ratio). */
typedef enum { WALL_FIT, WALL_STRETCH } WallScale;
void wall_set_scale(Wall* w, WallScale scale);
/* The pictures' size of tile i's channel (from its stream head); 0, 0 when
 * not known, which fills the tile. Re-lays the tile when it changed. */
void wall_set_picture(Wall* w, int i, int width, int height);

/* What both wall implementations keep of the tiles' shapes. */
typedef struct WallShape {
    WallScale scale;
    int width[WALL_MAX_TILES], height[WALL_MAX_TILES]; /* pictures' sizes, 0 unknown */
} WallShape;

/* Records a tile's pictures' size (wall_set_picture); 1 when it changed. */
static inline int wall_shape_picture(WallShape* s, int n, int i, int width, int height)
{
    if (i < 0 || i >= n || (s->width[i] == width && s->height[i] == height))
        return 0;
    s->width[i] = width;
    s->height[i] = height;
    return 1;
}

/* Tile i's video window in its area of aw x ah: at its picture's aspect
 * ratio and centred (WALL_FIT, a known size), or the whole area. */
static inline void wall_shape_fit(const WallShape* s, int i, int aw, int ah, int* x, int* y, int* vw, int* vh)
{
    const int pw = s->width[i], ph = s->height[i];
    *x = 0;
    *y = 0;
    *vw = aw > 1 ? aw : 1;
    *vh = ah > 1 ? ah : 1;
    if (s->scale == WALL_FIT && pw > 0 && ph > 0) {
        if ((long long)*vw * ph > (long long)*vh * pw) /* the area is wider: bars left and right */
            *vw = (int)((long long)*vh * pw / ph);
        else
            *vh = (int)((long long)*vw * ph / pw);
        *vw = *vw > 1 ? *vw : 1;
        *vh = *vh > 1 ? *vh : 1;
        *x = ((aw > 1 ? aw : 1) - *vw) / 2;
        *y = ((ah > 1 ? ah : 1) - *vh) / 2;
    }
}

/* Destroys the window and closes the display. Stop live view first: the
 * player draws into the tiles until then. */
void wall_close(Wall* w);

#endif

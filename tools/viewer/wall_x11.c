/* SPDX-License-Identifier: Apache-2.0 */
/* The wall of tiles: one top-level X11 window; each tile is a caption strip,
 * drawn here, above a child window that the player draws the video into.
 * The player fills whatever size the child window has, so re-laying the
 * tiles is only moving and resizing the child windows. */
#include "wall.h"

#include <stdlib.h>
#include <string.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#define WALL_TILE_W 352    /* video size of a tile in a new window (CIF) */
#define WALL_TILE_H 288
#define WALL_CAPTION_H 18  /* height of a tile's caption strip          */
#define WALL_GAP 2         /* border around a tile's video              */

/* The window ids in tiles stay valid from wall_open to wall_close, even while a tile is hidden.
   width and height hold the size of top that the last layout used, and a nonzero full shows the
   selected tile alone. */
struct Wall {
    Display* dpy;
    Window top;
    Atom wm_delete;
    GC gc;
    XFontStruct* font;
    unsigned long black, strip, strip_selected, white;
    int width, height;
    int n, selected, full;
    WallShape shape;
    Window tiles[WALL_MAX_TILES];
    char text[WALL_MAX_TILES][WALL_TEXT_MAX];
};

/* Gives the fallback pixel when the name does not parse or the colormap cannot supply the colour. */
static unsigned long colour(Display* dpy, const char* name, unsigned long fallback)
{
    XColor c;
    Colormap map = DefaultColormap(dpy, DefaultScreen(dpy));
    if (XParseColor(dpy, map, name, &c) && XAllocColor(dpy, map, &c))
        return c.pixel;
    return fallback;
}

/* The smallest square grid that holds n tiles: 5 tiles give 3 columns, and the callers' rounded-up
   division then gives 2 rows. */
static int columns(int n)
{
    int cols = 1;
    while (cols * cols < n)
        cols++;
    return cols;
}

/* Cell of tile i in the current layout (the whole window when full size). */
static XRectangle cell(const Wall* w, int i)
{
    XRectangle r = {0, 0, (unsigned short)w->width, (unsigned short)w->height};
    if (!w->full) {
        int cols = columns(w->n), rows = (w->n + cols - 1) / cols;
        /* Whole-number division: pixels left over at the right and bottom belong to no cell. With
           5 tiles in 1068 by 616, a cell is 356 by 308 and tile 4 starts at 356, 308. */
        int cw = w->width / cols, ch = w->height / rows;
        r.x = (short)(i % cols * cw);
        r.y = (short)(i / cols * ch);
        r.width = (unsigned short)cw;
        r.height = (unsigned short)ch;
    }
    return r;
}

static void layout(Wall* w)
{
    for (int i = 0; i < w->n; i++) {
        XRectangle r = cell(w, i);
        /* The gap lies left, right and below, the caption above: a cell of 356 by 308 leaves 352
           by 288 for the video. */
        int aw = r.width - 2 * WALL_GAP, ah = r.height - WALL_CAPTION_H - WALL_GAP;
        int x, y, vw, vh;
        wall_shape_fit(&w->shape, i, aw, ah, &x, &y, &vw, &vh);
        XMoveResizeWindow(w->dpy, w->tiles[i], r.x + WALL_GAP + x, r.y + WALL_CAPTION_H + y, (unsigned)vw, (unsigned)vh);
        if (w->full && i != w->selected)
            XUnmapWindow(w->dpy, w->tiles[i]);
        else
            XMapWindow(w->dpy, w->tiles[i]);
    }
    /* Zero width and height reach to the window's far edges. The strips come back only when
       wall_next_key handles the resulting Expose. */
    XClearArea(w->dpy, w->top, 0, 0, 0, 0, True); /* exposes: the strips are drawn again */
}

Wall* wall_open(const char* title, int n)
{
    if (n < 1 || n > WALL_MAX_TILES)
        return NULL;
    Display* dpy = XOpenDisplay(NULL);
    if (dpy == NULL)
        return NULL;
    /* Zeroed memory starts the wall with tile 0 selected, the grid shown and empty captions, so it
       can be drawn before any wall_set_text. */
    Wall* w = calloc(1, sizeof *w);
    if (w == NULL) {
        XCloseDisplay(dpy);
        return NULL;
    }
    int screen = DefaultScreen(dpy);
    int cols = columns(n), rows = (n + cols - 1) / cols;
    w->dpy = dpy;
    w->n = n;
    w->width = cols * (WALL_TILE_W + 2 * WALL_GAP);
    w->height = rows * (WALL_TILE_H + WALL_CAPTION_H + WALL_GAP);
    /* On a screen 1280 wide the limit is 1152, so four columns that want 1424 shrink to cells of
       288. */
    if (w->width > DisplayWidth(dpy, screen) * 9 / 10)
        w->width = DisplayWidth(dpy, screen) * 9 / 10;
    if (w->height > DisplayHeight(dpy, screen) * 9 / 10)
        w->height = DisplayHeight(dpy, screen) * 9 / 10;
    w->black = BlackPixel(dpy, screen);
    w->white = WhitePixel(dpy, screen);
    w->strip = colour(dpy, "#303030", w->black);
    w->strip_selected = colour(dpy, "#1f4f9f", w->black);

    w->top = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, (unsigned)w->width, (unsigned)w->height, 0,
                                 w->black, w->black);
    XStoreName(dpy, w->top, title);
    XClassHint hint = {"kavra-view", "KavraView"};
    XSetClassHint(dpy, w->top, &hint);
    /* With this protocol set, the window manager's close arrives as a ClientMessage instead of
       cutting the connection. */
    w->wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, w->top, &w->wm_delete, 1);
    /* The tiles do not select key presses, so a key typed over a video passes up to this window. */
    XSelectInput(dpy, w->top, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);

    w->gc = XCreateGC(dpy, w->top, 0, NULL);
    w->font = XLoadQueryFont(dpy, "fixed");
    if (w->font != NULL)
        XSetFont(dpy, w->gc, w->font->fid);
    for (int i = 0; i < n; i++) {
        /* X refuses a window of zero size, so each tile starts at 1 by 1 until layout places it. */
        w->tiles[i] = XCreateSimpleWindow(dpy, w->top, 0, 0, 1, 1, 0, w->black, w->black);
        XSelectInput(dpy, w->tiles[i], ButtonPressMask); /* a click on the video picks the tile */
    }
    layout(w);
    XMapWindow(dpy, w->top);
    XSync(dpy, False); /* the windows exist at the server before the player draws into them */
    return w;
}

uintptr_t wall_window(const Wall* w, int i) { return i >= 0 && i < w->n ? w->tiles[i] : 0; }

/* Xlib may already hold events it has read from this descriptor, so call wall_next_key until it
   returns 0 before waiting on it. */
int wall_fd(const Wall* w) { return ConnectionNumber(w->dpy); }

int wall_selected(const Wall* w) { return w->selected; }

void wall_set_scale(Wall* w, WallScale scale)
{
    w->shape.scale = scale;
    layout(w);
}

void wall_set_picture(Wall* w, int i, int width, int height)
{
    if (wall_shape_picture(&w->shape, w->n, i, width, height))
        layout(w);
}

void wall_set_text(Wall* w, int i, const char* text)
{
    if (i >= 0 && i < w->n) {
        /* strncpy writes no terminator when the text fills the room, hence the next line. The new
           caption shows at the next wall_draw. */
        strncpy(w->text[i], text, WALL_TEXT_MAX - 1);
        w->text[i][WALL_TEXT_MAX - 1] = '\0';
    }
}

void wall_draw(Wall* w)
{
    for (int i = 0; i < w->n; i++) {
        if (w->full && i != w->selected)
            continue;
        XRectangle r = cell(w, i);
        XRectangle strip = {r.x, r.y, r.width, WALL_CAPTION_H};
        /* XDrawString does not stop at the strip's edge; without the clip a long caption would run
           into the next tile's. */
        XSetClipRectangles(w->dpy, w->gc, 0, 0, &strip, 1, Unsorted);
        XSetForeground(w->dpy, w->gc, i == w->selected ? w->strip_selected : w->strip);
        XFillRectangle(w->dpy, w->top, w->gc, r.x, r.y, r.width, WALL_CAPTION_H);
        XSetForeground(w->dpy, w->gc, w->white);
        int ascent = w->font != NULL ? w->font->ascent : 10;
        /* The baseline centres the text roughly: an ascent of 10 puts it 13 pixels below the
           strip's top. */
        XDrawString(w->dpy, w->top, w->gc, r.x + 4, r.y + (WALL_CAPTION_H + ascent) / 2 - 1, w->text[i],
                    (int)strlen(w->text[i]));
    }
    XSetClipMask(w->dpy, w->gc, None);
    XFlush(w->dpy);
}

/* An index beyond the wall is ignored, so key 9 does nothing on a wall of four. At full size the
   layout must also swap which tile is mapped. */
static void select_tile(Wall* w, int i)
{
    if (i < 0 || i >= w->n || i == w->selected)
        return;
    w->selected = i;
    if (w->full)
        layout(w);
    wall_draw(w);
}

/* Handles events until one yields a key and leaves the rest queued for the next call; 0 means that
   none are pending. */
int wall_next_key(Wall* w)
{
    while (XPending(w->dpy) > 0) {
        XEvent ev;
        XNextEvent(w->dpy, &ev);
        switch (ev.type) {
        case Expose:
            /* count tells how many Expose events of the same group still follow; drawing on the
               last one repaints once. */
            if (ev.xexpose.count == 0)
                wall_draw(w);
            break;
        case ConfigureNotify:
            /* A mere move also sends ConfigureNotify; comparing sizes spares the tiles a new
               layout. */
            if (ev.xconfigure.window == w->top &&
                (ev.xconfigure.width != w->width || ev.xconfigure.height != w->height)) {
                w->width = ev.xconfigure.width;
                w->height = ev.xconfigure.height;
                layout(w);
            }
            break;
        case ButtonPress:
            for (int i = 0; i < w->n; i++) {
                XRectangle r = cell(w, i);
                /* A click on a video has coordinates relative to that tile, so the window id
                   decides. On the top window the cell decides, except at full size, where every
                   cell is the whole window and would match. */
                if (ev.xbutton.window == w->tiles[i] ||
                    (ev.xbutton.window == w->top && ev.xbutton.x >= r.x && ev.xbutton.x < r.x + r.width &&
                     ev.xbutton.y >= r.y && ev.xbutton.y < r.y + r.height && !w->full))
                    select_tile(w, i);
            }
            break;
        case ClientMessage:
            if ((Atom)ev.xclient.data.l[0] == w->wm_delete)
                return 'q';
            break;
        case KeyPress: {
            char c = 0;
            KeySym sym = NoSymbol;
            /* c stays 0 for a key that gives no character, and then matches none of the character
               cases below. */
            XLookupString(&ev.xkey, &c, 1, &sym, NULL);
            if (sym == XK_Escape)
                return 'q';
            if (sym == XK_Tab) {
                select_tile(w, (w->selected + 1) % w->n);
            } else if (c >= '1' && c <= '9') {
                select_tile(w, c - '1');
            } else if (c == '0') {
                select_tile(w, 9);
            } else if (c == 'f') {
                w->full = !w->full;
                /* No wall_draw is needed here, as the layout's clearing brings an Expose. */
                layout(w);
            } else if (c == 'a' || c == 's' || c == 'q') {
                return c;
            }
            break;
        }
        default:
            break;
        }
    }
    XFlush(w->dpy);
    return 0;
}

void wall_close(Wall* w)
{
    if (w == NULL)
        return;
    if (w->font != NULL)
        XFreeFont(w->dpy, w->font);
    XFreeGC(w->dpy, w->gc);
    /* This destroys the tiles as well, so the player must have stopped drawing into them. The
       font, context and windows go first because releasing them needs the open connection. */
    XDestroyWindow(w->dpy, w->top);
    XCloseDisplay(w->dpy);
    free(w);
}

/* SPDX-License-Identifier: Apache-2.0 */
/* The wall of tiles on Windows: one top-level window; each tile is a caption
 * strip, painted here, above a child window that the player draws the video
 * into (GDI, from its decoder thread). Re-laying the tiles is only moving and
 * resizing the child windows. The windows' messages are dispatched by the
 * thread's message loop (viewsys_win32.c); keys and the close wait in a
 * small queue that wall_next_key empties. */
#include "wall.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#define WALL_TILE_W 352    /* video size of a tile in a new window (CIF) */
#define WALL_TILE_H 288
#define WALL_CAPTION_H 18  /* height of a tile's caption strip          */
#define WALL_GAP 2         /* border around a tile's video              */
#define WALL_KEYS 32       /* keys that wait for wall_next_key          */

static const char kTopClass[] = "KavraViewWall";
static const char kTileClass[] = "KavraViewTile";

struct Wall {
    HWND top;
    int width, height;
    int n, selected, full;
    WallShape shape;
    HWND tiles[WALL_MAX_TILES];
    char text[WALL_MAX_TILES][WALL_TEXT_MAX];
    int keys[WALL_KEYS];
    int nkeys;
};

static int columns(int n)
{
    int cols = 1;
    while (cols * cols < n)
        cols++;
    return cols;
}

/* Cell of tile i in the current layout (the whole window when full size). */
static RECT cell(const Wall* w, int i)
{
    RECT r = {0, 0, w->width, w->height};
    if (!w->full) {
        int cols = columns(w->n), rows = (w->n + cols - 1) / cols;
        int cw = w->width / cols, ch = w->height / rows;
        r.left = i % cols * cw;
        r.top = i / cols * ch;
        r.right = r.left + cw;
        r.bottom = r.top + ch;
    }
    return r;
}

static void layout(Wall* w)
{
    for (int i = 0; i < w->n; i++) {
        RECT r = cell(w, i);
        int aw = (int)(r.right - r.left) - 2 * WALL_GAP, ah = (int)(r.bottom - r.top) - WALL_CAPTION_H - WALL_GAP;
        int x, y, vw, vh;
        wall_shape_fit(&w->shape, i, aw, ah, &x, &y, &vw, &vh);
        MoveWindow(w->tiles[i], (int)r.left + WALL_GAP + x, (int)r.top + WALL_CAPTION_H + y, vw, vh, TRUE);
        ShowWindow(w->tiles[i], w->full && i != w->selected ? SW_HIDE : SW_SHOWNA);
    }
    InvalidateRect(w->top, NULL, TRUE);
}

static void push_key(Wall* w, int key)
{
    if (w->nkeys < WALL_KEYS)
        w->keys[w->nkeys++] = key;
}

static void select_tile(Wall* w, int i)
{
    if (i < 0 || i >= w->n || i == w->selected)
        return;
    w->selected = i;
    if (w->full)
        layout(w);
    InvalidateRect(w->top, NULL, FALSE);
}

static void paint(Wall* w, HDC dc)
{
    HBRUSH strip = CreateSolidBrush(RGB(0x30, 0x30, 0x30));
    HBRUSH strip_selected = CreateSolidBrush(RGB(0x1f, 0x4f, 0x9f));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    SelectObject(dc, GetStockObject(ANSI_FIXED_FONT));
    for (int i = 0; i < w->n; i++) {
        if (w->full && i != w->selected)
            continue;
        RECT r = cell(w, i);
        RECT s = {r.left, r.top, r.right, r.top + WALL_CAPTION_H};
        FillRect(dc, &s, i == w->selected ? strip_selected : strip);
        s.left += 4;
        DrawTextA(dc, w->text[i], -1, &s, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    DeleteObject(strip);
    DeleteObject(strip_selected);
}

static LRESULT CALLBACK top_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    Wall* w = (Wall*)GetWindowLongPtrA(hwnd, GWLP_USERDATA);
    if (w == NULL)
        return DefWindowProcA(hwnd, msg, wp, lp);
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        paint(w, dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_SIZE:
        if (LOWORD(lp) > 0 && HIWORD(lp) > 0) {
            w->width = LOWORD(lp);
            w->height = HIWORD(lp);
            layout(w);
        }
        return 0;
    case WM_LBUTTONDOWN:
        for (int i = 0; i < w->n && !w->full; i++) {
            RECT r = cell(w, i);
            POINT pt = {(short)LOWORD(lp), (short)HIWORD(lp)};
            if (PtInRect(&r, pt))
                select_tile(w, i);
        }
        return 0;
    case WM_KEYDOWN:
        if (wp == VK_ESCAPE)
            push_key(w, 'q');
        else if (wp == VK_TAB)
            select_tile(w, (w->selected + 1) % w->n);
        return 0;
    case WM_CHAR:
        if (wp >= '1' && wp <= '9')
            select_tile(w, (int)(wp - '1'));
        else if (wp == '0')
            select_tile(w, 9);
        else if (wp == 'f') {
            w->full = !w->full;
            layout(w);
        } else if (wp == 'a' || wp == 's' || wp == 'q')
            push_key(w, (int)wp);
        return 0;
    case WM_CLOSE:
        push_key(w, 'q'); /* the application stops live view, then wall_close */
        return 0;
    default:
        return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

/* A click on a tile's video picks the tile. */
static LRESULT CALLBACK tile_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_LBUTTONDOWN) {
        Wall* w = (Wall*)GetWindowLongPtrA(GetParent(hwnd), GWLP_USERDATA);
        for (int i = 0; w != NULL && i < w->n; i++)
            if (w->tiles[i] == hwnd)
                select_tile(w, i);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

Wall* wall_open(const char* title, int n)
{
    if (n < 1 || n > WALL_MAX_TILES)
        return NULL;
    Wall* w = calloc(1, sizeof *w);
    if (w == NULL)
        return NULL;
    WNDCLASSA top = {0};
    top.lpfnWndProc = top_proc;
    top.hCursor = LoadCursor(NULL, IDC_ARROW);
    top.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    top.lpszClassName = kTopClass;
    RegisterClassA(&top); /* a second wall finds it registered */
    WNDCLASSA tile = {0};
    tile.lpfnWndProc = tile_proc;
    tile.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    tile.lpszClassName = kTileClass;
    RegisterClassA(&tile);

    int cols = columns(n), rows = (n + cols - 1) / cols;
    w->n = n;
    w->width = cols * (WALL_TILE_W + 2 * WALL_GAP);
    w->height = rows * (WALL_TILE_H + WALL_CAPTION_H + WALL_GAP);
    if (w->width > GetSystemMetrics(SM_CXSCREEN) * 9 / 10)
        w->width = GetSystemMetrics(SM_CXSCREEN) * 9 / 10;
    if (w->height > GetSystemMetrics(SM_CYSCREEN) * 9 / 10)
        w->height = GetSystemMetrics(SM_CYSCREEN) * 9 / 10;
    RECT outer = {0, 0, w->width, w->height};
    AdjustWindowRect(&outer, WS_OVERLAPPEDWINDOW, FALSE);
    w->top = CreateWindowExA(0, kTopClass, title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                             (int)(outer.right - outer.left), (int)(outer.bottom - outer.top), NULL, NULL, NULL, NULL);
    if (w->top == NULL) {
        free(w);
        return NULL;
    }
    for (int i = 0; i < n; i++)
        w->tiles[i] = CreateWindowExA(0, kTileClass, "", WS_CHILD, 0, 0, 1, 1, w->top, NULL, NULL, NULL);
    SetWindowLongPtrA(w->top, GWLP_USERDATA, (LONG_PTR)w);
    layout(w);
    ShowWindow(w->top, SW_SHOW);
    UpdateWindow(w->top); /* the windows exist and show before the player draws into them */
    return w;
}

uintptr_t wall_window(const Wall* w, int i) { return i >= 0 && i < w->n ? (uintptr_t)w->tiles[i] : 0; }

/* No descriptor: the wall's messages are the thread's (viewsys_win32.c). */
int wall_fd(const Wall* w)
{
    (void)w;
    return -1;
}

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
        strncpy(w->text[i], text, WALL_TEXT_MAX - 1);
        w->text[i][WALL_TEXT_MAX - 1] = '\0';
    }
}

void wall_draw(Wall* w)
{
    InvalidateRect(w->top, NULL, FALSE);
    UpdateWindow(w->top);
}

int wall_next_key(Wall* w)
{
    if (w->nkeys == 0)
        return 0;
    int key = w->keys[0];
    memmove(w->keys, w->keys + 1, (size_t)(w->nkeys - 1) * sizeof w->keys[0]);
    w->nkeys--;
    return key;
}

void wall_close(Wall* w)
{
    if (w == NULL)
        return;
    SetWindowLongPtrA(w->top, GWLP_USERDATA, 0);
    DestroyWindow(w->top); /* and its tiles */
    free(w);
}

/* SPDX-License-Identifier: Apache-2.0 */
/* A GTK 3 application with the SDK: a 2x2 wall of drawing areas, each showing
 * one channel of a relay server, and a snapshot button (docs/guide.md,
 * "Toolkits"). Build it against the installed packages:
 *
 *   cc gtk_wall.c $(pkg-config --cflags --libs gtk+-3.0 kavrasdk) -o gtk_wall
 *   ./gtk_wall HOST PORT USER PASS [--sub] [--snapshots DIR] [--seconds N]
 *
 * What it shows:
 *   - the SDK's events in GLib's main loop: g_unix_fd_add on
 *     KAVRA_GetEventFd(), KAVRA_DispatchEvents(0) when it is readable, so
 *     every message callback runs on the GTK thread, where widgets may be
 *     touched;
 *   - a drawing area as the player's window: a native X11 window of its own
 *     (gdk_window_ensure_native), whose id goes to KAVRA_RealPlay; GTK paints
 *     nothing there (app-paintable, no double buffering, a draw handler that
 *     draws nothing, no background), so GTK never paints over the video;
 *   - teardown on window close, in this order: live views stopped (the player
 *     draws into the windows until then), logout, the widgets destroyed, the
 *     event source removed, KAVRA_Cleanup and the last KAVRA_DispatchEvents.
 *
 * GTK must use its X11 backend: under Wayland start it with GDK_BACKEND=x11
 * (it sets that itself before gtk_init). --seconds N presses the snapshot
 * button after N seconds and closes the window right after, for tests.
 */
#define _POSIX_C_SOURCE 200809L /* setenv */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "KavraSdk.h"

#define TILES 4            /* a 2x2 wall                                   */
#define TILE_WIDTH 352     /* the drawing areas' size at start (pixels)    */
#define TILE_HEIGHT 288
#define PATH_MAX_LEN 4096  /* bytes of a snapshot's path                   */

typedef struct Tile {
    GtkWidget* area;
    uint32_t code;      /* the channel shown, 0 for none */
    char caption[64];
    intptr_t real;      /* the KAVRA_RealPlay handle, 0 before */
} Tile;

typedef struct App {
    const char* host;
    int port;
    int stream;          /* 0 the main stream, 1 the sub stream */
    const char* snap_dir;
    int32_t login;
    guint sdk_source;    /* the g_unix_fd_add source of the SDK's descriptor */
    GtkWidget* window;
    GtkWidget* status;
    Tile tiles[TILES];
    int ntiles;          /* channels of the device list shown */
    int playing;
    int closing;
    int exit_code;
} App;

/* ---- the SDK's messages: inside KAVRA_DispatchEvents, on the GTK thread ---- */

static void set_status(App* app, const char* text)
{
    gtk_label_set_text(GTK_LABEL(app->status), text);
    printf("%s\n", text);
    fflush(stdout);
}

/* Starts live view of every listed tile into its drawing area. */
static void play(App* app)
{
    /* The windows must exist at the X server before the player opens them. */
    gdk_display_sync(gdk_display_get_default());
    for (int i = 0; i < app->ntiles; i++) {
        Tile* t = &app->tiles[i];
        Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(t->area));
        t->real = KAVRA_RealPlay(app->login, (int32_t)t->code, app->stream, (KAVRA_HWND)xid, NULL, NULL);
        printf("tile %d: channel %u \"%s\" %s\n", i + 1, t->code, t->caption, t->real ? "playing" : "refused");
    }
    app->playing = 1;
    fflush(stdout);
}

static void KAVRA_CALL on_message(int32_t code, int32_t handle, intptr_t value, int32_t size, void* user)
{
    App* app = user;
    char text[256];
    if (handle != app->login || app->closing)
        return; /* a stream connection of its own, or a message after the close */
    switch (code) {
    case KAVRA_MSG_NETSTATE:
        snprintf(text, sizeof text, value ? "connected to %s:%d" : "no connection to %s:%d (the library retries)",
                 app->host, app->port);
        set_status(app, text);
        break;
    case KAVRA_MSG_LOGIN:
        set_status(app, value ? "login accepted" : "login refused (user, password or challenge key)");
        if (!value)
            app->exit_code = 1;
        break;
    case KAVRA_MSG_CHANNEL:
        if (size == (int32_t)sizeof(KAVRA_CHANNEL_INFO) && !app->playing && app->ntiles < TILES) {
            const KAVRA_CHANNEL_INFO* info = (const KAVRA_CHANNEL_INFO*)value; /* valid during this call */
            Tile* t = &app->tiles[app->ntiles++];
            t->code = info->uChannel;
            snprintf(t->caption, sizeof t->caption, "%.*s", (int)sizeof info->szCaption, info->szCaption);
        }
        break;
    case KAVRA_MSG_DEVLIST_END:
        /* Later lists (after a reconnection) change nothing here: the library
         * reopens the channels into the same windows by itself. */
        if (!app->playing)
            play(app);
        break;
    default:
        break;
    }
}

/* The SDK's descriptor is readable: its events wait. */
static gboolean on_sdk_events(gint fd, GIOCondition condition, gpointer user)
{
    (void)fd;
    (void)condition;
    (void)user;
    KAVRA_DispatchEvents(0);
    return G_SOURCE_CONTINUE;
}

/* ---- widgets ---- */

/* The video area draws nothing itself: the player draws into its window. */
static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer user)
{
    (void)widget;
    (void)cr;
    (void)user;
    return TRUE;
}

/* A native X11 window for the area, which GTK neither clears nor paints. */
static void on_realize(GtkWidget* widget, gpointer user)
{
    (void)user;
    GdkWindow* window = gtk_widget_get_window(widget);
    gdk_window_ensure_native(window);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_pattern(window, NULL); /* X background None: no clearing on expose */
    G_GNUC_END_IGNORE_DEPRECATIONS
}

static void on_snapshot(GtkButton* button, gpointer user)
{
    App* app = user;
    (void)button;
    for (int i = 0; i < app->ntiles; i++) {
        Tile* t = &app->tiles[i];
        char path[PATH_MAX_LEN];
        snprintf(path, sizeof path, "%s/gtk-wall-%u.png", app->snap_dir, t->code);
        if (t->real != 0 && KAVRA_CaptureImg(t->real, path))
            printf("snapshot of channel %u: %s\n", t->code, path);
        else
            printf("snapshot of channel %u: none (no picture yet)\n", t->code);
    }
    fflush(stdout);
}

/* Teardown, first half: while the windows still exist. */
static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer user)
{
    App* app = user;
    (void)widget;
    (void)event;
    app->closing = 1;
    for (int i = 0; i < app->ntiles; i++) {
        if (app->tiles[i].real != 0)
            KAVRA_StopRealPlay(app->tiles[i].real); /* the player stops drawing into the window */
        app->tiles[i].real = 0;
    }
    if (app->login != 0)
        KAVRA_Logout(app->login);
    app->login = 0;
    gtk_main_quit();
    return FALSE; /* GTK destroys the window */
}

static gboolean on_timer(gpointer user)
{
    App* app = user;
    on_snapshot(NULL, app);
    gtk_window_close(GTK_WINDOW(app->window)); /* as the user closing it: delete-event */
    return G_SOURCE_REMOVE;
}

static GtkWidget* make_window(App* app)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    char title[128];
    snprintf(title, sizeof title, "gtk-wall %s:%d", app->host, app->port);
    gtk_window_set_title(GTK_WINDOW(window), title);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 4);
    gtk_grid_set_row_homogeneous(GTK_GRID(grid), TRUE);
    gtk_grid_set_column_homogeneous(GTK_GRID(grid), TRUE);
    for (int i = 0; i < TILES; i++) {
        GtkWidget* area = gtk_drawing_area_new();
        gtk_widget_set_size_request(area, TILE_WIDTH, TILE_HEIGHT);
        gtk_widget_set_hexpand(area, TRUE);
        gtk_widget_set_vexpand(area, TRUE);
        gtk_widget_set_app_paintable(area, TRUE);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_widget_set_double_buffered(area, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_connect(area, "realize", G_CALLBACK(on_realize), NULL);
        g_signal_connect(area, "draw", G_CALLBACK(on_draw), NULL);
        gtk_grid_attach(GTK_GRID(grid), area, i % 2, i / 2, 1, 1);
        app->tiles[i].area = area;
    }
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* button = gtk_button_new_with_label("Snapshot");
    g_signal_connect(button, "clicked", G_CALLBACK(on_snapshot), app);
    app->status = gtk_label_new("connecting...");
    gtk_box_pack_start(GTK_BOX(bar), button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), app->status, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), grid, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), app);
    return window;
}

int main(int argc, char** argv)
{
    static App app;
    int seconds = 0;
    if (argc < 5) {
        fprintf(stderr, "usage: gtk_wall HOST PORT USER PASS [--sub] [--snapshots DIR] [--seconds N]\n");
        return 2;
    }
    app.host = argv[1];
    app.port = atoi(argv[2]);
    app.snap_dir = ".";
    for (int i = 5; i < argc; i++) {
        if (strcmp(argv[i], "--sub") == 0)
            app.stream = 1;
        else if (strcmp(argv[i], "--snapshots") == 0 && i + 1 < argc)
            app.snap_dir = argv[++i];
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = atoi(argv[++i]);
        else {
            fprintf(stderr, "gtk_wall: unexpected \"%s\"\n", argv[i]);
            return 2;
        }
    }
    if (app.port <= 0 || app.port > 65535) {
        fprintf(stderr, "gtk_wall: \"%s\" is not a port\n", argv[2]);
        return 2;
    }

    /* The player draws into X11 windows: GTK's X11 backend, also under Wayland (XWayland). */
    setenv("GDK_BACKEND", "x11", 0);
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "gtk_wall: no X display (DISPLAY)\n");
        return 1;
    }
    app.window = make_window(&app);
    gtk_widget_show_all(app.window); /* realized: each area has its X11 window */

    KAVRA_Init();
    KAVRA_SetMsgCallBack(on_message, &app);
    app.sdk_source = g_unix_fd_add(KAVRA_GetEventFd(), G_IO_IN, on_sdk_events, &app);
    app.login = KAVRA_Login(app.host, (uint16_t)app.port, argv[3], argv[4]);
    if (app.login == 0) {
        fprintf(stderr, "gtk_wall: \"%s\" is not an address to connect to\n", app.host);
        app.exit_code = 1;
    } else {
        if (seconds > 0)
            g_timeout_add_seconds((guint)seconds, on_timer, &app);
        gtk_main();
    }

    /* Teardown, second half: the window is gone, the views were stopped. */
    if (app.login != 0)
        KAVRA_Logout(app.login);
    g_source_remove(app.sdk_source); /* before the descriptor closes */
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0); /* the last dispatch closes the event queue */
    printf("closed\n");
    return app.exit_code;
}

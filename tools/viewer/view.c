/* SPDX-License-Identifier: Apache-2.0 */
/* kavra-view: live video from DVRs behind a relay server, written against
 * the public header KavraSdk.h alone. It is meant to be read and copied.
 *
 *   kavra-view list HOST PORT USER PASS [--tls CAFILE]
 *   kavra-view play HOST PORT USER PASS [CHANNEL...] [--sub] [--seconds N] [--headless] [--snapshots DIR]
 *                   [--stretch] [--tls CAFILE]
 *   kavra-view snap HOST PORT USER PASS CHANNEL FILE [--sub] [--tls CAFILE]
 *   kavra-view search
 *   kavra-view setnet DEVICE_ID DHCP IP SUBMASK GATEWAY
 *
 * PASS "-" reads the password from $KAVRA_PASSWORD or, without it, from
 * standard input, so that it need not appear on the command line.
 * KAVRA_CHALLENGE_KEY (decimal or 0x hex) is the challenge key of a relay
 * whose relay.toml sets one of its own (KAVRA_SetChallengeKey).
 * --tls CAFILE requires TLS for every connection (KAVRA_SetTls), the relays'
 * certificates verified against the CA certificates in CAFILE and HOST.
 *
 * What an application does, in the order this file does it:
 *   1. KAVRA_Init, KAVRA_SetMsgCallBack, KAVRA_Login (session_open);
 *   2. a poll loop over KAVRA_GetEventFd() (and here the X connection), with
 *      KAVRA_DispatchEvents(0) when the SDK's descriptor is readable: every
 *      message callback runs inside that call, on this thread (on Windows
 *      the thread's message loop instead: vs_pump in viewsys_win32.c);
 *   3. codes 104 and 107 bring the device list, 101 and 102 tell of the
 *      connection and the login (on_message);
 *   4. KAVRA_RealPlay per channel, into a window or window 0; the raw-data
 *      callback (on_frame) runs on a transport thread and only counts;
 *   5. KAVRA_Volume, KAVRA_CaptureImg on the real-play handles;
 *   6. KAVRA_StopRealPlay, KAVRA_Logout, KAVRA_Cleanup, and one last
 *      KAVRA_DispatchEvents(0), which closes the SDK's event queue.
 */
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "KavraSdk.h"
#include "viewsys.h"
#include "wall.h"

#define MAX_CHANNELS 256        /* channels of a device list that are kept  */
#define MAX_TILES WALL_MAX_TILES /* channels played at once                  */
#define LOGIN_TIMEOUT_MS 10000  /* connect, log in and read the device list */
#define SNAP_TIMEOUT_MS 15000   /* wait for the first decoded picture       */
#define SNAP_POLL_MS 50         /* how often snap asks for a picture        */
#define PASSWORD_MAX 256        /* bytes of a password read from stdin      */
/* The summary's frames/s leaves out the join burst: on open the relay sends
 * the current group of pictures from its key frame at once (the "first
 * frame" counts from the open; a live rate only after it). The steady part
 * starts with the first frame that comes this long after the channel's first
 * frame; a burst takes a few milliseconds on a LAN, up to about a second on
 * a slow link. */
#define JOIN_BURST_MS 1000
#define LAYOUT_POLL_MS 100      /* how soon a tile takes its picture's shape */
#define HEAD_MAX_SIDE 16384     /* a head's picture side at most (media format) */

typedef struct Channel {
    uint32_t code;
    char caption[64];
    char dvr[64];
} Channel;

/* One channel in live view. The counters are written by the raw-data
 * callback on a transport thread and read by the main thread. */
typedef struct Tile {
    Channel ch;
    intptr_t real;               /* handle from KAVRA_RealPlay */
    atomic_ulong frames;         /* video frames (types 2 and 3) */
    atomic_ulong bytes;          /* payload bytes of every type */
    long long open_ms;           /* when KAVRA_RealPlay was called */
    atomic_llong first_frame_ms; /* when the first video frame came, 0 before */
    atomic_llong steady_ms;      /* when the first frame after the join burst came, 0 before */
    atomic_ulong steady_frames;  /* video frames up to and with that one */
    atomic_uint picture;         /* the stream head's width << 16 | height, 0 unknown */
    unsigned shown_picture;      /* what the wall was last told (main thread) */
    unsigned long last_frames, last_bytes;
    double fps, kbps;
    int audio;
} Tile;

typedef enum { WAITING, LISTED, REFUSED, UNREACHABLE, TIMED_OUT } LoginState;

typedef struct Session {
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    const char* tls_ca;   /* --tls: the CA file, or NULL for plain connections */
    int32_t login;        /* login handle, also the login connection's handle */
    LoginState state;
    int logged_in;        /* a login was accepted at least once */
    int connected;
    int lists_read;
    int nchannels;
    Channel channels[MAX_CHANNELS];
} Session;

static volatile sig_atomic_t g_stop;

static void on_signal(int sig)
{
    (void)sig;
    g_stop = 1;
}

static long long now_ms(void) { return vs_now_ms(); }

/* Texts from the relay go to the terminal and the window: control characters
 * (which could move a terminal's cursor or change its colours) become '?'. */
static void copy_text(char* to, const char* from, size_t size)
{
    size_t i = 0;
    for (; i + 1 < size && from[i] != '\0'; i++)
        to[i] = ((unsigned char)from[i] < 0x20 || from[i] == 0x7f) ? '?' : from[i];
    to[i] = '\0';
}

/* ---- messages: called inside KAVRA_DispatchEvents, on this thread ---- */

static void KAVRA_CALL on_message(int32_t code, int32_t handle, intptr_t value, int32_t size, void* user)
{
    Session* s = user;
    switch (code) {
    case KAVRA_MSG_NETSTATE: /* 101: a connection went up (1) or down (0) */
        if (handle != s->login) {
            /* a channel's own connection to its DVR's stream server */
            printf(value ? "stream connection %d (to a DVR's stream server) up\n"
                         : "stream connection %d lost; the library reconnects by itself\n",
                   (int)handle);
        } else if (!value && !s->logged_in) {
            s->state = UNREACHABLE;
        } else if (!value) {
            s->connected = 0;
            printf("connection to %s:%u lost; the library reconnects by itself\n", s->host, s->port);
        } else {
            if (s->logged_in && !s->connected)
                printf("connection to %s:%u is back\n", s->host, s->port);
            s->connected = 1;
        }
        break;
    case KAVRA_MSG_LOGIN: /* 102: the relay's answer to the login, again after every reconnection */
        if (!value) {
            s->state = REFUSED;
        } else {
            if (s->logged_in)
                printf("logged in again; the library reopens the channels\n");
            s->logged_in = 1;
        }
        break;
    case KAVRA_MSG_OPEN: /* 103: the answer to a channel's open request */
        if (!value)
            printf("the relay could not open a channel (connection %d)\n", (int)handle);
        break;
    case KAVRA_MSG_CHANNEL: /* 104: one channel of the device list */
        if (size == (int32_t)sizeof(KAVRA_CHANNEL_INFO)) {
            const KAVRA_CHANNEL_INFO* info = (const KAVRA_CHANNEL_INFO*)value;
            int i = 0;
            while (i < s->nchannels && s->channels[i].code != info->uChannel)
                i++;
            if (i == s->nchannels && s->nchannels < MAX_CHANNELS)
                s->nchannels++;
            if (i < s->nchannels) {
                s->channels[i].code = info->uChannel;
                copy_text(s->channels[i].caption, info->szCaption, sizeof info->szCaption);
                copy_text(s->channels[i].dvr, info->szDevID, sizeof info->szDevID);
            }
        }
        break;
    case KAVRA_MSG_DEVLIST_END: /* 107: the device list was read (after a login, or a change at the relay) */
        if (++s->lists_read > 1)
            printf("device list read again: %d channels\n", s->nchannels);
        if (s->state == WAITING)
            s->state = LISTED;
        break;
    default:
        break;
    }
    fflush(stdout);
}

/* ---- raw frames: called on a transport thread, so only count ---- */

static void KAVRA_CALL on_frame(intptr_t real, int32_t type, const unsigned char* data, uint32_t length, void* user)
{
    Tile* t = user;
    (void)real;
    atomic_fetch_add(&t->bytes, length);
    /* A stream head (the whole packet, docs/media-format.md): the pictures'
     * size for the tile's shape. An empty head (4 bytes) says nothing. */
    if (type == KAVRA_FRAME_HEAD && length >= 16 && memcmp(data, "HEAD", 4) == 0 && data[4] == 1) {
        unsigned w = data[12] | (unsigned)data[13] << 8, h = data[14] | (unsigned)data[15] << 8;
        if (w <= HEAD_MAX_SIDE && h <= HEAD_MAX_SIDE)
            atomic_store(&t->picture, w != 0 && h != 0 ? w << 16 | h : 0); /* 0: unknown, fill the tile */
    }
    if (type == KAVRA_FRAME_I || type == KAVRA_FRAME_BP) {
        long long zero = 0, now = now_ms();
        unsigned long n = atomic_fetch_add(&t->frames, 1) + 1;
        if (!atomic_compare_exchange_strong(&t->first_frame_ms, &zero, now) && atomic_load(&t->steady_ms) == 0 &&
            now - zero >= JOIN_BURST_MS) {
            /* one transport thread per channel: nobody races this store */
            atomic_store(&t->steady_frames, n);
            atomic_store(&t->steady_ms, now);
        }
    }
}

/* ---- login and device list ---- */

static int parse_number(const char* text, unsigned long lo, unsigned long hi, unsigned long* value);

static void pump(int timeout_ms) { vs_pump(NULL, timeout_ms); }

/* Logs in and reads the device list; 0, or 1 after saying why not. */
static int session_open(Session* s)
{
    KAVRA_Init();
    KAVRA_SetMsgCallBack(on_message, s);
    const char* key = getenv("KAVRA_CHALLENGE_KEY"); /* only for relays configured with their own key */
    if (key != NULL && *key != '\0') {
        unsigned long value = 0;
        if (!parse_number(key, 0, UINT32_MAX, &value)) {
            fprintf(stderr, "kavra-view: KAVRA_CHALLENGE_KEY \"%s\" is not a number (decimal or 0x hex, 32 bits)\n",
                    key);
            s->state = REFUSED;
            return 1;
        }
        KAVRA_SetChallengeKey((uint32_t)value);
    }
    if (s->tls_ca != NULL && !KAVRA_SetTls(KAVRA_TLS_REQUIRED, s->tls_ca)) {
        fprintf(stderr, "kavra-view: --tls %s: no CA certificate can be read there\n", s->tls_ca);
        return 1;
    }
    s->login = KAVRA_Login(s->host, s->port, s->user, s->password);
    long long end = now_ms() + LOGIN_TIMEOUT_MS;
    while (s->login != 0 && s->state == WAITING && !g_stop) {
        if (now_ms() >= end) {
            s->state = TIMED_OUT;
            break;
        }
        pump(100);
    }
    switch (s->state) {
    case LISTED:
        return 0;
    case WAITING:
        if (s->login == 0)
            fprintf(stderr, "kavra-view: \"%s\" port %u is not an address to connect to\n", s->host, s->port);
        break;
    case UNREACHABLE:
        if (s->tls_ca != NULL)
            fprintf(stderr, "kavra-view: cannot connect to %s:%u over TLS: no relay answers there, or its certificate\n"
                            "            is not one of %s's CA for \"%s\" (the reason is in tervo_err.log)\n",
                    s->host, s->port, s->tls_ca, s->host);
        else
            fprintf(stderr, "kavra-view: cannot connect to %s:%u: no relay server answers there (check the address and port)\n",
                    s->host, s->port);
        break;
    case REFUSED:
        fprintf(stderr, "kavra-view: %s:%u refused the login of user \"%s\": wrong user name or password\n"
                        "            (or the relay is configured with another challenge key: set KAVRA_CHALLENGE_KEY\n"
                        "            to the key of its relay.toml%s)\n",
                s->host, s->port, s->user, key != NULL && *key != '\0' ? ", which differs from the one set" : "");
        break;
    case TIMED_OUT:
        fprintf(stderr, "kavra-view: no login answer with a device list from %s:%u within %d s\n", s->host, s->port,
                LOGIN_TIMEOUT_MS / 1000);
        break;
    }
    return 1;
}

static void session_close(Session* s)
{
    if (s->login != 0)
        KAVRA_Logout(s->login);
    KAVRA_Cleanup();
    KAVRA_DispatchEvents(0); /* the last dispatch closes the event queue */
}

static const Channel* find_channel(const Session* s, uint32_t code)
{
    for (int i = 0; i < s->nchannels; i++)
        if (s->channels[i].code == code)
            return &s->channels[i];
    fprintf(stderr, "kavra-view: channel %u is not in the device list of %s:%u (kavra-view list shows it)\n", code,
            s->host, s->port);
    return NULL;
}

/* ---- commands ---- */

static int cmd_list(Session* s)
{
    if (session_open(s) != 0) {
        session_close(s);
        return 1;
    }
    printf("%d channel(s) at %s:%u for user \"%s\"\n", s->nchannels, s->host, s->port, s->user);
    if (s->nchannels > 0)
        printf("%10s  %-32s  %s\n", "CODE", "CAPTION", "DVR");
    for (int i = 0; i < s->nchannels; i++)
        printf("%10u  %-32s  %s\n", s->channels[i].code, s->channels[i].caption, s->channels[i].dvr);
    session_close(s);
    return 0;
}

static int cmd_snap(Session* s, uint32_t code, int stream, const char* file)
{
    int result = 1;
    if (session_open(s) != 0 || find_channel(s, code) == NULL) {
        session_close(s);
        return 1;
    }
    long long start = now_ms();
    intptr_t real = KAVRA_RealPlay(s->login, (int32_t)code, stream, 0, NULL, NULL);
    /* Decoding runs headless (window 0); a capture succeeds once a picture was decoded. */
    while (real != 0 && !g_stop && s->state != REFUSED && now_ms() - start < SNAP_TIMEOUT_MS) {
        if (KAVRA_CaptureImg(real, file)) {
            printf("picture of channel %u written to %s after %.2f s\n", code, file, (now_ms() - start) / 1000.0);
            result = 0;
            break;
        }
        pump(SNAP_POLL_MS);
    }
    if (result != 0)
        fprintf(stderr, "kavra-view: no picture of channel %u within %d s\n", code, SNAP_TIMEOUT_MS / 1000);
    KAVRA_StopRealPlay(real);
    session_close(s);
    return result;
}

/* The caption line of a tile: the key that picks it (1-9, 0; Tab reaches the
 * rest), its caption, code and figures. */
static void tile_text(const Tile* t, int index, const Session* s, char* text, size_t size)
{
    const char* state = !s->connected                      ? "  (connection lost)"
                        : atomic_load(&t->first_frame_ms) == 0 ? "  (waiting for video)"
                                                              : "";
    char key = index < 9 ? (char)('1' + index) : index == 9 ? '0' : '-';
    snprintf(text, size, "%c  %s [%u]  %.1f fps  %.0f kbit/s%s%s", key, t->ch.caption, t->ch.code, t->fps, t->kbps,
             t->audio ? "  sound" : "", state);
}

/* Writes a picture of the tile's channel into dir; name NULL picks one from the time. */
static void snapshot(const Tile* t, const char* dir, const char* name, char* path, size_t size)
{
    char stamp[32];
    time_t now = time(NULL);
    struct tm tm;
    vs_local_time(now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    if (name != NULL)
        snprintf(path, size, "%s/%s", dir, name);
    else
        snprintf(path, size, "%s/kavra-%u-%s.png", dir, t->ch.code, stamp);
    if (!KAVRA_CaptureImg(t->real, path))
        snprintf(path, size, "none (no picture yet)");
}

static Tile g_tiles[MAX_TILES];

/* Gives the wall the pictures' size of every tile whose stream head told a
 * new one; 1 while a tile still waits for its first. */
static int tiles_take_shape(Wall* wall, int n)
{
    int waiting = 0;
    for (int i = 0; i < n; i++) {
        Tile* t = &g_tiles[i];
        unsigned picture = atomic_load(&t->picture);
        if (picture != t->shown_picture) {
            t->shown_picture = picture;
            wall_set_picture(wall, i, (int)(picture >> 16), (int)(picture & 0xFFFF));
        }
        waiting |= picture == 0;
    }
    return waiting;
}

static int cmd_play(Session* s, const uint32_t* codes, int ncodes, int stream, int seconds, int headless,
                    int stretch, const char* snap_dir)
{
    if (session_open(s) != 0) {
        session_close(s);
        return 1;
    }
    int n = 0;
    if (ncodes == 0) { /* all channels, up to MAX_TILES */
        for (; n < s->nchannels && n < MAX_TILES; n++)
            g_tiles[n].ch = s->channels[n];
        if (s->nchannels > MAX_TILES)
            printf("playing the first %d of %d channels\n", MAX_TILES, s->nchannels);
    } else {
        for (; n < ncodes; n++) {
            const Channel* ch = find_channel(s, codes[n]);
            if (ch == NULL) {
                session_close(s);
                return 1;
            }
            g_tiles[n].ch = *ch;
        }
    }
    if (n == 0) {
        fprintf(stderr, "kavra-view: %s:%u lists no channel for user \"%s\"\n", s->host, s->port, s->user);
        session_close(s);
        return 1;
    }

    char title[128];
    snprintf(title, sizeof title, "kavra-view %s:%u", s->host, s->port);
    Wall* wall = headless ? NULL : wall_open(title, n);
    if (wall == NULL && !headless)
        printf("no X display (DISPLAY is not set or cannot be opened): playing headless\n");
    if (wall != NULL)
        wall_set_scale(wall, stretch ? WALL_STRETCH : WALL_FIT);
    long long start = now_ms();
    for (int i = 0; i < n; i++) {
        Tile* t = &g_tiles[i];
        t->open_ms = now_ms();
        t->real = KAVRA_RealPlay(s->login, (int32_t)t->ch.code, stream, (KAVRA_HWND)(wall ? wall_window(wall, i) : 0),
                                 on_frame, t);
        printf("playing channel %u \"%s\" of DVR \"%s\" (%s stream)\n", t->ch.code, t->ch.caption, t->ch.dvr,
               stream ? "sub" : "main");
    }
    if (wall != NULL) {
        for (int i = 0; i < n; i++) {
            char text[WALL_TEXT_MAX];
            tile_text(&g_tiles[i], i, s, text, sizeof text);
            wall_set_text(wall, i, text);
        }
        wall_draw(wall);
        printf("keys: 1-9, 0, Tab pick a channel, a sound on/off, s snapshot, f full size, q quit\n");
    }
    fflush(stdout);

    /* The loop: the SDK's descriptor, the X connection, and a tick a second. */
    long long tick = start + 1000, last = start;
    while (!g_stop && s->state != REFUSED && (seconds <= 0 || now_ms() - start < seconds * 1000LL)) {
        int key;
        while (wall != NULL && (key = wall_next_key(wall)) != 0) {
            Tile* t = &g_tiles[wall_selected(wall)];
            char path[512];
            if (key == 'q') {
                g_stop = 1;
            } else if (key == 'a') {
                if (KAVRA_Volume(t->real, t->audio ? 0 : 100)) {
                    t->audio = !t->audio;
                    printf("channel %u: sound %s\n", t->ch.code, t->audio ? "on" : "off");
                } else
                    printf("channel %u: no sound to switch yet (no stream decoded)\n", t->ch.code);
            } else if (key == 's') {
                snapshot(t, snap_dir ? snap_dir : ".", NULL, path, sizeof path);
                printf("snapshot of channel %u: %s\n", t->ch.code, path);
            }
            fflush(stdout);
        }
        long long wait = tick - now_ms();
        if (wall != NULL && tiles_take_shape(wall, n) && wait > LAYOUT_POLL_MS)
            wait = LAYOUT_POLL_MS;
        vs_pump(wall, wait > 0 ? (int)wait : 0);
        if (now_ms() < tick)
            continue;

        /* Once a second: the figures of every tile. */
        char line[1024] = "";
        size_t used = 0;
        for (int i = 0; i < n; i++) {
            Tile* t = &g_tiles[i];
            unsigned long frames = atomic_load(&t->frames), bytes = atomic_load(&t->bytes);
            double secs = (now_ms() - last) / 1000.0;
            t->fps = (double)(frames - t->last_frames) / secs;
            t->kbps = (double)(bytes - t->last_bytes) * 8.0 / 1000.0 / secs;
            t->last_frames = frames;
            t->last_bytes = bytes;
            if (wall != NULL) {
                char text[WALL_TEXT_MAX];
                tile_text(t, i, s, text, sizeof text);
                wall_set_text(wall, i, text);
            } else if (used < sizeof line) {
                used += (size_t)snprintf(line + used, sizeof line - used, "  %u: %.1f fps %.0f kbit/s", t->ch.code,
                                         t->fps, t->kbps);
            }
        }
        if (wall != NULL)
            wall_draw(wall);
        else
            printf("%3lld s%s\n", (now_ms() - start + 500) / 1000, line);
        fflush(stdout);
        last = now_ms();
        tick = last + 1000;
    }
    if (s->state == REFUSED)
        fprintf(stderr, "kavra-view: %s:%u refused the login again\n", s->host, s->port);

    /* The summary, with a snapshot of each channel when asked for. frames/s
     * is the steady part's (JOIN_BURST_MS): from the first frame after the
     * join burst to the end; the first frame counts from the channel's open. */
    long long end = now_ms();
    for (int i = 0; i < n; i++) {
        Tile* t = &g_tiles[i];
        unsigned long frames = atomic_load(&t->frames);
        long long first = atomic_load(&t->first_frame_ms), steady = atomic_load(&t->steady_ms);
        unsigned long steady_frames = atomic_load(&t->steady_frames);
        char path[512] = "not asked for", name[32], rate[64], after[64];
        if (snap_dir != NULL) {
            snprintf(name, sizeof name, "channel-%u.png", t->ch.code);
            snapshot(t, snap_dir, name, path, sizeof path);
        }
        if (steady != 0 && end > steady)
            snprintf(rate, sizeof rate, "%.1f frames/s", (double)(frames - steady_frames) * 1000.0 / (double)(end - steady));
        else
            snprintf(rate, sizeof rate, "frames/s not measured (no frame after the join burst)");
        if (first != 0)
            snprintf(after, sizeof after, "first frame %lld ms after the open", first - t->open_ms);
        else
            snprintf(after, sizeof after, "no frame");
        printf("channel %u \"%s\": %lu frames, %s, %s, snapshot %s\n", t->ch.code, t->ch.caption, frames, rate,
               after, path);
        KAVRA_StopRealPlay(t->real);
    }
    const double cpu = vs_cpu_seconds();
    printf("CPU of kavra-view: %.1f s in %.1f s (%.0f%% of one core)\n", cpu, (end - start) / 1000.0,
           100.0 * cpu / ((end - start + 1) / 1000.0));
    wall_close(wall); /* after live view stopped: the player drew into its windows */
    session_close(s);
    return s->state == REFUSED ? 1 : 0;
}

static int KAVRA_CALL on_device(const char* ip, int32_t port, const char* id, void* user)
{
    int* count = user;
    printf("device %d: \"%s\" at %s port %d\n", ++*count, id, ip, (int)port);
    return 0;
}

static int cmd_search(void)
{
    int count = 0;
    printf("searching (about five seconds per local address)...\n");
    fflush(stdout);
    KAVRA_DevSearch(on_device, &count);
    printf("%d device(s) found\n", count);
    return count > 0 ? 0 : 1;
}

static int cmd_setnet(char** argv)
{
    int ok = KAVRA_DevSetNetParam(argv[0], argv[1][0] == '1', argv[2], argv[3], argv[4]);
    printf("device \"%s\" %s the new parameters\n", argv[0], ok ? "took" : "did not take");
    return ok ? 0 : 1;
}

/* ---- command line ---- */

static int usage(void)
{
    fprintf(stderr,
            "usage: kavra-view list HOST PORT USER PASS [--tls CAFILE]\n"
            "       kavra-view play HOST PORT USER PASS [CHANNEL...] [--sub] [--seconds N] [--headless]\n"
            "                       [--snapshots DIR] [--stretch] [--tls CAFILE]\n"
            "       kavra-view snap HOST PORT USER PASS CHANNEL FILE [--sub] [--tls CAFILE]\n"
            "       kavra-view search\n"
            "       kavra-view setnet DEVICE_ID DHCP(0|1) IP SUBMASK GATEWAY\n"
            "CHANNEL is a channel code as kavra-view list prints it; FILE ends in .jpg, .png or .bmp.\n"
            "The wall keeps each picture's aspect ratio (black bars); --stretch fills the tiles.\n"
            "PASS - reads the password from $KAVRA_PASSWORD or, without it, from standard input.\n"
            "KAVRA_CHALLENGE_KEY=KEY (decimal or 0x hex) logs in to a relay whose relay.toml sets its own\n"
            "challenge key (key = ...); without it the built-in default applies, as at the relay.\n"
            "--tls CAFILE: TLS for every connection, the relays verified against the CA certificates in CAFILE.\n");
    return 2;
}

/* A whole decimal (or 0x hex) number from lo to hi; 0 when the text is not one. */
static int parse_number(const char* text, unsigned long lo, unsigned long hi, unsigned long* value)
{
    char* end = NULL;
    errno = 0;
    *value = strtoul(text, &end, 0);
    return text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0 && *value >= lo && *value <= hi;
}

/* PASS "-": $KAVRA_PASSWORD, or one line of standard input (not echoed on a terminal). */
static const char* read_password(char* buf, size_t size)
{
    const char* env = getenv("KAVRA_PASSWORD");
    if (env != NULL)
        return env;
    return vs_read_quietly("password: ", buf, size);
}

static int ends_with_picture_type(const char* file)
{
    const char* dot = strrchr(file, '.');
    return dot != NULL && (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0 ||
                           strcasecmp(dot, ".png") == 0 || strcasecmp(dot, ".bmp") == 0);
}

int main(int argc, char** argv)
{
    static Session s;
    static uint32_t codes[MAX_TILES];
    static char password[PASSWORD_MAX];
    vs_catch_stop(on_signal);
    setvbuf(stdout, NULL, _IOLBF, 0);

    if (argc == 2 && strcmp(argv[1], "search") == 0)
        return cmd_search();
    if (argc == 7 && strcmp(argv[1], "setnet") == 0 && (strcmp(argv[3], "0") == 0 || strcmp(argv[3], "1") == 0))
        return cmd_setnet(argv + 2);
    if (argc < 6)
        return usage();
    const char* cmd = argv[1];
    unsigned long port = 0;
    if (!parse_number(argv[3], 1, 65535, &port)) {
        fprintf(stderr, "kavra-view: \"%s\" is not a port (1 to 65535)\n", argv[3]);
        return 2;
    }
    s.host = argv[2];
    s.port = (uint16_t)port;
    s.user = argv[4];
    s.password = strcmp(argv[5], "-") == 0 ? read_password(password, sizeof password) : argv[5];
    if (s.password == NULL) {
        fprintf(stderr, "kavra-view: no password on standard input\n");
        return 2;
    }

    int stream = 0, seconds = 0, headless = 0, stretch = 0, ncodes = 0;
    const char* snap_dir = NULL;
    const char* positional[2] = {NULL, NULL};
    int npositional = 0;
    int options_for_list = 0; /* arguments that list takes too */
    for (int i = 6; i < argc; i++) {
        unsigned long value = 0;
        if (strcmp(argv[i], "--sub") == 0) {
            stream = 1; /* 0 the main stream, 1 the sub stream */
        } else if (strcmp(argv[i], "--headless") == 0) {
            headless = 1;
        } else if (strcmp(argv[i], "--stretch") == 0) {
            stretch = 1;
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc &&
                   parse_number(argv[i + 1], 1, 86400 * 365, &value)) {
            seconds = (int)value;
            i++;
        } else if (strcmp(argv[i], "--snapshots") == 0 && i + 1 < argc) {
            snap_dir = argv[++i];
        } else if (strcmp(argv[i], "--tls") == 0 && i + 1 < argc) {
            s.tls_ca = argv[++i];
            options_for_list += 2;
        } else if (strcmp(cmd, "play") == 0 && parse_number(argv[i], 0, UINT32_MAX, &value)) {
            if (ncodes == MAX_TILES) {
                fprintf(stderr, "kavra-view: at most %d channels at once\n", MAX_TILES);
                return 2;
            }
            for (int k = 0; k < ncodes; k++)
                if (codes[k] == (uint32_t)value) {
                    fprintf(stderr, "kavra-view: channel %lu is given twice\n", value);
                    return 2;
                }
            codes[ncodes++] = (uint32_t)value;
        } else if (strcmp(cmd, "snap") == 0 && npositional < 2 && argv[i][0] != '-') {
            positional[npositional++] = argv[i];
        } else {
            fprintf(stderr, "kavra-view: unexpected \"%s\"\n", argv[i]);
            return usage();
        }
    }

    if (strcmp(cmd, "list") == 0 && argc == 6 + options_for_list)
        return cmd_list(&s);
    if (strcmp(cmd, "play") == 0)
        return cmd_play(&s, codes, ncodes, stream, seconds, headless, stretch, snap_dir);
    if (strcmp(cmd, "snap") == 0 && npositional == 2) {
        unsigned long code = 0;
        if (!parse_number(positional[0], 0, UINT32_MAX, &code)) {
            fprintf(stderr, "kavra-view: \"%s\" is not a channel code\n", positional[0]);
            return 2;
        }
        if (!ends_with_picture_type(positional[1])) {
            fprintf(stderr, "kavra-view: \"%s\" does not end in .jpg, .png or .bmp\n", positional[1]);
            return 2;
        }
        return cmd_snap(&s, (uint32_t)code, stream, positional[1]);
    }
    return usage();
}

#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The relay's web view in a real browser: Debian's chromium, headless, driven
through its DevTools protocol; the relay with the test camera on loopback.

    browser_test.py KAVRA_RELAY [--screenshot FILE] [--latency-report FILE]

Checks: the login form; a refused password gets the form again and no cookie;
the wall of the account's channels shows the test camera's quadrant colours
within 2 s; a single view, and the sub stream at its own size; the latency
from frame creation to display (read from the picture's frame number blocks
and the frame's timestamp against the wall clock), asserted loosely; a channel
outside the account's grants answers 403 on the page and on the WebSocket; an
upgrade without a session or from another origin is refused; the relay killed
and started again during play: the page shows the channel again by itself.

chromium is found on PATH or through KAVRA_CHROMIUM; without it the test is
skipped (exit code 77).
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket  # python3-websocket

SKIP = 77
WALL_TIMEOUT_S = 2.0          # the bound: pictures within 2 s of opening
RESTART_TIMEOUT_S = 15.0      # the page plays again after a relay restart
LATENCY_P95_LIMIT_MS = 400.0  # loose: the figure itself goes to docs/benchmarks.md
LATENCY_SAMPLES = 150


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def find_chromium():
    path = os.environ.get("KAVRA_CHROMIUM")
    if path:
        return path
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


class DevTools:
    """One page target over the DevTools protocol."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=30, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == my_id:
                if "error" in message:
                    raise RuntimeError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})
            self.events.append(message)

    def evaluate(self, expression, await_promise=False):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=await_promise)
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: " + json.dumps(result["exceptionDetails"])[:500])
        return result["result"].get("value")

    def navigate(self, url):
        self.events = []
        self.call("Page.navigate", url=url)
        self.wait_event("Page.loadEventFired", 15)

    def wait_event(self, method, timeout_s):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    del self.events[:i + 1]
                    return event
            self.ws.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                self.events.append(json.loads(self.ws.recv()))
            except websocket.WebSocketTimeoutException:
                break
        raise RuntimeError("no " + method + " within " + str(timeout_s) + " s")

    def wait_for(self, expression, timeout_s, step_s=0.05):
        deadline = time.monotonic() + timeout_s
        value = None
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(step_s)
        return value


# Reads each tile's picture back through a canvas: the quadrant centres' RGB
# and the picture size.
SAMPLE_JS = """
(() => Array.from(document.querySelectorAll('figure.tile')).map((tile) => {
  const video = tile.querySelector('video');
  const w = video.videoWidth, h = video.videoHeight;
  if (!w || !h || video.readyState < 2) { return {w: 0, h: 0, state: tile.dataset.state || ''}; }
  const canvas = document.createElement('canvas');
  canvas.width = w; canvas.height = h;
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  ctx.drawImage(video, 0, 0, w, h);
  const at = (x, y) => Array.from(ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data.slice(0, 3));
  return {w: w, h: h, state: tile.dataset.state || '', channel: tile.dataset.channel,
          q: [at(w / 4, h / 2 - h / 8), at(3 * w / 4, h / 2 - h / 8), at(w / 4, h / 2 + h / 8),
              at(3 * w / 4, h / 2 + h / 8)]};
}))()
"""


def quadrants_ok(q):
    """Red, green, blue, yellow by dominant channel (top left, top right, bottom left, bottom right)."""
    red, green, blue, yellow = q
    return (red[0] > 150 and red[0] > red[1] + 80 and red[0] > red[2] + 80 and
            green[1] > 150 and green[1] > green[0] + 80 and green[1] > green[2] + 80 and
            blue[2] > 150 and blue[2] > blue[0] + 80 and blue[2] > blue[1] + 80 and
            yellow[0] > 150 and yellow[1] > 150 and yellow[0] > yellow[2] + 80 and yellow[1] > yellow[2] + 80)


def tiles_playing(tools, expected):
    samples = tools.evaluate(SAMPLE_JS)
    if len(samples) != expected:
        return False, samples
    return all(s["w"] > 0 and quadrants_ok(s["q"]) for s in samples), samples


def wait_tiles(tools, expected, timeout_s):
    start = time.monotonic()
    samples = []
    while time.monotonic() - start < timeout_s:
        ok, samples = tiles_playing(tools, expected)
        if ok:
            return time.monotonic() - start, samples
        time.sleep(0.03)
    return None, samples


# Latency: for each shown frame, the frame number read from the picture's
# blocks, the frame's timestamp (its media time: the relay writes the
# producer's clock in microseconds) and when it was shown (wall clock, ms).
LATENCY_JS = """
new Promise((resolve) => {
  const video = document.querySelector('figure.tile video');
  const out = [];
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  const onFrame = (now, meta) => {
    const w = meta.width, h = meta.height;
    canvas.width = w; canvas.height = h;
    ctx.drawImage(video, 0, 0, w, h);
    const unit = Math.max(2, Math.floor(h / 32) & ~1);
    const y = h - Math.floor(1.5 * unit);
    const block = Math.floor(w / 32);
    const row = ctx.getImageData(0, y, w, 1).data;
    let n = 0;
    for (let i = 0; i < 32; i++) {
      const x = i * block + Math.floor(block / 2);
      n = n * 2 + (row[4 * x] > 128 ? 1 : 0);
    }
    out.push({n: n, media: meta.mediaTime, shown: performance.timeOrigin + meta.expectedDisplayTime});
    if (out.length >= %d) { resolve(out); } else { video.requestVideoFrameCallback(onFrame); }
  };
  video.requestVideoFrameCallback(onFrame);
})
""" % LATENCY_SAMPLES


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def hash_password(relay, password):
    out = subprocess.run([relay, "hash-password", "--cost", "minimal"], input=password + "\n",
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


CONFIG = """
[server]
listen = "127.0.0.1:0"
log_level = "info"

[web]
listen = "127.0.0.1:{web_port}"
key_file = "{key_file}"
files = "{files}"

[[account]]
user = "demo"
password_hash = "{demo_hash}"
dvrs = ["CAM-1", "CAM-2"]

[[account]]
user = "other"
password_hash = "{other_hash}"
dvrs = ["CAM-2"]

[[account]]
user = "third"
password_hash = "{third_hash}"
dvrs = ["CAM-3", "CAM-4"]

[[dvr]]
id = "CAM-1"
number = 1
  [[dvr.channel]]
  number = 1
  caption = "Gate"
    [dvr.channel.main]
    kind = "test"
    width = 704
    height = 576
    fps = 25
    [dvr.channel.sub]
    kind = "test"
    width = 352
    height = 288
    fps = 25
  [[dvr.channel]]
  number = 2
  caption = "Yard"
    [dvr.channel.main]
    kind = "test"
    width = 352
    height = 288
    fps = 25

[[dvr]]
id = "CAM-2"
number = 2
form = "index"
  [[dvr.channel]]
  number = 1
  caption = "Hall"
    [dvr.channel.main]
    kind = "test"
    width = 352
    height = 288
    fps = 25

[[dvr]]
id = "CAM-3"
number = 3
  [[dvr.channel]]
  number = 1
  caption = "Dock (H.265)"
    [dvr.channel.main]
    kind = "test"
    codec = "h265"
    width = 352
    height = 288
    fps = 25
    [dvr.channel.sub]
    kind = "test"
    width = 176
    height = 144
    fps = 25

[[dvr]]
id = "CAM-4"
number = 4
web_transcode = "h264"
  [[dvr.channel]]
  number = 1
  caption = "Dock (H.265, transcoded)"
    [dvr.channel.main]
    kind = "test"
    codec = "h265"
    width = 352
    height = 288
    fps = 25
"""


class Relay:
    def __init__(self, exe, config, folder):
        self.exe, self.config, self.folder = exe, config, folder
        self.proc = None
        self.log = None

    def start(self):
        self.log = open(os.path.join(self.folder, "relay.log"), "a")
        self.proc = subprocess.Popen([self.exe, "--config", self.config, "--status-listen", "off"],
                                     stdout=self.log, stderr=self.log)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        if self.log:
            self.log.close()
            self.log = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        if self.log:
            self.log.close()
            self.log = None


def wait_http(url, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(url, timeout=1).read()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def ws_status(url, cookie=None, origin=None):
    """The HTTP status of a WebSocket upgrade (101 when it opened)."""
    try:
        kwargs = {"timeout": 5}
        if origin is None:
            kwargs["suppress_origin"] = True
        else:
            kwargs["origin"] = origin
        if cookie:
            kwargs["cookie"] = cookie
        conn = websocket.create_connection(url, **kwargs)
        conn.close()
        return 101
    except websocket.WebSocketBadStatusException as error:
        return error.status_code


def login(tools, base, user, password):
    tools.navigate(base + "/")
    tools.evaluate("document.querySelector('input[name=user]').value = %s;"
                   "document.querySelector('input[name=password]').value = %s;"
                   "document.querySelector('form#login').submit()" % (json.dumps(user), json.dumps(password)))
    tools.wait_event("Page.loadEventFired", 15)


def session_cookie(tools):
    cookies = tools.call("Network.getAllCookies")["cookies"]
    return [c for c in cookies if c["name"] == "kavra_session"]


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    relay_exe = args[0]
    screenshot = args[args.index("--screenshot") + 1] if "--screenshot" in args else None
    report = args[args.index("--latency-report") + 1] if "--latency-report" in args else None
    chromium = find_chromium()
    if chromium is None:
        print("SKIP: no chromium on PATH (KAVRA_CHROMIUM names one)")
        return SKIP
    files = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "relay", "web", "page")

    folder = tempfile.mkdtemp(prefix="kavra-web-")
    relay = None
    browser = None
    try:
        key_file = os.path.join(folder, "web.key")
        with open(key_file, "wb") as out:
            out.write(os.urandom(32))
        os.chmod(key_file, 0o600)
        web_port = free_port()
        config = os.path.join(folder, "relay.toml")
        with open(config, "w") as out:
            out.write(CONFIG.format(web_port=web_port, key_file=key_file, files=os.path.abspath(files),
                                    demo_hash=hash_password(relay_exe, "demo"),
                                    other_hash=hash_password(relay_exe, "other"),
                                    third_hash=hash_password(relay_exe, "third")))
        base = "http://127.0.0.1:%d" % web_port
        relay = Relay(relay_exe, config, folder)
        relay.start()
        if not wait_http(base + "/", 20):
            fail("the relay's web view did not come up")

        profile = os.path.join(folder, "profile")
        os.mkdir(profile)
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--remote-debugging-port=0", "--window-size=1280,800",
                 "--autoplay-policy=no-user-gesture-required"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        browser = subprocess.Popen([chromium] + flags + ["about:blank"], stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(folder, "chromium.log"), "w"))
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not os.path.exists(port_file):
            fail("chromium did not open its DevTools port")
        devtools_port = int(open(port_file).read().split()[0])
        targets = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % devtools_port).read())
        page = [t for t in targets if t["type"] == "page"][0]
        tools = DevTools(page["webSocketDebuggerUrl"])
        tools.call("Page.enable")
        tools.call("Network.enable")

        # The login form; a refused password gets it again and no cookie.
        tools.navigate(base + "/")
        if not tools.evaluate("!!document.querySelector('form#login input[name=password]')"):
            fail("no login form at /")
        login(tools, base, "demo", "wrong")
        if not tools.evaluate("!!document.querySelector('form#login') && !!document.querySelector('#error')"):
            fail("a refused password did not get the form again")
        if session_cookie(tools):
            fail("a refused password got a session cookie")
        if tools.evaluate("location.href.indexOf('password') >= 0"):
            fail("a password in the URL")

        # The wall: every granted channel, pictures within 2 s.
        login(tools, base, "demo", "demo")
        cookies = session_cookie(tools)
        if not cookies or not cookies[0]["httpOnly"] or cookies[0].get("sameSite") != "Strict":
            fail("no HttpOnly, SameSite=Strict session cookie after the login: %s" % cookies)
        took, samples = wait_tiles(tools, 3, WALL_TIMEOUT_S)
        if took is None:
            fail("the wall did not show the test camera's quadrants within %.1f s: %s" % (WALL_TIMEOUT_S, samples))
        print("wall: 3 tiles playing %.2f s after the page loaded" % took)
        rates = tools.wait_for("Array.from(document.querySelectorAll('figure.tile')).every("
                               "(t) => Number(t.dataset.fps) >= 15)", 5)
        if not rates:
            fail("the tiles' frame rates do not show about 25 fps")
        if screenshot:
            shot = tools.call("Page.captureScreenshot", format="png")
            with open(screenshot, "wb") as out:
                out.write(base64.b64decode(shot["data"]))
            print("screenshot of the wall: " + screenshot)

        # One channel alone; its sub stream at its own size.
        for query, size in (("", (704, 576)), ("?stream=sub", (352, 288))):
            tools.navigate(base + "/view/257" + query)
            took, samples = wait_tiles(tools, 1, WALL_TIMEOUT_S)
            if took is None:
                fail("/view/257%s did not play within %.1f s: %s" % (query, WALL_TIMEOUT_S, samples))
            if (samples[0]["w"], samples[0]["h"]) != size:
                fail("/view/257%s plays %dx%d, not %dx%d" % (query, samples[0]["w"], samples[0]["h"], *size))
            print("view/257%s: %dx%d after %.2f s" % (query, size[0], size[1], took))

        # Latency: frame creation (its timestamp, the relay's steady clock)
        # to display (the browser's wall clock).
        tools.navigate(base + "/view/257")
        wait_tiles(tools, 1, 5)
        time.sleep(1.0)
        mono_to_wall = time.time() - time.monotonic()
        frames = tools.evaluate(LATENCY_JS, await_promise=True)
        latencies = [f["shown"] - (f["media"] + mono_to_wall) * 1000.0 for f in frames]
        # The picture shown is the frame of that timestamp: frame number and
        # timestamp advance together (one frame is 40 ms at 25 fps).
        anchors = [round(f["media"] * 25.0 - f["n"]) for f in frames]
        most = max(set(anchors), key=anchors.count)
        if anchors.count(most) < 0.8 * len(anchors):
            fail("the frame numbers read from the picture do not follow the frames' timestamps: %s" % anchors[:20])
        p50, p95 = percentile(latencies, 0.5), percentile(latencies, 0.95)
        print("latency frame creation to display: p50 %.1f ms, p95 %.1f ms (%d frames)" % (p50, p95, len(frames)))
        if report:
            with open(report, "w") as out:
                out.write("p50_ms %.1f\np95_ms %.1f\nframes %d\n" % (p50, p95, len(frames)))
        if p95 > LATENCY_P95_LIMIT_MS or p50 < 0:
            fail("latency p95 %.1f ms (loose limit %.0f ms), p50 %.1f ms" % (p95, LATENCY_P95_LIMIT_MS, p50))

        # WebSocket refusals: no session, another origin, a channel not granted.
        cookie = "kavra_session=" + session_cookie(tools)[0]["value"]
        live = "ws://127.0.0.1:%d/live/257" % web_port
        if ws_status(live, origin=base) != 401:
            fail("an upgrade without a session was not refused with 401")
        if ws_status(live, cookie=cookie, origin="http://evil.example") != 403:
            fail("an upgrade from another origin was not refused with 403")
        if ws_status(live, cookie=cookie, origin=base) != 101:
            fail("the WebSocket with the session did not open")

        # Logged out: the cookie is gone and worth nothing any more.
        tools.evaluate("document.querySelector('header form').submit()")
        tools.wait_event("Page.loadEventFired", 15)
        if session_cookie(tools) or not tools.evaluate("!!document.querySelector('form#login')"):
            fail("logout left a session")
        if ws_status(live, cookie=cookie, origin=base) != 401:
            fail("the session of a logout still opens WebSockets")

        # Another account: its channels only.
        login(tools, base, "other", "other")
        took, samples = wait_tiles(tools, 1, WALL_TIMEOUT_S)
        if took is None or samples[0]["channel"] != "513":
            fail("the wall of 'other' is not its one channel: %s" % samples)
        status = tools.evaluate("fetch('/view/257').then((r) => r.status)", await_promise=True)
        if status != 403:
            fail("/view/257 outside the grants answered %s, not 403" % status)
        other_cookie = "kavra_session=" + session_cookie(tools)[0]["value"]
        if ws_status(live, cookie=other_cookie, origin=base) != 403:
            fail("/live/257 outside the grants was not refused with 403")
        print("refusals: wrong password, no session 401, origin 403, outside the grants 403 (page and WebSocket)")

        # The relay killed and started again during play: the page comes back
        # by itself (the session cookie's key is in the key file).
        tools.navigate(base + "/view/513")
        if wait_tiles(tools, 1, 5)[0] is None:
            fail("/view/513 did not play")
        relay.kill()
        time.sleep(1.0)
        relay.start()
        start = time.monotonic()
        took, samples = None, []
        # Frames must move again: a stale picture is not enough.
        first = tools.evaluate("document.querySelector('video').currentTime")
        while time.monotonic() - start < RESTART_TIMEOUT_S:
            ok, samples = tiles_playing(tools, 1)
            now = tools.evaluate("document.querySelector('video').currentTime")
            state = tools.evaluate("document.querySelector('figure.tile').dataset.state")
            if ok and state == "live" and now != first and time.monotonic() - start > 0.5:
                took = time.monotonic() - start
                break
            time.sleep(0.1)
        if took is None:
            fail("after the relay's restart the page did not play again within %.0f s: %s" %
                 (RESTART_TIMEOUT_S, samples))
        print("relay restart: playing again %.2f s after the new relay started" % took)

        # H.265: where the browser cannot decode it, the tile says so and
        # offers the sub stream (H.264), which plays.
        tools.evaluate("document.querySelector('header form').submit()")
        tools.wait_event("Page.loadEventFired", 15)
        login(tools, base, "third", "third")
        # web_transcode = "h264": the H.265 channel of CAM-4 plays as H.264.
        deadline = time.monotonic() + 10
        transcoded = None
        while time.monotonic() < deadline and transcoded is None:
            for sample in tools.evaluate(SAMPLE_JS):
                if sample.get("channel") == "1025" and sample["w"] == 352 and quadrants_ok(sample["q"]):
                    transcoded = sample
            time.sleep(0.1)
        if transcoded is None:
            fail("the transcoded H.265 channel (web_transcode = \"h264\") did not play")
        print("web_transcode: the H.265 channel plays as H.264 at 352x288")
        hevc = tools.evaluate("MediaSource.isTypeSupported('video/mp4; codecs=\"hvc1.1.6.L60.90\"')")
        if hevc:
            if wait_tiles(tools, 1, 5)[0] is None:
                fail("this browser decodes H.265 but the H.265 channel did not play")
            print("H.265: this browser decodes it, and the channel plays")
        else:
            note = tools.wait_for("(() => { const n = document.querySelector('figure.tile .note');"
                                  " const a = n && n.querySelector('a');"
                                  " return n && !n.hidden && a ? n.textContent + ' -> ' + a.getAttribute('href')"
                                  " : ''; })()", 10)
            if not note or "cannot show H.265" not in note or "/view/769?stream=sub" not in note:
                fail("the H.265 tile does not say the browser cannot show it and offer the sub stream: %r" % note)
            tools.evaluate("document.querySelector('figure.tile .note a').click()")
            tools.wait_event("Page.loadEventFired", 15)
            took, samples = wait_tiles(tools, 1, 5)
            if took is None or (samples[0]["w"], samples[0]["h"]) != (176, 144):
                fail("the offered sub stream did not play at 176x144: %s" % samples)
            print("H.265: %s; the sub stream plays" % note)
        return 0
    finally:
        if browser is not None:
            browser.terminate()
            try:
                browser.wait(10)
            except subprocess.TimeoutExpired:
                browser.kill()
        if relay is not None:
            relay.stop()
        log = os.path.join(folder, "relay.log")
        if os.path.exists(log) and os.environ.get("KAVRA_WEB_TEST_LOG"):
            print(open(log).read())
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Browser viewers of one stream: the relay's web view CPU per WebSocket viewer.

    bench/relay/web_viewers.py KAVRA_RELAY [--viewers N] [--seconds S] [--h265-transcoded]

Runs kavra-relay on loopback with one D1 test camera (704x576, 25 frames/s,
2 Mbit/s), logs in through the web view, and measures the relay's CPU time
(/proc, user + system) over S seconds with no viewer, with one, and with N
WebSocket viewers that read as fast as fragments come. Every viewer checks that
it got every fragment: the fragments' sequence numbers (mfhd) follow each other
without a gap. With --h265-transcoded the camera sends H.265 and the DVR has
web_transcode = "h264": the difference between no viewer and one is then the
transcoder's cost (decoding, encoding with libx264, muxing), once per stream.
Prints the figures for docs/benchmarks.md ("Relay web view").
"""

import base64
import os
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

CONFIG = """
[server]
listen = "127.0.0.1:0"
status_listen = "127.0.0.1:{status_port}"
log_level = "warn"
[web]
listen = "127.0.0.1:{web_port}"
files = "{files}"
max_sockets_per_address = 1000
[[account]]
user = "bench"
password_hash = "{hash}"
dvrs = ["*"]
[[dvr]]
id = "BENCH"
number = 1
{transcode}
  [[dvr.channel]]
  number = 1
    [dvr.channel.main]
    kind = "test"
    width = 704
    height = 576
    fps = 25
    bitrate = 2000000
{codec}
"""


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Viewer:
    """A WebSocket reader of /live/257 that checks the fragments' sequence numbers."""

    def __init__(self, port, cookie):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /live/257 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\nCookie: %s\r\n\r\n" % (port, port, key, cookie)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("closed during the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("upgrade refused: " + head.split(b"\r\n")[0].decode())
        self.buffer = bytearray(head.split(b"\r\n\r\n", 1)[1])
        self.sock.setblocking(False)
        self.fragments = 0
        self.gaps = 0
        self.last_sequence = None
        self.counting = False

    def on_readable(self):
        try:
            chunk = self.sock.recv(1 << 20)
        except BlockingIOError:
            return
        if not chunk:
            raise RuntimeError("a viewer's socket closed")
        self.buffer += chunk
        while len(self.buffer) >= 2:
            length = self.buffer[1] & 0x7F
            head = 2
            if length == 126:
                if len(self.buffer) < 4:
                    return
                length = struct.unpack(">H", self.buffer[2:4])[0]
                head = 4
            elif length == 127:
                if len(self.buffer) < 10:
                    return
                length = struct.unpack(">Q", self.buffer[2:10])[0]
                head = 10
            if len(self.buffer) < head + length:
                return
            opcode = self.buffer[0] & 0x0F
            payload = self.buffer[head:head + length]
            del self.buffer[:head + length]
            if opcode == 9:  # the relay's keep-alive ping: a pong, masked as a client must
                mask = os.urandom(4)
                body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                self.sock.setblocking(True)
                self.sock.sendall(bytes([0x8A, 0x80 | len(body)]) + mask + body)
                self.sock.setblocking(False)
                continue
            if payload[4:8] == b"moof":
                # moof, then mfhd (size, type, version/flags, sequence)
                sequence = struct.unpack(">I", payload[20:24])[0]
                if self.counting:
                    self.fragments += 1
                    if self.last_sequence is not None and sequence != self.last_sequence + 1:
                        self.gaps += 1
                self.last_sequence = sequence


def run(relay_exe, viewers, seconds, transcoded):
    folder = tempfile.mkdtemp(prefix="kavra-webbench-")
    files = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "relay", "web", "page")
    password_hash = subprocess.run([relay_exe, "hash-password", "--cost", "minimal"], input="bench\n",
                                   capture_output=True, text=True, check=True).stdout.strip()
    web_port, status_port = free_port(), free_port()
    config = os.path.join(folder, "relay.toml")
    with open(config, "w") as out:
        out.write(CONFIG.format(web_port=web_port, status_port=status_port, files=os.path.abspath(files),
                                hash=password_hash, transcode='web_transcode = "h264"' if transcoded else "",
                                codec='    codec = "h265"' if transcoded else ""))
    relay = subprocess.Popen([relay_exe, "--config", config], stderr=open(os.path.join(folder, "relay.log"), "w"))
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/" % web_port, timeout=1).read()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        request = urllib.request.Request("http://127.0.0.1:%d/login" % web_port, data=b"user=bench&password=bench")

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args, **kwargs):
                return None
        opener = urllib.request.build_opener(NoRedirect)
        try:
            opener.open(request)
            raise RuntimeError("no redirect after the login")
        except urllib.error.HTTPError as answer:
            cookie = answer.headers["Set-Cookie"].split(";")[0]

        def measure(group):
            selector = selectors.DefaultSelector()
            for viewer in group:
                selector.register(viewer.sock, selectors.EVENT_READ, viewer)
            warm_end = time.monotonic() + 2.0
            while time.monotonic() < warm_end:
                for key, _ in selector.select(0.1):
                    key.data.on_readable()
            for viewer in group:
                viewer.counting = True
                viewer.fragments = 0
            cpu_start, start = cpu_seconds(relay.pid), time.monotonic()
            while time.monotonic() - start < seconds:
                for key, _ in selector.select(0.1):
                    key.data.on_readable()
            cpu = cpu_seconds(relay.pid) - cpu_start
            elapsed = time.monotonic() - start
            for viewer in group:
                viewer.counting = False
                selector.unregister(viewer.sock)
            return 100.0 * cpu / elapsed

        time.sleep(2.0)
        idle = measure([])
        one = [Viewer(web_port, cookie)]
        single = measure(one)
        many = one + [Viewer(web_port, cookie) for _ in range(viewers - 1)]
        loaded = measure(many)
        fragments = [v.fragments for v in many]
        gaps = sum(v.gaps for v in many)
        per_viewer = (loaded - single) / (viewers - 1)
        print("relay CPU, %% of one core: no viewer %.2f (the test camera's encoder), 1 viewer %.2f, %d viewers %.2f"
              % (idle, single, viewers, loaded))
        print("%s (once per stream): %.2f %% of a core; each further viewer: %.3f %% of a core"
              % ("transcoding and muxing" if transcoded else "muxing", single - idle, per_viewer))
        print("fragments per viewer in %.0f s: min %d, max %d (25 a second); gaps in sequence numbers: %d"
              % (seconds, min(fragments), max(fragments), gaps))
        metrics = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % status_port).read().decode()
        dropped = [line for line in metrics.splitlines() if line.startswith("kavra_relay_web_fragments_dropped_total")]
        print(dropped[0] if dropped else "no drop counter")
        for viewer in many:
            viewer.sock.close()
        return 0 if gaps == 0 else 1
    finally:
        relay.terminate()
        relay.wait(10)


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    viewers = int(args[args.index("--viewers") + 1]) if "--viewers" in args else 200
    seconds = float(args[args.index("--seconds") + 1]) if "--seconds" in args else 10.0
    return run(args[0], viewers, seconds, "--h265-transcoded" in args)


if __name__ == "__main__":
    sys.exit(main())

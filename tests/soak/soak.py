#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fault runs of the whole system: the relay server (kavra-relay) and an
application on the SDK (kavra_soak_driver) as separate processes, with faults
injected between them. Each run is bounded in rounds and time, talks only to
loopback or to hosts in network namespaces it makes itself, and writes its
results as JSON for tests/soak/report.py.

    soak.py [--short] [--build DIR] [--out DIR] [--sanitizer] RUN...

RUN: restarts, stalls, netfaults, churn, relaychurn, security (or "all").
--short is the CI version of each run. --sanitizer: the build is an
ASan/LSan/UBSan build; the run then fails on any sanitizer report and does
not judge RSS (the sanitizer's quarantine holds freed memory on purpose).

Exit status 0 when every run passed; each check that failed is printed.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The user and a marker password: every output of every run is searched for it
# (the security run adds the key and the log files).
USER = "soak"
PASSWORD = "Pw-soak-MARKER-7f3a9c"
KEY = 0x5A17C0DE

# Resource margins: after a run, a process must be back at its start level
# within these. Descriptors and threads come back exactly; RSS may differ by
# allocator pools and decoder buffers that stay for reuse, up to this much.
RSS_MARGIN_KB = 24 * 1024
RSS_MARGIN_FRACTION = 0.15

# The SDK's heartbeat limit: a peer silent for 5 x its announced interval
# (the relay announces 1000 ms) is dead (docs/wire-format.md, "Heartbeat").
RELAY_HEARTBEAT_MS = 1000
HEARTBEAT_LIMIT_MS = 5 * RELAY_HEARTBEAT_MS
# Slack on the detection of a dead peer: the transport's clock ticks and the
# event's way to the application's thread.
DETECT_SLACK_MS = 1500

# The longest a run waits for a channel to play again after a fault.
RECOVER_TIMEOUT_S = 30

FPS = 25


def now_ms():
    return time.monotonic() * 1000.0


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def summary(values):
    if not values:
        return {"n": 0}
    return {"n": len(values), "p50": round(percentile(values, 50), 1), "p99": round(percentile(values, 99), 1),
            "max": round(max(values), 1)}


def proc_resources(pid):
    """RSS (KiB), descriptors, threads of a process."""
    rss = threads = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError):
        return None
    return {"rss_kb": rss, "fds": fds, "threads": threads}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Checks:
    """Collects the checks of one run: each with a name, a result and a text."""

    def __init__(self, run):
        self.run = run
        self.items = []

    def check(self, ok, name, detail=""):
        self.items.append({"name": name, "ok": bool(ok), "detail": detail})
        if not ok:
            print(f"  FAIL {self.run}: {name}: {detail}", flush=True)
        return ok

    def ok(self):
        return all(i["ok"] for i in self.items)


def compare_levels(checks, who, start, end, sanitizer, exact=("fds", "threads")):
    """The end level against the start level: descriptors and threads exactly,
    RSS within the margin (not judged in sanitizer builds)."""
    if start is None or end is None:
        checks.check(False, f"{who} levels", "not measured")
        return
    for k in exact:
        checks.check(end[k] <= start[k], f"{who} {k} back to start", f"start {start[k]}, end {end[k]}")
    if not sanitizer:
        margin = max(RSS_MARGIN_KB, int(start["rss_kb"] * RSS_MARGIN_FRACTION))
        checks.check(end["rss_kb"] <= start["rss_kb"] + margin, f"{who} RSS back to start",
                     f"start {start['rss_kb']} KiB, end {end['rss_kb']} KiB, margin {margin} KiB")


# ---- the relay ------------------------------------------------------------------

def source_toml(width, height, label, bitrate=0, gop=FPS, kind="test", path=None):
    if kind == "file":
        return f'kind = "file"\npath = "{path}"\nloop = true\n'
    text = f'kind = "test"\nwidth = {width}\nheight = {height}\nfps = {FPS}\ngop = {gop}\nlabel = "{label}"\n'
    if bitrate:
        text += f"bitrate = {bitrate}\n"
    return text


def relay_toml(password_hash, dvrs, limits=None):
    """dvrs: [(id, number, form, [(channel, main_toml, sub_toml or None)])]."""
    out = ["[server]", f"key = {KEY}", 'log_level = "info"', "threads = 2", "", "[limits]"]
    lim = {"login_failures": 1000, "max_pending_logins": 256}
    lim.update(limits or {})
    out += [f"{k} = {v}" for k, v in lim.items()]
    out += ["", "[[account]]", f'user = "{USER}"', f'password_hash = "{password_hash}"', 'dvrs = ["*"]']
    for dvr_id, number, form, channels in dvrs:
        out += ["", "[[dvr]]", f'id = "{dvr_id}"', f'form = "{form}"', f"number = {number}"]
        for ch, main, sub in channels:
            out += ["  [[dvr.channel]]", f"  number = {ch}", f'  caption = "{dvr_id}/{ch}"',
                    "    [dvr.channel.main]", main]
            if sub:
                out += ["    [dvr.channel.sub]", sub]
    return "\n".join(out) + "\n"


def soak_toml(password_hash, channels=4, limits=None):
    """Two DVRs (one of each list form) of test cameras: main 704x576, sub 352x288."""
    dvrs = []
    for d, (dvr_id, form) in enumerate([("SOAK-1", "encoder"), ("SOAK-2", "index")]):
        chans = []
        for c in range(1, channels // 2 + 1):
            chans.append((c, source_toml(704, 576, f"{dvr_id}/{c}"), source_toml(352, 288, f"{dvr_id}/{c} sub")))
        dvrs.append((dvr_id, d + 1, form, chans))
    return relay_toml(password_hash, dvrs, limits)


class Relay:
    """A kavra-relay process on a fixed port, so that it can be killed and
    started again where the SDK reconnects."""

    def __init__(self, build, work, toml, listen="127.0.0.1", netns=None):
        self.exe = os.path.join(build, "relay", "kavra-relay")
        self.work = work
        self.listen = listen
        self.netns = netns
        self.port = free_port() if netns is None else 9000
        self.config = os.path.join(work, "relay.toml")
        with open(self.config, "w") as f:
            f.write(toml)
        self.proc = None
        self.status_port = 0
        self.starts = 0
        self.log_path = os.path.join(work, "relay.log")
        self.exe_args = []

    def start(self, timeout=30):
        port_file = os.path.join(self.work, "relay.ports")
        if os.path.exists(port_file):
            os.unlink(port_file)
        cmd = [self.exe, "--config", self.config, "--listen", f"{self.listen}:{self.port}", "--port-file", port_file,
               "--status-listen", f"{self.listen}:0"] + self.exe_args
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        log = open(self.log_path, "a")
        self.proc = subprocess.Popen(cmd, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        self.starts += 1
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if os.path.exists(port_file):
                with open(port_file) as f:
                    lines = f.read().split()
                if len(lines) >= 2:
                    self.status_port = int(lines[1])
                    return now_ms()
            if self.proc.poll() is not None:
                raise RuntimeError(f"relay exited with {self.proc.returncode}; see {self.log_path}")
            time.sleep(0.001)
        raise RuntimeError("relay did not start")

    def signal(self, sig):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)

    def kill(self):
        self.signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        """SIGTERM: a clean stop (a sanitizer build reports its leaks here)."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def metrics(self):
        """The status endpoint's series as a dict (labels kept in the name)."""
        url = f"http://{self.listen}:{self.status_port}/metrics"
        try:
            if self.netns:
                text = subprocess.run(["ip", "netns", "exec", self.netns, "python3", "-c",
                                       f"import urllib.request;print(urllib.request.urlopen('{url}',timeout=3)"
                                       ".read().decode())"], capture_output=True, text=True, timeout=10).stdout
            else:
                text = urllib.request.urlopen(url, timeout=3).read().decode()
        except Exception:
            return {}
        out = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                try:
                    out[name] = float(value)
                except ValueError:
                    pass
        return out

    def wait_metric(self, name, pred, timeout=15):
        end = time.monotonic() + timeout
        value = None
        while time.monotonic() < end:
            value = self.metrics().get(name)
            if value is not None and pred(value):
                return value
            time.sleep(0.1)
        return value

    def resources(self):
        return proc_resources(self.proc.pid) if self.proc else None


# ---- the application ------------------------------------------------------------------

class Driver:
    """kavra_soak_driver with its output lines read as they come."""

    def __init__(self, build, work, args, name="driver", netns=None, prefix=None):
        self.exe = os.path.join(build, "tests", "soak", "kavra_soak_driver")
        cmd = [self.exe] + args
        if netns:
            cmd = ["ip", "netns", "exec", netns] + cmd
        if prefix:
            cmd = prefix + cmd
        self.err_path = os.path.join(work, f"{name}.err")
        self.out_path = os.path.join(work, f"{name}.out")
        err = open(self.err_path, "w")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, text=True,
                                     bufsize=1)
        err.close()
        self.lines = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with open(self.out_path, "w") as out:
            for line in self.proc.stdout:
                out.write(line)
                parts = line.split()
                with self.cv:
                    self.lines.append(parts)
                    self.cv.notify_all()

    def wait_for(self, pred, timeout):
        """Waits until pred(lines) is true; returns its last value."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                r = pred(self.lines)
                if r or time.monotonic() >= end:
                    return r
                self.cv.wait(timeout=max(0.0, min(0.2, end - time.monotonic())))

    def select(self, kind):
        with self.cv:
            return [p for p in self.lines if p and p[0] == kind]

    def last_res(self, phase="run"):
        r = [p for p in self.select("res") if p[5] == phase]
        if not r:
            return None
        p = r[-1]
        return {"rss_kb": int(p[2]), "fds": int(p[3]), "threads": int(p[4]), "t": float(p[1])}

    def finish(self, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        return self.proc.returncode

    def done(self):
        d = self.select("done")
        if not d:
            return {}
        return dict(kv.split("=", 1) for kv in d[-1][2:])


def resumed_after(lines, t, views):
    """The first frame of each view after time t (None where none came yet)."""
    first = {}
    t -= 2  # the driver's times are whole milliseconds
    for p in lines:
        if p[0] == "resume" and float(p[1]) > t:
            first.setdefault(int(p[2]), float(p[1]))
    return {v: first.get(v) for v in range(views)}


def check_event_order(checks, lines):
    """Per connection: 101 alternates 0 and 1, 102 comes only while up, and
    103 only after an accepted 102 of the same up period."""
    state = {}
    faults = []
    for p in lines:
        if p[0] != "ev":
            continue
        code, handle, value = int(p[2]), int(p[3]), int(p[4])
        s = state.setdefault(handle, {"up": False, "logged": False})
        if code == 101:
            if bool(value) == s["up"]:
                faults.append(f"{handle}: 101 {value} twice")
            s["up"] = bool(value)
            s["logged"] = False
        elif code == 102:
            if not s["up"]:
                faults.append(f"{handle}: 102 while down")
            s["logged"] = value == 1
        elif code == 103:
            if not s["logged"]:
                faults.append(f"{handle}: 103 before an accepted 102")
    checks.check(not faults, "101/102/103 in order", "; ".join(faults[:5]))


def check_no_double_play(checks, lines, quiet_windows):
    """A channel opened twice on the relay would bring its frames twice: in
    periods away from any fault, no view may get much more than its rate."""
    worst = 0
    for p in lines:
        if p[0] != "rate":
            continue
        t = float(p[1])
        if any(a <= t <= b for a, b in quiet_windows):
            continue
        worst = max(worst, int(p[3]))
    checks.check(worst <= FPS * 1.5, "no channel plays twice", f"most frames of a view in a second: {worst}")


def sanitizer_reports(paths):
    found = []
    for path in paths:
        if not os.path.isfile(path):
            continue
        with open(path, errors="replace") as f:
            text = f.read()
        for pat in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"):
            if pat in text:
                found.append(f"{os.path.basename(path)}: {pat}")
    return found


def marker_found(paths, markers):
    hits = []
    for path in paths:
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        for m in markers:
            if m in data:
                hits.append(f"{path}: {m!r}")
    return hits


# ---- the runs ----------------------------------------------------------------------

PLAY_LOGINS = [["--login", "257:0,258:0,513:1,514:1"], ["--login", "257:1,258:1,513:0,514:0"]]
VIEWS = 8


def start_play(ctx, relay, seconds, name="driver", extra=None, addr="127.0.0.1", netns=None):
    args = ["play", "--addr", addr, "--port", str(relay.port), "--user", USER, "--password", PASSWORD,
            "--key", str(KEY), "--seconds", str(seconds)]
    for login in PLAY_LOGINS:
        args += login
    args += extra or []
    return Driver(ctx.build, ctx.work, args, name=name, netns=netns)


def wait_all_playing(driver, t, timeout=RECOVER_TIMEOUT_S):
    res = driver.wait_for(lambda lines: all(v is not None for v in resumed_after(lines, t, VIEWS).values()) and
                          resumed_after(lines, t, VIEWS), timeout)
    return res or resumed_after(driver.select("resume"), t, VIEWS)


def run_restarts(ctx):
    checks = Checks("restarts")
    rounds = 5 if ctx.short else 100
    relay = Relay(ctx.build, ctx.work, soak_toml(ctx.hash))
    t_up = relay.start()
    driver = start_play(ctx, relay, seconds=3600)
    first = wait_all_playing(driver, 0)
    checks.check(all(v is not None for v in first.values()), "every channel plays at the start", str(first))
    time.sleep(3)
    sdk_start = driver.last_res()
    relay_start = relay.resources()
    recoveries = []
    kinds = {"mid-login": 0, "mid-frame": 0}
    quiet = [(0, t_up + 3000)]
    failed_rounds = 0
    playing = True
    rng = random.Random(ctx.seed)
    for r in range(rounds):
        # Kills while frames flow; and, a third of the time, the next kill
        # comes while the SDK reconnects and logs in (within 400 ms of the
        # relay's return, which is then not waited for).
        if playing:
            kind = "mid-frame"
            time.sleep(rng.uniform(0.05, 1.5))
        else:
            kind = "mid-login"
            time.sleep(max(0.0, (t_up + rng.uniform(0, 400) - now_ms()) / 1000.0))
        kinds[kind] += 1
        t_kill = now_ms()
        relay.kill()
        time.sleep(rng.uniform(0, 0.5))
        t_up = relay.start()
        quiet.append((t_kill, t_up + 3000))
        # The next round is a mid-login kill a third of the time: then this
        # return is not waited for.
        if r + 1 < rounds and rng.random() < 1 / 3:
            playing = False
            continue
        got = wait_all_playing(driver, t_kill)
        missing = [v for v, t in got.items() if t is None]
        if missing:
            failed_rounds += 1
            checks.check(False, f"round {r + 1}: every channel plays again", f"views without a frame: {missing}")
        # A frame may come before the script sees the port file (the relay
        # writes it once it listens): that counts as no time.
        recoveries += [max(0.0, t - t_up) for t in got.values() if t is not None]
        watched = relay.wait_metric("kavra_relay_channels_watched", lambda v: v == VIEWS, timeout=10)
        if watched != VIEWS:
            checks.check(False, f"round {r + 1}: the relay serves each channel once", f"channels watched {watched}")
        playing = True
    time.sleep(3)
    sdk_end = driver.last_res()
    relay_end = relay.resources()
    checks.check(failed_rounds == 0, "every round recovered", f"{failed_rounds} of {rounds} rounds failed")
    compare_levels(checks, "SDK process", sdk_start, sdk_end, ctx.sanitizer)
    compare_levels(checks, "relay", relay_start, relay_end, ctx.sanitizer)
    lines = driver.select("ev") + driver.select("rate")
    driver.finish()
    pre, post = driver.last_res("pre"), driver.last_res("post")
    compare_levels(checks, "SDK process after cleanup", pre, post, True)
    check_event_order(checks, driver.select("ev"))
    check_no_double_play(checks, lines, quiet)
    code = relay.stop()
    checks.check(code == 0, "the relay stops cleanly", f"exit {code}")
    return checks, {"faults": rounds, "survived": rounds - failed_rounds, "kinds": kinds,
                    "recovery_ms": summary(recoveries), "levels": {"sdk": [sdk_start, sdk_end],
                                                                   "relay": [relay_start, relay_end]},
                    "cleanup": [pre, post]}


def run_stalls(ctx):
    checks = Checks("stalls")
    durations = [2, 7] if ctx.short else [2, 10, 30]
    relay = Relay(ctx.build, ctx.work, soak_toml(ctx.hash))
    relay.start()
    driver = start_play(ctx, relay, seconds=3600)
    wait_all_playing(driver, 0)
    time.sleep(3)
    sdk_start = driver.last_res()
    results = []
    for d in durations:
        before = driver.last_res()
        t_stop = now_ms()
        relay.signal(signal.SIGSTOP)
        time.sleep(d)
        t_cont = now_ms()
        relay.signal(signal.SIGCONT)
        during = [p for p in driver.select("res") if p[5] == "run" and t_stop <= float(p[1]) <= t_cont]
        peak = max([int(p[2]) for p in during] or [before["rss_kb"]])
        lost = [float(p[1]) - t_stop for p in driver.select("ev")
                if p[2] == "101" and p[4] == "0" and t_stop <= float(p[1]) <= t_cont + 1000]
        got = wait_all_playing(driver, t_cont)
        rec = [t - t_cont for t in got.values() if t is not None]
        missing = [v for v, t in got.items() if t is None]
        checks.check(not missing, f"{d} s stall: every channel plays again", f"views without a frame: {missing}")
        if d * 1000 > HEARTBEAT_LIMIT_MS + DETECT_SLACK_MS:
            checks.check(len(lost) == 2, f"{d} s stall: both connections found dead", f"101 0 after {lost} ms")
            checks.check(all(HEARTBEAT_LIMIT_MS - 500 <= x <= HEARTBEAT_LIMIT_MS + DETECT_SLACK_MS for x in lost),
                         f"{d} s stall: found dead within the heartbeat limit", f"after {lost} ms")
        elif d * 1000 < HEARTBEAT_LIMIT_MS - 500:
            checks.check(not lost, f"{d} s stall: the connections hold", f"101 0 after {lost} ms")
        if not ctx.sanitizer:
            checks.check(peak <= before["rss_kb"] + RSS_MARGIN_KB, f"{d} s stall: SDK memory bounded meanwhile",
                         f"before {before['rss_kb']} KiB, peak {peak} KiB")
        watched = relay.wait_metric("kavra_relay_channels_watched", lambda v: v == VIEWS, timeout=15)
        checks.check(watched == VIEWS, f"{d} s stall: the relay serves each channel once",
                     f"channels watched {watched}")
        results.append({"stall_s": d, "detected_ms": [round(x) for x in lost], "recovery_ms": summary(rec),
                        "rss_before_kb": before["rss_kb"], "rss_peak_kb": peak})
        time.sleep(2)
    time.sleep(2)
    sdk_end = driver.last_res()
    compare_levels(checks, "SDK process", sdk_start, sdk_end, ctx.sanitizer)
    driver.finish()
    compare_levels(checks, "SDK process after cleanup", driver.last_res("pre"), driver.last_res("post"), True)
    check_event_order(checks, driver.select("ev"))
    code = relay.stop()
    checks.check(code == 0, "the relay stops cleanly", f"exit {code}")
    return checks, {"faults": len(durations), "survived": sum(1 for r in results if r["recovery_ms"]["n"] == VIEWS),
                    "stalls": results, "levels": {"sdk": [sdk_start, sdk_end]}}


def run_churn(ctx):
    checks = Checks("churn")
    rounds = 200 if ctx.short else 10000
    limit_s = 240 if ctx.short else 7200
    relay = Relay(ctx.build, ctx.work, soak_toml(ctx.hash, channels=2))
    relay.start()
    time.sleep(1)
    relay_start = relay.resources()
    args = ["churn", "--port", str(relay.port), "--user", USER, "--password", PASSWORD, "--key", str(KEY),
            "--rounds", str(rounds), "--channel", "257", "--slow-cb-ms", "50", "--slow-every", "10",
            "--seconds", str(limit_s),
            "--capture-dir", ctx.work]
    driver = Driver(ctx.build, ctx.work, args, name="churn")
    code = driver.proc.wait(timeout=limit_s + 120)
    driver.reader.join(timeout=5)
    done = driver.done()
    checks.check(code == 0 and done, "the churn run ends", f"exit {code}")
    n = int(done.get("rounds", 0))
    ok = int(done.get("ok", 0))
    checks.check(n == rounds, "every round ran", f"{n} of {rounds}")
    checks.check(ok == n, "every round logged in and played", str(done))
    compare_levels(checks, "SDK process (playing rounds)", driver.last_res("warm"), driver.last_res("end"),
                   ctx.sanitizer)
    compare_levels(checks, "SDK process after cleanup", driver.last_res("pre"), driver.last_res("post"), True)
    sessions = relay.wait_metric("kavra_relay_sessions", lambda v: v == 0)
    checks.check(sessions == 0, "the relay holds no session afterwards", f"sessions {sessions}")
    time.sleep(1)
    relay_end = relay.resources()
    compare_levels(checks, "relay", relay_start, relay_end, ctx.sanitizer)
    code = relay.stop()
    checks.check(code == 0, "the relay stops cleanly", f"exit {code}")
    return checks, {"faults": n, "survived": ok, "summary": done,
                    "levels": {"sdk": [driver.last_res("warm"), driver.last_res("end")],
                               "sdk_cleanup": [driver.last_res("pre"), driver.last_res("post")],
                               "relay": [relay_start, relay_end]}}


def run_relaychurn(ctx):
    checks = Checks("relaychurn")
    clients = 120 if ctx.short else 1000
    relay = Relay(ctx.build, ctx.work, soak_toml(ctx.hash, channels=2))
    relay.start()
    time.sleep(1)
    relay_start = relay.resources()
    before = relay.metrics()
    exe = os.path.join(ctx.build, "tests", "soak", "kavra_soak_relay_churn")
    t0 = time.monotonic()
    out = subprocess.run([exe, "--port", str(relay.port), "--clients", str(clients), "--parallel", "24", "--user",
                          USER, "--password", PASSWORD, "--channel", "257"], capture_output=True, text=True,
                         timeout=900)
    elapsed = time.monotonic() - t0
    with open(os.path.join(ctx.work, "relaychurn.out"), "w") as f:
        f.write(out.stdout + out.stderr)
    kinds = {}
    for line in out.stdout.splitlines():
        p = line.split()
        if p and p[0] == "churn":
            kinds[p[1]] = {"clients": int(p[2]), "ok": int(p[3])}
    ok = sum(k["ok"] for k in kinds.values())
    checks.check(out.returncode == 0, "every client did what it meant to", out.stdout.strip().replace("\n", "; "))
    sessions = relay.wait_metric("kavra_relay_sessions", lambda v: v == 0, timeout=30)
    checks.check(sessions == 0, "the relay holds no session afterwards", f"sessions {sessions}")
    watched = relay.metrics().get("kavra_relay_channels_watched")
    checks.check(watched == 0, "no channel is left watched", f"channels watched {watched}")
    after = relay.metrics()
    accepted = after.get("kavra_relay_sessions_accepted_total", 0) - before.get("kavra_relay_sessions_accepted_total", 0)
    checks.check(accepted >= clients, "the relay accepted every client", f"accepted {accepted}")
    time.sleep(1)
    relay_end = relay.resources()
    compare_levels(checks, "relay", relay_start, relay_end, ctx.sanitizer)
    code = relay.stop()
    checks.check(code == 0, "the relay stops cleanly", f"exit {code}")
    return checks, {"faults": clients, "survived": ok, "kinds": kinds, "seconds": round(elapsed, 1),
                    "levels": {"relay": [relay_start, relay_end]}}



# ---- network faults ------------------------------------------------------------------

class Net:
    """Three namespaces of this run: the application's (client), the relay's,
    and between them a middle one where the link passes through a vde hub and
    wirefilter (for delay: this kernel has no netem). Loss and partitions are
    nftables rules in the relay's namespace. Everything goes in close()."""

    CLIENT_ADDR = "10.214.0.1"
    RELAY_ADDR = "10.214.0.2"

    def __init__(self, work):
        tag = f"kvsoak{os.getpid()}"
        self.client, self.relay, self.middle = f"{tag}c", f"{tag}r", f"{tag}m"
        self.work = work
        self.vde_dir = os.path.join(work, "vde")
        self.wire = None
        self.vde_pid = None
        try:
            self._build(work)
        except Exception:
            self.close()
            raise

    def _build(self, work):
        for ns in (self.client, self.relay, self.middle):
            self._run("ip", "netns", "add", ns)
            self._ns(ns, "ip", "link", "set", "lo", "up")
        # client c0 <-> mc (middle), relay r0 <-> mr (middle)
        self._run("ip", "link", "add", "c0", "netns", self.client, "type", "veth", "peer", "name", "mc", "netns",
                  self.middle)
        self._run("ip", "link", "add", "r0", "netns", self.relay, "type", "veth", "peer", "name", "mr", "netns",
                  self.middle)
        self._ns(self.client, "ip", "addr", "add", f"{self.CLIENT_ADDR}/24", "dev", "c0")
        self._ns(self.relay, "ip", "addr", "add", f"{self.RELAY_ADDR}/24", "dev", "r0")
        # Static neighbours: no ARP through the filter.
        m = self.middle
        for br, port, tap in (("brc", "mc", "tapb"), ("brr", "mr", "tapa")):
            self._ns(m, "ip", "link", "add", br, "type", "bridge")
            self._ns(m, "ip", "tuntap", "add", tap, "mode", "tap")
            self._ns(m, "ip", "link", "set", port, "master", br)
            self._ns(m, "ip", "link", "set", tap, "master", br)
            for dev in (br, port, tap):
                self._ns(m, "ip", "link", "set", dev, "up")
        self._ns(self.client, "ip", "link", "set", "c0", "up")
        self._ns(self.relay, "ip", "link", "set", "r0", "up")
        self._ns(m, "vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock", self.vde_dir, "--pidfile",
                 os.path.join(work, "vde.pid"))
        # The daemon writes its pid file after it has detached: wait for it
        # (a few seconds at most) rather than read it before it exists.
        pidfile = os.path.join(work, "vde.pid")
        deadline = time.monotonic() + 5.0
        text = ""
        while time.monotonic() < deadline:
            try:
                with open(pidfile) as f:
                    text = f.read().strip()
            except FileNotFoundError:
                text = ""
            if text:
                break
            time.sleep(0.02)
        if not text:
            raise RuntimeError("vde_switch wrote no pid file within 5 s")
        self.vde_pid = int(text)
        self.set_delay(0)
        self._wait_link()

    def _run(self, *cmd):
        subprocess.run(cmd, check=True, capture_output=True, timeout=30)

    def _ns(self, ns, *cmd):
        self._run("ip", "netns", "exec", ns, *cmd)

    def _wait_link(self):
        """Until a connection attempt from the client's side is answered (a
        refusal: nothing listens yet)."""
        probe = ("import socket,sys\ns=socket.socket();s.settimeout(1)\n"
                 f"try: s.connect(('{self.RELAY_ADDR}',9))\n"
                 "except ConnectionRefusedError: sys.exit(0)\nexcept OSError: sys.exit(1)\n")
        end = time.monotonic() + 20
        while time.monotonic() < end:
            r = subprocess.run(["ip", "netns", "exec", self.client, "python3", "-c", probe], capture_output=True,
                               timeout=10)
            if r.returncode == 0:
                return
            time.sleep(0.2)
        raise RuntimeError("the link through the filter does not carry traffic")

    def set_delay(self, ms):
        """(Re)starts wirefilter between the hub and the other tap with this
        delay each way."""
        if self.wire:
            os.killpg(self.wire.pid, signal.SIGKILL)
            self.wire.wait()
        log = open(os.path.join(self.work, "wirefilter.log"), "a")
        self.wire = subprocess.Popen(["ip", "netns", "exec", self.middle, "sh", "-c",
                                      f"sleep infinity | exec wirefilter -v {self.vde_dir}:tap://tapb -d {ms}"],
                                     stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()

    def nft(self, rule):
        """rule: None (no filter), "loss N" or "partition"."""
        subprocess.run(["ip", "netns", "exec", self.relay, "nft", "delete", "table", "inet", "soak"],
                       capture_output=True, timeout=10)
        if rule is None:
            return
        match = "drop" if rule == "partition" else f"numgen random mod 100 < {int(rule.split()[1])} drop"
        script = ("table inet soak {\n"
                  f" chain in {{ type filter hook input priority 0; {match}; }}\n"
                  f" chain out {{ type filter hook output priority 0; {match}; }}\n"
                  "}\n")
        subprocess.run(["ip", "netns", "exec", self.relay, "nft", "-f", "-"], input=script.encode(), check=True,
                       capture_output=True, timeout=10)

    def close(self):
        if self.wire:
            try:
                os.killpg(self.wire.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.wire.wait()
        if self.vde_pid:
            try:
                os.kill(self.vde_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for ns in (self.client, self.relay, self.middle):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=30)


def run_netfaults(ctx):
    checks = Checks("netfaults")
    hold = 8 if ctx.short else 30
    faults = [("partition", None, 10)] if ctx.short else [("loss 5%", "loss 5", hold), ("delay 200 ms", 200, hold),
                                                          ("partition", None, 10)]
    net = Net(ctx.work)
    try:
        relay = Relay(ctx.build, ctx.work, soak_toml(ctx.hash), listen=Net.RELAY_ADDR, netns=net.relay)
        relay.start()
        driver = start_play(ctx, relay, seconds=3600, addr=Net.RELAY_ADDR, netns=net.client)
        first = wait_all_playing(driver, 0)
        checks.check(all(v is not None for v in first.values()), "every channel plays at the start", str(first))
        time.sleep(3)
        sdk_start, relay_start = driver.last_res(), relay.resources()
        detail = []
        for name, arg, seconds in faults:
            t0 = now_ms()
            if name.startswith("delay"):
                net.set_delay(arg)
            elif name == "partition":
                net.nft("partition")
            else:
                net.nft(arg)
            time.sleep(seconds)
            t1 = now_ms()
            if name.startswith("delay"):
                net.set_delay(0)
            else:
                net.nft(None)
            lost = [p for p in driver.select("ev") if p[2] == "101" and p[4] == "0" and t0 <= float(p[1]) <= t1 + 500]
            during = [int(p[3]) for p in driver.select("rate") if t0 + 2000 <= float(p[1]) <= t1]
            if name == "partition":
                checks.check(len(lost) == 2, "partition: both connections found dead", f"{len(lost)} lost")
                got = wait_all_playing(driver, t1)
            else:
                # Loss and delay slow the stream down, but it goes on: no
                # connection is lost and frames keep coming.
                checks.check(not lost, f"{name}: the connections hold", f"{len(lost)} lost")
                checks.check(during and min(during) > 0, f"{name}: every channel keeps playing",
                             f"frames per view and second: min {min(during) if during else None}")
                time.sleep(3)
                # No outage to come back from: every view has frames in the
                # seconds after the fault.
                after = {int(p[2]) for p in driver.select("rate") if float(p[1]) > t1 + 1000 and int(p[3]) > 0}
                got = {v: (t1 if v in after else None) for v in range(VIEWS)}
            missing = [v for v, t in got.items() if t is None]
            checks.check(not missing, f"{name}: every channel plays afterwards", f"views without a frame: {missing}")
            rec = [max(0.0, t - t1) for t in got.values() if t is not None and t > t1 - 2] if name == "partition" else []
            detail.append({"fault": name, "seconds": seconds, "lost": len(lost), "recovery_ms": summary(rec),
                           "rate_min": min(during) if during else None})
            watched = relay.wait_metric("kavra_relay_channels_watched", lambda v: v == VIEWS, timeout=20)
            checks.check(watched == VIEWS, f"{name}: the relay serves each channel once", f"watched {watched}")
            time.sleep(2)
        time.sleep(2)
        sdk_end, relay_end = driver.last_res(), relay.resources()
        compare_levels(checks, "SDK process", sdk_start, sdk_end, ctx.sanitizer)
        compare_levels(checks, "relay", relay_start, relay_end, ctx.sanitizer)
        driver.finish()
        compare_levels(checks, "SDK process after cleanup", driver.last_res("pre"), driver.last_res("post"), True)
        check_event_order(checks, driver.select("ev"))
        code = relay.stop()
        checks.check(code == 0, "the relay stops cleanly", f"exit {code}")
    finally:
        net.close()
    return checks, {"faults": len(faults), "survived": sum(1 for d in detail if d["recovery_ms"].get("n") == VIEWS
                                                           or d["fault"] != "partition"),
                    "faults_detail": detail, "levels": {"sdk": [sdk_start, sdk_end], "relay": [relay_start, relay_end]}}



# ---- security ------------------------------------------------------------------------

# The private mount namespace of the security run's application: the SDK's
# fixed log directory (/var/log/Ormo/) and the system log socket (/dev/log,
# where the debugger output goes) are bound to the run's own folder, so that
# every line the SDK writes is read and nothing lands on the machine.
SANDBOX = r"""set -e
w="$1"; shift
mount --bind "$w/varlog" /var/log
for n in null zero random urandom full tty; do
  [ -e "/dev/$n" ] && touch "$w/dev/$n" && mount --bind "/dev/$n" "$w/dev/$n"
done
mkdir -p "$w/dev/shm" && mount --bind /dev/shm "$w/dev/shm"
mount --rbind "$w/dev" /dev
exec "$@"
"""


def run_security(ctx):
    checks = Checks("security")
    box = os.path.join(ctx.work, "box")
    os.makedirs(os.path.join(box, "varlog", "Ormo"))
    os.makedirs(os.path.join(box, "dev"))
    syslog_path = os.path.join(box, "dev", "log")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(syslog_path)
    sock.settimeout(0.2)
    debugger_lines = []
    stop = threading.Event()

    def collect():
        while not stop.is_set():
            try:
                debugger_lines.append(sock.recv(65536))
            except socket.timeout:
                pass

    collector = threading.Thread(target=collect, daemon=True)
    collector.start()
    script = os.path.join(ctx.work, "sandbox.sh")
    with open(script, "w") as f:
        f.write(SANDBOX)
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", script, box]
    relay = Relay(ctx.build, ctx.work, soak_toml(ctx.hash))
    # The relay at its most talkative level.
    relay.exe_args = ["--log-level", "debug"]
    relay.start()
    try:
        # A login with the marker password and the right key: it plays, and
        # everything it wrote is searched afterwards.
        args = ["play", "--port", str(relay.port), "--user", USER, "--password", PASSWORD, "--key", str(KEY),
                "--seconds", "6", "--login", "257:0,513:1"]
        good = Driver(ctx.build, ctx.work, args, name="marker", prefix=prefix)
        good.proc.wait(timeout=60)
        good.reader.join(timeout=5)
        plays = [p for p in good.select("resume")]
        checks.check(len({p[2] for p in plays}) == 2, "the marker login plays", f"{len(plays)} first frames")
        # The same with a key this relay does not have: its answer to the
        # challenge is wrong, and the SDK must refuse it.
        args = ["play", "--port", str(relay.port), "--user", USER, "--password", PASSWORD, "--key", str(KEY ^ 0x1111),
                "--seconds", "4", "--login", "257:0"]
        bad = Driver(ctx.build, ctx.work, args, name="wrongkey", prefix=prefix)
        bad.proc.wait(timeout=60)
        bad.reader.join(timeout=5)
        logins = [int(p[4]) for p in bad.select("ev") if p[2] == "102"]
        opens = [p for p in bad.select("ev") if p[2] == "103"]
        checks.check(logins and all(v == 0 for v in logins) and not opens and not bad.select("play"),
                     "a relay that answers the challenge wrongly is refused", f"102 values {logins}, 103 {len(opens)}")
        with open(os.path.join(ctx.work, "metrics.txt"), "w") as f:
            f.write("\n".join(f"{k} {v}" for k, v in relay.metrics().items()))
    finally:
        relay.stop()
        stop.set()
        collector.join(timeout=2)
        sock.close()
    with open(os.path.join(ctx.work, "debugger.txt"), "wb") as f:
        f.write(b"\n".join(debugger_lines))
    work_log = os.path.join(box, "varlog", "Ormo", "kavrasdk_wk.log")
    checks.check(os.path.exists(work_log) and os.path.getsize(work_log) > 0, "the SDK's work log was written",
                 work_log)
    outputs = []
    for dirpath, _, files in os.walk(ctx.work):
        for name in files:
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not path.endswith((".toml", ".sh")) and "/dev/" not in path:
                outputs.append(path)
    outputs.append(os.path.join(box, "varlog", "Ormo", "kavrasdk_err.log"))
    markers = [PASSWORD.encode(), f"{KEY:08X}".encode(), f"{KEY:08x}".encode(), str(KEY).encode()]
    hits = marker_found(outputs, markers)
    checks.check(not hits, "no password and no key in the SDK's logs, its debugger lines, the relay's log, "
                           "the status endpoint or any standard output", "; ".join(hits))
    return checks, {"faults": 2, "survived": 2 if checks.ok() else 0,
                    "outputs": sorted(os.path.relpath(p, ctx.work) for p in outputs if os.path.exists(p)),
                    "debugger_lines": len(debugger_lines),
                    "work_log_bytes": os.path.getsize(work_log) if os.path.exists(work_log) else 0}


RUNS = {"restarts": run_restarts, "stalls": run_stalls, "netfaults": run_netfaults, "churn": run_churn,
        "relaychurn": run_relaychurn, "security": run_security}


# Runs that make network or mount namespaces.
NEEDS_ROOT = {"netfaults", "security"}


class Context:
    pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("runs", nargs="+")
    ap.add_argument("--short", action="store_true")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "soak"))
    ap.add_argument("--sanitizer", action="store_true")
    ap.add_argument("--seed", type=int, default=14)
    ap.add_argument("--keep", action="store_true", help="keep the outputs of passed runs too")
    a = ap.parse_args()
    names = list(RUNS) if a.runs == ["all"] else a.runs
    for n in names:
        if n not in RUNS:
            ap.error(f"no run {n}")
    build = os.path.abspath(a.build)
    os.makedirs(a.out, exist_ok=True)
    hash_ = subprocess.run([os.path.join(build, "relay", "kavra-relay"), "hash-password", "--cost", "minimal"],
                           input=PASSWORD + "\n", capture_output=True, text=True, check=True).stdout.strip()
    failed = []
    for n in names:
        ctx = Context()
        ctx.short, ctx.build, ctx.sanitizer, ctx.seed, ctx.hash = a.short, build, a.sanitizer, a.seed, hash_
        ctx.work = tempfile.mkdtemp(prefix=f"soak-{n}-", dir=a.out)
        print(f"== {n}{' (short)' if a.short else ''}{' (sanitizer build)' if a.sanitizer else ''}", flush=True)
        t0 = time.monotonic()
        if n in NEEDS_ROOT and os.geteuid() != 0:
            # As the namespace tests elsewhere: said, not failed.
            print(f"   {n}: skipped: network and mount namespaces need root", flush=True)
            continue
        try:
            checks, result = RUNS[n](ctx)
        except Exception as e:  # a run that breaks is a failed run, with its reason
            checks, result = Checks(n), {}
            checks.check(False, "the run completes", repr(e))
        outputs = [os.path.join(ctx.work, f) for f in os.listdir(ctx.work)]
        reports = sanitizer_reports(outputs)
        checks.check(not reports, "no sanitizer report", "; ".join(reports))
        hits = marker_found(outputs, [PASSWORD.encode()])
        checks.check(not hits, "the password appears in no output", "; ".join(hits))
        result.update({"run": n, "short": a.short, "sanitizer": a.sanitizer, "seconds": round(time.monotonic() - t0, 1),
                       "checks": checks.items, "passed": checks.ok()})
        suffix = ("-short" if a.short else "") + ("-asan" if a.sanitizer else "")
        with open(os.path.join(a.out, f"{n}{suffix}.json"), "w") as f:
            json.dump(result, f, indent=1)
        print(f"   {n}: {'passed' if checks.ok() else 'FAILED'} ({len(checks.items)} checks, "
              f"{result['seconds']} s)", flush=True)
        if checks.ok() and not a.keep:
            shutil.rmtree(ctx.work, ignore_errors=True)
        else:
            failed.append(n)
            print(f"   outputs kept in {ctx.work}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

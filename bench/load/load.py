#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The load run: one SDK process (kavra_load_driver) plays N channels from one
relay for a fixed time, headless; then, in the same run, N ffmpeg processes
decode the same stream at its own pace with the same thread count (the
floor). Writes the table as JSON for tests/soak/report.py.

    load.py [--build DIR] [--out FILE] [--seconds S] [--cases CASES] [--cores LIST] [--default-queue]
            [--transports plain,tls]

--transports: each case over these, back to back (default plain): tls makes
the SDK connect over TLS (KAVRA_SetTls) to the relay's TLS listener, with
certificates made here by tests/support/make-tls-certs.sh; the floor is
measured once per case.

--default-queue runs the relay with its default client queue (4 MiB, 2048
packets) instead of one that holds everything, as an operator's relay does:
the first-picture figures (all channels opened back to back on the one
login, as a wall does) are then those of a real site.

The relay's channels are `file` sources of one stream made here with ffmpeg
(D1 at 2 Mbit/s, 1080p at 6 Mbit/s; 25 frames/s, a key frame every 2 s, no
B-frames): the relay only reads and copies, so its cost is small and stays
off the SDK's cores when the SDK runs on fewer (taskset). Traffic stays on
loopback; every phase is bounded in time.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "soak"))
import soak  # noqa: E402

STREAMS = {
    "D1 2 Mbit/s": {"size": "704x576", "bitrate": "2M", "file": "d1.mp4"},
    "1080p 6 Mbit/s": {"size": "1920x1080", "bitrate": "6M", "file": "1080p.mp4"},
}
CASES = [("D1 2 Mbit/s", 16), ("D1 2 Mbit/s", 64), ("D1 2 Mbit/s", 128), ("1080p 6 Mbit/s", 4),
         ("1080p 6 Mbit/s", 16)]
# On fewer cores, more D1 counts between 64 and 128, to find how many fit.
CASES_FEW_CORES = [("D1 2 Mbit/s", 80), ("D1 2 Mbit/s", 96)]
# A channel fits when nothing was dropped and its pictures' p99 latency is below this.
FIT_P99_MS = 50


def make_stream(work, profile):
    path = os.path.join(work, profile["file"])
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc2=size={profile['size']}:rate=25", "-t", "20", "-c:v", "libx264", "-preset", "veryfast",
                        "-tune", "zerolatency", "-bf", "0", "-g", "50", "-b:v", profile["bitrate"], "-maxrate",
                        profile["bitrate"], "-bufsize", profile["bitrate"], "-pix_fmt", "yuv420p", path], check=True,
                       timeout=600)
    return path


def relay_config(hash_, path, n, default_queue=False, certs=None):
    dvrs = []
    per_dvr = 200
    for d in range((n + per_dvr - 1) // per_dvr):
        chans = [(c, soak.source_toml(0, 0, "", kind="file", path=path), None)
                 for c in range(1, min(per_dvr, n - d * per_dvr) + 1)]
        dvrs.append((f"LOAD-{d + 1}", d + 1, "encoder", chans))
    limits = {"max_sessions": 64}
    if not default_queue:
        limits.update({"client_queue_bytes": 64 * 1024 * 1024, "client_queue_packets": 100000})
    toml = soak.relay_toml(hash_, dvrs, limits)
    if certs:
        toml += (f'\n[tls]\nlisten = "127.0.0.1:0"\ncert = "{os.path.join(certs, "chain.pem")}"\n'
                 f'key = "{os.path.join(certs, "server.key")}"\n')
    return toml


def make_certs(work):
    certs = os.path.join(work, "certs")
    subprocess.run(["sh", os.path.join(ROOT, "tests", "support", "make-tls-certs.sh"), certs], check=True, timeout=120)
    return certs


def proc_cpu(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError):
        return None


def relay_drops(metrics):
    return int(sum(v for k, v in metrics.items() if k.startswith("kavra_relay_frames_dropped_total")))


def run_sdk(args, build, work, hash_, path, n, cores, certs=None):
    relay = soak.Relay(build, work, relay_config(hash_, path, n, args.default_queue, certs))
    relay.start()
    port = relay.port
    if certs:
        with open(os.path.join(work, "relay.ports")) as f:
            port = int(f.read().split()[3])
    time.sleep(2)
    channels = ",".join(str((d + 1) << 8 | c) for d in range((n + 199) // 200)
                        for c in range(1, min(200, n - d * 200) + 1))
    cmd = [os.path.join(build, "bench", "load", "kavra_load_driver"), "--port", str(port), "--user", soak.USER,
           "--password", soak.PASSWORD, "--key", str(soak.KEY), "--channels", channels, "--seconds",
           str(args.seconds), "--warmup", str(args.warmup)]
    if certs:
        cmd += ["--tls", os.path.join(certs, "ca.pem")]
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    before = relay.metrics()
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.seconds + args.warmup + 120)
    after = relay.metrics()
    relay.stop()
    line = next((x for x in out.stdout.splitlines() if x.startswith("load ")), None)
    if line is None:
        raise RuntimeError(f"load driver: {out.returncode} {out.stderr[-500:]}")
    r = {}
    for kv in line.split()[1:]:
        k, v = kv.split("=")
        r[k] = float(v)
    r["relay_dropped"] = relay_drops(after) - relay_drops(before)
    return r


def run_ffmpeg(args, path, n, cores):
    """N ffmpeg processes decoding the stream at its pace, one thread each;
    CPU per process over the same time as the SDK's measurement."""
    cmd = ["ffmpeg", "-loglevel", "error", "-nostdin", "-threads", "1", "-re", "-stream_loop", "-1", "-i", path,
           "-an", "-t", str(args.seconds + args.warmup + 5), "-f", "null", "-"]
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    procs = [subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(n)]
    time.sleep(args.warmup)
    start = [proc_cpu(p.pid) or 0 for p in procs]
    t0 = time.monotonic()
    time.sleep(args.seconds)
    end = [proc_cpu(p.pid) or 0 for p in procs]
    elapsed = time.monotonic() - t0
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
    return sum(e - s for s, e in zip(start, end)) / elapsed / n


NOTE = ("Each case: {seconds:.0f} s measured after {warmup:.0f} s of warm-up. CPU in % of one core per "
        "channel, split by thread: the transport's I/O threads (which also run the SDK's packet path and the "
        "player's input copy) / the player's decoder threads / the rest (the application's thread with the "
        "SDK's events). Shown: channels with a decoded picture by the end of the warm-up; first picture: p50 / "
        "max ms from the back-to-back KAVRA_RealPlay calls to each channel's first picture. RSS per channel: the process's growth from before KAVRA_Init to the end, divided by N. "
        "Dropped: frames that reached the raw-data callback but no picture (player: the backlog bound, gaps) / "
        "frames the relay dropped for the client. Latency in ms from the frame's due time at the relay "
        "(its steady-clock timestamp) to the raw-data callback and to the decoded picture. 'No drops' means: "
        "no frame dropped (up to 2 per channel in flight at the end), every frame delivered, and picture p99 "
        "under {fit} ms. ffmpeg: one process per channel, `-threads 1 -re`, the same file, measured "
        "over the same time, in the same run right after the SDK's phase (not at the same time, so that "
        "neither takes the other's cores). The player's backlog bound (300 ms) counts from a frame's arrival at "
        "the player: where the cores are short, the transport's threads are late too, and the picture's "
        "latency is the raw-data callback's plus at most the bound and one picture's decoding. Transport: plain, or "
        "TLS (the SDK's every connection over TLS 1.3 to the relay's TLS listener, verified).")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "soak", "load.json"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--cases", default="", help="e.g. 'D1 2 Mbit/s:16,1080p 6 Mbit/s:4' (default: the full table)")
    ap.add_argument("--cores", default="all,0-1", help="'all' and/or taskset lists, comma-free: all,0-1")
    ap.add_argument("--default-queue", action="store_true", help="the relay's default client queue")
    ap.add_argument("--transports", default="plain", help="plain and/or tls, e.g. plain,tls")
    a = ap.parse_args()
    transports = a.transports.split(",")
    if not transports or any(t not in ("plain", "tls") for t in transports):
        ap.error("--transports: plain and/or tls")
    build = os.path.abspath(a.build)
    cases = CASES
    if a.cases:
        cases = [(c.rsplit(":", 1)[0], int(c.rsplit(":", 1)[1])) for c in a.cases.split(",")]
    os.makedirs(os.path.dirname(a.out), exist_ok=True)
    work = tempfile.mkdtemp(prefix="load-", dir=os.path.dirname(a.out))
    media = os.path.abspath(os.path.join(os.path.dirname(a.out), "load-media"))
    os.makedirs(media, exist_ok=True)
    hash_ = subprocess.run([os.path.join(build, "relay", "kavra-relay"), "hash-password", "--cost", "minimal"],
                           input=soak.PASSWORD + "\n", capture_output=True, text=True, check=True).stdout.strip()
    rows = []
    certs = None
    for core_set in a.cores.split(","):
        cores = None if core_set == "all" else core_set
        ncores = os.cpu_count() if cores is None else len(os.sched_getaffinity(0) & set(
            range(int(core_set.split("-")[0]), int(core_set.split("-")[-1]) + 1)))
        for name, n in cases + (CASES_FEW_CORES if cores and not a.cases else []):
            path = make_stream(media, STREAMS[name])
            results = []
            for transport in transports:
                print(f"== {name} x {n} on {ncores} cores, {transport}", flush=True)
                certs = (certs or make_certs(work)) if transport == "tls" else None
                results.append((transport, run_sdk(a, build, work, hash_, path, n, cores, certs)))
            ff = run_ffmpeg(a, path, n, cores)
            for transport, r in results:
                rows.append(make_row(name, ncores, n, transport, r, ff))
            if len(results) == 2:
                cpus = [sum(r[k] for k in ("cpu_transport", "cpu_player", "cpu_rest")) for _, r in results]
                print(f"   {results[1][0]} / {results[0][0]} CPU: {cpus[1] / cpus[0]:.3f}", flush=True)
    note = NOTE.format(seconds=a.seconds, warmup=a.warmup, fit=FIT_P99_MS)
    with open(a.out, "w") as f:
        json.dump({"rows": rows, "note": note}, f, indent=1)
    print(f"wrote {a.out}")


def make_row(name, ncores, n, transport, r, ff):
    cpu = r["cpu_transport"] + r["cpu_player"] + r["cpu_rest"]
    expected = 25 * n * r["seconds"]
    player_dropped = max(0, int(r["raw_frames"] - r["pictures"]))
    fit = (player_dropped <= n * 2 and r["relay_dropped"] == 0 and r["raw_frames"] >= expected * 0.98 and
           0 <= r["pic_p99_ms"] < FIT_P99_MS)
    row = {"case": name, "cores": ncores, "channels": n, "transport": transport, "fit": "yes" if fit else "no",
           "cpu_per_ch": f"{cpu * 100:.2f}", "ffmpeg_cpu_per_ch": f"{ff * 100:.2f}",
           "ratio": f"{cpu / ff:.2f}" if ff > 0 else "-",
           "split": f"{r['cpu_transport'] * 100:.2f} / {r['cpu_player'] * 100:.2f} / {r['cpu_rest'] * 100:.2f}",
           "rss_per_ch_mib": f"{(r['rss_end_kb'] - r['rss_start_kb']) / n / 1024:.1f}",
           "dropped": f"{player_dropped} / {int(r['relay_dropped'])}",
           "raw_p50": f"{r['raw_p50_ms']:.1f}", "raw_p99": f"{r['raw_p99_ms']:.1f}",
           "pic_p50": f"{r['pic_p50_ms']:.1f}", "pic_p99": f"{r['pic_p99_ms']:.1f}",
           "shown": f"{int(r['channels_shown'])} / {n}",
           "first_pic": f"{r['first_pic_p50_ms']:.0f} / {r['first_pic_max_ms']:.0f}",
           "raw": r}
    print("   " + ", ".join(f"{k} {v}" for k, v in row.items() if k != "raw"), flush=True)
    return row


if __name__ == "__main__":
    main()

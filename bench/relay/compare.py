#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""CPU per delivered stream: kavra-relay beside nginx with its RTMP module.

One D1 2 Mbit/s file (H.264, 25 frames/s, a key frame every 2 s, made here
with the ffmpeg tool), nothing encoded: kavra-relay reads it with its file
source; nginx (libnginx-mod-rtmp, one worker) gets it from an ffmpeg that
publishes it (`-re -c copy`). Light clients of both (relay_light_clients:
a few threads that read and discard) watch it at each client count, one
server at a time, and the servers' CPU is read from /proc
(/proc/PID/task/*/schedstat, nanoseconds) over the clients' window.

    compare.py [--build DIR] [--clients 1,16,64,256,1024] [--seconds S]
               [--warmup S] [--threads N] [--out FILE]

Needs nginx, libnginx-mod-rtmp and ffmpeg (Debian packages). Everything
listens on 127.0.0.1 on ports the kernel picks; every process is stopped at
the end. The table goes to standard output (docs/benchmarks.md).
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
USER, PASSWORD = "bench", "bench"
BITRATE = 2_000_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_ns(pid):
    """CPU time of every thread of a process, in nanoseconds."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    except OSError:
        return None
    return total


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def make_file(work):
    path = os.path.join(work, "d1.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=704x576:rate=25", "-t", "20", "-c:v", "libx264", "-preset", "veryfast",
                    "-tune", "zerolatency", "-bf", "0", "-g", "50", "-b:v", "2M", "-maxrate", "2M", "-bufsize", "2M",
                    "-pix_fmt", "yuv420p", path], check=True, timeout=600)
    return path


def start_relay(build, work, media, threads):
    exe = os.path.join(build, "relay", "kavra-relay")
    hash_ = subprocess.run([exe, "hash-password", "--cost", "minimal"], input=PASSWORD + "\n", capture_output=True,
                           text=True, check=True, timeout=60).stdout.strip()
    conf = os.path.join(work, "relay.toml")
    with open(conf, "w") as f:
        f.write(f"""[server]
role = "login"
log_level = "warn"
threads = {threads}
[limits]
max_sessions = 4096
max_pending_logins = 4096
[[account]]
user = "{USER}"
password_hash = "{hash_}"
dvrs = ["*"]
[[dvr]]
id = "BENCH"
number = 1
[[dvr.channel]]
number = 1
caption = "D1"
[dvr.channel.main]
kind = "file"
path = "{media}"
""")
    port = free_port()
    log = open(os.path.join(work, "relay.log"), "w")
    proc = subprocess.Popen([exe, "--config", conf, "--listen", f"127.0.0.1:{port}", "--status-listen", "off"],
                            stdout=log, stderr=log)
    if not wait_port(port):
        raise RuntimeError("kavra-relay did not listen")
    return proc, port


def start_nginx(work, media):
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""load_module {RTMP_MODULE};
daemon off;
master_process on;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 8192; }}
rtmp {{
    server {{
        listen 127.0.0.1:{port};
        chunk_size 4096;
        ping 0;
        application live {{ live on; }}
    }}
}}
""")
    log = open(os.path.join(work, "nginx.log"), "w")
    master = subprocess.Popen(["nginx", "-p", work, "-e", f"{work}/nginx-error.log", "-c", conf], stdout=log,
                              stderr=log)
    if not wait_port(port):
        raise RuntimeError("nginx did not listen")
    workers = children(master.pid)
    if len(workers) != 1:
        raise RuntimeError(f"nginx: {len(workers)} workers")
    publisher = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", media,
                                  "-c", "copy", "-f", "flv", f"rtmp://127.0.0.1:{port}/live/s"],
                                 stdout=subprocess.DEVNULL, stderr=log)
    return master, workers[0], publisher, port


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def measure(build, kind, port, clients, warmup, seconds, pids):
    exe = os.path.join(build, "bench", "relay", "relay_light_clients")
    args = [exe, kind, str(port), str(clients), str(warmup), str(seconds)]
    args += [USER, PASSWORD, str(1 << 8 | 1)] if kind == "kavra" else ["live", "s"]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    start = end = None
    result = {}
    for line in proc.stdout:
        if line.startswith("START"):
            start = {name: cpu_ns(pid) for name, pid in pids.items()}
        elif line.startswith("END"):
            end = {name: cpu_ns(pid) for name, pid in pids.items()}
            result = dict(kv.split("=") for kv in line.split()[1:])
    proc.wait(timeout=60)
    if start is None or end is None:
        raise RuntimeError(f"{kind} clients: exit {proc.returncode}")
    elapsed = float(result["seconds"])
    out = {"delivered": int(result["bytes"]) * 8 / (BITRATE * clients * elapsed)}
    for name in pids:
        out[name] = (end[name] - start[name]) / 1e9 / elapsed / clients * 100
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--clients", default="1,16,64,256,1024")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=3)
    ap.add_argument("--threads", type=int, default=1, help="kavra-relay's network threads (nginx: one worker)")
    ap.add_argument("--out", default="")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    counts = [int(x) for x in a.clients.split(",")]
    work = tempfile.mkdtemp(prefix="relay-compare-")
    media = make_file(work)
    rows = []
    relay, relay_port = start_relay(build, work, media, a.threads)
    master, worker, publisher, rtmp_port = start_nginx(work, media)
    try:
        time.sleep(2)
        for n in counts:
            k = measure(build, "kavra", relay_port, n, a.warmup, a.seconds, {"relay": relay.pid})
            r = measure(build, "rtmp", rtmp_port, n, a.warmup, a.seconds,
                        {"nginx": worker, "publisher": publisher.pid})
            row = {"clients": n, "relay": k["relay"], "relay_delivered": k["delivered"], "nginx": r["nginx"],
                   "nginx_publisher": r["nginx"] + r["publisher"], "nginx_delivered": r["delivered"]}
            rows.append(row)
            print(f"| {n} | {row['relay']:.3f} | {row['nginx']:.3f} | {row['nginx_publisher']:.3f} | "
                  f"{row['relay'] / row['nginx']:.2f} | {row['relay_delivered']:.2f} / {row['nginx_delivered']:.2f} |",
                  flush=True)
    finally:
        stop(publisher)
        stop(master)
        stop(relay)
    if a.out:
        with open(a.out, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())

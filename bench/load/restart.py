#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The return run: how soon after a relay's restart every channel plays again.
One SDK process (tests/soak's kavra_soak_driver) plays 8 channels on two
logins from one relay; each round the relay runs for --hold seconds, is killed
with SIGKILL, stays down for a time drawn from --down (seconds, default
0.5-3: the installed unit restarts a failed relay after 2 s) and starts again
on the same port. Measured: for
each channel, the first video frame after the relay listens again.

    restart.py [--build DIR] [--rounds N] [--hold S] [--down MIN-MAX] [--out FILE]

With the default hold (12 s) each connection was healthy (up 10 s or more)
when the relay died, as after a crash of a relay that served for a while;
with a hold of a second or two the relay looks to the client like a server
that accepts and breaks, and the transport's growing back-off applies
(docs/wire-format.md, "Reconnection"). Traffic stays on loopback; every round
is bounded in time.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "soak"))
import soak  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--hold", type=float, default=12.0)
    ap.add_argument("--down", default="0.5-3")
    ap.add_argument("--seed", type=int, default=22)
    ap.add_argument("--out", default="")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    down_min, down_max = (float(x) for x in a.down.split("-"))
    work = tempfile.mkdtemp(prefix="restart-")
    ctx = soak.Context()
    ctx.short, ctx.build, ctx.sanitizer, ctx.seed, ctx.work = False, build, False, a.seed, work
    ctx.hash = subprocess.run([os.path.join(build, "relay", "kavra-relay"), "hash-password", "--cost", "minimal"],
                              input=soak.PASSWORD + "\n", capture_output=True, text=True, check=True).stdout.strip()
    rng = random.Random(a.seed)
    relay = soak.Relay(build, work, soak.soak_toml(ctx.hash))
    relay.start()
    driver = soak.start_play(ctx, relay, seconds=int(a.rounds * (a.hold + 40) + 60))
    first = soak.wait_all_playing(driver, 0)
    if not all(v is not None for v in first.values()):
        print("not every channel played at the start", file=sys.stderr)
        return 1
    samples = []
    missing = 0
    for r in range(a.rounds):
        time.sleep(a.hold)
        t_kill = soak.now_ms()
        relay.kill()
        time.sleep(rng.uniform(down_min, down_max))
        t_up = relay.start()
        got = soak.wait_all_playing(driver, t_kill)
        back = [max(0.0, t - t_up) for t in got.values() if t is not None]
        missing += sum(1 for t in got.values() if t is None)
        samples += back
        print(f"round {r + 1}: relay down {t_up - t_kill:.0f} ms; first frames {min(back):.0f}-{max(back):.0f} ms "
              f"after it listened", flush=True)
    driver.finish()
    relay.stop()
    s = soak.summary(samples)
    print(f"hold {a.hold} s, down {a.down} s, {a.rounds} rounds: first frame per channel after the relay listened again: "
          f"p50 {s['p50']} / p99 {s['p99']} / max {s['max']} ms (n = {s['n']}), {missing} without a frame")
    if a.out:
        with open(a.out, "w") as f:
            json.dump({"hold_s": a.hold, "down_s": a.down, "rounds": a.rounds, "recovery_ms": s, "missing": missing}, f,
                      indent=1)
    return 0 if missing == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes docs/reliability.md from the results of the runs (build/soak/*.json,
bench/load's load.json, the fuzz log): nothing in it is typed by hand.

    report.py [--results DIR] [--out FILE]
"""
import argparse
import datetime
import glob
import json
import os
import platform
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402  (the margins and limits the runs used)

TITLES = {
    "restarts": "Relay restarts (SIGKILL at random moments, mid-frame and mid-login)",
    "stalls": "Relay stalls (SIGSTOP, then SIGCONT)",
    "netfaults": "Network faults between the SDK and a relay in another namespace",
    "churn": "Application churn (login, live view, stop, logout; capture and volume from other threads)",
    "relaychurn": "Relay churn (raw clients that come and go, most without a word)",
    "security": "Security checks",
}


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def fmt_level(level):
    if not level:
        return "-"
    return f"{level['rss_kb'] / 1024:.1f} MiB, {level['fds']} fds, {level['threads']} threads"


def fmt_summary(s):
    if not s or not s.get("n"):
        return "-"
    return f"{s['p50']:.0f} / {s['p99']:.0f} / {s['max']:.0f} ms (n = {s['n']})"


def git_commit():
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
    except OSError:
        return "?"


def section_run(name, full, asan):
    out = [f"### {TITLES.get(name, name)}", ""]
    r = full
    if r is None:
        out += ["Not run in this report's set.", ""]
        return out
    mode = "short (CI) version" if r.get("short") else "full version"
    out += [f"{mode}; {r.get('seconds', 0):.0f} s; "
            f"**{'passed' if r.get('passed') else 'FAILED'}**"
            f" ({sum(1 for c in r['checks'] if c['ok'])} of {len(r['checks'])} checks)."]
    if asan is not None:
        out[-1] += (f" The same run in the sanitizer build (ASan, LSan, UBSan), "
                    f"{'short' if asan.get('short') else 'full'} version: "
                    f"**{'passed' if asan.get('passed') else 'FAILED'}**, {asan.get('seconds', 0):.0f} s.")
    out += [""]
    out += [f"- Faults injected: {r.get('faults', '-')}; survived: {r.get('survived', '-')}"]
    if name == "restarts":
        out += [f"- Kinds of kill: {r['kinds']}",
                f"- Relay's return to each channel's first frame (p50 / p99 / max): {fmt_summary(r['recovery_ms'])}"]
    if name == "stalls":
        out += ["", "| Stall | Dead peer found after | First frame after SIGCONT (p50 / p99 / max) | SDK RSS before / peak |",
                "|---:|---|---|---|"]
        for s in r["stalls"]:
            det = ", ".join(f"{d} ms" for d in s["detected_ms"]) or "connection held"
            out += [f"| {s['stall_s']} s | {det} | {fmt_summary(s['recovery_ms'])} | "
                    f"{s['rss_before_kb'] / 1024:.1f} / {s['rss_peak_kb'] / 1024:.1f} MiB |"]
        out += [""]
    if name == "netfaults":
        out += ["", "| Fault | Lasted | Connections lost | Fewest frames of a view in a second meanwhile | "
                "Every channel again after the fault ended (p50 / p99 / max) |", "|---|---:|---|---:|---|"]
        for f in r.get("faults_detail", []):
            again = fmt_summary(f["recovery_ms"]) if f["fault"] == "partition" else "played throughout"
            out += [f"| {f['fault']} | {f['seconds']} s | {f['lost']} | {f.get('rate_min', '-')} | {again} |"]
        out += [""]
    if name == "churn":
        s = r.get("summary", {})
        out += [f"- Rounds: {s.get('rounds')}, all steps done: {s.get('ok')}; captures tried {s.get('captures')}, "
                f"written {s.get('captures_ok')}; volume calls {s.get('volumes')}",
                f"- KAVRA_StopRealPlay took p50 {s.get('stop_ms_p50')} ms, p99 {s.get('stop_ms_p99')} ms, "
                f"max {s.get('stop_ms_max')} ms (every tenth round with a raw-data callback that sleeps 50 ms a packet)"]
    if name == "relaychurn":
        kinds = ", ".join(f"{k} {v['ok']}/{v['clients']}" for k, v in r.get("kinds", {}).items())
        out += [f"- Ways of leaving (done / clients): {kinds}; {r.get('seconds')} s"]
    if name == "security":
        out += [f"- Searched: {', '.join(r.get('outputs', []))}; {r.get('debugger_lines', 0)} debugger lines, "
                f"{r.get('work_log_bytes', 0)} bytes of the SDK's work log"]
        for c in r["checks"]:
            if c["name"] == "the SDK's work log was written":
                c = dict(c, detail="")
            out += [f"- {c['name']}: {'yes' if c['ok'] else 'NO'}{(' (' + c['detail'] + ')') if c['detail'] else ''}"]
    levels = r.get("levels", {})
    if levels:
        out += ["", "| Process | Start level | End level |", "|---|---|---|"]
        names = {"sdk": "SDK process, running", "sdk_cleanup": "SDK process before KAVRA_Init / after KAVRA_Cleanup",
                 "relay": "relay"}
        for who, pair in levels.items():
            out += [f"| {names.get(who, who)} | {fmt_level(pair[0])} | {fmt_level(pair[1])} |"]
    if r.get("cleanup"):
        out += [f"| SDK process before KAVRA_Init / after KAVRA_Cleanup | {fmt_level(r['cleanup'][0])} | "
                f"{fmt_level(r['cleanup'][1])} |"]
    failed = [c for c in r["checks"] if not c["ok"]]
    if asan:
        failed += [dict(c, name="sanitizer build: " + c["name"]) for c in asan["checks"] if not c["ok"]]
    if failed:
        out += ["", "Failed checks:", ""] + [f"- {c['name']}: {c['detail']}" for c in failed]
    out += [""]
    return out


def section_load(load_result):
    out = ["## Load run (bench/load)", ""]
    if not load_result:
        return out + ["Not run in this report's set.", ""]
    out += [load_result.get("note", ""), ""]
    cols = ["case", "cores", "channels", "transport", "fit", "cpu_per_ch", "ffmpeg_cpu_per_ch", "ratio", "split",
            "rss_per_ch_mib", "dropped", "raw_p50", "raw_p99", "pic_p50", "pic_p99"]
    heads = ["Stream", "Cores", "N", "Transport", "No drops", "CPU per channel (% of a core)", "ffmpeg per channel",
             "SDK / ffmpeg", "transport / player / rest", "RSS per channel", "Dropped (player / relay)",
             "raw p50", "raw p99", "picture p50", "picture p99"]
    out += ["| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    for row in load_result.get("rows", []):
        out += ["| " + " | ".join(str(row.get(c, "-")) for c in cols) + " |"]
    out += [""]
    return out


def section_fuzz(log_path):
    out = ["## Fuzz targets", ""]
    table = []
    with open(os.path.join(ROOT, "scripts", "ci.d", "fuzz.sh")) as f:
        text = f.read()
    m = re.search(r'targets="\n(.*?)\n"', text, re.S)
    for line in (m.group(1).splitlines() if m else []):
        p = line.split()
        if len(p) == 4:
            table.append(p)
    runs = {}
    if log_path and os.path.exists(log_path):
        current = None
        with open(log_path, errors="replace") as f:
            for line in f:
                h = re.match(r"== (\S+): (\d+) s", line)
                if h:
                    current = h.group(1)
                u = re.match(r"stat::number_of_executed_units:\s*(\d+)", line)
                if u and current:
                    runs[current] = int(u.group(1))
    out += ["| Target | Corpus | Seconds in CI | Executions in this report's run |", "|---|---|---:|---:|"]
    for name, corpus, seconds, _ in table:
        out += [f"| {name} | {corpus} | {seconds} | {runs.get(name, 'not run')} |"]
    out += [""]
    return out


def section_limits():
    """Every named limit of the product code (constants kMax...), where it is
    defined, and the tests and fuzz targets that name it."""
    out = ["## Limits on what comes from the network, and their tests", "",
           "Every `kMax...` constant of the product's code, and the test files (tests/, fuzz/) that name it. A "
           "limit can be tested without its name (by the documented value); a row without a test is one to look "
           "at, not necessarily one untested. The fuzz targets above feed random input to the parsers behind them.",
           ""]
    product = ["dll", "tervo", "pirla", "relay", "proto", "corvel", "xml", "companion"]
    defs = {}
    pat = re.compile(r"\b(kMax[A-Za-z0-9_]+)\s*(?:=|\{|\()")
    for top in product:
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if not name.endswith((".h", ".cpp", ".c")) or "_win32" in name:
                    continue
                path = os.path.join(dirpath, name)
                with open(path, errors="replace") as f:
                    for m in pat.finditer(f.read()):
                        defs.setdefault(m.group(1), os.path.relpath(path, ROOT))
    tests = {}
    for top in ["tests", "fuzz"]:
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith((".h", ".cpp", ".c", ".py")):
                    path = os.path.join(dirpath, name)
                    with open(path, errors="replace") as f:
                        tests[os.path.relpath(path, ROOT)] = f.read()
    out += ["| Limit | Defined in | Named by |", "|---|---|---|"]
    for name in sorted(defs):
        users = sorted(p for p, text in tests.items() if re.search(r"\b" + name + r"\b", text))
        out += [f"| `{name}` | {defs[name]} | {', '.join(users) if users else '-'} |"]
    out += [""]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", default=os.path.join(ROOT, "build", "soak"))
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "reliability.md"))
    a = ap.parse_args()
    res = a.results
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    out = [
        "# Reliability: fault runs, load, fuzzing",
        "",
        "<!-- Written by tests/soak/report.py from the runs' results (scripts/soak.sh); do not edit by hand. -->",
        "",
        f"Made {datetime.datetime.utcnow().strftime('%Y-%m-%d %H:%M')} UTC at commit {git_commit()} on "
        f"{os.cpu_count()} processors ({cpu}), {platform.system()} {platform.release()}.",
        "",
        "How to run: `scripts/soak.sh` (everything, full lengths, then this page); `scripts/ci.d/soak.sh` (the short "
        "versions, as CI runs them); one run: `tests/soak/soak.py [--short] [--sanitizer --build build/asan] RUN`.",
        "",
        "The runs start the relay (`kavra-relay`) and an application on the SDK (`tests/soak/SoakDriver.cpp`, "
        "written against `include/KavraSdk.h` alone) as separate processes, on loopback or in network namespaces "
        "of their own, and inject the faults between them. Every run is bounded in rounds and in time.",
        "",
        "What every run checks:",
        "",
        f"- levels: descriptors and threads of the SDK's process and the relay back to their start level exactly; "
        f"RSS within {soak.RSS_MARGIN_KB // 1024} MiB or {int(soak.RSS_MARGIN_FRACTION * 100)} % of the start "
        f"(allocator pools and decoder buffers kept for reuse), not judged in the sanitizer build. The start level "
        f"is taken once the system runs (every channel playing, or after the first rounds); after `KAVRA_Cleanup` "
        f"descriptors and threads must be back where they were before `KAVRA_Init`.",
        "- no sanitizer report (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer) in the sanitizer "
        "build's run; the last relay of a run stops with SIGTERM so that LeakSanitizer reports.",
        f"- the marker password (`{soak.PASSWORD}`) appears in no output of any process of the run.",
        f"- after a relay fault: every channel plays again without a call of the application "
        f"(within {soak.RECOVER_TIMEOUT_S} s), messages 101/102/103 come in order on each connection (101 "
        f"alternates, 102 only while up, 103 only after an accepted 102), and the relay's status endpoint shows "
        f"each channel watched once.",
        "",
        "## Fault runs",
        "",
    ]
    for name in ["restarts", "stalls", "netfaults", "churn", "relaychurn", "security"]:
        full = load(os.path.join(res, f"{name}.json")) or load(os.path.join(res, f"{name}-short.json"))
        asan = load(os.path.join(res, f"{name}-asan.json")) or load(os.path.join(res, f"{name}-short-asan.json"))
        out += section_run(name, full, asan)
    # The load table, and any further cases run on their own (load-*.json).
    load_result = load(os.path.join(res, "load.json"))
    for extra in sorted(glob.glob(os.path.join(res, "load-*.json"))):
        more = load(extra)
        if load_result and more:
            load_result["rows"] += more.get("rows", [])
    out += section_load(load_result)
    out += section_fuzz(os.path.join(res, "fuzz.log"))
    out += section_limits()
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            out += [f.read().strip(), ""]
    with open(a.out, "w") as f:
        f.write("\n".join(out))
    print(f"wrote {a.out}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that every #include "..." line of the tree keeps the layers.

    scripts/check-layers.py [ROOT]      check the tree at ROOT (default: this checkout)
    scripts/check-layers.py --self-test check that the checker finds planted crossings

Each source file belongs to one layer, found from its folder (LAYERS). An
include names a file of some layer; the edge from the including file's layer
to it must be in ALLOWED (or the file in ALLOWED_FILES). Tests, benchmarks and
fuzz targets may include anything. A crossing is reported as

    path:line: layer crossing FROM -> TO: #include "..."

and the script exits with 1. docs/internals.md explains the layers.
"""

import os
import re
import subprocess
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inl", ".ipp", ".c", ".cc", ".cpp", ".cxx")

# Folder (or file) prefix -> layer; the longest matching prefix wins.
LAYERS = {
    "include/": "public",
    "proto/": "proto",
    "corvel/": "corvel",
    "xml/": "xml",
    "companion/": "companion",
    "dll/": "sdk",
    "tervo/": "transport",
    "pirla/": "player",
    "relay/": "relay",
    "tools/responder/": "responder",
    "tools/": "tool",
    "examples/": "tool",
    "tests/": "tests",
    "bench/": "tests",
    "fuzz/": "tests",
}

# Layer -> the layers its files may include (its own always included).
ALLOWED = {
    "public": set(),
    "proto": set(),
    "corvel": set(),
    "xml": set(),
    "companion": {"proto"},
    "sdk": {"corvel", "xml", "proto", "companion", "public"},
    "transport": {"companion", "proto", "corvel"},
    "player": {"companion", "proto", "corvel"},
    "relay": {"proto", "corvel"},
    "tool": {"public"},
    # The discovery datagram's body is XML, which the responder reads and
    # writes with the system's own XML document (a leaf library).
    "responder": {"public", "proto", "xml"},
}

# Single files a layer may include beyond ALLOWED.
ALLOWED_FILES = {
    "corvel": {"proto/ByteOrder.h"},
    # The XML document escapes its attribute values as every XML text the
    # system writes.
    "xml": {"proto/ByteOrder.h", "proto/xmltext/XmlText.h"},
    # The discovery socket layer.
    "responder": {"dll/netsdk/MyNetFunc.h"},
}

# Layers whose files may include anything.
UNCHECKED = {"tests"}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(rel_path):
    best = None
    for prefix, layer in LAYERS.items():
        if rel_path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, layer)
    return best[1] if best else None


def in_build_folder(root, rel_path, cache):
    """True for a file inside a CMake build folder (one with a CMakeCache.txt)."""
    folder = os.path.dirname(rel_path)
    while folder:
        if folder not in cache:
            cache[folder] = os.path.isfile(os.path.join(root, folder, "CMakeCache.txt"))
        if cache[folder]:
            return True
        folder = os.path.dirname(folder)
    return False


def source_files(root):
    """Root-relative paths of the tree's sources: git's view (tracked and
    untracked, not ignored) when ROOT is a checkout, else a walk; hidden
    folders and build folders are skipped either way."""
    paths = []
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"],
                             check=True, capture_output=True, text=True).stdout
        paths = [p for p in out.splitlines() if p]
    except (OSError, subprocess.CalledProcessError):
        pass
    if not paths:
        for folder, dirs, files in os.walk(root):
            rel_folder = os.path.relpath(folder, root)
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            for name in files:
                paths.append(os.path.normpath(os.path.join(rel_folder, name)).replace(os.sep, "/"))
    cache = {}
    return sorted(p for p in paths
                  if p.endswith(SOURCE_SUFFIXES) and not any(part.startswith(".") for part in p.split("/"))
                  and not in_build_folder(root, p, cache) and os.path.isfile(os.path.join(root, p)))


def resolve(root, rel_file, target):
    """The root-relative path an include names, or None for one that is not
    ours (a library's header written with quotes)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(rel_file), target)).replace(os.sep, "/")
    if not beside.startswith("../") and os.path.isfile(os.path.join(root, beside)):
        return beside
    norm = os.path.normpath(target).replace(os.sep, "/")
    if layer_of(norm) is not None or os.path.isfile(os.path.join(root, norm)):
        return norm
    if os.path.isfile(os.path.join(root, "include", norm)):
        return "include/" + norm
    return None


def check(root):
    """Returns the list of problems, each a line of text."""
    problems = []
    for rel in source_files(root):
        src_layer = layer_of(rel)
        if src_layer is None:
            problems.append("%s: no layer for this folder: add it to LAYERS in scripts/check-layers.py" % rel)
            continue
        if src_layer in UNCHECKED:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = resolve(root, rel, m.group(1))
            if target is None:
                continue
            dst_layer = layer_of(target)
            if dst_layer is None:
                problems.append('%s:%d: #include "%s" names %s, which is in no layer' % (rel, number, m.group(1), target))
                continue
            if dst_layer == src_layer:
                if src_layer == "tool" and target.split("/")[:2] != rel.split("/")[:2]:
                    pass  # one tool including another's code: a crossing
                else:
                    continue
            elif dst_layer in ALLOWED.get(src_layer, set()):
                continue
            if target in ALLOWED_FILES.get(src_layer, set()):
                continue
            problems.append('%s:%d: layer crossing %s -> %s: #include "%s"' % (rel, number, src_layer, dst_layer,
                                                                                m.group(1)))
    return problems


def self_test():
    """Runs the check on small trees: a clean one passes, every planted
    crossing is reported with its file, line and edge."""
    clean = {
        "include/KavraSdk.h": "",
        "proto/ByteOrder.h": "",
        "proto/wire/Wire.h": '#include "proto/ByteOrder.h"\n',
        "corvel/debug/Log.h": '#include "proto/ByteOrder.h"\n#include "corvel/thread/Lock.h"\n',
        "corvel/thread/Lock.h": "",
        "companion/Tervo.h": '#include "EventSink.h"\n',
        "companion/EventSink.h": "",
        "dll/netsdk/Sdk.cpp": '#include "companion/Tervo.h"\n#include "corvel/debug/Log.h"\n#include "include/KavraSdk.h"\n',
        "dll/netsdk/MyNetFunc.h": "",
        "tervo/src/T.cpp": '#include "companion/Tervo.h"\n#include "proto/wire/Wire.h"\n#include <vector>\n',
        "tools/demo/demo.c": '#include "KavraSdk.h"\n#include "demo.h"\n',
        "tools/demo/demo.h": "",
        "tools/responder/main.cpp": '#include "dll/netsdk/MyNetFunc.h"\n#include "proto/wire/Wire.h"\n',
        "tests/netsdk/T.cpp": '#include "tervo/src/T.cpp"\n#include "dll/netsdk/Sdk.cpp"\n',
    }
    planted = {
        "corvel/debug/Bad.cpp": ('// x\n#include "proto/wire/Wire.h"\n', 2, "corvel -> proto"),
        "dll/netsdk/Bad.cpp": ('#include "tervo/src/T.cpp"\n', 1, "sdk -> transport"),
        "tervo/src/Bad.cpp": ('\n\n#include "dll/netsdk/Sdk.cpp"\n', 3, "transport -> sdk"),
        "tools/demo/bad.c": ('#include "corvel/thread/Lock.h"\n', 1, "tool -> corvel"),
        "tools/responder/bad.cpp": ('#include "dll/netsdk/Sdk.cpp"\n', 1, "responder -> sdk"),
        "relay/Bad.cpp": ('#include "companion/Tervo.h"\n', 1, "relay -> companion"),
        "include/Bad.h": ('#include "corvel/thread/Lock.h"\n', 1, "public -> corvel"),
    }
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        def write(rel, text):
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

        for rel, text in clean.items():
            write(rel, text)
        problems = check(tmp)
        if problems:
            failures.append("a clean tree was refused:\n  " + "\n  ".join(problems))
        for rel, (text, line, edge) in planted.items():
            write(rel, text)
        problems = check(tmp)
        for rel, (text, line, edge) in planted.items():
            expected = "%s:%d: layer crossing %s:" % (rel, line, edge)
            if not any(p.startswith(expected) for p in problems):
                failures.append("not reported: " + expected)
        if len(problems) != len(planted):
            failures.append("expected %d problems, got:\n  %s" % (len(planted), "\n  ".join(problems)))
        write("stray/x.cpp", "")
        if not any(p.startswith("stray/x.cpp: no layer") for p in check(tmp)):
            failures.append("a file outside every layer was not reported")
    for failure in failures:
        print("check-layers self-test: " + failure)
    return 1 if failures else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print("check-layers: %d include(s) cross a layer the wrong way; the allowed edges are in "
              "scripts/check-layers.py and docs/internals.md" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

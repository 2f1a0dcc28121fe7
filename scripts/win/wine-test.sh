#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the Windows build's tests under Wine: scripts/win/wine-test.sh BUILD_DIR [ctest options...]
#
# One Wine prefix for the run (in BUILD_DIR, made once: about 9 s), kept
# alive by a persistent wineserver so that each test executable starts in
# well under a second. Wine's own messages are off, and so are its .NET and
# HTML engines (never installed here). No display except for the tests that
# draw into a window (label win32-display), which get an Xvfb of their own.
set -euo pipefail
build=$(cd "$1" && pwd); shift
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$build/wine-prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Tests run by ctest under the emulator never get a display by accident.
unset DISPLAY WAYLAND_DISPLAY

xvfb_pid=""
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The server first, persistent until -k, and holding none of our output
# pipes: a server that a test executable started would inherit ctest's pipe
# and keep ctest waiting for its end.
# Wine's own services (started by the first program of a server) likewise:
# wineboot starts them with our output elsewhere, and makes the prefix the
# first time.
start_server() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  mkdir -p "$WINEPREFIX"   # the server works in it; wineboot fills it the first time
  "$wineserver" -p </dev/null >/dev/null 2>&1
  "$wine64" wineboot </dev/null >/dev/null 2>&1
}
start_server

# Tests without a display first, then the display tests on an Xvfb of their own.
# Both runs run; either failing fails the script. A failed test runs once
# more: a Wine program can fail to start under load (seen at 0.00 s, with no
# output); a real failure fails twice.
rc=0
ctest --test-dir "$build" --output-on-failure --repeat until-pass:2 -LE win32-display "$@" || rc=1
if grep -rq "win32-display" "$build" --include=CTestTestfile.cmake --include="*_include.cmake"; then
  display=:$((90 + RANDOM % 400))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.05
  done
  DISPLAY=$display start_server
  DISPLAY=$display ctest --test-dir "$build" --output-on-failure --repeat until-pass:2 -L win32-display "$@" || rc=1
fi
exit $rc

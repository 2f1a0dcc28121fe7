#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A Windows C program (under Wine) against the Linux relay server on
# loopback: tests/win32/relay-login.sh WINE64 KAVRA-RELAY PROGRAM.exe ARG...
# A relay of the test's own on a free port, with one account (demo, password
# demo) and one DVR of the test camera. In the program's arguments @PORT@
# stands for the relay's port and @DIR@ for a folder of the test's.
set -euo pipefail
wine64=$1 relay=$2
shift 2
work=$(mktemp -d)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The password "demo" (the relay's example account, relay/example.toml).
cat >"$work/relay.toml" <<CONF
[server]
listen = "127.0.0.1:$port"
status_listen = ""
threads = 1
log_level = "warn"

[[account]]
user = "demo"
password_hash = "\$argon2id\$v=19\$m=65536,t=2,p=1\$yxuhWilLQtaZX1vn49KaDA\$u9YQ+Uwe3Al20M2kaSFIeoEqXXXL0qI9dPcNJci3oPE"
dvrs = ["*"]

[[dvr]]
id = "WIN-1"
form = "encoder"
number = 1
  [[dvr.channel]]
  number = 1
  caption = "Test camera"
    [dvr.channel.main]
    kind = "test"
    width = 352
    height = 288
    fps = 25
    label = "WIN-1/1"
    [dvr.channel.sub]
    kind = "test"
    width = 352
    height = 288
    fps = 25
    label = "WIN-1/1 sub"
CONF
"$relay" --config "$work/relay.toml" >"$work/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$relay_pid" 2>/dev/null; then cat "$work/relay.log" >&2; exit 1; fi
  sleep 0.1
done
args=()
for arg in "$@"; do
  arg=${arg//@PORT@/$port}
  args+=("${arg//@DIR@/$work}")
done
if ! "$wine64" "${args[@]}"; then
  echo "--- relay log" >&2
  cat "$work/relay.log" >&2
  exit 1
fi

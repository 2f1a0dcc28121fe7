#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demos, each in one command; each installs what is missing and builds first.
#
#   scripts/demo.sh       the main job: live video from DVRs behind a relay server.
#                         Starts, on loopback, a relay with two test-camera DVRs
#                         (one of them carried by a stream relay of its own) and a
#                         DVR whose channel plays a file made here with ffmpeg, and
#                         plays every channel in kavra-view for about 20 seconds:
#                         in a window when there is a display, headless otherwise.
#                         It ends with a snapshot and a summary line per channel.
#   scripts/demo.sh tls   the same over TLS only: a throwaway CA and certificates for
#                         127.0.0.1 made with openssl (tests/support/make-tls-certs.sh),
#                         both relays with plain = false and a [tls] listener, and
#                         kavra-view --tls with the CA (docs/relay.md, "Securing a site").
#   scripts/demo.sh site  a site of relays: three etcd members, a login relay
#                         and three stream relays sharing twelve test-camera
#                         DVRs, the viewer's wall of all channels; midway the
#                         busiest stream relay is killed and its channels come
#                         back from the others (scripts/demo-site.sh).
#   scripts/demo.sh lan   discovery: the library finds two devices on a small
#                         network of its own and gives one of them new network
#                         parameters. The network is made of Linux network
#                         namespaces joined by a bridge, so nothing leaves this
#                         machine; making them needs root (sudo is used otherwise).
#
# Settings (environment): KAVRA_DEMO_SECONDS (20) how long to play;
# KAVRA_DEMO_OUT (build/demo/out) where the snapshots and logs go;
# KAVRA_DEMO_BUILD: a build folder to use as it is (no setup, no build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-}

seconds=${KAVRA_DEMO_SECONDS:-20}
build_dir=${KAVRA_DEMO_BUILD:-build/demo}
viewer=$build_dir/tools/viewer/kavra-view
relay=$build_dir/relay/kavra-relay
responder=$build_dir/tools/responder/kavra-responder

build() {
  if [ -z "${KAVRA_DEMO_BUILD:-}" ]; then
    scripts/setup.sh
    echo "demo: building (the first time takes a few minutes)"
    scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=Release -DKAVRA_BUILD_TESTS=OFF >/dev/null
  fi
  for bin in "$@"; do
    [ -x "$bin" ] || { echo "demo: $bin was not built" >&2; exit 1; }
  done
}

if [ "$mode" = lan ]; then
  build "$viewer" "$responder"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  exec $sudo bash "$root/scripts/demo-lan.sh" "$(realpath "$viewer")" "$(realpath "$responder")"
elif [ "$mode" = site ]; then
  build "$viewer" "$relay"
  out=$(realpath -m "${KAVRA_DEMO_OUT:-build/demo/out}")
  rm -rf "$out"
  mkdir -p "$out/snapshots"
  exec bash "$root/scripts/demo-site.sh" "$(realpath "$relay")" "$(realpath "$viewer")" "$out" "$seconds"
elif [ -n "$mode" ] && [ "$mode" != tls ]; then
  echo "usage: scripts/demo.sh [lan|site|tls]" >&2
  exit 2
fi

build "$viewer" "$relay"
out=$(realpath -m "${KAVRA_DEMO_OUT:-build/demo/out}")
rm -rf "$out"
mkdir -p "$out/snapshots"
# With "tls": the relays serve TLS only, with certificates of a CA made here.
tls_table() { :; }
port_line=1
viewer_tls=()
if [ "$mode" = tls ]; then
  sh "$root/tests/support/make-tls-certs.sh" "$out/tls"
  tls_table() {
    printf '[tls]\nlisten = "127.0.0.1:0"\ncert = "%s"\nkey = "%s"\n' "$out/tls/chain.pem" "$out/tls/server.key"
  }
  port_line=4  # the port file's TLS port
  viewer_tls=(--tls "$out/tls/ca.pem")
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The file source: four coloured quadrants and a white block moving along the
# bottom edge, 10 s of H.264 that the relay plays in a loop.
ffmpeg -v error -y \
  -f lavfi -i "color=c=0xFF8000:s=352x288:r=25" -f lavfi -i "color=c=0x8000FF:s=352x288:r=25" \
  -f lavfi -i "color=c=0x00FF80:s=352x288:r=25" -f lavfi -i "color=c=0x808080:s=352x288:r=25" \
  -f lavfi -i "color=c=white:s=48x32:r=25" \
  -filter_complex "[0][1]hstack[top];[2][3]hstack[bottom];[top][bottom]vstack[quads];\
[quads][4]overlay=x='mod(t*160,W-w)':y=H-h-8,format=yuv420p" \
  -t 10 -c:v libx264 -preset veryfast -g 25 -bf 0 "$out/corridor.mp4"

# A demo account: user demo, password demo (the hash is relay/example.toml's).
account='[[account]]
user = "demo"
password_hash = "$argon2id$v=19$m=65536,t=2,p=1$yxuhWilLQtaZX1vn49KaDA$u9YQ+Uwe3Al20M2kaSFIeoEqXXXL0qI9dPcNJci3oPE"
dvrs = ["*"]'
camera() {  # number caption quadrants label
  printf '  [[dvr.channel]]\n  number = %s\n  caption = "%s"\n' "$1" "$2"
  printf '    [dvr.channel.main]\n    kind = "test"\n    width = 704\n    height = 576\n    fps = 25\n'
  printf '    quadrants = %s\n    label = "%s"\n' "$3" "$4"
  printf '    [dvr.channel.sub]\n    kind = "test"\n    width = 352\n    height = 288\n    fps = 25\n'
  printf '    quadrants = %s\n    label = "%s sub"\n' "$3" "$4"
}
yard_dvr() {
  printf '[[dvr]]\nid = "YARD"\nnumber = 2\n%s\n' "$1"
  camera 1 "Yard gate" '["magenta", "cyan", "yellow", "blue"]' "YARD/1"
  camera 2 "Yard parking" '["magenta", "cyan", "yellow", "blue"]' "YARD/2"
}

# The stream relay carries the yard's DVR; it starts first, on a free port.
cat >"$out/stream.toml" <<EOF
[server]
listen = "127.0.0.1:0"
role = "stream"
$([ "$mode" = tls ] && echo "plain = false")
$account
$(yard_dvr "")
$(tls_table)
EOF
# The login relay lists every DVR and reads the lobby's and the corridor's itself.
wait_port_file() {  # file pid
  for _ in $(seq 100); do
    [ -s "$1" ] && { sed -n "${port_line}p" "$1"; return 0; }
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: a relay did not start; its log:" >&2
  cat "$out"/*.log >&2
  exit 1
}
"$relay" --config "$out/stream.toml" --port-file "$out/stream.port" 2>"$out/stream-relay.log" &
pids+=($!)
stream_port=$(wait_port_file "$out/stream.port" "${pids[-1]}") || exit 1

{
  printf '[server]\nlisten = "127.0.0.1:0"\nrole = "login"\n'
  [ "$mode" = tls ] && printf 'plain = false\n'
  printf '%s\n' "$account"
  printf '[web]\nlisten = "127.0.0.1:0"\nfiles = "%s/relay/web/page"\n' "$root"
  printf '[[dvr]]\nid = "LOBBY"\nnumber = 1\n'
  camera 1 "Lobby entrance" '["red", "green", "blue", "yellow"]' "LOBBY/1"
  camera 2 "Lobby desk" '["red", "green", "blue", "yellow"]' "LOBBY/2"
  yard_dvr "stream_addr = \"127.0.0.1\"
stream_port = $stream_port
$([ "$mode" = tls ] && echo "stream_tls = \"127.0.0.1:$stream_port\"")"
  printf '[[dvr]]\nid = "CORRIDOR"\nnumber = 3\n  [[dvr.channel]]\n  number = 1\n  caption = "Corridor (file)"\n'
  printf '    [dvr.channel.main]\n    kind = "file"\n    path = "corridor.mp4"\n'
  tls_table
} >"$out/login.toml"
"$relay" --config "$out/login.toml" --port-file "$out/login.port" 2>"$out/login-relay.log" &
pids+=($!)
login_port=$(wait_port_file "$out/login.port" "${pids[-1]}") || exit 1
web_port=$(sed -n 3p "$out/login.port")
relay_pids=("${pids[@]}")

headless=()
if [ -z "${DISPLAY:-}" ]; then
  headless=(--headless)
  echo "demo: no display (DISPLAY is not set): playing headless, the snapshots show the pictures"
fi
if [ "$mode" = tls ]; then
  echo "demo: TLS only: relay on 127.0.0.1:$login_port (its stream relay on $stream_port), CA $out/tls/ca.pem; playing for $seconds s"
else
  echo "demo: relay on 127.0.0.1:$login_port (its stream relay on $stream_port); playing for $seconds s"
  echo "demo: the same over TLS only: scripts/demo.sh tls"
fi
echo "demo: the wall in a browser, while the viewer plays: http://127.0.0.1:$web_port/ (user demo, password demo)"
# The password comes from the environment ("-"), not from the command line.
set +e
KAVRA_PASSWORD=demo "$viewer" play 127.0.0.1 "$login_port" demo - --seconds "$seconds" \
  --snapshots "$out/snapshots" "${headless[@]}" "${viewer_tls[@]}" | tee "$out/viewer.log"
status=${PIPESTATUS[0]}
set -e

# CPU of the relays, from /proc: user and system clock ticks since they started.
ticks=$(getconf CLK_TCK)
for i in 0 1; do
  name=$([ "$i" = 0 ] && echo "stream relay" || echo "login relay")
  read -r -a stat <"/proc/${relay_pids[$i]}/stat" || continue
  start=${stat[21]}
  uptime=$(cut -d' ' -f1 /proc/uptime)
  awk -v u="${stat[13]}" -v s="${stat[14]}" -v st="$start" -v up="$uptime" -v hz="$ticks" -v n="$name" \
    'BEGIN { cpu = (u + s) / hz; wall = up - st / hz; printf "CPU of the %s: %.1f s in %.1f s (%.0f%% of one core)\n", n, cpu, wall, 100 * cpu / wall }'
done
echo "demo: snapshots and logs in $out"
exit "$status"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/demo.sh site: a site of relays on loopback. Three etcd members, a
# login relay and three stream relays that share twelve test-camera DVRs;
# kavra-view plays the wall of all channels. Midway the stream relay that
# carries the most is killed (SIGKILL): its channels come back on the wall
# from the others, with nothing done by the viewer. Everything started here is
# stopped at the end.
#   scripts/demo-site.sh RELAY VIEWER OUT SECONDS
set -euo pipefail
relay=$1
viewer=$2
out=$3
seconds=$4
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# etcd: three members on free loopback ports.
cluster=""
urls=()
declare -a client_ports peer_ports
for i in 0 1 2; do
  client_ports[$i]=$(free_port)
  peer_ports[$i]=$(free_port)
  cluster+="${cluster:+,}m$i=http://127.0.0.1:${peer_ports[$i]}"
  urls+=("http://127.0.0.1:${client_ports[$i]}")
done
for i in 0 1 2; do
  etcd --name "m$i" --data-dir "$out/etcd-m$i" \
    --listen-client-urls "${urls[$i]}" --advertise-client-urls "${urls[$i]}" \
    --listen-peer-urls "http://127.0.0.1:${peer_ports[$i]}" \
    --initial-advertise-peer-urls "http://127.0.0.1:${peer_ports[$i]}" \
    --initial-cluster "$cluster" --initial-cluster-state new --logger zap --log-level warn \
    2>"$out/etcd-m$i.log" &
  pids+=($!)
done
etcd_list=$(IFS=,; echo "${urls[*]}")
etcd_toml=$(printf '"%s", ' "${urls[@]}")
etcd_toml="[${etcd_toml%, }]"
for _ in $(seq 100); do
  ETCDCTL_API=3 etcdctl --endpoints "$etcd_list" put /kavra-demo/ready 1 >/dev/null 2>&1 && break
  sleep 0.2
done

# The site: one account (demo / demo) and twelve DVRs of the test camera.
{
  printf '[[account]]\nuser = "demo"\n'
  printf 'password_hash = "$argon2id$v=19$m=65536,t=2,p=1$yxuhWilLQtaZX1vn49KaDA$u9YQ+Uwe3Al20M2kaSFIeoEqXXXL0qI9dPcNJci3oPE"\n'
  printf 'dvrs = ["*"]\n'
  colours=('"red"' '"green"' '"blue"' '"yellow"' '"magenta"' '"cyan"')
  for i in $(seq 12); do
    a=${colours[$(( i % 6 ))]}; b=${colours[$(( (i + 1) % 6 ))]}
    printf '[[dvr]]\nid = "CAM-%d"\nnumber = %d\n[[dvr.channel]]\nnumber = 1\ncaption = "Camera %d"\n' "$i" "$i" "$i"
    printf '[dvr.channel.main]\nkind = "test"\nwidth = 352\nheight = 288\nfps = 15\n'
    printf 'quadrants = [%s, %s, %s, %s]\nlabel = "CAM-%d"\n' "$a" "$b" "$b" "$a" "$i"
  done
} >"$out/site.toml"
"$relay" site load "$out/site.toml" --etcd "$etcd_list"

wait_port_file() {  # file pid
  for _ in $(seq 100); do
    [ -s "$1" ] && { head -n 1 "$1"; return 0; }
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: a relay did not start; its log:" >&2
  cat "$out"/*.log >&2
  exit 1
}
declare -A relay_pid
for name in stream-a stream-b stream-c login; do
  role=stream
  [ "$name" = login ] && role=login
  printf '[server]\nlisten = "127.0.0.1:0"\nrole = "%s"\n[site]\netcd = %s\nname = "%s"\n' \
    "$role" "$etcd_toml" "$name" >"$out/$name.toml"
  [ "$role" = stream ] && printf 'advertise = "127.0.0.1:0"\ncapacity = 8\n' >>"$out/$name.toml"
  "$relay" --config "$out/$name.toml" --port-file "$out/$name.port" 2>"$out/$name.log" &
  pids+=($!)
  relay_pid[$name]=$!
  port=$(wait_port_file "$out/$name.port" "$!") || exit 1
  [ "$name" = login ] && login_port=$port
done
sleep 3  # the stream relays settle and claim
"$relay" site show --etcd "$etcd_list" | tee "$out/site-before.txt"

# Midway: SIGKILL of the stream relay that carries the most.
(
  sleep $(( seconds / 2 ))
  victim=$(awk '$2 == "stream" { print $5, $1 }' "$out/site-before.txt" | sort -rn | head -n 1 | cut -d' ' -f2)
  echo "demo: killing $victim (SIGKILL); its channels come back from the others"
  kill -9 "${relay_pid[$victim]}"
  sleep 6
  "$relay" site show --etcd "$etcd_list" | tee "$out/site-after.txt"
) &
killer=$!

headless=()
if [ -z "${DISPLAY:-}" ]; then
  headless=(--headless)
  echo "demo: no display (DISPLAY is not set): playing headless, the snapshots show the pictures"
fi
echo "demo: login relay on 127.0.0.1:$login_port; playing the wall for $seconds s"
set +e
KAVRA_PASSWORD=demo "$viewer" play 127.0.0.1 "$login_port" demo - --seconds "$seconds" \
  --snapshots "$out/snapshots" "${headless[@]}" | tee "$out/viewer.log"
status=${PIPESTATUS[0]}
set -e
wait "$killer" 2>/dev/null || true
echo "demo: snapshots, the site before and after, and the logs in $out"
exit "$status"

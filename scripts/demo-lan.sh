#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo's network: a client host and two devices in network namespaces on
# one bridge. cam-lobby shares the client's subnet and answers by unicast;
# cam-yard sits in another subnet and answers by broadcast, as devices that
# need their parameters set often do. Everything is removed on exit.
# Usage (as root): demo-lan.sh KAVRA_VIEW KAVRA_RESPONDER
set -euo pipefail
viewer=$1
responder=$2
tag="kd$$"
lan="$tag-lan"; host="$tag-host"; dev1="$tag-dev1"; dev2="$tag-dev2"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ns in "$host" "$dev1" "$dev2" "$lan"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT

ip netns add "$lan"
ip -n "$lan" link add br0 type bridge
ip -n "$lan" link set br0 up
join() {  # namespace, address/prefix
  local ns=$1 addr=$2
  ip netns add "$ns"
  ip -n "$lan" link add "v-$ns" type veth peer name eth0 netns "$ns"
  ip -n "$lan" link set "v-$ns" master br0 up
  ip -n "$ns" addr add "$addr" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
}
join "$host" 10.77.0.1/24
join "$dev1" 10.77.0.11/24
join "$dev2" 10.78.0.12/24

ip netns exec "$dev1" "$responder" --id cam-lobby --port 8001 --ip 10.77.0.11 --submask 255.255.255.0 \
  --gateway 10.77.0.254 >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$dev2" "$responder" --id cam-yard --reply broadcast --ip 10.78.0.12 --submask 255.255.255.0 \
  --gateway 10.78.0.254 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

echo "== client 10.77.0.1 searches its network"
ip netns exec "$host" "$viewer" search
echo
echo "== the client moves cam-yard into its own subnet"
ip netns exec "$host" "$viewer" setnet cam-yard 0 10.77.0.12 255.255.255.0 10.77.0.254
echo
echo "demo finished"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo: the real library
# (libKavraSdk.so with its transport and player) finds two devices on a small
# network of its own and gives one of them new network parameters. The
# network is made of Linux network namespaces joined by a bridge, so nothing
# leaves this machine; making them needs root (sudo is used otherwise).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=Release -DKAVRA_BUILD_TESTS=OFF

demo=build/demo/tools/demo/kavra-demo
responder=build/demo/tools/responder/kavra-responder
for bin in "$demo" "$responder"; do
  [ -x "$bin" ] || { echo "demo: $bin was not built" >&2; exit 1; }
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
exec $sudo bash "$root/scripts/demo-lan.sh" "$root/$demo" "$root/$responder"

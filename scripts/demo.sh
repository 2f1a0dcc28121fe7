#!/usr/bin/env bash
# The demos, each in one command; each installs what is missing and builds first.
#
#   scripts/demo.sh lan   the library finds two devices on a small network of
#                         its own and gives one of them new network parameters.
#                         The network is made of Linux network namespaces
#                         joined by a bridge, so nothing leaves this machine;
#                         making them needs root (sudo is used otherwise).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-}

build() {
  scripts/setup.sh
  scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=Release -DKAVRA_BUILD_TESTS=OFF
  for bin in "$@"; do
    [ -x "$bin" ] || { echo "demo: $bin was not built" >&2; exit 1; }
  done
}

viewer=build/demo/tools/viewer/kavra-view
responder=build/demo/tools/responder/kavra-responder

case "$mode" in
  lan)
    build "$viewer" "$responder"
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    exec $sudo bash "$root/scripts/demo-lan.sh" "$root/$viewer" "$root/$responder"
    ;;
  *)
    echo "usage: scripts/demo.sh lan" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows stage: installs the MinGW-w64 cross compiler and Wine (its own
# packages, scripts/packages/windows.txt), cross-builds FFmpeg, SDL2, OpenSSL
# and GoogleTest once per machine (scripts/win/build-deps.sh caches them outside
# the clone), builds KavraSdk.dll, Tervo.dll, Pirla.dll and the Windows tests
# with warnings as errors, and runs the tests under Wine, one of them against
# the Linux relay server (the GCC stage's, or one built here).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
start=$(date +%s)
scripts/setup.sh windows tls  # tls: the openssl command for the test certificates, libssl-dev for a relay built here
deps=$(scripts/win/build-deps.sh)
echo "windows: dependencies ready after $(($(date +%s) - start)) s"
jobs=${KAVRA_JOBS:-$(nproc)}
if [ "$jobs" -gt 6 ]; then jobs=6; fi
relay=build/test/relay/kavra-relay
if [ ! -x "$relay" ]; then
  cmake -S . -B build/relay-host -G Ninja -DKAVRA_BUILD_TESTS=OFF >/dev/null
  cmake --build build/relay-host --parallel "$jobs" --target kavra-relay
  relay=build/relay-host/relay/kavra-relay
fi
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DKAVRA_WIN_DEPS="$deps" -DKAVRA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRA_LINUX_RELAY="$root/$relay" >/dev/null
cmake --build build/win --parallel "$jobs"
echo "windows: built after $(($(date +%s) - start)) s"
scripts/win/wine-test.sh build/win -j "$jobs"
echo "windows: stage took $(($(date +%s) - start)) s"

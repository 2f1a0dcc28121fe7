#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole set of reliability runs at full length, then docs/reliability.md
# from their results: the fault runs (tests/soak/soak.py) with the normal build
# and the short versions with the AddressSanitizer build, the load run
# (bench/load), and the fuzz targets (scripts/ci.d/fuzz.sh). Takes an hour or
# more; results go to build/soak/.
#
#   scripts/soak.sh [--no-load] [--no-fuzz]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${KAVRA_JOBS:-6}
load=yes
fuzz=yes
for a in "$@"; do
  case "$a" in
    --no-load) load=no ;;
    --no-fuzz) fuzz=no ;;
    *) echo "usage: scripts/soak.sh [--no-load] [--no-fuzz]" >&2; exit 2 ;;
  esac
done
mkdir -p build/soak
scripts/build.sh build/dev -DKAVRA_WERROR=ON -DKAVRA_BUILD_BENCH=ON >/dev/null
cmake --build build/dev --parallel "$jobs" >/dev/null
if [ ! -f build/asan/build.ninja ]; then
  cmake -S . -B build/asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKAVRA_SANITIZE=address -DKAVRA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build build/asan --parallel "$jobs" --target kavra-relay kavra_soak_driver kavra_soak_relay_churn >/dev/null

status=0
python3 tests/soak/soak.py --build build/dev --out build/soak all || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23 UBSAN_OPTIONS=print_stacktrace=1 \
  python3 tests/soak/soak.py --short --sanitizer --build build/asan --out build/soak all || status=1
if [ "$load" = yes ]; then
  python3 bench/load/load.py --build build/dev --out build/soak/load.json || status=1
fi
if [ "$fuzz" = yes ]; then
  KAVRA_JOBS=$jobs scripts/ci.d/fuzz.sh 2>&1 | tee build/soak/fuzz.log || status=1
fi
python3 tests/soak/report.py --results build/soak --out docs/reliability.md
exit $status

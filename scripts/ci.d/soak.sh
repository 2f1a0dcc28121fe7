#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The short versions of the fault runs (tests/soak/soak.py --short), first with
# the normal build, then with the AddressSanitizer build (leaks and undefined
# behaviour fail the run). Uses build/test and build/asan where test.sh made
# them, else builds what the runs need there. A few minutes on 2 cores.
#
#   scripts/ci.d/soak.sh [run...]     (default: every run)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${KAVRA_JOBS:-$(nproc)}
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(all)
targets=(kavra-relay kavra_soak_driver kavra_soak_relay_churn)

if [ ! -f build/test/build.ninja ]; then
  scripts/build.sh build/test -DKAVRA_WERROR=ON -DKAVRA_BUILD_BENCH=ON >/dev/null
fi
cmake --build build/test --parallel "$jobs" --target "${targets[@]}" >/dev/null
if [ ! -f build/asan/build.ninja ]; then
  cmake -S . -B build/asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKAVRA_SANITIZE=address -DKAVRA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build build/asan --parallel "$jobs" --target "${targets[@]}" >/dev/null

status=0
python3 tests/soak/soak.py --short --build build/test --out build/soak-ci "${runs[@]}" || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23 UBSAN_OPTIONS=print_stacktrace=1 \
  python3 tests/soak/soak.py --short --sanitizer --build build/asan --out build/soak-ci "${runs[@]}" || status=1
python3 tests/soak/report.py --results build/soak-ci --out build/soak-ci/reliability.md >/dev/null
exit $status

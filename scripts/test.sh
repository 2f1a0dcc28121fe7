#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, and runs every test: the normal build
# (GCC), an AddressSanitizer+UBSan build (clang), a ThreadSanitizer build, and
# the extra checks in scripts/ci.d/ (fuzzing, every combination of the build
# options). KAVRA_JOBS sets the parallel jobs of builds and tests (default:
# every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh

jobs=${KAVRA_JOBS:-$(nproc)}
export KAVRA_JOBS=$jobs
export KAVRA_BUILD_ROOT="$root/build"

echo "== build and test (gcc)"
scripts/build.sh build/test -DKAVRA_WERROR=ON -DKAVRA_BUILD_BENCH=ON
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== build and test (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
scripts/build.sh build/asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKAVRA_SANITIZE=address -DKAVRA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE no-sanitize

echo "== build and test (ThreadSanitizer)"
scripts/build.sh build/tsan -DKAVRA_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -LE no-sanitize

for step in scripts/ci.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step")"
  bash "$step"
done
echo "all test stages passed"

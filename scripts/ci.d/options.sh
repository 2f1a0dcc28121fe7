#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every combination of the build options configures: KAVRA_BUILD_TESTS and
# KAVRA_BUILD_BENCH with GCC, and each of them with KAVRA_BUILD_FUZZ (clang).
# Since a name in target_link_libraries must be a target, a library that one
# combination leaves out fails here, at configure time, in seconds. The full
# builds of the tests-and-benchmarks, tests-only (sanitizer) and fuzz-only
# combinations are test.sh's other stages.
#
#   scripts/ci.d/options.sh [--build]   --build also builds every combination
#                                        (KAVRA_JOBS parallel jobs)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=no
if [ "${1:-}" = "--build" ]; then build=yes; fi
mkdir -p build/options

for fuzz in OFF ON; do
  for tests in OFF ON; do
    for bench in OFF ON; do
      dir=build/options/tests-$tests-bench-$bench-fuzz-$fuzz
      compilers=()
      if [ "$fuzz" = ON ]; then compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++); fi
      echo "== KAVRA_BUILD_TESTS=$tests KAVRA_BUILD_BENCH=$bench KAVRA_BUILD_FUZZ=$fuzz"
      cmake -S . -B "$dir" -G Ninja -DKAVRA_WERROR=ON "${compilers[@]}" -DKAVRA_BUILD_TESTS=$tests \
        -DKAVRA_BUILD_BENCH=$bench -DKAVRA_BUILD_FUZZ=$fuzz >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
      if [ "$build" = yes ]; then
        cmake --build "$dir" --parallel "${KAVRA_JOBS:-$(nproc)}" >>"$dir.log" 2>&1 || { tail -n 50 "$dir.log"; exit 1; }
      fi
    done
  done
done
if [ "$build" = yes ]; then
  echo "every combination of the build options configures and builds"
else
  echo "every combination of the build options configures"
fi

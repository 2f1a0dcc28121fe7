#!/usr/bin/env bash
# Builds the XML document's fuzz target (clang, libFuzzer, ASan, UBSan) in its
# own build folder and runs it for a minute from the committed seed corpus. A
# crash, a sanitizer report or a broken index check fails CI; the input that
# did it is left in build/fuzz/xml-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake -S . -B build/fuzz -G Ninja -DKAVRA_BUILD_FUZZ=ON -DKAVRA_BUILD_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target xml_fuzz
# New inputs go to a scratch folder; the committed corpus stays as it is.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/xml-artifacts
fuzzer=$(find build/fuzz -name xml_fuzz -type f -perm -u+x | head -n 1)
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  timeout 240 "$fuzzer" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix=build/fuzz/xml-artifacts/ "$work" fuzz/xml/corpus

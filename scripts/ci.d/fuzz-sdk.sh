#!/usr/bin/env bash
# Builds the fuzz targets of the transport's framing, of the media format's
# parsers and of the manager's handling of server messages and media packets
# (clang, libFuzzer, ASan, UBSan) and runs each for a bounded time from its committed seed corpus. A
# crash or sanitizer report fails CI; the input is left in build/fuzz/<name>-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake -S . -B build/fuzz -G Ninja -DKAVRA_BUILD_FUZZ=ON -DKAVRA_BUILD_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target wire_fuzz media_fuzz sdk_reply_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {  # name corpus seconds max_len
  local name=$1 corpus=$2 seconds=$3 maxlen=$4
  local fuzzer
  fuzzer=$(find build/fuzz -name "$name" -type f -perm -u+x | head -n 1)
  mkdir -p "build/fuzz/$name-artifacts" "$work/$name"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout $((seconds * 4)) "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$maxlen" -print_final_stats=1 -artifact_prefix="build/fuzz/$name-artifacts/" \
    "$work/$name" "$corpus"
}
run wire_fuzz fuzz/wire/corpus 30 8192
run media_fuzz fuzz/media/corpus 30 4096
run sdk_reply_fuzz fuzz/netsdk/corpus 60 4096

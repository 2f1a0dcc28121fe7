#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan; cmake/KavraFuzz.cmake)
# in build/fuzz and runs each for a bounded time from its committed seed
# corpus. A crash, a sanitizer report or a failed check fails CI; the input
# that did it is left in build/fuzz/<target>-artifacts/. New inputs go to a
# scratch folder: the committed corpora stay as they are.
#
#   scripts/ci.d/fuzz.sh [target...]   every target of the table, or those named
#
# KAVRA_FUZZ_SECONDS replaces every target's time (a quick local run);
# KAVRA_JOBS sets the build's parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

# target            corpus                     seconds  max_len
targets="
xml_fuzz            fuzz/xml/corpus            60       65536
wire_fuzz           fuzz/wire/corpus           30       8192
media_fuzz          fuzz/media/corpus          30       4096
sdk_reply_fuzz      fuzz/netsdk/corpus         60       4096
relay_config_fuzz   fuzz/relay/config-corpus   60       16384
relay_session_fuzz  fuzz/relay/session-corpus  60       8192
"

want=("$@")
selected() {
  [ ${#want[@]} -eq 0 ] && return 0
  local w
  for w in "${want[@]}"; do [ "$w" = "$1" ] && return 0; done
  return 1
}
names=()
while read -r name _; do
  if [ -n "$name" ] && selected "$name"; then names+=("$name"); fi
done <<<"$targets"
for w in "${want[@]}"; do
  grep -q "^$w " <<<"$targets" || { echo "fuzz.sh: no fuzz target $w" >&2; exit 2; }
done

cmake -S . -B build/fuzz -G Ninja -DKAVRA_BUILD_FUZZ=ON -DKAVRA_BUILD_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --parallel "${KAVRA_JOBS:-$(nproc)}" --target "${names[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
while read -r name corpus seconds maxlen; do
  if [ -z "$name" ] || ! selected "$name"; then continue; fi
  seconds=${KAVRA_FUZZ_SECONDS:-$seconds}
  echo "== $name: ${seconds} s from $corpus"
  fuzzer=$(find build/fuzz -name "$name" -type f -perm -u+x | head -n 1)
  mkdir -p "build/fuzz/$name-artifacts" "$work/$name"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout $((seconds * 4 > 60 ? seconds * 4 : 60)) "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$maxlen" -print_final_stats=1 -artifact_prefix="build/fuzz/$name-artifacts/" \
    "$work/$name" "$corpus" </dev/null
done <<<"$targets"

#!/bin/sh
# libPirla.so must export its three entries and nothing else.
set -eu
lib=$1
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ { print $3 }' | sort | tr '\n' ' ')
want="PirlaCreateVideoOut PirlaDestroyVideoOut PirlaGetDecodeCreator "
if [ "$got" != "$want" ]; then
  echo "exported: $got"
  echo "expected: $want"
  exit 1
fi
echo "exports: $got"

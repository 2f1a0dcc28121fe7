#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds one build folder: scripts/build.sh DIR [cmake options...]
# KAVRA_JOBS sets the number of parallel jobs (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" --parallel "${KAVRA_JOBS:-$(nproc)}"

#!/usr/bin/env bash
# Configures and builds Halcyra. Usage: scripts/build.sh [BUILD_DIR] [extra cmake args...]
# HC_TARGET names one target to build instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir" --parallel "${HC_JOBS:-$(nproc)}" ${HC_TARGET:+--target "$HC_TARGET"}

#!/usr/bin/env bash
# Configures and builds everything (program, tests, benchmarks) in ./build.
# Extra arguments are passed to ninja, e.g. `scripts/build.sh dashboard`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-2}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$BUILD_DIR" -j"$JOBS" "$@"

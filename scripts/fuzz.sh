#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs one of them: scripts/fuzz.sh <target> [seconds].
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-60}
bash scripts/setup.sh
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVIX_BUILD_FUZZ=ON -DZELVIX_BUILD_TESTS=OFF -DZELVIX_BUILD_BENCH=OFF
fi
ninja -C build-fuzz -j"${JOBS:-2}" "$target"
corpus="fuzz-corpus/$target"
mkdir -p "$corpus"
seeds="fuzz/seeds/$target"
args=("$corpus")
[ -d "$seeds" ] && args+=("$seeds")
exec "./build-fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "${args[@]}"

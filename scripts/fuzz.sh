#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs one of them: scripts/fuzz.sh <target> [seconds].
#
# scripts/fuzz.sh --check builds every target and runs each once over its
# seeds without fuzzing, so that a target that no longer builds with clang, or
# crashes on a kept input, shows. CI does this in the ASan build of
# scripts/test_sanitizers.sh (FUZZ_BUILD_DIR=build-asan), which is configured
# with the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(descriptor_fuzz decode_fuzz slcan_fuzz canraw_fuzz hop_fuzz r7_fuzz t6_fuzz mdns_fuzz provisioning_fuzz text_fuzz
  cloud_api_fuzz broker_ws_fuzz relay_dispatch_fuzz)

configure() {
  if [ ! -f "$build/build.ninja" ]; then
    local launcher=()
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZELVIX_BUILD_FUZZ=ON -DZELVIX_BUILD_TESTS=OFF -DZELVIX_BUILD_BENCH=OFF -DZELVIX_BUILD_WEB=OFF \
      "${launcher[@]}"
  fi
}

if [ "${1:-}" = "--check" ]; then
  configure
  ninja -C "$build" -j"${JOBS:-2}" "${targets[@]}"
  for t in "${targets[@]}"; do
    seeds="fuzz/seeds/$t"
    if [ -d "$seeds" ]; then
      "./$build/fuzz/$t" -runs=0 "$seeds"
    else
      "./$build/fuzz/$t" -runs=100
    fi
  done
  exit 0
fi

target=${1:?usage: scripts/fuzz.sh <target> [seconds] | --check}
seconds=${2:-60}
bash scripts/setup.sh
configure
ninja -C "$build" -j"${JOBS:-2}" "$target"
corpus="fuzz-corpus/$target"
mkdir -p "$corpus"
seeds="fuzz/seeds/$target"
args=("$corpus")
[ -d "$seeds" ] && args+=("$seeds")
exec "./$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "${args[@]}"

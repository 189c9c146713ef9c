#!/usr/bin/env bash
# Builds the C++ tests with sanitizers and runs them; part of
# `bash scripts/test.sh`. Each variant has its own build directory and leaves
# out the web application and the benchmarks:
#
#   asan  clang, AddressSanitizer + UndefinedBehaviorSanitizer (build-asan):
#         the unit, start-up and end-to-end suites. The same build holds the
#         libFuzzer targets (everything is compiled with coverage hooks for
#         them) and runs each over its kept inputs (scripts/fuzz.sh --check),
#         and compiles everything with -Werror=thread-safety, so a
#         GUARDED_BY / REQUIRES violation fails it.
#   tsan  clang, ThreadSanitizer (build-tsan): the concurrency-heavy suites
#         (bus, device manager, event hub, dance engine, HTTP server, cloud link).
#
# Both use clang at -O1 with line tables only: g++ takes about four times as
# long to compile this code with ASan, and full debug information doubles
# the time again, while reports keep their file and line.
#
# Usage: scripts/test_sanitizers.sh [asan] [tsan]   (no argument: both)
# Tests that need network namespaces or the VM are never run here.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}

variants=("$@")
if [ ${#variants[@]} -eq 0 ]; then variants=(asan tsan); fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
linker=()
if command -v ld.lld >/dev/null; then
  linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
fi

# configure DIR ARGS...: a fresh configuration unless DIR already has one.
configure() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
      -DZELVIX_BUILD_WEB=OFF -DZELVIX_BUILD_BENCH=OFF -DZELVIX_THREAD_SAFETY=ON \
      "${launcher[@]}" "${linker[@]}" "$@"
  fi
}

# Where a finding stops the program, and the whole report is kept.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
for v in "${variants[@]}"; do
  start=$SECONDS
  case "$v" in
    asan)
      dir=${ASAN_BUILD_DIR:-build-asan}
      configure "$dir" -DZELVIX_SANITIZE=address,undefined -DZELVIX_BUILD_FUZZ=ON
      ninja -C "$dir" -j"$JOBS"
      built=$((SECONDS - start))
      (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 600 -L 'unit|startup|e2e' -LE 'netns|vm|web') ||
        status=1
      FUZZ_BUILD_DIR=$dir bash scripts/fuzz.sh --check || status=1
      ;;
    tsan)
      dir=${TSAN_BUILD_DIR:-build-tsan}
      configure "$dir" -DZELVIX_SANITIZE=thread
      # dashboard links every library, so all of them pass the annotation check.
      ninja -C "$dir" -j"$JOBS" dashboard canio_test device_test api_events_devices_test dance_engine_test cloudclient_test \
        httpserver_test
      built=$((SECONDS - start))
      # Only the programs built above have tests with labels.
      (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 600 -L unit) || status=1
      ;;
    *)
      echo "test_sanitizers: unknown variant $v (asan, tsan)" >&2
      exit 2
      ;;
  esac
  echo "test_sanitizers: $v built in ${built}s, tests took $((SECONDS - start - built))s"
done
exit $status

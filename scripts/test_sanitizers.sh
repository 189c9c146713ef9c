#!/usr/bin/env bash
# Builds the C++ tests with sanitizers and runs them; part of
# `bash scripts/test.sh`. Each variant has its own build directory and leaves
# out the web application and the benchmarks:
#
#   asan  clang at -O0, AddressSanitizer + UndefinedBehaviorSanitizer
#         (build-asan): the unit suites of everything below the HTTP server
#         (buses, protocols, hands, device manager, stores, dance engine, the
#         API's motion routes). The same build holds the libFuzzer targets
#         (those libraries are compiled with coverage hooks for them) and runs
#         each over its kept inputs (scripts/fuzz.sh --check).
#   tsan  clang at -O1, ThreadSanitizer (build-tsan): the concurrency-heavy suites
#         (locks and contexts, bus, event hub with the device routes, motion
#         arbitration and the latched stop, dance engine, HTTP server, cloud
#         link, the cloud's broker on one node and in a NATS cluster);
#         dashboard is built too, so every library is compiled.
#
# Both compile with -Werror=thread-safety, so a GUARDED_BY / REQUIRES
# violation fails them, with line tables for the reports. clang, not g++:
# g++ takes about four times as long to compile this code with ASan.
#
# Optimisation: ASan at -O0 builds in two thirds of the -O1 time (465 s
# against 697 s cold here) and its tests take 175 s instead of 122 s; TSan
# stays at -O1, where its checks cost least, with line tables only (about
# half the compile time of -O2 -g).
#
# Usage: scripts/test_sanitizers.sh [asan] [tsan]   (no argument: both)
#
# They run after the main suites, not beside them: building them in the
# background even at the lowest priority made the main suites take 596 s
# instead of 363 s, and four timing-bound tests failed.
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
      -DZELVIX_BUILD_WEB=OFF -DZELVIX_BUILD_BENCH=OFF -DZELVIX_THREAD_SAFETY=ON \
      "${launcher[@]}" "${linker[@]}" "$@"
  fi
}

# Where a finding stops the program, and the whole report is kept.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The ASan build leaves out what links the HTTP server's connection code
# (httpserver/server.cpp): clang 14 cannot assemble its coroutines with ASan
# ("Cannot represent a difference across sections"), at any optimisation
# level. The server, the API routes over it and the programs are covered by
# the TSan build and the main build's suites.
asan_targets=(base_test bootstrap_test canfd_test caninit_test canio_test canlog_test cloud_store_test
  cloudprotocol_test config_test dance_test dance_engine_test device_test discovery_test driver_test
  gesture_test handreg_test hands_test model_test remote_test sim_test api_gesture_dance_test api_estop_test
  provisioning_session_test provisioning_mgmt_test provisioning_ble_test)
fuzz_targets=(descriptor_fuzz decode_fuzz slcan_fuzz canraw_fuzz hop_fuzz r7_fuzz t6_fuzz mdns_fuzz provisioning_fuzz
  text_fuzz cloud_api_fuzz)

status=0
for v in "${variants[@]}"; do
  start=$SECONDS
  case "$v" in
    asan)
      dir=${ASAN_BUILD_DIR:-build-asan}
      configure "$dir" -DZELVIX_SANITIZE=address,undefined -DZELVIX_BUILD_FUZZ=ON \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG"
      ninja -C "$dir" -j"$JOBS" "${asan_targets[@]}" "${fuzz_targets[@]}"
      built=$((SECONDS - start))
      # Only the programs built above have tests with labels.
      (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 600 -L unit -LE 'netns|vm|web') || status=1
      FUZZ_BUILD_DIR=$dir bash scripts/fuzz.sh --check || status=1
      ;;
    tsan)
      dir=${TSAN_BUILD_DIR:-build-tsan}
      # -O1 and line tables only, as for ASan: reports keep file and line,
      # and the heaviest file compiles in about half the time of -O2 -g.
      configure "$dir" -DZELVIX_SANITIZE=thread \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
      # dashboard links every library, so all of them pass the annotation check.
      # device_test stays out: its identification limits (tens of
      # milliseconds) are too tight at TSan speed on a busy machine.
      ninja -C "$dir" -j"$JOBS" dashboard base_test canio_test api_events_devices_test api_gesture_dance_test api_estop_test \
        dance_engine_test cloudclient_test cloud_broker_test cloud_cluster_test httpserver_test \
        provisioning_session_test provisioning_ble_test
      built=$((SECONDS - start))
      # Only the programs built above have tests with labels. Left out, and
      # run in the main build: the stalled-client hub test, whose 5 s bound
      # for producing its events is too tight at TSan speed (10 s measured),
      # and the slow-cloud link test, whose encoding of 1,500 events of
      # 64 KiB outlasted its 60 s drain bound under TSan on a busy machine.
      (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 600 -L unit \
        -E '^(HubTest.StalledClientNeitherBlocksProducersNorOtherClients|LinkTest.ResponsesOvertakeAFullEventQueueAndEventsAreDroppedForASlowCloud)$') ||
        status=1
      ;;
    *)
      echo "test_sanitizers: unknown variant $v (asan, tsan)" >&2
      exit 2
      ;;
  esac
  echo "test_sanitizers: $v built in ${built}s, tests took $((SECONDS - start - built))s"
done
exit $status

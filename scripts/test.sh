#!/usr/bin/env bash
# Sets up, builds and runs every test suite. Exit status 0 only when all pass.
#
# Without arguments this also runs clang-tidy over the production sources
# (scripts/tidy.sh), the sanitizer builds (scripts/test_sanitizers.sh:
# ASan+UBSan and TSan with the thread-safety check) and prints the unit
# suites' line coverage (scripts/coverage.sh), as CI does. Arguments are passed to ctest for the main build and select part of
# it, for example `-L unit`; the sanitizer builds then run only when asked
# for with SANITIZERS="asan tsan" (or one of them). SANITIZERS= (empty) skips
# them always: the quick run while developing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  SANITIZERS=${SANITIZERS-asan tsan}
  TIDY=${TIDY-1}
  COVERAGE=${COVERAGE-1}
else
  SANITIZERS=${SANITIZERS-}
  TIDY=${TIDY-}
  COVERAGE=${COVERAGE-}
fi

bash scripts/setup.sh
start=$SECONDS
bash scripts/build.sh
echo "test: main build took $((SECONDS - start))s"
status=0
if [ -n "$TIDY" ]; then
  # clang-tidy runs one process per file and needs no more memory than a
  # compile, so it takes every core: the whole tree costs minutes otherwise.
  JOBS=$(nproc) bash scripts/tidy.sh || status=1
fi
start=$SECONDS
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j"${JOBS:-2}" --timeout 300 "$@") || status=1
echo "test: main suites took $((SECONDS - start))s"
if [ -n "$SANITIZERS" ]; then
  # shellcheck disable=SC2086  # a list of variant names
  bash scripts/test_sanitizers.sh $SANITIZERS || status=1
fi
if [ -n "$COVERAGE" ]; then
  bash scripts/coverage.sh || status=1
fi
exit $status

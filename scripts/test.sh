#!/usr/bin/env bash
# Sets up, builds and runs every test suite. Exit status 0 only when all pass.
#
# Without arguments this also runs the sanitizer builds (scripts/
# test_sanitizers.sh: ASan+UBSan and TSan with the thread-safety check), as CI
# does. Arguments are passed to ctest for the main build and select part of
# it, for example `-L unit`; the sanitizer builds then run only when asked
# for with SANITIZERS="asan tsan" (or one of them). SANITIZERS= (empty) skips
# them always: the quick run while developing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  SANITIZERS=${SANITIZERS-asan tsan}
else
  SANITIZERS=${SANITIZERS-}
fi

bash scripts/setup.sh
start=$SECONDS
bash scripts/build.sh
echo "test: main build took $((SECONDS - start))s"
status=0
start=$SECONDS
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j"${JOBS:-2}" --timeout 300 "$@") || status=1
echo "test: main suites took $((SECONDS - start))s"
if [ -n "$SANITIZERS" ]; then
  # shellcheck disable=SC2086  # a list of variant names
  bash scripts/test_sanitizers.sh $SANITIZERS || status=1
fi
exit $status

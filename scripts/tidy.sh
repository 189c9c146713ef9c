#!/usr/bin/env bash
# clang-tidy with the project's checks (.clang-tidy) over the production
# sources (src/, apps/), using the main build's compile_commands.json; part
# of `bash scripts/test.sh`. Any finding fails it.
#
#   bash scripts/tidy.sh          # every production source file (CI)
#   bash scripts/tidy.sh main     # only the files changed since main: before a branch lands
#
# Headers are checked through the sources that include them. Tests are left
# out: gtest's macros trip several checks without a fault behind them.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
build=${BUILD_DIR:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build/compile_commands.json missing; run scripts/build.sh first" >&2
  exit 1
fi
if [ $# -gt 0 ]; then
  mapfile -t files < <(git diff --name-only --diff-filter=d "$1"...HEAD -- 'src/*.cpp' 'apps/*.cpp')
else
  mapfile -t files < <(git ls-files 'src/*.cpp' 'apps/*.cpp')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no source file to check"
  exit 0
fi
start=$SECONDS
# One clang-tidy per file; xargs answers 123 when any of them found something.
status=0
printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -n 1 clang-tidy -p "$build" --quiet 2> >(grep -v ' warnings\? generated\.$' >&2) || status=1
echo "tidy: ${#files[@]} files checked in $((SECONDS - start))s: $([ $status -eq 0 ] && echo clean || echo 'findings above')"
exit $status

#!/usr/bin/env bash
# Line coverage of the unit suites (CTest label "unit"): a clang build with
# source-based coverage in build-cov, the suites run once, and llvm-cov's
# summary of the project's own sources (tests, benchmarks and system headers
# left out) printed at the end; part of `bash scripts/test.sh`.
#
#   bash scripts/coverage.sh            # build, run, print the summary
#   COVERAGE_HTML=1 bash scripts/coverage.sh   # also an HTML report in build-cov/coverage
#
# The console is not built here (npm), so the test of its embedding is left
# out. The figure is a report, not a gate: the main build's run of the same suites
# decides pass or fail, so a timing-bound test that misses its margin in this
# slower build is listed here without failing CI. A build or report failure
# does fail it.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
dir=${COVERAGE_DIR:-build-cov}
llvm_bin=$(dirname "$(readlink -f "$(command -v clang++)")")
profdata=$llvm_bin/llvm-profdata
cov=$llvm_bin/llvm-cov

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$dir/build.ninja" ]; then
  # -O1: the suites' timing-bound tests keep their margins; -g0: llvm-cov
  # needs the coverage mapping, not debug information.
  flags="-O1 -g0 -fprofile-instr-generate -fcoverage-mapping"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate \
    -DZELVIX_BUILD_WEB=OFF -DZELVIX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
start=$SECONDS
ninja -C "$dir" -j"$JOBS"
echo "coverage: build took $((SECONDS - start))s"

rm -rf "$dir/profiles"
mkdir -p "$dir/profiles"
start=$SECONDS
# %m keeps one file per binary, %p one per process, so parallel suites and
# programs a test starts do not overwrite each other's counts.
(cd "$dir" && LLVM_PROFILE_FILE="$PWD/profiles/%m-%p.profraw" \
  ctest -L unit -E '^EmbeddedWebTest\.' -j"$JOBS" --timeout 300) || echo "coverage: some suites failed in this build (listed above)"
echo "coverage: suites took $((SECONDS - start))s"

"$profdata" merge -sparse -o "$dir/coverage.profdata" "$dir"/profiles/*.profraw
objects=()
while IFS= read -r f; do objects+=(-object "$f"); done < <(find "$dir/tests" "$dir/apps" -type f -perm -u+x -newer "$dir/build.ninja" | sort)
# Sources are named through the build directory (build-cov/../src/...: ccache
# makes paths relative); what the build generated sits below it directly.
ignore='/(tests|bench|fuzz)/|^/usr/|/build[^/]*/[^.]'
"$cov" report -instr-profile "$dir/coverage.profdata" -ignore-filename-regex="$ignore" "${objects[@]:1}" \
  > "$dir/coverage.txt"
# The per-directory view a reader wants first, then the total.
awk 'NR>2 && $1 ~ /^src\// { split($1, p, "/"); d=p[1]"/"p[2]; lines[d]+=$8; missed[d]+=$9 }
     END { for (d in lines) printf "%-22s %6.1f%% of %d lines\n", d, 100*(lines[d]-missed[d])/lines[d], lines[d] }' \
  "$dir/coverage.txt" | sort
total=$(awk '$1 == "TOTAL" { print $10 }' "$dir/coverage.txt")
echo "coverage: unit suites reach ${total} of the lines in src/ and apps/"
if [ -n "${COVERAGE_HTML:-}" ]; then
  "$cov" show -format=html -output-dir="$dir/coverage" -instr-profile "$dir/coverage.profdata" \
    -ignore-filename-regex="$ignore" "${objects[@]:1}"
  echo "coverage: HTML report in $dir/coverage/index.html"
fi

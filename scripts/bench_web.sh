#!/usr/bin/env bash
# Web benchmarks: size of the production bundle, time until the device list
# is shown in headless Chromium, and the CAN log view's frame rate while
# ~8,000 CAN frames a second stream in (real traffic through the controller
# and synthetic events in the page).
#
#   scripts/bench_web.sh [web-build-dir] [vitest filter...]
#
# Without a directory the web application is built into a temporary one.
# The browser benchmarks run the dashboard at build/apps/dashboard/dashboard
# (DASHBOARD_BIN overrides) and serve the measured web tree through a Vite
# preview in front of it, so the UI compiled into that dashboard need not be
# current; BENCH_EMBEDDED=1 measures the compiled-in UI instead.
# Other knobs: BENCH_RUNS (device list runs, 7), BENCH_HANDS (simulated
# hands, 8), BENCH_RATE (events/s, 8000), BENCH_WINDOW_MS (8000),
# BENCH_PACED_CONNS (paced wrk connections, 64), BENCH_CONNS (unpaced, 24), BENCH_PROFILE=1 (page CPU profile).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v wrk >/dev/null || { echo "bench_web: wrk not found (apt-get install wrk)" >&2; exit 1; }
bash "$root/scripts/web_deps.sh" >/dev/null

out=${1:-}
[[ $# -gt 0 ]] && shift
tmp=$(mktemp -d /tmp/bench-web.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
if [[ -z $out ]]; then
  out="$tmp/dist"
  echo "bench_web: building the web application into $out"
  (cd "$root/web" && WEB_OUT_DIR="$out" npx --no-install vite build --logLevel warn)
fi
out=$(realpath "$out")

export BENCH_WEB_DIR="$out"
if [[ ${BENCH_EMBEDDED:-0} != 1 ]]; then export E2E_WEB_DIR="$out"; fi
export BENCH_OUT="$tmp/results.txt"
: >"$BENCH_OUT"
cd "$root/web"
status=0
npx --no-install vitest run --config vitest.bench.config.ts "$@" || status=$?
echo
echo "==================== web benchmark results ===================="
cat "$BENCH_OUT"
exit $status

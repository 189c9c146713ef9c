#!/usr/bin/env bash
# Load test of the HTTP API: starts bench/api_server_bench on 127.0.0.1:0,
# runs wrk with keep-alive against two read-only routes and prints
# requests/s with p50/p99 latency, plus the idle server's resident memory.
#
#   bench/http_load.sh [build-dir] [duration] [connections] [threads]
set -euo pipefail

BUILD=${1:-build}
DURATION=${2:-10s}
CONNS=${3:-16}
THREADS=${4:-2}
BIN="$BUILD/bench/api_server_bench"
[[ -x "$BIN" ]] || { echo "missing $BIN (build target api_server_bench)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk not found" >&2; exit 1; }

OUT=$(mktemp)
"$BIN" >"$OUT" &
PID=$!
trap 'kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null; rm -f "$OUT"' EXIT
for _ in $(seq 100); do grep -q '^addr=' "$OUT" && break; sleep 0.05; done
ADDR=$(sed -n 's/^addr=//p' "$OUT")
[[ -n "$ADDR" ]] || { echo "server did not start" >&2; exit 1; }

rss() { awk '/^VmRSS/ {print $2 " " $3}' "/proc/$PID/status"; }
echo "server pid $PID at $ADDR"
echo "idle VmRSS before load: $(rss)"

for path in /api/models/R2 /api/controller/info; do
  echo
  echo "== GET $path (wrk -t$THREADS -c$CONNS -d$DURATION, keep-alive)"
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "http://$ADDR$path" >"$OUT.wrk"
  awk '/Requests\/sec/ {print "requests/s: " $2}
       /^ +50%/ {print "p50: " $2}
       /^ +99%/ {print "p99: " $2}
       /Non-2xx/ {print "non-2xx: " $NF}
       /Socket errors/ {print $0}' "$OUT.wrk"
  rm -f "$OUT.wrk"
done
echo
sleep 1
echo "idle VmRSS after load: $(rss)"

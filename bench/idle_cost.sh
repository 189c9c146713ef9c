#!/usr/bin/env bash
# Idle cost of the controller: starts `dashboard --simulate` with four
# simulated hands and no client (loopback only, no advertising), lets it
# settle, then reports its CPU (% of one core) and wake-ups a second (the
# voluntary and involuntary context switches of all its threads) over a
# measuring window. Goal: at most 0.3 % of a core.
#   bench/idle_cost.sh [path/to/dashboard] [seconds]
set -euo pipefail
bin=${1:-build/apps/dashboard/dashboard}
window=${2:-10}
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
HOME="$dir" XDG_CONFIG_HOME="$dir" XDG_DATA_HOME="$dir" XDG_STATE_HOME="$dir" \
  "$bin" --simulate R2:left,T3:right,R7:left,T8:right --advertise=false --addr 127.0.0.1:0 \
  >"$dir/out.log" 2>&1 &
pid=$!
sleep 5
kill -0 "$pid"
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() {
  local sum=0 f
  for f in /proc/"$pid"/task/*/status; do
    sum=$((sum + $(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}' "$f" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}
hz=$(getconf CLK_TCK)
t0=$(ticks); s0=$(switches); threads=$(ls /proc/"$pid"/task | wc -l)
sleep "$window"
t1=$(ticks); s1=$(switches)
awk -v dt=$((t1 - t0)) -v hz="$hz" -v w="$window" -v ds=$((s1 - s0)) -v th="$threads" 'BEGIN {
  printf "dashboard --simulate (4 hands, no client): threads=%d cpu_pct=%.2f wakeups_per_s=%.0f goal_cpu_pct=0.3\n",
         th, 100 * dt / hz / w, ds / w }'

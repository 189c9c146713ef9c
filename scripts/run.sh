#!/usr/bin/env bash
# Sets up, builds and starts the controller with a throw-away data directory
# and simulated hands, so it can be tried without hardware: the devices show
# up in the web application, move, and fill the live CAN log.
# SIMULATE picks the hands (MODEL[:SIDE],...; empty: real adapters only).
# Extra arguments go to dashboard (see `dashboard --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh dashboard
DATA_DIR=$(mktemp -d -t zelvix-data-XXXXXX)
ADDR=${ADDR:-127.0.0.1:7081}
SIMULATE=${SIMULATE-R2:left,T3:right,R7:left,T8:right}
SIM_ARGS=()
if [[ -n "$SIMULATE" ]]; then
  SIM_ARGS=(--simulate "$SIMULATE")
  echo "dashboard: simulated hands $SIMULATE"
fi
echo "dashboard: data in $DATA_DIR"
echo "dashboard: open http://${ADDR/#:/localhost:}/ in a browser (Ctrl-C stops it)"
# A demo should not open this computer's Bluetooth adapter for pairing:
# BLE set-up stays off unless asked for (a later --ble-provisioning wins).
exec ./build/apps/dashboard/dashboard --addr "$ADDR" --data "$DATA_DIR" "${SIM_ARGS[@]}" --ble-provisioning=false "$@"

#!/usr/bin/env bash
# Sets up, builds and starts the controller with a throw-away data directory.
# Extra arguments go to dashboard (see `dashboard --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh dashboard
DATA_DIR=$(mktemp -d -t zelvix-data-XXXXXX)
ADDR=${ADDR:-127.0.0.1:7081}
echo "dashboard: data in $DATA_DIR"
echo "dashboard: open http://${ADDR/#:/localhost:}/ in a browser (Ctrl-C stops it)"
exec ./build/apps/dashboard/dashboard --addr "$ADDR" --data "$DATA_DIR" "$@"

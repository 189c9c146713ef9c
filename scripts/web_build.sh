#!/usr/bin/env bash
# Builds the web application into the given directory (default web/dist).
# Called by the CMake build, which then compiles the result into dashboard.
set -euo pipefail
out=$(realpath -m "${1:-$(dirname "$0")/../web/dist}")
bash "$(dirname "$0")/web_deps.sh" >/dev/null
cd "$(dirname "$0")/../web"
WEB_OUT_DIR="$out" npx --no-install vite build --logLevel warn

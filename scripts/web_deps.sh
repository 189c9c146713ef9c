#!/usr/bin/env bash
# Installs the web application's npm packages exactly as package-lock.json
# lists them, unless node_modules already matches it.
set -euo pipefail
cd "$(dirname "$0")/../web"
if ! command -v npm >/dev/null; then
  echo "web: npm not found; install Node.js 20 or later with npm" >&2
  exit 1
fi
marker=node_modules/.package-lock.json
if [ -f "$marker" ] && [ ! package-lock.json -nt "$marker" ] && [ ! package.json -nt "$marker" ]; then
  echo "web: npm packages already installed"
  exit 0
fi
echo "web: installing npm packages"
npm ci --no-audit --no-fund --loglevel=error

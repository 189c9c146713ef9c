#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need,
# and the web application's npm packages (exactly those of package-lock.json).
# Safe to run again: apt-get skips what is already there, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl
  libsqlite3-dev libargon2-dev argon2 jq
  libpq-dev postgresql libnats-dev nats-server
  libsdbus-c++-dev dbus-daemon
  nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld clang-tidy clang-format llvm-14
  wrk procps rt-tests
  iproute2 util-linux python3-zeroconf python3-prometheus-client
  qemu-system-x86 linux-image-amd64 busybox-static bluez bluez-test-tools
  chromium fonts-wqy-microhei
  dpkg-dev binutils file curl lintian mmdebstrap systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: system packages already installed"
fi

# The web application is built with npm as part of the CMake build; its
# packages are installed only when the lock file changed since the last run.
bash "$(dirname "$0")/web_deps.sh"

# The Debian root the package test installs into, made once (as root only).
bash "$(dirname "$0")/package_test_root.sh" >/dev/null

#!/usr/bin/env bash
# Makes the Debian root the package test installs into (a tarball made by
# mmdebstrap from the mirror apt uses here), once; part of scripts/setup.sh.
# The root already holds every library the packages depend on, so the test
# installs them with the network cut off: tests send nothing off the machine.
#
#   bash scripts/package_test_root.sh      # prints the tarball's path
#
# Needs root and mmdebstrap; does nothing (and prints nothing) without them.
# When the packages gain a dependency, add it to RUNTIME below: the test then
# says that apt wanted to download it.
set -euo pipefail
[ "$(id -u)" -eq 0 ] && command -v mmdebstrap >/dev/null || exit 0
SUITE=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
RUNTIME=(systemd adduser iproute2 libboost-url1.81.0 libfmt9 libsdbus-c++1 libssl3 libstdc++6 libgcc-s1
  libargon2-1 libnats3.4 libpq5 libsqlite3-0)
CACHE=${ZELVIX_CACHE:-/var/cache/zelvix}
list=$(printf '%s,' "${RUNTIME[@]}")
tarball=$CACHE/package-test-root-$SUITE-$(printf '%s' "$list" | sha256sum | cut -c1-12).tar
if [ ! -s "$tarball" ]; then
  MIRROR=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1)
  MIRROR=${MIRROR:-http://deb.debian.org/debian}
  mkdir -p "$CACHE"
  echo "setup: making the package test's Debian root from $MIRROR" >&2
  # systemd is there for what a real machine has: deb-systemd-helper enabling
  # the units at install, and systemd-analyze run against the root's own units.
  # mmdebstrap picks its output format by the name's ending: keep ".tar".
  part=$CACHE/.making-$$.tar
  mmdebstrap --quiet --variant=apt --include="${list%,}" "$SUITE" "$part" "$MIRROR" >&2
  mv "$part" "$tarball"
fi
echo "$tarball"

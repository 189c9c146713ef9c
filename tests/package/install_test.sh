#!/usr/bin/env bash
# The Debian packages as a user gets them: built by scripts/package.sh
# (lintian included), installed with apt into a throw-away copy of a Debian
# root made by mmdebstrap at set-up, the controller started the way its unit starts it (as its
# own user, with the options of its defaults file) in a network namespace
# of its own, asked for GET /api/devices, upgraded with its data kept, and
# purged without leftovers. The units are checked with systemd-analyze.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
#
# The root has no running systemd, so the service is started from the
# unit's own ExecStart= line; the unit itself is what systemd-analyze
# verify checks. Needs root (chroot, namespaces) and the Debian root that
# scripts/package_test_root.sh made at set-up; exits 77 (skipped) without.
set -euo pipefail
BUILD=$(realpath "$1")
SRC=$(realpath "$2")

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in mmdebstrap unshare chroot lintian dpkg-deb dbus-daemon file curl jq; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# The root was made by scripts/setup.sh; making it again here finds it.
TARBALL=$(bash "$SRC/scripts/package_test_root.sh")
[ -s "$TARBALL" ] || skip "no Debian root for the test (scripts/package_test_root.sh)"

TMP=$(mktemp -d /var/tmp/zelvix-package-test.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
ROOT=$TMP/root
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $* ($SECONDS s)"; }
# A command that stops the script without a check of its own says where.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR

step "packages"
COMPRESSION=gzip OUT_DIR=$TMP/dist BUILD_DIR=$BUILD bash "$SRC/scripts/package.sh"
dashboard_deb=$(cd "$TMP/dist" && ls zelvix-dashboard_*.deb)
cloud_deb=$(cd "$TMP/dist" && ls zelvix-cloud_*.deb)
ls "$TMP"/dist/zelvix-dashboard-dbgsym_*.deb "$TMP"/dist/zelvix-cloud-dbgsym_*.deb >/dev/null
for d in "$TMP"/dist/*.deb; do
  case $d in *-dbgsym_*) continue ;; esac
  # Through a file: file(1) stops reading early, which would end tar with
  # SIGPIPE.
  dpkg-deb --fsys-tarfile "$d" | tar -xO --wildcards './usr/bin/*' >"$TMP/binary"
  file=$(file "$TMP/binary")
  grep -q 'stripped' <<<"$file" && ! grep -q 'not stripped' <<<"$file" || fail "$d: binary not stripped: $file"
done

# The D-Bus policy must be one the bus accepts: dbus-daemon refuses to start
# on a configuration it cannot parse (an unknown user is only a warning).
policy=$TMP/policy
mkdir -p "$policy"
dpkg-deb --fsys-tarfile "$TMP/dist/$dashboard_deb" |
  tar -xO ./usr/share/dbus-1/system.d/zelvix-dashboard.conf >"$policy/zelvix-dashboard.conf"
cat >"$policy/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$policy/bus</listen>
  <auth>EXTERNAL</auth>
  <include>$policy/zelvix-dashboard.conf</include>
</busconfig>
BUS
address=$(timeout 3 dbus-daemon --config-file="$policy/bus.conf" --nofork --print-address 2>"$policy/log" || true)
grep -q '^unix:path=' <<<"$address" || fail "dbus-daemon refused the policy: $(cat "$policy/log")"

step "root from $TARBALL"
mkdir -p "$ROOT"
tar -xf "$TARBALL" -C "$ROOT"
mkdir -p "$ROOT/tmp/debs"
cp "$TMP"/dist/*.deb "$ROOT/tmp/debs/"

# in_root CMD...: runs CMD in the root with /proc, /dev and /sys mounted in
# a mount namespace of its own, so nothing stays mounted afterwards, and in
# a network namespace with only loopback: apt installs from what the root
# holds, and fails rather than download anything.
in_root() {
  unshare --mount --net --fork -- bash -c '
    root=$1; shift
    ip link set lo up
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    exec chroot "$root" "$@"' in_root "$ROOT" "$@"
}

step "install"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "/tmp/debs/$dashboard_deb" "/tmp/debs/$cloud_deb"
# Owners are the root's own ids (the host may give them other names).
ZUID=$(in_root id -u zelvix) || fail "no zelvix user"
[ "$(stat -c '%u %a' "$ROOT/var/lib/zelvix-dashboard")" = "$ZUID 700" ] ||
  fail "data directory: $(stat -c '%u %a' "$ROOT/var/lib/zelvix-dashboard"), zelvix is $ZUID"

step "systemd-analyze verify"
for unit in zelvix-dashboard zelvix-cloud; do
  [ -L "$ROOT/etc/systemd/system/multi-user.target.wants/$unit.service" ] || fail "$unit.service is not enabled"
  out=$(in_root systemd-analyze verify "/lib/systemd/system/$unit.service" 2>&1) ||
    fail "$unit.service: $out"
  # verify reports some problems without failing; none is expected here.
  [ -z "$out" ] || fail "$unit.service: $out"
  in_root systemd-analyze security --offline=true "/lib/systemd/system/$unit.service" | tail -n1
done

# A start script per unit: its defaults file, then its ExecStart= line,
# in its working directory, as systemd runs it (word splitting of
# $VARIABLES included).
for unit in zelvix-dashboard zelvix-cloud; do
  exec_start=$(sed -n 's/^ExecStart=//p' "$ROOT/lib/systemd/system/$unit.service")
  dir=$(sed -n 's/^WorkingDirectory=//p' "$ROOT/lib/systemd/system/$unit.service")
  [ -n "$exec_start" ] && [ -n "$dir" ] || fail "$unit.service has no ExecStart= or WorkingDirectory="
  cat >"$ROOT/tmp/start-$unit" <<START
set -a
. /etc/default/$unit
set +a
cd $dir
exec $exec_start
START
done

# ask UNIT USER URL [READY]: starts the unit's program as USER in a network
# namespace of its own, waits for URL to answer (and for the answer to meet
# the jq condition READY: the hands come online a moment after the server
# listens), stops it with SIGTERM (it must exit with 0) and prints the
# last answer.
ask() {
  unshare --net --mount --fork -- bash -c '
    set -euo pipefail
    root=$1 unit=$2 user=$3 url=$4 ready=${5:-}
    ip link set lo up
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    chroot "$root" setpriv --reuid="$user" --regid="$user" --init-groups \
      sh "/tmp/start-$unit" >"$root/tmp/$unit.log" 2>&1 &
    pid=$!
    answer=
    for _ in $(seq 1 300); do
      if answer=$(curl -sf --max-time 2 "$url") &&
        { [ -z "$ready" ] || jq -e "$ready" <<<"$answer" >/dev/null; }; then break; fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -TERM "$pid" 2>/dev/null || true
    status=0; wait "$pid" || status=$?
    [ -n "$answer" ] || { cat "$root/tmp/$unit.log" >&2; echo "$unit: no answer" >&2; exit 1; }
    [ "$status" -eq 0 ] || { cat "$root/tmp/$unit.log" >&2; echo "$unit: exit status $status" >&2; exit 1; }
    echo "$answer"' ask "$ROOT" "$@"
}
ask_devices() {
  ask zelvix-dashboard zelvix http://127.0.0.1:7081/api/devices '[.data[]? | select(.online)] | length >= 2'
}

step "start"
cat >"$ROOT/etc/default/zelvix-dashboard" <<'DEFAULTS'
DASHBOARD_OPTS="--addr=127.0.0.1:7081 --advertise=false --ble-provisioning=false --simulate=R7:left,T8:right"
DEFAULTS
answer=$(ask_devices) || fail "the controller did not answer"
echo "$answer" | jq -c '.data' | head -c 600; echo
[ "$(jq '.code' <<<"$answer")" = 0 ] || fail "answer: $answer"
hands=$(jq -c '[.data[] | select(.online) | "\(.model):\(.side)"] | sort' <<<"$answer")
[ "$hands" = '["R7:left","T8:right"]' ] || fail "expected the two simulated hands online, got $hands"
owner=$(find "$ROOT/var/lib/zelvix-dashboard" -mindepth 1 ! -uid "$ZUID" -printf '%u %p\n' | head -n3)
[ -z "$owner" ] || fail "files in the data directory not owned by zelvix: $owner"
[ -n "$(ls -A "$ROOT/var/lib/zelvix-dashboard")" ] || fail "the controller wrote nothing to its data directory"

step "cloud"
# systemd gives the cloud a dynamic user and creates its state directory;
# here nobody stands in for that user.
install -d -m 0700 -o 65534 -g 65534 "$ROOT/var/lib/zelvix-cloud"
health=$(ask zelvix-cloud 65534 http://127.0.0.1:8090/healthz) || fail "the cloud did not answer"
echo "cloud: $health"
[ -f "$ROOT/var/lib/zelvix-cloud/cloud.db" ] || fail "the cloud made no store in its data directory"

step "upgrade keeps the data"
echo kept >"$ROOT/var/lib/zelvix-dashboard/marker"
chown "$ZUID" "$ROOT/var/lib/zelvix-dashboard/marker"
new=$TMP/new
dpkg-deb -R "$TMP/dist/$dashboard_deb" "$new"
sed -i 's/^Version: .*/&+1/' "$new/DEBIAN/control"
dpkg-deb --root-owner-group -Zgzip --build "$new" "$ROOT/tmp/debs/upgrade.deb" >/dev/null
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/debs/upgrade.deb
[ "$(cat "$ROOT/var/lib/zelvix-dashboard/marker")" = kept ] || fail "the upgrade lost the data directory"
ask_devices >/dev/null || fail "the upgraded controller did not answer"

step "remove keeps the data, purge removes it"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q zelvix-dashboard zelvix-cloud
[ -f "$ROOT/var/lib/zelvix-dashboard/marker" ] || fail "remove took the data directory"
[ -f "$ROOT/etc/default/zelvix-dashboard" ] || fail "remove took the settings"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zelvix-dashboard zelvix-cloud
for gone in /var/lib/zelvix-dashboard /var/lib/zelvix-cloud /etc/default/zelvix-dashboard /etc/default/zelvix-cloud \
  /lib/systemd/system/zelvix-dashboard.service /usr/bin/zelvix-dashboard /usr/bin/zelvix-cloud \
  /lib/udev/rules.d/60-zelvix-dashboard.rules /usr/share/dbus-1/system.d/zelvix-dashboard.conf; do
  [ ! -e "$ROOT$gone" ] || fail "$gone is left after purge"
done
left=$(in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | grep zelvix || true)
[ -z "$left" ] || fail "packages left: $left"
step "done"

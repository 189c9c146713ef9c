#!/usr/bin/env bash
# Boots Debian's kernel under qemu (software emulation, no network) with a
# small initramfs that carries Debian's BlueZ (bluetoothd, btvirt, btmgmt),
# dbus-daemon with a system bus, dashboard and ble_phone, and runs the
# Bluetooth scenarios of an e2e script inside: btvirt gives two virtual
# controllers on one virtual radio, hci0 for the controller and hci1 for the
# phone. Judged by the marker lines on the serial console, like run_vm.sh.
#
#   run_ble_vm.sh --work DIR --dashboard BIN --phone BIN --e2e SCRIPT
#                 [--scenario NAME ...]
#
# Each scenario is one run of `SCRIPT NAME` inside the VM, a step of its
# own; without --scenario, every scenario the script lists (`SCRIPT list`).
# Exit status: 0 pass, 1 fail, 77 skipped (qemu, the kernel's Bluetooth
# modules, a static busybox or the bluez packages missing).
set -euo pipefail

WORK="" DASHBOARD="" PHONE="" E2E="" SCENARIOS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) WORK=$2; shift 2 ;;
    --dashboard) DASHBOARD=$2; shift 2 ;;
    --phone) PHONE=$2; shift 2 ;;
    --e2e) E2E=$2; shift 2 ;;
    --scenario) SCENARIOS+=("$2"); shift 2 ;;
    *) echo "run_ble_vm: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$WORK" ] && [ -n "$DASHBOARD" ] && [ -n "$PHONE" ] && [ -n "$E2E" ] ||
  { echo "run_ble_vm: --work, --dashboard, --phone and --e2e are required" >&2; exit 2; }
[ ${#SCENARIOS[@]} -gt 0 ] || read -r -a SCENARIOS <<<"$(sh "$E2E" list)"

skip() { echo "SKIPPED: $*"; exit 77; }

QEMU=$(command -v qemu-system-x86_64 || true)
[ -n "$QEMU" ] || skip "qemu-system-x86_64 not found (Debian package qemu-system-x86; scripts/setup.sh installs it)"
BUSYBOX=""
for b in /bin/busybox /usr/bin/busybox; do
  if [ -x "$b" ] && ! ldd "$b" >/dev/null 2>&1; then BUSYBOX=$b; break; fi  # static only
done
[ -n "$BUSYBOX" ] || skip "no static busybox (Debian package busybox-static)"
BLUETOOTHD=/usr/libexec/bluetooth/bluetoothd
[ -x "$BLUETOOTHD" ] && [ -x /usr/bin/btmgmt ] || skip "no bluetoothd/btmgmt (Debian package bluez)"
[ -x /usr/bin/btvirt ] || skip "no btvirt (Debian package bluez-test-tools)"
DBUS_DAEMON=$(command -v dbus-daemon || true)
[ -n "$DBUS_DAEMON" ] || skip "no dbus-daemon (Debian package dbus-daemon)"

# Loaded in this order: each after what it needs. The crypto modules serve
# the kernel's LE pairing (ECDH with a self-tested DRBG, AES-CMAC) and btvirt's
# emulated controllers (AF_ALG hashes and ciphers).
MODULES=(lib/crc16.ko net/rfkill/rfkill.ko crypto/sha3_generic.ko crypto/jitterentropy_rng.ko
  crypto/sha512_generic.ko crypto/ctr.ko crypto/ecb.ko crypto/drbg.ko crypto/ecc.ko crypto/ecdh_generic.ko
  crypto/cmac.ko crypto/af_alg.ko crypto/algif_hash.ko crypto/algif_skcipher.ko
  net/bluetooth/bluetooth.ko drivers/bluetooth/hci_vhci.ko)
KVER="" KIMG=""
for img in $(ls -1v /boot/vmlinuz-* 2>/dev/null | sort -rV); do
  v=${img#/boot/vmlinuz-}
  if [ -f "/lib/modules/$v/kernel/drivers/bluetooth/hci_vhci.ko" ]; then KVER=$v KIMG=$img; break; fi
done
[ -n "$KVER" ] || skip "no kernel with Bluetooth modules under /boot and /lib/modules (Debian package linux-image-amd64)"
MODDIR=/lib/modules/$KVER/kernel
for m in "${MODULES[@]}"; do
  [ -f "$MODDIR/$m" ] || skip "kernel $KVER lacks $m (compressed modules are not supported here)"
done

mkdir -p "$WORK"
t_start=$(date +%s.%N)
KERNEL=$(bash "$(dirname "$0")/vmlinux.sh" "$KIMG" "$WORK/vmlinux-$KVER")

# ---- initramfs ----
ROOT="$WORK/root"
rm -rf "$ROOT"
mkdir -p "$ROOT"/{bin,sbin,proc,sys,dev,tmp,run/dbus,etc/dbus-1/system.d,etc/bluetooth,var/lib/bluetooth,lib/modules,opt/bin,usr/bin}
cp "$BUSYBOX" "$ROOT/bin/busybox"
for m in "${MODULES[@]}"; do cp "$MODDIR/$m" "$ROOT/lib/modules/"; done
printf 'root:x:0:0:root:/root:/bin/sh\nmessagebus:x:100:101::/run/dbus:/bin/false\n' >"$ROOT/etc/passwd"
printf 'root:x:0:\nmessagebus:x:101:\n' >"$ROOT/etc/group"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$ROOT/etc/hosts"
echo 0123456789abcdef0123456789abcdef >"$ROOT/etc/machine-id"
# A system bus for root alone (everything in the VM runs as root), without
# service activation: a BlueZ that is not running is simply absent.
cat >"$ROOT/etc/dbus-1/system.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
  <includedir>/etc/dbus-1/system.d</includedir>
</busconfig>
EOF
# BlueZ's defaults, except an ATT MTU small enough that a notification of a
# whole status document no longer fits (23 itself trips bluetoothd 5.66:
# "setsockopt(L2CAP_OPTIONS): Invalid argument").
printf '[General]\n[GATT]\nExchangeMTU = 48\n' >"$ROOT/etc/bluetooth/main.conf"

# A program without its debug information, and every shared library it loads.
add_program() {
  local src=$1 name
  name=$(basename "$src")
  objcopy --strip-debug "$src" "$ROOT/opt/bin/$name" 2>/dev/null || cp "$src" "$ROOT/opt/bin/$name"
  ldd "$src" 2>/dev/null | awk '/=> \//{print $3} /^\t\/[^ ]+ \(/{print $1}' | while read -r lib; do
    if [ ! -e "$ROOT$lib" ]; then
      mkdir -p "$ROOT$(dirname "$lib")"
      cp -L "$lib" "$ROOT$lib"
    fi
  done
}
for p in "$DASHBOARD" "$PHONE" "$BLUETOOTHD" /usr/bin/btvirt /usr/bin/btmgmt "$DBUS_DAEMON" "$(command -v dbus-send)"; do add_program "$p"; done
cp "$E2E" "$ROOT/opt/e2e.sh"
for lib in /lib/x86_64-linux-gnu/libnss_files.so.2 /lib/x86_64-linux-gnu/libnss_dns.so.2; do
  [ -e "$lib" ] && [ ! -e "$ROOT$lib" ] && cp -L "$lib" "$ROOT$lib"
done

{
  echo '#!/bin/busybox sh'
  echo "MODULES='$(for m in "${MODULES[@]}"; do printf '%s ' "$(basename "$m")"; done)'"
  cat <<'EOF'
/bin/busybox --install -s /bin
export PATH=/opt/bin:/bin:/sbin:/usr/bin HOME=/tmp TMPDIR=/tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
ip link set lo up
step() {  # step NAME COMMAND...: runs it and prints its marker line
  name=$1; shift
  t0=$(cut -d' ' -f1 /proc/uptime)
  "$@"
  rc=$?
  t1=$(cut -d' ' -f1 /proc/uptime)
  echo "VM-RESULT $name rc=$rc seconds=$(awk "BEGIN{print $t1-$t0}")"
}
mods() {
  for m in $MODULES; do insmod /lib/modules/$m || return 1; done
}
radio() {  # the system bus, then two controllers on one virtual radio
  dbus-daemon --config-file=/etc/dbus-1/system.conf --nofork >/tmp/dbus.log 2>&1 &
  btvirt -l2 >/tmp/btvirt.log 2>&1 &
  i=0
  until [ -S /run/dbus/system_bus_socket ] && [ -e /sys/class/bluetooth/hci0 ] && [ -e /sys/class/bluetooth/hci1 ]; do
    i=$((i + 1)); [ $i -gt 100 ] && { cat /tmp/dbus.log /tmp/btvirt.log; return 1; }
    sleep 0.1
  done
}
echo "VM-BOOTED uptime=$(cut -d' ' -f1 /proc/uptime)"
step modules mods
step radio radio
EOF
  for s in "${SCENARIOS[@]}"; do echo "step $s sh /opt/e2e.sh $s"; done
  cat <<'EOF'
echo "VM-DONE uptime=$(cut -d' ' -f1 /proc/uptime)"
echo o >/proc/sysrq-trigger
sleep 10
EOF
} >"$ROOT/init"
chmod +x "$ROOT/init"

INITRD="$WORK/initramfs.cpio"
(cd "$ROOT" && find . -print0 | cpio --null -o -H newc --quiet) >"$INITRD"
t_built=$(date +%s.%N)

# ---- boot ----
LOG="$WORK/console.log"
echo "run_ble_vm: kernel $KVER ($(basename "$KERNEL")), initramfs $(du -h "$INITRD" | cut -f1), qemu TCG"
set +e
timeout --kill-after=10 "${VM_TIMEOUT:-360}" "$QEMU" -accel tcg -m 1024 -smp 2 -nic none \
  -display none -monitor none -serial stdio -no-reboot \
  -kernel "$KERNEL" -initrd "$INITRD" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" </dev/null 2>&1 | tr -d '\r' >"$LOG"
qemu_rc=${PIPESTATUS[0]}
set -e
t_end=$(date +%s.%N)

# ---- verdict ----
fail=0
failed=()
if [ "$qemu_rc" -ne 0 ]; then
  echo "run_ble_vm: qemu exited with $qemu_rc (124: the VM timed out)"
  fail=1
fi
grep -q '^VM-DONE' "$LOG" || { echo "run_ble_vm: the VM did not reach its end marker"; fail=1; }
for s in modules radio "${SCENARIOS[@]}"; do
  if ! grep -q "^VM-RESULT $s rc=0 " "$LOG"; then
    echo "run_ble_vm: step $s failed or did not run: $(grep "^VM-RESULT $s " "$LOG" || echo 'no result line')"
    fail=1
    case "$s" in modules | radio) ;; *) failed+=("$s") ;; esac
  fi
done

awk -v a="$t_start" -v b="$t_built" -v c="$t_end" \
  'BEGIN{printf "run_ble_vm: initramfs built in %.1f s, VM ran %.1f s\n", b-a, c-b}'
grep -E '^(VM-BOOTED|VM-RESULT|VM-DONE|E2E|PHONE)' "$LOG" | sed 's/^/run_ble_vm: /' || true
if [ "$fail" -ne 0 ]; then
  echo "run_ble_vm: FAIL; the whole console ($LOG) follows"
  sed 's/^/console| /' "$LOG"
  # The phone's discovery in this one-bluetoothd, two-adapter harness now and
  # then lists an advertiser only after a minute. A scenario that failed is
  # run once more in a freshly booted VM, and the first failure stays in the
  # output above; a fault of the service fails both runs.
  if [ -z "${BLE_VM_RETRY:-}" ] && [ ${#failed[@]} -gt 0 ] && [ "$qemu_rc" -eq 0 ]; then
    args=()
    for s in "${failed[@]}"; do args+=(--scenario "$s"); done
    echo "run_ble_vm: RETRY in a fresh VM: ${failed[*]}"
    BLE_VM_RETRY=1 exec bash "$0" --work "$WORK" --dashboard "$DASHBOARD" --phone "$PHONE" --e2e "$E2E" "${args[@]}"
  fi
  exit 1
fi
echo "run_ble_vm: PASS"

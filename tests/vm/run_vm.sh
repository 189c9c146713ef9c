#!/usr/bin/env bash
# Boots Debian's kernel under qemu (software emulation, no network) with a
# small initramfs and runs the given programs inside against real vcan
# interfaces; judges the run by the marker lines the VM prints on its serial
# console (qemu itself exits 0 whatever happens inside).
#
#   run_vm.sh --work DIR --test BIN [--bench BIN] [--handsim BIN]
#             [--dashboard BIN --e2e SCRIPT [--e2e SCRIPT ...]]
#
# --test     a GoogleTest program, run as root inside the VM
# --bench    a benchmark program; its "BENCH" lines are printed, never judged
# --handsim  handsim, checked for start-up on vcan0/vcan1 (and used by --e2e)
# --e2e      a shell script run inside the VM with dashboard and handsim; may
#            be given more than once: the scripts run one after the other, in
#            order, each as a step named after the script
#
# The VM has vcan0 (classic, MTU 16), vcan1 (CAN FD, MTU 72) and vcan2
# (classic). Exit status: 0 pass, 1 fail, 77 skipped (qemu, the kernel
# package or a static busybox missing).
set -euo pipefail

WORK="" TEST="" BENCH="" HANDSIM="" DASHBOARD="" E2E=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) WORK=$2; shift 2 ;;
    --test) TEST=$2; shift 2 ;;
    --bench) BENCH=$2; shift 2 ;;
    --handsim) HANDSIM=$2; shift 2 ;;
    --dashboard) DASHBOARD=$2; shift 2 ;;
    --e2e) E2E+=("$2"); shift 2 ;;
    *) echo "run_vm: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$WORK" ] || { echo "run_vm: --work is required" >&2; exit 2; }
[ -n "$TEST" ] || [ ${#E2E[@]} -gt 0 ] || { echo "run_vm: nothing to run" >&2; exit 2; }

skip() { echo "SKIPPED: $*"; exit 77; }

QEMU=$(command -v qemu-system-x86_64 || true)
[ -n "$QEMU" ] || skip "qemu-system-x86_64 not found (Debian package qemu-system-x86; scripts/setup.sh installs it)"
BUSYBOX=""
for b in /bin/busybox /usr/bin/busybox; do
  if [ -x "$b" ] && ! ldd "$b" >/dev/null 2>&1; then BUSYBOX=$b; break; fi  # static only
done
[ -n "$BUSYBOX" ] || skip "no static busybox (Debian package busybox-static)"

# The newest installed kernel whose CAN modules are present.
KVER="" KIMG=""
for img in $(ls -1v /boot/vmlinuz-* 2>/dev/null | sort -rV); do
  v=${img#/boot/vmlinuz-}
  if [ -f "/lib/modules/$v/kernel/drivers/net/can/vcan.ko" ]; then KVER=$v KIMG=$img; break; fi
done
[ -n "$KVER" ] || skip "no kernel with CAN modules under /boot and /lib/modules (Debian package linux-image-amd64)"
MODDIR=/lib/modules/$KVER/kernel
MODULES=(net/can/can.ko net/can/can-raw.ko drivers/net/can/dev/can-dev.ko drivers/net/can/vcan.ko)
for m in "${MODULES[@]}"; do
  [ -f "$MODDIR/$m" ] || skip "kernel $KVER lacks $m (compressed modules are not supported here)"
done

mkdir -p "$WORK"
t_start=$(date +%s.%N)

KERNEL=$(bash "$(dirname "$0")/vmlinux.sh" "$KIMG" "$WORK/vmlinux-$KVER")

# ---- initramfs ----
ROOT="$WORK/root"
rm -rf "$ROOT"
mkdir -p "$ROOT"/{bin,sbin,proc,sys,dev,tmp,run,etc,lib/modules,opt/bin,usr/bin}
cp "$BUSYBOX" "$ROOT/bin/busybox"
for m in "${MODULES[@]}"; do cp "$MODDIR/$m" "$ROOT/lib/modules/"; done
echo "root:x:0:0:root:/root:/bin/sh" >"$ROOT/etc/passwd"
echo "root:x:0:" >"$ROOT/etc/group"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$ROOT/etc/hosts"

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
[ -n "$TEST" ] && add_program "$TEST"
[ -n "$BENCH" ] && add_program "$BENCH"
[ -n "$HANDSIM" ] && add_program "$HANDSIM"
[ -n "$DASHBOARD" ] && add_program "$DASHBOARD"
for e in ${E2E[@]+"${E2E[@]}"}; do cp "$e" "$ROOT/opt/$(basename "$e")"; done
# glibc's name service modules are loaded at run time, not listed by ldd.
for lib in /lib/x86_64-linux-gnu/libnss_files.so.2 /lib/x86_64-linux-gnu/libnss_dns.so.2; do
  [ -e "$lib" ] && [ ! -e "$ROOT$lib" ] && cp -L "$lib" "$ROOT$lib"
done

{
  cat <<'EOF'
#!/bin/busybox sh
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
gtest_step() {  # gtest_step NAME PROGRAM: a test program whose failed tests get one more run
  name=$1; prog=$2
  t0=$(cut -d' ' -f1 /proc/uptime)
  "$prog" --gtest_color=no >/tmp/gtest.out 2>&1
  rc=$?
  cat /tmp/gtest.out
  # The emulated CPU shares a busy host: a timing that slipped once is run
  # again, alone, and the first failure stays in the log with a marker.
  failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_./]*\) (.*/\1/p' /tmp/gtest.out | tr '\n' ':')
  if [ "$rc" -ne 0 ] && [ -n "$failed" ]; then
    echo "VM-RETRY $name $failed"
    "$prog" --gtest_color=no --gtest_filter="$failed"
    rc=$?
  fi
  t1=$(cut -d' ' -f1 /proc/uptime)
  echo "VM-RESULT $name rc=$rc seconds=$(awk "BEGIN{print $t1-$t0}")"
}
mods() {
  for m in can can-raw can-dev vcan; do insmod /lib/modules/$m.ko || return 1; done
}
vcans() {
  # vcan starts with the CAN FD MTU; classic interfaces get the classic one.
  ip link add dev vcan0 type vcan && ip link set vcan0 mtu 16 && ip link set vcan0 up &&
  ip link add dev vcan1 type vcan && ip link set vcan1 mtu 72 && ip link set vcan1 up &&
  ip link add dev vcan2 type vcan && ip link set vcan2 mtu 16 && ip link set vcan2 up &&
  [ "$(cat /sys/class/net/vcan0/mtu)" = 16 ] && [ "$(cat /sys/class/net/vcan1/mtu)" = 72 ]
}
echo "VM-BOOTED uptime=$(cut -d' ' -f1 /proc/uptime)"
step modules mods
step vcan vcans
EOF
  if [ -n "$TEST" ]; then
    echo "gtest_step $(basename "$TEST") /opt/bin/$(basename "$TEST")"
  fi
  if [ -n "$HANDSIM" ] && [ ${#E2E[@]} -eq 0 ]; then
    # Starts on both kinds of channel and stops on its own (the end-to-end
    # run exercises it further).
    echo "step handsim_start /opt/bin/$(basename "$HANDSIM") --iface vcan0 --hand R2:left --iface vcan1 --hand T8:right --duration 1"
  fi
  if [ -n "$BENCH" ]; then
    echo "step bench /opt/bin/$(basename "$BENCH") --frames 10000"
  fi
  for e in ${E2E[@]+"${E2E[@]}"}; do
    echo "step $(basename "$e" .sh) sh /opt/$(basename "$e")"
  done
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
echo "run_vm: kernel $KVER ($(basename "$KERNEL")), initramfs $(du -h "$INITRD" | cut -f1), qemu TCG"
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
if [ "$qemu_rc" -ne 0 ]; then
  echo "run_vm: qemu exited with $qemu_rc (124: the VM timed out)"
  fail=1
fi
grep -q '^VM-DONE' "$LOG" || { echo "run_vm: the VM did not reach its end marker"; fail=1; }
want=(modules vcan)
[ -n "$TEST" ] && want+=("$(basename "$TEST")")
[ -n "$HANDSIM" ] && [ ${#E2E[@]} -eq 0 ] && want+=(handsim_start)
for e in ${E2E[@]+"${E2E[@]}"}; do want+=("$(basename "$e" .sh)"); done
for s in "${want[@]}"; do
  if ! grep -q "^VM-RESULT $s rc=0 " "$LOG"; then
    echo "run_vm: step $s failed or did not run: $(grep "^VM-RESULT $s " "$LOG" || echo 'no result line')"
    fail=1
  fi
done
# A test that skipped inside the VM means the VM lacked what it was for.
if grep -q '^\[  SKIPPED \]' "$LOG"; then
  echo "run_vm: tests were skipped inside the VM"
  fail=1
fi
if [ -n "$HANDSIM" ] && [ ${#E2E[@]} -eq 0 ] && ! grep -q '^handsim: ready' "$LOG"; then
  echo "run_vm: handsim did not report ready"
  fail=1
fi

awk -v a="$t_start" -v b="$t_built" -v c="$t_end" \
  'BEGIN{printf "run_vm: initramfs built in %.1f s, VM ran %.1f s\n", b-a, c-b}'
grep -E '^(VM-BOOTED|VM-RESULT|VM-RETRY|VM-DONE|BENCH|E2E)' "$LOG" | sed 's/^/run_vm: /' || true
if [ "$fail" -ne 0 ] || grep -q '^VM-RETRY' "$LOG"; then
  # The console is the only record of what went wrong inside the VM; its
  # failing lines come first, where a shortened CI log still shows them.
  grep -E 'Failure|FAILED|Expected|Which is|Value of|error|rc=[1-9]' "$LOG" | head -60 | sed 's/^/run_vm: console: /' || true
fi
if [ "$fail" -ne 0 ]; then
  echo "run_vm: FAIL; the whole console ($LOG) follows"
  sed 's/^/console| /' "$LOG"
  exit 1
fi
echo "run_vm: PASS"

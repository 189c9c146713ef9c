#!/bin/sh
# End to end inside the test VM (busybox sh, root), interfaces named with
# --can: `dashboard --can vcan0,vcan1,vcan2` opens the VM's own vcan
# interfaces as they are, with no stand-ins. vcan0 (classic, MTU 16) and
# vcan1 (CAN FD, MTU 72) are up and carry the simulated hands of handsim;
# vcan2 is taken down first, so dashboard must bring it up itself (with the
# real `ip`; a vcan has no bit rates) and list it, with no hand on it.
# A second handsim without hands, --verbose, is the independent raw-socket
# listener that must see each joints frame on the bus.
# Prints E2E lines with timings; exit status 0 only when every check passed.
set -u
now() { cut -d' ' -f1 /proc/uptime; }
since() { awk "BEGIN{printf \"%.2f\", $(now)-$1}"; }
# HTTP/1.0 over busybox nc: prints the body; status 0 for a 2xx answer.
# The request goes out from a program nc runs (-e) that then copies the
# answer, so the connection stays open both ways until the answer is in:
# piping the request into nc would half-close it at the end of the input,
# and the controller takes a client that closes its side as gone and
# cancels the request.
http() {  # METHOD PATH [BODY]
  body=${3:-}
  printf '%s %s HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
    "$1" "$2" "${#body}" "$body" >/tmp/http-request
  resp=$(timeout 20 nc 127.0.0.1 8080 -e sh -c 'cat /tmp/http-request; cat >&2' 2>&1 | tr -d '\r')
  echo "$resp" | sed '1,/^$/d'
  case "$(echo "$resp" | head -n 1 | cut -d' ' -f2)" in 2??) return 0 ;; *) return 1 ;; esac
}
PIDS=""
fail() {
  echo "E2E FAIL: $*"
  for f in /tmp/can-handsim.log /tmp/can-monitor.log /tmp/can-dashboard.log; do echo "---- $f"; tail -n 40 "$f" 2>/dev/null; done
  # Leave the VM clean for the scripts that run after this one.
  for p in $PIDS; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  exit 1
}
is_up() { [ $(($(cat "/sys/class/net/$1/flags") & 1)) -eq 1 ]; }

T0=$(now)
[ "$(cat /sys/class/net/vcan0/mtu)" = 16 ] && [ "$(cat /sys/class/net/vcan1/mtu)" = 72 ] || fail "vcan0/vcan1 MTUs"
ip link set vcan2 down && ! is_up vcan2 || fail "taking vcan2 down"

# ---- handsim, a bus monitor, then dashboard ----
handsim --iface vcan0 --hand R2:left --iface vcan1 --hand T8:right >/tmp/can-handsim.log 2>&1 &
HS=$!
handsim --iface vcan0 --iface vcan1 --fd --verbose >/tmp/can-monitor.log 2>&1 &
MON=$!
PIDS="$HS $MON"
i=0
until grep -q '^handsim: ready' /tmp/can-handsim.log && grep -q '^handsim: ready' /tmp/can-monitor.log; do
  i=$((i + 1)); [ $i -gt 300 ] && fail "handsim not ready"; sleep 0.1
done
echo "E2E --can: handsim ready after $(since "$T0") s"

T1=$(now)
mkdir -p /tmp/data-can
dashboard --can vcan0,vcan1,vcan2 --addr 127.0.0.1:8080 --data /tmp/data-can --advertise=false \
  >/tmp/can-dashboard.log 2>&1 &
DB=$!
PIDS="$DB $PIDS"
devices=""
i=0
rescans=0
while :; do
  devices=$(http GET /api/devices 2>/dev/null)
  case "$devices" in *'"R2"'*'"T8"'* | *'"T8"'*'"R2"'*) break ;; esac
  i=$((i + 1)); [ $i -gt 120 ] && fail "both hands not identified; last answer: $devices"
  kill -0 $DB 2>/dev/null || fail "dashboard exited"
  # On a busy host the emulated CPU can miss the 50 ms answer window of a
  # CAN FD probe; once initialisation is over, ask for a rescan (a few times).
  if grep -q -e 'msg=设备初始化完成' -e 'msg="设备初始化失败' /tmp/can-dashboard.log; then
    [ $rescans -ge 3 ] && fail "both hands not identified after $rescans rescans; last answer: $devices"
    rescans=$((rescans + 1))
    http POST /api/devices/refresh >/dev/null
    echo "E2E --can: rescan $rescans after $(since "$T1") s"
  fi
  sleep 0.5
done
echo "E2E --can: both hands identified $(since "$T1") s after dashboard started"
echo "E2E --can devices: $devices"
# Each named interface with its own backend and protocol; vcan has no id path.
for want in '"iface":"vcan0","backend":"socketcan","protocol":"CAN","model":"R2","side":"left"' \
  '"iface":"vcan1","backend":"socketcan","protocol":"CANFD","model":"T8","side":"right"' \
  '"iface":"vcan2","backend":"socketcan","protocol":"CAN","model":""'; do
  case "$devices" in *"$want"*) ;; *) fail "device list lacks $want" ;; esac
done
case "$devices" in *idPath*) fail "a vcan interface got an id path" ;; esac
is_up vcan2 || fail "dashboard did not bring vcan2 up"
grep -q 'msg=打开总线失败' /tmp/can-dashboard.log && fail "an interface failed to open"

# ---- a joints request and its frame on the bus ----
check_joints() {  # IFACE VALUES PATTERN WHAT
  before=$(wc -l </tmp/can-monitor.log)
  T2=$(now)
  answer=$(http POST "/api/devices/$1/joints" "{\"values\":[$2]}") ||
    fail "joints request on $1 refused: $answer"
  took=$(since "$T2")
  i=0
  while :; do
    seen=$(tail -n +$((before + 1)) /tmp/can-monitor.log | grep -m1 -E "$3")
    [ -n "$seen" ] && break
    i=$((i + 1)); [ $i -gt 50 ] && fail "no $4 frame on $1 after the joints request"
    sleep 0.1
  done
  echo "E2E --can: joints on $1 answered in $took s; frame seen on the bus by a raw socket: ${seen#handsim: }"
}
# R2: one byte per joint, the fraction of 255 rounded (0.1 -> 0x1A ... 0.6 -> 0x99).
check_joints vcan0 "0.1,0.2,0.3,0.4,0.5,0.6" "^handsim: vcan0 < 028 \[7\] .. 1A 33 4D 66 80 99$" "R2 (0x028)"
check_joints vcan1 "0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5" \
  "^handsim: vcan1 < 001 FD .* 80 80 80 80 80 80 80 80" "T8 right (0x001)"

kill $DB $HS $MON
wait $DB 2>/dev/null; wait $HS 2>/dev/null; wait $MON 2>/dev/null
echo "E2E --can: handsim: $(grep 'frames received' /tmp/can-handsim.log | tr '\n' ';')"
echo "E2E --can: total $(since "$T0") s"

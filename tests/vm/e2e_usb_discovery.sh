#!/bin/sh
# End to end inside the test VM (busybox sh, root), the discovery path of
# USB adapters (no --can): dashboard finds two SocketCAN interfaces,
# identifies the simulated hands handsim puts on them, and a joints request
# through the HTTP API shows up on the bus.
#
# can0 (classic) and can1 (CAN FD) are vcan interfaces: dashboard looks for
# interfaces named can*. Discovery wants a USB parent and a driver, which vcan
# has not, so /sys/class/net is overlaid with a small tree in which can0 sits
# on a PEAK PCAN-USB (peak_usb, classic) and can1 on a candleLight (gs_usb,
# CAN FD). `udevadm` and `ip` are stand-ins first on PATH: udevadm reports a
# port path, ip records what it is asked and only really brings interfaces up
# (vcan has no bit rates, and taking it down would only disturb handsim).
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
fail() { echo "E2E FAIL: $*"; for f in /tmp/handsim.log /tmp/monitor.log /tmp/dashboard.log /tmp/ip.log; do echo "---- $f"; tail -n 40 "$f" 2>/dev/null; done; exit 1; }

T0=$(now)
ip link add dev can0 type vcan && ip link set can0 mtu 16 && ip link set can0 up || fail "can0"
ip link add dev can1 type vcan && ip link set can1 mtu 72 && ip link set can1 up || fail "can1"

# ---- the USB adapters the interfaces pretend to sit on ----
F=/tmp/fakehw
mkdir -p $F/drivers/peak_usb $F/drivers/gs_usb $F/usb1/1-1/1-1:1.0 $F/usb1/1-2/1-2:1.0
echo 0c72 >$F/usb1/1-1/idVendor; echo 000c >$F/usb1/1-1/idProduct
echo "PCAN-USB" >$F/usb1/1-1/product; echo "PEAK-System Technik GmbH" >$F/usb1/1-1/manufacturer
ln -s $F/drivers/peak_usb $F/usb1/1-1/1-1:1.0/driver
echo 1d50 >$F/usb1/1-2/idVendor; echo 606f >$F/usb1/1-2/idProduct
echo "candleLight USB to CAN adapter" >$F/usb1/1-2/product; echo "bytewerk" >$F/usb1/1-2/manufacturer
ln -s $F/drivers/gs_usb $F/usb1/1-2/1-2:1.0/driver
mount -t tmpfs netclass /sys/class/net || fail "overlay /sys/class/net"
mkdir /sys/class/net/can0 /sys/class/net/can1
ln -s $F/usb1/1-1/1-1:1.0 /sys/class/net/can0/device
ln -s $F/usb1/1-2/1-2:1.0 /sys/class/net/can1/device

mkdir -p /opt/stand-in
cat >/opt/stand-in/udevadm <<'EOF'
#!/bin/sh
echo "udevadm $*" >>/tmp/udevadm.log
case "$*" in
  *1-1:1.0*) echo "ID_PATH=pci-0000:00:14.0-usb-0:1:1.0" ;;
  *1-2:1.0*) echo "ID_PATH=pci-0000:00:14.0-usb-0:2:1.0" ;;
esac
EOF
cat >/opt/stand-in/ip <<'EOF'
#!/bin/sh
echo "ip $*" >>/tmp/ip.log
if [ "$1 $2" = "link set" ] && [ "$4" = "up" ] && [ $# -eq 4 ]; then exec /bin/ip "$@"; fi
exit 0
EOF
chmod +x /opt/stand-in/udevadm /opt/stand-in/ip

# ---- handsim, a bus monitor, then dashboard ----
handsim --iface can0 --hand R2:left --iface can1 --hand T8:right >/tmp/handsim.log 2>&1 &
HS=$!
# A second handsim without hands is a plain raw-socket listener on both buses.
handsim --iface can0 --iface can1 --fd --verbose >/tmp/monitor.log 2>&1 &
MON=$!
i=0
until grep -q '^handsim: ready' /tmp/handsim.log && grep -q '^handsim: ready' /tmp/monitor.log; do
  i=$((i + 1)); [ $i -gt 300 ] && fail "handsim not ready"; sleep 0.1
done
echo "E2E handsim ready after $(since "$T0") s"

T1=$(now)
mkdir -p /tmp/data
PATH=/opt/stand-in:$PATH dashboard --addr 127.0.0.1:8080 --data /tmp/data --advertise=false >/tmp/dashboard.log 2>&1 &
DB=$!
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
  if grep -q -e 'msg=设备初始化完成' -e 'msg="设备初始化失败' /tmp/dashboard.log; then
    [ $rescans -ge 3 ] && fail "both hands not identified after $rescans rescans; last answer: $devices"
    rescans=$((rescans + 1))
    http POST /api/devices/refresh >/dev/null
    echo "E2E rescan $rescans after $(since "$T1") s"
  fi
  sleep 0.5
done
echo "E2E both hands identified $(since "$T1") s after dashboard started"
echo "E2E devices: $devices"
echo "E2E ip commands: $(tr '\n' ';' </tmp/ip.log)"

# ---- a joints request and its frame on the bus ----
check_joints() {  # IFACE VALUES PATTERN WHAT
  before=$(wc -l </tmp/monitor.log)
  T2=$(now)
  answer=$(http POST "/api/devices/$1/joints" "{\"values\":[$2]}") ||
    fail "joints request on $1 refused: $answer"
  took=$(since "$T2")
  i=0
  while :; do
    seen=$(tail -n +$((before + 1)) /tmp/monitor.log | grep -m1 -E "$3")
    [ -n "$seen" ] && break
    i=$((i + 1)); [ $i -gt 50 ] && fail "no $4 frame on $1 after the joints request"
    sleep 0.1
  done
  echo "E2E joints on $1 answered in $took s; frame seen on the bus by a raw socket: ${seen#handsim: }"
}
# R2: one byte per joint, the fraction of 255 rounded (0.1 -> 0x1A ... 0.6 -> 0x99).
check_joints can0 "0.1,0.2,0.3,0.4,0.5,0.6" "^handsim: can0 < 028 \[7\] .. 1A 33 4D 66 80 99$" "R2 (0x028)"
check_joints can1 "0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5" \
  "^handsim: can1 < 001 FD .* 80 80 80 80 80 80 80 80" "T8 right (0x001)"

kill $DB $HS $MON
wait $DB 2>/dev/null; wait $HS 2>/dev/null; wait $MON 2>/dev/null
echo "E2E handsim: $(grep 'frames received' /tmp/handsim.log | tr '\n' ';')"
umount /sys/class/net
ip link del can0; ip link del can1
echo "E2E total $(since "$T0") s"

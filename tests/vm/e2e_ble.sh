#!/bin/sh
# BLE set-up scenarios inside the Bluetooth test VM (busybox sh, root): the
# system bus and btvirt's hci0 and hci1 are up (run_ble_vm.sh); each scenario
# starts Debian's bluetoothd and dashboard with BLE provisioning on its own,
# lets ble_phone on one adapter provision the controller on the other, and
# stops them again. `e2e_ble.sh list` prints the scenarios; `e2e_ble.sh NAME` runs one
# and exits 0 only when every check passed. The phone's cloud address takes
# no connection, so every run ends in the state "error".
set -u
SCENARIO=${1:-}
now() { cut -d' ' -f1 /proc/uptime; }
since() { awk "BEGIN{printf \"%.2f\", $(now)-$1}"; }
BTD="" DB=""
fail() {
  echo "E2E FAIL $SCENARIO: $*"
  for f in /tmp/bluetoothd.log /tmp/dashboard.log; do echo "---- $f"; tail -n 400 "$f" 2>/dev/null; done
  echo "---- kernel"; dmesg | grep -v "^.\{15\}  " | tail -n 60
  stop_all
  exit 1
}
stop_all() {
  for p in $DB $BTD; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  DB="" BTD=""
}
wait_for() {  # SECONDS WHAT COMMAND...: until the command succeeds
  limit=$1 what=$2; shift 2
  t=$(now)
  until "$@"; do
    [ "$(awk "BEGIN{print ($(now)-$t > $limit)}")" = 1 ] && fail "$what: not within $limit s"
    sleep 0.1
  done
}
# The controller takes whichever adapter BlueZ lists first when it opens
# (hci0 when both are there; hci1 when bluetoothd, starting, has listed
# only that one yet); the phone takes the other.
controller_adapter() {
  grep 'msg="BLE 配网已开放"' /tmp/dashboard.log | tail -n 1 | sed -n 's|.* adapter=/org/bluez/\(hci[0-9]*\).*|\1|p'
}
phone_adapter() { if [ "$(controller_adapter)" = hci1 ]; then echo hci0; else echo hci1; fi; }
# The phone's adapter as bluetoothd has set it up (powered on, the phone's
# side of a fresh bluetoothd may still be starting when ours is open).
phone_ready() {
  dbus-send --system --print-reply --dest=org.bluez "/org/bluez/$(phone_adapter)" org.freedesktop.DBus.Properties.Get \
    string:org.bluez.Adapter1 string:Powered 2>/dev/null | grep -q 'boolean true'
}
bluez_up() { dbus-send --system --print-reply --dest=org.bluez / org.freedesktop.DBus.ObjectManager.GetManagedObjects 2>/dev/null | grep -q hci1; }
start_bluetoothd() {  # a fresh start keeps the bonds stored so far
  bluetoothd -n -d >>/tmp/bluetoothd.log 2>&1 &
  BTD=$!
}
stop_bluetoothd() { kill "$BTD"; wait "$BTD" 2>/dev/null; BTD=""; }
start_dashboard() {  # WINDOW
  mkdir -p /tmp/data
  dashboard --data /tmp/data --addr 127.0.0.1:8080 --advertise=false --ble-provisioning --ble-window "$1" \
    >>/tmp/dashboard.log 2>&1 &
  DB=$!
}
opened() { grep -q 'msg="BLE 配网已开放"' /tmp/dashboard.log; }
phone() {  # ARGS...: one provisioning run from the phone's adapter
  wait_for 20 "the phone's adapter powered" phone_ready
  t=$(now)
  pa=$(phone_adapter)
  echo "E2E $SCENARIO: controller on $(controller_adapter), phone on $pa"
  ble_phone --adapter "$pa" provision --scan-seconds 60 "$@" >/tmp/phone.log 2>&1
  rc=$?
  cat /tmp/phone.log
  # The phone's discovery in this VM has been seen to list the controller
  # only after 15 to 50 s once the phone had forgotten it, and to miss it
  # for minutes after bluetoothd started, although btmgmt's own scan listed
  # it at once: a scan that found nothing is run once more, and says so.
  if [ $rc -ne 0 ] && grep -q '^PHONE scan FAIL' /tmp/phone.log; then
    echo "E2E RETRY $SCENARIO: the phone's scan found nothing"
    ble_phone --adapter "$pa" provision --scan-seconds 60 "$@" >/tmp/phone.log 2>&1
    rc=$?
    cat /tmp/phone.log
  fi
  [ $rc -eq 0 ] || fail "the phone's run failed (rc=$rc)"
  echo "E2E $SCENARIO: phone provisioned in $(since "$t") s"
}
controller_bonds() { ble_phone --adapter "$(controller_adapter)" bonds | sed -n 's/^PHONE bonds \([0-9]*\).*/\1/p'; }
no_bonds() { [ "$(controller_bonds)" = 0 ]; }

# Scan, connect, pair, read, subscribe, write: the road every phone takes.
scenario_main() {
  start_bluetoothd
  wait_for 20 "bluetoothd on the bus" bluez_up
  start_dashboard 120s
  wait_for 20 "BLE provisioning opened" opened
  grep 'msg="BLE 配网已开放"' /tmp/dashboard.log | grep -q 'name=ZH-' ||
    fail "the opening line lacks the name a user looks for: $(grep 'BLE 配网已开放' /tmp/dashboard.log)"
  phone
}

# A phone that forgot the pairing sets the controller up again; the
# controller keeps no bond of the phones that came during the window.
scenario_reprovision() {
  start_bluetoothd
  wait_for 20 "bluetoothd on the bus" bluez_up
  start_dashboard 120s
  wait_for 20 "BLE provisioning opened" opened
  phone --forget
  phone --forget
  wait_for 10 "the bonds removed after the phones left" no_bonds
}

# bluetoothd comes up after the controller (boot order), then restarts
# under it: the set-up comes back each time, within the window (the opening
# line comes only once BlueZ has taken the application and the
# advertisement). Whether the advertisement is then on the air is not
# judged here: both the phone's discovery, which shares the restarted
# bluetoothd, and btmgmt's scan have been seen to miss it for a minute
# after a start of bluetoothd in this VM.
scenario_bluez_restart() {
  start_dashboard 120s
  sleep 2
  kill -0 "$DB" || fail "dashboard exited without BlueZ"
  start_bluetoothd
  wait_for 30 "BLE provisioning opened after bluetoothd started" opened
  before=$(grep -c 'msg="BLE 配网已开放"' /tmp/dashboard.log)
  stop_bluetoothd
  start_bluetoothd
  wait_for 30 "BLE provisioning opened again after bluetoothd restarted" \
    sh -c "[ \$(grep -c 'msg=\"BLE 配网已开放\"' /tmp/dashboard.log) -gt $before ]"
  kill -0 "$DB" || fail "dashboard exited"
  echo "E2E $SCENARIO: $(grep 'msg="BLE 配网已开放"' /tmp/dashboard.log | tr '\n' ';')"
}

# BlueZ refuses the D-Bus advertisement and another application holds
# advertising instance 1: the management socket advertises on a free
# instance, as an LE-only device, and leaves the other one alone.
scenario_legacy() {
  cat >/etc/dbus-1/system.d/refuse-advertisement.conf <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy context="mandatory">
    <deny send_destination="org.bluez" send_interface="org.bluez.LEAdvertisingManager1" send_member="RegisterAdvertisement"/>
  </policy>
</busconfig>
EOF
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ReloadConfig >/dev/null ||
    fail "reloading the bus configuration"
  start_bluetoothd
  wait_for 20 "bluetoothd on the bus" bluez_up
  btmgmt --index 0 power on >/dev/null 2>&1
  # LE-only like the controller: its Flags and ours come from one address.
  btmgmt --index 0 add-adv -c -d 0201060303aafe 1 >/tmp/btmgmt.log 2>&1 || fail "another application's advertisement: $(cat /tmp/btmgmt.log)"
  start_dashboard 120s
  wait_for 20 "BLE provisioning opened" opened
  [ "$(controller_adapter)" = hci0 ] || fail "the controller took $(controller_adapter), not hci0 with the other advertisement"
  line=$(grep '已启用兼容广播' /tmp/dashboard.log) || fail "no fallback to the management socket"
  echo "E2E $SCENARIO: $line"
  case "$line" in *" instance=1 "*) fail "the fallback took instance 1, which another application holds" ;; esac
  phone --forget
  kill "$DB"; wait "$DB" 2>/dev/null; DB=""
  btmgmt --index 0 advinfo >/tmp/advinfo.log 2>&1
  grep -q 'Instances list with 1 item' /tmp/advinfo.log ||
    fail "the other application's instance 1 is gone after the controller stopped: $(cat /tmp/advinfo.log)"
  rm /etc/dbus-1/system.d/refuse-advertisement.conf
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ReloadConfig >/dev/null
  btmgmt --index 0 clr-adv >/dev/null 2>&1
}

case "$SCENARIO" in
  list) echo "main reprovision bluez_restart legacy"; exit 0 ;;
  main | reprovision | bluez_restart | legacy) ;;
  *) echo "e2e_ble: unknown scenario '$SCENARIO'" >&2; exit 2 ;;
esac
T0=$(now)
rm -rf /var/lib/bluetooth/* /tmp/data
: >/tmp/bluetoothd.log
: >/tmp/dashboard.log
"scenario_$SCENARIO"
stop_all
echo "E2E $SCENARIO: passed in $(since "$T0") s"

"""Browses for _zelvixhand._tcp.local. and reports every change as one JSON
line on standard output: {"event": "ready"}, then {"event": "added", "name",
"port", "txt", "addresses"} and {"event": "removed", "name"}. TXT entries are
reported in wire order. Runs until standard input closes."""
import json
import sys

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE = "_zelvixhand._tcp.local."


def txt_entries(raw):
    out, i = [], 0
    while raw and i < len(raw):
        n = raw[i]
        if n:
            out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Removed:
        emit({"event": "removed", "name": name})
        return
    info = zeroconf.get_service_info(service_type, name, timeout=3000)
    if info is None:
        emit({"event": "unresolved", "name": name})
        return
    emit({
        "event": "added" if state_change is ServiceStateChange.Added else "updated",
        "name": name,
        "port": info.port,
        "txt": txt_entries(info.text),
        "addresses": info.parsed_addresses(),
    })


def main():
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    browser = ServiceBrowser(zc, SERVICE, handlers=[on_change])
    emit({"event": "ready"})
    try:
        sys.stdin.read()
    finally:
        browser.cancel()
        zc.close()


if __name__ == "__main__":
    main()

// A phone for the Bluetooth VM test: a BlueZ client on the system bus that
// uses one virtual adapter the way a phone's set-up app uses its radio. It
// scans for the controller's provisioning service, connects, pairs, reads
// the information document, subscribes to the status, writes a request in
// packets and follows the status to its end, printing one "PHONE" line per
// step. Exit status 0 only when every step passed.
//
//   ble_phone --adapter hci1 provision [--forget] [--prefix ZH-]
//             [--cloud-url URL] [--scan-seconds N]
//   ble_phone --adapter hci0 bonds     prints "PHONE bonds N" (paired devices)
//
// --forget removes the controller from this adapter at the end, as "forget
// this device" does on a phone.
//
// All calls go out asynchronously and are waited for here, so the loop
// thread stays the connection's only reader: BlueZ calls our agent while
// Pair is still running.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Options = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, std::map<std::string, sdbus::Variant>>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;
using Bytes = std::vector<uint8_t>;

constexpr const char* kServiceUUID = "a411fa73-adea-4f56-95e7-d227e26014b9";
constexpr const char* kInfoUUID = "c2ea634a-e6de-46fa-b8e2-1760bcafde22";
constexpr const char* kRequestUUID = "f9170d95-5018-4180-9d9a-7b212482057f";
constexpr const char* kStatusUUID = "63b58f73-3cac-4862-9a75-3e5ce6c27e0b";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kChar = "org.bluez.GattCharacteristic1";
constexpr const char* kPhoneAgentPath = "/phone/agent";
// The smallest ATT MTU a phone may use is 23: 20 bytes of a notification.
constexpr size_t kMinNotification = 20;
// Request fragments small enough for that MTU too (1 kind byte + 18).
constexpr size_t kFragmentData = 18;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool failed = false;
void report(const std::string& step, bool ok, const std::string& detail, Clock::time_point t0) {
  std::printf("PHONE %s %s %.2fs%s%s\n", step.c_str(), ok ? "ok" : "FAIL", since(t0), detail.empty() ? "" : " ",
              detail.c_str());
  std::fflush(stdout);
  if (!ok) failed = true;
}

std::string errText(const sdbus::Error& e) { return e.getName() + ": " + e.getMessage(); }

struct Bus {
  std::unique_ptr<sdbus::IConnection> conn;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;

  sdbus::IProxy& proxy(const std::string& path) {
    auto& p = proxies[path];
    if (!p) p = sdbus::createProxy(*conn, "org.bluez", path);
    return *p;
  }

  // Calls a BlueZ method and waits for the answer; the reply on success,
  // the error's text in *err otherwise.
  std::optional<sdbus::MethodReply> call(const std::string& path, const std::string& iface, const std::string& method,
                                         const std::function<void(sdbus::MethodCall&)>& args, std::string* err,
                                         std::chrono::seconds timeout = 25s) {
    struct waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<sdbus::MethodReply> reply;
      std::string err;
    };
    auto w = std::make_shared<waiter>();
    try {
      auto& p = proxy(path);
      auto c = p.createMethodCall(iface, method);
      if (args) args(c);
      p.callMethod(
          c,
          [w](sdbus::MethodReply& reply, const sdbus::Error* e) {
            std::lock_guard<std::mutex> lock(w->mu);
            if (e) {
              w->err = errText(*e);
            } else {
              w->reply = reply;
            }
            w->done = true;
            w->cv.notify_all();
          },
          std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    } catch (const sdbus::Error& e) {
      *err = errText(e);
      return std::nullopt;
    }
    std::unique_lock<std::mutex> lock(w->mu);
    if (!w->cv.wait_for(lock, timeout + 2s, [&] { return w->done; })) {
      *err = "no answer";
      return std::nullopt;
    }
    if (!w->reply) *err = w->err;
    return w->reply;
  }

  std::optional<ManagedObjects> objects(std::string* err) {
    auto reply = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, err);
    if (!reply) return std::nullopt;
    ManagedObjects objs;
    *reply >> objs;
    return objs;
  }

  template <class T>
  bool set(const std::string& path, const std::string& iface, const std::string& name, T value, std::string* err) {
    return call(
               path, kProps, "Set", [&](sdbus::MethodCall& c) { c << iface << name << sdbus::Variant(value); }, err)
        .has_value();
  }
};

template <class T>
std::optional<T> prop(const Interfaces& ifaces, const std::string& iface, const std::string& name) {
  auto i = ifaces.find(iface);
  if (i == ifaces.end()) return std::nullopt;
  auto p = i->second.find(name);
  if (p == i->second.end() || !p->second.containsValueOfType<T>()) return std::nullopt;
  return p->second.get<T>();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The pairing agent of this phone: no display, no keyboard (Just Works).
std::unique_ptr<sdbus::IObject> exportAgent(sdbus::IConnection& conn) {
  auto a = sdbus::createObject(conn, kPhoneAgentPath);
  const char* iface = "org.bluez.Agent1";
  a->registerMethod("Release").onInterface(iface).implementedAs([] {});
  a->registerMethod("RequestConfirmation").onInterface(iface).implementedAs([](const sdbus::ObjectPath&, uint32_t) {});
  a->registerMethod("RequestAuthorization").onInterface(iface).implementedAs([](const sdbus::ObjectPath&) {});
  a->registerMethod("AuthorizeService")
      .onInterface(iface)
      .implementedAs([](const sdbus::ObjectPath&, const std::string&) {});
  a->registerMethod("Cancel").onInterface(iface).implementedAs([] {});
  a->finishRegistration();
  return a;
}

// Status notifications as they arrive.
struct Notifications {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> values;

  void push(Bytes v) {
    std::lock_guard<std::mutex> lock(mu);
    values.push_back(std::move(v));
    cv.notify_all();
  }
  std::optional<Bytes> pop(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return !values.empty(); })) return std::nullopt;
    Bytes v = std::move(values.front());
    values.pop_front();
    return v;
  }
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The state a status notification carries: the short form ["state", n] or
// a whole status document; nothing when it does not parse.
std::optional<std::string> notifiedState(const Bytes& value) {
  auto doc = nlohmann::json::parse(value.begin(), value.end(), nullptr, false);
  if (doc.is_array() && !doc.empty() && doc[0].is_string()) return doc[0].get<std::string>();
  if (doc.is_object() && doc.contains("state") && doc["state"].is_string()) return doc["state"].get<std::string>();
  return std::nullopt;
}

struct ProvisionOptions {
  std::string adapter;
  std::string prefix = "ZH-";
  std::string cloudURL = "http://127.0.0.1:9/";
  int scanSeconds = 30;
  bool forget = false;
};

int provision(const ProvisionOptions& o) {
  Bus bus;
  bus.conn = sdbus::createSystemBusConnection();
  bus.conn->enterEventLoopAsync();
  const std::string adapterPath = "/org/bluez/" + o.adapter;
  std::string err;

  auto t = Clock::now();
  auto agent = exportAgent(*bus.conn);
  bool ok = bus.set(adapterPath, kAdapter, "Powered", true, &err) &&
            bus.call(
                "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent",
                [](sdbus::MethodCall& c) { c << sdbus::ObjectPath(kPhoneAgentPath) << std::string("NoInputNoOutput"); },
                &err);
  report("setup", ok, ok ? o.adapter : err, t);
  if (!ok) return 1;

  // A plain scan, without a discovery filter, as a phone's settings page
  // does: BlueZ lists only advertisers that say they are discoverable.
  t = Clock::now();
  ok = bus.call(
           adapterPath, kAdapter, "SetDiscoveryFilter", [](sdbus::MethodCall& c) { c << Options{}; }, &err) &&
       bus.call(adapterPath, kAdapter, "StartDiscovery", nullptr, &err);
  if (!ok) {
    report("scan", false, err, t);
    return 1;
  }
  std::string device, advertisedName;
  // A new scan every few seconds, as a phone's settings page does: BlueZ
  // here has been seen to list the controller only many seconds after its
  // advertisements were on the air.
  auto lastStart = Clock::now();
  while (device.empty() && since(t) < o.scanSeconds) {
    std::this_thread::sleep_for(200ms);
    if (since(lastStart) > 4) {
      bus.call(adapterPath, kAdapter, "StopDiscovery", nullptr, &err);
      bus.call(adapterPath, kAdapter, "StartDiscovery", nullptr, &err);
      lastStart = Clock::now();
    }
    auto objs = bus.objects(&err);
    if (!objs) continue;
    for (const auto& [path, ifaces] : *objs) {
      if (!startsWith(path, adapterPath + "/")) continue;
      auto uuids = prop<std::vector<std::string>>(ifaces, kDevice, "UUIDs");
      auto name = prop<std::string>(ifaces, kDevice, "Name");
      if (!uuids || !name) continue;
      for (const auto& u : *uuids) {
        if (u == kServiceUUID) {
          device = path;
          advertisedName = *name;
        }
      }
    }
  }
  bus.call(adapterPath, kAdapter, "StopDiscovery", nullptr, &err);
  ok = !device.empty() && startsWith(advertisedName, o.prefix);
  report("scan", ok, device.empty() ? "no advertiser of the service found" : "name=" + advertisedName + " " + device,
         t);
  if (device.empty()) return 1;

  // Pair connects first; bluetoothd 5.66 leaves a Pair after Connect
  // unanswered once the services are resolved.
  t = Clock::now();
  ok = bus.call(device, kDevice, "Pair", nullptr, &err).has_value();
  report("connect-pair", ok, err, t);
  if (!ok) return 1;

  // The GATT database, and the name the controller gives once connected.
  t = Clock::now();
  std::string info, request, status, connectedName;
  while (since(t) < 20 && (status.empty() || !startsWith(connectedName, o.prefix))) {
    auto objs = bus.objects(&err);
    if (objs) {
      auto dev = objs->find(sdbus::ObjectPath(device));
      if (dev != objs->end()) connectedName = prop<std::string>(dev->second, kDevice, "Alias").value_or("");
      for (const auto& [path, ifaces] : *objs) {
        if (!startsWith(path, device + "/")) continue;
        auto uuid = prop<std::string>(ifaces, kChar, "UUID");
        if (!uuid) continue;
        if (*uuid == kInfoUUID) info = path;
        if (*uuid == kRequestUUID) request = path;
        if (*uuid == kStatusUUID) status = path;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  ok = !info.empty() && !request.empty() && !status.empty();
  report("services", ok, ok ? "" : "provisioning characteristics not found", t);
  if (!ok) return 1;
  report("connected-name", startsWith(connectedName, o.prefix), "name=" + connectedName, t);

  t = Clock::now();
  auto reply = bus.call(
      info, kChar, "ReadValue", [](sdbus::MethodCall& c) { c << Options{}; }, &err);
  Bytes infoDoc;
  if (reply) *reply >> infoDoc;
  auto infoJSON = nlohmann::json::parse(infoDoc.begin(), infoDoc.end(), nullptr, false);
  ok = reply && infoJSON.is_object() && infoJSON.value("protocol", 0) == 1;
  report("read-info", ok, reply ? text(infoDoc) : err, t);
  if (!ok) return 1;

  t = Clock::now();
  auto notes = std::make_shared<Notifications>();
  auto& statusProxy = bus.proxy(status);
  statusProxy.uponSignal("PropertiesChanged")
      .onInterface(kProps)
      .call([notes](const std::string& iface, const std::map<std::string, sdbus::Variant>& changed,
                    const std::vector<std::string>&) {
        if (iface != kChar) return;
        auto v = changed.find("Value");
        if (v != changed.end() && v->second.containsValueOfType<Bytes>()) notes->push(v->second.get<Bytes>());
      });
  statusProxy.finishRegistration();
  ok = bus.call(status, kChar, "StartNotify", nullptr, &err).has_value();
  report("subscribe", ok, err, t);
  if (!ok) return 1;

  // The request in packets: reset, fragments, commit.
  t = Clock::now();
  const std::string req = nlohmann::json{{"cloudUrl", o.cloudURL}, {"enrollmentCode", "vm-test-code"}}.dump();
  std::vector<Bytes> packets{{0x01}};
  for (size_t i = 0; i < req.size(); i += kFragmentData) {
    Bytes p{0x02};
    const std::string part = req.substr(i, kFragmentData);
    p.insert(p.end(), part.begin(), part.end());
    packets.push_back(p);
  }
  packets.push_back({0x03});
  for (const auto& p : packets) {
    ok = bus.call(
                request, kChar, "WriteValue",
                [&](sdbus::MethodCall& c) {
                  c << p << Options{{"type", sdbus::Variant(std::string("request"))}};
                },
                &err)
             .has_value();
    if (!ok) break;
  }
  report("write", ok, ok ? std::to_string(packets.size()) + " packets" : err, t);
  if (!ok) return 1;

  // Every notification must parse on its own and fit the smallest MTU.
  t = Clock::now();
  std::string states, last, problem;
  const auto deadline = Clock::now() + 30s;
  while (last != "error" && last != "complete") {
    auto v = notes->pop(deadline);
    if (!v) {
      problem = "no final state";
      break;
    }
    auto state = notifiedState(*v);
    if (!state) {
      problem = "unparsable notification " + nlohmann::json(text(*v)).dump();
      break;
    }
    if (v->size() > kMinNotification) {
      problem = "notification of " + std::to_string(v->size()) + " bytes: " + text(*v);
      break;
    }
    last = *state;
    states += (states.empty() ? "" : ",") + last;
  }
  report("notifications", problem.empty(), "states=" + states + (problem.empty() ? "" : " " + problem), t);

  // The whole status, message included, is a read away.
  t = Clock::now();
  reply = bus.call(
      status, kChar, "ReadValue", [](sdbus::MethodCall& c) { c << Options{}; }, &err);
  Bytes statusDoc;
  if (reply) *reply >> statusDoc;
  auto statusJSON = nlohmann::json::parse(statusDoc.begin(), statusDoc.end(), nullptr, false);
  ok = reply && statusJSON.is_object() && statusJSON.value("state", "") == "error" &&
       !statusJSON.value("message", "").empty();
  report("read-status", ok, reply ? text(statusDoc) : err, t);

  t = Clock::now();
  ok = bus.call(device, kDevice, "Disconnect", nullptr, &err).has_value();
  report("disconnect", ok, err, t);
  if (o.forget) {
    t = Clock::now();
    ok = bus.call(
                adapterPath, kAdapter, "RemoveDevice", [&](sdbus::MethodCall& c) { c << sdbus::ObjectPath(device); },
                &err)
             .has_value();
    report("forget", ok, err, t);
  }
  bus.call(
      "/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent",
      [](sdbus::MethodCall& c) { c << sdbus::ObjectPath(kPhoneAgentPath); }, &err);
  bus.conn->leaveEventLoop();
  return failed ? 1 : 0;
}

// Paired devices on an adapter.
int bonds(const std::string& adapter) {
  Bus bus;
  bus.conn = sdbus::createSystemBusConnection();
  bus.conn->enterEventLoopAsync();
  std::string err;
  auto objs = bus.objects(&err);
  if (!objs) {
    std::printf("PHONE bonds FAIL %s\n", err.c_str());
    return 1;
  }
  int n = 0;
  std::string list;
  for (const auto& [path, ifaces] : *objs) {
    if (!startsWith(path, "/org/bluez/" + adapter + "/")) continue;
    if (prop<bool>(ifaces, kDevice, "Paired").value_or(false)) {
      ++n;
      list += " " + std::string(path);
    }
  }
  std::printf("PHONE bonds %d%s\n", n, list.c_str());
  bus.conn->leaveEventLoop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ProvisionOptions o;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ble_phone: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--adapter") {
      o.adapter = next();
    } else if (a == "--prefix") {
      o.prefix = next();
    } else if (a == "--cloud-url") {
      o.cloudURL = next();
    } else if (a == "--scan-seconds") {
      o.scanSeconds = std::atoi(next().c_str());
    } else if (a == "--forget") {
      o.forget = true;
    } else if (command.empty()) {
      command = a;
    } else {
      std::fprintf(stderr, "ble_phone: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.adapter.empty()) {
    std::fprintf(stderr, "ble_phone: --adapter is required\n");
    return 2;
  }
  try {
    if (command == "provision") return provision(o);
    if (command == "bonds") return bonds(o.adapter);
  } catch (const sdbus::Error& e) {
    std::printf("PHONE FAIL %s\n", errText(e).c_str());
    return 1;
  }
  std::fprintf(stderr, "ble_phone: command provision or bonds\n");
  return 2;
}

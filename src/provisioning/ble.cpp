#include "provisioning/ble.h"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/threads.h"
#include "provisioning/legacy_advertising.h"

namespace provisioning {

const base::Error ErrBLEUnavailable = base::Error::New("BLE 配网不可用");

namespace {

constexpr const char* kBluezName = "org.bluez";
constexpr const char* kBluezRootPath = "/";
constexpr const char* kAgentManagerPath = "/org/bluez";

constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kGattManagerIface = "org.bluez.GattManager1";
constexpr const char* kAdvManagerIface = "org.bluez.LEAdvertisingManager1";
constexpr const char* kAgentManagerIface = "org.bluez.AgentManager1";
constexpr const char* kAgentIface = "org.bluez.Agent1";
constexpr const char* kGattServiceIface = "org.bluez.GattService1";
constexpr const char* kGattCharIface = "org.bluez.GattCharacteristic1";
constexpr const char* kAdvertisementIface = "org.bluez.LEAdvertisement1";
constexpr const char* kDeviceIface = "org.bluez.Device1";

constexpr const char* kErrNotPermitted = "org.bluez.Error.NotPermitted";
constexpr const char* kErrInvalidOffset = "org.bluez.Error.InvalidOffset";
constexpr const char* kErrNotSupported = "org.bluez.Error.NotSupported";
constexpr const char* kErrFailed = "org.bluez.Error.Failed";
constexpr const char* kErrRejected = "org.bluez.Error.Rejected";

// Every call to BlueZ is bounded; powering an adapter up is the slowest of
// them and takes a second or two on real hardware.
constexpr std::chrono::seconds kCallTimeout{10};

// How many status documents may wait for the notification task.
constexpr size_t kStatusQueueSize = 8;
// How long a bluetoothd that has just taken its name is left to set its
// adapters up (power, keys, modes): an advertisement registered sooner was
// seen accepted but never on the air.
constexpr std::chrono::seconds kBluezSettle{2};
// How many BlueZ events may wait for the watch task.
constexpr size_t kWatchQueueSize = 64;

using Options = std::map<std::string, sdbus::Variant>;
using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;

// The text a D-Bus failure reads as: the peer's message, or the error's
// name when it sent none.
std::string exceptionText(const std::exception& e) {
  if (auto* se = dynamic_cast<const sdbus::Error*>(&e)) {
    return se->getMessage().empty() ? se->getName() : se->getMessage();
  }
  return e.what();
}

// Runs one D-Bus operation; the failure's text, or nothing on success.
template <class F>
std::optional<std::string> dbusTry(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const std::exception& e) {
    return exceptionText(e);
  }
}

// Calls a BlueZ method and waits for its answer, which the connection's
// loop thread receives and hands over. BlueZ calls back into our objects
// before it answers some calls (it reads the application during
// RegisterApplication and the advertisement during RegisterAdvertisement);
// those callbacks are served only while the loop thread is the one reader
// of the connection, which a blocking call from here would break. onReply
// runs on the loop thread; what it keeps must be shared with the caller,
// who reads it only after a successful return.
std::optional<std::string> callBlueZ(sdbus::IProxy& proxy, const char* iface, const char* method,
                                     const std::function<void(sdbus::MethodCall&)>& args,
                                     std::function<void(sdbus::MethodReply&)> onReply = nullptr) {
  struct waiter {
    base::Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    std::optional<std::string> err GUARDED_BY(mu);
  };
  auto w = std::make_shared<waiter>();
  if (auto err = dbusTry([&] {
        auto call = proxy.createMethodCall(iface, method);
        if (args) args(call);
        proxy.callMethod(
            call,
            [w, onReply = std::move(onReply)](sdbus::MethodReply& reply, const sdbus::Error* error) {
              std::optional<std::string> err;
              if (error) {
                err = exceptionText(*error);
              } else if (onReply) {
                err = dbusTry([&] { onReply(reply); });
              }
              base::MutexLock lock(w->mu);
              w->err = std::move(err);
              w->done = true;
              w->cv.notify_all();
            },
            std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());
      })) {
    return err;
  }
  base::UniqueLock lock(w->mu);
  // The bus enforces kCallTimeout; the margin only guards against a loop
  // that never answers.
  if (!w->cv.wait_for(lock.native(), kCallTimeout + std::chrono::seconds(2),
                      [&]() REQUIRES(w->mu) { return w->done; })) {
    return std::string("no answer from BlueZ");
  }
  return w->err;
}

base::Error unavailable(std::string_view step, std::string_view cause) {
  return base::WithCause(fmt::format("{}: {}: {}", ErrBLEUnavailable.Text(), step, cause), ErrBLEUnavailable);
}

base::Error unavailable(std::string_view what) {
  return base::WithCause(fmt::format("{}: {}", ErrBLEUnavailable.Text(), what), ErrBLEUnavailable);
}

// Whether path is a device object of the adapter at adapterPath.
bool isDeviceOf(std::string_view path, std::string_view adapterPath) {
  return path.size() > adapterPath.size() + 1 && path.substr(0, adapterPath.size()) == adapterPath &&
         path[adapterPath.size()] == '/';
}

// The "offset" option of a read or write; only an unsigned 16-bit value
// counts, anything else reads as 0.
size_t offsetOption(const Options& options) {
  auto it = options.find("offset");
  if (it == options.end() || !it->second.containsValueOfType<uint16_t>()) return 0;
  return it->second.get<uint16_t>();
}

// The whole seconds of the pairing window as BlueZ takes them: at least 1,
// 0 for a window without end.
uint32_t pairableTimeoutSeconds(base::Duration window) {
  if (window <= base::Duration::zero()) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  if (secs < 1) return 1;
  if (secs > 4294967295LL) return 4294967295U;
  return static_cast<uint32_t>(secs);
}

struct gattCharacteristic {
  std::string path;
  std::string uuid;
  std::vector<std::string> flags;
  std::function<Bytes()> read;                                       // none: not readable
  std::function<base::Error(std::span<const unsigned char>)> write;  // none: not writable
  bool notify = false;
  std::unique_ptr<sdbus::IObject> object;
};

class bluezBLEService final : public BLEService {
 public:
  bluezBLEService(SessionPtr session, base::LoggerPtr log, LegacyAdvertiser legacy)
      : session_(std::move(session)), log_(std::move(log)), startLegacy_(std::move(legacy)) {}

  ~bluezBLEService() override {
    Close().Ignore();
    // The window task may be the one that closed the service; it returns
    // right after, and nothing of the service is touched by then.
    if (windowThread_.joinable()) {
      if (windowThread_.get_id() == std::this_thread::get_id()) {
        windowThread_.detach();
      } else {
        windowThread_.join();
      }
    }
  }

  base::Error Close() override {
    {
      base::UniqueLock lock(closeMu_);
      if (closeState_ == closeState::kClosing) {
        closedCv_.wait(lock.native(), [&]() REQUIRES(closeMu_) { return closeState_ == closeState::kClosed; });
      }
      if (closeState_ == closeState::kClosed) return closeErr_;
      closeState_ = closeState::kClosing;
    }
    base::Error err = closeOnce();
    {
      base::MutexLock lock(closeMu_);
      closeErr_ = err;
      closeState_ = closeState::kClosed;
    }
    closedCv_.notify_all();
    return err;
  }

  // Everything StartBLE does after the session check. On failure the
  // caller closes the service, which undoes what was done.
  base::Error start(const base::ContextPtr& parent, base::Duration window) {
    localName_ = LocalName(sessionControllerID());
    if (auto err = dbusTry([&] {
          connection_ = sdbus::createSystemBusConnection();
          // Replies to our own calls and BlueZ's calls into our objects
          // (GetManagedObjects during RegisterApplication) arrive on this
          // loop, so it runs before the first call.
          connection_->enterEventLoopAsync();
        })) {
      return unavailable("连接 BlueZ D-Bus", *err);
    }
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    window_ = window;

    if (auto err = dbusTry([&] {
          bluezRoot_ = sdbus::createProxy(*connection_, kBluezName, kBluezRootPath);
          agentManager_ = sdbus::createProxy(*connection_, kBluezName, kAgentManagerPath);
          busDaemon_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        })) {
      return unavailable("读取 BlueZ 适配器", *err);
    }
    RETURN_IF_ERROR(exportAgent());
    RETURN_IF_ERROR(exportApplication());
    RETURN_IF_ERROR(exportAdvertisement());
    RETURN_IF_ERROR(watchBus());

    // bluetoothd may start after the controller (boot order) or restart
    // under it: the watch task registers everything again whenever the
    // name org.bluez appears, for as long as the window is open.
    if (bluezOnBus()) {
      RETURN_IF_ERROR(attach());
    } else {
      log_->Warn("BlueZ 未运行，等待 org.bluez 出现后开放 BLE 配网", {{"name", localName_}});
    }
    RETURN_IF_ERROR(startNotifications());
    RETURN_IF_ERROR(startWatch());
    // Last: the window task may close the service, which joins the others.
    RETURN_IF_ERROR(startWindow(window));
    return {};
  }

 private:
  enum class closeState { kOpen, kClosing, kClosed };

  // The controller id as the session's information document gives it; the
  // session is the only holder of it.
  std::string sessionControllerID() const {
    const Bytes info = session_->Info();
    auto doc = nlohmann::json::parse(info.begin(), info.end(), nullptr, false);
    if (!doc.is_object()) return "";
    auto it = doc.find("controllerId");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
  }

  base::Error findAdapter() {
    struct found {
      std::optional<std::string> parseErr;
      std::string adapter;
      std::vector<std::string> paired;  // devices of the adapter
    };
    auto result = std::make_shared<found>();
    if (auto err = callBlueZ(*bluezRoot_, kObjectManagerIface, "GetManagedObjects", nullptr,
                             [result](sdbus::MethodReply& reply) {
                               ManagedObjects objects;
                               result->parseErr = dbusTry([&] { reply >> objects; });
                               for (const auto& [path, ifaces] : objects) {
                                 if (ifaces.count(kGattManagerIface) != 0 && ifaces.count(kAdvManagerIface) != 0) {
                                   result->adapter = path;
                                   break;
                                 }
                               }
                               for (const auto& [path, ifaces] : objects) {
                                 if (result->adapter.empty() || !isDeviceOf(path, result->adapter)) continue;
                                 auto dev = ifaces.find(kDeviceIface);
                                 if (dev == ifaces.end()) continue;
                                 auto paired = dev->second.find("Paired");
                                 if (paired != dev->second.end() && paired->second.containsValueOfType<bool>() &&
                                     paired->second.get<bool>()) {
                                   result->paired.push_back(path);
                                 }
                               }
                             })) {
      return unavailable("读取 BlueZ 适配器", *err);
    }
    if (result->parseErr) return unavailable("解析 BlueZ 适配器", *result->parseErr);
    if (result->adapter.empty()) return unavailable("未找到同时支持 GATT 和 LE 广播的蓝牙适配器");
    adapterPath_ = result->adapter;
    if (auto err = dbusTry([&] { adapter_ = sdbus::createProxy(*connection_, kBluezName, adapterPath_); })) {
      return unavailable("读取 BlueZ 适配器", *err);
    }
    std::vector<std::string> stale;
    {
      base::MutexLock lock(watchMu_);
      watchedAdapter_ = adapterPath_;
      // A bond made during the window by a BlueZ that has since restarted
      // is not the operator's: it goes like the others. One that BlueZ
      // did not keep is no longer there to remove.
      std::set<std::string> kept;
      for (const auto& dev : result->paired) {
        if (windowBonds_.count(dev) != 0) {
          stale.push_back(dev);
          kept.insert(dev);
        } else {
          earlierBonds_.insert(dev);
        }
      }
      windowBonds_ = std::move(kept);
    }
    for (const auto& dev : stale) removeBond(dev);
    return {};
  }

  // A property of the adapter, or nothing when it cannot be read or has
  // another type.
  template <class T>
  std::optional<T> getProperty(const char* iface, const std::string& name) {
    auto value = std::make_shared<std::optional<T>>();
    auto err = callBlueZ(
        *adapter_, kPropertiesIface, "Get", [&](sdbus::MethodCall& call) { call << std::string(iface) << name; },
        [value](sdbus::MethodReply& reply) {
          sdbus::Variant v;
          reply >> v;
          if (v.containsValueOfType<T>()) *value = v.get<T>();
        });
    if (err) return std::nullopt;
    return *value;
  }

  template <class T>
  std::optional<std::string> setAdapterProperty(const std::string& name, T value) {
    return callBlueZ(*adapter_, kPropertiesIface, "Set", [&](sdbus::MethodCall& call) {
      call << std::string(kAdapterIface) << name << sdbus::Variant(value);
    });
  }

  // A call on the adapter or the agent manager whose only argument is an
  // object path (and, for registrations, empty options).
  std::optional<std::string> callWithPath(sdbus::IProxy& proxy, const char* iface, const char* method,
                                          const std::string& path, bool withOptions = false) {
    return callBlueZ(proxy, iface, method, [&](sdbus::MethodCall& call) {
      call << sdbus::ObjectPath(path);
      if (withOptions) call << Options{};
    });
  }

  base::Error configureAdapter(base::Duration window) {
    previousPowered_ = getProperty<bool>(kAdapterIface, "Powered").value_or(false);
    previousPairable_ = getProperty<bool>(kAdapterIface, "Pairable").value_or(false);
    previousPairableTimeout_ = getProperty<uint32_t>(kAdapterIface, "PairableTimeout").value_or(0);
    adapterConfigured_ = true;

    if (auto err = setAdapterProperty("Powered", true)) return unavailable("启用蓝牙适配器", *err);
    if (auto err = setAdapterProperty("PairableTimeout", pairableTimeoutSeconds(window))) {
      return unavailable("设置蓝牙配对窗口", *err);
    }
    if (auto err = setAdapterProperty("Pairable", true)) return unavailable("开放蓝牙配对", *err);
    // Once connected, a phone shows the GAP device name, which BlueZ takes
    // from the adapter's alias: the same name as in the advertisement (an
    // adapter that refuses it still works, under its own name). An alias
    // equal to the system name is none of the operator's: the empty alias
    // gives that back at close without storing one.
    previousAlias_ = getProperty<std::string>(kAdapterIface, "Alias");
    if (previousAlias_ && *previousAlias_ == getProperty<std::string>(kAdapterIface, "Name")) previousAlias_ = "";
    if (previousAlias_ && *previousAlias_ != localName_ && !setAdapterProperty("Alias", localName_)) {
      aliasSet_ = true;
    }
    return {};
  }

  base::Error exportAgent() {
    const std::string path = std::string(kAppRootPath) + "/agent";
    if (auto err = dbusTry([&] {
          using sdbus::ObjectPath;
          agent_ = sdbus::createObject(*connection_, path);
          auto& a = *agent_;
          a.registerMethod("Release").onInterface(kAgentIface).implementedAs([] {});
          a.registerMethod("RequestPinCode")
              .onInterface(kAgentIface)
              .implementedAs([](const ObjectPath&) -> std::string {
                throw sdbus::Error(kErrRejected, "PIN pairing is not supported");
              });
          a.registerMethod("DisplayPinCode")
              .onInterface(kAgentIface)
              .implementedAs([](const ObjectPath&, const std::string&) {});
          a.registerMethod("RequestPasskey").onInterface(kAgentIface).implementedAs([](const ObjectPath&) -> uint32_t {
            throw sdbus::Error(kErrRejected, "passkey pairing is not supported");
          });
          a.registerMethod("DisplayPasskey")
              .onInterface(kAgentIface)
              .implementedAs([](const ObjectPath&, uint32_t, uint16_t) {});
          // A device without display or keys confirms every pairing; what a
          // paired phone may use is decided in AuthorizeService.
          // As the default agent it is asked about every adapter of the
          // system; it speaks for the provisioning adapter only.
          a.registerMethod("RequestConfirmation")
              .onInterface(kAgentIface)
              .implementedAs([this](const ObjectPath& device, uint32_t) { checkOwnDevice(device); });
          a.registerMethod("RequestAuthorization")
              .onInterface(kAgentIface)
              .implementedAs([this](const ObjectPath& device) { checkOwnDevice(device); });
          a.registerMethod("AuthorizeService")
              .onInterface(kAgentIface)
              .implementedAs([this](const ObjectPath& device, const std::string& uuid) {
                checkOwnDevice(device);
                if (!base::EqualFoldASCII(uuid, kServiceUUID)) {
                  throw sdbus::Error(kErrRejected, "Bluetooth service is not authorized");
                }
              });
          a.registerMethod("Cancel").onInterface(kAgentIface).implementedAs([] {});
          a.finishRegistration();
        })) {
      return base::Error::New("导出 BLE 配对代理: " + *err);
    }
    return {};
  }

  void checkOwnDevice(const std::string& device) {
    base::MutexLock lock(watchMu_);
    if (watchedAdapter_.empty() || !isDeviceOf(device, watchedAdapter_)) {
      throw sdbus::Error(kErrRejected, "device is not on the provisioning adapter");
    }
  }

  base::Error registerAgent() {
    const std::string path = std::string(kAppRootPath) + "/agent";
    if (auto err = callBlueZ(*agentManager_, kAgentManagerIface, "RegisterAgent", [&](sdbus::MethodCall& call) {
          call << sdbus::ObjectPath(path) << std::string("NoInputNoOutput");
        })) {
      return unavailable("注册 BLE 配对代理", *err);
    }
    agentRegistered_ = true;
    if (auto err = callWithPath(*agentManager_, kAgentManagerIface, "RequestDefaultAgent", path)) {
      return unavailable("启用 BLE 配对代理", *err);
    }
    return {};
  }

  base::Error exportApplication() {
    const std::string root = kAppRootPath;
    const std::string servicePath = root + "/service0";
    if (auto err = dbusTry([&] {
          // sd-bus answers GetManagedObjects itself (it refuses a method
          // of that interface from us), with every object under the root:
          // the agent and the advertisement come along with the service
          // and its characteristics, and BlueZ passes over interfaces that
          // are not GATT ones.
          root_ = sdbus::createObject(*connection_, root);
          root_->addObjectManager();
        })) {
      return base::Error::New("导出 BLE ObjectManager: " + *err);
    }
    if (auto err = dbusTry([&] {
          service_ = sdbus::createObject(*connection_, servicePath);
          service_->registerProperty("UUID")
              .onInterface(kGattServiceIface)
              .withGetter([] { return std::string(kServiceUUID); })
              .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
          service_->registerProperty("Primary")
              .onInterface(kGattServiceIface)
              .withGetter([] { return true; })
              .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
          service_->finishRegistration();
        })) {
      return base::Error::New("导出 BLE GATT 服务属性: " + *err);
    }

    SessionPtr session = session_;
    chars_[0].path = servicePath + "/char0";
    chars_[0].uuid = kInfoCharUUID;
    chars_[0].flags = {"read", "encrypt-read"};
    chars_[0].read = [session] { return session->Info(); };
    chars_[1].path = servicePath + "/char1";
    chars_[1].uuid = kRequestCharUUID;
    chars_[1].flags = {"write", "encrypt-write"};
    chars_[1].write = [this, session](std::span<const unsigned char> packet) {
      return session->WritePacket(ctx_, packet);
    };
    chars_[2].path = servicePath + "/char2";
    chars_[2].uuid = kStatusCharUUID;
    chars_[2].flags = {"read", "notify", "encrypt-read", "encrypt-notify"};
    chars_[2].read = [session] { return session->Status(); };
    chars_[2].notify = true;
    for (auto& c : chars_) RETURN_IF_ERROR(exportCharacteristic(c, servicePath));
    return {};
  }

  base::Error exportCharacteristic(gattCharacteristic& c, const std::string& servicePath) {
    if (auto err = dbusTry([&] {
          c.object = sdbus::createObject(*connection_, c.path);
          auto& o = *c.object;
          o.registerProperty("UUID")
              .onInterface(kGattCharIface)
              .withGetter([uuid = c.uuid] { return uuid; })
              .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
          o.registerProperty("Service")
              .onInterface(kGattCharIface)
              .withGetter([servicePath] { return sdbus::ObjectPath(servicePath); })
              .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
          o.registerProperty("Flags")
              .onInterface(kGattCharIface)
              .withGetter([flags = c.flags] { return flags; })
              .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
          const bool notify = c.notify;
          o.registerProperty("Value").onInterface(kGattCharIface).withGetter([this, notify] {
            if (!notify) return std::vector<uint8_t>{};
            base::MutexLock lock(valueMu_);
            return statusValue_;
          });
          if (notify) {
            o.registerProperty("Notifying").onInterface(kGattCharIface).withGetter([this] {
              base::MutexLock lock(valueMu_);
              return notifying_;
            });
          }
        })) {
      return base::Error::New("导出 BLE 特征属性: " + *err);
    }
    if (auto err = dbusTry([&] {
          auto& o = *c.object;
          o.registerMethod("ReadValue")
              .onInterface(kGattCharIface)
              .implementedAs([read = c.read](const Options& options) -> std::vector<uint8_t> {
                if (!read) throw sdbus::Error(kErrNotPermitted, "characteristic is not readable");
                Bytes doc = read();
                const size_t offset = offsetOption(options);
                if (offset > doc.size()) throw sdbus::Error(kErrInvalidOffset, "invalid read offset");
                return std::vector<uint8_t>(doc.begin() + static_cast<std::ptrdiff_t>(offset), doc.end());
              });
          o.registerMethod("WriteValue")
              .onInterface(kGattCharIface)
              .implementedAs([write = c.write](const std::vector<uint8_t>& value, const Options& options) {
                if (!write) throw sdbus::Error(kErrNotPermitted, "characteristic is not writable");
                if (offsetOption(options) != 0)
                  throw sdbus::Error(kErrInvalidOffset, "offset writes are not supported");
                const Bytes packet(value.begin(), value.end());
                if (base::Error err = write(packet); !err.ok())
                  throw sdbus::Error(kErrFailed, CompactMessage(err.Text()));
              });
          sdbus::IObject* self = c.object.get();
          const bool notify = c.notify;
          auto setNotifying = [this, self, notify](bool on) {
            if (!notify) throw sdbus::Error(kErrNotSupported, "notifications are not supported");
            {
              base::MutexLock lock(valueMu_);
              notifying_ = on;
            }
            self->emitPropertiesChangedSignal(kGattCharIface, {"Notifying"});
          };
          o.registerMethod("StartNotify").onInterface(kGattCharIface).implementedAs([setNotifying] {
            setNotifying(true);
          });
          o.registerMethod("StopNotify").onInterface(kGattCharIface).implementedAs([setNotifying] {
            setNotifying(false);
          });
          o.finishRegistration();
        })) {
      return base::Error::New("导出 BLE 特征: " + *err);
    }
    return {};
  }

  base::Error exportAdvertisement() {
    const std::string path = std::string(kAppRootPath) + "/advertisement0";
    if (auto err = dbusTry([&] {
          advertisement_ = sdbus::createObject(*connection_, path);
          advertisement_->registerMethod("Release").onInterface(kAdvertisementIface).implementedAs([] {});
        })) {
      return base::Error::New("导出 BLE 广播: " + *err);
    }
    if (auto err = dbusTry([&] {
          auto& a = *advertisement_;
          a.registerProperty("Type")
              .onInterface(kAdvertisementIface)
              .withGetter([] { return std::string("peripheral"); })
              .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
          a.registerProperty("ServiceUUIDs")
              .onInterface(kAdvertisementIface)
              .withGetter([] { return std::vector<std::string>{kServiceUUID}; })
              .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
          // BlueZ then puts Flags (LE General Discoverable) into the
          // advertisement; without them a phone's plain scan, one without a
          // service filter, passes the controller over.
          a.registerProperty("Discoverable")
              .onInterface(kAdvertisementIface)
              .withGetter([] { return true; })
              .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
          a.registerProperty("LocalName")
              .onInterface(kAdvertisementIface)
              .withGetter([name = localName_] { return name; })
              .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
          a.finishRegistration();
        })) {
      return base::Error::New("导出 BLE 广播属性: " + *err);
    }
    return {};
  }

  base::Error advertise() {
    auto dbusErr = callWithPath(*adapter_, kAdvManagerIface, "RegisterAdvertisement",
                                std::string(kAppRootPath) + "/advertisement0", true);
    if (!dbusErr) return {};

    // Some BlueZ versions and adapters refuse the D-Bus advertisement; the
    // kernel's management interface can still advertise the service.
    uint32_t instances = 1;
    if (const auto n = getProperty<uint8_t>(kAdvManagerIface, "SupportedInstances"); n && *n > 0) instances = *n;
    auto legacy = startLegacy_(ctx_, adapterPath_, instances, localName_);
    if (!legacy.ok()) {
      return base::WithCause(fmt::format("{}: 注册 BLE 广播失败（D-Bus: {}；兼容模式: {}）", ErrBLEUnavailable.Text(),
                                         *dbusErr, legacy.error().Text()),
                             ErrBLEUnavailable);
    }
    legacy_ = std::move(*legacy);
    log_->Warn("BlueZ D-Bus 广播不可用，已启用兼容广播",
               {{"adapter", adapterPath_}, {"instance", static_cast<int>(legacy_->Instance())}, {"err", *dbusErr}});
    return {};
  }

  base::Error startNotifications() {
    StatusSubscription sub = session_->Subscribe(kStatusQueueSize);
    unsubscribe_ = sub.unsubscribe;
    auto thread = base::StartThread([this, queue = sub.queue, ctx = ctx_] {
      uint16_t seq = 0;
      for (;;) {
        auto doc = queue->Pop(ctx);
        if (!doc.ok()) return;
        publishStatus(StatusNotification(*doc, seq++));
      }
    });
    if (!thread.ok()) return base::Wrap("启动 BLE 通知任务", thread.error());
    notifyThread_ = std::move(*thread);
    return {};
  }

  // Setting char2's Value is how a notification is sent: BlueZ forwards
  // the change to every phone that enabled notifications.
  void publishStatus(Bytes doc) {
    {
      base::MutexLock lock(valueMu_);
      statusValue_ = std::move(doc);
    }
    // Fails only when the bus is gone; the next document tries again.
    dbusTry([&] { chars_[2].object->emitPropertiesChangedSignal(kGattCharIface, {"Value"}); }).reset();
  }

  base::Error startWindow(base::Duration window) {
    if (window <= base::Duration::zero()) return {};
    // A window of centuries is no window: waiting for it whole would run
    // the clock past its range.
    const base::Duration wait = std::min<base::Duration>(window, std::chrono::hours(24 * 365 * 100));
    auto thread = base::StartThread([this, ctx = ctx_, wait] {
      if (ctx->WaitFor(wait)) return;  // closed, or the program is stopping
      log_->Info("BLE 配网窗口已关闭");
      Close().Ignore();
    });
    if (!thread.ok()) return base::Wrap("启动 BLE 配网窗口任务", thread.error());
    windowThread_ = std::move(*thread);
    return {};
  }

  // Registers with BlueZ: adapter, agent, application, advertisement.
  // On failure the caller detaches, which undoes what was done.
  base::Error attach() {
    RETURN_IF_ERROR(findAdapter());
    RETURN_IF_ERROR(configureAdapter(window_));
    RETURN_IF_ERROR(registerAgent());
    if (auto err = callWithPath(*adapter_, kGattManagerIface, "RegisterApplication", kAppRootPath, true)) {
      return unavailable("注册 GATT 服务", *err);
    }
    RETURN_IF_ERROR(advertise());
    attached_ = true;
    log_->Info("BLE 配网已开放",
               {{"name", localName_}, {"adapter", adapterPath_}, {"window", base::FormatDuration(window_)}});
    return {};
  }

  // Undoes attach: the bonds of the window go, the adapter gets its
  // settings back. When BlueZ has gone, its registrations went with it and
  // nothing is sent: a BlueZ already started again must not receive the
  // old one's settings; the bonds are removed when it is attached to.
  void detach(bool bluezGone = false) {
    if (legacy_) {
      legacyErr_ = base::Join({legacyErr_, legacy_->Close()});
      legacy_.reset();
    }
    if (adapter_ && !bluezGone) {
      std::set<std::string> bonds;
      {
        base::MutexLock lock(watchMu_);
        bonds = windowBonds_;
      }
      for (const auto& dev : bonds) removeBond(dev);
      callWithPath(*adapter_, kAdvManagerIface, "UnregisterAdvertisement",
                   std::string(kAppRootPath) + "/advertisement0")
          .reset();
      callWithPath(*adapter_, kGattManagerIface, "UnregisterApplication", kAppRootPath).reset();
      if (adapterConfigured_) {
        // Pairable first, so the adapter never stays pairable without the
        // time limit it had.
        setAdapterProperty("Pairable", previousPairable_).reset();
        setAdapterProperty("PairableTimeout", previousPairableTimeout_).reset();
        setAdapterProperty("Powered", previousPowered_).reset();
        if (aliasSet_ && previousAlias_) setAdapterProperty("Alias", *previousAlias_).reset();
      }
    }
    if (agentRegistered_ && !bluezGone) {
      callWithPath(*agentManager_, kAgentManagerIface, "UnregisterAgent", std::string(kAppRootPath) + "/agent").reset();
    }
    agentRegistered_ = false;
    adapterConfigured_ = false;
    aliasSet_ = false;
    attached_ = false;
    adapter_.reset();
    {
      base::MutexLock lock(watchMu_);
      watchedAdapter_.clear();
      earlierBonds_.clear();
    }
  }

  // A bond made during the window: the phone that made it has set the
  // controller up (or tried to) and may forget it; with the bond kept,
  // BlueZ would refuse that phone's next pairing without asking.
  void removeBond(const std::string& device) {
    if (adapter_) {
      if (auto err = callBlueZ(*adapter_, kAdapterIface, "RemoveDevice",
                               [&](sdbus::MethodCall& call) { call << sdbus::ObjectPath(device); })) {
        log_->Warn("移除 BLE 配网期间的配对失败", {{"device", device}, {"err", *err}});
      }
    }
    base::MutexLock lock(watchMu_);
    windowBonds_.erase(device);
  }

  bool bluezOnBus() {
    auto owned = std::make_shared<bool>(false);
    auto err = callBlueZ(
        *busDaemon_, "org.freedesktop.DBus", "NameHasOwner",
        [](sdbus::MethodCall& call) { call << std::string(kBluezName); },
        [owned](sdbus::MethodReply& reply) { reply >> *owned; });
    return !err && *owned;
  }

  // Follows BlueZ on the bus: its name coming and going, and the pairing
  // and connection state of the devices of the provisioning adapter. The
  // handlers run on the loop thread and only hand events to the watch task.
  base::Error watchBus() {
    if (auto err = dbusTry([&] {
          nameSlot_ = connection_->addMatch(
              std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                          "member='NameOwnerChanged',arg0='") +
                  kBluezName + "'",
              [this](sdbus::Message& msg) {
                std::string name, oldOwner, newOwner;
                msg >> name >> oldOwner >> newOwner;
                if (!oldOwner.empty()) events_->Offer(watchEvent{watchEvent::kGone, ""});
                if (!newOwner.empty()) events_->Offer(watchEvent{watchEvent::kAppeared, ""});
              });
          deviceSlot_ =
              connection_->addMatch(std::string("type='signal',sender='") + kBluezName + "',interface='" +
                                        kPropertiesIface + "',member='PropertiesChanged',arg0='" + kDeviceIface + "'",
                                    [this](sdbus::Message& msg) { onDeviceChanged(msg); });
        })) {
      return unavailable("监视 BlueZ", *err);
    }
    return {};
  }

  void onDeviceChanged(sdbus::Message& msg) {
    const std::string path = msg.getPath();
    std::string iface;
    std::map<std::string, sdbus::Variant> changed;
    if (dbusTry([&] { msg >> iface >> changed; })) return;
    auto flag = [&](const char* name) -> std::optional<bool> {
      auto it = changed.find(name);
      if (it == changed.end() || !it->second.containsValueOfType<bool>()) return std::nullopt;
      return it->second.get<bool>();
    };
    base::MutexLock lock(watchMu_);
    if (watchedAdapter_.empty() || !isDeviceOf(path, watchedAdapter_)) return;
    if (flag("Paired").value_or(false) && earlierBonds_.count(path) == 0) windowBonds_.insert(path);
    if (flag("Connected") == false && windowBonds_.count(path) != 0) {
      events_->Offer(watchEvent{watchEvent::kDisconnected, path});
    }
  }

  base::Error startWatch() {
    auto thread = base::StartThread([this, ctx = ctx_] { watchLoop(ctx); });
    if (!thread.ok()) return base::Wrap("启动 BlueZ 监视任务", thread.error());
    watchThread_ = std::move(*thread);
    return {};
  }

  // BlueZ's comings and goings, one at a time. Attaching to a BlueZ that
  // has just appeared can fail while it is still setting its adapters up:
  // it is tried again every second until the window closes.
  void watchLoop(const base::ContextPtr& ctx) {
    bool present = attached_;
    bool warned = false;
    base::Clock::time_point nextTry = base::Clock::now();
    for (;;) {
      auto ev = present && !attached_ ? events_->PopUntil(nextTry, ctx) : events_->Pop(ctx);
      if (!ctx->Err().ok()) return;
      if (ev.ok()) {
        switch (ev->kind) {
          case watchEvent::kAppeared:
            present = true;
            warned = false;
            nextTry = base::Clock::now() + kBluezSettle;
            break;
          case watchEvent::kGone:
            present = false;
            if (attached_) log_->Warn("BlueZ 已退出，等待其重新启动后再开放 BLE 配网", {{"adapter", adapterPath_}});
            detach(true);
            break;
          case watchEvent::kDisconnected:
            if (attached_) removeBond(ev->device);
            break;
        }
      }
      if (present && !attached_ && base::Clock::now() >= nextTry) {
        if (base::Error err = attach(); !err.ok()) {
          detach();
          if (!warned) log_->Warn("BLE 配网暂未开放，稍后重试", {{"err", err}});
          warned = true;
          nextTry = base::Clock::now() + std::chrono::seconds(1);
        }
      }
    }
  }

  base::Error closeOnce() {
    if (unsubscribe_) unsubscribe_();
    if (cancel_) cancel_();
    if (notifyThread_.joinable()) notifyThread_.join();
    if (watchThread_.joinable()) watchThread_.join();

    detach();
    base::Error legacyErr = legacyErr_;

    std::optional<std::string> connErr;
    if (connection_) {
      connErr = dbusTry([&] { connection_->leaveEventLoop(); });
      // The loop has stopped: no call into the objects is running or can
      // start, so they go before the connection they are exported on.
      advertisement_.reset();
      for (auto& c : chars_) c.object.reset();
      service_.reset();
      root_.reset();
      agent_.reset();
      nameSlot_.reset();
      deviceSlot_.reset();
      adapter_.reset();
      agentManager_.reset();
      bluezRoot_.reset();
      busDaemon_.reset();
      connection_.reset();
    }
    return base::Join({legacyErr, connErr ? base::Error::New("关闭 BlueZ D-Bus 连接: " + *connErr) : base::Error()});
  }

  const SessionPtr session_;
  const base::LoggerPtr log_;
  const LegacyAdvertiser startLegacy_;
  std::string localName_;

  // Set up by start and torn down by closeOnce, which runs once and after
  // start has returned; the D-Bus loop only reads them.
  std::unique_ptr<sdbus::IConnection> connection_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<sdbus::IProxy> bluezRoot_;
  std::unique_ptr<sdbus::IProxy> adapter_;
  std::unique_ptr<sdbus::IProxy> agentManager_;
  std::string adapterPath_;
  std::unique_ptr<sdbus::IObject> agent_;
  std::unique_ptr<sdbus::IObject> root_;
  std::unique_ptr<sdbus::IObject> service_;
  gattCharacteristic chars_[3];
  std::unique_ptr<sdbus::IObject> advertisement_;
  std::unique_ptr<LegacyAdvertisement> legacy_;
  base::Error legacyErr_;
  std::function<void()> unsubscribe_;
  std::thread notifyThread_;
  std::thread windowThread_;
  std::thread watchThread_;
  std::unique_ptr<sdbus::IProxy> busDaemon_;
  sdbus::Slot nameSlot_;
  sdbus::Slot deviceSlot_;
  base::Duration window_{0};
  bool attached_ = false;
  bool agentRegistered_ = false;
  bool adapterConfigured_ = false;
  bool previousPowered_ = false;
  bool previousPairable_ = false;
  uint32_t previousPairableTimeout_ = 0;
  std::optional<std::string> previousAlias_;
  bool aliasSet_ = false;

  // From the loop thread's handlers to the watch task.
  struct watchEvent {
    enum kind_t { kAppeared, kGone, kDisconnected } kind;
    std::string device;
  };
  const std::shared_ptr<base::BoundedQueue<watchEvent>> events_ =
      std::make_shared<base::BoundedQueue<watchEvent>>(kWatchQueueSize);
  // The adapter in use (empty while none is), the devices it had bonded
  // before, and those bonded since, which go when they disconnect, when
  // the window closes and when the service stops.
  base::Mutex watchMu_;
  std::string watchedAdapter_ GUARDED_BY(watchMu_);
  std::set<std::string> earlierBonds_ GUARDED_BY(watchMu_);
  std::set<std::string> windowBonds_ GUARDED_BY(watchMu_);

  // char2's Value (written by the notification task only) and Notifying.
  base::Mutex valueMu_;
  std::vector<uint8_t> statusValue_ GUARDED_BY(valueMu_);
  bool notifying_ GUARDED_BY(valueMu_) = false;

  base::Mutex closeMu_;
  std::condition_variable closedCv_;
  closeState closeState_ GUARDED_BY(closeMu_) = closeState::kOpen;
  base::Error closeErr_ GUARDED_BY(closeMu_);
};

}  // namespace

Bytes StatusNotification(const Bytes& statusDoc, uint16_t seq) {
  auto doc = nlohmann::json::parse(statusDoc.begin(), statusDoc.end(), nullptr, false);
  std::string state;
  if (doc.is_object()) {
    auto it = doc.find("state");
    if (it != doc.end() && it->is_string()) state = it->get<std::string>();
  }
  const std::string out = nlohmann::json::array({state, seq}).dump();
  return Bytes(out.begin(), out.end());
}

std::string LocalName(const std::string& controllerID) {
  std::string id;
  for (char c : controllerID) {
    if (c != '-') id.push_back(c);
  }
  if (id.empty()) return "ZH-hand";
  // The last four characters, not bytes: an id is not meant to hold more
  // than ASCII, but a cut must not leave half a UTF-8 sequence behind.
  std::vector<size_t> starts;
  for (size_t i = 0; i < id.size(); i += base::DecodeRune(id, i).second) starts.push_back(i);
  if (starts.size() > 4) id = id.substr(starts[starts.size() - 4]);
  return "ZH-" + id;
}

base::Result<std::unique_ptr<BLEService>> StartBLE(const base::ContextPtr& ctx, const BLEConfig& cfg,
                                                   const SessionPtr& session) {
  if (!session) return base::Error::New("BLE 配网会话不能为空");
  auto svc = std::make_unique<bluezBLEService>(session, cfg.Log ? cfg.Log : base::DefaultLogger(),
                                               cfg.Legacy ? cfg.Legacy : LegacyAdvertiser(StartLegacyAdvertisement));
  if (base::Error err = svc->start(ctx ? ctx : base::Context::Background(), cfg.Window); !err.ok()) {
    svc->Close().Ignore();
    return err;
  }
  return std::unique_ptr<BLEService>(std::move(svc));
}

}  // namespace provisioning

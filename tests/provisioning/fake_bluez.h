// A private D-Bus daemon and a stand-in BlueZ on it, for testing the BLE
// provisioning service without Bluetooth or a system bus.
//
// PrivateBus runs Debian's dbus-daemon with a session-style configuration
// on a socket in a temporary directory. FakeBluez owns "org.bluez" there
// and exports what the service looks for: an object manager on "/", the
// agent manager on "/org/bluez" and the adapter "/org/bluez/hci0" (Adapter1
// with Powered, Pairable and PairableTimeout, GattManager1,
// LEAdvertisingManager1). It behaves towards the application like BlueZ:
// RegisterApplication reads the application's objects, RegisterAdvertisement
// reads the advertisement, and the test drives the characteristics and the
// agent through it the way a phone's requests arrive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace sdbus {
class IConnection;
class IObject;
class IProxy;
class MethodCall;
class Variant;
}  // namespace sdbus

namespace provtest {

using Bytes = std::vector<unsigned char>;

class PrivateBus {
 public:
  static base::Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();  // stops the daemon (bounded) and removes the directory

  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }

 private:
  PrivateBus() = default;
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

struct FakeBluezOptions {
  bool gattAndAdvertising = true;    // hci0 offers GattManager1 and LEAdvertisingManager1
  bool refuseAdvertisement = false;  // RegisterAdvertisement fails like some adapters do
  bool powered = false;
  bool pairable = false;
  uint32_t pairableTimeout = 180;
  uint8_t supportedInstances = 4;
  bool alias = false;  // hci0 has Name and Alias (left out, the calls stay as they are)
  std::string name = "BlueZ 5.66";
  std::string storedAlias{};  // the alias set before the test; empty: none
};

// One property value as text: strings and paths as they are, booleans as
// true/false, numbers in decimal, string lists joined with ",", byte
// arrays as their bytes.
using PropertyTexts = std::map<std::string, std::string>;
using ObjectTexts = std::map<std::string, std::map<std::string, PropertyTexts>>;  // path -> interface -> props

class FakeBluez {
 public:
  static constexpr const char* kAdapterPath = "/org/bluez/hci0";
  static constexpr const char* kRefusal = "Failed to register advertisement";

  static base::Result<std::unique_ptr<FakeBluez>> Start(const std::string& busAddress, FakeBluezOptions opts);
  ~FakeBluez();

  // Every call the application made, in order: "Set Powered=true",
  // "RegisterAgent /path NoInputNoOutput", "RequestDefaultAgent /path",
  // "RegisterApplication /root", "RegisterAdvertisement /path",
  // "UnregisterAdvertisement /path", "UnregisterApplication /root",
  // "UnregisterAgent /path".
  std::vector<std::string> Calls();
  // Waits (at most d) until a call equal to `call` has been made.
  bool WaitForCall(const std::string& call, std::chrono::milliseconds d);

  // A device of hci0 (path under kAdapterPath) with Device1's Paired and
  // Connected. SetDevice changes both and announces them as BlueZ does;
  // the adapter's RemoveDevice removes the object ("RemoveDevice /path").
  base::Error AddDevice(const std::string& path, bool paired, bool connected);
  base::Error SetDevice(const std::string& path, bool paired, bool connected);

  std::string Alias();  // the stored alias ("" when none is set)
  bool Powered();
  bool Pairable();
  uint32_t PairableTimeout();

  // What RegisterApplication read from the application's object manager,
  // and the advertisement's properties read at RegisterAdvertisement.
  ObjectTexts AppObjects();
  PropertyTexts Advertisement();
  std::string AppRoot();
  std::string AgentPath();

  // Calls into the application as BlueZ does for a phone. A D-Bus error
  // comes back as an error whose text is "<name>: <message>".
  base::Result<Bytes> ReadValue(const std::string& charRel, const std::optional<sdbus::Variant>& offset);
  base::Error WriteValue(const std::string& charRel, const Bytes& value, const std::optional<sdbus::Variant>& offset);
  base::Error CallCharacteristic(const std::string& charRel, const std::string& method);
  base::Error CallAgent(const std::string& method, const std::function<void(sdbus::MethodCall&)>& args);

  // Follows PropertiesChanged of service0/char2: every Value announced goes
  // into the first queue, every Notifying into the second.
  struct Watch {
    std::shared_ptr<base::BoundedQueue<Bytes>> values;
    std::shared_ptr<base::BoundedQueue<bool>> notifying;
  };
  base::Result<Watch> WatchStatus();

 private:
  explicit FakeBluez(FakeBluezOptions opts) : opts_(opts) {}
  void record(std::string call);
  std::string appSender();
  std::unique_ptr<sdbus::IProxy> appProxy(const std::string& path);

  FakeBluezOptions opts_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> root_;
  std::unique_ptr<sdbus::IObject> bluez_;
  std::unique_ptr<sdbus::IObject> adapter_;
  std::unique_ptr<sdbus::IProxy> watchProxy_;

  base::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  bool powered_ GUARDED_BY(mu_) = false;
  bool pairable_ GUARDED_BY(mu_) = false;
  uint32_t pairableTimeout_ GUARDED_BY(mu_) = 0;
  std::string alias_ GUARDED_BY(mu_);
  std::string appSender_ GUARDED_BY(mu_);
  std::string appRoot_ GUARDED_BY(mu_);
  std::string agentPath_ GUARDED_BY(mu_);
  ObjectTexts appObjects_ GUARDED_BY(mu_);
  PropertyTexts advertisement_ GUARDED_BY(mu_);
  struct device {
    bool paired = false;
    bool connected = false;
    std::unique_ptr<sdbus::IObject> object;
  };
  std::map<std::string, device> devices_ GUARDED_BY(mu_);
};

}  // namespace provtest

#include "provisioning/fake_bluez.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace provtest {

namespace {

constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
// Bounds each call into the registered application, so a peer that never replies turns into an
// error after five seconds instead of a hanging test.
constexpr auto kCallTimeout = std::chrono::seconds(5);

using Options = std::map<std::string, sdbus::Variant>;
using Props = std::map<std::string, sdbus::Variant>;
using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, Props>>;

// Picks the conversion by D-Bus type signature, so tests can compare plain strings. An "as" of
// {"read", "notify"} becomes "read,notify", and the bytes of an "ay" are copied unchanged, not
// printed as hex. A signature without a case does not throw: an "a{sv}" comes out as "<a{sv}>".
std::string render(const sdbus::Variant& v) {
  const std::string t = v.peekValueType();
  if (t == "s") return v.get<std::string>();
  if (t == "o") return v.get<sdbus::ObjectPath>();
  if (t == "b") return v.get<bool>() ? "true" : "false";
  if (t == "u") return std::to_string(v.get<uint32_t>());
  if (t == "q") return std::to_string(v.get<uint16_t>());
  if (t == "y") return std::to_string(v.get<uint8_t>());
  if (t == "ay") {
    auto bytes = v.get<std::vector<uint8_t>>();
    return std::string(bytes.begin(), bytes.end());
  }
  if (t == "as") {
    std::string out;
    for (const auto& s : v.get<std::vector<std::string>>()) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  return "<" + t + ">";
}

PropertyTexts renderAll(const Props& props) {
  PropertyTexts out;
  for (const auto& [k, v] : props) out[k] = render(v);
  return out;
}

// Puts the D-Bus error name in front of the message, as in "org.bluez.Error.Failed: ...", so a
// test can tell which error the peer raised. Other exceptions have no such name and give only
// their text.
base::Error failure(const std::exception& e) {
  if (auto* se = dynamic_cast<const sdbus::Error*>(&e)) {
    return base::Error::New(se->getName() + ": " + se->getMessage());
  }
  return base::Error::New(e.what());
}

// The stream closes on return, which flushes the text, so a process started afterwards can read
// the file.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

}  // namespace

// ---------------------------------------------------------------- bus

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zelvix-bus-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Error::New(std::string("mkdtemp: ") + std::strerror(errno));
  // Created before the remaining steps so that each early return below runs the destructor, which
  // removes the directory and, once pid_ is set, stops the daemon.
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->dir_ = tmpl;
  const std::string config = bus->dir_ + "/bus.conf";
  // A session-style bus that lets every peer own any name and talk to any
  // other: the stand-in BlueZ must own "org.bluez", which a system bus
  // configuration reserves for root through policy files.
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" +
                bus->dir_ +
                "/bus</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");

  int out[2];
  // Close-on-exec keeps both pipe ends out of the daemon. The copy that dup2 puts on its standard
  // output does not inherit the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return base::Error::New(std::string("pipe: ") + std::strerror(errno));
  // The strings and the parent's pid are prepared before the fork. Another thread may hold the
  // allocator's lock at that moment, so the child must not allocate memory before exec.
  const std::string configArg = "--config-file=" + config;
  const std::string logPath = bus->dir_ + "/daemon.log";
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return base::Error::New(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // A test that dies (a sanitizer's halt, a crash) takes its daemon along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then the death signal would never
    // arrive. A changed parent pid reveals that case, and the child leaves by itself.
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    // Its complaints (it cannot raise the descriptor limit in a container)
    // stay beside the socket instead of in every test's output.
    if (int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); log >= 0) dup2(log, STDERR_FILENO);
    // With --nofork the daemon keeps the pid that fork returned, which is the one the destructor
    // signals and waits for.
    execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--print-address", configArg.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and the stdio buffers copied
    // from the test process; the parent notices through end of file on the pipe.
    _exit(127);
  }
  // While the parent held its own write end, a daemon that exits early would never produce end of
  // file, and the loop below would wait out its whole deadline.
  close(out[1]);
  bus->pid_ = pid;

  // The daemon prints its address once it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The address may arrive in several pieces, so they are collected up to the newline. Each poll
  // gets only the time left of the ten seconds; a timeout or an interrupting signal leads back to
  // the deadline check.
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (line.find('\n') == std::string::npos) return base::Error::New("dbus-daemon printed no address: " + line);
  bus->address_ = line.substr(0, line.find('\n'));
  return bus;
}

// Asks politely first: up to 300 checks 10 ms apart, about three seconds, then SIGKILL and a
// blocking wait, so no zombie remains. The directory goes last because the daemon's socket and log
// live in it, and the error_code overload keeps remove_all from throwing on a file system error.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// ---------------------------------------------------------------- BlueZ

base::Result<std::unique_ptr<FakeBluez>> FakeBluez::Start(const std::string& busAddress, FakeBluezOptions opts) {
  std::unique_ptr<FakeBluez> f(new FakeBluez(opts));
  {
    base::MutexLock lock(f->mu_);
    f->alias_ = opts.storedAlias;
    f->powered_ = opts.powered;
    f->pairable_ = opts.pairable;
    f->pairableTimeout_ = opts.pairableTimeout;
  }
  // The handlers capture this raw pointer. It stays valid when the unique_ptr moves to the caller,
  // and the destructor stops the event loop before it takes the members apart.
  FakeBluez* self = f.get();
  try {
    f->conn_ = sdbus::createSessionBusConnectionWithAddress(busAddress);
    f->root_ = sdbus::createObject(*f->conn_, "/");
    // An object manager at the root lets clients find the objects below it through
    // GetManagedObjects, including devices added later.
    f->root_->addObjectManager();

    f->bluez_ = sdbus::createObject(*f->conn_, "/org/bluez");
    auto& b = *f->bluez_;
    b.registerMethod("RegisterAgent")
        .onInterface("org.bluez.AgentManager1")
        .implementedAs([self](const sdbus::ObjectPath& path, const std::string& capability) {
          {
            base::MutexLock lock(self->mu_);
            self->agentPath_ = path;
          }
          // record takes mu_ itself, so the block above releases it first. The order also means
          // that whoever sees the log entry already finds the new value; the property setters
          // below follow the same pattern.
          self->record("RegisterAgent " + path + " " + capability);
        });
    b.registerMethod("RequestDefaultAgent")
        .onInterface("org.bluez.AgentManager1")
        .implementedAs([self](const sdbus::ObjectPath& path) { self->record("RequestDefaultAgent " + path); });
    b.registerMethod("UnregisterAgent")
        .onInterface("org.bluez.AgentManager1")
        .implementedAs([self](const sdbus::ObjectPath& path) { self->record("UnregisterAgent " + path); });
    b.finishRegistration();

    f->adapter_ = sdbus::createObject(*f->conn_, kAdapterPath);
    auto& a = *f->adapter_;
    a.registerProperty("Powered")
        .onInterface("org.bluez.Adapter1")
        .withGetter([self] {
          base::MutexLock lock(self->mu_);
          return self->powered_;
        })
        .withSetter([self](const bool& v) {
          {
            base::MutexLock lock(self->mu_);
            self->powered_ = v;
          }
          self->record(std::string("Set Powered=") + (v ? "true" : "false"));
        });
    a.registerProperty("Pairable")
        .onInterface("org.bluez.Adapter1")
        .withGetter([self] {
          base::MutexLock lock(self->mu_);
          return self->pairable_;
        })
        .withSetter([self](const bool& v) {
          {
            base::MutexLock lock(self->mu_);
            self->pairable_ = v;
          }
          self->record(std::string("Set Pairable=") + (v ? "true" : "false"));
        });
    a.registerProperty("PairableTimeout")
        .onInterface("org.bluez.Adapter1")
        .withGetter([self] {
          base::MutexLock lock(self->mu_);
          return self->pairableTimeout_;
        })
        .withSetter([self](const uint32_t& v) {
          {
            base::MutexLock lock(self->mu_);
            self->pairableTimeout_ = v;
          }
          self->record("Set PairableTimeout=" + std::to_string(v));
        });
    // Without this option neither Name nor Alias exists on the adapter, and a client that reads
    // them gets a D-Bus error.
    if (opts.alias) {
      // BlueZ's alias: the system name until one is set; the empty alias
      // gives the name back.
      a.registerProperty("Name").onInterface("org.bluez.Adapter1").withGetter([self] { return self->opts_.name; });
      a.registerProperty("Alias")
          .onInterface("org.bluez.Adapter1")
          .withGetter([self] {
            base::MutexLock lock(self->mu_);
            // With the name "host" and an empty alias a client reads "host"; after it sets "lab"
            // it reads "lab". Alias() returns the stored text instead, so a test can tell an empty
            // alias from one equal to the name.
            return self->alias_.empty() ? self->opts_.name : self->alias_;
          })
          .withSetter([self](const std::string& v) {
            {
              base::MutexLock lock(self->mu_);
              self->alias_ = v;
            }
            self->record("Set Alias=" + v);
          });
    }
    if (opts.gattAndAdvertising) {
      a.registerMethod("RegisterApplication")
          .onInterface("org.bluez.GattManager1")
          .implementedAs([self](const sdbus::ObjectPath& root, const Options&) {
            // The sender is the caller's unique bus name, so the application needs no well-known
            // name to be called back.
            const std::string sender = self->adapter_->getCurrentlyProcessedMessage()->getSender();
            {
              base::MutexLock lock(self->mu_);
              self->appSender_ = sender;
              self->appRoot_ = root;
            }
            // Like BlueZ: the application is read before the call returns.
            auto proxy = sdbus::createProxy(*self->conn_, sender, root);
            ManagedObjects objects;
            // This calls back into the client while it still waits for its own reply. The client
            // must therefore serve its objects during RegisterApplication; if it does not, the
            // call times out, and the exception goes back to it as the error reply.
            proxy->callMethod("GetManagedObjects")
                .onInterface(kObjectManagerIface)
                .withTimeout(kCallTimeout)
                .storeResultsTo(objects);
            ObjectTexts texts;
            for (const auto& [path, ifaces] : objects) {
              for (const auto& [iface, props] : ifaces) texts[path][iface] = renderAll(props);
            }
            {
              base::MutexLock lock(self->mu_);
              self->appObjects_ = std::move(texts);
            }
            // Logged last, unlike RegisterAdvertisement: once a test sees this entry, AppRoot and
            // AppObjects are filled. A failed read of the objects leaves no entry.
            self->record("RegisterApplication " + root);
          });
      a.registerMethod("UnregisterApplication")
          .onInterface("org.bluez.GattManager1")
          .implementedAs([self](const sdbus::ObjectPath& root) { self->record("UnregisterApplication " + root); });
      a.registerMethod("RegisterAdvertisement")
          .onInterface("org.bluez.LEAdvertisingManager1")
          .implementedAs([self](const sdbus::ObjectPath& path, const Options&) {
            // Logged before the refusal, so a refused attempt can be seen in Calls() too. The
            // entry marks the attempt, not that the properties have been stored.
            self->record("RegisterAdvertisement " + path);
            if (self->opts_.refuseAdvertisement) throw sdbus::Error("org.bluez.Error.Failed", kRefusal);
            const std::string sender = self->adapter_->getCurrentlyProcessedMessage()->getSender();
            auto proxy = sdbus::createProxy(*self->conn_, sender, path);
            Props props;
            proxy->callMethod("GetAll")
                .onInterface(kPropertiesIface)
                .withTimeout(kCallTimeout)
                .withArguments(std::string("org.bluez.LEAdvertisement1"))
                .storeResultsTo(props);
            base::MutexLock lock(self->mu_);
            self->advertisement_ = renderAll(props);
          });
      a.registerMethod("UnregisterAdvertisement")
          .onInterface("org.bluez.LEAdvertisingManager1")
          .implementedAs([self](const sdbus::ObjectPath& path) { self->record("UnregisterAdvertisement " + path); });
      a.registerProperty("SupportedInstances").onInterface("org.bluez.LEAdvertisingManager1").withGetter([self] {
        return self->opts_.supportedInstances;
      });
    }
    a.registerMethod("RemoveDevice")
        .onInterface("org.bluez.Adapter1")
        .implementedAs([self](const sdbus::ObjectPath& path) {
          // Declared outside the lock so that the object is destroyed after mu_ is released.
          // Removing it enters sd-bus, whose own lock may be held by a getter that waits for mu_.
          std::unique_ptr<sdbus::IObject> gone;
          {
            base::MutexLock lock(self->mu_);
            auto it = self->devices_.find(path);
            // Thrown before anything changes, so an unknown path gives the caller the named D-Bus
            // error and leaves no log entry.
            if (it == self->devices_.end()) throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
            gone = std::move(it->second.object);
            self->devices_.erase(it);
          }
          self->record("RemoveDevice " + path);
        });
    a.finishRegistration();

    // The name is claimed only after the objects are complete, so a client that waits for
    // "org.bluez" to appear does not find half an adapter.
    f->conn_->requestName("org.bluez");
    f->conn_->enterEventLoopAsync();
  } catch (const std::exception& e) {
    // Returning here destroys the partly built object; its destructor copes with members that are
    // still null.
    return failure(e);
  }
  return f;
}

base::Error FakeBluez::AddDevice(const std::string& path, bool paired, bool connected) {
  try {
    auto obj = sdbus::createObject(*conn_, path);
    FakeBluez* self = this;
    // Looks the device up by path at every read instead of keeping a pointer, because RemoveDevice
    // may erase the entry. A device that is gone reads as false. The member pointer selects which
    // of the two flags is returned.
    auto flag = [self, path](bool device::*field) {
      base::MutexLock lock(self->mu_);
      auto it = self->devices_.find(path);
      return it != self->devices_.end() && it->second.*field;
    };
    obj->registerProperty("Paired").onInterface("org.bluez.Device1").withGetter([flag] {
      return flag(&device::paired);
    });
    obj->registerProperty("Connected").onInterface("org.bluez.Device1").withGetter([flag] {
      return flag(&device::connected);
    });
    {
      base::MutexLock lock(mu_);
      // The values must be in the map before the object is exported, or an early read would find
      // no entry and report false. The object pointer stays null until registration has succeeded.
      devices_[path] = device{paired, connected, nullptr};
    }
    // Called without mu_, since getters take mu_ while sd-bus holds its own lock, and the opposite
    // order could deadlock.
    obj->finishRegistration();
    base::MutexLock lock(mu_);
    devices_[path].object = std::move(obj);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return base::Error();
}

// Stores the new flags before it emits, because the signal's values are fetched through the
// getters. Those take mu_, so the emission has to happen after the lock is released. Both
// properties are announced even when only one has changed.
base::Error FakeBluez::SetDevice(const std::string& path, bool paired, bool connected) {
  sdbus::IObject* obj = nullptr;
  {
    base::MutexLock lock(mu_);
    auto it = devices_.find(path);
    if (it == devices_.end()) return base::Error::New("no device " + path);
    it->second.paired = paired;
    it->second.connected = connected;
    obj = it->second.object.get();
  }
  try {
    obj->emitPropertiesChangedSignal("org.bluez.Device1", {"Paired", "Connected"});
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return base::Error();
}

// The order matters: the event loop stops first so that no handler runs during teardown, then the
// proxy and objects go, and the connection they all use goes last. conn_ is null when connecting
// to the bus failed.
FakeBluez::~FakeBluez() {
  try {
    if (conn_) conn_->leaveEventLoop();
  } catch (const std::exception&) {
  }
  // The objects go outside the lock: sd-bus holds its own while it calls
  // their getters, which take mu_.
  std::map<std::string, device> devices;
  {
    base::MutexLock lock(mu_);
    devices.swap(devices_);
  }
  devices.clear();
  watchProxy_.reset();
  adapter_.reset();
  bluez_.reset();
  root_.reset();
  conn_.reset();
}

void FakeBluez::record(std::string call) {
  base::MutexLock lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeBluez::Calls() {
  base::MutexLock lock(mu_);
  return calls_;
}

// Compares whole entries and scans the log from the start, so a call made before this one counts,
// and a second identical call cannot be told from the first. The scan comes before the time check,
// so even a zero wait looks once.
bool FakeBluez::WaitForCall(const std::string& call, std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    for (const auto& c : Calls()) {
      if (c == call) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FakeBluez::Powered() {
  base::MutexLock lock(mu_);
  return powered_;
}

std::string FakeBluez::Alias() {
  base::MutexLock lock(mu_);
  return alias_;
}

bool FakeBluez::Pairable() {
  base::MutexLock lock(mu_);
  return pairable_;
}

uint32_t FakeBluez::PairableTimeout() {
  base::MutexLock lock(mu_);
  return pairableTimeout_;
}

ObjectTexts FakeBluez::AppObjects() {
  base::MutexLock lock(mu_);
  return appObjects_;
}

PropertyTexts FakeBluez::Advertisement() {
  base::MutexLock lock(mu_);
  return advertisement_;
}

std::string FakeBluez::AppRoot() {
  base::MutexLock lock(mu_);
  return appRoot_;
}

std::string FakeBluez::AgentPath() {
  base::MutexLock lock(mu_);
  return agentPath_;
}

std::string FakeBluez::appSender() {
  base::MutexLock lock(mu_);
  return appSender_;
}

// Builds a fresh proxy to the latest sender of RegisterApplication. Creating it can throw, so
// callers do this inside their try blocks.
std::unique_ptr<sdbus::IProxy> FakeBluez::appProxy(const std::string& path) {
  return sdbus::createProxy(*conn_, appSender(), path);
}

base::Result<Bytes> FakeBluez::ReadValue(const std::string& charRel, const std::optional<sdbus::Variant>& offset) {
  try {
    // The path is relative to the registered root: with the root "/app", "service0/char0"
    // addresses "/app/service0/char0".
    auto proxy = appProxy(AppRoot() + "/" + charRel);
    Options options;
    // No offset means that the key is absent, which differs from an offset of zero. The variant is
    // passed on as given, so a test can also send an offset of the wrong type.
    if (offset) options["offset"] = *offset;
    std::vector<uint8_t> value;
    proxy->callMethod("ReadValue")
        .onInterface(kCharIface)
        .withTimeout(kCallTimeout)
        .withArguments(options)
        .storeResultsTo(value);
    return Bytes(value.begin(), value.end());
  } catch (const std::exception& e) {
    return failure(e);
  }
}

base::Error FakeBluez::WriteValue(const std::string& charRel, const Bytes& value,
                                  const std::optional<sdbus::Variant>& offset) {
  try {
    auto proxy = appProxy(AppRoot() + "/" + charRel);
    Options options;
    if (offset) options["offset"] = *offset;
    // No result is stored, so the temporary invoker sends the call at the end of this statement.
    // It still waits for the reply, and an error reply throws into the catch below.
    proxy->callMethod("WriteValue")
        .onInterface(kCharIface)
        .withTimeout(kCallTimeout)
        .withArguments(std::vector<uint8_t>(value.begin(), value.end()), options);
    return {};
  } catch (const std::exception& e) {
    return failure(e);
  }
}

base::Error FakeBluez::CallCharacteristic(const std::string& charRel, const std::string& method) {
  try {
    auto proxy = appProxy(AppRoot() + "/" + charRel);
    proxy->callMethod(method).onInterface(kCharIface).withTimeout(kCallTimeout);
    return {};
  } catch (const std::exception& e) {
    return failure(e);
  }
}

base::Error FakeBluez::CallAgent(const std::string& method, const std::function<void(sdbus::MethodCall&)>& args) {
  try {
    // The agent is looked up on the connection that registered the application, so both must come
    // from the same one.
    auto proxy = appProxy(AgentPath());
    auto call = proxy->createMethodCall("org.bluez.Agent1", method);
    // The callback appends the arguments to the message in signature order, which lets one helper
    // serve agent methods with different parameters. An empty callback sends none.
    if (args) args(call);
    // This overload takes its timeout in microseconds, so five seconds become 5000000.
    proxy->callMethod(call, std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());
    return {};
  } catch (const std::exception& e) {
    return failure(e);
  }
}

base::Result<FakeBluez::Watch> FakeBluez::WatchStatus() {
  // The handler captures a copy of the watch, but both copies point to the same queues, so these
  // stay alive as long as either side needs them.
  Watch w{std::make_shared<base::BoundedQueue<Bytes>>(64), std::make_shared<base::BoundedQueue<bool>>(8)};
  try {
    // Assigning the member ends an earlier subscription, so only the newest watch receives
    // signals.
    watchProxy_ = appProxy(AppRoot() + "/service0/char2");
    watchProxy_->uponSignal("PropertiesChanged")
        .onInterface(kPropertiesIface)
        .call([w](const std::string& iface, const Props& changed, const std::vector<std::string>&) {
          // PropertiesChanged covers every interface of the object, so changes of others are
          // dropped here.
          if (iface != kCharIface) return;
          if (auto it = changed.find("Value"); it != changed.end()) {
            auto v = it->second.get<std::vector<uint8_t>>();
            w.values->Offer(Bytes(v.begin(), v.end()));
          }
          if (auto it = changed.find("Notifying"); it != changed.end()) w.notifying->Offer(it->second.get<bool>());
        });
    // The subscription starts only with this call. Watch before StartNotify, or the first
    // notifications can be missed.
    watchProxy_->finishRegistration();
  } catch (const std::exception& e) {
    return failure(e);
  }
  return w;
}

}  // namespace provtest

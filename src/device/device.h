// The device manager: owns every hand the controller can reach.
//
// It discovers the CAN channels of the machine (SocketCAN interfaces, the
// MiniCANFD USB adapters, and the channels of adapter plug-ins such as the
// simulated hands of device/simulate.h), opens each one,
// probes the bus for a hand, identifies its model and side, builds the hand
// driver and keeps the resulting Device records. Everything else reaches a
// hand through the manager: the API lists devices and leases a device's
// driver for each operation, the dance engine resolves drivers through it,
// and every CAN frame a device exchanges flows through the manager's log sink.
//
// Connection operations (Initialize, Rescan, Reinitialize) run one at a time
// in a task of their own, bounded in time; a vendor call that hangs keeps
// later operations out until it returns, because such calls cannot be
// cancelled.
//
// Locks, always taken in this order:
//   a device's opMu  ->  mu_ (device table)  ->  connectionMu_
// and a device's stateMu, configurationMu_ and the hand settings' lock as
// leaves (never held while
// taking another lock or doing I/O); configurationWriteMu_ serialises
// override writes and is taken before configurationMu_. mu_ is never held
// while waiting for a device: listing never waits for a hand's I/O.
//
// A device's opMu is a base::OpLock: leases hold it shared (and may end on
// another thread); re-identification, reconnection, configuration changes
// and shutdown take it exclusively, so a driver is never replaced or closed
// while a lease is held. A waiting exclusive holder is preferred, and every
// wait for a lease is bounded (ManagerOptions::leaseWait): a device stuck in
// a vendor call answers "busy" instead of holding its callers for ever.
//
// Thread safety: every public operation may be called from any thread.
// Lifetime: the manager is shared (NewManager gives a shared_ptr); a running
// connection operation keeps it alive until the operation's task ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/op_lock.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "canfd/canfd.h"
#include "caninit/caninit.h"
#include "canio/bus.h"
#include "canlog/canlog.h"
#include "device/hand_settings.h"
#include "driver/driver.h"
#include "model/registry.h"

namespace motion {
class Arbiter;
}  // namespace motion

namespace device {

inline constexpr const char* kBackendSocketCAN = "socketcan";
inline constexpr const char* kBackendMiniCANFD = "minicanfd";
inline constexpr const char* kProtocolCAN = "CAN";
inline constexpr const char* kProtocolCANFD = "CANFD";

inline constexpr const char* kSideLeft = "left";
inline constexpr const char* kSideRight = "right";
inline constexpr const char* kSideUnknown = "unknown";

// Limits.
inline constexpr base::Duration kConnectionLimit = std::chrono::seconds(10);
inline constexpr base::Duration kProbeLimit = std::chrono::seconds(2);
inline constexpr base::Duration kCANFDRequestLimit = std::chrono::milliseconds(50);
// How long a lease, a configuration change or a reset waits for a device
// that is being probed, reconfigured or closed before answering busy.
inline constexpr base::Duration kLeaseWait = std::chrono::seconds(5);

// Stages of the connection operations.
inline constexpr const char* kStageInitialize = "初始化设备";
inline constexpr const char* kStageRescan = "重新识别已连接设备";
inline constexpr const char* kStageReinitialize = "重新连接设备";
inline constexpr const char* kStageOpenAndIdentify = "打开并识别传输适配器";

// Sentinels, recognised through wrapping with base::Is.
extern const base::Error ErrManagerClosed;   // "设备管理器已关闭"
extern const base::Error ErrConnectionBusy;  // "设备连接操作仍在执行，…"
extern const base::Error ErrDeviceNotFound;  // "设备不存在"
extern const base::Error ErrDeviceBusy;      // "设备正忙（正在识别、配置或关闭），请稍后重试"

// A manual override of a device's model and side.
struct Configuration {
  std::string model;
  std::string side;

  bool operator==(const Configuration&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Configuration& c);
void to_json(nlohmann::json& j, const Configuration& c);
// Reads an override: keys are matched without regard to case, unknown ones
// are skipped, null gives the empty override. A non-object or a member of
// the wrong type is an error.
base::Result<Configuration> ConfigurationFromJSON(const nlohmann::json& j);

// Model trimmed; side trimmed and lower-cased, then "left" or "right", any
// other text "unknown".
Configuration NormalizeConfiguration(const Configuration& c);
std::string NormalizeSide(std::string_view side);

// One attached hand as the API serves it (a copy; changing it changes nothing).
struct Device {
  std::string iface;
  std::string idPath;                     // omitted when empty
  std::string backend;                    // omitted when empty
  std::string protocol;                   // "CAN" or "CANFD"
  std::string model;                      // effective model; empty when unknown
  std::string side;                       // effective side
  std::string detectedModel;              // omitted when empty
  std::string detectedSide;               // omitted when empty
  std::optional<Configuration> override;  // omitted when absent
  uint8_t nodeId = 0;                     // omitted when zero
  bool online = false;

  bool operator==(const Device&) const = default;
};

// Reports the stage a connection operation has reached.
using StageReporter = std::function<void(const std::string& stage)>;

// What opening a channel gives: the bus, and the CAN FD session that owns
// it (none for a classic channel).
struct OpenedTransport {
  canio::BusPtr bus;
  canfd::SessionPtr session;
};

// One discovered channel.
struct TransportAdapter {
  std::string iface;
  std::string idPath;
  std::string backend;
  std::string protocol;
  std::function<base::Result<OpenedTransport>()> open;
  // Named by the user (--can): when it cannot be opened it is still listed,
  // offline, so the failure shows where the user looks for the device.
  bool named = false;
  // A SocketCAN link the controller set up itself: reconnecting takes it
  // down and sets it up again. Links the user set up are left alone.
  bool resetLink = true;
};

// Discovery's answer: the adapters found and, beside them, what failed (a
// partial failure carries both).
struct Discovery {
  std::vector<TransportAdapter> adapters;
  base::Error err;
};

using DiscoverFunc = std::function<Discovery(const base::ContextPtr& ctx, const std::vector<std::string>& slcanPorts,
                                             const std::string& miniCANFDLibrary, const StageReporter& report)>;

// Channels that do not come from the machine (simulated hands): an adapter
// plug-in adds them after the discovered ones at every initialisation, and
// they are opened and identified like any other. The source is asked on the
// connection operation's thread, one operation at a time.
using AdapterSource = std::function<std::vector<TransportAdapter>()>;
// Makes a plug-in's source once, when the manager is built, from the
// manager's catalogue and logger. The source (and whatever it holds) lives
// as long as the manager.
using AdapterPlugin = std::function<AdapterSource(const model::RegistryPtr& registry, const base::LoggerPtr& log)>;

// One MiniCANFD adapter as the vendor library lists it.
struct MiniCANFDAdapterInfo {
  int index = 0;
  std::string serialNumber;
};

// How the manager reaches MiniCANFD adapters: listing them through the
// vendor library at a path, and opening one as a CAN FD bus (frame type 12,
// polling receive mode, the layer's defaults for everything else).
struct MiniCANFDAccess {
  std::function<base::Result<std::vector<MiniCANFDAdapterInfo>>(const std::string& libraryPath)> lookup;
  std::function<base::Result<canio::BusPtr>(int deviceIndex, const std::string& libraryPath)> open;
};

// The vendor library backend of the bus layer, when this build has one.
MiniCANFDAccess DefaultMiniCANFDAccess();

class Manager;
using ManagerPtr = std::shared_ptr<Manager>;

// An adapter plug-in under its name.
struct NamedAdapterPlugin {
  std::string name{};
  AdapterPlugin plugin{};  // null: ignored
};

// How a manager is built. Every field has a working default; a manager
// built from ManagerOptions{} discovers the machine's adapters and keeps
// overrides in memory only.
struct ManagerOptions {
  // The override file; surrounding blanks are ignored. Empty: overrides live
  // in memory only.
  std::string configurationPath{};
  // Serial adapters; surrounding blanks are ignored, empty entries dropped,
  // and the first spelling of a port (compared in upper case) wins. Not used
  // by discovery on Linux.
  std::vector<std::string> slcanPorts{};
  // The MiniCANFD vendor library's path; surrounding blanks are ignored.
  std::string miniCANFDLibrary{};
  // SocketCAN interfaces opened by name (caninit::SetUpNamed) in place of
  // the discovery of USB adapters; surrounding blanks are ignored, empty
  // entries and repeats dropped. Empty keeps discovery. MiniCANFD adapters
  // are discovered either way.
  std::vector<std::string> socketCANInterfaces{};
  // Adapter plug-ins (the simulated hands use SimulatedHandsPlugin of
  // device/simulate.h), asked in this order; a later plug-in of a name
  // already given takes the earlier one's place.
  std::vector<NamedAdapterPlugin> plugins{};
  // Replaces adapter discovery (tests, benchmarks); the adapters of plug-ins
  // are still added. Empty: discoverTransportAdapters.
  DiscoverFunc discover{};
  // Where SocketCAN discovery looks (sysfs root) and how it runs `ip` and
  // `udevadm`.
  caninit::System system{};
  // Replaces the MiniCANFD vendor access. Without a lookup:
  // DefaultMiniCANFDAccess().
  MiniCANFDAccess miniCANFD{};
  // The time limit of one connection operation.
  base::Duration connectionLimit = kConnectionLimit;
  // The longest wait for a device held by another operation.
  base::Duration leaseWait = kLeaseWait;
  // Replaces how the override file is written (tests: storage faults).
  // Empty: the file is replaced atomically.
  std::function<base::Error(const std::string& path, const std::map<std::string, Configuration>&)> persist{};
};

// The options as the manager applies them: paths trimmed, the port and
// interface lists cleaned as described above, and plug-ins of one name
// merged into the first one's place. NewManager applies it; exposed for
// tests.
ManagerOptions NormalizeOptions(ManagerOptions options);

// Builds the manager; loads the overrides (a failure is logged and the
// manager starts without them). A null logger means the default logger.
ManagerPtr NewManager(model::RegistryPtr registry, base::LoggerPtr logger = nullptr, ManagerOptions options = {});

// The write side of a driver lease: what it takes to reach the operations
// that move a hand or change its force or limits. Only the motion arbiter
// makes one, so each of those operations is admitted there (and refused
// while the stop is latched) whichever route or caller asks for it.
class MotionGrant {
 private:
  MotionGrant() = default;
  friend class motion::Arbiter;
};

// A leased driver: holds the device's operation lock in shared mode until
// Release (or destruction), which may happen on any thread. Movable, not
// copyable. Hold it for one hand operation (or one playback) only, and do
// not call Configure, ResetConfiguration or Close while holding it: those
// wait for every lease of the device. Anyone may read through it; moving
// the hand takes a MotionGrant.
class Lease {
 public:
  Lease() = default;
  ~Lease() { Release(); }
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return driver_ != nullptr; }
  // The read side: identity and readings.
  driver::HandReaderPtr Driver() const { return driver_; }
  driver::HandReader* operator->() const { return driver_.get(); }
  // Every operation of the driver, motion included.
  const driver::HandDriverPtr& Driver(const MotionGrant&) const { return driver_; }
  const std::string& Model() const { return model_; }
  const std::string& Side() const { return side_; }
  // Gives the lock back; later calls do nothing.
  void Release();

 private:
  friend class Manager;
  std::shared_ptr<void> hold_;  // keeps the device alive while locked
  base::OpLock* lock_ = nullptr;
  driver::HandDriverPtr driver_;
  std::string model_;
  std::string side_;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the CAN log sink (nullptr: frames are not reported). When
  // listening is given, every frame asks it first and is reported only when
  // it says yes, so that nothing is built for a log nobody watches.
  void SetLogSink(canlog::Sink sink, canlog::Listening listening = nullptr);

  // Connection operations: discover, open and identify everything anew;
  // re-identify the open devices; close everything and start over.
  base::Error Initialize(const base::ContextPtr& ctx);
  base::Error Rescan(const base::ContextPtr& ctx);
  base::Error Reinitialize(const base::ContextPtr& ctx);

  // Copies of all devices, sorted by iface in ascending byte order.
  std::vector<Device> List() const;
  bool HasDevice(const std::string& iface) const;
  // Found only when the device exists and its effective model is non-empty.
  bool DeviceIdentity(const std::string& iface, std::string* model, std::string* side) const;
  driver::DescriptorPtr Descriptor(const std::string& iface) const;
  // The driver's read side without a lease: nothing stops it from being
  // closed meanwhile.
  driver::HandReaderPtr Driver(const std::string& iface) const;

  // Leases the device's driver (with its effective model and side). Waits
  // at most the lease wait, and no longer than ctx (nullptr: no limit of
  // its own), for a device held by a probe, a reconfiguration or a close.
  // Errors: ErrDeviceNotFound (": " and iface) when the device is unknown
  // or has no driver; ErrDeviceBusy (": " and iface) when the wait ran out;
  // ctx's own error when ctx ended first.
  base::Result<Lease> LeaseDriver(const base::ContextPtr& ctx, const std::string& iface) const;
  // LeaseDriver without a context; an empty lease on any error.
  Lease AcquireDriver(const std::string& iface) const;
  Lease AcquireDriverIdentity(const std::string& iface) const { return AcquireDriver(iface); }

  // What this controller last set on each hand (hand_settings.h): the
  // routes that set speed, torque or the enable state record it here once
  // the hand took it.
  HandSettings& Settings() { return settings_; }
  const HandSettings& Settings() const { return settings_; }

  // Manual overrides.
  // Waits at most the lease wait for the device (ErrDeviceBusy).
  base::Error Configure(const std::string& iface, const Configuration& configuration);
  base::Error ValidateConfiguration(const std::string& iface, const Configuration& configuration) const;
  base::Error ResetConfiguration(const std::string& iface);
  // The overrides in force, by configuration key.
  std::map<std::string, Configuration> Configurations() const EXCLUDES(configurationMu_);

  // Marks the manager closed and closes every device (waiting for leases).
  // A running connection operation is cancelled; its devices are closed when
  // its task ends. Later connection operations fail with ErrManagerClosed.
  void Close();

  // Waits at most limit for a running connection operation's task to end
  // (after Close, that includes closing its devices); true when none runs
  // any more. A program must not exit while that task still opens buses.
  bool WaitConnectionEnded(base::Duration limit) const EXCLUDES(connectionMu_);

  // The running connection operation's stage, or empty.
  std::string ConnectionStage() const EXCLUDES(connectionMu_);

  // Adapter discovery as the platform offers it (exposed for tests).
  Discovery discoverTransportAdapters(const base::ContextPtr& ctx, const std::vector<std::string>& slcanPorts,
                                      const std::string& miniCANFDLibrary, const StageReporter& report);
  Discovery discoverMiniCANFDAdapters(const std::string& path, const StageReporter& report);
  // The interfaces named in ManagerOptions::socketCANInterfaces, each set up
  // and ready to open, or carrying its failure to the opening.
  std::vector<TransportAdapter> namedSocketCANAdapters(const base::ContextPtr& ctx);

 private:
  struct managedDevice;
  struct deviceState;
  using DevicePtr = std::shared_ptr<managedDevice>;
  struct probeResult;
  struct connectionOperation;
  struct effective;

  Manager(model::RegistryPtr registry, base::LoggerPtr logger, ManagerOptions options);
  friend ManagerPtr NewManager(model::RegistryPtr, base::LoggerPtr, ManagerOptions);

  // Connection operations.
  base::Error runConnection(const base::ContextPtr& ctx, const std::string& stage,
                            std::function<base::Error(const base::ContextPtr&)> operation) EXCLUDES(connectionMu_);
  void reportConnectionStage(const std::string& stage) EXCLUDES(connectionMu_);
  bool isClosed() const EXCLUDES(connectionMu_);

  base::Error initialize(const base::ContextPtr& ctx);
  base::Error rescan(const base::ContextPtr& ctx);
  base::Error reinitialize(const base::ContextPtr& ctx);
  base::Result<DevicePtr> openAndBuild(const base::ContextPtr& ctx, const TransportAdapter& adapter);
  // The offline record of a named interface that could not be opened.
  static DevicePtr failedDevice(const TransportAdapter& adapter);
  // The adapters of every plug-in, in plug-in order.
  std::vector<TransportAdapter> pluginAdapters();

  // Identification.
  probeResult probe(const base::ContextPtr& ctx, const canio::BusPtr& bus, const canfd::SessionPtr& session,
                    const std::string& iface, const std::string& protocol, const std::string& hint);
  // Both work on a copy of the device's state; the caller holds opMu
  // exclusively and stores the copy afterwards.
  void applyProbe(const managedDevice& dev, deviceState& s, probeResult result);
  static void applyEffective(deviceState& s, const effective& e);
  // Caller holds dev.opMu exclusively (or owns a device nobody else sees).
  void closeDevice(managedDevice& dev);
  // Closes each device once its leases have ended (waits without limit:
  // the devices are out of the table, and their holders finish their
  // operation).
  void closeDevices(std::map<std::string, DevicePtr> devices);
  void closeAllDevices() EXCLUDES(mu_);
  canlog::Emitter emitterFor(const std::string& iface, const std::string& model) const;
  DevicePtr find(const std::string& iface) const REQUIRES(mu_);
  DevicePtr lookup(const std::string& iface) const EXCLUDES(mu_);

  // Overrides.
  base::Error validateConfigured(const managedDevice& dev, const deviceState& s, const std::string& model,
                                 const std::string& side) const;
  base::Result<effective> buildConfigured(const managedDevice& dev, const deviceState& s, const std::string& model,
                                          const std::string& side);
  base::Result<effective> buildDetected(const managedDevice& dev, const deviceState& s);
  // Writes the override file outside every lock but configurationWriteMu_,
  // then swaps the map in.
  base::Error storeConfiguration(const managedDevice& dev, const std::optional<Configuration>& c)
      EXCLUDES(configurationWriteMu_, configurationMu_);
  std::optional<Configuration> configurationFor(const managedDevice& dev) const EXCLUDES(configurationMu_);

  const model::RegistryPtr reg_;
  const base::LoggerPtr log_;
  const std::string configurationPath_;
  const std::vector<std::string> slcanPorts_;
  const std::string miniCANFDLibrary_;
  const std::vector<std::string> socketCANInterfaces_;
  const caninit::System system_;
  const MiniCANFDAccess miniCANFD_;
  const base::Duration connectionLimit_;
  const base::Duration leaseWait_;
  const std::function<base::Error(const std::string&, const std::map<std::string, Configuration>&)> persist_;
  DiscoverFunc discover_;
  std::vector<AdapterSource> sources_;  // one per adapter plug-in, in plug-in order

  mutable base::Mutex mu_ ACQUIRED_BEFORE(connectionMu_);
  std::map<std::string, DevicePtr> devices_ GUARDED_BY(mu_);

  mutable base::Mutex connectionMu_;
  std::shared_ptr<connectionOperation> connection_ GUARDED_BY(connectionMu_);
  bool closed_ GUARDED_BY(connectionMu_) = false;

  base::Mutex configurationWriteMu_ ACQUIRED_BEFORE(configurationMu_);
  mutable base::Mutex configurationMu_;
  std::map<std::string, Configuration> configurations_ GUARDED_BY(configurationMu_);

  const std::shared_ptr<canlog::SinkCell> sink_;
  HandSettings settings_;
};

// Override file helpers.
std::string configurationKey(const std::string& idPath, const std::string& iface);
base::Result<std::map<std::string, Configuration>> loadConfigurations(const std::string& path);
base::Error persistConfigurations(const std::string& path, const std::map<std::string, Configuration>& configurations);

// Identification building blocks (exposed for tests).
struct Identity {
  std::string model;  // empty: not recognised
  std::string side = kSideUnknown;
  uint8_t nodeID = 0;
};
// The model and side a C0 device string names; an empty model when the
// text is not recognised.
Identity identifyDeviceString(std::string_view text);
std::string matchModel(std::string_view upperText);
std::string parseSide(std::string_view text);
std::string sideForCANID(uint32_t canID);
// The identity an answer to the 64 query gives, or nullopt when it does not
// count; fallbackSide is the side of the identifier asked.
std::optional<Identity> identityFrom64(const std::array<uint8_t, 8>& answer, const std::string& fallbackSide);
Identity identifyCAN(const base::ContextPtr& ctx, canio::Transport& bus, const canlog::Emitter& emit);
Identity identifyCANFD(const base::ContextPtr& ctx, const canfd::SessionPtr& session, const canlog::Emitter& emit,
                       const std::string& hint);

// The MiniCANFD vendor library path: the given one, else the environment,
// else libcanbus.so beside the executable or under the working directory.
std::string resolveMiniCANFDLibraryPath(const std::string& path);

}  // namespace device

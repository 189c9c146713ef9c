#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/threads.h"
#include "device/manager_internal.h"
#include "handreg/handreg.h"
#include "hands/register.h"

namespace device {

const base::Error ErrManagerClosed = base::Error::New("设备管理器已关闭");
const base::Error ErrConnectionBusy =
    base::Error::New("设备连接操作仍在执行，请等待驱动返回；若持续无响应，请关闭厂家工具并重启控制台");
const base::Error ErrDeviceNotFound = base::Error::New("设备不存在");
const base::Error ErrDeviceBusy = base::Error::New("设备正忙（正在识别、配置或关闭），请稍后重试");

std::string protocolOf(const model::Descriptor& d) {
  return d.family == model::kFamilyCANFD ? kProtocolCANFD : kProtocolCAN;
}

// ---- Options ----

ManagerOptions NormalizeOptions(ManagerOptions o) {
  o.configurationPath = std::string(base::TrimSpace(o.configurationPath));
  o.miniCANFDLibrary = std::string(base::TrimSpace(o.miniCANFDLibrary));

  std::vector<std::string> ports;
  std::vector<std::string> seen;
  for (const auto& raw : o.slcanPorts) {
    std::string p(base::TrimSpace(raw));
    if (p.empty()) continue;
    std::string key = base::ToUpperASCII(p);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    ports.push_back(p);
  }
  o.slcanPorts = std::move(ports);

  std::vector<std::string> names;
  for (const auto& raw : o.socketCANInterfaces) {
    std::string n(base::TrimSpace(raw));
    // Interface names are case-sensitive: can0 and CAN0 are two interfaces.
    if (n.empty() || std::find(names.begin(), names.end(), n) != names.end()) continue;
    names.push_back(std::move(n));
  }
  o.socketCANInterfaces = std::move(names);

  std::vector<NamedAdapterPlugin> plugins;
  for (auto& p : o.plugins) {
    auto same = std::find_if(plugins.begin(), plugins.end(), [&](const auto& q) { return q.name == p.name; });
    if (same != plugins.end()) {
      same->plugin = std::move(p.plugin);
    } else {
      plugins.push_back(std::move(p));
    }
  }
  o.plugins = std::move(plugins);
  return o;
}

// ---- Lease ----

Lease::Lease(Lease&& o) noexcept { *this = std::move(o); }

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    hold_ = std::move(o.hold_);
    lock_ = std::exchange(o.lock_, nullptr);
    driver_ = std::move(o.driver_);
    model_ = std::move(o.model_);
    side_ = std::move(o.side_);
  }
  return *this;
}

void Lease::Release() {
  // OpLock holds may end on any thread (a playback task releases the lease
  // its request took).
  if (lock_) lock_->UnlockSharedUnchecked();
  lock_ = nullptr;
  driver_.reset();
  hold_.reset();
}

// ---- Construction ----

ManagerPtr NewManager(model::RegistryPtr registry, base::LoggerPtr logger, ManagerOptions options) {
  // The CAN FD drivers register their builders explicitly (static libraries
  // would otherwise drop them); doing it here makes every manager complete.
  hands::RegisterBuilders();
  ManagerOptions o = NormalizeOptions(std::move(options));
  if (!logger) logger = base::DefaultLogger();
  auto m = ManagerPtr(new Manager(std::move(registry), logger, std::move(o)));
  return m;
}

Manager::Manager(model::RegistryPtr registry, base::LoggerPtr logger, ManagerOptions o)
    : reg_(std::move(registry)),
      log_(std::move(logger)),
      configurationPath_(o.configurationPath),
      slcanPorts_(o.slcanPorts),
      miniCANFDLibrary_(o.miniCANFDLibrary),
      socketCANInterfaces_(o.socketCANInterfaces),
      system_(o.system),
      miniCANFD_(o.miniCANFD.lookup ? o.miniCANFD : DefaultMiniCANFDAccess()),
      connectionLimit_(o.connectionLimit),
      leaseWait_(o.leaseWait),
      persist_(o.persist ? o.persist : persistConfigurations),
      discover_(o.discover),
      sink_(std::make_shared<canlog::SinkCell>()) {
  for (const auto& [name, plugin] : o.plugins) {
    if (!plugin) continue;
    if (auto source = plugin(reg_, log_)) sources_.push_back(std::move(source));
  }
  auto loaded = loadConfigurations(configurationPath_);
  if (!loaded.ok()) {
    log_->Warn("加载设备人工配置失败", {{"path", configurationPath_}, {"err", loaded.error()}});
  } else {
    base::MutexLock lock(configurationMu_);
    configurations_ = std::move(loaded).value();
  }
}

Manager::~Manager() {
  // Only reached when no connection task is left (each holds the manager).
  std::map<std::string, DevicePtr> devices;
  {
    base::MutexLock lock(mu_);
    devices.swap(devices_);
  }
  closeDevices(std::move(devices));
}

// ---- CAN log ----

void Manager::SetLogSink(canlog::Sink sink, canlog::Listening listening) {
  sink_->Set(std::move(sink), std::move(listening));
}

canlog::Emitter Manager::emitterFor(const std::string& iface, const std::string& model) const {
  return canlog::NewEmitter(sink_, iface, model);
}

// ---- Queries ----

Manager::DevicePtr Manager::find(const std::string& iface) const {
  auto it = devices_.find(iface);
  return it == devices_.end() ? nullptr : it->second;
}

Manager::DevicePtr Manager::lookup(const std::string& iface) const {
  base::MutexLock lock(mu_);
  return find(iface);
}

std::vector<Device> Manager::List() const {
  std::vector<DevicePtr> devices;
  {
    base::MutexLock lock(mu_);
    devices.reserve(devices_.size());
    for (const auto& [iface, dev] : devices_) devices.push_back(dev);  // std::map: ascending iface
  }
  std::vector<Device> out;
  out.reserve(devices.size());
  for (const auto& dev : devices) out.push_back(dev->Snapshot());
  return out;
}

bool Manager::HasDevice(const std::string& iface) const { return lookup(iface) != nullptr; }

bool Manager::DeviceIdentity(const std::string& iface, std::string* model, std::string* side) const {
  auto dev = lookup(iface);
  if (!dev) return false;
  deviceState s = dev->Load();
  if (s.model.empty()) return false;
  if (model) *model = s.model;
  if (side) *side = s.side;
  return true;
}

driver::DescriptorPtr Manager::Descriptor(const std::string& iface) const {
  auto dev = lookup(iface);
  return dev ? dev->Load().desc : nullptr;
}

driver::HandReaderPtr Manager::Driver(const std::string& iface) const {
  auto dev = lookup(iface);
  return dev ? dev->Load().drv : nullptr;
}

base::Result<Lease> Manager::LeaseDriver(const base::ContextPtr& ctx, const std::string& iface) const {
  auto notFound = [&] { return base::Errorf("%w: %s", ErrDeviceNotFound, iface); };
  // A device closed while this call waited for it may have been replaced
  // under the same name (reinitialise): look it up once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    DevicePtr dev = lookup(iface);
    if (!dev) return notFound();
    // The table lock is not held here: waiting for one device must not
    // hold up listing or the leases of other devices.
    if (!dev->opMu.LockSharedUnchecked(ctx, leaseWait_)) {
      if (ctx && ctx->Done()) return ctx->Err();
      return base::Errorf("%w: %s", ErrDeviceBusy, iface);
    }
    deviceState s = dev->Load();
    if (s.closed) {
      dev->opMu.UnlockSharedUnchecked();
      continue;
    }
    if (!s.drv) {
      dev->opMu.UnlockSharedUnchecked();
      return notFound();
    }
    Lease l;
    l.hold_ = dev;
    l.lock_ = &dev->opMu;
    l.driver_ = s.drv;
    l.model_ = s.model;
    l.side_ = s.side;
    return l;
  }
  return notFound();
}

Lease Manager::AcquireDriver(const std::string& iface) const {
  auto l = LeaseDriver(nullptr, iface);
  if (!l.ok()) return {};
  return std::move(l).value();
}

// ---- Connection operations ----

base::Error Manager::Initialize(const base::ContextPtr& ctx) {
  return runConnection(ctx, kStageInitialize, [this](const base::ContextPtr& c) { return initialize(c); });
}

base::Error Manager::Rescan(const base::ContextPtr& ctx) {
  return runConnection(ctx, kStageRescan, [this](const base::ContextPtr& c) { return rescan(c); });
}

base::Error Manager::Reinitialize(const base::ContextPtr& ctx) {
  return runConnection(ctx, kStageReinitialize, [this](const base::ContextPtr& c) { return reinitialize(c); });
}

bool Manager::isClosed() const {
  base::MutexLock lock(connectionMu_);
  return closed_;
}

bool Manager::WaitConnectionEnded(base::Duration limit) const {
  std::shared_ptr<connectionOperation> op;
  {
    base::MutexLock lock(connectionMu_);
    op = connection_;
  }
  if (!op) return true;
  base::UniqueLock lock(op->mu);
  return op->cv.wait_for(lock.native(), limit, [&]() REQUIRES(op->mu) { return op->done; });
}

std::string Manager::ConnectionStage() const {
  std::shared_ptr<connectionOperation> op;
  {
    base::MutexLock lock(connectionMu_);
    op = connection_;
  }
  if (!op) return {};
  base::MutexLock lock(op->mu);
  return op->stage;
}

void Manager::reportConnectionStage(const std::string& stage) {
  std::shared_ptr<connectionOperation> op;
  {
    base::MutexLock lock(connectionMu_);
    op = connection_;
  }
  if (op) {
    base::MutexLock lock(op->mu);
    op->stage = stage;
  }
  log_->Info("设备连接阶段", {{"stage", stage}});
}

base::Error Manager::runConnection(const base::ContextPtr& parent, const std::string& stage,
                                   std::function<base::Error(const base::ContextPtr&)> operation) {
  auto [ctx, cancel] = base::WithTimeout(parent ? parent : base::Context::Background(), connectionLimit_);
  if (ctx->Done()) {
    base::Error err = ctx->Err();
    cancel();
    return err;
  }
  auto op = std::make_shared<connectionOperation>();
  op->cancel = cancel;
  {
    base::MutexLock lock(op->mu);
    op->stage = stage;
  }
  std::shared_ptr<connectionOperation> running;
  {
    base::MutexLock lock(connectionMu_);
    if (closed_) {
      cancel();
      return ErrManagerClosed;
    }
    running = connection_;
    if (!running) connection_ = op;
  }
  if (running) {
    std::string stageNow;
    {
      base::MutexLock lock(running->mu);
      stageNow = running->stage;
    }
    cancel();
    return base::Errorf("%w（阶段：%s）", ErrConnectionBusy, stageNow);
  }
  log_->Info("设备连接阶段", {{"stage", stage}});

  // The task holds the manager: a vendor call may outlive the caller's wait
  // and even the caller's reference to the manager.
  base::Error started =
      base::StartDetached([self = shared_from_this(), op, ctx = ctx, operation = std::move(operation)]() mutable {
        base::Error err = operation(ctx);
        bool closed;
        {
          base::MutexLock lock(self->connectionMu_);
          if (self->connection_ == op) self->connection_.reset();
          closed = self->closed_;
        }
        if (closed) self->closeAllDevices();
        // Let go of the manager before the waiter learns that the task is
        // done: a waiter that then drops the last reference destroys the
        // manager itself, rather than this detached thread doing so later,
        // perhaps while the process is already exiting.
        operation = nullptr;
        self.reset();
        {
          base::MutexLock lock(op->mu);
          op->err = err;
          op->done = true;
        }
        op->cv.notify_all();
      });
  if (!started.ok()) {
    {
      base::MutexLock lock(connectionMu_);
      if (connection_ == op) connection_.reset();
    }
    cancel();
    return base::Errorf("启动设备连接任务: %w", started);
  }

  // The callback holds the operation record, which outlives this wait.
  uint64_t handle = ctx->OnDone([op] {
    base::MutexLock lock(op->mu);
    op->cv.notify_all();
  });
  bool finished;
  base::Error result;
  std::string current;
  {
    base::UniqueLock lock(op->mu);
    op->cv.wait(lock.native(), [&, c = ctx]() REQUIRES(op->mu) { return op->done || c->Done(); });
    finished = op->done;
    result = op->err;
    current = op->stage;
  }
  if (handle) ctx->StopOnDone(handle);
  if (finished) {
    cancel();
    return result;
  }
  base::Error err = base::Errorf("设备连接中断（阶段：%s）：%w；厂家驱动调用无法强制取消，若持续无响应请重启控制台",
                                 current, ctx->Err());
  cancel();
  return err;
}

void Manager::Close() {
  std::shared_ptr<connectionOperation> running;
  {
    base::MutexLock lock(connectionMu_);
    if (closed_) return;
    closed_ = true;
    running = connection_;
  }
  if (running) {
    // Its task closes the devices when it ends.
    running->cancel();
    return;
  }
  closeAllDevices();
}

void Manager::closeAllDevices() {
  std::map<std::string, DevicePtr> devices;
  {
    base::MutexLock lock(mu_);
    devices.swap(devices_);
  }
  closeDevices(std::move(devices));
}

void Manager::closeDevices(std::map<std::string, DevicePtr> devices) {
  for (auto& [iface, dev] : devices) {
    base::OpLockHold op(dev->opMu, nullptr);
    closeDevice(*dev);
  }
}

void Manager::closeDevice(managedDevice& dev) {
  deviceState s = dev.Load();
  if (s.drv) s.drv->Close().Ignore();
  s.drv.reset();
  s.desc.reset();
  s.online = false;
  s.closed = true;
  dev.Store(std::move(s));
  base::Error err;
  if (dev.session) {
    err = dev.session->Close();
  } else if (dev.bus) {
    err = dev.bus->Close();
  }
  // A close that gave up on a hung adapter leaves the device offline; say so.
  if (!err.ok()) log_->Warn("关闭总线失败", {{"iface", dev.iface}, {"err", err}});
}

// ---- Initialise ----

std::vector<TransportAdapter> Manager::pluginAdapters() {
  std::vector<TransportAdapter> out;
  for (const auto& source : sources_) {
    for (auto& a : source()) out.push_back(std::move(a));
  }
  return out;
}

base::Error Manager::initialize(const base::ContextPtr& ctx) {
  if (ctx->Done()) return ctx->Err();
  auto report = [this](const std::string& stage) { reportConnectionStage(stage); };
  Discovery found = discover_ ? discover_(ctx, slcanPorts_, miniCANFDLibrary_, report)
                              : discoverTransportAdapters(ctx, slcanPorts_, miniCANFDLibrary_, report);
  if (ctx->Done()) return ctx->Err();
  std::vector<TransportAdapter> adapters = std::move(found.adapters);
  for (auto& a : pluginAdapters()) adapters.push_back(std::move(a));
  if (!found.err.ok()) {
    if (adapters.empty()) return found.err;
    log_->Warn("部分传输适配器发现失败", {{"err", found.err}});
  }

  reportConnectionStage(kStageOpenAndIdentify);
  // Local to this call; the tasks below are joined before it returns.
  base::Mutex resultMu;
  std::map<std::string, DevicePtr> fresh;  // guarded by resultMu
  std::vector<base::Error> errs;           // guarded by resultMu
  auto collect = [&](const TransportAdapter& a, base::Result<DevicePtr> r) {
    base::MutexLock lock(resultMu);
    if (!r.ok()) {
      errs.push_back(r.error());
      if (a.named) fresh.try_emplace(a.iface, failedDevice(a));
      return;
    }
    DevicePtr dev = std::move(r).value();
    auto [it, inserted] = fresh.try_emplace(dev->iface, dev);
    if (!inserted) {
      // Two adapters under one name: keep the first, release the second
      // (nobody else has seen it).
      closeDevice(*dev);
      errs.push_back(base::Errorf("重复的接口名 %s", dev->iface));
    }
  };

  // SocketCAN (and plug-in) channels are independent: open them in
  // parallel. MiniCANFD adapters share one vendor library: one at a time.
  std::vector<std::thread> tasks;
  base::Error startErr;
  for (const auto& a : adapters) {
    if (a.backend == kBackendMiniCANFD) continue;
    auto t = base::StartThread([&, a] { collect(a, openAndBuild(ctx, a)); });
    if (!t.ok()) {
      // The tasks already running still use this frame: wait for them,
      // then give up cleanly.
      startErr = base::Errorf("启动设备识别任务: %w", t.error());
      break;
    }
    tasks.push_back(std::move(t).value());
  }
  if (startErr.ok()) {
    for (const auto& a : adapters) {
      if (a.backend != kBackendMiniCANFD) continue;
      collect(a, openAndBuild(ctx, a));
    }
  }
  for (auto& t : tasks) t.join();

  std::map<std::string, DevicePtr> opened;
  {
    base::MutexLock lock(resultMu);
    opened.swap(fresh);
  }
  auto abandon = [&](base::Error err) -> base::Error {
    closeDevices(std::move(opened));
    return err;
  };
  if (!startErr.ok()) return abandon(startErr);
  if (ctx->Done()) return abandon(ctx->Err());
  if (isClosed()) return abandon(ErrManagerClosed);

  std::map<std::string, DevicePtr> old;
  bool swapped = false;
  {
    base::MutexLock table(mu_);
    bool closed;
    {
      base::MutexLock lock(connectionMu_);
      closed = closed_;
    }
    if (!ctx->Done() && !closed) {
      old.swap(devices_);
      devices_ = std::move(opened);
      swapped = true;
    }
  }
  if (!swapped) return abandon(ctx->Done() ? ctx->Err() : ErrManagerClosed);
  closeDevices(std::move(old));
  base::MutexLock lock(resultMu);
  return base::Join(errs);
}

base::Result<Manager::DevicePtr> Manager::openAndBuild(const base::ContextPtr& ctx, const TransportAdapter& a) {
  if (ctx->Done()) return ctx->Err();
  log_->Info("开始打开总线", {{"iface", a.iface}, {"backend", a.backend}});
  base::Result<OpenedTransport> opened =
      a.open ? a.open() : base::Result<OpenedTransport>(base::Error::New("没有打开方法"));
  if (opened.ok() && !opened->bus && !opened->session) opened = base::Error::New("总线为空");
  if (!opened.ok()) {
    log_->Warn("打开总线失败",
               {{"iface", a.iface}, {"backend", a.backend}, {"protocol", a.protocol}, {"err", opened.error()}});
    return base::Errorf("打开 %s (%s): %w", a.iface, a.backend, opened.error());
  }
  auto dev = std::make_shared<managedDevice>();
  dev->iface = a.iface;
  dev->idPath = a.idPath;
  dev->backend = a.backend;
  dev->protocol = a.protocol;
  dev->bus = opened->bus;
  dev->session = opened->session;
  dev->resetLink = a.resetLink;
  if (!dev->bus && dev->session) dev->bus = dev->session->Bus();
  if (ctx->Done()) {
    closeDevice(*dev);
    return ctx->Err();
  }
  log_->Info("总线已打开，开始识别型号", {{"iface", a.iface}, {"backend", a.backend}});
  // Nobody else sees the device before the table takes it: no lock needed.
  deviceState s = dev->Load();
  applyProbe(*dev, s, probe(ctx, dev->bus, dev->session, dev->iface, dev->protocol, ""));
  dev->Store(std::move(s));
  return dev;
}

Manager::DevicePtr Manager::failedDevice(const TransportAdapter& a) {
  auto dev = std::make_shared<managedDevice>();
  dev->iface = a.iface;
  dev->idPath = a.idPath;
  dev->backend = a.backend;
  dev->protocol = a.protocol;
  dev->resetLink = false;  // nothing was set up
  return dev;
}

// ---- Rescan and reinitialise ----

base::Error Manager::rescan(const base::ContextPtr& ctx) {
  std::vector<DevicePtr> devices;
  {
    base::MutexLock table(mu_);
    for (const auto& [iface, dev] : devices_) {
      if (dev->bus || dev->session) devices.push_back(dev);
    }
  }
  // Each device is re-identified and updated on its own, under its own
  // operation lock: a probe stuck in a vendor call holds up that device
  // only, never listing or the other hands.
  auto reprobe = [this, &ctx](const DevicePtr& dev) {
    base::OpLockHold op(dev->opMu, ctx);
    if (!op.held()) return;  // still in use when the operation ran out of time
    deviceState s = dev->Load();
    if (s.closed) return;
    const std::string hint = s.detectedModel.empty() ? s.model : s.detectedModel;
    probeResult r = probe(ctx, dev->bus, dev->session, dev->iface, dev->protocol, hint);
    // A probe that ended after the operation did, or on a device that left
    // the table meanwhile, changes nothing.
    if (ctx->Done() || lookup(dev->iface) != dev) {
      if (r.drv) r.drv->Close().Ignore();
      return;
    }
    applyProbe(*dev, s, std::move(r));
    dev->Store(std::move(s));
  };
  std::vector<std::thread> tasks;
  base::Error startErr;
  for (const auto& dev : devices) {
    auto t = base::StartThread([&reprobe, dev] { reprobe(dev); });
    if (!t.ok()) {
      startErr = base::Errorf("启动设备识别任务: %w", t.error());
      break;
    }
    tasks.push_back(std::move(t).value());
  }
  for (auto& t : tasks) t.join();
  if (!startErr.ok()) return startErr;
  if (ctx->Done()) return ctx->Err();
  return {};
}

base::Error Manager::reinitialize(const base::ContextPtr& ctx) {
  std::map<std::string, DevicePtr> old;
  {
    base::MutexLock table(mu_);
    old.swap(devices_);
  }
  for (auto& [iface, dev] : old) {
    reportConnectionStage("关闭旧总线 " + iface);
    {
      base::OpLockHold op(dev->opMu, nullptr);
      closeDevice(*dev);
    }
    if (dev->backend == kBackendSocketCAN && dev->resetLink) {
      if (auto err = caninit::Down(iface, system_); !err.ok()) {
        log_->Warn("重置传输适配器失败", {{"iface", iface}, {"err", err}});
      }
    }
  }
  return initialize(ctx);
}

// ---- Probing ----

Manager::probeResult Manager::probe(const base::ContextPtr& parent, const canio::BusPtr& bus,
                                    const canfd::SessionPtr& session, const std::string& iface,
                                    const std::string& protocol, const std::string& hint) {
  auto [ctx, cancel] = base::WithTimeout(parent, kProbeLimit);
  const canlog::Emitter identifyEmit = emitterFor(iface, "");
  Identity id;
  if (protocol == kProtocolCANFD) {
    // The device's own session when it has one: every user of a bus must
    // share one session, or identification and driver calls could interleave.
    canfd::SessionPtr s = session ? session : canfd::SharedSession(bus);
    id = identifyCANFD(ctx, s, identifyEmit, hint);
  } else if (bus) {
    id = identifyCAN(ctx, *bus, identifyEmit);
  }
  cancel();

  probeResult r;
  r.model = id.model;
  r.side = id.side;
  r.nodeID = id.nodeID;
  if (id.model.empty()) {
    log_->Warn("未能识别型号", {{"iface", iface}, {"protocol", protocol}});
    return r;
  }
  auto desc = reg_->Get(id.model);
  if (!desc) {
    log_->Warn("识别到型号但缺少描述文件", {{"iface", iface}, {"model", id.model}});
    return r;
  }
  canfd::SessionPtr s = session;
  if (!s && protocol == kProtocolCANFD) s = canfd::SharedSession(bus);
  auto drv = handreg::Build(desc, bus, s, id.side, id.nodeID, emitterFor(iface, id.model));
  if (!drv.ok()) {
    log_->Warn("装配驱动失败", {{"iface", iface}, {"model", id.model}, {"err", drv.error()}});
    return r;
  }
  r.drv = *drv;
  r.desc = desc;
  r.online = true;
  return r;
}

void Manager::applyEffective(deviceState& s, const effective& e) {
  s.model = e.model;
  s.side = NormalizeSide(e.side);
  s.drv = e.drv;
  s.desc = e.desc;
  s.online = e.online;
}

void Manager::applyProbe(const managedDevice& dev, deviceState& s, probeResult r) {
  const driver::HandDriverPtr remembered = s.drv;
  s.detectedModel = r.model;
  s.detectedSide = NormalizeSide(r.side);
  s.nodeId = r.nodeID;
  s.override.reset();
  applyEffective(s, effective{r.model, r.side, r.drv, r.desc, r.online});

  if (auto c = configurationFor(dev)) {
    s.override = *c;
    auto configured = buildConfigured(dev, s, c->model, c->side);
    if (!configured.ok()) {
      log_->Warn("应用设备人工配置失败，保留自动识别结果",
                 {{"iface", dev.iface}, {"model", c->model}, {"side", c->side}, {"err", configured.error()}});
    } else {
      if (r.drv && r.drv != configured->drv) r.drv->Close().Ignore();
      applyEffective(s, *configured);
    }
  }
  if (remembered && remembered != s.drv && remembered != r.drv) remembered->Close().Ignore();
}

}  // namespace device

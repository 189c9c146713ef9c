#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "device/manager_internal.h"
#include "handreg/handreg.h"
#include "hands/register.h"

namespace device {

const base::Error ErrManagerClosed = base::Error::New("设备管理器已关闭");
const base::Error ErrConnectionBusy =
    base::Error::New("设备连接操作仍在执行，请等待驱动返回；若持续无响应，请关闭厂家工具并重启控制台");
const base::Error ErrDeviceNotFound = base::Error::New("设备不存在");

std::string protocolOf(const model::Descriptor& d) {
  return d.family == model::kFamilyCANFD ? kProtocolCANFD : kProtocolCAN;
}

// ---- JSON ----

void to_json(nlohmann::ordered_json& j, const Device& d) {
  j = nlohmann::ordered_json::object();
  j["iface"] = d.iface;
  if (!d.idPath.empty()) j["idPath"] = d.idPath;
  if (!d.backend.empty()) j["backend"] = d.backend;
  j["protocol"] = d.protocol;
  j["model"] = d.model;
  j["side"] = d.side;
  if (!d.detectedModel.empty()) j["detectedModel"] = d.detectedModel;
  if (!d.detectedSide.empty()) j["detectedSide"] = d.detectedSide;
  if (d.override) j["override"] = *d.override;
  if (d.nodeId != 0) j["nodeId"] = d.nodeId;
  j["online"] = d.online;
}

void to_json(nlohmann::json& j, const Device& d) {
  nlohmann::ordered_json o;
  to_json(o, d);
  j = nlohmann::json::parse(o.dump());
}

// ---- Options ----

Option WithConfigurationFile(const std::string& path) {
  return [p = std::string(base::TrimSpace(path))](managerOptions& o) { o.configurationPath = p; };
}

Option WithSLCANPorts(const std::vector<std::string>& ports) {
  return [ports](managerOptions& o) {
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    for (const auto& raw : ports) {
      std::string p(base::TrimSpace(raw));
      if (p.empty()) continue;
      std::string key = base::ToUpperASCII(p);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      kept.push_back(p);
    }
    o.slcanPorts = std::move(kept);
  };
}

Option WithMiniCANFDLibrary(const std::string& path) {
  return [p = std::string(base::TrimSpace(path))](managerOptions& o) { o.miniCANFDLibrary = p; };
}

Option WithSocketCANInterfaces(const std::vector<std::string>& names) {
  return [names](managerOptions& o) {
    std::vector<std::string> kept;
    for (const auto& raw : names) {
      std::string n(base::TrimSpace(raw));
      // Interface names are case-sensitive: can0 and CAN0 are two interfaces.
      if (n.empty() || std::find(kept.begin(), kept.end(), n) != kept.end()) continue;
      kept.push_back(std::move(n));
    }
    o.socketCANInterfaces = std::move(kept);
  };
}

Option WithSimulatedHands(std::vector<SimulatedHand> hands) {
  return [hands = std::move(hands)](managerOptions& o) { o.simulated = hands; };
}

Option WithDiscovery(DiscoverFunc discover) {
  return [d = std::move(discover)](managerOptions& o) { o.discover = d; };
}

Option WithSystem(caninit::System system) {
  return [s = std::move(system)](managerOptions& o) { o.system = s; };
}

Option WithMiniCANFDAccess(MiniCANFDAccess access) {
  return [a = std::move(access)](managerOptions& o) { o.miniCANFD = a; };
}

Option WithConnectionLimit(base::Duration limit) {
  return [limit](managerOptions& o) { o.connectionLimit = limit; };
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
  if (lock_) lock_->unlock_shared();
  lock_ = nullptr;
  driver_.reset();
  hold_.reset();
}

// ---- Construction ----

ManagerPtr NewManager(model::RegistryPtr registry, base::LoggerPtr logger, std::vector<Option> options) {
  // The CAN FD drivers register their builders explicitly (static libraries
  // would otherwise drop them); doing it here makes every manager complete.
  hands::RegisterBuilders();
  managerOptions o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  if (!logger) logger = base::DefaultLogger();
  auto m = ManagerPtr(new Manager(std::move(registry), logger, std::move(o)));
  return m;
}

Manager::Manager(model::RegistryPtr registry, base::LoggerPtr logger, managerOptions o)
    : reg_(std::move(registry)),
      log_(std::move(logger)),
      configurationPath_(o.configurationPath),
      slcanPorts_(o.slcanPorts),
      miniCANFDLibrary_(o.miniCANFDLibrary),
      socketCANInterfaces_(o.socketCANInterfaces),
      system_(o.system),
      miniCANFD_(o.miniCANFD.lookup ? o.miniCANFD : DefaultMiniCANFDAccess()),
      connectionLimit_(o.connectionLimit),
      discover_(o.discover),
      sink_(std::make_shared<sinkCell>()) {
  for (const auto& h : o.simulated) {
    auto src = simSource::New(*reg_, h);
    if (!src.ok()) {
      log_->Warn("模拟手创建失败", {{"model", h.model}, {"side", h.side}, {"err", src.error()}});
      continue;
    }
    sims_.push_back(std::move(src).value());
  }
  auto loaded = loadConfigurations(configurationPath_);
  if (!loaded.ok()) {
    log_->Warn("加载设备人工配置失败", {{"path", configurationPath_}, {"err", loaded.error()}});
  } else {
    configurations_ = std::move(loaded).value();
  }
}

Manager::~Manager() {
  // Only reached when no connection task is left (each holds the manager).
  std::map<std::string, DevicePtr> devices;
  {
    std::unique_lock lock(mu_);
    devices.swap(devices_);
  }
  closeDevices(std::move(devices));
}

// ---- CAN log ----

namespace {
const std::string kDirTX = canlog::DirTX;
const std::string kDirRX = canlog::DirRX;
}  // namespace

void Manager::SetLogSink(canlog::Sink sink) {
  std::shared_ptr<const canlog::Sink> p;
  if (sink) p = std::make_shared<const canlog::Sink>(std::move(sink));
  sink_->sink.store(std::move(p));
}

canlog::Emitter Manager::emitterFor(const std::string& iface, const std::string& model) const {
  return [cell = sink_, iface, model](const std::string& dir, uint32_t id, bool ext,
                                      std::span<const uint8_t> payload) {
    auto sink = cell->sink.load();
    if (!sink) return;
    // The HOP client reports "tx"/"rx"; the log record knows only "TX"/"RX".
    const std::string& d = (dir == "tx") ? kDirTX : (dir == "rx") ? kDirRX : dir;
    (*sink)(canlog::NewEntry(iface, model, d, id, ext, payload));
  };
}

// ---- Queries ----

Manager::DevicePtr Manager::find(const std::string& iface) const {
  auto it = devices_.find(iface);
  return it == devices_.end() ? nullptr : it->second;
}

std::vector<Device> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [iface, dev] : devices_) out.push_back(dev->Snapshot());  // std::map: ascending iface
  return out;
}

bool Manager::HasDevice(const std::string& iface) const {
  std::shared_lock lock(mu_);
  return find(iface) != nullptr;
}

bool Manager::DeviceIdentity(const std::string& iface, std::string* model, std::string* side) const {
  std::shared_lock lock(mu_);
  auto dev = find(iface);
  if (!dev || dev->model.empty()) return false;
  if (model) *model = dev->model;
  if (side) *side = dev->side;
  return true;
}

driver::DescriptorPtr Manager::Descriptor(const std::string& iface) const {
  std::shared_lock lock(mu_);
  auto dev = find(iface);
  return dev ? dev->desc : nullptr;
}

driver::HandDriverPtr Manager::Driver(const std::string& iface) const {
  std::shared_lock lock(mu_);
  auto dev = find(iface);
  return dev ? dev->drv : nullptr;
}

Lease Manager::AcquireDriver(const std::string& iface) const {
  DevicePtr dev;
  {
    std::shared_lock table(mu_);
    dev = find(iface);
    if (!dev) return {};
    // Taken before the table lock goes, so the device cannot be closed in
    // between; closing takes opMu exclusively and waits for this hold.
    dev->opMu.lock_shared();
  }
  if (!dev->drv) {
    dev->opMu.unlock_shared();
    return {};
  }
  Lease l;
  l.hold_ = dev;
  l.lock_ = &dev->opMu;
  l.driver_ = dev->drv;
  l.model_ = dev->model;
  l.side_ = dev->side;
  return l;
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
  std::lock_guard lock(connectionMu_);
  return closed_;
}

std::string Manager::ConnectionStage() const {
  std::lock_guard lock(connectionMu_);
  return connection_ ? connection_->stage : std::string();
}

void Manager::reportConnectionStage(const std::string& stage) {
  {
    std::lock_guard lock(connectionMu_);
    if (connection_) connection_->stage = stage;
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
  op->stage = stage;
  {
    std::lock_guard lock(connectionMu_);
    if (closed_) {
      cancel();
      return ErrManagerClosed;
    }
    if (connection_) {
      std::string running = connection_->stage;
      cancel();
      return base::Errorf("%w（阶段：%s）", ErrConnectionBusy, running);
    }
    connection_ = op;
  }
  log_->Info("设备连接阶段", {{"stage", stage}});

  // The task holds the manager: a vendor call may outlive the caller's wait
  // and even the caller's reference to the manager.
  std::thread task;
  try {
    task = std::thread([self = shared_from_this(), op, ctx = ctx, operation = std::move(operation)] {
      base::Error err = operation(ctx);
      bool closed;
      {
        std::lock_guard lock(self->connectionMu_);
        if (self->connection_ == op) self->connection_.reset();
        closed = self->closed_;
      }
      if (closed) self->closeAllDevices();
      {
        std::lock_guard lock(op->mu);
        op->err = err;
        op->done = true;
      }
      op->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(connectionMu_);
      if (connection_ == op) connection_.reset();
    }
    cancel();
    return base::Errorf("启动设备连接任务: %s", e.what());
  }
  task.detach();

  uint64_t handle = ctx->OnDone([op] {
    std::lock_guard lock(op->mu);
    op->cv.notify_all();
  });
  bool finished;
  base::Error result;
  {
    std::unique_lock lock(op->mu);
    // clang cannot capture a structured binding by reference; copy the pointer.
    op->cv.wait(lock, [&op, ctx = ctx] { return op->done || ctx->Done(); });
    finished = op->done;
    result = op->err;
  }
  if (handle) ctx->StopOnDone(handle);
  if (finished) {
    cancel();
    return result;
  }
  std::string current;
  {
    std::lock_guard lock(connectionMu_);
    current = op->stage;
  }
  base::Error err = base::Errorf("设备连接中断（阶段：%s）：%w；厂家驱动调用无法强制取消，若持续无响应请重启控制台",
                                 current, ctx->Err());
  cancel();
  return err;
}

void Manager::Close() {
  std::shared_ptr<connectionOperation> running;
  {
    std::lock_guard lock(connectionMu_);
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
    std::unique_lock lock(mu_);
    devices.swap(devices_);
  }
  closeDevices(std::move(devices));
}

void Manager::closeDevices(std::map<std::string, DevicePtr> devices) {
  for (auto& [iface, dev] : devices) {
    std::unique_lock op(dev->opMu);
    closeDevice(*dev);
  }
}

void Manager::closeDevice(managedDevice& dev) {
  if (dev.drv) dev.drv->Close().Ignore();
  dev.drv.reset();
  dev.online = false;
  base::Error err;
  if (dev.session) {
    err = dev.session->Close();
  } else if (dev.bus) {
    err = dev.bus->Close();
  }
  // A close that gave up on a hung adapter leaves the device offline; say so.
  if (err) log_->Warn("关闭总线失败", {{"iface", dev.iface}, {"err", err}});
}

// ---- Initialise ----

std::vector<TransportAdapter> Manager::simulatedAdapters() {
  std::vector<TransportAdapter> out;
  for (size_t i = 0; i < sims_.size(); ++i) {
    auto src = sims_[i];
    TransportAdapter a;
    a.iface = base::Sprintf("sim%d", i);
    a.idPath = base::Sprintf("sim/%d", i);
    a.backend = kBackendSim;
    a.protocol = src->IsFD() ? kProtocolCANFD : kProtocolCAN;
    a.open = [src]() -> base::Result<OpenedTransport> {
      OpenedTransport t;
      auto bus = src->Open(&t.session);
      if (!bus.ok()) return bus.error();
      t.bus = *bus;
      return t;
    };
    out.push_back(std::move(a));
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
  for (auto& a : simulatedAdapters()) adapters.push_back(std::move(a));
  if (found.err) {
    if (adapters.empty()) return found.err;
    log_->Warn("部分传输适配器发现失败", {{"err", found.err}});
  }

  reportConnectionStage(kStageOpenAndIdentify);
  std::mutex resultMu;
  std::map<std::string, DevicePtr> fresh;  // guarded by resultMu
  std::vector<base::Error> errs;           // guarded by resultMu
  auto collect = [&](const TransportAdapter& a, base::Result<DevicePtr> r) {
    std::lock_guard lock(resultMu);
    if (!r.ok()) {
      errs.push_back(r.error());
      if (a.named) fresh.try_emplace(a.iface, failedDevice(a));
      return;
    }
    DevicePtr dev = std::move(r).value();
    auto [it, inserted] = fresh.try_emplace(dev->iface, dev);
    if (!inserted) {
      // Two adapters under one name: keep the first, release the second.
      std::unique_lock op(dev->opMu);
      closeDevice(*dev);
      errs.push_back(base::Errorf("重复的接口名 %s", dev->iface));
    }
  };

  // SocketCAN (and simulated) channels are independent: open them in
  // parallel. MiniCANFD adapters share one vendor library: one at a time.
  std::vector<std::thread> tasks;
  for (const auto& a : adapters) {
    if (a.backend == kBackendMiniCANFD) continue;
    tasks.emplace_back([&, a] { collect(a, openAndBuild(ctx, a)); });
  }
  for (const auto& a : adapters) {
    if (a.backend != kBackendMiniCANFD) continue;
    collect(a, openAndBuild(ctx, a));
  }
  for (auto& t : tasks) t.join();

  auto abandon = [&]() -> base::Error {
    base::Error err = ctx->Done() ? ctx->Err() : ErrManagerClosed;
    closeDevices(std::move(fresh));
    return err;
  };
  if (ctx->Done() || isClosed()) return abandon();

  std::map<std::string, DevicePtr> old;
  {
    std::unique_lock table(mu_);
    bool closed;
    {
      std::lock_guard lock(connectionMu_);
      closed = closed_;
    }
    if (ctx->Done() || closed) {
      table.unlock();
      return abandon();
    }
    old.swap(devices_);
    devices_ = std::move(fresh);
  }
  closeDevices(std::move(old));
  return base::Join(errs);
}

base::Result<Manager::DevicePtr> Manager::openAndBuild(const base::ContextPtr& ctx, const TransportAdapter& a) {
  if (ctx->Done()) return ctx->Err();
  log_->Info("开始打开总线", {{"iface", a.iface}, {"backend", a.backend}});
  base::Result<OpenedTransport> opened = a.open ? a.open() : base::Result<OpenedTransport>(base::Error::New("没有打开方法"));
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
  std::unique_lock op(dev->opMu);
  applyProbe(*dev, probe(ctx, dev->bus, dev->session, dev->iface, dev->protocol, ""));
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
  struct job {
    DevicePtr dev;
    std::string hint;
    probeResult result;
  };
  std::vector<job> jobs;
  {
    std::shared_lock table(mu_);
    for (const auto& [iface, dev] : devices_) {
      if (!dev->bus && !dev->session) continue;
      jobs.push_back(job{dev, dev->detectedModel.empty() ? dev->model : dev->detectedModel, {}});
    }
  }
  std::vector<std::thread> tasks;
  for (auto& j : jobs) {
    tasks.emplace_back([this, &ctx, &j] {
      std::unique_lock op(j.dev->opMu);
      j.result = probe(ctx, j.dev->bus, j.dev->session, j.dev->iface, j.dev->protocol, j.hint);
    });
  }
  for (auto& t : tasks) t.join();

  if (ctx->Done()) {
    for (auto& j : jobs) {
      if (j.result.drv) j.result.drv->Close().Ignore();
    }
    return ctx->Err();
  }
  std::unique_lock table(mu_);
  for (auto& j : jobs) {
    if (find(j.dev->iface) != j.dev) {
      if (j.result.drv) j.result.drv->Close().Ignore();
      continue;
    }
    std::unique_lock op(j.dev->opMu);
    applyProbe(*j.dev, std::move(j.result));
  }
  return {};
}

base::Error Manager::reinitialize(const base::ContextPtr& ctx) {
  std::map<std::string, DevicePtr> old;
  {
    std::unique_lock table(mu_);
    old.swap(devices_);
  }
  for (auto& [iface, dev] : old) {
    reportConnectionStage("关闭旧总线 " + iface);
    {
      std::unique_lock op(dev->opMu);
      closeDevice(*dev);
    }
    if (dev->backend == kBackendSocketCAN && dev->resetLink) {
      if (auto err = caninit::Down(iface, system_); err) {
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

void Manager::applyEffective(managedDevice& dev, const effective& e) {
  dev.model = e.model;
  dev.side = NormalizeSide(e.side);
  dev.drv = e.drv;
  dev.desc = e.desc;
  dev.online = e.online;
}

void Manager::applyProbe(managedDevice& dev, probeResult r) {
  const driver::HandDriverPtr remembered = dev.drv;
  dev.detectedModel = r.model;
  dev.detectedSide = NormalizeSide(r.side);
  dev.nodeId = r.nodeID;
  dev.override.reset();
  applyEffective(dev, effective{r.model, r.side, r.drv, r.desc, r.online});

  if (auto c = configurationFor(dev)) {
    dev.override = *c;
    auto configured = buildConfigured(dev, c->model, c->side);
    if (!configured.ok()) {
      log_->Warn("应用设备人工配置失败，保留自动识别结果",
                 {{"iface", dev.iface}, {"model", c->model}, {"side", c->side}, {"err", configured.error()}});
    } else {
      if (r.drv && r.drv != configured->drv) r.drv->Close().Ignore();
      applyEffective(dev, *configured);
    }
  }
  if (remembered && remembered != dev.drv && remembered != r.drv) remembered->Close().Ignore();
}

}  // namespace device

// Manual overrides of a device's model and side, kept in memory and in the
// override file, re-applied whenever the device is probed again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "device/manager_internal.h"
#include "handreg/handreg.h"

namespace device {

namespace {

// Go's encoding/json matches member names without regard to case.
bool keyIs(const std::string& key, std::string_view want) { return base::ToLowerASCII(key) == want; }

// A string member; null reads as empty.
base::Error readString(const nlohmann::json& v, const char* what, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return base::Error();
  }
  if (!v.is_string()) return base::Errorf("%s 必须是字符串", what);
  out = v.get<std::string>();
  return base::Error();
}

// The members of the override file, in the order they are read.
base::Result<std::map<std::string, Configuration>> configurationsFromJSON(const nlohmann::json& doc) {
  std::map<std::string, Configuration> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Error::New("设备配置文件必须是对象");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (keyIs(it.key(), "version")) {
      if (!it.value().is_null() && !it.value().is_number_integer()) return base::Error::New("version 必须是整数");
    } else if (keyIs(it.key(), "devices")) {
      const auto& devices = it.value();
      if (devices.is_null()) continue;
      if (!devices.is_object()) return base::Error::New("devices 必须是对象");
      for (auto d = devices.begin(); d != devices.end(); ++d) {
        ASSIGN_OR_RETURN(out[d.key()], ConfigurationFromJSON(d.value()));
      }
    }
  }
  return out;
}

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Configuration& c) {
  j = nlohmann::ordered_json::object();
  j["model"] = c.model;
  j["side"] = c.side;
}

void to_json(nlohmann::json& j, const Configuration& c) {
  nlohmann::ordered_json o;
  to_json(o, c);
  j = nlohmann::json::parse(o.dump());
}

base::Result<Configuration> ConfigurationFromJSON(const nlohmann::json& j) {
  Configuration c;
  if (j.is_null()) return c;
  if (!j.is_object()) return base::Error::New("设备配置必须是对象");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (keyIs(it.key(), "model")) RETURN_IF_ERROR(readString(it.value(), "model", c.model));
    if (keyIs(it.key(), "side")) RETURN_IF_ERROR(readString(it.value(), "side", c.side));
  }
  return c;
}

std::string NormalizeSide(std::string_view side) {
  std::string s = base::ToLowerASCII(base::TrimSpace(side));
  if (s == kSideLeft || s == kSideRight) return s;
  return kSideUnknown;
}

Configuration NormalizeConfiguration(const Configuration& c) {
  return Configuration{std::string(base::TrimSpace(c.model)), NormalizeSide(c.side)};
}

std::string configurationKey(const std::string& idPath, const std::string& iface) {
  std::string p(base::TrimSpace(idPath));
  if (!p.empty()) return "idpath:" + p;
  return "iface:" + std::string(base::TrimSpace(iface));
}

base::Result<std::map<std::string, Configuration>> loadConfigurations(const std::string& path) {
  std::map<std::string, Configuration> out;
  if (path.empty()) return out;
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return out;
    return base::Errorf("读取设备配置: %w", data.error());
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*data);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("解析设备配置: %w", base::Error::New(e.what()));
  }
  auto decoded = configurationsFromJSON(doc);
  if (!decoded.ok()) return base::Errorf("解析设备配置: %w", decoded.error());
  return decoded;
}

base::Error persistConfigurations(const std::string& path, const std::map<std::string, Configuration>& cfgs) {
  if (path.empty()) return {};
  const std::string dir = parentDir(path);
  if (auto err = base::MkdirAll(dir, 0755); !err.ok()) return base::Errorf("创建设备配置目录: %w", err);

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = 1;
  nlohmann::ordered_json devices = nlohmann::ordered_json::object();
  for (const auto& [key, c] : cfgs) devices[key] = c;  // std::map: ascending keys
  doc["devices"] = std::move(devices);
  const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  base::Error err = base::WriteFileAtomic(path, text, 0644);
  if (err.ok()) return {};
  switch (base::AtomicWriteStep(err).value_or(base::WriteStep::kWrite)) {
    case base::WriteStep::kCreate:
      return base::Errorf("创建设备配置临时文件: %w", err);
    case base::WriteStep::kWrite:
      return base::Errorf("写入设备配置: %w", err);
    case base::WriteStep::kRename:
      return base::Errorf("替换设备配置: %w", err);
    case base::WriteStep::kSyncDir:
      // Without the flush the rename itself may not survive a power loss;
      // the caller must not believe the override is kept when it may not be.
      break;
  }
  return base::Errorf("同步设备配置目录: %w", err);
}

// ---- Manager: overrides ----

std::map<std::string, Configuration> Manager::Configurations() const {
  base::MutexLock lock(configurationMu_);
  return configurations_;
}

std::optional<Configuration> Manager::configurationFor(const managedDevice& dev) const {
  base::MutexLock lock(configurationMu_);
  auto it = configurations_.find(configurationKey(dev.idPath, dev.iface));
  if (it == configurations_.end()) return std::nullopt;
  return NormalizeConfiguration(it->second);
}

base::Error Manager::validateConfigured(const managedDevice& dev, const deviceState& s, const std::string& model,
                                        const std::string& side) const {
  if (model.empty()) return base::Error::New("型号不能为空");
  if (side != kSideLeft && side != kSideRight) return base::Error::New("左右手必须是 left 或 right");
  auto desc = reg_->Get(model);
  if (!desc) return base::Errorf("型号不存在: %s", model);
  std::string proto = protocolOf(*desc);
  if (proto != dev.protocol) return base::Errorf("型号 %s 属于 %s，不能用于 %s 接口", model, proto, dev.protocol);
  if (desc->canfd && desc->canfd->adapter == "r7" && (s.nodeId == 0 || s.nodeId >= 32)) {
    return base::Error::New("R7 需要先自动识别有效 NodeID");
  }
  return {};
}

base::Result<Manager::effective> Manager::buildConfigured(const managedDevice& dev, const deviceState& s,
                                                          const std::string& model, const std::string& side) {
  RETURN_IF_ERROR(validateConfigured(dev, s, model, side));
  auto desc = reg_->Get(model);
  auto drv = handreg::Build(desc, dev.bus, dev.session, side, s.nodeId, emitterFor(dev.iface, model));
  if (!drv.ok()) return base::Errorf("重建设备 %s 驱动: %w", dev.iface, drv.error());
  return effective{model, side, *drv, desc, true};
}

base::Result<Manager::effective> Manager::buildDetected(const managedDevice& dev, const deviceState& s) {
  effective e{s.detectedModel, s.detectedSide, nullptr, nullptr, false};
  if (s.detectedModel.empty()) return e;
  auto desc = reg_->Get(s.detectedModel);
  if (!desc) return e;
  auto drv =
      handreg::Build(desc, dev.bus, dev.session, s.detectedSide, s.nodeId, emitterFor(dev.iface, s.detectedModel));
  if (!drv.ok()) return base::Errorf("恢复设备 %s 自动识别驱动: %w", dev.iface, drv.error());
  return effective{s.detectedModel, s.detectedSide, *drv, desc, true};
}

base::Error Manager::storeConfiguration(const managedDevice& dev, const std::optional<Configuration>& c) {
  // Writers take turns; readers of the map (probing, listing overrides)
  // never wait for the file.
  base::MutexLock writing(configurationWriteMu_);
  std::map<std::string, Configuration> current;
  {
    base::MutexLock lock(configurationMu_);
    current = configurations_;
  }
  auto next = current;
  const std::string key = configurationKey(dev.idPath, dev.iface);
  if (c) {
    next[key] = *c;
  } else {
    next.erase(key);
  }
  if (base::Error err = persist_(configurationPath_, next); !err.ok()) {
    // A failure after the rename (the directory could not be flushed)
    // leaves the new overrides in the file: memory follows the file, so a
    // restart does not bring back something the caller was told had failed
    // or lose something it was told was kept.
    auto onDisk = next != current ? loadConfigurations(configurationPath_)
                                  : base::Result<std::map<std::string, Configuration>>(err);
    if (!onDisk.ok() || *onDisk != next) return err;
    log_->Warn("设备配置已写入，但未能确认已落盘", {{"path", configurationPath_}, {"err", err}});
  }
  base::MutexLock lock(configurationMu_);
  configurations_ = std::move(next);
  return {};
}

base::Error Manager::ValidateConfiguration(const std::string& iface, const Configuration& configuration) const {
  const Configuration c = NormalizeConfiguration(configuration);
  auto dev = lookup(iface);
  if (!dev) return base::Errorf("%w: %s", ErrDeviceNotFound, iface);
  return validateConfigured(*dev, dev->Load(), c.model, c.side);
}

base::Error Manager::Configure(const std::string& iface, const Configuration& configuration) {
  const Configuration c = NormalizeConfiguration(configuration);
  auto dev = lookup(iface);
  if (!dev) return base::Errorf("%w: %s", ErrDeviceNotFound, iface);
  // Only this device waits for the driver build and the file: the table
  // lock is not held.
  auto [wait, cancel] = base::WithTimeout(base::Context::Background(), leaseWait_);
  base::OpLockHold op(dev->opMu, wait);
  cancel();
  if (!op.held()) return base::Errorf("%w: %s", ErrDeviceBusy, iface);
  deviceState s = dev->Load();
  if (s.closed) return base::Errorf("%w: %s", ErrDeviceNotFound, iface);
  auto built = buildConfigured(*dev, s, c.model, c.side);
  if (!built.ok()) return built.error();
  if (auto err = storeConfiguration(*dev, c); !err.ok()) {
    if (built->drv) built->drv->Close().Ignore();
    return err;
  }
  auto previous = s.drv;
  s.override = c;
  applyEffective(s, *built);
  dev->Store(s);
  if (previous && previous != s.drv) previous->Close().Ignore();
  return {};
}

base::Error Manager::ResetConfiguration(const std::string& iface) {
  auto dev = lookup(iface);
  if (!dev) return base::Errorf("%w: %s", ErrDeviceNotFound, iface);
  auto [wait, cancel] = base::WithTimeout(base::Context::Background(), leaseWait_);
  base::OpLockHold op(dev->opMu, wait);
  cancel();
  if (!op.held()) return base::Errorf("%w: %s", ErrDeviceBusy, iface);
  deviceState s = dev->Load();
  if (s.closed) return base::Errorf("%w: %s", ErrDeviceNotFound, iface);
  auto built = buildDetected(*dev, s);
  if (!built.ok()) return built.error();
  if (auto err = storeConfiguration(*dev, std::nullopt); !err.ok()) {
    if (built->drv) built->drv->Close().Ignore();
    return err;
  }
  auto previous = s.drv;
  s.override.reset();
  applyEffective(s, *built);
  dev->Store(s);
  if (previous && previous != s.drv) previous->Close().Ignore();
  return {};
}

}  // namespace device

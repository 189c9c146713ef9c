// The /api/devices routes: listing, refresh and reinit, manual
// configuration, motion and non-motion commands, state, tactile, device
// information and raw CAN function codes.
#include <cmath>
#include <thread>

#include "base/threads.h"

#include "api/respond.h"
#include "api/server.h"
#include "driver/errors.h"

namespace api {

namespace {

using namespace std::chrono_literals;

// How long a refresh or reinit request waits for the manager; the manager
// bounds its own operation to 10 s, so this only ends waits on an operation
// that overran.
constexpr auto kDeviceConnectionWait = 11s;

struct jointsReq {
  std::string mode;
  std::vector<double> values;
  static const Fields<jointsReq>& JSONFields() {
    static const Fields<jointsReq> f("jointsReq",
                                     {Field("mode", &jointsReq::mode), Field("values", &jointsReq::values)});
    return f;
  }
};

struct valuesReq {
  std::vector<double> values;
  static const Fields<valuesReq>& JSONFields() {
    static const Fields<valuesReq> f("valuesReq", {Field("values", &valuesReq::values)});
    return f;
  }
};

struct stateWriteReq {
  std::string kind;
  // Any JSON integer: its range is checked against the joints, not against
  // a C++ type (a huge offset is out of range, not malformed).
  json offset;
  std::vector<double> values;
  static const Fields<stateWriteReq>& JSONFields() {
    static const Fields<stateWriteReq> f(
        "stateWriteReq", {Field("kind", &stateWriteReq::kind), Field("offset", &stateWriteReq::offset),
                          Field("values", &stateWriteReq::values)});
    return f;
  }
};

struct canCommandReq {
  std::string operation;
  std::vector<int64_t> values;
  static const Fields<canCommandReq>& JSONFields() {
    static const Fields<canCommandReq> f(
        "canCommandReq", {Field("operation", &canCommandReq::operation), Field("values", &canCommandReq::values)});
    return f;
  }
};

struct configurationReq {
  std::string model;
  std::string side;
  static const Fields<configurationReq>& JSONFields() {
    static const Fields<configurationReq> f(
        "Configuration", {Field("model", &configurationReq::model), Field("side", &configurationReq::side)});
    return f;
  }
};

// Numbers as clients expect them: whole values without a fraction part
// (1, not 1.0).
json numbersJSON(const std::vector<double>& values) {
  json out = json::array();
  for (double v : values) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
      out.push_back(static_cast<int64_t>(v));
    } else {
      out.push_back(v);
    }
  }
  return out;
}

// {"speed":{"values":[...],"at":TIME}, "torque":{...},
// "enabled":{"value":B,"at":TIME}}, each member only once set, in the order
// the hand's settings were first set.
json settingsJSON(const std::vector<device::HandSetting>& settings) {
  json out = json::object();
  for (const auto& s : settings) {
    const std::string at = canlog::FormatTime(s.at);
    switch (s.kind) {
      case device::HandSetting::Kind::kSpeed:
        out["speed"] = json{{"values", s.values}, {"at", at}};
        break;
      case device::HandSetting::Kind::kTorque:
        out["torque"] = json{{"values", s.values}, {"at", at}};
        break;
      case device::HandSetting::Kind::kEnabled:
        out["enabled"] = json{{"value", s.enabled}, {"at", at}};
        break;
    }
  }
  return out;
}

base::Error notFound(const std::string& iface) {
  return base::WithCause(std::string(ErrDeviceNotFound.Text()) + ": " + iface, ErrDeviceNotFound);
}

// The offset of a state write: nullopt when it is no integer at all (a
// decoding error); otherwise whether it is a 64-bit integer, and its value.
struct offsetValue {
  bool fits = true;
  int64_t value = 0;
};
std::optional<offsetValue> readOffset(const json& v) {
  if (v.is_null()) return offsetValue{};
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return offsetValue{false, 0};
    return offsetValue{true, static_cast<int64_t>(u)};
  }
  if (v.is_number_integer()) return offsetValue{true, v.get<int64_t>()};
  if (v.is_number_float()) {
    // An integer literal too long for 64 bits arrives as a float; anything
    // with a fraction or an exponent that small is not an integer.
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) >= 9.2e18) return offsetValue{false, 0};
  }
  return std::nullopt;
}

void writeDeviceConfigurationError(httpserver::ResponseWriter& w, const base::Error& err) {
  int status = base::Is(err, device::ErrDeviceNotFound) ? 404 : waitStatus(err);
  writeErr(w, status != 0 ? status : 400, err.Text());
}

void writeDeviceConnectionError(httpserver::ResponseWriter& w, const base::Error& err) {
  int status = 500;
  if (base::Is(err, device::ErrConnectionBusy)) {
    status = 409;
  } else if (base::Is(err, base::ErrDeadlineExceeded)) {
    status = 504;
  } else if (base::Is(err, base::ErrCanceled)) {
    status = 408;
  }
  writeErr(w, status, "设备连接失败: " + err.Text());
}

}  // namespace

std::vector<device::Device> Server::listDevices() const {
  if (!mgr_) return {};
  return mgr_->List();
}

void Server::BroadcastDevices() { hub_->broadcast(kEventDevices, json(listDevices())); }

void Server::writeDevicesChanged(httpserver::ResponseWriter& w) {
  json list = listDevices();
  hub_->broadcast(kEventDevices, list);
  writeData(w, list);
}

device::Lease Server::driverFor(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string iface = r.PathValue("iface");
  if (!mgr_) {
    writeErr(w, 404, notFound(iface).Text());
    return {};
  }
  // Bounded: a device held by a stuck probe or reconfiguration answers 503
  // instead of holding the request.
  auto lease = mgr_->LeaseDriver(r.ctx, iface);
  if (!lease.ok()) {
    const base::Error& err = lease.error();
    if (base::Is(err, device::ErrDeviceNotFound)) {
      writeErr(w, 404, notFound(iface).Text());
    } else if (int status = waitStatus(err); status != 0) {
      writeErr(w, status, err.Text());
    } else {
      // The request itself ended (its client left, or its deadline passed).
      writeErr(w, base::Is(err, base::ErrDeadlineExceeded) ? 504 : 408, err.Text());
    }
    return {};
  }
  return std::move(lease).value();
}

base::Error Server::runDeviceCommand(httpserver::Request& r, motion::Operation op, const DriverOp& command) {
  return motion_->RunDeviceCommand(r.ctx, r.PathValue("iface"), op, command);
}

void Server::handleDevices(httpserver::ResponseWriter& w, httpserver::Request&) { writeData(w, listDevices()); }

void Server::handleRefresh(httpserver::ResponseWriter& w, httpserver::Request& r) {
  deviceConnection(w, r, &device::Manager::Rescan);
}

void Server::handleReinit(httpserver::ResponseWriter& w, httpserver::Request& r) {
  deviceConnection(w, r, &device::Manager::Reinitialize);
}

void Server::deviceConnection(httpserver::ResponseWriter& w, httpserver::Request& r,
                              base::Error (device::Manager::*op)(const base::ContextPtr&)) {
  // 1. One at a time, refused rather than queued.
  bool expected = false;
  if (!deviceConnectionBusy_.compare_exchange_strong(expected, true)) {
    writeErr(w, 409, "设备连接失败: " + device::ErrConnectionBusy.Text());
    return;
  }
  // 2. The wait is bounded; the operation itself may outlive it.
  auto parent = r.ctx ? r.ctx : base::Context::Background();
  auto [ctx, release] = base::WithTimeout(parent, kDeviceConnectionWait);
  struct outcome {
    base::Error err;
  };
  auto result = std::make_shared<base::BoundedQueue<outcome>>(1);
  // 3. The task owns the busy flag until the manager returns, whatever
  // happens to this request. The manager's operation observes ctx, so a
  // client that leaves ends the wait (the vendor call itself may go on; the
  // manager then refuses further operations with its own busy error).
  base::Error started = base::StartDetached([self = shared_from_this(), ctx = ctx, op, result] {
    base::Error err = self->motion_->WithAllTasksStopped(ctx, [&]() -> base::Error {
      if (base::Error done = ctx->Err(); done) return done;
      if (!self->mgr_) return base::Error::New("设备管理器未就绪");
      return ((*self->mgr_).*op)(ctx);
    });
    result->Offer(outcome{err});
    self->deviceConnectionBusy_.store(false);
  });
  if (started) {
    // No task owns the flag: give it back, or every later call is refused.
    deviceConnectionBusy_.store(false);
    release();
    log_->Warn("设备连接请求失败", {{"path", r.path}, {"err", started}});
    writeErr(w, 500, "设备连接失败: " + started.Text());
    return;
  }
  // 4. The result or the end of the wait.
  base::Error err;
  if (auto got = result->Pop(ctx); got.ok()) {
    err = got->err;
  } else {
    err = got.error();
  }
  release();
  // 5.
  if (!err) {
    writeDevicesChanged(w);
    return;
  }
  // 6. A failed operation may still have changed the list, unless it never
  // ran or was cut short.
  log_->Warn("设备连接请求失败", {{"path", r.path}, {"err", err}});
  if (!base::IsCanceledOrExpired(err) && !base::Is(err, device::ErrConnectionBusy)) BroadcastDevices();
  if (!mgr_) {
    writeErr(w, 503, "设备连接失败: " + err.Text());
    return;
  }
  writeDeviceConnectionError(w, err);
}

void Server::handleConfigureDevice(httpserver::ResponseWriter& w, httpserver::Request& r) {
  configurationReq req;
  if (!decode(w, r, req)) return;
  const std::string iface = r.PathValue("iface");
  const device::Configuration c{req.model, req.side};
  if (!mgr_) {
    writeErr(w, 404, device::ErrDeviceNotFound.Text() + ": " + iface);
    return;
  }
  if (base::Error err = mgr_->ValidateConfiguration(iface, c); err) {
    writeDeviceConfigurationError(w, err);
    return;
  }
  if (base::Error err = motion_->WithDeviceTasksStopped(r.ctx, iface, [&] { return mgr_->Configure(iface, c); });
      err) {
    writeDeviceConfigurationError(w, err);
    return;
  }
  writeDevicesChanged(w);
}

void Server::handleResetDeviceConfiguration(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string iface = r.PathValue("iface");
  if (!mgr_ || !mgr_->HasDevice(iface)) {
    writeErr(w, 404, device::ErrDeviceNotFound.Text() + ": " + iface);
    return;
  }
  if (base::Error err =
          motion_->WithDeviceTasksStopped(r.ctx, iface, [&] { return mgr_->ResetConfiguration(iface); });
      err) {
    writeDeviceConfigurationError(w, err);
    return;
  }
  writeDevicesChanged(w);
}

void Server::handleSetJoints(httpserver::ResponseWriter& w, httpserver::Request& r) {
  jointsReq req;
  if (!decode(w, r, req)) return;
  auto ctx = r.ctx;
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kSetJoints, [&](driver::HandDriver& d) {
                      return d.SetJoints(ctx, req.mode, req.values);
                    }));
}

void Server::handleSetSpeed(httpserver::ResponseWriter& w, httpserver::Request& r) {
  valuesReq req;
  if (!decode(w, r, req)) return;
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kSetSpeed, [&](driver::HandDriver& d) {
                      base::Error err = d.SetSpeed(r.ctx, req.values);
                      if (!err) {
                        mgr_->Settings().SetValues(r.PathValue("iface"), device::HandSetting::Kind::kSpeed, req.values);
                      }
                      return err;
                    }));
}

void Server::handleSetTorque(httpserver::ResponseWriter& w, httpserver::Request& r) {
  valuesReq req;
  if (!decode(w, r, req)) return;
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kSetTorque, [&](driver::HandDriver& d) -> base::Error {
                      auto* t = driver::AsTorqueSetter(&d);
                      if (t == nullptr) return driver::ErrUnsupported;
                      base::Error err = t->SetTorque(r.ctx, req.values);
                      if (!err) {
                        mgr_->Settings().SetValues(r.PathValue("iface"), device::HandSetting::Kind::kTorque, req.values);
                      }
                      return err;
                    }));
}

void Server::handleEnable(httpserver::ResponseWriter& w, httpserver::Request& r) {
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kEnable, [&](driver::HandDriver& d) {
                      base::Error err = d.Enable(r.ctx);
                      if (!err) mgr_->Settings().SetEnabled(r.PathValue("iface"), true);
                      return err;
                    }));
}

void Server::handleDisable(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto ctx = r.ctx;
  const std::string iface = r.PathValue("iface");
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kDisable, [&](driver::HandDriver& d) {
    base::Error err = d.Disable(ctx);
    if (!err) mgr_->Settings().SetEnabled(iface, false);
    return err;
  }));
}

// What this controller last set on the hand (speed, torque, enable state).
void Server::handleSettings(httpserver::ResponseWriter& w, httpserver::Request& r) {
  device::Lease lease = driverFor(w, r);
  if (!lease) return;
  writeData(w, settingsJSON(mgr_->Settings().Get(r.PathValue("iface"))));
}

void Server::handleClearErrors(httpserver::ResponseWriter& w, httpserver::Request& r) {
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kClearErrors,
                                        [&](driver::HandDriver& d) { return d.ClearErrors(r.ctx); }));
}

void Server::handleHome(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto ctx = r.ctx;
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kHome, [&](driver::HandDriver& d) { return d.Home(ctx); }));
}

void Server::handleState(httpserver::ResponseWriter& w, httpserver::Request& r) {
  device::Lease lease = driverFor(w, r);
  if (!lease) return;
  std::string kind = r.QueryValue("kind");
  if (kind.empty()) kind = "position";
  auto values = lease->ReadState(r.ctx, kind);
  if (!values.ok()) {
    writeDriverErr(w, values.error());
    return;
  }
  json data;
  data["kind"] = kind;
  data["values"] = numbersJSON(*values);
  writeData(w, data);
}

void Server::handleWriteState(httpserver::ResponseWriter& w, httpserver::Request& r) {
  stateWriteReq req;
  if (!decode(w, r, req)) return;
  const std::optional<offsetValue> offset = readOffset(req.offset);
  if (!offset) {
    writeErr(w, 400, "请求体无效: " + bind::typeError(req.offset, "int", "stateWriteReq.offset").Text());
    return;
  }
  if (req.kind.empty()) {
    writeErr(w, 400, "缺少状态 kind");
    return;
  }
  for (double v : req.values) {
    if (!std::isfinite(v)) {
      writeErr(w, 400, "状态写入 values 必须为有限数值");
      return;
    }
  }
  // The checks that need the device's descriptor run on the driver the
  // arbitration hands over; a refusal among them is answered as itself.
  int refusedStatus = 0;
  std::string refusedText;
  auto refuse = [&](int status, std::string text) {
    refusedStatus = status;
    refusedText = std::move(text);
    return base::Error::New(refusedText);
  };
  base::Error err = runDeviceCommand(r, motion::Operation::kWriteState, [&](driver::HandDriver& d) -> base::Error {
    auto* writer = driver::AsStateWriter(&d);
    if (writer == nullptr) return driver::ErrUnsupported;
    const auto desc = d.Descriptor();
    auto spec = desc ? desc->ReadSpecFor(req.kind) : std::nullopt;
    if (!spec || !spec->writable) return refuse(405, "该状态不可写");
    const auto joints = static_cast<int64_t>(desc->joints.size());
    if (!offset->fits || offset->value < 0 || offset->value > joints || req.values.empty() ||
        offset->value + static_cast<int64_t>(req.values.size()) > joints) {
      return refuse(400, "状态写入 offset/values 超出关节范围");
    }
    return writer->WriteState(r.ctx, req.kind, static_cast<int>(offset->value), req.values);
  });
  if (refusedStatus != 0) {
    writeErr(w, refusedStatus, refusedText);
    return;
  }
  writeMotionResult(w, err);
}

void Server::handleTactile(httpserver::ResponseWriter& w, httpserver::Request& r) {
  device::Lease lease = driverFor(w, r);
  if (!lease) return;
  // A finger that is absent or not a decimal number reads as 0.
  int finger = 0;
  {
    const std::string text = r.QueryValue("finger");
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    bool digits = i < text.size();
    for (size_t k = i; k < text.size(); ++k) digits = digits && std::isdigit(static_cast<unsigned char>(text[k]));
    if (digits) {
      errno = 0;
      long v = std::strtol(text.c_str(), nullptr, 10);
      if (errno == 0 && v >= INT32_MIN && v <= INT32_MAX) finger = static_cast<int>(v);
    }
  }
  auto tactile = lease->ReadTactile(r.ctx, finger);
  if (!tactile.ok()) {
    writeDriverErr(w, tactile.error());
    return;
  }
  writeData(w, json(*tactile));
}

void Server::handleInfo(httpserver::ResponseWriter& w, httpserver::Request& r) {
  device::Lease lease = driverFor(w, r);
  if (!lease) return;
  auto info = lease->DeviceInfo(r.ctx);
  if (!info.ok()) {
    writeDriverErr(w, info.error());
    return;
  }
  writeData(w, json(*info));
}

void Server::handleCANCommand(httpserver::ResponseWriter& w, httpserver::Request& r) {
  canCommandReq req;
  if (!decode(w, r, req)) return;
  if (req.operation != driver::kOperationRead && req.operation != driver::kOperationWrite) {
    writeErr(w, 400, "operation 必须为 read 或 write");
    return;
  }
  const std::string command = r.PathValue("command");
  std::optional<driver::CANCommandResult> result;
  auto run = [&](driver::HandDriver& d) -> base::Error {
    auto* exec = driver::AsCANCommandExecutor(&d);
    if (exec == nullptr) return driver::ErrUnsupported;
    auto got = exec->ExecuteCANCommand(r.ctx, command, req.operation, req.values);
    if (!got.ok()) return got.error();
    result = std::move(got).value();
    return {};
  };
  // A write moves or reconfigures the hand: whatever else drives it stops
  // first, and the latched stop refuses it.
  const auto op = req.operation == driver::kOperationWrite ? motion::Operation::kCANWrite : motion::Operation::kCANRead;
  if (base::Error err = runDeviceCommand(r, op, run); err) {
    writeMotionResult(w, err);
    return;
  }
  writeData(w, json(*result));
}

void Server::handleEvents(httpserver::ResponseWriter& w, httpserver::Request& r) {
  hub_->handle(w, r, [this](std::string_view origin, const httpserver::Request& req) {
    return originAllowed(origin, req);
  });
}

events::EventSubscription Server::SubscribeEvents(size_t capacity) { return hub_->subscribe(capacity); }

canlog::Sink Server::LogSink() {
  std::weak_ptr<hub> weak = hub_;
  return [weak](const canlog::Entry& e) {
    auto h = weak.lock();
    if (h) h->broadcastCANLog(e);
  };
}

canlog::Listening Server::LogListening() {
  std::weak_ptr<hub> weak = hub_;
  return [weak] {
    auto h = weak.lock();
    return h && h->canLogListening();
  };
}

DanceStatusCallback Server::DanceEventBroadcaster() {
  std::weak_ptr<hub> weak = hub_;
  return [weak](const json& status) {
    if (auto h = weak.lock()) h->broadcast(kEventDanceStatus, status);
  };
}

void Server::CloseEventStreams() { hub_->closeAll(); }

size_t Server::EventClientCount() const { return hub_->clientCount(); }

}  // namespace api

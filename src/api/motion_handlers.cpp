// The motion routes: every route that moves a hand or changes its force or
// limits (joints, speed, torque, enable and disable, clearing errors,
// homing, state writes, raw CAN function codes), and the latched stop
// (estop.h) that refuses them. Each goes through the motion arbiter.
#include <chrono>
#include <cmath>

#include "api/estop.h"
#include "api/respond.h"
#include "api/server.h"
#include "driver/errors.h"

namespace api {

const base::Error& ErrStopLatched = motion::ErrStopLatched;

namespace {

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
    static const Fields<stateWriteReq> f("stateWriteReq",
                                         {Field("kind", &stateWriteReq::kind), Field("offset", &stateWriteReq::offset),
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

}  // namespace

void Server::registerMotionRoutes(httpserver::ServeMux& mux) {
  route(mux, "POST /api/devices/{iface}/joints", &Server::handleSetJoints);
  route(mux, "POST /api/devices/{iface}/speed", &Server::handleSetSpeed);
  route(mux, "POST /api/devices/{iface}/torque", &Server::handleSetTorque);
  route(mux, "POST /api/devices/{iface}/enable", &Server::handleEnable);
  route(mux, "POST /api/devices/{iface}/disable", &Server::handleDisable);
  route(mux, "POST /api/devices/{iface}/clear-errors", &Server::handleClearErrors);
  route(mux, "POST /api/devices/{iface}/home", &Server::handleHome);
  route(mux, "POST /api/devices/{iface}/state", &Server::handleWriteState);
  route(mux, "POST /api/devices/{iface}/can-commands/{command}", &Server::handleCANCommand);
  route(mux, "GET /api/stop", &Server::handleStopStatus);
  route(mux, "POST /api/stop", &Server::handleStop);
  route(mux, "DELETE /api/stop", &Server::handleReleaseStop);
}

base::Error Server::runDeviceCommand(httpserver::Request& r, motion::Operation op, const DriverOp& command) {
  return motion_->RunDeviceCommand(r.ctx, r.PathValue("iface"), op, command);
}

void Server::handleSetJoints(httpserver::ResponseWriter& w, httpserver::Request& r) {
  jointsReq req;
  if (!decode(w, r, req)) return;
  auto ctx = r.ctx;
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kSetJoints,
                                        [&](driver::HandDriver& d) { return d.SetJoints(ctx, req.mode, req.values); }));
}

void Server::handleSetSpeed(httpserver::ResponseWriter& w, httpserver::Request& r) {
  valuesReq req;
  if (!decode(w, r, req)) return;
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kSetSpeed, [&](driver::HandDriver& d) {
                      base::Error err = d.SetSpeed(r.ctx, req.values);
                      if (err.ok()) {
                        mgr_->Settings().SetValues(r.PathValue("iface"), device::HandSetting::Kind::kSpeed, req.values);
                      }
                      return err;
                    }));
}

void Server::handleSetTorque(httpserver::ResponseWriter& w, httpserver::Request& r) {
  valuesReq req;
  if (!decode(w, r, req)) return;
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kSetTorque, [&](driver::HandDriver& d) -> base::Error {
                      base::Error err = d.SetTorque(r.ctx, req.values);
                      if (err.ok()) {
                        mgr_->Settings().SetValues(r.PathValue("iface"), device::HandSetting::Kind::kTorque,
                                                   req.values);
                      }
                      return err;
                    }));
}

void Server::handleEnable(httpserver::ResponseWriter& w, httpserver::Request& r) {
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kEnable, [&](driver::HandDriver& d) {
                      base::Error err = d.Enable(r.ctx);
                      if (err.ok()) mgr_->Settings().SetEnabled(r.PathValue("iface"), true);
                      return err;
                    }));
}

void Server::handleDisable(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto ctx = r.ctx;
  const std::string iface = r.PathValue("iface");
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kDisable, [&](driver::HandDriver& d) {
                      base::Error err = d.Disable(ctx);
                      if (err.ok()) mgr_->Settings().SetEnabled(iface, false);
                      return err;
                    }));
}

void Server::handleClearErrors(httpserver::ResponseWriter& w, httpserver::Request& r) {
  writeMotionResult(w, runDeviceCommand(r, motion::Operation::kClearErrors,
                                        [&](driver::HandDriver& d) { return d.ClearErrors(r.ctx); }));
}

void Server::handleHome(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto ctx = r.ctx;
  writeMotionResult(w,
                    runDeviceCommand(r, motion::Operation::kHome, [&](driver::HandDriver& d) { return d.Home(ctx); }));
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
    if (!d.WritesState()) return driver::ErrUnsupported;
    const auto desc = d.Descriptor();
    auto spec = desc ? desc->ReadSpecFor(req.kind) : std::nullopt;
    const std::optional<driver::StateKind> kind = driver::StateKindFromName(req.kind);
    if (!spec || !spec->writable || !kind) return refuse(405, "该状态不可写");
    const auto joints = static_cast<int64_t>(desc->joints.size());
    if (!offset->fits || offset->value < 0 || offset->value > joints || req.values.empty() ||
        offset->value + static_cast<int64_t>(req.values.size()) > joints) {
      return refuse(400, "状态写入 offset/values 超出关节范围");
    }
    return d.WriteState(r.ctx, *kind, static_cast<int>(offset->value), req.values);
  });
  if (refusedStatus != 0) {
    writeErr(w, refusedStatus, refusedText);
    return;
  }
  writeMotionResult(w, err);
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
    auto got = d.ExecuteCANCommand(r.ctx, command, req.operation, req.values);
    if (!got.ok()) return got.error();
    result = std::move(got).value();
    return {};
  };
  // A write moves or reconfigures the hand: whatever else drives it stops
  // first, and the latched stop refuses it.
  const auto op = req.operation == driver::kOperationWrite ? motion::Operation::kCANWrite : motion::Operation::kCANRead;
  if (base::Error err = runDeviceCommand(r, op, run); !err.ok()) {
    writeMotionResult(w, err);
    return;
  }
  writeData(w, json(*result));
}

// How long the stop waits for motion requests admitted before it, and how
// long it gives each hand to report and take its hold position.
constexpr auto kStopDrain = std::chrono::seconds(3);
constexpr auto kHoldTimeout = std::chrono::seconds(2);

void Server::handleStop(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!motion_->Latch(kStopDrain)) {
    log_->Warn("急停：等待进行中的运动请求超时", {{"addr", r.remoteAddr}});
  }
  // Clients hear of it first, so that teleoperation stops sending at once.
  hub_->broadcast(kEventEStop, json{{"engaged", true}});
  base::Error err = motion_->HoldAll(kHoldTimeout);
  if (!err.ok()) log_->Warn("急停：停止手势或手势舞失败", {{"err", err}});
  log_->Warn("急停已触发", {{"addr", r.remoteAddr}});
  writeData(w, json{{"engaged", true}});
}

void Server::handleReleaseStop(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (motion_->Release()) {
    log_->Info("急停已解除", {{"addr", r.remoteAddr}});
    hub_->broadcast(kEventEStop, json{{"engaged", false}});
  }
  writeData(w, json{{"engaged", false}});
}

void Server::handleStopStatus(httpserver::ResponseWriter& w, httpserver::Request&) {
  writeData(w, json{{"engaged", motion_->Latched()}});
}

}  // namespace api

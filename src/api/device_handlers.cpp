// The device routes: listing, refresh and reinit, manual configuration, and
// what can be read from a hand without moving it (state, tactile, device
// information, the settings last set). The routes that move a hand are in
// motion_handlers.cpp. Also the server's event methods over the hub.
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

void Server::registerDeviceRoutes(httpserver::ServeMux& mux) {
  route(mux, "GET /api/devices", &Server::handleDevices);
  route(mux, "POST /api/devices/refresh", &Server::handleRefresh);
  route(mux, "POST /api/devices/reinit", &Server::handleReinit);
  route(mux, "PUT /api/devices/{iface}/configuration", &Server::handleConfigureDevice);
  route(mux, "DELETE /api/devices/{iface}/configuration", &Server::handleResetDeviceConfiguration);
  route(mux, "GET /api/devices/{iface}/state", &Server::handleState);
  route(mux, "GET /api/devices/{iface}/tactile", &Server::handleTactile);
  route(mux, "GET /api/devices/{iface}/info", &Server::handleInfo);
  route(mux, "GET /api/devices/{iface}/settings", &Server::handleSettings);
}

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
      if (base::Error done = ctx->Err(); !done.ok()) return done;
      if (!self->mgr_) return base::Error::New("设备管理器未就绪");
      return ((*self->mgr_).*op)(ctx);
    });
    result->Offer(outcome{err});
    self->deviceConnectionBusy_.store(false);
  });
  if (!started.ok()) {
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
  if (err.ok()) {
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
  if (base::Error err = mgr_->ValidateConfiguration(iface, c); !err.ok()) {
    writeDeviceConfigurationError(w, err);
    return;
  }
  if (base::Error err = motion_->WithDeviceTasksStopped(r.ctx, iface, [&] { return mgr_->Configure(iface, c); });
      !err.ok()) {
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
  if (base::Error err = motion_->WithDeviceTasksStopped(r.ctx, iface, [&] { return mgr_->ResetConfiguration(iface); });
      !err.ok()) {
    writeDeviceConfigurationError(w, err);
    return;
  }
  writeDevicesChanged(w);
}

// What this controller last set on the hand (speed, torque, enable state).
void Server::handleSettings(httpserver::ResponseWriter& w, httpserver::Request& r) {
  device::Lease lease = driverFor(w, r);
  if (!lease) return;
  writeData(w, settingsJSON(mgr_->Settings().Get(r.PathValue("iface"))));
}

void Server::handleState(httpserver::ResponseWriter& w, httpserver::Request& r) {
  device::Lease lease = driverFor(w, r);
  if (!lease) return;
  std::string kind = r.QueryValue("kind");
  if (kind.empty()) kind = driver::StateKindName(driver::StateKind::kPosition);
  // No model reads a kind without a name.
  const std::optional<driver::StateKind> known = driver::StateKindFromName(kind);
  if (!known) {
    writeDriverErr(w, driver::ErrUnsupported);
    return;
  }
  auto values = lease->ReadState(r.ctx, *known);
  if (!values.ok()) {
    writeDriverErr(w, values.error());
    return;
  }
  json data;
  data["kind"] = kind;
  data["values"] = numbersJSON(*values);
  writeData(w, data);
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

void Server::handleEvents(httpserver::ResponseWriter& w, httpserver::Request& r) {
  hub_->handle(w, r,
               [this](std::string_view origin, const httpserver::Request& req) { return originAllowed(origin, req); });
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

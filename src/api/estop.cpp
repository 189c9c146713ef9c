// The latched stop (estop.h) and its routes.
#include "api/estop.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "api/respond.h"
#include "api/server.h"

namespace api {

const base::Error ErrStopLatched = base::Error::New("急停已触发");

StopLatch::Admission::~Admission() {
  if (latch_ == nullptr) return;
  {
    base::MutexLock lock(latch_->mu_);
    --latch_->admitted_;
  }
  latch_->cv_.notify_all();
}

std::optional<StopLatch::Admission> StopLatch::Admit() {
  base::MutexLock lock(mu_);
  if (engaged_) return std::nullopt;
  ++admitted_;
  return Admission(this);
}

bool StopLatch::Engage(int64_t drainMs) {
  base::UniqueLock lock(mu_);
  engaged_ = true;
  return cv_.wait_for(lock.native(), std::chrono::milliseconds(drainMs), [this]() NO_THREAD_SAFETY_ANALYSIS {
    return admitted_ == 0;
  });
}

bool StopLatch::Release() {
  base::MutexLock lock(mu_);
  bool was = engaged_;
  engaged_ = false;
  return was;
}

bool StopLatch::Engaged() const {
  base::MutexLock lock(mu_);
  return engaged_;
}

namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

// A CAN command body asking for a write. A body that does not parse is
// left to the route, which refuses it.
bool canCommandWrite(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find("operation");
  return it != doc.end() && it->is_string() && it->get<std::string>() == "write";
}

}  // namespace

bool latchedRoute(const httpserver::Request& r) {
  if (r.method != "POST") return false;
  auto s = segments(r.path);
  if (s.size() < 3 || s[0] != "api") return false;
  if (s[1] == "dances") return s.size() == 4 && s[3] == "play";
  if (s[1] != "devices") return false;
  if (s.size() == 4) {
    const std::string_view op = s[3];
    return op == "joints" || op == "speed" || op == "torque" || op == "enable" || op == "home" || op == "state";
  }
  if (s.size() == 6 && s[3] == "gestures" && s[5] == "play") return true;
  if (s.size() == 5 && s[3] == "can-commands") return canCommandWrite(r.body);
  return false;
}

httpserver::Handler withStopLatch(std::shared_ptr<StopLatch> latch, httpserver::Handler next) {
  return [latch = std::move(latch), next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!latchedRoute(r)) {
      next(w, r);
      return;
    }
    auto admission = latch->Admit();
    if (!admission) {
      writeErr(w, 409, ErrStopLatched.Text());
      return;
    }
    next(w, r);
  };
}

// How long the stop waits for motion requests admitted before it, and how
// long it gives each hand to report and take its hold position.
constexpr int64_t kStopDrainMs = 3000;
constexpr auto kHoldTimeout = std::chrono::seconds(2);

void Server::handleStop(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!stop_->Engage(kStopDrainMs)) {
    log_->Warn("急停：等待进行中的运动请求超时", {{"addr", r.remoteAddr}});
  }
  // Clients hear of it first, so that teleoperation stops sending at once.
  hub_->broadcast(kEventEStop, json{{"engaged", true}});
  base::Error err = motion_->WithAllTasksStopped(nullptr, [this] {
    holdAllHands();
    return base::Error();
  });
  if (err) log_->Warn("急停：停止手势或手势舞失败", {{"err", err}});
  log_->Warn("急停已触发", {{"addr", r.remoteAddr}});
  writeData(w, json{{"engaged", true}});
}

void Server::handleReleaseStop(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (stop_->Release()) {
    log_->Info("急停已解除", {{"addr", r.remoteAddr}});
    hub_->broadcast(kEventEStop, json{{"engaged", false}});
  }
  writeData(w, json{{"engaged", false}});
}

void Server::handleStopStatus(httpserver::ResponseWriter& w, httpserver::Request&) {
  writeData(w, json{{"engaged", stop_->Engaged()}});
}

// Sends every hand its own current position as its target, so that a hand
// still travelling toward an earlier target stops where it is.
void Server::holdAllHands() {
  if (!mgr_) return;
  for (const auto& d : listDevices()) {
    if (!d.online) continue;
    device::Lease lease = mgr_->AcquireDriver(d.iface);
    if (!lease) continue;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHoldTimeout);
    auto pos = lease->ReadState(ctx, "position");
    base::Error err = pos.ok() ? lease->SetJoints(ctx, "", *pos) : pos.error();
    cancel();
    if (err) log_->Warn("急停：保持当前位置失败", {{"iface", d.iface}, {"err", err}});
  }
}

}  // namespace api

// The latched stop (estop.h) and its routes.
#include "api/estop.h"

#include <chrono>

#include "api/respond.h"
#include "api/server.h"

namespace api {

const base::Error& ErrStopLatched = motion::ErrStopLatched;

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
  if (err) log_->Warn("急停：停止手势或手势舞失败", {{"err", err}});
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

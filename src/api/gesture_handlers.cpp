// The /api/gestures routes and gesture playback on a device.
#include <optional>

#include "api/respond.h"
#include "api/server.h"
#include "base/format.h"

namespace api {

namespace {

// Request records: the gesture record, read strictly (unknown keys fail).
struct gestureStepBody {
  std::string mode;
  gesture::JointValues values;
  int64_t holdMs = 0;
  static const Fields<gestureStepBody>& JSONFields() {
    static const Fields<gestureStepBody> f(
        "Step", {Field("mode", &gestureStepBody::mode), Field("values", &gestureStepBody::values),
                 Field("holdMs", &gestureStepBody::holdMs)});
    return f;
  }
};

struct gestureModelBody {
  std::optional<std::vector<gestureStepBody>> steps;  // null and absent stay null
  static const Fields<gestureModelBody>& JSONFields() {
    static const Fields<gestureModelBody> f("ModelData", {Field("steps", &gestureModelBody::steps)});
    return f;
  }
};

struct gestureBody {
  std::string name;
  std::optional<std::map<std::string, gestureModelBody>> models;
  static const Fields<gestureBody>& JSONFields() {
    static const Fields<gestureBody> f("Gesture",
                                       {Field("name", &gestureBody::name), Field("models", &gestureBody::models)});
    return f;
  }

  gesture::Gesture record() const {
    gesture::Gesture g;
    g.name = name;
    if (models) {
      g.models.emplace();
      for (const auto& [model, body] : *models) {
        gesture::ModelData data;
        if (body.steps) {
          data.steps.SetPresent(true);
          for (const auto& s : *body.steps) data.steps.push_back(gesture::Step{s.mode, s.values, s.holdMs});
        }
        (*g.models)[model] = std::move(data);
      }
    }
    return g;
  }
};

constexpr const char* kGestureNotFound = "手势不存在";
// The stores are given at start-up; a server built without them refuses
// changes rather than pretend they were kept.
constexpr const char* kGestureStoreMissing = "手势库未就绪";

}  // namespace

void Server::registerGestureRoutes(httpserver::ServeMux& mux) {
  route(mux, "GET /api/gestures", &Server::handleListGestures);
  route(mux, "GET /api/gestures/{name}", &Server::handleGetGesture);
  route(mux, "POST /api/gestures", &Server::handleSaveGesture);
  route(mux, "DELETE /api/gestures/{name}", &Server::handleDeleteGesture);
  route(mux, "POST /api/devices/{iface}/gestures/{name}/play", &Server::handlePlayGesture);
  route(mux, "POST /api/devices/{iface}/gestures/stop", &Server::handleStopGesture);
}

void Server::handleListGestures(httpserver::ResponseWriter& w, httpserver::Request&) {
  json list = json::array();
  if (gestures_) {
    for (const auto& g : gestures_->List()) list.push_back(json(*g));
  }
  writeData(w, list);
}

void Server::handleGetGesture(httpserver::ResponseWriter& w, httpserver::Request& r) {
  gesture::GesturePtr g = gestures_ ? gestures_->Get(r.PathValue("name")) : nullptr;
  if (!g) {
    writeErr(w, 404, kGestureNotFound);
    return;
  }
  writeData(w, json(*g));
}

void Server::handleSaveGesture(httpserver::ResponseWriter& w, httpserver::Request& r) {
  gestureBody body;
  if (!decode(w, r, body)) return;
  const gesture::Gesture g = body.record();
  // Models whose hands take whole position vectors only: a pose that leaves
  // a joint out could never be sent, so it is refused now rather than when
  // it plays.
  if (g.models && reg_) {
    for (const auto& [model, data] : *g.models) {
      auto desc = reg_->Get(model);
      if (!desc || !desc->RequiresFullPositionVector()) continue;
      for (size_t i = 0; i < data.steps.size(); ++i) {
        const auto& step = data.steps[i];
        auto resolved = desc->ResolvePositionValues(step.mode, step.values);
        if (!resolved.ok()) {
          writeErr(w, 400, base::Sprintf("手势 %q[%s] 第 %d 帧: %s", g.name, model, i + 1, resolved.error().Text()));
          return;
        }
      }
    }
  }
  if (!gestures_) {
    writeErr(w, 503, kGestureStoreMissing);
    return;
  }
  if (base::Error err = gestures_->Save(g); !err.ok()) {
    writeErr(w, 400, err.Text());
    return;
  }
  writeData(w, json(g));
}

void Server::handleDeleteGesture(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!gestures_) {
    writeErr(w, 404, kGestureNotFound);
    return;
  }
  if (base::Error err = gestures_->Delete(r.PathValue("name")); !err.ok()) {
    writeErr(w, 404, err.Text());
    return;
  }
  writeOK(w);
}

void Server::handlePlayGesture(httpserver::ResponseWriter& w, httpserver::Request& r) {
  gesture::GesturePtr g = gestures_ ? gestures_->Get(r.PathValue("name")) : nullptr;
  if (!g) {
    writeErr(w, 404, kGestureNotFound);
    return;
  }
  if (base::Error err = motion_->StartGesture(r.ctx, r.PathValue("iface"), g); !err.ok()) {
    int status = base::Is(err, ErrDeviceNotFound) ? 404 : base::Is(err, ErrStopLatched) ? 409 : waitStatus(err);
    writeErr(w, status != 0 ? status : 400, err.Text());
    return;
  }
  writeOK(w);
}

void Server::handleStopGesture(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // A playback stuck in a driver call that ignores its cancellation is
  // reported rather than waited for without end.
  if (base::Error err = motion_->StopGesture(r.ctx, r.PathValue("iface")); !err.ok()) {
    int status = waitStatus(err);
    writeErr(w, status != 0 ? status : 500, err.Text());
    return;
  }
  writeOK(w);
}

}  // namespace api

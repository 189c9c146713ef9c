// The /api/dances routes: the dance store with its checks, and playing,
// stopping and changing a dance through the engine.
#include <optional>

#include "api/respond.h"
#include "api/server.h"
#include "base/format.h"

namespace api {

namespace {

// Request records, read strictly (unknown keys fail).
struct danceStepBody {
  std::string mode;
  gesture::JointValues values;
  int64_t durationMs = 0;
  static const Fields<danceStepBody>& JSONFields() {
    static const Fields<danceStepBody> f("Step",
                                         {Field("mode", &danceStepBody::mode), Field("values", &danceStepBody::values),
                                          Field("durationMs", &danceStepBody::durationMs)});
    return f;
  }
};

std::vector<dance::Step> steps(const std::vector<danceStepBody>& in) {
  std::vector<dance::Step> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(dance::Step{s.mode, s.values, s.durationMs});
  return out;
}

struct danceModelBody {
  std::vector<danceStepBody> steps;
  std::map<std::string, std::vector<danceStepBody>> stepsBySide;
  std::string afterRound;
  static const Fields<danceModelBody>& JSONFields() {
    static const Fields<danceModelBody> f(
        "ModelData", {Field("steps", &danceModelBody::steps), Field("stepsBySide", &danceModelBody::stepsBySide),
                      Field("afterRound", &danceModelBody::afterRound)});
    return f;
  }
};

struct danceBody {
  std::string name;
  uint64_t revision = 0;
  std::optional<std::map<std::string, danceModelBody>> models;
  static const Fields<danceBody>& JSONFields() {
    static const Fields<danceBody> f("Dance", {Field("name", &danceBody::name), Field("revision", &danceBody::revision),
                                               Field("models", &danceBody::models)});
    return f;
  }

  dance::Dance record() const {
    dance::Dance d;
    d.name = name;
    d.revision = revision;
    if (models) {
      d.models.emplace();
      for (const auto& [model, body] : *models) {
        dance::ModelData data;
        data.steps = steps(body.steps);
        for (const auto& [side, list] : body.stepsBySide) data.stepsBySide[side] = steps(list);
        data.afterRound = body.afterRound;
        (*d.models)[model] = std::move(data);
      }
    }
    return d;
  }
};

struct targetBody {
  std::string iface;
  int64_t stepInterval = 0;
  static const Fields<targetBody>& JSONFields() {
    static const Fields<targetBody> f(
        "Target", {Field("iface", &targetBody::iface), Field("stepInterval", &targetBody::stepInterval)});
    return f;
  }
};

struct scheduleBody {
  std::string mode;
  int64_t gapMs = 0;
  std::vector<std::string> modelOrder;
  static const Fields<scheduleBody>& JSONFields() {
    static const Fields<scheduleBody> f("Schedule",
                                        {Field("mode", &scheduleBody::mode), Field("gapMs", &scheduleBody::gapMs),
                                         Field("modelOrder", &scheduleBody::modelOrder)});
    return f;
  }
};

struct playDanceReq {
  std::vector<targetBody> targets;
  int64_t loopCount = 0;
  int64_t loopInterval = 0;
  std::optional<scheduleBody> schedule;
  static const Fields<playDanceReq>& JSONFields() {
    static const Fields<playDanceReq> f(
        "playDanceReq",
        {Field("targets", &playDanceReq::targets), Field("loopCount", &playDanceReq::loopCount),
         Field("loopInterval", &playDanceReq::loopInterval), Field("schedule", &playDanceReq::schedule)});
    return f;
  }

  std::vector<dance::Target> danceTargets() const {
    std::vector<dance::Target> out;
    out.reserve(targets.size());
    for (const auto& t : targets) out.push_back(dance::Target{t.iface, t.stepInterval});
    return out;
  }
  dance::Params danceParams() const { return dance::Params{loopCount, loopInterval}; }
  std::optional<dance::Schedule> danceSchedule() const {
    if (!schedule) return std::nullopt;
    return dance::Schedule{schedule->mode, schedule->gapMs, schedule->modelOrder};
  }
};

json danceStatusJSON(const DanceEngine& engine) {
  auto [status, progress] = engine.StatusAndProgress();
  return DanceStatusJSON(status, progress);
}

constexpr const char* kDanceNotFound = "手势舞不存在";
constexpr const char* kEngineMissing = "手势舞引擎未就绪";
constexpr const char* kDanceStoreMissing = "手势舞库未就绪";

// The checks run before a dance is stored; an empty text means it passes.
std::string checkDance(const dance::Dance& d, const model::RegistryPtr& reg) {
  if (!d.HasSteps()) return base::Sprintf("手势舞 %q 所有型号序列均为空", d.name);
  for (const auto& [model, data] : *d.models) {
    if (base::Error err = data.ValidateTiming(); !err.ok()) {
      return base::Sprintf("手势舞 %q[%s]: %s", d.name, model, err.Text());
    }
    for (const auto& [side, list] : data.stepsBySide) {
      if (side != "left" && side != "right") {
        return base::Sprintf("手势舞 %q[%s] 左右手标识 %q 无效", d.name, model, side);
      }
    }
    if (!data.HasSteps() || !reg) continue;
    auto desc = reg->Get(model);
    if (!desc || !desc->RequiresFullPositionVector()) continue;
    const std::pair<const char*, const std::vector<dance::Step>*> sequences[] = {
        {"shared", &data.steps},
        {"left", data.stepsBySide.count("left") ? &data.stepsBySide.at("left") : nullptr},
        {"right", data.stepsBySide.count("right") ? &data.stepsBySide.at("right") : nullptr},
    };
    for (const auto& [label, list] : sequences) {
      if (list == nullptr) continue;
      for (size_t i = 0; i < list->size(); ++i) {
        auto resolved = desc->ResolvePositionValues((*list)[i].mode, (*list)[i].values);
        if (!resolved.ok()) {
          return base::Sprintf("手势舞 %q[%s/%s] 第 %d 帧: %s", d.name, model, label, i + 1, resolved.error().Text());
        }
      }
    }
  }
  return {};
}

}  // namespace

void Server::registerDanceRoutes(httpserver::ServeMux& mux) {
  route(mux, "GET /api/dances", &Server::handleListDances);
  route(mux, "GET /api/dances/status", &Server::handleDanceStatus);
  route(mux, "GET /api/dances/{name}", &Server::handleGetDance);
  route(mux, "POST /api/dances", &Server::handleSaveDance);
  route(mux, "DELETE /api/dances/{name}", &Server::handleDeleteDance);
  route(mux, "POST /api/dances/{name}/play", &Server::handlePlayDance);
  route(mux, "POST /api/dances/stop", &Server::handleStopDance);
  route(mux, "POST /api/dances/params", &Server::handleUpdateDanceParams);
}

void Server::handleListDances(httpserver::ResponseWriter& w, httpserver::Request&) {
  json list = json::array();
  if (dances_) {
    for (const auto& d : dances_->List()) list.push_back(json(*d));
  }
  writeData(w, list);
}

void Server::handleGetDance(httpserver::ResponseWriter& w, httpserver::Request& r) {
  dance::DancePtr d = dances_ ? dances_->Get(r.PathValue("name")) : nullptr;
  if (!d) {
    writeErr(w, 404, kDanceNotFound);
    return;
  }
  writeData(w, json(*d));
}

void Server::handleSaveDance(httpserver::ResponseWriter& w, httpserver::Request& r) {
  danceBody body;
  if (!decode(w, r, body)) return;
  dance::Dance d = body.record();
  if (std::string problem = checkDance(d, reg_); !problem.empty()) {
    writeErr(w, 400, problem);
    return;
  }
  if (!dances_) {
    writeErr(w, 503, kDanceStoreMissing);
    return;
  }
  if (base::Error err = dances_->Save(d); !err.ok()) {
    writeErr(w, base::Is(err, dance::ErrRevisionConflict) ? 409 : 400, err.Text());
    return;
  }
  // The stored record carries the merged models and the new revision.
  dance::DancePtr stored = dances_->Get(d.name);
  writeData(w, stored ? json(*stored) : json(d));
}

void Server::handleDeleteDance(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!dances_) {
    writeErr(w, 404, kDanceNotFound);
    return;
  }
  if (base::Error err = dances_->Delete(r.PathValue("name")); !err.ok()) {
    writeErr(w, 404, err.Text());
    return;
  }
  writeOK(w);
}

void Server::handlePlayDance(httpserver::ResponseWriter& w, httpserver::Request& r) {
  DanceEnginePtr engine = danceEngine();
  if (!engine) {
    writeErr(w, 503, kEngineMissing);
    return;
  }
  playDanceReq req;
  if (!decode(w, r, req)) return;
  const std::string name = r.PathValue("name");
  const std::vector<dance::Target> targets = req.danceTargets();
  const dance::Schedule schedule = req.danceSchedule().value_or(dance::Schedule{"parallel", 0, {}});
  base::Error err = motion_->StartDance(
      r.ctx, targets, [&] { return engine->PlayScheduled(name, targets, req.danceParams(), schedule); });
  if (!err.ok()) {
    int status = base::Is(err, ErrStopLatched) ? 409 : waitStatus(err);
    writeErr(w, status != 0 ? status : 400, err.Text());
    return;
  }
  writeData(w, danceStatusJSON(*engine));
}

void Server::handleStopDance(httpserver::ResponseWriter& w, httpserver::Request&) {
  DanceEnginePtr engine = danceEngine();
  if (!engine) {
    writeErr(w, 503, kEngineMissing);
    return;
  }
  engine->Stop();
  writeOK(w);
}

void Server::handleUpdateDanceParams(httpserver::ResponseWriter& w, httpserver::Request& r) {
  DanceEnginePtr engine = danceEngine();
  if (!engine) {
    writeErr(w, 503, kEngineMissing);
    return;
  }
  playDanceReq req;
  if (!decode(w, r, req)) return;
  // Only the engine's own lock: changing parameters moves no new hand.
  if (base::Error err = engine->UpdateParamsScheduled(req.danceTargets(), req.danceParams(), req.danceSchedule());
      !err.ok()) {
    writeErr(w, 400, err.Text());
    return;
  }
  writeData(w, danceStatusJSON(*engine));
}

void Server::handleDanceStatus(httpserver::ResponseWriter& w, httpserver::Request&) {
  DanceEnginePtr engine = danceEngine();
  writeData(w, engine ? danceStatusJSON(*engine) : DanceStatusJSON(dance::Status{}));
}

}  // namespace api

// Motion arbitration: which activity stops before another one drives a
// hand. Every transition runs under gestureTxMu_, so a command, a gesture
// start, a dance start and a reconfiguration of the same hand never
// interleave with a gesture or dance being stopped.
#include "api/motion.h"

#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "api/respond.h"
#include "api/server.h"
#include "base/format.h"
#include "dance/engine.h"

namespace api {

namespace {

base::Error deviceNotFound(const std::string& iface) {
  return base::WithCause(std::string(ErrDeviceNotFound.Text()) + ": " + iface, ErrDeviceNotFound);
}

}  // namespace

namespace {

std::vector<dance::Target> engineTargets(const std::vector<DanceTarget>& targets) {
  std::vector<dance::Target> out;
  out.reserve(targets.size());
  for (const auto& t : targets) out.push_back(dance::Target{t.iface, t.stepInterval});
  return out;
}

dance::Schedule engineSchedule(const DanceSchedule& s) { return dance::Schedule{s.mode, s.gapMs, s.modelOrder}; }

class engineAdapter final : public DanceEngine {
 public:
  explicit engineAdapter(std::shared_ptr<dance::Engine> engine) : engine_(std::move(engine)) {}

  base::Error PlayScheduled(const std::string& name, const std::vector<DanceTarget>& targets, int64_t loopCount,
                            int64_t loopInterval, const DanceSchedule& schedule) override {
    return engine_->PlayScheduled(name, engineTargets(targets), dance::Params{loopCount, loopInterval},
                                  engineSchedule(schedule));
  }
  base::Error UpdateParamsScheduled(const std::vector<DanceTarget>& targets, int64_t loopCount, int64_t loopInterval,
                                    const std::optional<DanceSchedule>& schedule) override {
    std::optional<dance::Schedule> s;
    if (schedule) s = engineSchedule(*schedule);
    return engine_->UpdateParamsScheduled(engineTargets(targets), dance::Params{loopCount, loopInterval}, s);
  }
  void Stop() override { engine_->Stop(); }
  json Status() const override { return json(engine_->Status()); }
  base::Error RunWithTargetStopped(const std::string& iface, const std::function<base::Error()>& fn) override {
    return engine_->RunWithTargetStopped(iface, fn);
  }
  base::Error RunWhileStopped(const std::function<base::Error()>& fn) override {
    return engine_->RunWhileStopped(fn);
  }

 private:
  const std::shared_ptr<dance::Engine> engine_;
};

}  // namespace

DanceEnginePtr AdaptDanceEngine(std::shared_ptr<dance::Engine> engine) {
  if (!engine) return nullptr;
  return std::make_shared<engineAdapter>(std::move(engine));
}

json stoppedDanceStatus() { return json(dance::Status{}); }

Option WithGestureStore(gesture::StorePtr store) {
  return [store = std::move(store)](Server& s) { s.gestures_ = store; };
}

Option WithDanceStore(dance::StorePtr store) {
  return [store = std::move(store)](Server& s) { s.dances_ = store; };
}

void Server::SetDanceEngine(DanceEnginePtr engine) {
  std::lock_guard lock(engineMu_);
  engine_ = std::move(engine);
}

DanceEnginePtr Server::danceEngine() const {
  std::lock_guard lock(engineMu_);
  return engine_;
}

void Server::StopAllMotion() {
  withAllTasksStopped([] { return base::Error(); }).Ignore();
}

void Server::stopGestureLocked(const std::string& iface) {
  std::shared_ptr<gestureRun> run;
  {
    std::lock_guard lock(playingMu_);
    auto it = playing_.find(iface);
    if (it == playing_.end()) return;
    run = std::move(it->second);
    playing_.erase(it);
  }
  run->cancel();
  run->waitDone();
}

void Server::stopAllGesturesLocked() {
  std::map<std::string, std::shared_ptr<gestureRun>, std::less<>> runs;
  {
    std::lock_guard lock(playingMu_);
    runs.swap(playing_);
  }
  // Cancel all first, so the playbacks wind down together.
  for (auto& [iface, run] : runs) run->cancel();
  for (auto& [iface, run] : runs) run->waitDone();
}

base::Error Server::runWithTasksStoppedLocked(const std::string* iface, const std::function<base::Error()>& op) {
  if (iface != nullptr) {
    stopGestureLocked(*iface);
  } else {
    stopAllGesturesLocked();
  }
  DanceEnginePtr engine = danceEngine();
  if (!engine) return op();
  // The engine stops the dance (the whole dance, on every hand) and runs op
  // while it still holds its transition lock, so no dance can restart on the
  // device before op is done.
  return iface != nullptr ? engine->RunWithTargetStopped(*iface, op) : engine->RunWhileStopped(op);
}

base::Error Server::runDeviceMotion(const std::string& iface, const DriverOp& command) {
  std::lock_guard tx(gestureTxMu_);
  {
    // Only proves the device exists before anything is stopped for it.
    device::Lease probe = mgr_ ? mgr_->AcquireDriver(iface) : device::Lease();
    if (!probe) return deviceNotFound(iface);
  }
  return runWithTasksStoppedLocked(&iface, [&]() -> base::Error {
    // A fresh lease: stopping may have taken a while, and the driver may
    // have been replaced meanwhile.
    device::Lease lease = mgr_->AcquireDriver(iface);
    if (!lease) return deviceNotFound(iface);
    return command(*lease.Driver());
  });
}

base::Error Server::withDeviceTasksStopped(const std::string& iface, const std::function<base::Error()>& op) {
  std::lock_guard tx(gestureTxMu_);
  return runWithTasksStoppedLocked(&iface, op);
}

base::Error Server::withAllTasksStopped(const std::function<base::Error()>& op) {
  std::lock_guard tx(gestureTxMu_);
  return runWithTasksStoppedLocked(nullptr, op);
}

base::Error Server::transitionToDance(const std::vector<DanceTarget>& targets,
                                      const std::function<base::Error()>& start) {
  std::lock_guard tx(gestureTxMu_);
  std::set<std::string, std::less<>> seen;
  for (const auto& t : targets) {
    if (seen.insert(t.iface).second) stopGestureLocked(t.iface);
  }
  return start();
}

base::Error Server::startGesture(const std::string& iface, const gesture::GesturePtr& g) {
  std::lock_guard tx(gestureTxMu_);
  std::string model;
  {
    device::Lease lease = mgr_ ? mgr_->AcquireDriver(iface) : device::Lease();
    if (!lease) return deviceNotFound(iface);
    driver::DescriptorPtr desc = lease->Descriptor();
    model = desc ? desc->model : lease.Model();
  }
  // Checked before anything is stopped: a gesture that cannot play here
  // leaves whatever plays on the device running.
  if (!g->models || g->models->count(model) == 0) {
    return base::Errorf("手势 %s 未覆盖型号 %s", g->name, model);
  }
  stopGestureLocked(iface);

  auto start = [&]() -> base::Error {
    device::Lease lease = mgr_ ? mgr_->AcquireDriver(iface) : device::Lease();
    if (!lease) return deviceNotFound(iface);
    auto run = std::make_shared<gestureRun>();
    // Independent of the request: the playback outlives it and ends only
    // by itself or through the stop primitives.
    std::tie(run->ctx, run->cancel) = base::WithCancel(base::Context::Background());
    {
      std::lock_guard lock(playingMu_);
      playing_[iface] = run;
    }
    auto playback = [self = shared_from_this(), run, lease = std::move(lease), g, model, iface]() mutable {
      base::Error err = gesture::Play(run->ctx, *lease.Driver(), *g, model);
      if (err && !base::IsCanceledOrExpired(err)) {
        self->log_->Warn("手势执行失败", {{"iface", iface}, {"gesture", g->name}, {"err", err}});
      }
      lease.Release();
      {
        std::lock_guard lock(self->playingMu_);
        auto it = self->playing_.find(iface);
        if (it != self->playing_.end() && it->second == run) self->playing_.erase(it);
      }
      run->cancel();  // releases the context's resources
      run->finish();
    };
    try {
      std::thread(std::move(playback)).detach();
    } catch (const std::system_error& e) {
      // No task will ever raise done: take the run back out.
      {
        std::lock_guard lock(playingMu_);
        auto it = playing_.find(iface);
        if (it != playing_.end() && it->second == run) playing_.erase(it);
      }
      run->cancel();
      run->finish();
      return base::Error::New(std::string("启动手势任务失败: ") + e.what());
    }
    return base::Error();
  };
  DanceEnginePtr engine = danceEngine();
  return engine ? engine->RunWithTargetStopped(iface, start) : start();
}

}  // namespace api

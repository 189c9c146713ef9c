// The dance package's engine behind the arbitration's DanceEngine view.
#include "dance/engine.h"
#include "motion/motion.h"

namespace motion {

namespace {

using json = nlohmann::ordered_json;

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
  json Status() const override {
    auto [status, progress] = engine_->StatusAndProgress();
    json j = status;
    if (!progress.empty()) {
      json p = json::object();
      for (const auto& [iface, step] : progress) p[iface] = step;
      j["progress"] = std::move(p);
    }
    return j;
  }
  base::Error RunWithTargetStopped(const std::string& iface, const std::function<base::Error()>& fn) override {
    return engine_->RunWithTargetStopped(iface, fn);
  }
  base::Error RunWhileStopped(const std::function<base::Error()>& fn) override {
    return engine_->RunWhileStopped(fn);
  }
  bool Uses(const std::string& iface) const override { return engine_->Uses(iface); }

 private:
  const std::shared_ptr<dance::Engine> engine_;
};

}  // namespace

// Leases for the dance engine, each with its write side. The release runs
// on whichever thread ends the run.
class Arbiter::danceDrivers final : public dance::DriverResolver,
                                    public dance::DriverIdentityLeaseResolver,
                                    public dance::DeviceIdentityResolver {
 public:
  explicit danceDrivers(std::weak_ptr<Arbiter> arbiter) : arbiter_(std::move(arbiter)) {}

  // Never without a lease: a driver that could be closed meanwhile.
  driver::HandDriverPtr Driver(const std::string&) override { return nullptr; }

  dance::DriverIdentityLease AcquireDriverIdentity(const std::string& iface) override {
    auto self = arbiter_.lock();
    if (!self || !self->mgr_ || self->Latched()) return {};
    auto lease = std::make_shared<device::Lease>(self->mgr_->AcquireDriver(iface));
    if (!*lease) return {};
    return {lease->Driver(grant()), lease->Model(), lease->Side(), [lease] { lease->Release(); }};
  }

  bool DeviceIdentity(const std::string& iface, std::string* model, std::string* side) override {
    auto self = arbiter_.lock();
    return self && self->mgr_ && self->mgr_->DeviceIdentity(iface, model, side);
  }

 private:
  const std::weak_ptr<Arbiter> arbiter_;
};

std::shared_ptr<dance::DriverResolver> Arbiter::DanceDrivers() {
  return std::make_shared<danceDrivers>(weak_from_this());
}

DanceEnginePtr AdaptDanceEngine(std::shared_ptr<dance::Engine> engine) {
  if (!engine) return nullptr;
  return std::make_shared<engineAdapter>(std::move(engine));
}

json StoppedDanceStatus() { return json(dance::Status{}); }

}  // namespace motion

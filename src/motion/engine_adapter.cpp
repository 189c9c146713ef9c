// The dance package's engine behind the arbitration's DanceEngine view.
#include "dance/engine.h"
#include "motion/motion.h"

namespace motion {

namespace {

class engineAdapter final : public DanceEngine {
 public:
  explicit engineAdapter(std::shared_ptr<dance::Engine> engine) : engine_(std::move(engine)) {}

  base::Error PlayScheduled(const std::string& name, const std::vector<dance::Target>& targets,
                            const dance::Params& params, const dance::Schedule& schedule) override {
    return engine_->PlayScheduled(name, targets, params, schedule);
  }
  base::Error UpdateParamsScheduled(const std::vector<dance::Target>& targets, const dance::Params& params,
                                    const std::optional<dance::Schedule>& schedule) override {
    return engine_->UpdateParamsScheduled(targets, params, schedule);
  }
  void Stop() override { engine_->Stop(); }
  std::pair<dance::Status, dance::Progress> StatusAndProgress() const override { return engine_->StatusAndProgress(); }
  base::Error RunWithTargetStopped(const std::string& iface, const std::function<base::Error()>& fn) override {
    return engine_->RunWithTargetStopped(iface, fn);
  }
  base::Error RunWhileStopped(const std::function<base::Error()>& fn) override { return engine_->RunWhileStopped(fn); }
  bool Uses(const std::string& iface) const override { return engine_->Uses(iface); }

 private:
  const std::shared_ptr<dance::Engine> engine_;
};

}  // namespace

// Leases for the dance engine, each with its write side. The release runs
// on whichever thread ends the run.
class Arbiter::danceDrivers final : public dance::DriverResolver {
 public:
  explicit danceDrivers(std::weak_ptr<Arbiter> arbiter) : arbiter_(std::move(arbiter)) {}

  dance::DriverLease AcquireDriver(const std::string& iface) override {
    auto self = arbiter_.lock();
    if (!self || !self->mgr_ || self->Latched()) return {};
    auto lease = std::make_shared<device::Lease>(self->mgr_->AcquireDriver(iface));
    if (!*lease) return {};
    return {lease->Driver(grant()), lease->Model(), lease->Side(), [lease] { lease->Release(); }};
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

}  // namespace motion

#include "dance/engine.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "canlog/canlog.h"
#include "gesture/storage.h"

namespace dance {

using base::Clock;
using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Records

const std::vector<std::string>& DefaultModelOrder() {
  static const std::vector<std::string> order = {"T2", "T3", "R2", "T4", "R4", "R3", "T6", "R5", "T8", "R7"};
  return order;
}

namespace {

std::string trimLower(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

}  // namespace

base::Result<Schedule> normalizeSchedule(const Schedule& s) {
  Schedule out;
  out.mode = trimLower(s.mode);
  if (out.mode.empty()) out.mode = kModeParallel;
  if (out.mode != kModeParallel && out.mode != kModeRolling) {
    return base::Errorf("手势舞执行模式 %q 无效", out.mode);
  }
  if (s.gapMs < 0 || s.gapMs > kMaxGapMs) return base::Error::New("设备间隔必须在 0~60000ms");
  if (out.mode == kModeParallel) return out;

  out.gapMs = s.gapMs;
  for (const auto& entry : s.modelOrder) {
    std::string m(base::TrimSpace(entry));
    if (m.empty() || std::find(out.modelOrder.begin(), out.modelOrder.end(), m) != out.modelOrder.end()) continue;
    out.modelOrder.push_back(std::move(m));
  }
  if (out.modelOrder.empty()) out.modelOrder = DefaultModelOrder();
  return out;
}

std::string normalizedSide(std::string_view side) {
  std::string s = trimLower(side);
  if (s == "left" || s == "right") return s;
  return "unknown";
}

// ---------------------------------------------------------------------------
// Run state

namespace {

// Calls a lease's release function at most once.
class ReleaseOnce {
 public:
  ReleaseOnce() = default;
  explicit ReleaseOnce(ReleaseFunc fn) : fn_(std::move(fn)) {}
  ReleaseOnce(ReleaseOnce&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  // No assignment: overwriting a live lease would have to release it.
  ReleaseOnce& operator=(ReleaseOnce&&) = delete;
  ReleaseOnce(const ReleaseOnce&) = delete;
  ReleaseOnce& operator=(const ReleaseOnce&) = delete;
  ~ReleaseOnce() { (*this)(); }

  void operator()() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

  // Takes over a lease of a record that holds none.
  void Hold(ReleaseFunc fn) {
    (*this)();
    fn_ = std::move(fn);
  }

 private:
  ReleaseFunc fn_;
};

// Which of the model's sequences a hand of this side plays, with the label
// its messages use.
base::Error selectSteps(const ModelData& md, const std::string& side, const std::vector<Step>** steps,
                        std::string* label) {
  if (side == "left" || side == "right") {
    if (auto it = md.stepsBySide.find(side); it != md.stepsBySide.end() && !it->second.empty()) {
      *steps = &it->second;
      *label = side;
      return base::Error();
    }
    if (!md.steps.empty()) {
      *steps = &md.steps;
      *label = "shared";
      return base::Error();
    }
    return base::Errorf("未提供 %s 手序列，也没有共享序列", side);
  }
  if (!md.steps.empty()) {
    *steps = &md.steps;
    *label = "shared";
    return base::Error();
  }
  for (const char* s : {"left", "right"}) {
    if (auto it = md.stepsBySide.find(s); it != md.stepsBySide.end() && !it->second.empty()) {
      return base::Error::New("设备手别未知且没有通用序列，请先配置左右手");
    }
  }
  return base::Error::New("序列为空");
}

const base::Error& errNoDescriptor() {
  static const base::Error err = base::Error::New("驱动未提供型号描述");
  return err;
}

int sideRank(const std::string& side) {
  if (side == "left") return 0;
  if (side == "right") return 1;
  return 2;
}

}  // namespace

struct Engine::ResolvedTarget {
  Target target;
  std::string model;
  std::string side;  // "left", "right" or "unknown"
  driver::HandDriverPtr driver;
  std::vector<ResolvedStep> steps;
  std::vector<SafetyStep> safety;
  ReleaseOnce release;
};

struct Engine::Run {
  std::string name;
  std::vector<ResolvedTarget> targets;  // play order; immutable once running
  std::set<std::string> active;
  std::vector<TargetGroup> groups;            // rolling only
  std::vector<std::vector<size_t>> groupIdx;  // indexes into targets, per group
  std::chrono::system_clock::time_point startedAt;
  Clock::time_point start;  // every runner's schedule counts from here
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  // Changeable; guarded by the engine's mu_.
  Params params;
  std::map<std::string, int64_t> stepIntervals;
  Schedule schedule;
  std::optional<size_t> currentGroup;
  int64_t round = 0;
  Progress progress;

  // Raised by the watcher once every runner thread has ended.
  base::Mutex doneMu;
  std::condition_variable doneCv;
  bool runnersDone GUARDED_BY(doneMu) = false;

  void markRunnersDone() {
    base::MutexLock lock(doneMu);
    runnersDone = true;
    doneCv.notify_all();
  }
  void waitRunnersDone() {
    base::UniqueLock lock(doneMu);
    doneCv.wait(lock.native(), [&]() REQUIRES(doneMu) { return runnersDone; });
  }
};

// Paces one runner against absolute deadlines. Each pause moves the
// schedule on by its length and sleeps until the new deadline, so the time
// spent sending and waking does not accumulate. A deadline that has already
// passed is not waited for (the runner catches up within the round); at the
// next round boundary the schedule restarts from now rather than from a
// missed deadline, so a hand that fell behind never bursts through poses.
class Engine::Pacer {
 public:
  Pacer(base::TimeSource& clock, Clock::time_point start) : clock_(clock), due_(start) {}

  // Sleeps until the schedule has advanced by ms; false when cancelled.
  // Nothing is waited for ms <= 0.
  bool Pause(const base::ContextPtr& ctx, int64_t ms) {
    if (ms <= 0) return true;
    due_ += std::chrono::milliseconds(ms);
    if (clock_.Now() >= due_) {
      met_ = false;
      return !ctx->Done();
    }
    met_ = true;
    return !clock_.WaitUntil(ctx, due_);
  }

  // Where the schedule stands: the last deadline when it was met, else now
  // (behind schedule, or no deadline since the round began).
  Clock::time_point Settle() const { return met_ ? due_ : clock_.Now(); }

  // A new round starts where the schedule stands.
  void BeginRound() {
    due_ = Settle();
    met_ = false;
  }

  // Continues from a point known to be on schedule.
  void Restart(Clock::time_point t) {
    due_ = t;
    met_ = true;
  }

 private:
  base::TimeSource& clock_;
  Clock::time_point due_;
  bool met_ = true;
};

// ---------------------------------------------------------------------------
// Engine

EnginePtr NewEngine(StorePtr store, DriverResolverPtr resolver, EventCallback onEvent, EngineOptions opts) {
  return EnginePtr(new Engine(std::move(store), std::move(resolver), std::move(onEvent), std::move(opts)));
}

Engine::Engine(StorePtr store, DriverResolverPtr resolver, EventCallback onEvent, EngineOptions opts)
    : store_(std::move(store)),
      resolver_(std::move(resolver)),
      onEvent_(std::move(onEvent)),
      safetyGestures_(std::move(opts.safetyGestures)),
      clock_(opts.clock ? opts.clock : base::RealTime()) {}

Engine::~Engine() {
  {
    base::MutexLock tx(txMu_);
    RunPtr run;
    {
      base::MutexLock lock(mu_);
      run = std::move(current_);
    }
    if (run) {
      run->cancel();
      run->waitRunnersDone();
    }
  }
  base::UniqueLock lock(threadsMu_);
  threadsCv_.wait(lock.native(), [&]() REQUIRES(threadsMu_) { return liveWatchers_ == 0; });
}

void Engine::emitHandingOver(base::UniqueLock& stateLock, const dance::Status& s) const {
  // The emit lock is taken before the state lock is let go, so events reach
  // the callback in the order their snapshots were taken.
  base::MutexLock emitLock(emitMu_);
  stateLock.Unlock();
  if (onEvent_) onEvent_(s);
}

void Engine::emitStopped() const {
  base::MutexLock emitLock(emitMu_);
  if (onEvent_) onEvent_(dance::Status{});
}

dance::Status Engine::Status() const {
  base::MutexLock lock(mu_);
  return statusLocked();
}

std::pair<dance::Status, dance::Progress> Engine::StatusAndProgress() const {
  base::MutexLock lock(mu_);
  return {statusLocked(), current_ ? current_->progress : dance::Progress{}};
}

void Engine::noteStep(Run& run, const std::string& iface, StepProgress p) {
  base::MutexLock lock(mu_);
  run.progress[iface] = p;
}

dance::Status Engine::statusLocked() const {
  dance::Status s;
  if (!current_) return s;
  const Run& r = *current_;
  s.state = kStatePlaying;
  s.name = r.name;
  s.params = r.params;
  s.perModelStepInterval = r.stepIntervals;
  for (const auto& t : r.targets) s.targets.push_back(t.target.iface);
  s.startedAt = r.startedAt;
  s.schedule = r.schedule;
  s.groups = r.groups;
  if (r.currentGroup) {
    s.currentModel = r.groups[*r.currentGroup].model;
    s.currentTargets = r.groups[*r.currentGroup].targets;
  }
  s.currentRound = r.round;
  return s;
}

DriverLease Engine::acquire(const std::string& iface) {
  DriverLease lease;
  if (resolver_) lease = resolver_->AcquireDriver(iface);
  if (!lease.driver) {
    if (lease.release) lease.release();
    return {};
  }
  if (lease.model.empty()) {
    if (auto desc = lease.driver->Descriptor()) {
      lease.model = desc->model;
    } else {
      lease.model = lease.driver->Model();
    }
  }
  return lease;
}

base::Error Engine::resolveTarget(const Dance& d, const Target& t, const gesture::GesturePtr& safety,
                                  bool safetyMissing, ResolvedTarget* out) {
  DriverLease lease = acquire(t.iface);
  if (!lease.driver) {
    if (lease.release) lease.release();
    return base::Errorf("设备 %q 不存在或未识别", t.iface);
  }
  // From here on the lease belongs to out, which the caller releases on
  // failure.
  out->target = t;
  out->driver = lease.driver;
  out->release.Hold(std::move(lease.release));
  out->model = lease.model;
  out->side = normalizedSide(lease.side);
  const std::string& model = out->model;

  const ModelData* md = nullptr;
  if (d.models) {
    if (auto it = d.models->find(model); it != d.models->end()) md = &it->second;
  }
  if (md == nullptr) return base::Errorf("手势舞 %q 未覆盖设备 %q 的型号 %q", d.name, t.iface, model);

  auto after = NormalizeAfterRound(md->afterRound);
  if (!after.ok()) return base::Errorf("手势舞 %q[%s]: %w", d.name, model, after.error());

  const std::vector<Step>* steps = nullptr;
  std::string label;
  if (base::Error e = selectSteps(*md, out->side, &steps, &label); !e.ok()) {
    return base::Errorf("手势舞 %q[%s] 设备 %q: %w", d.name, model, t.iface, e);
  }

  driver::DescriptorPtr desc = out->driver->Descriptor();
  out->steps.reserve(steps->size());
  for (size_t i = 0; i < steps->size(); ++i) {
    const Step& s = (*steps)[i];
    if (!desc) return base::Errorf("手势舞 %q[%s/%s] 第 %d 帧: %w", d.name, model, label, i + 1, errNoDescriptor());
    auto v = desc->ResolvePositionValues(s.mode, s.values);
    if (!v.ok()) return base::Errorf("手势舞 %q[%s/%s] 第 %d 帧: %w", d.name, model, label, i + 1, v.error());
    if (s.durationMs < 0 || s.durationMs > kMaxStepDurationMs) {
      return base::Errorf("手势舞 %q[%s/%s] 第 %d 帧: durationMs 必须在 0~%dms", d.name, model, label, i + 1,
                          kMaxStepDurationMs);
    }
    out->steps.push_back({s.mode, std::move(v).value(), s.durationMs});
  }

  if (*after == kAfterRoundSafety && safetyGestures_) {
    if (safetyMissing) return base::Errorf("防撞手势 %q 不存在，已拒绝执行手势舞", kSafetyGestureName);
    base::Error e = [&]() -> base::Error {
      const gesture::ModelData* gm = nullptr;
      if (safety->models) {
        if (auto it = safety->models->find(model); it != safety->models->end()) gm = &it->second;
      }
      if (gm == nullptr || gm->steps.empty()) return base::Errorf("防撞手势 %q 未覆盖型号 %q", safety->name, model);
      for (size_t i = 0; i < gm->steps.size(); ++i) {
        const gesture::Step& s = gm->steps[i];
        if (!desc) return base::Errorf("防撞手势 %q[%s] 第 %d 帧: %w", safety->name, model, i + 1, errNoDescriptor());
        auto v = desc->ResolvePositionValues(s.mode, s.values);
        if (!v.ok()) return base::Errorf("防撞手势 %q[%s] 第 %d 帧: %w", safety->name, model, i + 1, v.error());
        out->safety.push_back({s.mode, std::move(v).value()});
      }
      return base::Error();
    }();
    if (!e.ok()) return base::Errorf("设备 %q: %w", t.iface, e);
  }
  return base::Error();
}

base::Error Engine::PlayScheduled(const std::string& name, const std::vector<Target>& targets, const Params& params,
                                  const Schedule& schedule) {
  if (targets.empty()) return base::Error::New("targets 不能为空");
  auto sched = normalizeSchedule(schedule);
  if (!sched.ok()) return sched.error();
  // Two runners on one hand would interleave their poses; refuse it the way
  // a parameter update does.
  {
    std::set<std::string> seen;
    for (const auto& t : targets) {
      if (!seen.insert(t.iface).second) return base::Errorf("目标设备 %q 重复", t.iface);
    }
  }

  base::MutexLock tx(txMu_);
  DancePtr d = store_ ? store_->Get(name) : nullptr;
  if (!d) return base::Errorf("手势舞 %q 不存在", name);

  gesture::GesturePtr safety;
  bool safetyMissing = false;
  if (safetyGestures_) {
    safety = safetyGestures_->Get(kSafetyGestureName);
    safetyMissing = safety == nullptr;
  }

  // Leases taken so far are released by the destructors of these records
  // when a later target fails.
  std::vector<ResolvedTarget> resolved;
  resolved.reserve(targets.size());
  for (const auto& t : targets) {
    resolved.emplace_back();
    RETURN_IF_ERROR(resolveTarget(*d, t, safety, safetyMissing, &resolved.back()));
  }

  auto run = std::make_shared<Run>();
  run->name = name;
  run->params = params;
  run->schedule = *sched;

  if (run->schedule.mode == kModeRolling) {
    const auto& order = run->schedule.modelOrder;
    auto rank = [&](const std::string& model) {
      return static_cast<size_t>(std::find(order.begin(), order.end(), model) - order.begin());
    };
    // Sorted through indexes: the records hold leases and are only ever
    // moved into fresh storage, never assigned over.
    std::vector<size_t> idx(resolved.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t ia, size_t ib) {
      const ResolvedTarget& a = resolved[ia];
      const ResolvedTarget& b = resolved[ib];
      size_t ra = rank(a.model), rb = rank(b.model);
      if (ra != rb) return ra < rb;
      if (ra == order.size() && a.model != b.model) return a.model < b.model;
      if (sideRank(a.side) != sideRank(b.side)) return sideRank(a.side) < sideRank(b.side);
      return a.target.iface < b.target.iface;
    });
    std::vector<ResolvedTarget> sorted;
    sorted.reserve(resolved.size());
    for (size_t i : idx) sorted.push_back(std::move(resolved[i]));
    resolved.swap(sorted);
    for (size_t i = 0; i < resolved.size(); ++i) {
      if (i == 0 || resolved[i].model != resolved[i - 1].model) {
        run->groups.push_back({resolved[i].model, {}});
        run->groupIdx.emplace_back();
      }
      run->groups.back().targets.push_back(resolved[i].target.iface);
      run->groupIdx.back().push_back(i);
    }
  }

  stopCurrentLocked();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  run->ctx = ctx;
  run->cancel = cancel;
  for (const auto& t : resolved) {
    run->stepIntervals[t.target.iface] = t.target.stepInterval;
    run->active.insert(t.target.iface);
  }
  run->targets = std::move(resolved);
  run->startedAt = std::chrono::system_clock::now();
  run->start = clock_->Now();

  base::UniqueLock lock(mu_);
  current_ = run;
  // The threads are started under the state lock: they read the run's
  // parameters under it first, so none of them moves a hand before the run is
  // current, and a failure to start one can still be undone quietly.
  if (base::Error e = startThreadsLocked(run); !e.ok()) {
    current_.reset();
    return e;
  }
  emitHandingOver(lock, statusLocked());
  return base::Error();
}

base::Error Engine::startThreadsLocked(const RunPtr& run) {
  std::vector<std::thread> runners;
  {
    base::MutexLock lock(threadsMu_);
    ++liveWatchers_;
  }
  try {
    if (run->schedule.mode == kModeRolling) {
      runners.emplace_back([this, run] { runRolling(run); });
    } else {
      for (size_t i = 0; i < run->targets.size(); ++i) runners.emplace_back([this, run, i] { runOne(run, i); });
    }
    std::thread([this, run, rs = std::move(runners)]() mutable { watch(run, std::move(rs)); }).detach();
    return base::Error();
  } catch (const std::system_error& ex) {
    // The run is not current yet for anyone else: the started runners end
    // at their first look at the state (after the caller lets go of mu_)
    // and release their own leases; the others are released here. A runner
    // never takes mu_ after its first look, so joining them needs mu_ free.
    run->cancel();
    size_t started = runners.size();
    if (run->schedule.mode == kModeRolling) {
      if (started == 0) {
        for (auto& t : run->targets) t.release();
      }
    } else {
      for (size_t i = started; i < run->targets.size(); ++i) run->targets[i].release();
    }
    std::thread([this, rs = std::move(runners)]() mutable {
      for (auto& t : rs) t.join();
      base::MutexLock lock(threadsMu_);
      --liveWatchers_;
      threadsCv_.notify_all();
    }).detach();
    return base::Errorf("启动手势舞线程: %s", ex.what());
  }
}

void Engine::stopCurrentLocked() {
  RunPtr run;
  {
    base::MutexLock lock(mu_);
    run = std::move(current_);
  }
  if (!run) return;
  run->cancel();
  run->waitRunnersDone();
  emitStopped();
}

void Engine::Stop() {
  base::MutexLock tx(txMu_);
  stopCurrentLocked();
}

base::Error Engine::RunWithTargetStopped(const std::string& iface, const std::function<base::Error()>& fn) {
  base::MutexLock tx(txMu_);
  if (Uses(iface)) stopCurrentLocked();
  return fn ? fn() : base::Error();
}

bool Engine::Uses(const std::string& iface) const {
  base::MutexLock lock(mu_);
  return current_ && current_->active.count(iface) > 0;
}

base::Error Engine::RunWhileStopped(const std::function<base::Error()>& fn) {
  base::MutexLock tx(txMu_);
  stopCurrentLocked();
  return fn ? fn() : base::Error();
}

base::Error Engine::UpdateParamsScheduled(const std::vector<Target>& targets, const Params& params,
                                          const std::optional<Schedule>& schedule) {
  base::MutexLock tx(txMu_);
  std::optional<Schedule> sched;
  if (schedule) {
    auto s = normalizeSchedule(*schedule);
    if (!s.ok()) return s.error();
    sched = std::move(s).value();
  }

  base::UniqueLock lock(mu_);
  if (!current_) return base::Error::New("当前无手势舞在执行");
  Run& run = *current_;
  if (sched && (sched->mode != run.schedule.mode || sched->modelOrder != run.schedule.modelOrder)) {
    return base::Error::New("执行中的模式和型号顺序不能热切换，请停止后重新播放");
  }
  std::map<std::string, int64_t> intervals;
  for (const auto& t : targets) {
    if (!intervals.emplace(t.iface, t.stepInterval).second) return base::Errorf("目标设备 %q 重复", t.iface);
  }
  bool same = intervals.size() == run.active.size();
  for (const auto& iface : run.active) same = same && intervals.count(iface) > 0;
  if (!same) return base::Error::New("执行中的目标设备不能热增删，请停止后重新播放");

  run.params = params;
  run.stepIntervals = std::move(intervals);
  if (sched) run.schedule.gapMs = sched->gapMs;
  emitHandingOver(lock, statusLocked());
  return base::Error();
}

// ---------------------------------------------------------------------------
// Runners

bool Engine::runTargetRound(Run& run, const ResolvedTarget& t, int64_t round, int64_t stepInterval, Pacer& pacer) {
  const base::ContextPtr& ctx = run.ctx;
  const bool timed = std::any_of(t.steps.begin(), t.steps.end(), [](const auto& s) { return s.durationMs > 0; });
  for (size_t i = 0; i < t.steps.size(); ++i) {
    // A stopped run must not move the hand again, not even between two
    // steps without a pause.
    if (ctx->Done()) return false;
    const ResolvedStep& s = t.steps[i];
    if (base::Error e = t.driver->SetJoints(ctx, s.mode, s.values); !e.ok()) {
      if (base::Is(e, base::ErrCanceled) || ctx->Done()) return false;
      // Otherwise the step counts as done: one lost pose must not throw the
      // hand out of step with the others.
    }
    noteStep(run, t.target.iface, {round, static_cast<int64_t>(i + 1), static_cast<int64_t>(t.steps.size())});
    if (timed) {
      if (!pacer.Pause(ctx, s.durationMs > 0 ? s.durationMs : stepInterval)) return false;
    } else if (i + 1 < t.steps.size() || !t.safety.empty()) {
      if (!pacer.Pause(ctx, stepInterval)) return false;
    }
  }
  for (const SafetyStep& s : t.safety) {
    if (ctx->Done()) return false;
    // A hand that cannot reach the safety pose must not play on into its
    // neighbours.
    if (base::Error e = t.driver->SetJoints(ctx, s.mode, s.values); !e.ok()) return false;
    if (!pacer.Pause(ctx, stepInterval)) return false;
  }
  return true;
}

void Engine::runOne(const RunPtr& run, size_t index) {
  ResolvedTarget& t = run->targets[index];
  Pacer pacer(*clock_, run->start);
  int64_t rounds = 0;
  for (;;) {
    Params params;
    int64_t stepInterval = 0;
    {
      base::MutexLock lock(mu_);
      if (current_ != run) break;
      params = run->params;
      if (auto it = run->stepIntervals.find(t.target.iface); it != run->stepIntervals.end()) stepInterval = it->second;
    }
    pacer.BeginRound();
    if (!runTargetRound(*run, t, rounds + 1, stepInterval, pacer)) break;
    ++rounds;
    if (params.loopCount > 0 && rounds >= params.loopCount) break;
    if (!pacer.Pause(run->ctx, params.loopInterval)) break;
  }
  t.release();
}

void Engine::runRolling(const RunPtr& run) {
  Pacer pacer(*clock_, run->start);
  int64_t completed = 0;
  bool playing = true;
  while (playing) {
    for (size_t g = 0; g < run->groupIdx.size() && playing; ++g) {
      const auto& members = run->groupIdx[g];
      std::vector<int64_t> intervals(members.size(), 0);
      {
        base::UniqueLock lock(mu_);
        if (current_ != run) {
          playing = false;
          break;
        }
        for (size_t k = 0; k < members.size(); ++k) {
          const auto& iface = run->targets[members[k]].target.iface;
          if (auto it = run->stepIntervals.find(iface); it != run->stepIntervals.end()) intervals[k] = it->second;
        }
        run->currentGroup = g;
        run->round = completed + 1;
        emitHandingOver(lock, statusLocked());
      }

      // Every hand of the group starts its round at the same scheduled
      // moment; the group ends when the slowest hand has finished.
      const Clock::time_point groupStart = pacer.Settle();
      struct Outcome {
        bool ok = false;
        Clock::time_point end;
      };
      std::vector<Outcome> outcomes(members.size());
      auto play = [&](size_t k) {
        Pacer p(*clock_, groupStart);
        p.BeginRound();
        outcomes[k].ok = runTargetRound(*run, run->targets[members[k]], completed + 1, intervals[k], p);
        outcomes[k].end = p.Settle();
      };
      std::vector<std::thread> threads;
      for (size_t k = 1; k < members.size(); ++k) {
        try {
          threads.emplace_back(play, k);
        } catch (const std::system_error&) {
          play(k);  // no thread to spare: play this hand after the others
        }
      }
      play(0);
      for (auto& th : threads) th.join();

      Clock::time_point end = groupStart;
      for (const auto& o : outcomes) {
        playing = playing && o.ok;
        end = std::max(end, o.end);
      }
      if (!playing) break;
      pacer.Restart(end);

      if (g + 1 < run->groupIdx.size()) {
        int64_t gap = 0;
        {
          base::MutexLock lock(mu_);
          if (current_ != run) {
            playing = false;
            break;
          }
          gap = run->schedule.gapMs;
        }
        if (!pacer.Pause(run->ctx, gap)) playing = false;
      }
    }
    if (!playing) break;

    Params params;
    {
      base::UniqueLock lock(mu_);
      if (current_ != run) break;
      params = run->params;
      run->currentGroup.reset();
      run->round = ++completed;
      emitHandingOver(lock, statusLocked());
    }
    if (params.loopCount > 0 && completed >= params.loopCount) break;
    if (!pacer.Pause(run->ctx, params.loopInterval)) break;
  }
  for (auto& t : run->targets) t.release();
}

void Engine::watch(const RunPtr& run, std::vector<std::thread> runners) {
  for (auto& th : runners) th.join();
  run->markRunnersDone();
  {
    base::UniqueLock lock(mu_);
    if (current_ == run) {
      // Ended by itself: the loop count was reached or a hand gave up.
      current_.reset();
      emitHandingOver(lock, statusLocked());
    }
  }
  base::MutexLock lock(threadsMu_);
  --liveWatchers_;
  threadsCv_.notify_all();
}

}  // namespace dance

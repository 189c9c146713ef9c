#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/threads.h"
#include "motion/motion.h"

namespace motion {

const base::Error ErrDeviceNotFound = base::Error::New("设备不存在或未识别");
const base::Error ErrBusy = base::Error::New("设备正忙：上一个动作仍未结束，请稍后重试");
const base::Error ErrStopLatched = base::Error::New("急停已触发");

OperationRule RuleOf(Operation op) {
  // Clearing errors counts as motion: on the classic hands it is the
  // "clear-errors" function-code write, and on every model it returns
  // faulted joints to service, which then drive toward their targets again
  // with full force.
  switch (op) {
    case Operation::kSetJoints:
      return {.moves = true, .preempts = true};
    case Operation::kHome:
      return {.moves = true, .preempts = true};
    case Operation::kCANWrite:
      return {.moves = true, .preempts = true};
    case Operation::kSetSpeed:
      return {.moves = true};
    case Operation::kSetTorque:
      return {.moves = true};
    case Operation::kEnable:
      return {.moves = true};
    case Operation::kClearErrors:
      return {.moves = true};
    case Operation::kWriteState:
      return {.moves = true};
    // Makes the hand limp: what drives it stops first, and the stop lets
    // it through.
    case Operation::kDisable:
      return {.moves = false, .preempts = true};
    case Operation::kCANRead:
      return {.moves = false, .reads = true};
  }
  return {};  // unknown: treated as motion
}

const char* OperationName(Operation op) {
  switch (op) {
    case Operation::kSetJoints:
      return "joints";
    case Operation::kSetSpeed:
      return "speed";
    case Operation::kSetTorque:
      return "torque";
    case Operation::kEnable:
      return "enable";
    case Operation::kDisable:
      return "disable";
    case Operation::kClearErrors:
      return "clear-errors";
    case Operation::kHome:
      return "home";
    case Operation::kWriteState:
      return "state";
    case Operation::kCANWrite:
      return "can-command write";
    case Operation::kCANRead:
      return "can-command read";
  }
  return "?";
}

namespace {

base::Error deviceNotFound(const std::string& iface) {
  return base::WithCause(std::string(ErrDeviceNotFound.Text()) + ": " + iface, ErrDeviceNotFound);
}

}  // namespace

// One running gesture playback: cancel ends it (its context does not depend
// on the request that started it); ended is raised once its task has
// completely finished and released the device.
struct Arbiter::gestureRun {
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  void finish() {
    {
      base::MutexLock lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  // True once run ended; false when wait ended first.
  static bool waitEnded(const std::shared_ptr<gestureRun>& run, const base::ContextPtr& wait) {
    uint64_t handle = 0;
    if (wait) {
      // The callback may still run after this wait returned: it holds the
      // run weakly.
      std::weak_ptr<gestureRun> weak = run;
      handle = wait->OnDone([weak] {
        if (auto r = weak.lock()) {
          base::MutexLock lock(r->mu);
          r->cv.notify_all();
        }
      });
    }
    bool done;
    {
      base::UniqueLock lock(run->mu);
      run->cv.wait(lock.native(), [&]() REQUIRES(run->mu) { return run->ended || (wait && wait->Done()); });
      done = run->ended;
    }
    if (wait) wait->StopOnDone(handle);
    return done;
  }

  base::Mutex mu;
  std::condition_variable cv;
  bool ended GUARDED_BY(mu) = false;
};

ArbiterPtr Arbiter::New(device::ManagerPtr devices, base::LoggerPtr log, base::Duration wait) {
  return ArbiterPtr(new Arbiter(std::move(devices), log ? std::move(log) : base::DefaultLogger(), wait));
}

Arbiter::Arbiter(device::ManagerPtr devices, base::LoggerPtr log, base::Duration wait)
    : mgr_(std::move(devices)), log_(std::move(log)), wait_(wait) {}

Arbiter::~Arbiter() = default;

void Arbiter::SetDanceEngine(DanceEnginePtr engine) {
  base::MutexLock lock(mu_);
  engine_ = std::move(engine);
}

DanceEnginePtr Arbiter::DanceEngine() const {
  base::MutexLock lock(mu_);
  return engine_;
}

std::vector<std::string> Arbiter::Playing() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [iface, run] : playing_) out.push_back(iface);
  return out;
}

Arbiter::admission::~admission() {
  if (a_ == nullptr) return;
  {
    base::MutexLock lock(a_->latchMu_);
    --a_->admitted_;
  }
  a_->latchCv_.notify_all();
}

base::Result<Arbiter::admission> Arbiter::admit() {
  base::MutexLock lock(latchMu_);
  if (latched_) return ErrStopLatched;
  ++admitted_;
  return admission(this);
}

bool Arbiter::Latch(base::Duration drain) {
  base::UniqueLock lock(latchMu_);
  latched_ = true;
  return latchCv_.wait_for(lock.native(), drain, [this]() REQUIRES(latchMu_) { return admitted_ == 0; });
}

bool Arbiter::Release() {
  base::MutexLock lock(latchMu_);
  bool was = latched_;
  latched_ = false;
  return was;
}

bool Arbiter::Latched() const {
  base::MutexLock lock(latchMu_);
  return latched_;
}

base::Error Arbiter::HoldAll(base::Duration holdLimit) {
  return WithAllTasksStopped(nullptr, [&] {
    if (!mgr_) return base::Error();
    // Each hand is sent its own current position as its target, so that a
    // hand still travelling toward an earlier target stops where it is.
    for (const auto& d : mgr_->List()) {
      if (!d.online) continue;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), holdLimit);
      auto l = lease(ctx, d.iface);
      base::Error err;
      if (l.ok()) {
        auto pos = l->Driver()->ReadState(ctx, driver::StateKind::kPosition);
        err = pos.ok() ? l->Driver(grant())->SetJoints(ctx, "", *pos) : pos.error();
      } else {
        err = l.error();
      }
      cancel();
      if (!err.ok()) log_->Warn("急停：保持当前位置失败", {{"iface", d.iface}, {"err", err}});
    }
    return base::Error();
  });
}

std::shared_ptr<Arbiter::handLocks> Arbiter::locksOf(const std::string& iface) {
  // Requests may name any interface: only devices that exist get locks
  // that are kept, so made-up names cannot grow the map. (A name that is no
  // device has nothing to serialise.)
  const bool known = mgr_ && mgr_->HasDevice(iface);
  base::MutexLock lock(mu_);
  if (auto it = hands_.find(iface); it != hands_.end()) return it->second;
  auto h = std::make_shared<handLocks>();
  if (known) hands_.emplace(iface, h);
  return h;
}

Arbiter::SlotPtr Arbiter::slot(const std::string& iface) {
  auto h = locksOf(iface);
  return SlotPtr(h, &h->slot);
}

std::pair<base::ContextPtr, base::CancelFunc> Arbiter::waitContext(const base::ContextPtr& ctx) const {
  return base::WithTimeout(ctx ? ctx : base::Context::Background(), wait_);
}

base::Error Arbiter::busy(const base::ContextPtr& waitCtx, const base::ContextPtr& callerCtx,
                          const std::string& iface) const {
  // The caller's own end (a client that left, a request deadline) is
  // reported as such; the arbiter's limit as busy.
  if (callerCtx && callerCtx->Done()) return callerCtx->Err();
  (void)waitCtx;
  return base::Errorf("%w: %s", ErrBusy, iface);
}

base::Result<device::Lease> Arbiter::lease(const base::ContextPtr& ctx, const std::string& iface) const {
  if (!mgr_) return deviceNotFound(iface);
  auto l = mgr_->LeaseDriver(ctx, iface);
  if (!l.ok() && base::Is(l.error(), device::ErrDeviceNotFound)) return deviceNotFound(iface);
  return l;
}

base::Error Arbiter::stopGestureSlotHeld(const base::ContextPtr& ctx, const std::string& iface) {
  RunPtr run;
  {
    base::MutexLock lock(mu_);
    auto it = playing_.find(iface);
    if (it == playing_.end()) return {};
    run = it->second;
  }
  run->cancel();
  // The playback's task leaves the map itself when it has ended; one stuck
  // in a driver call that ignores cancellation stays there, and so does the
  // slot's next user's wait for it.
  if (!gestureRun::waitEnded(run, ctx)) return busy(ctx, nullptr, iface);
  return {};
}

base::Error Arbiter::stopDance(const std::string* iface) {
  DanceEnginePtr engine = DanceEngine();
  if (!engine) return {};
  // The engine stops the dance (the whole dance, on every hand) under its
  // transition lock; the arbiter's own work runs after that lock is let go,
  // so a dance stop never waits for a driver command. No dance restarts on
  // the hand meanwhile: a dance start needs the hand's slot.
  auto none = [] { return base::Error(); };
  return iface != nullptr ? engine->RunWithTargetStopped(*iface, none) : engine->RunWhileStopped(none);
}

bool Arbiter::moving(const std::string& iface) const {
  {
    base::MutexLock lock(mu_);
    if (playing_.count(iface) > 0) return true;
  }
  DanceEnginePtr engine = DanceEngine();
  return engine && engine->Uses(iface);
}

base::Error Arbiter::RunDeviceCommand(const base::ContextPtr& ctx, const std::string& iface, Operation op,
                                      const Command& command) {
  const OperationRule rule = RuleOf(op);
  if (!rule.moves) return runCommand(ctx, iface, rule, command);
  auto admitted = admit();
  if (!admitted.ok()) return admitted.error();
  return runCommand(ctx, iface, rule, command);
}

base::Error Arbiter::runCommand(const base::ContextPtr& ctx, const std::string& iface, const OperationRule& rule,
                                const Command& command) {
  if (rule.reads) {
    auto l = lease(ctx, iface);
    if (!l.ok()) return l.error();
    return command(*l->Driver(grant()));
  }
  const auto start = base::Clock::now();
  auto left = [&] { return std::max(base::Duration::zero(), start + wait_ - base::Clock::now()); };
  auto hand = locksOf(iface);
  {
    // Nothing to stop: the slot is held shared, which keeps any gesture or
    // dance from starting on the hand meanwhile, and commands take turns
    // only for the driver call itself. That turn is a bounded wait, so a
    // command stuck in the driver makes the next ones answer busy instead
    // of queueing behind it.
    base::OpLockSharedHold shared(hand->slot, ctx, wait_);
    if (!shared.held()) return busy(ctx, ctx, iface);
    if (!rule.preempts || !moving(iface)) {
      auto l = lease(ctx, iface);
      if (!l.ok()) return l.error();
      base::TurnHold turn(hand->commands, ctx, left());
      if (!turn.held()) return busy(ctx, ctx, iface);
      return command(*l->Driver(grant()));
    }
  }
  // Something to stop first: the slot is held exclusively (no command runs
  // meanwhile), within what is left of the same limit.
  auto [wait, cancel] = base::WithDeadline(ctx ? ctx : base::Context::Background(), start + wait_);
  base::OpLockHold hold(hand->slot, wait);
  if (!hold.held()) {
    cancel();
    return busy(wait, ctx, iface);
  }
  {
    // Only proves the device exists before anything is stopped for it.
    auto probe = lease(wait, iface);
    if (!probe.ok()) {
      cancel();
      return probe.error();
    }
  }
  if (base::Error err = stopGestureSlotHeld(wait, iface); !err.ok()) {
    cancel();
    return err;
  }
  if (base::Error err = stopDance(&iface); !err.ok()) {
    cancel();
    return err;
  }
  // A fresh lease: stopping may have taken a while, and the driver may have
  // been replaced meanwhile.
  auto l = lease(wait, iface);
  cancel();
  if (!l.ok()) return l.error();
  return command(*l->Driver(grant()));
}

base::Error Arbiter::StartGesture(const base::ContextPtr& ctx, const std::string& iface, const gesture::GesturePtr& g) {
  auto admitted = admit();
  if (!admitted.ok()) return admitted.error();
  auto [wait, cancel] = waitContext(ctx);
  base::ScopeExit cancelOnExit(cancel);
  SlotPtr s = slot(iface);
  base::OpLockHold hold(*s, wait);
  if (!hold.held()) return busy(wait, ctx, iface);

  std::string model;
  {
    auto l = lease(wait, iface);
    if (!l.ok()) return l.error();
    driver::DescriptorPtr desc = l->Driver()->Descriptor();
    model = desc ? desc->model : l->Model();
  }
  // Checked before anything is stopped: a gesture that cannot play here
  // leaves whatever plays on the device running.
  if (!g->models || g->models->count(model) == 0) return base::Errorf("手势 %s 未覆盖型号 %s", g->name, model);
  RETURN_IF_ERROR(stopGestureSlotHeld(wait, iface));
  RETURN_IF_ERROR(stopDance(&iface));

  auto l = lease(wait, iface);
  if (!l.ok()) return l.error();
  auto run = std::make_shared<gestureRun>();
  // Independent of the request: the playback outlives it and ends only by
  // itself or through a stop.
  std::tie(run->ctx, run->cancel) = base::WithCancel(base::Context::Background());
  {
    base::MutexLock lock(mu_);
    playing_[iface] = run;
  }
  std::weak_ptr<Arbiter> weak = weak_from_this();
  auto lz = std::make_shared<device::Lease>(std::move(l).value());
  base::Error started = base::StartDetached([weak, log = log_, run, lz, g, model, iface] {
    base::Error err = gesture::Play(run->ctx, *lz->Driver(grant()), *g, model);
    if (!err.ok() && !base::IsCanceledOrExpired(err)) {
      log->Warn("手势执行失败", {{"iface", iface}, {"gesture", g->name}, {"err", err}});
    }
    // The lease ends on this thread, not the request's: the device's
    // operation lock allows that.
    lz->Release();
    if (auto self = weak.lock()) {
      base::MutexLock lock(self->mu_);
      auto it = self->playing_.find(iface);
      if (it != self->playing_.end() && it->second == run) self->playing_.erase(it);
    }
    run->cancel();  // releases the context's resources
    run->finish();
  });
  if (!started.ok()) {
    // No task will ever end the run: take it back out.
    {
      base::MutexLock lock(mu_);
      auto it = playing_.find(iface);
      if (it != playing_.end() && it->second == run) playing_.erase(it);
    }
    lz->Release();
    run->cancel();
    run->finish();
    return base::Errorf("启动手势任务失败: %w", started);
  }
  return {};
}

base::Error Arbiter::StartDance(const base::ContextPtr& ctx, const std::vector<dance::Target>& targets,
                                const std::function<base::Error()>& start) {
  auto admitted = admit();
  if (!admitted.ok()) return admitted.error();
  std::set<std::string> distinct;
  for (const auto& t : targets) distinct.insert(t.iface);
  auto [wait, cancel] = waitContext(ctx);
  base::ScopeExit cancelOnExit(cancel);
  // Slots in ascending name order (std::set), so two dance starts over
  // overlapping hands cannot hold each other up.
  std::vector<SlotPtr> held;
  base::ScopeExit releaseAll([&held] {
    for (auto& s : held) s->UnlockUnchecked();
  });
  for (const auto& iface : distinct) {
    SlotPtr s = slot(iface);
    if (!s->LockUnchecked(wait)) return busy(wait, ctx, iface);
    held.push_back(s);
  }
  for (const auto& t : targets) {
    if (distinct.erase(t.iface) > 0) RETURN_IF_ERROR(stopGestureSlotHeld(wait, t.iface));
  }
  return start ? start() : base::Error();
}

base::Error Arbiter::StopGesture(const base::ContextPtr& ctx, const std::string& iface) {
  auto [wait, cancel] = waitContext(ctx);
  SlotPtr s = slot(iface);
  base::OpLockHold hold(*s, wait);
  base::Error err = hold.held() ? stopGestureSlotHeld(wait, iface) : busy(wait, ctx, iface);
  cancel();
  return err;
}

base::Error Arbiter::WithDeviceTasksStopped(const base::ContextPtr& ctx, const std::string& iface,
                                            const std::function<base::Error()>& op) {
  auto [wait, cancel] = waitContext(ctx);
  SlotPtr s = slot(iface);
  base::OpLockHold hold(*s, wait);
  if (!hold.held()) {
    cancel();
    return busy(wait, ctx, iface);
  }
  base::Error err = stopGestureSlotHeld(wait, iface);
  cancel();
  if (!err.ok()) return err;
  RETURN_IF_ERROR(stopDance(&iface));
  return op ? op() : base::Error();
}

base::Error Arbiter::WithAllTasksStopped(const base::ContextPtr& ctx, const std::function<base::Error()>& op) {
  std::map<std::string, RunPtr, std::less<>> runs;
  {
    base::MutexLock lock(mu_);
    runs = playing_;
  }
  // Cancel all first, so the playbacks wind down together.
  for (auto& [iface, run] : runs) run->cancel();
  for (auto& [iface, run] : runs) {
    if (!gestureRun::waitEnded(run, ctx)) return busy(ctx, ctx, iface);
  }
  RETURN_IF_ERROR(stopDance(nullptr));
  return op ? op() : base::Error();
}

void Arbiter::StopAll() { WithAllTasksStopped(nullptr, nullptr).Ignore(); }

}  // namespace motion

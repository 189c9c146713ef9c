// The dance engine: plays one stored dance on several hands at once.
//
// A run resolves every hand (driver, model, side) through a resolver, picks
// the sequence that fits each hand, turns every pose (safety poses included)
// into a driver vector before anything moves, and then plays rounds on
// background threads: all hands at once ("parallel", one runner per hand) or
// one model group after another ("rolling", one runner for the run). After
// each round a hand holds its last pose or plays the safety gesture "5", the
// open hand, so that hands standing close together do not collide.
//
// Timing: every runner paces itself against absolute deadlines counted from
// the run's start on the engine's clock (EngineOptions::clock), so the time
// spent sending and waking up does not add up over steps, rounds and loops,
// and hands started together stay together.
// A runner that falls behind (a send that outlasts its step) catches up
// within the round; at the next round it restarts its schedule from the
// moment it is ready instead of firing the missed poses in a burst.
//
// The engine holds at most one run. Every change of state is reported
// through the event callback as a Status; every end of a run is reported
// exactly once with the "stopped" status.
//
// Locks, always taken in this order: txMu_ (the transition lock: serialises
// PlayScheduled, UpdateParamsScheduled, Stop, RunWithTargetStopped and
// RunWhileStopped for their whole duration, including waiting for an old
// run's threads and the caller's fn), then mu_ (the state lock: the current
// run and its changeable fields). Runners take mu_ only briefly and never
// while sending or sleeping. The event callback is never called with mu_
// held; it is called with txMu_ held (from control operations) or from
// runner and watcher threads, one report at a time and in the order the
// reports were taken, so it must not call into the engine (no Status, and
// no starting, changing or stopping a dance): hand the record on instead.
//
// Thread safety: every public operation may be called from any thread.
// Lifetime: destroying the engine stops the current run (without reporting
// it: whoever receives the events may be going away too) and waits for every
// thread the engine started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time_source.h"
#include "dance/dance.h"
#include "driver/driver.h"
#include "gesture/gesture.h"

namespace dance {

// The gesture a hand plays after each round when its model's "afterRound"
// asks for the safety pose.
inline constexpr const char* kSafetyGestureName = "5";

// The largest pause between two model groups of a rolling round.
inline constexpr int64_t kMaxGapMs = 60000;

inline constexpr const char* kModeParallel = "parallel";
inline constexpr const char* kModeRolling = "rolling";

// Status states.
inline constexpr const char* kStatePlaying = "playing";
inline constexpr const char* kStateStopped = "stopped";

// The order in which models play in a rolling round when none is given.
const std::vector<std::string>& DefaultModelOrder();

struct Params {
  int64_t loopCount = 0;     // "loopCount": rounds to play; 0 plays until stopped
  int64_t loopInterval = 0;  // "loopInterval", ms: pause after each round; <= 0 none

  bool operator==(const Params&) const = default;
};

struct Target {
  std::string iface;         // "iface": the device's interface name
  int64_t stepInterval = 0;  // "stepInterval", ms: pause between untimed steps; <= 0 none

  bool operator==(const Target&) const = default;
};

struct Schedule {
  std::string mode;                     // "mode": "parallel" or "rolling"
  int64_t gapMs = 0;                    // "gapMs": rolling only, pause between groups
  std::vector<std::string> modelOrder;  // "modelOrder", left out when empty

  bool operator==(const Schedule&) const = default;
};

// One model's hands in a rolling round.
struct TargetGroup {
  std::string model;                 // "model"
  std::vector<std::string> targets;  // "targets": interface names

  bool operator==(const TargetGroup&) const = default;
};

// What the engine reports and the API serves. A stopped engine reports only
// the state and zero values.
struct Status {
  std::string state = kStateStopped;
  std::string name;
  Params params;
  // Each hand's pause between untimed steps, keyed by interface name.
  std::map<std::string, int64_t> perModelStepInterval;
  std::vector<std::string> targets;
  // Wall-clock start of the run; absent when stopped.
  std::optional<std::chrono::system_clock::time_point> startedAt;
  Schedule schedule;
  std::vector<TargetGroup> groups;
  std::string currentModel;
  std::vector<std::string> currentTargets;
  int64_t currentRound = 0;

  bool operator==(const Status&) const = default;
};

// Where one hand of a running dance stands: the round it plays (from 1) and
// the step it last sent (from 1) of how many. Changes with every step, so it
// is asked for (Progress) rather than reported as an event.
struct StepProgress {
  int64_t round = 0;  // "round"
  int64_t step = 0;   // "step"
  int64_t steps = 0;  // "steps"

  bool operator==(const StepProgress&) const = default;
};
// Keyed by interface name; empty when no dance plays.
using Progress = std::map<std::string, StepProgress>;

// Trims and lower-cases the mode (empty gives "parallel") and checks the gap;
// parallel drops gap and model order; rolling keeps the gap and the model
// order without blanks and repeats, or the default order when none remains.
base::Result<Schedule> normalizeSchedule(const Schedule& s);

// "left" and "right" (any case, blanks trimmed) stay; anything else is
// "unknown".
std::string normalizedSide(std::string_view side);

// ---------------------------------------------------------------------------
// How the engine finds a hand.

// Releases a lease; called exactly once for every lease handed out.
using ReleaseFunc = std::function<void()>;

// A hand leased for a run: its driver is neither replaced nor closed until
// the lease is released.
struct DriverLease {
  driver::HandDriverPtr driver;  // nullptr: not found
  std::string model;             // the device's effective model; empty: the descriptor's
  std::string side;              // as configured; see normalizedSide
  ReleaseFunc release;           // may be empty when there is nothing to release
};

class DriverResolver {
 public:
  virtual ~DriverResolver() = default;
  virtual DriverLease AcquireDriver(const std::string& iface) = 0;
};

using DriverResolverPtr = std::shared_ptr<DriverResolver>;

// Adapts a device manager whose AcquireDriver(iface) gives a movable lease
// (testable as a bool, with Driver(), Model(), Side() and Release()).
// Header-only so that the engine does not depend on the manager's library.
template <class Manager>
class ManagerResolver final : public DriverResolver {
 public:
  explicit ManagerResolver(std::shared_ptr<Manager> mgr) : mgr_(std::move(mgr)) {}

  DriverLease AcquireDriver(const std::string& iface) override {
    using Lease = std::decay_t<decltype(mgr_->AcquireDriver(iface))>;
    auto lease = std::make_shared<Lease>(mgr_->AcquireDriver(iface));
    if (!*lease) return {};
    return {lease->Driver(), lease->Model(), lease->Side(), [lease] { lease->Release(); }};
  }

 private:
  std::shared_ptr<Manager> mgr_;
};

// ---------------------------------------------------------------------------

using EventCallback = std::function<void(const Status&)>;

// How an engine is built.
struct EngineOptions {
  // The store in which the safety gesture "5" is looked up. Null: every hand
  // holds its last pose after a round.
  gesture::StorePtr safetyGestures{};
  // What the runners pace themselves by; null: the steady clock.
  base::TimeSourcePtr clock{};
};

class Engine;
using EnginePtr = std::unique_ptr<Engine>;

// An engine playing dances from store on the hands resolver finds. onEvent
// receives every status change (a no-op when empty).
EnginePtr NewEngine(StorePtr store, DriverResolverPtr resolver, EventCallback onEvent, EngineOptions options = {});

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Validates and resolves everything, replaces the current run (reporting
  // its end), starts the new run's threads and returns at once. Any failure
  // leaves the current run playing and releases what this call leased. An
  // interface named twice is refused: two runners would drive one hand.
  base::Error PlayScheduled(const std::string& name, const std::vector<Target>& targets, const Params& params,
                            const Schedule& schedule) EXCLUDES(txMu_, mu_);

  // Changes a running dance's loop parameters, step intervals and gap; the
  // runners pick them up at their next round (parallel) or group (rolling).
  // Mode, model order and the set of interfaces cannot change while playing.
  base::Error UpdateParamsScheduled(const std::vector<Target>& targets, const Params& params,
                                    const std::optional<Schedule>& schedule) EXCLUDES(txMu_, mu_);

  // Stops the current run, if any. When it returns, no thread of that run
  // sends anything any more and its leases are released.
  void Stop() EXCLUDES(txMu_, mu_);

  dance::Status Status() const EXCLUDES(mu_);
  // The status and the hands' progress, taken together.
  std::pair<dance::Status, dance::Progress> StatusAndProgress() const EXCLUDES(mu_);

  // Stops the whole run when it plays on iface, then runs fn while holding
  // the transition lock (no dance can start meanwhile) and gives its result.
  base::Error RunWithTargetStopped(const std::string& iface, const std::function<base::Error()>& fn)
      EXCLUDES(txMu_, mu_);
  // Stops any run, then runs fn under the transition lock.
  base::Error RunWhileStopped(const std::function<base::Error()>& fn) EXCLUDES(txMu_, mu_);
  // Whether the current run plays on iface.
  bool Uses(const std::string& iface) const EXCLUDES(mu_);

 private:
  struct ResolvedStep {
    std::string mode;
    std::vector<double> values;
    int64_t durationMs = 0;
  };
  struct SafetyStep {
    std::string mode;
    std::vector<double> values;
  };
  struct ResolvedTarget;
  struct Run;
  class Pacer;
  using RunPtr = std::shared_ptr<Run>;

  friend EnginePtr NewEngine(StorePtr, DriverResolverPtr, EventCallback, EngineOptions);
  Engine(StorePtr store, DriverResolverPtr resolver, EventCallback onEvent, EngineOptions opts);

  // The lease of iface's hand with its model filled in; no driver when the
  // resolver knows none.
  DriverLease acquire(const std::string& iface);
  base::Error resolveTarget(const Dance& d, const Target& t, const gesture::GesturePtr& safety, bool safetyMissing,
                            ResolvedTarget* out);

  // Caller holds txMu_. Ends the current run, if any, waits for its runners
  // and reports "stopped".
  void stopCurrentLocked() REQUIRES(txMu_) EXCLUDES(mu_);
  // Caller holds mu_.
  dance::Status statusLocked() const REQUIRES(mu_);
  // Reports s, which was taken under stateLock (a hold of mu_); lets
  // stateLock go only once the emit lock is held, so reports keep the order
  // of their snapshots. The analysis cannot follow a scoped lock handed in
  // by reference: callers touch nothing guarded after this call.
  void emitHandingOver(base::UniqueLock& stateLock, const dance::Status& s) const NO_THREAD_SAFETY_ANALYSIS;
  void emitStopped() const EXCLUDES(mu_, emitMu_);

  // Caller holds mu_ and has made run current.
  base::Error startThreadsLocked(const RunPtr& run) REQUIRES(mu_) EXCLUDES(threadsMu_);
  void runOne(const RunPtr& run, size_t index) EXCLUDES(mu_);
  void runRolling(const RunPtr& run) EXCLUDES(mu_);
  void watch(const RunPtr& run, std::vector<std::thread> runners) EXCLUDES(mu_, threadsMu_);
  // One round (from 1) of one hand; false ends the hand's runner (or the
  // run).
  bool runTargetRound(Run& run, const ResolvedTarget& t, int64_t round, int64_t stepInterval, Pacer& pacer)
      EXCLUDES(mu_);
  void noteStep(Run& run, const std::string& iface, StepProgress p) EXCLUDES(mu_);

  const StorePtr store_;
  const DriverResolverPtr resolver_;
  const EventCallback onEvent_;
  const gesture::StorePtr safetyGestures_;
  const base::TimeSourcePtr clock_;  // never null

  // Lock order: txMu_, then mu_, then emitMu_ (held while the callback runs,
  // so the callback must not call into the engine at all).
  base::Mutex txMu_ ACQUIRED_BEFORE(mu_);            // the transition lock
  mutable base::Mutex mu_ ACQUIRED_BEFORE(emitMu_);  // the state lock
  mutable base::Mutex emitMu_;                       // keeps reports in order
  RunPtr current_ GUARDED_BY(mu_);

  // Threads that outlive the calls that started them (watchers); the
  // destructor waits until none is left.
  base::Mutex threadsMu_;
  std::condition_variable threadsCv_;
  int liveWatchers_ GUARDED_BY(threadsMu_) = 0;
};

}  // namespace dance

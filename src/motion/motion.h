// Motion arbitration: a hand is moved by single commands from clients
// (joints, speed, torque, enable, home, state writes, a CAN function-code
// write, ...), by a gesture playing on it, or by a dance the engine plays on
// several hands. The Arbiter decides which activity stops before another
// one starts, and whether motion may start at all: it holds the latched
// stop. The API calls it for every driver command and for every route that
// moves or reconfigures a hand.
//
// Entry points (each one starts with admit(), the single place where the
// latched stop refuses motion, on the decoded operation):
//   RunDeviceCommand  one driver command on one hand; its Operation says
//                     whether it can move the hand (refused while latched)
//                     and whether what drives the hand stops first
//   StartGesture      a gesture playback on one hand (returns at once)
//   StartDance        a dance on several hands (through the engine)
// and, without admit() because they move nothing new:
//   StopGesture, WithDeviceTasksStopped (configuration), WithAllTasksStopped
//   (refresh, reinit), StopAll (shutdown), and the stop itself: Latch,
//   HoldAll, Release.
//
// Latched stop. Latch refuses every operation that can move a hand from
// then on (ErrStopLatched) and waits, bounded, for those admitted before it
// to end: an admission lasts for the command's driver call, a gesture's
// start and a dance's start, so nothing admitted before the stop can move
// a hand after HoldAll has made it hold. Reads, disable and stopping stay
// allowed.
//
// Locking. Transitions on one hand are serialised by that hand's slot (a
// base::OpLock held exclusively); a dance start takes the slots of all its
// hands in ascending name order. A command on a hand that no gesture or
// dance moves has nothing to stop: it holds the slot shared, and commands
// on the hand take turns (a base::TurnLock, a bounded wait) only for the
// driver call. Lock order, outermost first:
//   the API's device-connection flag (refresh, reinit)
//   -> hand slots (ascending iface)
//   -> the engine's transition lock -> the engine's state lock
//   -> a device's operation lock (leases, device manager)
// mu_ (slots and playbacks) and latchMu_ (the stop) are leaves, never held
// while waiting (Latch waits on latchMu_'s condition only). Nothing
// here holds a lock that other hands need while a driver is called: a
// command on hand A holds A's slot and A's lease only, and the engine's
// transition lock is let go before the command runs, so stopping a dance
// never waits for a command in flight. Every wait is bounded: by the
// caller's context and by kMotionWait (slots, stopping a playback) or the
// device manager's lease wait; a hand held by a stuck operation answers
// ErrBusy (or the manager's ErrDeviceBusy) instead of holding its caller.
//
// Only the arbiter can reach a driver's motion operations: a device lease
// gives the read side (driver::HandReader) to anyone, and the whole driver
// only with a device::MotionGrant, which the arbiter alone makes. A route
// that wants to move a hand has to come through RunDeviceCommand and its
// admission; the dance engine gets its drivers from DanceDrivers.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/op_lock.h"
#include "base/thread_annotations.h"
#include "base/turn_lock.h"
#include "dance/engine.h"
#include "device/device.h"
#include "driver/driver.h"
#include "gesture/gesture.h"

namespace motion {

// How long a transition waits for the hand's slot, and a stop for a
// playback to end, before answering ErrBusy.
inline constexpr base::Duration kMotionWait = std::chrono::seconds(5);

// "设备不存在或未识别", wrapped as this text, ": " and the interface name.
extern const base::Error ErrDeviceNotFound;
// "设备正忙：上一个动作仍未结束，请稍后重试", wrapped with ": " and the
// interface name.
extern const base::Error ErrBusy;
// "急停已触发": the answer to every operation that can move a hand while
// the stop is latched.
extern const base::Error ErrStopLatched;

// A driver command, as the request decoded it. What each one may do to the
// hand decides whether the latched stop lets it through and what stops
// before it runs (RuleOf); an operation added here gets a rule in the table
// of arbiter.cpp or does not compile there.
enum class Operation {
  kSetJoints,
  kSetSpeed,
  kSetTorque,
  kEnable,
  kDisable,
  kClearErrors,
  kHome,
  kWriteState,
  kCANWrite,
  kCANRead,
};

struct OperationRule {
  // It can make the hand move or change its force or limits: refused while
  // the stop is latched.
  bool moves = true;
  // A gesture playing on the hand, and a dance that uses it, stop before
  // it runs (else it runs beside them).
  bool preempts = false;
  // It only reads: it takes the hand's lease and nothing else.
  bool reads = false;
};

OperationRule RuleOf(Operation op);
// The operation's route word ("joints", "clear-errors", ...), for logs.
const char* OperationName(Operation op);

// What arbitration needs of the dance engine. The engine takes its own
// transition lock in every operation; RunWithTargetStopped and
// RunWhileStopped call fn with that lock held (the arbiter passes an empty
// step and runs its own work after the call, outside that lock).
class DanceEngine {
 public:
  virtual ~DanceEngine() = default;

  virtual base::Error PlayScheduled(const std::string& name, const std::vector<dance::Target>& targets,
                                    const dance::Params& params, const dance::Schedule& schedule) = 0;
  virtual base::Error UpdateParamsScheduled(const std::vector<dance::Target>& targets, const dance::Params& params,
                                            const std::optional<dance::Schedule>& schedule) = 0;
  virtual void Stop() = 0;
  // The engine's status and its hands' progress, taken together.
  virtual std::pair<dance::Status, dance::Progress> StatusAndProgress() const = 0;
  // Stops the whole running dance when iface is one of its active targets,
  // then runs fn.
  virtual base::Error RunWithTargetStopped(const std::string& iface, const std::function<base::Error()>& fn) = 0;
  // Stops any running dance, then runs fn.
  virtual base::Error RunWhileStopped(const std::function<base::Error()>& fn) = 0;
  // Whether the running dance plays on iface. An engine that cannot tell
  // says yes, and commands on the hand then stop the dance as usual.
  virtual bool Uses(const std::string& iface) const {
    (void)iface;
    return true;
  }
};

using DanceEnginePtr = std::shared_ptr<DanceEngine>;

// The dance package's engine as arbitration sees it. The adapter owns the
// engine; destroying it stops a running dance.
DanceEnginePtr AdaptDanceEngine(std::shared_ptr<dance::Engine> engine);

class Arbiter;
using ArbiterPtr = std::shared_ptr<Arbiter>;

class Arbiter : public std::enable_shared_from_this<Arbiter> {
 public:
  using Command = std::function<base::Error(driver::HandDriver&)>;

  // devices may be null (no hand exists). log null: the default logger.
  static ArbiterPtr New(device::ManagerPtr devices, base::LoggerPtr log, base::Duration wait = kMotionWait);
  ~Arbiter();
  Arbiter(const Arbiter&) = delete;
  Arbiter& operator=(const Arbiter&) = delete;

  void SetDanceEngine(DanceEnginePtr engine) EXCLUDES(mu_);
  DanceEnginePtr DanceEngine() const EXCLUDES(mu_);

  // Runs command, which does op, on a lease of the device's driver: while
  // the stop is latched an op that moves the hand gives ErrStopLatched and
  // nothing runs; an op that preempts first stops the gesture on iface and
  // the dance when iface takes part in it, and runs on a fresh lease. ctx
  // bounds the waits (and is what the command should pass to the driver).
  base::Error RunDeviceCommand(const base::ContextPtr& ctx, const std::string& iface, Operation op,
                               const Command& command);
  // Checks that g covers the device's model (before anything is stopped),
  // stops what moves the device and starts the playback, which outlives ctx
  // and ends by itself or through a stop.
  base::Error StartGesture(const base::ContextPtr& ctx, const std::string& iface, const gesture::GesturePtr& g);
  // Stops the gestures of the targets' devices, then runs start (the
  // engine's play) while their slots are held.
  base::Error StartDance(const base::ContextPtr& ctx, const std::vector<dance::Target>& targets,
                         const std::function<base::Error()>& start);
  // Stops the gesture playing on iface, if any, and waits until it ended.
  base::Error StopGesture(const base::ContextPtr& ctx, const std::string& iface);
  // Stops the gesture on iface and the dance when it uses iface, then runs
  // op while the hand's slot is held (nothing new starts on it meanwhile).
  base::Error WithDeviceTasksStopped(const base::ContextPtr& ctx, const std::string& iface,
                                     const std::function<base::Error()>& op);
  // Stops every gesture and any dance, then runs op. op runs outside the
  // arbiter's and the engine's locks, so a long device operation holds up
  // no hand it does not itself wait for.
  base::Error WithAllTasksStopped(const base::ContextPtr& ctx, const std::function<base::Error()>& op);
  // Stops every gesture and any dance and waits (without limit) until they
  // ended: playbacks hold leases, so shutdown calls this before closing the
  // device manager.
  void StopAll();

  // The latched stop. Latch refuses, from now on, every operation that can
  // move a hand, then waits at most drain for the ones admitted before to
  // end; false when that wait ran out. HoldAll stops every gesture and any
  // dance and has every online hand hold where it stands (its own position
  // as its target), each within holdLimit. Release gives whether it was
  // latched.
  bool Latch(base::Duration drain) EXCLUDES(latchMu_);
  base::Error HoldAll(base::Duration holdLimit);
  bool Release() EXCLUDES(latchMu_);
  bool Latched() const EXCLUDES(latchMu_);

  // How the dance engine reaches its hands: leases with their write side,
  // which only the arbiter can give (the engine is built with this before
  // it is attached). While the stop is latched it gives none, so no dance
  // takes hold of a hand however it was started.
  std::shared_ptr<dance::DriverResolver> DanceDrivers();

  // Interfaces with a playback right now (tests, diagnostics).
  std::vector<std::string> Playing() const EXCLUDES(mu_);

 private:
  struct gestureRun;
  using RunPtr = std::shared_ptr<gestureRun>;
  using SlotPtr = std::shared_ptr<base::OpLock>;
  // A hand's transition slot, and the turn its commands take for the driver
  // call.
  struct handLocks {
    base::OpLock slot;
    base::TurnLock commands;
  };

  Arbiter(device::ManagerPtr devices, base::LoggerPtr log, base::Duration wait);

  class danceDrivers;
  // The write side of a lease (device::MotionGrant): made here only.
  static device::MotionGrant grant() { return {}; }

  // One admitted operation; while it lives, Latch waits for it.
  class admission {
   public:
    explicit admission(Arbiter* a) : a_(a) {}
    admission(admission&& o) noexcept : a_(o.a_) { o.a_ = nullptr; }
    admission& operator=(admission&&) = delete;
    ~admission();

   private:
    Arbiter* a_;
  };
  // Whether motion may start now: an admission, or ErrStopLatched. Every
  // entry point that can move a hand calls it first and keeps the
  // admission until the motion has started.
  base::Result<admission> admit() EXCLUDES(latchMu_);
  base::Error runCommand(const base::ContextPtr& ctx, const std::string& iface, const OperationRule& rule,
                         const Command& command);
  std::shared_ptr<handLocks> locksOf(const std::string& iface) EXCLUDES(mu_);
  SlotPtr slot(const std::string& iface) EXCLUDES(mu_);
  // The context a transition waits under: ctx, and at most wait_.
  std::pair<base::ContextPtr, base::CancelFunc> waitContext(const base::ContextPtr& ctx) const;
  base::Error busy(const base::ContextPtr& waitCtx, const base::ContextPtr& callerCtx, const std::string& iface) const;
  base::Result<device::Lease> lease(const base::ContextPtr& ctx, const std::string& iface) const;
  // Caller holds iface's slot. Cancels the playback and waits (bounded by
  // ctx) until its task ended.
  base::Error stopGestureSlotHeld(const base::ContextPtr& ctx, const std::string& iface) EXCLUDES(mu_);
  // Stops the dance when it uses iface (all dances when iface is null).
  base::Error stopDance(const std::string* iface);
  // Whether a gesture plays on iface or the dance uses it.
  bool moving(const std::string& iface) const EXCLUDES(mu_);

  const device::ManagerPtr mgr_;
  const base::LoggerPtr log_;
  const base::Duration wait_;

  mutable base::Mutex mu_;
  DanceEnginePtr engine_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<handLocks>, std::less<>> hands_ GUARDED_BY(mu_);
  // At most one playback per device, by interface name; a run leaves the
  // map when its task ends.
  std::map<std::string, RunPtr, std::less<>> playing_ GUARDED_BY(mu_);

  mutable base::Mutex latchMu_;
  std::condition_variable latchCv_;
  bool latched_ GUARDED_BY(latchMu_) = false;
  int admitted_ GUARDED_BY(latchMu_) = 0;
};

}  // namespace motion

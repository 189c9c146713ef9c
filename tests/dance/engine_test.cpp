// The dance engine against recording fake hands (schedules, loops, after-round
// poses, stops, parameter updates, failures, reports, resolvers), and a short
// run on simulated classic hands through the real generic driver.
//
// Runs whose timing is checked play on a manual clock: the test moves it
// from one wait of the runners to the next, so every send lands exactly on
// its scheduled offset from the run's start and no test sleeps through a
// schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canlog/canlog.h"
#include "config/descriptors.h"
#include "config/presets.h"
#include "dance/engine.h"
#include "driver/generic_can.h"
#include "driver/scale.h"
#include "gesture/testdir.h"
#include "sim/hand.h"
#include "testutil/manual_time.h"
#include "testutil/status.h"

namespace dance {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const model::Registry& Reg() {
  static auto reg = config::LoadRegistry();
  return **reg;
}

driver::DescriptorPtr Desc(const std::string& model) {
  auto d = Reg().Get(model);
  EXPECT_TRUE(d) << model;
  return d;
}

// Every joint of the descriptor at v: the first value of a sent vector tells
// which pose it was (steps use 0.1, 0.2, ...; the safety pose 1.0).
gesture::JointValues Pose(const driver::DescriptorPtr& d, double v) {
  gesture::JointValues out;
  for (const auto& j : d->joints) out[j.id] = v;
  return out;
}
int PoseID(const std::vector<double>& values) { return values.empty() ? -1 : static_cast<int>(values[0] * 10 + 0.5); }
constexpr int kSafetyPose = 10;

int64_t MsSince(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
}

// A hand that records every SetJoints call. failIf and block are set before
// a run starts and not changed while it plays.
class FakeHand : public driver::HandDriver {
 public:
  struct Call {
    Clock::time_point at;
    std::string mode;
    std::vector<double> values;
  };

  // Calls are stamped with time's now.
  explicit FakeHand(driver::DescriptorPtr d, base::TimeSourcePtr time = base::RealTime())
      : desc_(std::move(d)), time_(std::move(time)) {}

  base::Error SetJoints(const base::ContextPtr& ctx, const std::string& mode,
                        const std::vector<double>& values) override {
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      calls_.push_back({time_->Now(), mode, values});
      cv_.notify_all();
    }
    if (during) during(index);
    if (block) {
      // A send stuck on the bus until its context ends (bounded).
      if (!ctx->WaitFor(5s)) return base::Error::New("fake: stuck send timed out");
      return ctx->Err();
    }
    if (failIf && failIf(values)) return base::Error::New("fake: bus error");
    return base::Error();
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  bool WaitForCalls(size_t n, base::Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<int> Poses() const {
    std::vector<int> out;
    for (const auto& c : Calls()) out.push_back(PoseID(c.values));
    return out;
  }

  std::function<bool(const std::vector<double>&)> failIf;
  bool block = false;
  // Runs inside the send with the call's index (from 0): a send that takes
  // time moves the manual clock here.
  std::function<void(size_t)> during;

  base::Error ClearErrors(const base::ContextPtr&) override { return base::Error(); }
  base::Error Close() override { return base::Error(); }
  driver::DescriptorPtr Descriptor() const override { return desc_; }
  base::Result<driver::DeviceInfo> DeviceInfo(const base::ContextPtr&) override { return driver::DeviceInfo{}; }
  base::Error Disable(const base::ContextPtr&) override { return base::Error(); }
  base::Error Enable(const base::ContextPtr&) override { return base::Error(); }
  base::Error Home(const base::ContextPtr&) override { return base::Error(); }
  std::string Model() const override { return desc_->model; }
  base::Result<std::vector<double>> ReadState(const base::ContextPtr&, driver::StateKind) override {
    return std::vector<double>{};
  }
  base::Result<driver::Tactile> ReadTactile(const base::ContextPtr&, int) override { return driver::Tactile{}; }
  base::Error SetSpeed(const base::ContextPtr&, const std::vector<double>&) override { return base::Error(); }

 private:
  const driver::DescriptorPtr desc_;
  const base::TimeSourcePtr time_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

using FakeHandPtr = std::shared_ptr<FakeHand>;

// Counts leases per interface and notices a second release of one lease.
class LeaseBook {
 public:
  ReleaseFunc Take(const std::string& iface) {
    std::lock_guard lock(mu_);
    ++taken_[iface];
    auto released = std::make_shared<std::atomic<bool>>(false);
    return [this, iface, released] {
      std::lock_guard lock(mu_);
      if (released->exchange(true)) {
        ++doubleReleases_;
        return;
      }
      ++released_[iface];
    };
  }
  int Outstanding() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [iface, k] : taken_) n += k - (released_.count(iface) ? released_.at(iface) : 0);
    return n;
  }
  int Taken(const std::string& iface) const {
    std::lock_guard lock(mu_);
    return taken_.count(iface) ? taken_.at(iface) : 0;
  }
  int DoubleReleases() const {
    std::lock_guard lock(mu_);
    return doubleReleases_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> taken_, released_;
  int doubleReleases_ = 0;
};

struct HandEntry {
  FakeHandPtr hand;
  std::string model;
  std::string side;
};

// What the device manager offers: leases with model and side.
class IdentityResolver : public DriverResolver {
 public:
  DriverLease AcquireDriver(const std::string& iface) override {
    auto it = hands.find(iface);
    if (it == hands.end()) return {};
    return {it->second.hand, it->second.model, it->second.side, leases.Take(iface)};
  }
  std::map<std::string, HandEntry> hands;  // filled before the engine uses it
  LeaseBook leases;
};

// Reports with their times on time (set before the engine starts).
class EventLog {
 public:
  EventCallback Callback() {
    return [this](const Status& s) {
      std::lock_guard lock(mu_);
      events_.push_back(s);
      times_.push_back(time->Now());
      cv_.notify_all();
    };
  }
  std::vector<Status> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    events_.clear();
    times_.clear();
  }
  bool WaitSize(size_t n, base::Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  int Stopped() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(events_.begin(), events_.end(), [](const Status& s) { return s.state == kStateStopped; }));
  }
  // Waits for the first "stopped" report; its time, or nullopt.
  std::optional<Clock::time_point> WaitStopped(base::Duration limit) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].state == kStateStopped) {
          at = times_[i];
          return true;
        }
      }
      return false;
    });
    return at;
  }

  base::TimeSourcePtr time = base::RealTime();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> events_;
  std::vector<Clock::time_point> times_;
};

ModelData Untimed(const driver::DescriptorPtr& d, int n, const std::string& afterRound) {
  ModelData md;
  for (int k = 1; k <= n; ++k) md.steps.push_back({"", Pose(d, k / 10.0), 0});
  md.afterRound = afterRound;
  return md;
}

ModelData Timed(const driver::DescriptorPtr& d, const std::vector<int64_t>& durations, const std::string& afterRound) {
  ModelData md;
  for (size_t k = 0; k < durations.size(); ++k) {
    md.steps.push_back({"", Pose(d, static_cast<double>(k + 1) / 10.0), durations[k]});
  }
  md.afterRound = afterRound;
  return md;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ds = NewStore(dir / "dances");
    ASSERT_OK(ds);
    dances = *ds;
    auto gs = gesture::NewStore(dir / "gestures");
    ASSERT_OK(gs);
    gestures = *gs;
  }

  // Gesture "5" for the given models: one open-hand step each.
  void SaveSafety(const std::vector<std::string>& models) {
    gesture::Gesture g{kSafetyGestureName, gesture::Models{}};
    for (const auto& m : models) {
      gesture::ModelData md;
      md.steps.push_back({"", Pose(Desc(m), 1.0), 500});
      (*g.models)[m] = md;
    }
    ASSERT_OK(gestures->Save(g));
  }

  void SaveDance(const std::string& name, Models models) {
    Dance d{name, 0, std::move(models)};
    auto e = dances->Save(d);
    ASSERT_OK(e);
  }

  FakeHandPtr AddHand(const std::string& iface, const std::string& model, const std::string& side,
                      const std::string& descModel = "") {
    auto h = std::make_shared<FakeHand>(Desc(descModel.empty() ? model : descModel), time);
    resolver->hands[iface] = {h, model, side};
    return h;
  }

  // The engine, the hands added after this call and the event log go by a
  // manual clock.
  void UseManualClock() {
    manual = std::make_shared<testutil::ManualTime>();
    time = events.time = manual;
  }

  void MakeEngine(bool withSafetyStore = true) {
    engine = NewEngine(dances, resolver, events.Callback(),
                       {.safetyGestures = withSafetyStore ? gestures : gesture::StorePtr(), .clock = manual});
  }

  // Plays a run forward on the manual clock, one wait at a time: for each
  // {threads, at}, once that many threads wait on the clock, the earliest of
  // them is due at ms after t0, and the clock moves there.
  void Follow(Clock::time_point t0, const std::vector<std::pair<size_t, int64_t>>& waits) {
    for (const auto& [threads, at] : waits) {
      SCOPED_TRACE(testing::Message() << "the wait until " << at << " ms");
      ASSERT_TRUE(manual->AwaitWaiters(threads)) << manual->Waiters() << " waiting";
      EXPECT_EQ(manual->Waiters(), threads);
      auto next = manual->NextWake();
      ASSERT_TRUE(next.has_value());
      ASSERT_EQ(MsSince(t0, *next), at);
      manual->AdvanceTo(*next);
    }
  }
  // The same with every wait awaited by the same number of threads.
  void Follow(Clock::time_point t0, size_t threads, const std::vector<int64_t>& at) {
    std::vector<std::pair<size_t, int64_t>> waits;
    for (int64_t ms : at) waits.emplace_back(threads, ms);
    Follow(t0, waits);
  }

  testutil::TempDir dir;
  StorePtr dances;
  gesture::StorePtr gestures;
  std::shared_ptr<IdentityResolver> resolver = std::make_shared<IdentityResolver>();
  EventLog events;
  std::shared_ptr<testutil::ManualTime> manual;  // set by UseManualClock
  base::TimeSourcePtr time = base::RealTime();   // what hands stamp their calls with
  EnginePtr engine;                              // last: destroyed first
};

// ---------------------------------------------------------------------------
// Records

TEST(NormalizeSchedule, ModesGapsAndOrders) {
  struct Case {
    const char* name;
    Schedule in;
    std::string err;
    Schedule want;
  };
  const std::vector<std::string> builtIn = {"T2", "T3", "R2", "T4", "R4", "R3", "T6", "R5", "T8", "R7"};
  const std::vector<Case> cases = {
      {"empty is parallel", {"", 0, {}}, "", {"parallel", 0, {}}},
      {"parallel drops gap and order", {" Parallel ", 500, {"R7"}}, "", {"parallel", 0, {}}},
      {"rolling keeps gap, cleans order",
       {"ROLLING", 250, {" R7", "", "T6", "R7 ", "  "}},
       "",
       {"rolling", 250, {"R7", "T6"}}},
      {"rolling without order", {"rolling", 0, {}}, "", {"rolling", 0, builtIn}},
      {"rolling with only blanks", {"rolling", 60000, {" ", ""}}, "", {"rolling", 60000, builtIn}},
      {"unknown mode", {" Zigzag ", 0, {}}, "手势舞执行模式 \"zigzag\" 无效", {}},
      {"negative gap", {"rolling", -1, {}}, "设备间隔必须在 0~60000ms", {}},
      {"gap too large, parallel too", {"parallel", 60001, {}}, "设备间隔必须在 0~60000ms", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalizeSchedule(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(NormalizedSide, OnlyLeftAndRightSurvive) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"left", "left"},    {" RIGHT ", "right"},
                                                                  {"Left", "left"},    {"", "unknown"},
                                                                  {"both", "unknown"}, {"unknown", "unknown"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizedSide(in), want) << in;
}

// ---------------------------------------------------------------------------
// Schedules

TEST_F(EngineTest, ParallelRoundsFollowTheScheduleFromTheRunStart) {
  struct Case {
    const char* name;
    std::function<ModelData(const driver::DescriptorPtr&)> data;
    int64_t stepInterval;
    Params params;
    std::vector<std::pair<int, int64_t>> sends;  // pose, offset from start in ms
    int64_t endsAt;                              // the run's own end
    std::vector<int64_t> wakes;                  // when both runners' waits end
  };
  const std::vector<Case> cases = {
      {"untimed, hold, two loops",
       [](const auto& d) { return Untimed(d, 3, "hold"); },
       200,
       {2, 1000},
       {{1, 0}, {2, 200}, {3, 400}, {1, 1400}, {2, 1600}, {3, 1800}},
       1800,
       {200, 400, 1400, 1600, 1800}},
      {"untimed, safety pose after each round",
       [](const auto& d) { return Untimed(d, 3, ""); },
       200,
       {2, 1000},
       {{1, 0}, {2, 200}, {3, 400}, {kSafetyPose, 600}, {1, 1800}, {2, 2000}, {3, 2200}, {kSafetyPose, 2400}},
       2600,
       {200, 400, 600, 800, 1800, 2000, 2200, 2400, 2600}},
      {"timed, a zero duration takes the step interval",
       [](const auto& d) {
         return Timed(d, {900, 0, 300}, "hold");
       },
       200,
       {1, 0},
       {{1, 0}, {2, 900}, {3, 1100}},
       1400,
       {900, 1100, 1400}},
  };
  SaveSafety({"R2", "T2"});
  UseManualClock();
  auto left = AddHand("can0", "R2", "left");
  auto right = AddHand("can1", "T2", "right");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeEngine();
    SaveDance(c.name, {{"R2", c.data(Desc("R2"))}, {"T2", c.data(Desc("T2"))}});
    size_t before0 = left->Count(), before1 = right->Count();
    auto t0 = manual->Now();
    auto e = engine->PlayScheduled(c.name, {{"can0", c.stepInterval}, {"can1", c.stepInterval}}, c.params, {});
    ASSERT_OK(e);
    ASSERT_NO_FATAL_FAILURE(Follow(t0, 2, c.wakes));
    auto end = events.WaitStopped(5s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(MsSince(t0, *end), c.endsAt);
    for (const auto& [hand, before] : {std::pair{left, before0}, std::pair{right, before1}}) {
      auto calls = hand->Calls();
      calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
      ASSERT_EQ(calls.size(), c.sends.size());
      for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PoseID(calls[i].values), c.sends[i].first);
        EXPECT_EQ(MsSince(t0, calls[i].at), c.sends[i].second);
      }
    }
    auto evs = events.Events();
    ASSERT_EQ(evs.size(), 2u) << "one report when it starts, one when it ends by itself";
    EXPECT_EQ(evs[0].state, kStatePlaying);
    EXPECT_EQ(evs[1], Status{});
    EXPECT_EQ(engine->Status(), Status{});
    EXPECT_EQ(resolver->leases.Outstanding(), 0);
    engine.reset();
    events.Reset();
  }
}

// Sends that take time do not push the later steps back (a round's first
// step goes out as soon as the hand is ready); a send that
// outlasts its step is caught up within the round (the missed waits are
// skipped), and the next round starts from where the hand stands rather than
// firing its poses in a burst to meet the old schedule.
TEST_F(EngineTest, SlowSendsNeitherAddUpNorBurst) {
  struct Case {
    const char* name;
    std::function<base::Duration(size_t call)> sendTakes;
    std::vector<int64_t> sends;  // offsets of the three steps of two rounds
    std::vector<int64_t> wakes;
  };
  const std::vector<Case> cases = {
      {"every send takes 30 ms",
       [](size_t) { return base::Duration(30ms); },
       {0, 100, 200, 230, 300, 400},
       {100, 200, 300, 400}},
      {"the second send of round one takes 250 ms",
       [](size_t call) { return call == 1 ? base::Duration(250ms) : base::Duration(0); },
       {0, 100, 350, 350, 450, 550},
       {100, 450, 550}},
  };
  UseManualClock();
  auto a = AddHand("can0", "R2", "left");
  SaveDance("d", {{"R2", Untimed(Desc("R2"), 3, "hold")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeEngine();
    events.Reset();
    const size_t before = a->Count();
    a->during = [&, before](size_t call) { manual->Advance(c.sendTakes(call - before)); };
    auto t0 = manual->Now();
    ASSERT_OK(engine->PlayScheduled("d", {{"can0", 100}}, {2, 0}, {}));
    ASSERT_NO_FATAL_FAILURE(Follow(t0, 1, c.wakes));
    ASSERT_TRUE(events.WaitStopped(5s).has_value());
    auto calls = a->Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    ASSERT_EQ(calls.size(), c.sends.size());
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(MsSince(t0, calls[i].at), c.sends[i]) << i;
    engine.reset();
    a->during = nullptr;
  }
}

TEST_F(EngineTest, RollingPlaysModelGroupsInOrderWithTheGapBetween) {
  UseManualClock();
  auto t6right = AddHand("can0", "T6", "right");
  auto r7 = AddHand("can1", "R7", "unknown");
  auto t6left = AddHand("can2", "T6", "left");
  SaveDance("roll", {{"R7", Untimed(Desc("R7"), 2, "hold")}, {"T6", Untimed(Desc("T6"), 2, "hold")}});
  MakeEngine();
  auto t0 = manual->Now();
  auto e = engine->PlayScheduled("roll", {{"can0", 100}, {"can1", 100}, {"can2", 100}}, {2, 0},
                                 {"rolling", 300, {"R7", "T6"}});
  ASSERT_OK(e);
  // The R7 hand's step, the gap, the two T6 hands' step; twice.
  ASSERT_NO_FATAL_FAILURE(Follow(t0, {{1, 100}, {1, 400}, {2, 500}, {1, 600}, {1, 900}, {2, 1000}}));
  ASSERT_TRUE(events.WaitStopped(10s).has_value());

  // Group R7 sends at 0 and 100 (a held round has no pause after its last
  // step), the gap follows once, then the T6 group; round two at once after.
  const std::vector<int64_t> r7Want = {0, 100, 500, 600}, t6Want = {400, 500, 900, 1000};
  for (const auto& [hand, want] : {std::pair{r7, r7Want}, std::pair{t6left, t6Want}, std::pair{t6right, t6Want}}) {
    auto calls = hand->Calls();
    ASSERT_EQ(calls.size(), want.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(MsSince(t0, calls[i].at), want[i]) << i;
      EXPECT_EQ(PoseID(calls[i].values), static_cast<int>(i % 2) + 1);
    }
  }

  struct Report {
    std::string state, model;
    std::vector<std::string> targets;
    int64_t round;
    bool operator==(const Report&) const = default;
  };
  std::vector<Report> got;
  for (const auto& s : events.Events()) got.push_back({s.state, s.currentModel, s.currentTargets, s.currentRound});
  const std::vector<Report> want = {
      {"playing", "", {}, 0}, {"playing", "R7", {"can1"}, 1}, {"playing", "T6", {"can2", "can0"}, 1},
      {"playing", "", {}, 1}, {"playing", "R7", {"can1"}, 2}, {"playing", "T6", {"can2", "can0"}, 2},
      {"playing", "", {}, 2}, {"stopped", "", {}, 0},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "report " << i;
  auto first = events.Events().front();
  EXPECT_EQ(first.targets, (std::vector<std::string>{"can1", "can2", "can0"}));
  ASSERT_EQ(first.groups.size(), 2u);
  EXPECT_EQ(first.groups[0], (TargetGroup{"R7", {"can1"}}));
  EXPECT_EQ(first.groups[1], (TargetGroup{"T6", {"can2", "can0"}}));
  EXPECT_EQ(first.schedule, (Schedule{"rolling", 300, {"R7", "T6"}}));
  EXPECT_EQ(resolver->leases.Outstanding(), 0);
}

TEST_F(EngineTest, RollingOrderRanksModelsThenSideThenInterface) {
  // ZZ and AA are not in the built-in order: they play last, by name.
  struct Case {
    const char* name;
    std::vector<std::string> order;
    std::vector<std::string> wantOrder;
    std::vector<TargetGroup> wantGroups;
  };
  const std::vector<Case> cases = {
      {"built-in order",
       {},
       {"T2", "T3", "R2", "T4", "R4", "R3", "T6", "R5", "T8", "R7"},
       {{"T2", {"t2c", "t2a", "t2b"}}, {"AA", {"a0", "a1"}}, {"ZZ", {"z1"}}}},
      {"listed first, unlisted by name",
       {"ZZ"},
       {"ZZ"},
       {{"ZZ", {"z1"}}, {"AA", {"a0", "a1"}}, {"T2", {"t2c", "t2a", "t2b"}}}},
      {"blanks and repeats dropped",
       {" ZZ ", "", "ZZ", "AA"},
       {"ZZ", "AA"},
       {{"ZZ", {"z1"}}, {"AA", {"a0", "a1"}}, {"T2", {"t2c", "t2a", "t2b"}}}},
  };
  auto r2 = Desc("R2");
  AddHand("z1", "ZZ", "right", "R2");
  AddHand("a1", "AA", "", "R2");
  AddHand("t2b", "T2", "unknown");
  AddHand("t2a", "T2", "Right");
  AddHand("t2c", "T2", "left");
  AddHand("a0", "AA", "both", "R2");
  SaveDance("sort",
            {{"ZZ", Untimed(r2, 1, "hold")}, {"AA", Untimed(r2, 1, "hold")}, {"T2", Untimed(Desc("T2"), 1, "hold")}});
  MakeEngine();
  const std::vector<Target> targets = {{"z1", 10000},  {"a1", 10000},  {"t2b", 10000},
                                       {"t2a", 10000}, {"t2c", 10000}, {"a0", 10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = engine->PlayScheduled("sort", targets, {0, 0}, {"rolling", 0, c.order});
    ASSERT_OK(e);
    auto s = engine->Status();
    EXPECT_EQ(s.schedule.modelOrder, c.wantOrder);
    EXPECT_EQ(s.groups, c.wantGroups);
    std::vector<std::string> flat;
    for (const auto& g : c.wantGroups) flat.insert(flat.end(), g.targets.begin(), g.targets.end());
    EXPECT_EQ(s.targets, flat);
    engine->Stop();
  }
  EXPECT_EQ(resolver->leases.Outstanding(), 0);
}

// ---------------------------------------------------------------------------
// Starting: validation

TEST_F(EngineTest, FailedStartKeepsTheRunningDanceAndReleasesItsLeases) {
  struct Case {
    const char* name;
    std::string dance;
    std::vector<Target> targets;
    Schedule schedule;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no targets", "ok", {}, {}, "targets 不能为空"},
      {"unknown mode", "ok", {{"r2", 0}}, {"Sideways", 0, {}}, "手势舞执行模式 \"sideways\" 无效"},
      {"gap out of range", "ok", {{"r2", 0}}, {"rolling", 70000, {}}, "设备间隔必须在 0~60000ms"},
      {"interface twice", "ok", {{"r2", 0}, {"t2", 0}, {"r2", 50}}, {}, "目标设备 \"r2\" 重复"},
      {"no such dance", "nope", {{"r2", 0}}, {}, "手势舞 \"nope\" 不存在"},
      {"unknown interface after a leased one", "ok", {{"r2", 0}, {"can9", 0}}, {}, "设备 \"can9\" 不存在或未识别"},
      {"model not in dance", "onlyR2", {{"r2", 0}, {"t2", 0}}, {}, "手势舞 \"onlyR2\" 未覆盖设备 \"t2\" 的型号 \"T2\""},
      {"invalid afterRound", "badAfter", {{"r2", 0}}, {}, "手势舞 \"badAfter\"[R2]: 轮后策略 \" sideways\" 无效"},
      {"unknown side, only side lists",
       "sided",
       {{"r2u", 0}},
       {},
       "手势舞 \"sided\"[R2] 设备 \"r2u\": 设备手别未知且没有通用序列，请先配置左右手"},
      {"side without its list or a shared one",
       "sided",
       {{"r2", 0}},
       {},
       "手势舞 \"sided\"[R2] 设备 \"r2\": 未提供 left 手序列，也没有共享序列"},
      {"no sequence at all", "empty", {{"r2u", 0}}, {}, "手势舞 \"empty\"[R2] 设备 \"r2u\": 序列为空"},
      {"step cannot be resolved",
       "partialT8",
       {{"t8", 0}},
       {},
       "手势舞 \"partialT8\"[T8/shared] 第 2 帧: full-vector 位置帧缺少关节 \"roll_0\" (1/20)"},
      {"step too long", "tooLong", {{"r2", 0}}, {}, "手势舞 \"tooLong\"[R2/left] 第 2 帧: durationMs 必须在 0~60000ms"},
      {"safety gesture lacks the model", "safeT6", {{"t6", 0}}, {}, "设备 \"t6\": 防撞手势 \"5\" 未覆盖型号 \"T6\""},
  };
  SaveSafety({"R2", "T2", "T8"});
  auto bg = AddHand("bg", "R2", "right");
  AddHand("r2", "R2", "left");
  AddHand("r2u", "R2", "");
  AddHand("t2", "T2", "right");
  AddHand("t6", "T6", "right");
  AddHand("t8", "T8", "right");
  auto r2 = Desc("R2");
  SaveDance("background", {{"R2", Untimed(r2, 2, "hold")}});
  SaveDance("ok", {{"R2", Untimed(r2, 1, "hold")}, {"T2", Untimed(Desc("T2"), 1, "hold")}});
  SaveDance("onlyR2", {{"R2", Untimed(r2, 1, "hold")}});
  SaveDance("badAfter", {{"R2", Untimed(r2, 1, " sideways")}});
  ModelData sided;
  sided.stepsBySide["right"] = Untimed(r2, 1, "").steps;
  SaveDance("sided", {{"R2", sided}});
  SaveDance("empty", {{"R2", ModelData{}}});
  ModelData partial = Untimed(Desc("T8"), 1, "hold");
  partial.steps.push_back({"", {{"yaw_0", 0.5}}, 0});
  SaveDance("partialT8", {{"T8", partial}});
  ModelData tooLong;
  tooLong.stepsBySide["left"] = Timed(r2, {100, 60001}, "hold").steps;
  tooLong.steps = Untimed(r2, 1, "").steps;
  SaveDance("tooLong", {{"R2", tooLong}});
  SaveDance("safeT6", {{"T6", Untimed(Desc("T6"), 1, "")}});
  MakeEngine();

  ASSERT_OK(engine->PlayScheduled("background", {{"bg", 20}}, {0, 0}, {}));
  const Status playing = engine->Status();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = engine->PlayScheduled(c.dance, c.targets, {1, 0}, c.schedule);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.Text(), c.err);
    EXPECT_EQ(engine->Status(), playing);
    EXPECT_EQ(resolver->leases.Outstanding(), 1) << "only the background run's lease";
  }
  // The background dance kept moving its hand all along.
  size_t n = bg->Count();
  EXPECT_TRUE(bg->WaitForCalls(n + 2, 2s));
  EXPECT_EQ(events.Stopped(), 0);
  EXPECT_EQ(events.Size(), 1u);
  engine->Stop();
  EXPECT_EQ(resolver->leases.Outstanding(), 0);
  EXPECT_EQ(resolver->leases.DoubleReleases(), 0);
}

TEST_F(EngineTest, SafetyGestureRequiredOnlyWhereUsed) {
  // No gesture "5" stored at all.
  AddHand("r2", "R2", "left");
  auto r2 = Desc("R2");
  SaveDance("safe", {{"R2", Untimed(r2, 1, "SAFETY")}});
  SaveDance("held", {{"R2", Untimed(r2, 1, "hold")}});
  MakeEngine();
  auto e = engine->PlayScheduled("safe", {{"r2", 0}}, {1, 0}, {});
  EXPECT_EQ(e.Text(), "防撞手势 \"5\" 不存在，已拒绝执行手势舞");
  EXPECT_EQ(resolver->leases.Outstanding(), 0);
  EXPECT_OK(engine->PlayScheduled("held", {{"r2", 0}}, {1, 0}, {}));
  ASSERT_TRUE(events.WaitStopped(5s).has_value());

  // Without a safety store every hand holds, whatever its afterRound says.
  events.Reset();
  MakeEngine(false);
  auto hand = resolver->hands["r2"].hand;
  size_t before = hand->Count();
  ASSERT_OK(engine->PlayScheduled("safe", {{"r2", 0}}, {1, 0}, {}));
  ASSERT_TRUE(events.WaitStopped(5s).has_value());
  EXPECT_EQ(hand->Count(), before + 1);
}

// ---------------------------------------------------------------------------
// Stopping

TEST_F(EngineTest, StopEndsEveryThreadBeforeItReturns) {
  struct Case {
    const char* name;
    Schedule schedule;
    bool blockingSend;
  };
  const std::vector<Case> cases = {
      {"parallel, during a long step", {"parallel", 0, {}}, false},
      {"parallel, during a stuck send", {"parallel", 0, {}}, true},
      {"rolling, during a long step", {"rolling", 0, {"R2", "T2"}}, false},
      {"rolling, during a stuck send", {"rolling", 0, {"R2", "T2"}}, true},
  };
  auto r2 = Desc("R2"), t2 = Desc("T2");
  SaveDance("long", {{"R2", Timed(r2, {5000, 5000}, "hold")}, {"T2", Timed(t2, {5000, 5000}, "hold")}});
  UseManualClock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = AddHand("can0", "R2", "left");
    auto b = AddHand("can1", "T2", "right");
    a->block = b->block = c.blockingSend;
    events.Reset();
    MakeEngine();
    ASSERT_OK(engine->PlayScheduled("long", {{"can0", 0}, {"can1", 0}}, {0, 0}, c.schedule));
    ASSERT_TRUE(a->WaitForCalls(1, 2s));
    auto t = Clock::now();
    engine->Stop();
    EXPECT_LT(Clock::now() - t, 2s);
    size_t na = a->Count(), nb = b->Count();
    EXPECT_EQ(resolver->leases.Outstanding(), 0);
    EXPECT_EQ(engine->Status(), Status{});
    // No runner waits for its next step any more, and none sends when that
    // step's time comes.
    EXPECT_EQ(manual->Waiters(), 0u);
    manual->Advance(20s);
    EXPECT_EQ(a->Count(), na);
    EXPECT_EQ(b->Count(), nb);
    auto evs = events.Events();
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back(), Status{});
    EXPECT_EQ(events.Stopped(), 1);
    // Stopping again, or while idle, reports nothing.
    engine->Stop();
    EXPECT_EQ(events.Size(), evs.size());
    engine.reset();
  }
  EXPECT_EQ(resolver->leases.DoubleReleases(), 0);
}

TEST_F(EngineTest, AnotherPlayReplacesTheRunAfterItsThreadsEnded) {
  auto a = AddHand("can0", "R2", "left");
  auto b = AddHand("can1", "T2", "right");
  SaveDance("d", {{"R2", Untimed(Desc("R2"), 2, "hold")}, {"T2", Untimed(Desc("T2"), 2, "hold")}});
  MakeEngine();
  ASSERT_OK(engine->PlayScheduled("d", {{"can0", 10}}, {0, 0}, {}));
  ASSERT_TRUE(a->WaitForCalls(3, 2s));
  ASSERT_OK(engine->PlayScheduled("d", {{"can1", 10}}, {0, 0}, {}));
  size_t na = a->Count();
  EXPECT_EQ(resolver->leases.Outstanding(), 1);
  ASSERT_TRUE(b->WaitForCalls(3, 2s));
  EXPECT_EQ(a->Count(), na) << "the old run sent after the new one started";
  auto evs = events.Events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].targets, std::vector<std::string>{"can0"});
  EXPECT_EQ(evs[1], Status{});
  EXPECT_EQ(evs[2].targets, std::vector<std::string>{"can1"});
  EXPECT_EQ(evs[2].state, kStatePlaying);
}

TEST_F(EngineTest, RunWithTargetStoppedStopsOnlyARunUsingTheInterface) {
  struct Case {
    const char* name;
    std::function<base::Error(Engine&, std::function<base::Error()>)> call;
    bool stops;
  };
  const base::Error fnErr = base::Error::New("fn failed");
  const std::vector<Case> cases = {
      {"other interface", [](Engine& e, auto fn) { return e.RunWithTargetStopped("can7", fn); }, false},
      {"interface of the run", [](Engine& e, auto fn) { return e.RunWithTargetStopped("can1", fn); }, true},
      {"every run", [](Engine& e, auto fn) { return e.RunWhileStopped(fn); }, true},
  };
  AddHand("can0", "R2", "left");
  auto b = AddHand("can1", "T2", "right");
  AddHand("can7", "R2", "right");
  SaveDance("d", {{"R2", Untimed(Desc("R2"), 2, "hold")}, {"T2", Untimed(Desc("T2"), 2, "hold")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.Reset();
    MakeEngine();
    ASSERT_OK(engine->PlayScheduled("d", {{"can0", 10}, {"can1", 10}}, {0, 0}, {}));
    ASSERT_TRUE(b->WaitForCalls(b->Count() + 2, 2s));
    bool ran = false;
    auto e = c.call(*engine, [&]() -> base::Error {
      ran = true;
      EXPECT_EQ(engine->Status().state, c.stops ? kStateStopped : kStatePlaying);
      EXPECT_EQ(events.Stopped(), c.stops ? 1 : 0);
      EXPECT_EQ(resolver->leases.Outstanding(), c.stops ? 0 : 2);
      return fnErr;
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(e.SameAs(fnErr));
    if (!c.stops) {
      size_t n = b->Count();
      EXPECT_TRUE(b->WaitForCalls(n + 2, 2s)) << "the run goes on";
    }
    engine.reset();
  }
  // Idle: fn runs, nothing is reported.
  events.Reset();
  MakeEngine();
  EXPECT_OK(engine->RunWhileStopped([] { return base::Error(); }));
  EXPECT_EQ(events.Size(), 0u);
}

// ---------------------------------------------------------------------------
// Parameter updates

TEST_F(EngineTest, UpdateParamsRefusalsChangeNothing) {
  auto r2 = Desc("R2"), t2 = Desc("T2");
  AddHand("can0", "R2", "left");
  AddHand("can1", "T2", "right");
  SaveDance("d", {{"R2", Untimed(r2, 2, "hold")}, {"T2", Untimed(t2, 2, "hold")}});
  MakeEngine();
  EXPECT_EQ(engine->UpdateParamsScheduled({{"can0", 5}}, {1, 0}, std::nullopt).Text(), "当前无手势舞在执行");

  struct Case {
    const char* name;
    std::vector<Target> targets;
    std::optional<Schedule> schedule;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"rolling to parallel",
       {{"can0", 5}, {"can1", 5}},
       Schedule{"parallel", 0, {}},
       "执行中的模式和型号顺序不能热切换，请停止后重新播放"},
      {"another model order",
       {{"can0", 5}, {"can1", 5}},
       Schedule{"rolling", 0, {"T2", "R2"}},
       "执行中的模式和型号顺序不能热切换，请停止后重新播放"},
      {"default order instead of the given one",
       {{"can0", 5}, {"can1", 5}},
       Schedule{"rolling", 0, {}},
       "执行中的模式和型号顺序不能热切换，请停止后重新播放"},
      {"bad mode", {{"can0", 5}, {"can1", 5}}, Schedule{"fast", 0, {}}, "手势舞执行模式 \"fast\" 无效"},
      {"bad gap", {{"can0", 5}, {"can1", 5}}, Schedule{"rolling", -5, {"R2", "T2"}}, "设备间隔必须在 0~60000ms"},
      {"interface twice", {{"can0", 5}, {"can1", 5}, {"can0", 7}}, std::nullopt, "目标设备 \"can0\" 重复"},
      {"interface left out", {{"can0", 5}}, std::nullopt, "执行中的目标设备不能热增删，请停止后重新播放"},
      {"interface added",
       {{"can0", 5}, {"can1", 5}, {"can2", 5}},
       std::nullopt,
       "执行中的目标设备不能热增删，请停止后重新播放"},
      {"interface swapped", {{"can0", 5}, {"can2", 5}}, std::nullopt, "执行中的目标设备不能热增删，请停止后重新播放"},
  };
  ASSERT_OK(engine->PlayScheduled("d", {{"can0", 3000}, {"can1", 3000}}, {0, 0}, {"rolling", 100, {"R2", "T2"}}));
  // Once the first group has been reported the status holds still for the
  // group's 3 s.
  ASSERT_TRUE(events.WaitSize(2, 2s));
  const Status before = engine->Status();
  EXPECT_EQ(before.currentModel, "R2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = engine->UpdateParamsScheduled(c.targets, {9, 9}, c.schedule);
    EXPECT_EQ(e.Text(), c.err);
    EXPECT_EQ(engine->Status(), before);
  }

  // Same targets in another order, new loop parameters and gap, the order
  // given again with a blank and a repeat: accepted and reported.
  size_t reports = events.Size();
  auto e = engine->UpdateParamsScheduled({{"can1", 40}, {"can0", 60}}, {7, 250},
                                         Schedule{" Rolling", 900, {"R2", " T2", "R2"}});
  ASSERT_OK(e);
  auto s = engine->Status();
  EXPECT_EQ(s.params, (Params{7, 250}));
  EXPECT_EQ(s.perModelStepInterval, (std::map<std::string, int64_t>{{"can0", 60}, {"can1", 40}}));
  EXPECT_EQ(s.schedule.gapMs, 900);
  auto evs = events.Events();
  ASSERT_EQ(evs.size(), reports + 1);
  EXPECT_EQ(evs.back().params, (Params{7, 250}));
}

TEST_F(EngineTest, ParallelRunnerTakesNewParamsAtItsNextRound) {
  UseManualClock();
  auto a = AddHand("can0", "R2", "left");
  SaveDance("d", {{"R2", Untimed(Desc("R2"), 2, "hold")}});
  MakeEngine();
  auto t0 = manual->Now();
  ASSERT_OK(engine->PlayScheduled("d", {{"can0", 400}}, {0, 0}, {}));
  ASSERT_TRUE(manual->AwaitWaiters(1));
  ASSERT_EQ(a->Count(), 1u);
  // The round in progress keeps its 400 ms; rounds two and three use 30 ms,
  // and the new loop count ends the run after round three.
  ASSERT_OK(engine->UpdateParamsScheduled({{"can0", 30}}, {3, 0}, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(Follow(t0, 1, {400, 430, 460}));
  auto end = events.WaitStopped(5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(MsSince(t0, *end), 460);
  auto calls = a->Calls();
  ASSERT_EQ(calls.size(), 6u);
  const std::vector<int64_t> want = {0, 400, 400, 430, 430, 460};
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(MsSince(t0, calls[i].at), want[i]) << i;
  EXPECT_EQ(events.Stopped(), 1);
}

// Progress is asked for, not reported: it follows every step of every round
// and is gone with the run.
TEST_F(EngineTest, ProgressFollowsEachStepAndRound) {
  UseManualClock();
  auto a = AddHand("can0", "R2", "left");
  SaveDance("d", {{"R2", Untimed(Desc("R2"), 3, "hold")}});
  MakeEngine();
  // Every step and the pause between rounds last 150 ms: the runner waits
  // after each step, and the progress is read during each wait.
  ASSERT_OK(engine->PlayScheduled("d", {{"can0", 150}}, {0, 150}, {}));
  const std::vector<StepProgress> want = {{1, 1, 3}, {1, 2, 3}, {1, 3, 3}, {2, 1, 3}, {2, 2, 3}, {2, 3, 3}};
  std::vector<StepProgress> seen;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(manual->AwaitWaiters(1)) << i;
    auto progress = engine->StatusAndProgress().second;
    ASSERT_EQ(progress.count("can0"), 1u) << i;
    seen.push_back(progress.at("can0"));
    manual->Advance(150ms);
  }
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(seen[i] == want[i]) << i;
  engine->Stop();
  EXPECT_TRUE(engine->StatusAndProgress().second.empty());
  EXPECT_GE(a->Count(), 6u);
  // The reports are the start and the stop only: progress is not part of the
  // status.
  EXPECT_EQ(events.Events().size(), 2u);
}

TEST_F(EngineTest, RollingRunnerTakesANewGapAfterTheCurrentGroup) {
  UseManualClock();
  auto a = AddHand("can0", "R2", "left");
  auto b = AddHand("can1", "T2", "right");
  SaveDance("d", {{"R2", Timed(Desc("R2"), {300}, "hold")}, {"T2", Untimed(Desc("T2"), 1, "hold")}});
  MakeEngine();
  auto t0 = manual->Now();
  ASSERT_OK(engine->PlayScheduled("d", {{"can0", 0}, {"can1", 0}}, {1, 0}, {"rolling", 20000, {"R2", "T2"}}));
  ASSERT_TRUE(manual->AwaitWaiters(1));
  ASSERT_EQ(a->Count(), 1u);
  ASSERT_OK(engine->UpdateParamsScheduled({{"can0", 0}, {"can1", 0}}, {1, 0}, Schedule{"rolling", 50, {"R2", "T2"}}));
  // The R2 group's 300 ms step, then the new 50 ms gap (not the old 20 s).
  ASSERT_NO_FATAL_FAILURE(Follow(t0, 1, {300, 350}));
  ASSERT_TRUE(b->WaitForCalls(1, 5s));
  EXPECT_EQ(MsSince(t0, b->Calls()[0].at), 350);
  ASSERT_TRUE(events.WaitStopped(5s).has_value());
}

// ---------------------------------------------------------------------------
// Failing hands

TEST_F(EngineTest, StepErrorsAreSkippedAndTheTimingGoesOn) {
  UseManualClock();
  auto a = AddHand("can0", "R2", "left");
  auto b = AddHand("can1", "T2", "right");
  a->failIf = [](const std::vector<double>& v) { return PoseID(v) == 2; };
  SaveDance("d", {{"R2", Untimed(Desc("R2"), 3, "hold")}, {"T2", Untimed(Desc("T2"), 3, "hold")}});
  MakeEngine();
  auto t0 = manual->Now();
  ASSERT_OK(engine->PlayScheduled("d", {{"can0", 100}, {"can1", 100}}, {2, 100}, {}));
  // The failed step takes its interval like the others.
  ASSERT_NO_FATAL_FAILURE(Follow(t0, 2, {100, 200, 300, 400, 500}));
  ASSERT_TRUE(events.WaitStopped(5s).has_value());
  EXPECT_EQ(a->Poses(), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(b->Poses(), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  auto calls = a->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(MsSince(t0, calls[2].at), 200);
  EXPECT_EQ(MsSince(t0, calls[3].at), 300);
  EXPECT_EQ(events.Stopped(), 1);
}

TEST_F(EngineTest, SafetyPoseFailureEndsTheHandOrTheRollingRun) {
  SaveSafety({"R2", "T2"});
  auto r2 = Desc("R2"), t2 = Desc("T2");
  SaveDance("d", {{"R2", Untimed(r2, 2, "")}, {"T2", Untimed(t2, 2, "")}});
  auto failSafety = [](const std::vector<double>& v) { return PoseID(v) == kSafetyPose; };
  UseManualClock();

  {
    SCOPED_TRACE("parallel: only the failing hand ends");
    auto a = AddHand("can0", "R2", "left");
    auto b = AddHand("can1", "T2", "right");
    a->failIf = failSafety;
    MakeEngine();
    auto t0 = manual->Now();
    ASSERT_OK(engine->PlayScheduled("d", {{"can0", 50}, {"can1", 50}}, {2, 50}, {}));
    // The failing hand's runner ends at its safety pose (100 ms); the other
    // plays both rounds.
    ASSERT_NO_FATAL_FAILURE(Follow(t0, {{2, 50}, {2, 100}, {1, 150}, {1, 200}, {1, 250}, {1, 300}, {1, 350}}));
    ASSERT_TRUE(events.WaitStopped(5s).has_value());
    EXPECT_EQ(a->Poses(), (std::vector<int>{1, 2, kSafetyPose}));
    EXPECT_EQ(b->Poses(), (std::vector<int>{1, 2, kSafetyPose, 1, 2, kSafetyPose}));
    EXPECT_EQ(events.Stopped(), 1);
    EXPECT_EQ(resolver->leases.Outstanding(), 0);
  }
  {
    SCOPED_TRACE("rolling: the group finishes, the run ends");
    events.Reset();
    auto a = AddHand("can0", "R2", "left");
    auto c = AddHand("can2", "R2", "right");
    auto b = AddHand("can1", "T2", "right");
    a->failIf = failSafety;
    MakeEngine();
    auto t0 = manual->Now();
    ASSERT_TRUE(
        engine->PlayScheduled("d", {{"can0", 50}, {"can1", 50}, {"can2", 200}}, {2, 0}, {"rolling", 0, {"R2", "T2"}})
            .ok());
    ASSERT_NO_FATAL_FAILURE(Follow(t0, {{2, 50}, {2, 100}, {1, 200}, {1, 400}, {1, 600}}));
    ASSERT_TRUE(events.WaitStopped(5s).has_value());
    EXPECT_EQ(a->Poses(), (std::vector<int>{1, 2, kSafetyPose}));
    EXPECT_EQ(c->Poses(), (std::vector<int>{1, 2, kSafetyPose})) << "the slower hand of the group finished its round";
    EXPECT_TRUE(b->Poses().empty());
    EXPECT_EQ(events.Stopped(), 1);
    EXPECT_EQ(resolver->leases.Outstanding(), 0);
  }
}

// ---------------------------------------------------------------------------
// Resolvers

TEST_F(EngineTest, ResolverFallbacksFindModelAndSide) {
  auto r2 = Desc("R2");
  ModelData bySide;
  bySide.stepsBySide["left"] = Untimed(r2, 1, "").steps;
  bySide.stepsBySide["right"] = Untimed(r2, 2, "").steps;
  bySide.afterRound = "hold";
  // T2 steps on an R2 descriptor: the lease's model picks the sequence.
  SaveDance("d", {{"R2", bySide}, {"T2", Untimed(r2, 3, "hold")}});

  struct Case {
    const char* name;
    std::string model, side;
    std::vector<int> poses;  // empty: the play is refused with refusal
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"model and side from the lease", "T2", "left", {1, 2, 3}, ""},
      {"empty model: the descriptor's; side by its trimmed lower case", "", " RIGHT", {1, 2}, ""},
      {"empty model and side: the descriptor's model, side unknown",
       "",
       "",
       {},
       "手势舞 \"d\"[R2] 设备 \"can0\": 设备手别未知且没有通用序列，请先配置左右手"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.Reset();
    auto res = std::make_shared<IdentityResolver>();
    auto h = std::make_shared<FakeHand>(r2);
    res->hands["can0"] = {h, c.model, c.side};
    auto eng = NewEngine(dances, res, events.Callback());
    if (c.poses.empty()) {
      EXPECT_EQ(eng->PlayScheduled("d", {{"can0", 0}}, {1, 0}, {}).Text(), c.refusal);
      EXPECT_EQ(eng->PlayScheduled("d", {{"can9", 0}}, {1, 0}, {}).Text(), "设备 \"can9\" 不存在或未识别");
    } else {
      ASSERT_OK(eng->PlayScheduled("d", {{"can0", 0}}, {1, 0}, {}));
      ASSERT_TRUE(events.WaitStopped(5s).has_value());
      EXPECT_EQ(h->Poses(), c.poses);
      EXPECT_EQ(res->leases.Taken("can0"), 1);
    }
    EXPECT_EQ(res->leases.Outstanding(), 0);
  }
}

// The shape of the device manager's lease, without the manager.
class FakeManagerLease {
 public:
  FakeManagerLease() = default;
  FakeManagerLease(driver::HandDriverPtr d, std::string model, std::string side, std::shared_ptr<std::atomic<int>> held)
      : d_(std::move(d)), model_(std::move(model)), side_(std::move(side)), held_(std::move(held)) {
    ++*held_;
  }
  FakeManagerLease(FakeManagerLease&& o) noexcept
      : d_(std::move(o.d_)), model_(std::move(o.model_)), side_(std::move(o.side_)), held_(std::move(o.held_)) {}
  FakeManagerLease& operator=(FakeManagerLease&&) = delete;
  ~FakeManagerLease() { Release(); }
  explicit operator bool() const { return d_ != nullptr; }
  const driver::HandDriverPtr& Driver() const { return d_; }
  const std::string& Model() const { return model_; }
  const std::string& Side() const { return side_; }
  void Release() {
    if (held_) --*held_;
    held_.reset();
  }

 private:
  driver::HandDriverPtr d_;
  std::string model_, side_;
  std::shared_ptr<std::atomic<int>> held_;
};

class FakeManager {
 public:
  FakeManagerLease AcquireDriver(const std::string& iface) const {
    if (iface != "can0") return {};
    return FakeManagerLease(hand, "R2", "left", held);
  }
  std::shared_ptr<FakeHand> hand = std::make_shared<FakeHand>(Desc("R2"));
  std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);
};

TEST_F(EngineTest, ManagerResolverHoldsTheLeaseWhileTheRunPlays) {
  auto mgr = std::make_shared<FakeManager>();
  auto res = std::make_shared<ManagerResolver<FakeManager>>(mgr);
  ModelData md;
  md.stepsBySide["left"] = Untimed(Desc("R2"), 2, "").steps;
  md.afterRound = "hold";
  SaveDance("d", {{"R2", md}});
  auto eng = NewEngine(dances, res, events.Callback());
  EXPECT_EQ(eng->PlayScheduled("d", {{"can0", 20}, {"can5", 20}}, {0, 0}, {}).Text(), "设备 \"can5\" 不存在或未识别");
  EXPECT_EQ(mgr->held->load(), 0);
  ASSERT_OK(eng->PlayScheduled("d", {{"can0", 20}}, {0, 0}, {}));
  ASSERT_TRUE(mgr->hand->WaitForCalls(3, 2s));
  EXPECT_EQ(mgr->held->load(), 1);
  eng->Stop();
  EXPECT_EQ(mgr->held->load(), 0);
}

TEST_F(EngineTest, DestroyingTheEngineStopsItsRunQuietly) {
  UseManualClock();
  auto a = AddHand("can0", "R2", "left");
  SaveDance("d", {{"R2", Untimed(Desc("R2"), 2, "hold")}});
  MakeEngine();
  auto t0 = manual->Now();
  ASSERT_OK(engine->PlayScheduled("d", {{"can0", 10}}, {0, 0}, {}));
  ASSERT_NO_FATAL_FAILURE(Follow(t0, 1, {10}));
  ASSERT_TRUE(manual->AwaitWaiters(1));
  ASSERT_EQ(a->Count(), 3u);
  engine.reset();
  size_t n = a->Count();
  EXPECT_EQ(resolver->leases.Outstanding(), 0);
  EXPECT_EQ(manual->Waiters(), 0u);
  manual->Advance(1s);
  EXPECT_EQ(a->Count(), n);
  EXPECT_EQ(events.Stopped(), 0);
}

// ---------------------------------------------------------------------------
// Simulated classic hands through the generic driver

TEST(EngineOnSimulatedHands, HandsEndInTheLastOrTheSafetyPose) {
  testutil::TempDir dir;
  auto dances = NewStore(dir / "dances");
  auto gestures = gesture::NewStore(dir / "gestures");
  ASSERT_OK(dances);
  ASSERT_OK(gestures);
  auto presets = config::LoadGesturePresets();
  ASSERT_OK(presets);
  for (const auto& g : *presets) {
    if (g.name == kSafetyGestureName) {
      ASSERT_OK((*gestures)->Save(g));
    }
  }
  ASSERT_TRUE((*gestures)->Get(kSafetyGestureName));

  struct Rig {
    sim::ChannelPtr channel = sim::Channel::New();
    sim::HandPtr hand;
    canio::BusPtr bus;
    std::shared_ptr<driver::GenericCANDriver> drv;
  };
  struct Entry {
    std::string iface, model, side;
  };
  const std::vector<Entry> entries = {{"can0", "R2", "left"}, {"can1", "T2", "right"}};
  std::vector<std::unique_ptr<Rig>> rigs;
  for (const auto& e : entries) {
    auto rig = std::make_unique<Rig>();
    sim::Options opts;
    opts.side = e.side;
    auto h = sim::NewHandForModel(Reg(), e.model, opts);
    ASSERT_OK(h);
    rig->hand = *h;
    ASSERT_OK(rig->channel->Attach(rig->hand));
    auto b = rig->channel->OpenBus();
    ASSERT_OK(b);
    rig->bus = *b;
    auto d = driver::NewGenericCAN(Desc(e.model), rig->bus, e.side, nullptr);
    ASSERT_OK(d);
    rig->drv = *d;
    rigs.push_back(std::move(rig));
  }

  class SimResolver : public DriverResolver {
   public:
    DriverLease AcquireDriver(const std::string& iface) override {
      auto it = drivers.find(iface);
      if (it == drivers.end()) return {};
      return {it->second, it->second->Model(), sides.at(iface), leases.Take(iface)};
    }
    std::map<std::string, driver::HandDriverPtr> drivers;
    std::map<std::string, std::string> sides;
    LeaseBook leases;
  };
  auto simRes = std::make_shared<SimResolver>();
  for (size_t i = 0; i < entries.size(); ++i) {
    simRes->drivers[entries[i].iface] = rigs[i]->drv;
    simRes->sides[entries[i].iface] = entries[i].side;
  }

  auto pose = [](const std::string& model, double base) {
    gesture::JointValues v;
    const auto& joints = Desc(model)->joints;
    for (size_t i = 0; i < joints.size(); ++i) v[joints[i].id] = base + 0.05 * static_cast<double>(i);
    return v;
  };
  for (const std::string after : {"hold", "safety"}) {
    SCOPED_TRACE(after);
    Models models;
    for (const auto& e : entries) {
      ModelData md;
      md.steps = {{"", pose(e.model, 0.1), 0}, {"", pose(e.model, 0.4), 0}};
      md.afterRound = after;
      models[e.model] = md;
    }
    Dance d{"sim-" + after, 0, models};
    ASSERT_OK((*dances)->Save(d));

    EventLog events;
    auto eng = NewEngine(*dances, simRes, events.Callback(), {.safetyGestures = *gestures});
    ASSERT_OK(eng->PlayScheduled(d.name, {{"can0", 50}, {"can1", 50}}, {1, 0}, {}));
    ASSERT_TRUE(events.WaitStopped(5s).has_value());
    EXPECT_EQ(simRes->leases.Outstanding(), 0);

    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(entries[i].iface);
      auto desc = Desc(entries[i].model);
      gesture::JointValues last = pose(entries[i].model, 0.4);
      if (after == "safety") last = (*gestures)->Get(kSafetyGestureName)->models->at(entries[i].model).steps[0].values;
      auto want = desc->ResolvePositionValues("", last);
      ASSERT_OK(want);
      std::vector<uint8_t> wantRaw;
      for (double v : *want) wantRaw.push_back(driver::scaleUnit(v));
      // The hand applies frames on its own thread: give it a moment.
      auto deadline = Clock::now() + 2s;
      while (rigs[i]->hand->Targets() != wantRaw && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(rigs[i]->hand->Targets(), wantRaw);
    }
  }
  for (auto& rig : rigs) {
    rig->bus->Close().Ignore();
    rig->channel->Close();
  }
}

}  // namespace
}  // namespace dance

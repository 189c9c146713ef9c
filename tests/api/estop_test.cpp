// The latched stop: POST /api/stop ends gestures and dances, makes every
// hand hold where it stands and refuses every motion route until DELETE
// /api/stop; in-memory requests over simulated classic hands.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/estop.h"
#include "api/hub.h"
#include "api/server.h"
#include "dance/engine.h"
#include "device/device_testutil.h"
#include "gesture/gesture.h"
#include "gesture/testdir.h"
#include "motion/motion.h"
#include "testutil/status.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

base::LoggerPtr QuietLog() {
  return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
}

// An engine whose dance plays on can0 until something stops it.
class FakeEngine : public api::DanceEngine {
 public:
  base::Error PlayScheduled(const std::string&, const std::vector<dance::Target>&, const dance::Params&,
                            const dance::Schedule&) override {
    std::lock_guard lock(mu_);
    playing_ = true;
    return {};
  }
  base::Error UpdateParamsScheduled(const std::vector<dance::Target>&, const dance::Params&,
                                    const std::optional<dance::Schedule>&) override {
    return {};
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    playing_ = false;
  }
  std::pair<dance::Status, dance::Progress> StatusAndProgress() const override {
    std::lock_guard lock(mu_);
    dance::Status s;
    s.state = playing_ ? dance::kStatePlaying : dance::kStateStopped;
    return {s, {}};
  }
  base::Error RunWithTargetStopped(const std::string&, const std::function<base::Error()>& fn) override {
    Stop();
    return fn();
  }
  base::Error RunWhileStopped(const std::function<base::Error()>& fn) override {
    Stop();
    return fn();
  }
  bool playing() const {
    std::lock_guard lock(mu_);
    return playing_;
  }

 private:
  mutable std::mutex mu_;
  bool playing_ = false;
};

struct Response {
  int status = 0;
  json body;
  std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
};

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gs = gesture::NewStore(dir_ / "gestures");
    ASSERT_OK(gs);
    mgr_ = device::NewManager(devicetest::Registry(), QuietLog(),
                              {.discover = devicetest::Fixed({hand_.Adapter("can0")})});
    ASSERT_OK(mgr_->Initialize(nullptr));
    gestures_ = *gs;
    api_ = api::NewServer({.registry = devicetest::Registry(),
                           .devices = mgr_,
                           .events = api::hub::New(QuietLog()),
                           .motion = motion::Arbiter::New(mgr_, QuietLog()),
                           .log = QuietLog(),
                           .gestures = gestures_});
    engine_ = std::make_shared<FakeEngine>();
    api_->SetDanceEngine(engine_);
    events_ = api_->SubscribeEvents(64);
    handler_ = api_->Handler();
  }
  void TearDown() override {
    if (api_) api_->StopAllMotion();
    if (mgr_) mgr_->Close();
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    httpserver::Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.remoteAddr = "127.0.0.1:40000";
    req.host = "127.0.0.1";
    auto resp = httpserver::ServeInMemory(handler_, req);
    return Response{resp.status, json::parse(resp.body, nullptr, false)};
  }

  std::vector<json> takeEStopEvents() {
    std::vector<json> out;
    while (auto e = events_.queue->TryPop()) {
      if (e->type == api::kEventEStop) out.push_back(e->data);
    }
    return out;
  }

  // A gesture that keeps the hand moving far longer than the test runs.
  void saveBusyGesture() {
    json steps = json::array();
    for (int i = 0; i < 1500; ++i) {
      double v = i % 2 ? 0.1 : 0.9;
      steps.push_back({{"values", {{"thumb", v}, {"index", v}}}, {"holdMs", 20}});
    }
    json g = {{"name", "busy"}, {"models", {{"R2", {{"steps", steps}}}}}};
    ASSERT_EQ(call("POST", "/api/gestures", g.dump()).status, 200);
  }

  testutil::TempDir dir_;
  devicetest::ClassicSim hand_{"R2", "right"};
  gesture::StorePtr gestures_;
  device::ManagerPtr mgr_;
  api::ServerPtr api_;
  std::shared_ptr<FakeEngine> engine_;
  events::EventSubscription events_;
  httpserver::Handler handler_;
};

TEST_F(StopTest, StopEndsMotionHoldsTheHandAndLatchesUntilReleased) {
  saveBusyGesture();
  const auto resting = hand_.hand->Targets();
  ASSERT_EQ(call("POST", "/api/devices/can0/gestures/busy/play").status, 200);
  ASSERT_EQ(call("POST", "/api/dances/d/play", R"({"targets":[{"iface":"can1","stepInterval":0}]})").status, 200);
  ASSERT_TRUE(engine_->playing());
  // The hand is on its way somewhere: a pose of the gesture has reached it.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       hand_.hand->Targets() == resting && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(hand_.hand->Targets(), resting);

  auto stop = call("POST", "/api/stop");
  ASSERT_EQ(stop.status, 200) << stop.message();
  EXPECT_EQ(stop.body["data"]["engaged"], true);
  EXPECT_FALSE(engine_->playing());
  // The hand's targets are where it stood, and nothing moves it any more
  // (the simulated hand takes the hold frame from its own queue: a moment).
  std::this_thread::sleep_for(200ms);
  auto held = hand_.hand->Targets();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(hand_.hand->Targets(), held);
  auto pos = hand_.hand->Positions();
  for (size_t i = 0; i < held.size(); ++i) EXPECT_NEAR(pos[i], held[i], 3) << "joint " << i;
  EXPECT_EQ(takeEStopEvents(), (std::vector<json>{json{{"engaged", true}}}));
  EXPECT_EQ(call("GET", "/api/stop").body["data"]["engaged"], true);

  // Every route that could move a hand is refused while latched ...
  struct Case {
    std::string method, target, body;
  };
  const Case refused[] = {
      {"POST", "/api/devices/can0/joints", R"({"mode":"","values":[0.5,0.5,0.5,0.5,0.5,0.5]})"},
      {"POST", "/api/devices/can0/speed", R"({"values":[0.5]})"},
      {"POST", "/api/devices/can0/torque", R"({"values":[0.5]})"},
      {"POST", "/api/devices/can0/enable", ""},
      {"POST", "/api/devices/can0/home", ""},
      {"POST", "/api/devices/can0/state", R"({"kind":"position","offset":0,"values":[1]})"},
      {"POST", "/api/devices/can0/gestures/busy/play", ""},
      {"POST", "/api/dances/d/play", R"({"targets":[{"iface":"can0","stepInterval":0}]})"},
      {"POST", "/api/devices/can0/can-commands/position", R"({"operation":"write","values":[1,2,3,4,5,6]})"},
      // Returns faulted joints to service, with full force toward their
      // targets.
      {"POST", "/api/devices/can0/clear-errors", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.message(), "急停已触发");
    EXPECT_EQ(hand_.hand->Targets(), held);
  }
  EXPECT_EQ(hand_.hand->Targets(), held);
  EXPECT_FALSE(engine_->playing());
  // ... while reading and making things safer still work.
  const Case allowed[] = {
      {"GET", "/api/devices/can0/state", ""},
      {"POST", "/api/devices/can0/can-commands/position", R"({"operation":"read"})"},
      {"POST", "/api/devices/can0/disable", ""},
      {"POST", "/api/devices/can0/gestures/stop", ""},
      {"POST", "/api/dances/stop", ""},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Not refused by the stop (an R2 has no disable: 501 from its driver).
    auto r = call(c.method, c.target, c.body);
    EXPECT_NE(r.status, 409) << r.message();
    EXPECT_NE(r.message(), "急停已触发");
  }

  auto release = call("DELETE", "/api/stop");
  ASSERT_EQ(release.status, 200);
  EXPECT_EQ(release.body["data"]["engaged"], false);
  EXPECT_EQ(takeEStopEvents(), (std::vector<json>{json{{"engaged", false}}}));
  EXPECT_EQ(call("POST", "/api/devices/can0/joints", R"({"mode":"","values":[0.5,0.5,0.5,0.5,0.5,0.5]})").status, 200);
  // A second release changes nothing and tells nobody.
  EXPECT_EQ(call("DELETE", "/api/stop").status, 200);
  EXPECT_TRUE(takeEStopEvents().empty());
}

// Every console shows what the controller last set on a hand, not its own
// defaults: speed, torque and the enable state, each once set.
TEST_F(StopTest, SettingsAreWhatTheControllerLastSet) {
  auto none = call("GET", "/api/devices/can0/settings");
  ASSERT_EQ(none.status, 200) << none.message();
  EXPECT_EQ(none.body["data"], json::object());
  ASSERT_EQ(call("POST", "/api/devices/can0/speed", R"({"values":[0.7]})").status, 200);
  ASSERT_EQ(call("POST", "/api/devices/can0/torque", R"({"values":[0.9]})").status, 200);
  // A refused setting is not remembered.
  EXPECT_EQ(call("POST", "/api/devices/can0/speed", R"({"values":[0.1,0.2]})").status, 400);
  auto got = call("GET", "/api/devices/can0/settings").body["data"];
  EXPECT_EQ(got["speed"]["values"], json::parse("[0.7]"));
  EXPECT_EQ(got["torque"]["values"], json::parse("[0.9]"));
  EXPECT_TRUE(got["speed"]["at"].is_string());
  EXPECT_FALSE(got.contains("enabled"));
  EXPECT_EQ(call("GET", "/api/devices/nope/settings").status, 404);
}

// A command admitted before the stop may still be in its driver call: the
// stop waits for it (bounded), and nothing new gets in meanwhile.
TEST_F(StopTest, LatchWaitsForCommandsAdmittedBefore) {
  const motion::ArbiterPtr& arbiter = api_->arbiter();
  std::mutex mu;
  std::condition_variable cv;
  bool inDriver = false, finish = false;
  std::thread admitted([&] {
    base::Error err =
        arbiter->RunDeviceCommand(nullptr, "can0", motion::Operation::kSetJoints, [&](driver::HandDriver&) {
          std::unique_lock lock(mu);
          inDriver = true;
          cv.notify_all();
          cv.wait_for(lock, 10s, [&] { return finish; });
          return base::Error();
        });
    EXPECT_OK(err) << err.Text();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inDriver; }));
  }
  // Latched at once: nothing new gets in, even while the wait runs out.
  EXPECT_FALSE(arbiter->Latch(50ms));
  EXPECT_TRUE(arbiter->Latched());
  bool ran = false;
  base::Error refused =
      arbiter->RunDeviceCommand(nullptr, "can0", motion::Operation::kSetJoints, [&](driver::HandDriver&) {
        ran = true;
        return base::Error();
      });
  EXPECT_TRUE(base::Is(refused, motion::ErrStopLatched)) << refused.Text();
  EXPECT_FALSE(ran);

  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    finish = true;
    cv.notify_all();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(arbiter->Latch(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  admitted.join();
  release.join();

  EXPECT_TRUE(arbiter->Release());
  EXPECT_FALSE(arbiter->Release());
  EXPECT_OK(arbiter->RunDeviceCommand(nullptr, "can0", motion::Operation::kSetJoints,
                                      [](driver::HandDriver&) { return base::Error(); }));
}

// Which decoded operations the latched stop lets through: only those that
// cannot move a hand or add force (reads, disable), whichever entry point
// they come by.
TEST_F(StopTest, AdmissionWhileLatched) {
  saveBusyGesture();
  const motion::ArbiterPtr& arbiter = api_->arbiter();
  struct Case {
    motion::Operation op;
    bool admitted;
  };
  const Case cases[] = {
      {motion::Operation::kSetJoints, false},  {motion::Operation::kSetSpeed, false},
      {motion::Operation::kSetTorque, false},  {motion::Operation::kEnable, false},
      {motion::Operation::kHome, false},       {motion::Operation::kClearErrors, false},
      {motion::Operation::kWriteState, false}, {motion::Operation::kCANWrite, false},
      {motion::Operation::kDisable, true},     {motion::Operation::kCANRead, true},
  };
  ASSERT_TRUE(arbiter->Latch(1s));
  for (const auto& c : cases) {
    SCOPED_TRACE(motion::OperationName(c.op));
    bool ran = false;
    base::Error err = arbiter->RunDeviceCommand(nullptr, "can0", c.op, [&](driver::HandDriver&) {
      ran = true;
      return base::Error();
    });
    EXPECT_EQ(ran, c.admitted);
    EXPECT_EQ(base::Is(err, motion::ErrStopLatched), !c.admitted) << err.Text();
  }
  base::Error gesture = arbiter->StartGesture(nullptr, "can0", gestures_->Get("busy"));
  EXPECT_TRUE(base::Is(gesture, motion::ErrStopLatched)) << gesture.Text();
  EXPECT_TRUE(arbiter->Playing().empty());
  bool started = false;
  base::Error dance = arbiter->StartDance(nullptr, {{"can0", 0}}, [&] {
    started = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(dance, motion::ErrStopLatched)) << dance.Text();
  EXPECT_FALSE(started);
  // The dance engine gets no hand either, however its play was started.
  auto leases = arbiter->DanceDrivers();
  ASSERT_NE(leases, nullptr);
  EXPECT_EQ(leases->AcquireDriver("can0").driver, nullptr);
  // Stopping stays allowed.
  EXPECT_OK(arbiter->StopGesture(nullptr, "can0"));
  EXPECT_OK(arbiter->HoldAll(1s));

  ASSERT_TRUE(arbiter->Release());
  auto lease = leases->AcquireDriver("can0");
  ASSERT_NE(lease.driver, nullptr);
  EXPECT_EQ(lease.model, "R2");
  lease.release();
}

// Only the arbiter reaches a driver's motion side: a lease gives anyone the
// read side, and the grant that opens the rest cannot be made elsewhere.
static_assert(!std::is_convertible_v<decltype(std::declval<device::Lease&>().Driver()), driver::HandDriverPtr>);
static_assert(!std::is_convertible_v<decltype(std::declval<device::Manager&>().Driver("")), driver::HandDriverPtr>);
static_assert(!std::is_convertible_v<decltype(std::declval<device::Lease&>().operator->()), driver::HandDriver*>);
static_assert(!std::is_default_constructible_v<device::MotionGrant>);
// The operations not every model has belong to the motion side as well.
template <class D>
concept setsTorque = requires(D& d) {
  d.SetTorque(base::ContextPtr{}, std::vector<double>{});
};
template <class D>
concept writesState = requires(D& d) {
  d.WriteState(base::ContextPtr{}, driver::StateKind{}, 0, std::vector<double>{});
};
template <class D>
concept runsCANCommands = requires(D& d) {
  d.ExecuteCANCommand(base::ContextPtr{}, std::string{}, driver::CANCommandOperation{}, std::vector<int64_t>{});
};
static_assert(setsTorque<driver::HandDriver> && writesState<driver::HandDriver> && runsCANCommands<driver::HandDriver>);
static_assert(!setsTorque<driver::HandReader> && !writesState<driver::HandReader> &&
              !runsCANCommands<driver::HandReader>);

}  // namespace

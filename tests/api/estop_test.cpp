// The latched stop: POST /api/stop ends gestures and dances, makes every
// hand hold where it stands and refuses every motion route until DELETE
// /api/stop; in-memory requests over simulated classic hands.
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/estop.h"
#include "api/server.h"
#include "device/device_testutil.h"
#include "gesture/gesture.h"
#include "gesture/testdir.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

base::LoggerPtr QuietLog() { return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {}); }

// An engine whose dance plays on can0 until something stops it.
class FakeEngine : public api::DanceEngine {
 public:
  base::Error PlayScheduled(const std::string&, const std::vector<api::DanceTarget>&, int64_t, int64_t,
                            const api::DanceSchedule&) override {
    std::lock_guard lock(mu_);
    playing_ = true;
    return {};
  }
  base::Error UpdateParamsScheduled(const std::vector<api::DanceTarget>&, int64_t, int64_t,
                                    const std::optional<api::DanceSchedule>&) override {
    return {};
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    playing_ = false;
  }
  json Status() const override {
    std::lock_guard lock(mu_);
    return json{{"state", playing_ ? "playing" : "stopped"}};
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
    ASSERT_TRUE(gs.ok());
    mgr_ = device::NewManager(devicetest::Registry(), QuietLog(),
                              {device::WithDiscovery(devicetest::Fixed({hand_.Adapter("can0")}))});
    ASSERT_FALSE(mgr_->Initialize(nullptr));
    api_ = api::NewServer(devicetest::Registry(), mgr_, std::nullopt, QuietLog(), {api::WithGestureStore(*gs)});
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
  device::ManagerPtr mgr_;
  api::ServerPtr api_;
  std::shared_ptr<FakeEngine> engine_;
  api::EventSubscription events_;
  httpserver::Handler handler_;
};

TEST_F(StopTest, StopEndsMotionHoldsTheHandAndLatchesUntilReleased) {
  saveBusyGesture();
  ASSERT_EQ(call("POST", "/api/devices/can0/gestures/busy/play").status, 200);
  ASSERT_EQ(call("POST", "/api/dances/d/play", R"({"targets":[{"iface":"can1","stepInterval":0}]})").status, 200);
  ASSERT_TRUE(engine_->playing());
  std::this_thread::sleep_for(150ms);  // the hand is on its way somewhere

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
      {"POST", "/api/devices/can0/clear-errors", ""},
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
  EXPECT_EQ(call("POST", "/api/devices/can0/joints", R"({"mode":"","values":[0.5,0.5,0.5,0.5,0.5,0.5]})").status,
            200);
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

TEST(StopLatch, EngageWaitsForRequestsAdmittedBefore) {
  api::StopLatch latch;
  auto admitted = latch.Admit();
  ASSERT_TRUE(admitted.has_value());
  // Latched at once: nothing new gets in, even while the wait runs out.
  EXPECT_FALSE(latch.Engage(50));
  EXPECT_TRUE(latch.Engaged());
  EXPECT_FALSE(latch.Admit().has_value());

  std::thread done([a = std::move(*admitted)]() mutable {
    std::this_thread::sleep_for(100ms);
    auto end = std::move(a);
  });
  admitted.reset();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(latch.Engage(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  done.join();

  EXPECT_TRUE(latch.Release());
  EXPECT_FALSE(latch.Release());
  EXPECT_TRUE(latch.Admit().has_value());
}

TEST(StopLatch, LatchedRoutes) {
  struct Case {
    std::string method, path, body;
    bool latched;
  };
  const Case cases[] = {
      {"POST", "/api/devices/can0/joints", "", true},
      {"POST", "/api/devices/can0/enable", "", true},
      {"POST", "/api/devices/can0/gestures/wave/play", "", true},
      {"POST", "/api/dances/wave/play", "", true},
      {"POST", "/api/devices/can0/can-commands/position", R"({"operation":"write"})", true},
      {"POST", "/api/devices/can0/can-commands/position", R"({"operation":"read"})", false},
      {"POST", "/api/devices/can0/can-commands/position", "{", false},
      {"GET", "/api/devices/can0/state", "", false},
      {"POST", "/api/devices/can0/disable", "", false},
      {"POST", "/api/devices/can0/gestures/stop", "", false},
      {"POST", "/api/dances/stop", "", false},
      {"POST", "/api/stop", "", false},
      {"POST", "/api/devices/refresh", "", false},
  };
  for (const auto& c : cases) {
    httpserver::Request r;
    r.method = c.method;
    r.path = c.path;
    r.body = c.body;
    EXPECT_EQ(api::latchedRoute(r), c.latched) << c.method << " " << c.path << " " << c.body;
  }
}

}  // namespace

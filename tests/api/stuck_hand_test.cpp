// One stuck hand must not freeze the others: a hand whose write or probe
// hangs holds up only requests for that hand (and those answer busy after a
// bounded wait); motion, gestures, dances, listing and dance stops on the
// other hands go on, also during a refresh.
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/hub.h"
#include "api/server.h"
#include "dance/dance.h"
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

struct Response {
  int status = 0;
  json body;
  std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
};

class StuckHandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gs = gesture::NewStore(dir_ / "gestures");
    ASSERT_OK(gs);
    auto ds = dance::NewStore(dir_ / "dances");
    ASSERT_OK(ds);
    dances_ = *ds;
    mgr_ =
        device::NewManager(devicetest::Registry(), QuietLog(),
                           {.discover = devicetest::Fixed({a_.Adapter("can0"), b_.Adapter("can1"), c_.Adapter("can2")}),
                            .connectionLimit = 3s,
                            .leaseWait = 400ms});
    ASSERT_OK(mgr_->Initialize(nullptr));
    api_ = api::NewServer({.registry = devicetest::Registry(),
                           .devices = mgr_,
                           .events = api::hub::New(QuietLog()),
                           .motion = motion::Arbiter::New(mgr_, QuietLog(), 400ms),
                           .log = QuietLog(),
                           .gestures = *gs,
                           .dances = dances_});
    api_->SetDanceEngine(api::AdaptDanceEngine(dance::NewEngine(dances_, api_->arbiter()->DanceDrivers(), nullptr)));
    handler_ = api_->Handler();
    // A dance that keeps both hands moving: two poses 50 ms apart, endless.
    ASSERT_EQ(call("POST", "/api/dances",
                   R"({"name":"d","models":{"R2":{"steps":[{"values":{"thumb":0.2},"durationMs":50},)"
                   R"({"values":{"thumb":0.6},"durationMs":50}],"afterRound":"hold"}}})")
                  .status,
              200);
    ASSERT_EQ(
        call("POST", "/api/gestures", R"({"name":"g","models":{"R2":{"steps":[{"values":{"thumb":0.8},"holdMs":0}]}}})")
            .status,
        200);
  }
  void TearDown() override {
    a_.hang->Release();
    b_.hang->Release();
    c_.hang->Release();
    if (api_) api_->StopAllMotion();
    if (mgr_) mgr_->Close();
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                base::ContextPtr ctx = nullptr) {
    httpserver::Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.remoteAddr = "127.0.0.1:40000";
    req.host = "127.0.0.1";
    req.ctx = ctx ? ctx : base::Context::Background();
    auto resp = httpserver::ServeInMemory(handler_, req);
    return Response{resp.status, json::parse(resp.body, nullptr, false)};
  }

  // The request, and how long it took.
  std::pair<Response, base::Duration> timedCall(const std::string& method, const std::string& target,
                                                const std::string& body = "") {
    auto start = base::Clock::now();
    Response r = call(method, target, body);
    return {r, base::Clock::now() - start};
  }

  static uint8_t thumb(const devicetest::ClassicSim& sim) { return sim.hand->Targets().at(0); }
  static bool waitThumb(const devicetest::ClassicSim& sim, double v, base::Duration limit = 5s) {
    const auto want = static_cast<uint8_t>(v * 255 + 0.5);
    return devicetest::Eventually([&] { return thumb(sim) == want; }, limit);
  }
  static bool moving(const devicetest::ClassicSim& sim) { return waitThumb(sim, 0.2) && waitThumb(sim, 0.6); }
  static bool stopsMoving(const devicetest::ClassicSim& sim) {
    std::this_thread::sleep_for(150ms);
    const uint8_t before = thumb(sim);
    std::this_thread::sleep_for(300ms);
    return thumb(sim) == before;
  }

  // Joints that move every joint of an R2 to v.
  static std::string joints(double v) {
    json j = {{"values", std::vector<double>(6, v)}};
    return j.dump();
  }

  testutil::TempDir dir_;
  devicetest::ClassicSim a_{"R2", "right"};
  devicetest::ClassicSim b_{"R2", "left"};
  devicetest::ClassicSim c_{"R2", "right"};
  dance::StorePtr dances_;
  device::ManagerPtr mgr_;
  api::ServerPtr api_;
  httpserver::Handler handler_;
};

// A joints command stuck in its write on can0.
TEST_F(StuckHandTest, WriteHangOnOneHand) {
  a_.hang->Start();
  auto stuck = std::async(std::launch::async, [&] { return call("POST", "/api/devices/can0/joints", joints(0.3)); });
  ASSERT_TRUE(a_.hang->WaitBlocked());

  // The other hands: joints, a gesture, a dance, and its stop, all at once.
  auto [j, jt] = timedCall("POST", "/api/devices/can1/joints", joints(0.5));
  EXPECT_EQ(j.status, 200) << j.message();
  EXPECT_LT(jt, 1s);
  EXPECT_TRUE(waitThumb(b_, 0.5));
  auto [g, gt] = timedCall("POST", "/api/devices/can2/gestures/g/play");
  EXPECT_EQ(g.status, 200) << g.message();
  EXPECT_LT(gt, 1s);
  EXPECT_TRUE(waitThumb(c_, 0.8));
  auto [list, lt] = timedCall("GET", "/api/devices");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body["data"].size(), 3u);
  EXPECT_LT(lt, 500ms);
  auto [d, dt] = timedCall("POST", "/api/dances/d/play", R"({"targets":[{"iface":"can1"},{"iface":"can2"}]})");
  ASSERT_EQ(d.status, 200) << d.message();
  EXPECT_LT(dt, 1s);
  EXPECT_TRUE(moving(b_));
  EXPECT_TRUE(moving(c_));
  auto [st, stt] = timedCall("POST", "/api/dances/stop");
  EXPECT_EQ(st.status, 200);
  EXPECT_LT(stt, 500ms);
  EXPECT_TRUE(stopsMoving(b_));
  EXPECT_TRUE(stopsMoving(c_));

  // The stuck hand itself: further motion answers busy after the bounded
  // wait instead of queueing behind the stuck write.
  auto [busy, bt] = timedCall("POST", "/api/devices/can0/home");
  EXPECT_EQ(busy.status, 503) << busy.message();
  EXPECT_EQ(busy.message(), "设备正忙：上一个动作仍未结束，请稍后重试: can0");
  EXPECT_LT(bt, 2s);
  auto [again, at] = timedCall("POST", "/api/devices/can0/joints", joints(0.7));
  EXPECT_EQ(again.status, 503) << again.message();
  EXPECT_LT(at, 2s);
  // Nor does a gesture start on it while the command is in flight.
  auto [gBusy, gbt] = timedCall("POST", "/api/devices/can0/gestures/g/play");
  EXPECT_EQ(gBusy.status, 503) << gBusy.message();
  EXPECT_LT(gbt, 2s);

  a_.hang->Release();
  EXPECT_EQ(stuck.get().status, 200);
  EXPECT_TRUE(waitThumb(a_, 0.3));
}

// A refresh whose probe of can1 hangs in the vendor call.
TEST_F(StuckHandTest, ProbeHangDuringRefresh) {
  b_.hang->Start();
  auto refresh = std::async(std::launch::async, [&] { return call("POST", "/api/devices/refresh"); });
  ASSERT_TRUE(b_.hang->WaitBlocked());

  auto [list, lt] = timedCall("GET", "/api/devices");
  EXPECT_EQ(list.status, 200);
  EXPECT_LT(lt, 500ms);
  auto [j, jt] = timedCall("POST", "/api/devices/can0/joints", joints(0.5));
  EXPECT_EQ(j.status, 200) << j.message();
  EXPECT_LT(jt, 1s);
  auto [d, dt] = timedCall("POST", "/api/dances/d/play", R"({"targets":[{"iface":"can0"},{"iface":"can2"}]})");
  ASSERT_EQ(d.status, 200) << d.message();
  EXPECT_LT(dt, 1s);
  EXPECT_TRUE(moving(a_));
  auto [st, stt] = timedCall("POST", "/api/dances/stop");
  EXPECT_EQ(st.status, 200);
  EXPECT_LT(stt, 500ms);
  EXPECT_TRUE(stopsMoving(a_));

  // The hand being probed answers busy within the lease wait.
  auto [busy, bt] = timedCall("GET", "/api/devices/can1/state");
  EXPECT_EQ(busy.status, 503) << busy.message();
  EXPECT_LT(bt, 2s);

  Response r = refresh.get();
  EXPECT_EQ(r.status, 504) << r.message();
  b_.hang->Release();
}

// A wait for a busy hand ends with the request's context (a client that
// went away), long before the lease wait would.
TEST_F(StuckHandTest, DeviceWaitsEndWithTheRequest) {
  api_.reset();
  mgr_->Close();
  mgr_ = device::NewManager(devicetest::Registry(), QuietLog(),
                            {.discover = devicetest::Fixed({a_.Adapter("can0")}), .leaseWait = 10s});
  ASSERT_OK(mgr_->Initialize(nullptr));
  api_ = api::NewServer({.registry = devicetest::Registry(),
                         .devices = mgr_,
                         .events = api::hub::New(QuietLog()),
                         .motion = motion::Arbiter::New(mgr_, QuietLog(), 10s),
                         .log = QuietLog()});
  handler_ = api_->Handler();

  // A configuration change stuck in its file write would be the same; a
  // stuck probe is simplest to arrange.
  a_.hang->Start();
  auto rescan = std::async(std::launch::async, [&] { return mgr_->Rescan(nullptr); });
  ASSERT_TRUE(a_.hang->WaitBlocked());
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/devices/can0/state", ""}, {"POST", "/api/devices/can0/joints", joints(0.5)}}) {
    SCOPED_TRACE(target);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread leave([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto start = base::Clock::now();
    Response r = call(method, target, body, ctx);
    leave.join();
    EXPECT_LT(base::Clock::now() - start, 2s);
    EXPECT_NE(r.status, 200);
  }
  a_.hang->Release();
  rescan.get().Ignore();
}

}  // namespace

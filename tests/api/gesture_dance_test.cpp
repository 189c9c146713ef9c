// The gesture and dance routes and the motion arbitration behind them, with
// in-memory requests through the API handler, a real device manager over
// simulated classic hands, real stores in a temporary directory and a
// recording dance engine.
#include <chrono>
#include <latch>
#include <set>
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
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;

base::LoggerPtr QuietLog() {
  return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
}

// A dance engine that records what the API asks of it. Its "dance" plays on
// the interfaces of the last successful play until something stops it.
class RecordingEngine : public api::DanceEngine {
 public:
  base::Error PlayScheduled(const std::string& name, const std::vector<dance::Target>& targets,
                            const dance::Params& params, const dance::Schedule& schedule) override {
    std::lock_guard lock(mu_);
    calls_.push_back("play " + name);
    lastTargets_ = targets;
    lastLoop_ = {params.loopCount, params.loopInterval};
    lastSchedule_ = schedule;
    if (!playErr_.ok()) return playErr_;
    active_.clear();
    for (const auto& t : targets) active_.insert(t.iface);
    return {};
  }
  base::Error UpdateParamsScheduled(const std::vector<dance::Target>& targets, const dance::Params& params,
                                    const std::optional<dance::Schedule>& schedule) override {
    std::lock_guard lock(mu_);
    calls_.push_back("params");
    lastTargets_ = targets;
    lastLoop_ = {params.loopCount, params.loopInterval};
    lastUpdateSchedule_ = schedule;
    if (active_.empty()) return base::Error::New("当前无手势舞在执行");
    return {};
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    calls_.push_back("stop");
    active_.clear();
  }
  std::pair<dance::Status, dance::Progress> StatusAndProgress() const override {
    std::lock_guard lock(mu_);
    dance::Status s;
    s.state = active_.empty() ? dance::kStateStopped : dance::kStatePlaying;
    s.targets.assign(active_.begin(), active_.end());
    return {s, {}};
  }
  std::string State() const { return StatusAndProgress().first.state; }
  base::Error RunWithTargetStopped(const std::string& iface, const std::function<base::Error()>& fn) override {
    {
      std::lock_guard lock(mu_);
      if (active_.count(iface)) {
        calls_.push_back("dance stopped for " + iface);
        active_.clear();
      } else {
        calls_.push_back("checked " + iface);
      }
    }
    return fn();
  }
  base::Error RunWhileStopped(const std::function<base::Error()>& fn) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(active_.empty() ? "checked all" : "dance stopped for all");
      active_.clear();
    }
    return fn();
  }

  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  void SetActive(std::set<std::string> ifaces) {
    std::lock_guard lock(mu_);
    active_ = std::move(ifaces);
  }
  void FailPlay(base::Error err) {
    std::lock_guard lock(mu_);
    playErr_ = std::move(err);
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string> active_;
  base::Error playErr_;
  std::vector<dance::Target> lastTargets_;
  std::pair<int64_t, int64_t> lastLoop_;
  dance::Schedule lastSchedule_;
  std::optional<dance::Schedule> lastUpdateSchedule_;
};

struct Response {
  int status = 0;
  json body;
  std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
};

class GestureDanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gs = gesture::NewStore(dir_ / "gestures");
    ASSERT_OK(gs);
    gestures_ = *gs;
    auto ds = dance::NewStore(dir_ / "dances");
    ASSERT_OK(ds);
    dances_ = *ds;
    mgr_ = device::NewManager(devicetest::Registry(), QuietLog(),
                              {.discover = devicetest::Fixed({right_.Adapter("can0"), left_.Adapter("can1")})});
    ASSERT_OK(mgr_->Initialize(nullptr));
    ASSERT_TRUE(mgr_->HasDevice("can0"));
    ASSERT_TRUE(mgr_->HasDevice("can1"));
    api_ = api::NewServer({.registry = devicetest::Registry(),
                           .devices = mgr_,
                           .events = api::hub::New(QuietLog()),
                           .motion = motion::Arbiter::New(mgr_, QuietLog()),
                           .log = QuietLog(),
                           .gestures = gestures_,
                           .dances = dances_});
    handler_ = api_->Handler();
  }
  void TearDown() override {
    // Playbacks hold leases; end them before the manager closes.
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
    Response out{resp.status, json::parse(resp.body, nullptr, false)};
    return out;
  }

  std::shared_ptr<RecordingEngine> attachEngine() {
    auto e = std::make_shared<RecordingEngine>();
    api_->SetDanceEngine(e);
    return e;
  }

  // Saves a gesture for R2 from (values, holdMs) steps; each value goes to
  // every joint.
  void saveGesture(const std::string& name, const std::vector<std::pair<double, int>>& steps,
                   const std::string& model = "R2") {
    json list = json::array();
    for (const auto& [v, hold] : steps) {
      list.push_back({{"values", {{"thumb", v}, {"index", v}, {"pinky", v}}}, {"holdMs", hold}});
    }
    json g = {{"name", name}, {"models", {{model, {{"steps", list}}}}}};
    auto r = call("POST", "/api/gestures", g.dump());
    ASSERT_EQ(r.status, 200) << r.message();
  }

  // A gesture that keeps moving the hand for far longer than any test runs:
  // it alternates two poses every 10 ms.
  void saveBusyGesture(const std::string& name) {
    std::vector<std::pair<double, int>> steps;
    for (int i = 0; i < 1500; ++i) steps.push_back({i % 2 ? 0.2 : 0.4, 10});
    saveGesture(name, steps);
  }

  static uint8_t raw(double v) { return static_cast<uint8_t>(v * 255 + 0.5); }

  // The thumb target of a hand, as the frames it received set it.
  static uint8_t thumb(const devicetest::ClassicSim& sim) { return sim.hand->Targets().at(0); }

  // Waits until the hand's thumb target is want (bounded).
  static bool waitThumb(const devicetest::ClassicSim& sim, uint8_t want, base::Duration limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (thumb(sim) == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until the busy gesture is visibly moving the hand.
  static bool waitMoving(const devicetest::ClassicSim& sim) {
    return waitThumb(sim, raw(0.2)) && waitThumb(sim, raw(0.4));
  }

  // True when nothing moves the hand any more: its target stays put for a
  // time in which the busy gesture would have changed it many times.
  static bool stopsMoving(const devicetest::ClassicSim& sim) {
    std::this_thread::sleep_for(100ms);
    const uint8_t before = thumb(sim);
    std::this_thread::sleep_for(400ms);
    return thumb(sim) == before;
  }

  testutil::TempDir dir_;
  devicetest::ClassicSim right_{"R2", "right"};
  devicetest::ClassicSim left_{"R2", "left"};
  gesture::StorePtr gestures_;
  dance::StorePtr dances_;
  device::ManagerPtr mgr_;
  api::ServerPtr api_;
  httpserver::Handler handler_;
};

TEST_F(GestureDanceTest, GestureStoreRoutes) {
  auto list = call("GET", "/api/gestures");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body["data"], json::array());

  const std::string body =
      R"({"name":"wave","models":{"R2":{"steps":[{"mode":"position","values":{"thumb":0.5},"holdMs":0}]}}})";
  auto saved = call("POST", "/api/gestures", body);
  ASSERT_EQ(saved.status, 200) << saved.message();
  EXPECT_EQ(saved.body["data"], json::parse(body));
  // Saving merges: a second model joins the first.
  ASSERT_EQ(call("POST", "/api/gestures", R"({"name":"wave","models":{"R3":{"steps":null}}})").status, 200);

  auto got = call("GET", "/api/gestures/wave");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["data"]["models"].size(), 2u);
  EXPECT_EQ(got.body["data"]["models"]["R3"]["steps"], nullptr);
  EXPECT_EQ(call("GET", "/api/gestures").body["data"].size(), 1u);
  // "wave/.." would live in this gesture's file.
  ASSERT_EQ(call("POST", "/api/gestures", R"({"name":"wave__","models":{}})").status, 200);

  struct Case {
    std::string label, method, target, body;
    int status;
    std::string message;  // the whole message, or its start when prefix
    bool prefix = false;
  } cases[] = {
      {"missing", "GET", "/api/gestures/none", "", 404, "手势不存在"},
      {"blank name", "POST", "/api/gestures", R"({"name":"  ","models":{}})", 400, "手势名不能为空"},
      {"no models", "POST", "/api/gestures", R"({"name":"g"})", 400, "手势 \"g\" models 不能为空"},
      {"unknown key", "POST", "/api/gestures", R"({"name":"g","models":{},"extra":1})", 400,
       "请求体无效: json: unknown field \"extra\""},
      {"unknown step key", "POST", "/api/gestures",
       R"({"name":"g","models":{"R2":{"steps":[{"values":{},"hold":1}]}}})", 400,
       "请求体无效: json: unknown field \"hold\""},
      // Hands that take whole position vectors: a missing joint is refused
      // when saving, naming the step.
      {"full vector", "POST", "/api/gestures",
       R"({"name":"g","models":{"T8":{"steps":[{"values":{"roll_0":0.5},"holdMs":0}]}}})", 400,
       "手势 \"g\"[T8] 第 1 帧: ", true},
      // Two names on one file, and a name that is no file name.
      {"file collision", "POST", "/api/gestures", R"({"name":"wave/..","models":{}})", 400,
       "手势名称 \"wave/..\" 与已有手势 \"wave__\" 使用同一文件"},
      {"nul", "POST", "/api/gestures", R"({"name":"a\u0000b","models":{}})", 400,
       "手势名称 \"a\\x00b\" 含有空字符，不能用作文件名"},
      {"delete missing", "DELETE", "/api/gestures/none", "", 404, "手势 \"none\" 不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["code"], 1);
    if (c.prefix) {
      EXPECT_THAT(r.message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(r.message(), c.message);
    }
  }
  EXPECT_FALSE(gestures_->Get("g"));
  EXPECT_FALSE(gestures_->Get("wave/.."));

  auto del = call("DELETE", "/api/gestures/wave");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, json({{"code", 0}}));
  EXPECT_EQ(call("GET", "/api/gestures/wave").status, 404);
}

TEST_F(GestureDanceTest, DanceStoreRoutes) {
  const json shared = json::array({{{"values", {{"thumb", 0.5}}}, {"durationMs", 100}}});
  auto dance = [&](const std::string& name, uint64_t revision, json models) {
    json d = {{"name", name}, {"models", std::move(models)}};
    if (revision) d["revision"] = revision;
    return d.dump();
  };

  auto saved = call("POST", "/api/dances", dance("d", 0, {{"R2", {{"steps", shared}}}}));
  ASSERT_EQ(saved.status, 200) << saved.message();
  EXPECT_EQ(saved.body["data"]["revision"], 1);
  // The answer is the stored record: merged models and the new revision.
  saved = call("POST", "/api/dances", dance("d", 1, {{"R3", {{"steps", shared}}}}));
  ASSERT_EQ(saved.status, 200) << saved.message();
  EXPECT_EQ(saved.body["data"]["revision"], 2);
  EXPECT_EQ(saved.body["data"]["models"].size(), 2u);
  EXPECT_EQ(call("GET", "/api/dances/d").body["data"], saved.body["data"]);
  EXPECT_EQ(call("GET", "/api/dances").body["data"].size(), 1u);

  // A model the catalogue does not know is stored without the pose check.
  EXPECT_EQ(call("POST", "/api/dances", dance("x9", 0, {{"X9", {{"steps", shared}}}})).status, 200);
  // The stored dance owns its file name.
  ASSERT_EQ(call("POST", "/api/dances", dance("a/b", 0, {{"R2", {{"steps", shared}}}})).status, 200);

  const json badDuration = json::array({{{"values", {{"thumb", 0.5}}}, {"durationMs", 60001}}});
  const json partialT8 = json::array({{{"values", {{"roll_0", 0.5}}}}});
  struct Case {
    std::string label, method, target, body;
    int status;
    std::string message;
    bool prefix = false;
  } cases[] = {
      {"missing", "GET", "/api/dances/none", "", 404, "手势舞不存在"},
      {"stale revision", "POST", "/api/dances", dance("d", 1, {{"R2", {{"steps", shared}}}}), 409,
       "手势舞版本冲突: \"d\" 当前版本=2，提交版本=1，请重新加载后再保存"},
      {"deleted under the editor", "POST", "/api/dances", dance("gone", 4, {{"R2", {{"steps", shared}}}}), 409,
       "手势舞版本冲突: \"gone\" 已被删除或尚不存在，请刷新列表"},
      {"all empty", "POST", "/api/dances",
       dance("e\"q", 0, {{"R2", {{"steps", json::array()}, {"stepsBySide", {{"both", shared}}}}}}), 400,
       "手势舞 \"e\\\"q\" 所有型号序列均为空"},
      {"side key", "POST", "/api/dances",
       dance("s", 0, {{"R2", {{"steps", shared}, {"stepsBySide", {{"Left", shared}}}}}}), 400,
       "手势舞 \"s\"[R2] 左右手标识 \"Left\" 无效"},
      {"duration", "POST", "/api/dances", dance("t", 0, {{"R2", {{"steps", badDuration}}}}), 400,
       "手势舞 \"t\"[R2]: durationMs 必须在 0~60000ms"},
      {"after round", "POST", "/api/dances", dance("t", 0, {{"R2", {{"steps", shared}, {"afterRound", "later"}}}}), 400,
       "手势舞 \"t\"[R2]: 轮后策略 \"later\" 无效"},
      {"full vector", "POST", "/api/dances", dance("v", 0, {{"T8", {{"stepsBySide", {{"right", partialT8}}}}}}), 400,
       "手势舞 \"v\"[T8/right] 第 1 帧: ", true},
      {"unknown key", "POST", "/api/dances", R"({"name":"u","models":{},"rev":1})", 400,
       "请求体无效: json: unknown field \"rev\""},
      {"file collision", "POST", "/api/dances", dance("a_b", 0, {{"R2", {{"steps", shared}}}}), 400,
       "手势舞名称 \"a_b\" 与已有手势舞 \"a/b\" 使用同一文件"},
      {"delete missing", "DELETE", "/api/dances/none", "", 404, "手势舞 \"none\" 不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["code"], 1);
    if (c.prefix) {
      EXPECT_THAT(r.message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(r.message(), c.message);
    }
  }
  EXPECT_EQ(dances_->Get("d")->revision, 2u);
  EXPECT_EQ(dances_->List().size(), 3u);

  EXPECT_EQ(call("DELETE", "/api/dances/d").status, 200);
  EXPECT_EQ(call("GET", "/api/dances/d").status, 404);
}

TEST_F(GestureDanceTest, ConcurrentSavesOfOneRevisionGiveExactlyOneSuccess) {
  const std::string first = R"({"name":"race","models":{"R2":{"steps":[{"values":{"thumb":0.1}}]}}})";
  ASSERT_EQ(call("POST", "/api/dances", first).status, 200);
  constexpr int kEditors = 6;
  std::latch ready(kEditors);
  std::vector<int> statuses(kEditors);
  std::vector<std::thread> editors;
  for (int i = 0; i < kEditors; ++i) {
    editors.emplace_back([&, i] {
      const std::string body = R"({"name":"race","revision":1,"models":{"R2":{"steps":[{"values":{"thumb":0.)" +
                               std::to_string(i + 2) + R"(}}]}}})";
      ready.arrive_and_wait();
      statuses[i] = call("POST", "/api/dances", body).status;
    });
  }
  for (auto& t : editors) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kEditors - 1);
  EXPECT_EQ(dances_->Get("race")->revision, 2u);
}

TEST_F(GestureDanceTest, PlayAndStopAGesture) {
  saveGesture("two", {{0.2, 300}, {0.6, 20000}});
  saveGesture("r3only", {{0.5, 0}}, "R3");

  struct Case {
    std::string label, target;
    int status;
    std::string message;
  } refusals[] = {
      {"unknown gesture", "/api/devices/can0/gestures/none/play", 404, "手势不存在"},
      {"unknown device", "/api/devices/can9/gestures/two/play", 404, "设备不存在或未识别: can9"},
      {"model not covered", "/api/devices/can0/gestures/r3only/play", 400, "手势 r3only 未覆盖型号 R2"},
  };

  auto r = call("POST", "/api/devices/can0/gestures/two/play");
  ASSERT_EQ(r.status, 200) << r.message();
  EXPECT_EQ(r.body, json({{"code", 0}}));
  ASSERT_TRUE(waitThumb(right_, raw(0.2)));
  // Refusals come before anything is stopped: the playback goes on to its
  // second pose.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    auto refused = call("POST", c.target);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.message(), c.message);
  }
  EXPECT_TRUE(waitThumb(right_, raw(0.6)));

  // Stopping is answered 200 for a playing gesture, for none, and for an
  // unknown device.
  for (const char* iface : {"can0", "can0", "can1", "can9"}) {
    SCOPED_TRACE(iface);
    auto stop = call("POST", std::string("/api/devices/") + iface + "/gestures/stop");
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(stop.body, json({{"code", 0}}));
  }

  // A stopped busy gesture moves the hand no more.
  saveBusyGesture("busy");
  ASSERT_EQ(call("POST", "/api/devices/can0/gestures/busy/play").status, 200);
  ASSERT_TRUE(waitMoving(right_));
  ASSERT_EQ(call("POST", "/api/devices/can0/gestures/stop").status, 200);
  EXPECT_TRUE(stopsMoving(right_));
  // The other hand was never touched.
  EXPECT_EQ(left_.hand->Targets().at(0), 255);
}

// Everything that moves or reconfigures a hand first stops the gesture on
// it and waits until that gesture has ended: afterwards the busy gesture
// never sends again.
TEST_F(GestureDanceTest, MotionRequestsInterruptAPlayingGesture) {
  saveBusyGesture("busy");
  saveGesture("still", {{0.8, 0}});
  struct Case {
    std::string label, method, target, body;
    int status;
    int wantThumb;  // -1: not checked
    std::vector<std::string> engineCalls;
  } cases[] = {
      {"joints",
       "POST",
       "/api/devices/can0/joints",
       R"({"values":[0.9,0.9,0.9,0.9,0.9,0.9]})",
       200,
       raw(0.9),
       {"checked can0"}},
      {"another gesture", "POST", "/api/devices/can0/gestures/still/play", "", 200, raw(0.8), {"checked can0"}},
      // The gesture is stopped before the driver is asked, even when the
      // driver then refuses.
      {"home", "POST", "/api/devices/can0/home", "", 501, -1, {"checked can0"}},
      {"configuration",
       "PUT",
       "/api/devices/can0/configuration",
       R"({"model":"R2","side":"right"})",
       200,
       -1,
       {"checked can0"}},
      {"configuration reset", "DELETE", "/api/devices/can0/configuration", "", 200, -1, {"checked can0"}},
      {"stop", "POST", "/api/devices/can0/gestures/stop", "", 200, -1, {}},
  };
  auto engine = attachEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(call("POST", "/api/devices/can0/gestures/busy/play").status, 200);
    ASSERT_TRUE(waitMoving(right_));
    engine->TakeCalls();
    const auto start = std::chrono::steady_clock::now();
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.message();
    // The busy gesture would run for 30 s; the request ends it instead of
    // waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.wantThumb >= 0) {
      EXPECT_TRUE(waitThumb(right_, static_cast<uint8_t>(c.wantThumb)));
    }
    EXPECT_TRUE(stopsMoving(right_));
    if (c.wantThumb >= 0) {
      EXPECT_EQ(thumb(right_), c.wantThumb);
    }
    EXPECT_EQ(engine->TakeCalls(), c.engineCalls);
  }
}

TEST_F(GestureDanceTest, RefreshStopsEveryGestureAndTheDance) {
  saveBusyGesture("busy");
  auto engine = attachEngine();
  ASSERT_EQ(call("POST", "/api/devices/can0/gestures/busy/play").status, 200);
  ASSERT_EQ(call("POST", "/api/devices/can1/gestures/busy/play").status, 200);
  ASSERT_TRUE(waitMoving(right_));
  ASSERT_TRUE(waitMoving(left_));
  engine->SetActive({"can7"});
  engine->TakeCalls();

  auto r = call("POST", "/api/devices/refresh");
  EXPECT_EQ(r.status, 200) << r.message();
  EXPECT_EQ(engine->TakeCalls(), std::vector<std::string>{"dance stopped for all"});
  EXPECT_TRUE(stopsMoving(right_));
  EXPECT_TRUE(stopsMoving(left_));
}

TEST_F(GestureDanceTest, PlayingOnADanceTargetStopsTheDance) {
  saveGesture("still", {{0.8, 0}});
  auto engine = attachEngine();
  ASSERT_EQ(call("POST", "/api/dances/any/play", R"({"targets":[{"iface":"can0"},{"iface":"can1"}]})").status, 200);
  engine->TakeCalls();

  // A device outside the dance leaves it playing; one inside stops all of it.
  ASSERT_EQ(call("POST", "/api/devices/can9/joints", R"({"values":[0]})").status, 404);
  EXPECT_TRUE(engine->TakeCalls().empty());
  ASSERT_EQ(call("POST", "/api/devices/can1/gestures/still/play").status, 200);
  EXPECT_EQ(engine->TakeCalls(), std::vector<std::string>{"dance stopped for can1"});
  EXPECT_EQ(engine->State(), "stopped");
  EXPECT_TRUE(waitThumb(left_, raw(0.8)));
}

TEST_F(GestureDanceTest, DanceEngineRoutes) {
  // Without an engine.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/dances/d/play"}, {"POST", "/api/dances/stop"}, {"POST", "/api/dances/params"}}) {
    SCOPED_TRACE(target);
    auto r = call(method, target, R"({"targets":[]})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.message(), "手势舞引擎未就绪");
  }
  auto idle = call("GET", "/api/dances/status");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body["data"].dump(), R"({"state":"stopped","params":{"loopCount":0,"loopInterval":0},)"
                                      R"("schedule":{"mode":"","gapMs":0}})");

  auto engine = attachEngine();
  // A dance start stops the gestures of its devices first.
  saveBusyGesture("busy");
  ASSERT_EQ(call("POST", "/api/devices/can0/gestures/busy/play").status, 200);
  ASSERT_TRUE(waitMoving(right_));
  engine->TakeCalls();
  auto play = call("POST", "/api/dances/wave/play",
                   R"({"targets":[{"iface":"can0","stepInterval":30},{"iface":"can0","stepInterval":40}],)"
                   R"("loopCount":2,"loopInterval":500})");
  ASSERT_EQ(play.status, 200) << play.message();
  EXPECT_EQ(play.body["data"]["state"], "playing");
  EXPECT_EQ(play.body["data"]["targets"], json({"can0"}));
  EXPECT_TRUE(stopsMoving(right_));
  EXPECT_EQ(engine->TakeCalls(), std::vector<std::string>{"play wave"});
  EXPECT_EQ(engine->lastTargets_, (std::vector<dance::Target>{{"can0", 30}, {"can0", 40}}));
  EXPECT_EQ(engine->lastLoop_, (std::pair<int64_t, int64_t>{2, 500}));
  EXPECT_EQ(engine->lastSchedule_, (dance::Schedule{"parallel", 0, {}}));

  // A given schedule is passed on as it is.
  ASSERT_EQ(call("POST", "/api/dances/wave/play",
                 R"({"targets":[{"iface":"can1"}],"schedule":{"mode":"rolling","gapMs":5,"modelOrder":["R2"]}})")
                .status,
            200);
  EXPECT_EQ(engine->lastSchedule_, (dance::Schedule{"rolling", 5, {"R2"}}));

  // Parameters: the schedule stays absent when not given.
  auto params = call("POST", "/api/dances/params", R"({"targets":[{"iface":"can1","stepInterval":7}],"loopCount":3})");
  ASSERT_EQ(params.status, 200) << params.message();
  EXPECT_EQ(params.body["data"]["state"], "playing");
  EXPECT_FALSE(engine->lastUpdateSchedule_.has_value());
  EXPECT_EQ(engine->lastLoop_, (std::pair<int64_t, int64_t>{3, 0}));

  EXPECT_EQ(call("GET", "/api/dances/status").body["data"]["state"], "playing");
  auto stop = call("POST", "/api/dances/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, json({{"code", 0}}));
  EXPECT_EQ(call("GET", "/api/dances/status").body["data"]["state"], "stopped");

  // Engine refusals are 400 with their text; bad bodies 400 from decoding.
  auto noRun = call("POST", "/api/dances/params", R"({"targets":[]})");
  EXPECT_EQ(noRun.status, 400);
  EXPECT_EQ(noRun.message(), "当前无手势舞在执行");
  engine->FailPlay(base::Error::New("手势舞 \"none\" 不存在"));
  auto failed = call("POST", "/api/dances/none/play", R"({"targets":[{"iface":"can0"}]})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.message(), "手势舞 \"none\" 不存在");
  auto bad = call("POST", "/api/dances/wave/play", R"({"targets":[{"iface":"can0","interval":1}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.message(), HasSubstr("unknown field \"interval\""));
}

// The dance engine itself behind the routes: a gesture on one of its hands
// stops the whole dance, and the engine reports it stopped.
TEST_F(GestureDanceTest, WithTheDanceEngine) {
  std::mutex mu;
  std::vector<std::string> states;
  auto engine = dance::NewEngine(dances_, api_->arbiter()->DanceDrivers(), [&](const dance::Status& s) {
    std::lock_guard lock(mu);
    states.push_back(s.state);
  });
  api_->SetDanceEngine(api::AdaptDanceEngine(std::move(engine)));
  ASSERT_EQ(call("POST", "/api/dances",
                 R"({"name":"d","models":{"R2":{"steps":[{"values":{"thumb":0.2},"durationMs":150},)"
                 R"({"values":{"thumb":0.6},"durationMs":150}],)"
                 R"("afterRound":"hold"}}})")
                .status,
            200);
  saveGesture("still", {{0.8, 0}});

  auto play = call("POST", "/api/dances/d/play",
                   R"({"targets":[{"iface":"can0","stepInterval":100},{"iface":"can1","stepInterval":100}]})");
  ASSERT_EQ(play.status, 200) << play.message();
  EXPECT_EQ(play.body["data"]["state"], "playing");
  EXPECT_EQ(play.body["data"]["targets"], json({"can0", "can1"}));
  // The dance moves both hands.
  ASSERT_TRUE(waitThumb(left_, raw(0.2)) && waitThumb(left_, raw(0.6))) << int(thumb(left_));

  ASSERT_EQ(call("POST", "/api/devices/can0/gestures/still/play").status, 200);
  EXPECT_EQ(call("GET", "/api/dances/status").body["data"], json::parse(json(dance::Status{}).dump()));
  EXPECT_TRUE(waitThumb(right_, raw(0.8)));
  // The other hand of the dance stopped too.
  EXPECT_TRUE(stopsMoving(left_));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(states, (std::vector<std::string>{"playing", "stopped"}));
  }
  auto failed = call("POST", "/api/dances/none/play", R"({"targets":[{"iface":"can0"}]})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.message(), "手势舞 \"none\" 不存在");
}

}  // namespace

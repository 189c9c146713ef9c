// While the stop is latched no request moves a hand, however it spells the
// operation and whoever sends it: local callers and requests relayed by the
// cloud link, over an R2 (classic CAN, on can0) and a T8 (CAN FD, on can1)
// with the real dance engine behind the dance routes.
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/hub.h"
#include "api/server.h"
#include "cloudclient/client.h"
#include "cloudprotocol/protocol.h"
#include "dance/engine.h"
#include "device/device_testutil.h"
#include "gesture/gesture.h"
#include "gesture/testdir.h"
#include "motion/motion.h"
#include "sim/fd_hands.h"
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

// What each hand was told and what it says about itself: a request that
// moved neither hand leaves all of it as it was.
struct HandsSnapshot {
  size_t r2Sent = 0, t8Sent = 0;  // frames the drivers sent
  std::vector<uint8_t> r2Targets, r2Speeds;
  std::vector<double> t8Targets;
  bool operator==(const HandsSnapshot&) const = default;
};

void PrintTo(const HandsSnapshot& s, std::ostream* os) { *os << "r2Sent=" << s.r2Sent << " t8Sent=" << s.t8Sent; }

class StopAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gs = gesture::NewStore(dir_ / "gestures");
    ASSERT_OK(gs);
    auto ds = dance::NewStore(dir_ / "dances");
    ASSERT_OK(ds);
    mgr_ = device::NewManager(devicetest::Registry(), QuietLog(),
                              {.discover = devicetest::Fixed({r2_.Adapter("can0"), t8_.Adapter("can1")})});
    ASSERT_OK(mgr_->Initialize(nullptr));
    ASSERT_TRUE(mgr_->HasDevice("can0"));
    ASSERT_TRUE(mgr_->HasDevice("can1"));
    mgr_->SetLogSink(log_.Sink());
    api_ = api::NewServer({.registry = devicetest::Registry(),
                           .devices = mgr_,
                           .events = api::hub::New(QuietLog()),
                           .motion = motion::Arbiter::New(mgr_, QuietLog()),
                           .log = QuietLog(),
                           .gestures = *gs,
                           .dances = *ds});
    api_->SetDanceEngine(api::AdaptDanceEngine(dance::NewEngine(*ds, api_->arbiter()->DanceDrivers(), nullptr)));
    handler_ = api_->Handler();

    // Names with "/" are stored and played like any other.
    for (const std::string name : {"g", "a/b"}) {
      json g = {{"name", name},
                {"models", {{"R2", {{"steps", {{{"values", {{"thumb", 0.9}, {"index", 0.9}}}, {"holdMs", 0}}}}}}}}};
      ASSERT_EQ(call("POST", "/api/gestures", g.dump()).status, 200) << name;
    }
    for (const std::string name : {"d", "d/x"}) {
      json steps = json::array();
      for (double v : {0.1, 0.8}) steps.push_back({{"values", {{"thumb", v}}}, {"durationMs", 50}});
      json d = {{"name", name}, {"models", {{"R2", {{"steps", steps}, {"afterRound", "hold"}}}}}};
      auto saved = call("POST", "/api/dances", d.dump());
      ASSERT_EQ(saved.status, 200) << name << " " << saved.message();
    }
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

  // The same request as the cloud relays it: through the cloud link's
  // dispatch into the controller's handler.
  Response relay(const std::string& method, const std::string& target, const std::string& body = "") {
    cloudprotocol::Message m;
    m.type = std::string(cloudprotocol::kTypeRequest);
    m.id = "1";
    m.method = method;
    m.path = target;
    m.body = body;
    auto text = cloudprotocol::Encode(m);
    EXPECT_OK(text);
    if (!text.ok()) return {};
    auto out = cloudprotocol::Decode(cloudclient::DispatchRelayed(handler_, base::Context::Background(), *text));
    EXPECT_OK(out);
    if (!out.ok()) return {};
    EXPECT_EQ(out->error, "");
    return Response{out->status, json::parse(out->body, nullptr, false)};
  }

  size_t sent(const std::string& iface) const {
    size_t n = 0;
    for (const auto& e : log_.Entries()) n += e.Iface == iface && e.Dir == canlog::DirTX;
    return n;
  }

  HandsSnapshot snapshot() const {
    return HandsSnapshot{sent("can0"), sent("can1"), r2_.hand->Targets(), r2_.hand->Speeds(), t8_.hand->Targets()};
  }

  // The stop's hold frames have reached the hands and nothing else plays.
  HandsSnapshot settled() {
    HandsSnapshot last = snapshot();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(50ms);
      HandsSnapshot now = snapshot();
      if (now == last) break;
      last = now;
    }
    return last;
  }

  bool danceStopped() { return call("GET", "/api/dances/status").body["data"]["state"] == "stopped"; }

  testutil::TempDir dir_;
  devicetest::ClassicSim r2_{"R2", "right"};
  std::shared_ptr<sim::fd::T8Hand> t8Hand_ = std::make_shared<sim::fd::T8Hand>("left");
  devicetest::FDSim t8_{t8Hand_};
  devicetest::SinkLog log_;
  device::ManagerPtr mgr_;
  api::ServerPtr api_;
  httpserver::Handler handler_;
};

struct Spelling {
  std::string name, method, target, body;
};

const std::string kJoints = R"({"mode":"","values":[0.3,0.3,0.3,0.3,0.3,0.3]})";

// Every operation that moves a hand or changes its force or limits, with the
// spellings that once slipped past a check that read the request apart from
// its route.
const Spelling kMotion[] = {
    {"joints", "POST", "/api/devices/can0/joints", kJoints},
    {"joints, escaped segment", "POST", "/api/devices/can0/%6Aoints", kJoints},
    {"joints, escaped iface", "POST", "/api/devices/can%30/joints", kJoints},
    {"speed", "POST", "/api/devices/can0/speed", R"({"values":[0.3]})"},
    {"torque", "POST", "/api/devices/can0/torque", R"({"values":[0.3]})"},
    {"enable", "POST", "/api/devices/can0/enable", ""},
    {"home", "POST", "/api/devices/can0/home", ""},
    {"clear-errors", "POST", "/api/devices/can0/clear-errors", ""},
    {"state write", "POST", "/api/devices/can1/state", R"({"kind":"torque","offset":0,"values":[30]})"},
    {"gesture", "POST", "/api/devices/can0/gestures/g/play", ""},
    {"gesture named a/b", "POST", "/api/devices/can0/gestures/a%2Fb/play", ""},
    {"dance", "POST", "/api/dances/d/play", R"({"targets":[{"iface":"can0","stepInterval":0}]})"},
    {"dance named d/x", "POST", "/api/dances/d%2Fx/play", R"({"targets":[{"iface":"can0","stepInterval":0}]})"},
    {"CAN write", "POST", "/api/devices/can0/can-commands/position",
     R"({"operation":"write","values":[10,20,30,40,50,60]})"},
    {"CAN write, key in another case", "POST", "/api/devices/can0/can-commands/position",
     R"({"Operation":"write","values":[10,20,30,40,50,60]})"},
    {"CAN write, key in upper case", "POST", "/api/devices/can0/can-commands/position",
     R"({"OPERATION":"write","values":[10,20,30,40,50,60]})"},
};

TEST_F(StopAdmissionTest, NoSpellingFromAnyCallerMovesALatchedHand) {
  for (bool relayed : {false, true}) {
    for (const auto& c : kMotion) {
      SCOPED_TRACE(std::string(relayed ? "relayed: " : "local: ") + c.name);
      // Stopping again ends whatever an earlier row let through.
      ASSERT_EQ(call("POST", "/api/stop").status, 200);
      const HandsSnapshot held = settled();
      auto r = relayed ? relay(c.method, c.target, c.body) : call(c.method, c.target, c.body);
      EXPECT_EQ(r.status, 409) << r.message();
      EXPECT_EQ(r.message(), "急停已触发");
      EXPECT_EQ(settled(), held);
      EXPECT_TRUE(danceStopped());
      EXPECT_TRUE(api_->arbiter()->Playing().empty());
    }
  }
}

// The rows above are operations that really move the hand: the same
// requests, once released, are carried out.
TEST_F(StopAdmissionTest, TheSameSpellingsMoveTheHandOnceReleased) {
  const std::set<std::string> unsupported = {"enable", "home"};  // an R2 has neither
  for (const auto& c : kMotion) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("POST", "/api/stop").status, 200);
    ASSERT_EQ(call("DELETE", "/api/stop").status, 200);
    const HandsSnapshot before = settled();
    auto r = call(c.method, c.target, c.body);
    if (unsupported.count(c.name) > 0) {
      EXPECT_EQ(r.status, 501) << r.message();
      continue;
    }
    EXPECT_EQ(r.status, 200) << r.message();
    EXPECT_TRUE(devicetest::Eventually([&] { return snapshot() != before; })) << "the hand was not moved";
  }
}

// Bytes after the JSON value are no part of any request: the route refuses
// the body before anything is sent, latched or not.
TEST_F(StopAdmissionTest, TrailingBytesAfterTheBodyAreRefused) {
  const Spelling cases[] = {
      {"joints", "POST", "/api/devices/can0/joints", kJoints + " x"},
      {"CAN write", "POST", "/api/devices/can0/can-commands/position",
       R"({"operation":"write","values":[10,20,30,40,50,60]}{"operation":"read"})"},
      {"CAN read", "POST", "/api/devices/can0/can-commands/position", R"({"operation":"read"}])"},
      {"dance", "POST", "/api/dances/d/play", R"({"targets":[{"iface":"can0","stepInterval":0}]} 1)"},
  };
  for (bool latched : {false, true}) {
    ASSERT_EQ(call(latched ? "POST" : "DELETE", "/api/stop").status, 200);
    const HandsSnapshot before = settled();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(latched ? "latched: " : "released: ") + c.name);
      auto r = call(c.method, c.target, c.body);
      EXPECT_EQ(r.status, 400) << r.message();
      EXPECT_THAT(r.message(), ::testing::HasSubstr("after top-level value"));
      EXPECT_EQ(settled(), before);
    }
  }
  // White space after the value is no second value.
  ASSERT_EQ(call("DELETE", "/api/stop").status, 200);
  auto spaced = call("POST", "/api/devices/can0/joints", kJoints + " \r\n\t");
  EXPECT_EQ(spaced.status, 200) << spaced.message();
}

}  // namespace

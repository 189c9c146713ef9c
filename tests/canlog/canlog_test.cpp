#include "canlog/canlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace canlog {
namespace {

using namespace std::chrono;

TEST(HexBytes, Forms) {
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, ""}, {{0x01, 0xAB}, "01 AB"}, {{0x00}, "00"}, {{0xFF, 0x0F, 0xF0}, "FF 0F F0"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(hexBytes(in), want);
}

TEST(NewEntry, Fields) {
  auto before = system_clock::now();
  std::vector<uint8_t> p = {1, 2, 3};
  Entry e = NewEntry("can0", "R7", DirTX, 0x123, true, p);
  EXPECT_GE(e.Time, before);
  EXPECT_LE(e.Time, system_clock::now());
  EXPECT_EQ(e.Iface, "can0");
  EXPECT_EQ(e.Model, "R7");
  EXPECT_EQ(e.Dir, "TX");
  EXPECT_EQ(e.ID, 0x123u);
  EXPECT_TRUE(e.Ext);
  EXPECT_EQ(e.DLC, 3);
  EXPECT_EQ(e.Data, "01 02 03");
}

// The emitter asks the listening question before it builds anything, and a
// listener that turns up later gets the frames from then on; replacing the
// sink takes effect at once, and no sink means nothing is reported.
TEST(Emitter, AsksFirstAndDeliversOnceSomebodyListens) {
  auto cell = std::make_shared<SinkCell>();
  std::vector<Entry> got;
  bool listening = false;
  int asked = 0;
  cell->Set([&](const Entry& e) { got.push_back(e); },
            [&] {
              ++asked;
              return listening;
            });
  Emitter emit = NewEmitter(cell, "can3", "R7");
  const std::vector<uint8_t> p = {0xAB, 0x01};
  emit("RX", 0x10, true, p);
  emit("TX", 0x11, false, p);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(got.empty());

  listening = true;  // a client connects
  emit("rx", 0x12, false, p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Iface, "can3");
  EXPECT_EQ(got[0].Model, "R7");
  EXPECT_EQ(got[0].Dir, "RX");  // the HOP client's lower-case direction
  EXPECT_EQ(got[0].ID, 0x12u);
  EXPECT_FALSE(got[0].Ext);
  EXPECT_EQ(got[0].DLC, 2);
  EXPECT_EQ(got[0].Data, "AB 01");

  std::vector<Entry> second;
  cell->Set([&](const Entry& e) { second.push_back(e); });  // no question: every entry
  emit("tx", 0x13, true, {});
  EXPECT_EQ(got.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Dir, "TX");
  EXPECT_EQ(second[0].Data, "");

  cell->Set(nullptr, [&] { return true; });
  emit("TX", 0x14, false, p);
  EXPECT_EQ(second.size(), 1u);
}

// Emitters on several threads while the sink is replaced: every entry goes to
// a sink that was set, none is lost once the last one is in place.
TEST(Emitter, SinkReplacedWhileEmittersRun) {
  auto cell = std::make_shared<SinkCell>();
  std::atomic<int> a{0}, b{0};
  cell->Set([&](const Entry&) { a.fetch_add(1); });
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      Emitter emit = NewEmitter(cell, "can" + std::to_string(i), "");
      const uint8_t byte = 1;
      while (go.load()) emit("TX", 1, false, std::span<const uint8_t>(&byte, 1));
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  cell->Set([&](const Entry&) { b.fetch_add(1); });
  std::this_thread::sleep_for(milliseconds(20));
  const int before = b.load();
  std::this_thread::sleep_for(milliseconds(20));
  go = false;
  for (auto& t : threads) t.join();
  EXPECT_GT(a.load(), 0);
  EXPECT_GT(b.load(), before);
}

class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetUp() override {
    if (const char* v = getenv("TZ")) old_ = v;
  }
  std::optional<std::string> old_;
};

TEST_F(ZoneTest, RFC3339WithNanoseconds) {
  // 2024-03-05T06:07:08 UTC plus fractions.
  auto base = sys_days(year(2024) / 3 / 5) + hours(6) + minutes(7) + seconds(8);
  struct Case {
    const char* tz;
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {"UTC0", nanoseconds(123456789), "2024-03-05T06:07:08.123456789Z"},
      {"UTC0", nanoseconds(120000000), "2024-03-05T06:07:08.12Z"},
      {"UTC0", nanoseconds(0), "2024-03-05T06:07:08Z"},
      {"CST-8", nanoseconds(5), "2024-03-05T14:07:08.000000005+08:00"},
      {"XST+3:30", nanoseconds(0), "2024-03-05T02:37:08-03:30"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    auto t = time_point_cast<system_clock::duration>(base + c.frac);
    EXPECT_EQ(FormatTime(t), c.want) << c.tz;
    system_clock::time_point back;
    ASSERT_TRUE(ParseTime(c.want, &back)) << c.want;
    EXPECT_EQ(back, t) << c.want;
  }
  system_clock::time_point ignored;
  for (const char* bad :
       {"", "2024-03-05", "2024-03-05T06:07:08", "2024-03-05T06:07:08.Z", "2024-03-05T06:07:08+0800",
        "2024-03-05T06:07:08Zjunk",
        // An offset cut short, and years a clock time point cannot hold.
        "2024-03-05T06:07:08+1:2", "1600-01-01T00:00:00Z", "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseTime(bad, &ignored)) << bad;
  }
}

TEST_F(ZoneTest, JSONForm) {
  SetZone("UTC0");
  Entry e;
  e.Time = time_point_cast<system_clock::duration>(sys_days(year(2025) / 1 / 2) + nanoseconds(1));
  e.Iface = "can1";
  e.Dir = "RX";
  e.ID = 0x1ABCDE;
  e.Ext = true;
  e.DLC = 2;
  e.Data = "01 AB";
  nlohmann::ordered_json j = e;
  EXPECT_EQ(
      j.dump(),
      R"({"time":"2025-01-02T00:00:00.000000001Z","iface":"can1","dir":"RX","id":1752286,"ext":true,"dlc":2,"data":"01 AB"})");
  e.Model = "T6";
  nlohmann::json withModel = e;
  EXPECT_EQ(withModel["model"], "T6");
  Entry back = withModel.get<Entry>();
  EXPECT_EQ(back, e);
  nlohmann::ordered_json oj = e;
  EXPECT_EQ(oj.get<Entry>(), e);
  auto bad = withModel;
  bad["time"] = "yesterday";
  EXPECT_THROW(bad.get<Entry>(), nlohmann::json::exception);
}

// The streamed text must be what the API's encoder makes of the tree: the
// same members and values, with the HTML-safe escapes.
TEST_F(ZoneTest, StreamedTextMatchesTheTree) {
  SetZone("CST-8");
  Entry base;
  base.Time = time_point_cast<system_clock::duration>(sys_days(year(2025) / 1 / 2) + milliseconds(250));
  base.Iface = "can0";
  base.Dir = "TX";
  base.ID = 0x1FFFFFFF;
  base.Ext = true;
  base.DLC = 8;
  base.Data = "01 02 03 04 05 06 07 08";
  {
    std::string text;
    AppendJSON(text, base);
    EXPECT_EQ(
        text,
        R"({"time":"2025-01-02T08:00:00.25+08:00","iface":"can0","dir":"TX","id":536870911,"ext":true,"dlc":8,"data":"01 02 03 04 05 06 07 08"})");
  }
  struct Case {
    const char* name;
    std::string iface, model, data;
    int dlc;
  } cases[] = {
      {"model and empty payload", "can1", "T6", "", 0}, {"quotes, backslash, control", "a\"b\\c\x01\n", "R7", "AA", 1},
      {"HTML characters", "<script>&", "x>y", "00", 1}, {"line separators", "a\u2028b\u2029", "", "", 0},
      {"invalid UTF-8", "bad\xff\xfe", "\xc3", "", 0},  {"non-ASCII", "手-0", "左手", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = base;
    e.Iface = c.iface;
    e.Model = c.model;
    e.Data = c.data;
    e.DLC = c.dlc;
    e.Ext = false;
    std::string text;
    AppendJSON(text, e);
    nlohmann::ordered_json tree = e;
    auto want = nlohmann::ordered_json::parse(tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ASSERT_TRUE(nlohmann::ordered_json::accept(text)) << text;
    EXPECT_EQ(nlohmann::ordered_json::parse(text), want) << text;
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
    EXPECT_EQ(text.find("\u2028"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace canlog

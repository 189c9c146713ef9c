// The simulated classic hands on their own: what identification sees, how
// joints move, and the firmware switches the descriptors declare.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "canio/memory.h"
#include "config/descriptors.h"
#include "sim/hand.h"
#include "testutil/status.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

const model::Registry& Reg() {
  static auto reg = config::LoadRegistry();
  return **reg;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find('-', from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The device manager's recognition rule for device strings, restated here so
// that the simulator's answers are checked against it: first matching row of
// the pattern table, the R3/R4 and T2/T3 refinements, the side from the
// first single-letter piece.
std::pair<std::string, std::string> Recognise(const std::string& text) {
  std::string up = Upper(Trim(text));
  if (up == "NONE") return {"T3", "unknown"};
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kTable = {
      {"R5", {"ZHG5", "ZHK5"}}, {"R4", {"R4", "R-4"}}, {"R3", {"R3", "ZHK3"}}, {"T3", {"T3", "ZHT2P"}},
      {"R2", {"R2"}},           {"T4", {"T4"}},        {"T2", {"T2", "72"}},
  };
  std::string model;
  for (const auto& [m, pats] : kTable) {
    if (std::any_of(pats.begin(), pats.end(), [&](const auto& p) { return up.find(p) != std::string::npos; })) {
      model = m;
      break;
    }
  }
  if (model.empty()) return {"", "unknown"};
  if (model == "R3") {
    for (const auto& p : Split(up)) {
      if (Trim(p) == "06") model = "R3";
      if (Trim(p) == "07") model = "R4";
    }
  }
  if (model == "T2" && up.find("ZHT2") != std::string::npos) {
    auto pieces = Split(up);
    if (pieces.size() >= 2 && Trim(pieces[1]) == "03") model = "T3";
  }
  std::string side = "unknown";
  for (const auto& p : Split(text)) {
    auto t = Upper(Trim(p));
    if (t == "L" || t == "R") {
      side = t == "L" ? "left" : "right";
      break;
    }
  }
  return {model, side};
}

struct Wire {
  ChannelPtr channel = Channel::New();
  HandPtr hand;

  Wire(const std::string& model, const std::string& side, Options opts = {}) {
    opts.side = side;
    auto h = NewHandForModel(Reg(), model, opts);
    EXPECT_OK(h);
    hand = *h;
    // No bus: frames go through the link's send path straight to the hand,
    // and answers are read back from what the hand injected.
    EXPECT_OK(channel->Attach(hand));
    backend = channel->Link()->NewBackend();
  }
  ~Wire() { channel->Close(); }

  void Send(std::vector<uint8_t> data) {
    auto f = canio::NewFrame(hand->CANID(), data);
    ASSERT_OK(f);
    ASSERT_OK(backend->send(*f));
  }
  // Answers that arrive within the limit.
  std::vector<canio::Frame> Collect(size_t want, base::Duration limit = 500ms) {
    std::vector<canio::Frame> out;
    auto end = base::Clock::now() + limit;
    while (out.size() < want && base::Clock::now() < end) {
      auto f = backend->readFrame();
      if (f.ok()) {
        out.push_back(*f);
      } else {
        std::this_thread::sleep_for(200us);
      }
    }
    return out;
  }
  std::unique_ptr<canio::Backend> backend;
};

std::string Text(const std::vector<canio::Frame>& segs) {
  std::vector<canio::Frame> sorted = segs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Data[1] < b.Data[1]; });
  std::string s;
  for (const auto& f : sorted) s.append(f.Data.begin() + 2, f.Data.end());
  return s;
}

class Identity : public ::testing::TestWithParam<std::string> {};

TEST_P(Identity, DeviceStringAndLegacyAnswerNameTheModelAndSide) {
  const auto& model = GetParam();
  for (const std::string side : {"left", "right"}) {
    SCOPED_TRACE(side);
    EXPECT_EQ(Recognise(DeviceStringFor(model, side)), std::make_pair(model, side));
    Wire w(model, side);
    EXPECT_EQ(w.hand->CANID(), side == "left" ? 0x28u : 0x27u);
    w.Send({0xC0});
    auto segs = w.Collect(8, 100ms);
    ASSERT_FALSE(segs.empty());
    for (const auto& f : segs) {
      EXPECT_EQ(f.Data[0], 0xC0);
      EXPECT_LE(f.Data.size(), 8u);
      EXPECT_EQ(f.ID, w.hand->CANID());
    }
    EXPECT_EQ(Recognise(Text(segs)), std::make_pair(model, side));

    w.Send({0x64});
    auto id = w.Collect(1, 50ms);
    if (!AnswersIdentity64(model)) {
      EXPECT_TRUE(id.empty());
      continue;
    }
    ASSERT_EQ(id.size(), 1u);
    const auto& d = id[0].Data;
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(d[0], 100);
    std::string legacy = d[1] == 7 ? "T4" : (d[1] == 10 ? (d[2] == 7 ? "R4" : "R3") : "");
    EXPECT_EQ(legacy, model);
    EXPECT_EQ(d[4], side == "left" ? 'L' : 'R');
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, Identity, ::testing::Values("R2", "R3", "R4", "R5", "T2", "T3", "T4"));

TEST(Motion, JointsTravelAtTheSpeedTheSpeedFrameSets) {
  Wire w("R2", "right");
  // Speed byte 51 -> 204 units per second: 0 to 255 takes about 1.25 s.
  w.Send({5, 51, 51, 51, 51, 51, 51});
  w.Send({1, 0, 0, 0, 0, 0, 0});
  auto start = base::Clock::now();
  std::this_thread::sleep_for(250ms);
  auto p = w.hand->Positions();
  double elapsed = std::chrono::duration<double>(base::Clock::now() - start).count();
  // Started from the default 255: about 204 * elapsed travelled so far.
  EXPECT_LT(p[0], 255 - 204 * 0.2);
  EXPECT_GT(p[0], 255 - 204 * (elapsed + 0.05));
  EXPECT_EQ(w.hand->Speeds(), std::vector<uint8_t>(6, 51));
  // The code alone is answered with the current positions.
  w.Collect(10, 20ms);  // the echoes of the two writes
  w.Send({1});
  auto r = w.Collect(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Data.size(), 7u);
  EXPECT_LT(r[0].Data[1], 255);
}

TEST(Firmware, ReplySwitchFaultCyclesAndSegmentsOutOfOrder) {
  Options o;
  o.faultPeriod = 30ms;
  Wire w("R2", "left", o);
  w.Send({1, 10, 10, 10, 10, 10, 10});
  EXPECT_EQ(w.Collect(1).size(), 1u);       // position writes are echoed
  w.Send({204, 165, 90, 165, 90, 165, 0});  // reply-disable
  w.Collect(1, 20ms);
  EXPECT_FALSE(w.hand->RepliesToControl());
  w.Send({1, 20, 20, 20, 20, 20, 20});
  EXPECT_TRUE(w.Collect(1, 30ms).empty());
  EXPECT_EQ(w.hand->Targets()[0], 20);
  w.Send({204, 165, 90, 165, 90, 165, 1});  // reply-enable answers
  auto ack = w.Collect(1);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].Data.size(), 2u);

  std::this_thread::sleep_for(100ms);
  auto faults = w.hand->FaultCodes();
  EXPECT_GE(std::count_if(faults.begin(), faults.end(), [](uint8_t f) { return f != 0; }), 2);

  Faults f;
  f.repeatSegments = true;
  w.hand->SetFaults(f);
  w.Send({0xC0});
  auto segs = w.Collect(10, 50ms);
  ASSERT_GE(segs.size(), 3u);
  EXPECT_GT(segs[0].Data[1], segs[1].Data[1]) << "out of order";
  EXPECT_EQ(segs.back().Data[1], 0) << "segment 0 again at the end";
}

TEST(Firmware, AnswersComeFromTheHandsThreadAfterTheLatency) {
  Options o;
  o.latency = 40ms;
  Wire w("T2", "right", o);
  auto start = base::Clock::now();
  w.Send({51});  // temperature
  auto sendMs = std::chrono::duration<double, std::milli>(base::Clock::now() - start).count();
  EXPECT_LT(sendMs, 20) << "the sender must not wait for the answer";
  auto r = w.Collect(1);
  auto ms = std::chrono::duration<double, std::milli>(base::Clock::now() - start).count();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_GE(ms, 39);
  EXPECT_EQ(r[0].Data.size(), 7u);
  for (size_t i = 1; i < 7; ++i) EXPECT_TRUE(r[0].Data[i] >= 20 && r[0].Data[i] <= 60);
}

TEST(Hand, RejectsNonClassicModels) {
  EXPECT_FALSE(NewHandForModel(Reg(), "R7").ok());
  EXPECT_FALSE(NewHandForModel(Reg(), "nope").ok());
}

}  // namespace
}  // namespace sim

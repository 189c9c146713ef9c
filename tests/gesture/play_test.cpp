// Gesture playback against a recording driver.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/descriptors.h"
#include "gesture/gesture.h"
#include "testutil/status.h"

namespace gesture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every SetJoints call with its time; can fail a chosen call and lets
// a test wait until a number of calls has been made.
class RecordingDriver : public driver::HandDriver {
 public:
  struct Call {
    std::string mode;
    std::vector<double> values;
    Clock::time_point at;
  };

  explicit RecordingDriver(driver::DescriptorPtr desc) : desc_(std::move(desc)) {}

  base::Error SetJoints(const base::ContextPtr&, const std::string& mode, const std::vector<double>& values) override {
    std::lock_guard lock(mu_);
    calls_.push_back({mode, values, Clock::now()});
    cv_.notify_all();
    if (static_cast<int>(calls_.size()) == failAt) return failWith;
    return base::Error();
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool waitForCalls(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

  int failAt = 0;
  base::Error failWith;

  base::Error ClearErrors(const base::ContextPtr&) override { return base::Error(); }
  base::Error Close() override { return base::Error(); }
  driver::DescriptorPtr Descriptor() const override { return desc_; }
  base::Result<driver::DeviceInfo> DeviceInfo(const base::ContextPtr&) override { return driver::DeviceInfo{}; }
  base::Error Disable(const base::ContextPtr&) override { return base::Error(); }
  base::Error Enable(const base::ContextPtr&) override { return base::Error(); }
  base::Error Home(const base::ContextPtr&) override { return base::Error(); }
  std::string Model() const override { return desc_ ? desc_->model : ""; }
  base::Result<std::vector<double>> ReadState(const base::ContextPtr&, driver::StateKind) override {
    return std::vector<double>{};
  }
  base::Result<driver::Tactile> ReadTactile(const base::ContextPtr&, int) override { return driver::Tactile{}; }
  base::Error SetSpeed(const base::ContextPtr&, const std::vector<double>&) override { return base::Error(); }

 private:
  driver::DescriptorPtr desc_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

driver::DescriptorPtr descriptor(const std::string& model) {
  static auto reg = config::LoadRegistry();
  EXPECT_OK(reg);
  auto d = (*reg)->Get(model);
  EXPECT_TRUE(d) << model;
  return d;
}

Gesture gestureOf(std::string model, std::vector<Step> steps) {
  model::List<Step> l(std::move(steps));
  l.SetPresent(true);
  return Gesture{"g", Models{{std::move(model), ModelData{std::move(l)}}}};
}

JointValues fullT8(double v) {
  JointValues out;
  for (const auto& j : descriptor("T8")->joints) out[j.id] = v;
  return out;
}

std::chrono::milliseconds gap(const RecordingDriver::Call& a, const RecordingDriver::Call& b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at);
}

TEST(Play, SendsResolvedStepsInOrderAndWaitsEveryHold) {
  RecordingDriver drv(descriptor("T3"));
  // T3 joints in descriptor order: thumb, thumb_rot, index, middle, ring,
  // pinky, all with default 255 of 0..255, so missing joints resolve to 1.
  Gesture g =
      gestureOf("T3", {Step{"", {{"index", 0.25}}, 80}, Step{"", {{"thumb", 0}, {"pinky", 1.7}, {"unknown", 0.3}}, 0},
                       Step{"", {{"ring", -0.2}}, 60}});
  auto start = Clock::now();
  ASSERT_OK(Play(base::Context::Background(), drv, g, "T3"));
  auto total = Clock::now() - start;

  auto calls = drv.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].values, (std::vector<double>{1, 1, 0.25, 1, 1, 1}));
  EXPECT_EQ(calls[1].values, (std::vector<double>{0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(calls[2].values, (std::vector<double>{1, 1, 1, 1, 0, 1}));
  EXPECT_GE(gap(calls[0], calls[1]), 80ms);
  EXPECT_GE(gap(calls[1], calls[2]), 0ms);
  // The last hold is waited too.
  EXPECT_GE(total, 140ms);
  EXPECT_GE(Clock::now() - calls[2].at, 60ms);
}

TEST(Play, ZeroHoldsSendTheNextStepAtOnce) {
  RecordingDriver drv(descriptor("T8"));
  const double levels[] = {0.1, 0.2, 0.3};
  Gesture g = gestureOf("T8", {Step{"position", fullT8(levels[0]), 0}, Step{"position", fullT8(levels[1]), 0},
                               Step{"position", fullT8(levels[2]), 0}});
  auto start = Clock::now();
  ASSERT_OK(Play(base::Context::Background(), drv, g, "T8"));
  // Generous: only shows that no hold was waited.
  EXPECT_LT(Clock::now() - start, 2s);
  auto calls = drv.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].mode, "position");
    EXPECT_EQ(calls[i].values, std::vector<double>(20, levels[i]));
  }
}

TEST(Play, FailsBeforeSendingAnything) {
  JointValues missingOne = fullT8(0.5);
  missingOne.erase("tip_4");
  JointValues outOfRange = fullT8(0.5);
  outOfRange["yaw_1"] = 1.7;
  struct Case {
    std::string label;
    Gesture g;
    std::string model;
    std::string want;
  } cases[] = {
      {"model missing", gestureOf("T3", {Step{"", {}, 0}}), "R7", "手势 \"g\" 无型号 \"R7\" 的定义"},
      {"no models at all", Gesture{"g", std::nullopt}, "T8", "手势 \"g\" 无型号 \"T8\" 的定义"},
      {"third step misses a joint",
       gestureOf("T8", {Step{"", fullT8(0.1), 0}, Step{"", fullT8(0.2), 0}, Step{"", missingOne, 0}}), "T8",
       "手势 \"g\"[T8] 第 3 帧: full-vector 位置帧缺少关节 \"tip_4\" (19/20)"},
      {"value out of range", gestureOf("T8", {Step{"", outOfRange, 0}}), "T8",
       "手势 \"g\"[T8] 第 1 帧: full-vector 关节 \"yaw_1\" 的归一化值必须为 0~1 有限数值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingDriver drv(descriptor("T8"));
    base::Error err = Play(base::Context::Background(), drv, c.g, c.model);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(drv.calls().empty());
  }
}

TEST(Play, EmptyStepListPlaysNothing) {
  RecordingDriver drv(descriptor("T3"));
  EXPECT_OK(Play(base::Context::Background(), drv, gestureOf("T3", {}), "T3"));
  EXPECT_OK(Play(base::Context::Background(), drv, Gesture{"g", Models{{"T3", ModelData{}}}}, "T3"));
  EXPECT_TRUE(drv.calls().empty());
}

TEST(Play, DriverRejectionStopsAndKeepsTheCause) {
  RecordingDriver drv(descriptor("T3"));
  const base::Error boom = base::Error::New("boom");
  drv.failAt = 2;
  drv.failWith = boom;
  Gesture g = gestureOf("T3", {Step{"", {}, 0}, Step{"", {}, 0}, Step{"", {}, 0}});
  base::Error err = Play(base::Context::Background(), drv, g, "T3");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "手势 \"g\"[T3] 第 2 帧下发: boom");
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_EQ(drv.calls().size(), 2u);
}

TEST(Play, CancellingDuringAHoldEndsItAtOnce) {
  struct Case {
    std::string label;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingDriver drv(descriptor("T3"));
    Gesture g = gestureOf("T3", {Step{"", {}, 0}, Step{"", {}, 10000}, Step{"", {}, 0}, Step{"", {}, 0}});
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context::Background(), 150ms)
                                    : base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([&, cancel = cancel] {
        if (drv.waitForCalls(2, 5s)) std::this_thread::sleep_for(30ms);
        cancel();
      });
    }
    auto start = Clock::now();
    base::Error err = Play(ctx, drv, g, "T3");
    auto took = Clock::now() - start;
    if (canceller.joinable()) canceller.join();
    cancel();

    ASSERT_FALSE(err.ok());
    // The context's own error, not wrapped in a step message.
    EXPECT_TRUE(err.SameAs(c.deadline ? base::ErrDeadlineExceeded : base::ErrCanceled)) << err.Text();
    EXPECT_LT(took, 5s);
    EXPECT_EQ(drv.calls().size(), 2u);
  }
}

TEST(Play, AStoppedGestureSendsNoFurtherStep) {
  RecordingDriver drv(descriptor("T3"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = Play(ctx, drv, gestureOf("T3", {Step{"", {}, 0}, Step{"", {}, 0}}), "T3");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_TRUE(drv.calls().empty());
}

TEST(Play, SeveralHandsPlayAtOnce) {
  RecordingDriver a(descriptor("T3")), b(descriptor("R7"));
  Gesture g{"g", Models{{"T3", ModelData{model::List<Step>{Step{"", {}, 150}}}},
                        {"R7", ModelData{model::List<Step>{Step{"", {}, 150}}}}}};
  auto start = Clock::now();
  std::thread t([&] { EXPECT_OK(Play(base::Context::Background(), a, g, "T3")); });
  EXPECT_OK(Play(base::Context::Background(), b, g, "R7"));
  t.join();
  // Two holds of 150 ms overlapped rather than ran one after the other.
  EXPECT_LT(Clock::now() - start, 290ms);
  EXPECT_EQ(a.calls().size(), 1u);
  ASSERT_EQ(b.calls().size(), 1u);
  EXPECT_EQ(b.calls()[0].values.size(), 17u);
}

}  // namespace
}  // namespace gesture

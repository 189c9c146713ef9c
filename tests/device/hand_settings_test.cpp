#include "device/hand_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = device::HandSetting::Kind;

// A setting set again keeps its place and takes the new value; consoles list
// a hand's settings in the order they were first set.
TEST(HandSettings, KeepOrderOfFirstSettingAndLatestValues) {
  device::HandSettings s;
  EXPECT_TRUE(s.Get("can0").empty());

  const auto before = std::chrono::system_clock::now();
  s.SetValues("can0", Kind::kTorque, {0.9});
  s.SetEnabled("can0", true);
  s.SetValues("can0", Kind::kSpeed, {0.5, 0.6});
  s.SetValues("can0", Kind::kTorque, {0.3});
  s.SetEnabled("can0", false);
  s.SetValues("can1", Kind::kSpeed, {1});

  const auto got = s.Get("can0");
  ASSERT_EQ(got.size(), 3u);
  struct Want {
    Kind kind;
    std::vector<double> values;
    bool enabled;
  };
  const std::vector<Want> want = {
      {Kind::kTorque, {0.3}, false},
      {Kind::kEnabled, {}, false},
      {Kind::kSpeed, {0.5, 0.6}, false},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].values, want[i].values);
    EXPECT_EQ(got[i].enabled, want[i].enabled);
    EXPECT_GE(got[i].at, before);
  }

  // Hands are kept apart.
  const auto other = s.Get("can1");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].kind, Kind::kSpeed);
  EXPECT_EQ(other[0].values, std::vector<double>{1});
  EXPECT_TRUE(s.Get("can2").empty());
}

}  // namespace

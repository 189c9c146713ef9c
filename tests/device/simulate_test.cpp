// The list of simulated hands given on the command line.
#include <gtest/gtest.h>

#include "device/device_testutil.h"
#include "device/simulate.h"
#include "testutil/status.h"

namespace device {
namespace {

using devicetest::Registry;

TEST(ParseSimulatedHands, Accepted) {
  struct Case {
    const char* text;
    std::vector<SimulatedHand> want;
  } cases[] = {
      {"R2:left,T8:right", {{"R2", "left", 0}, {"T8", "right", 0}}},
      {"T3", {{"T3", "right", 0}}},
      {" r4 : LEFT , t6 ", {{"R4", "left", 0}, {"T6", "right", 0}}},
      {"R7", {{"R7", "right", 1}}},
      {"R7@5:left", {{"R7", "left", 5}}},
      {"R7:left@31", {{"R7", "left", 31}}},
      {"R7@ 7", {{"R7", "right", 7}}},
      {"R2,R2", {{"R2", "right", 0}, {"R2", "right", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSimulatedHands(*Registry(), c.text);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ParseSimulatedHands, Rejected) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"", "模拟手第 1 项为空"},
      {"R2,,T8", "模拟手第 2 项为空"},
      {"R2, ", "模拟手第 2 项为空"},
      {"R9:left", "模拟手第 1 项: 模拟手 \"R9:left\": 型号不存在: R9"},
      {"R2,T8:up", "模拟手第 2 项: 模拟手 \"T8:up\": 左右手必须是 left 或 right"},
      {"R2:", "模拟手第 1 项: 模拟手 \"R2:\": 左右手必须是 left 或 right"},
      {":left", "模拟手第 1 项: 模拟手 \":left\": 缺少型号"},
      {"R7@0", "模拟手第 1 项: 模拟手 \"R7@0\": NodeID 必须是 1 到 31 的整数"},
      {"R7@32:left", "模拟手第 1 项: 模拟手 \"R7@32:left\": NodeID 必须是 1 到 31 的整数"},
      {"R7@x", "模拟手第 1 项: 模拟手 \"R7@x\": NodeID 必须是 1 到 31 的整数"},
      {"R7@", "模拟手第 1 项: 模拟手 \"R7@\": NodeID 必须是 1 到 31 的整数"},
      {"R7@1@2", "模拟手第 1 项: 模拟手 \"R7@1@2\": NodeID 只能给一次"},
      {"T8@3", "模拟手第 1 项: 模拟手 \"T8@3\": 只有 R7 可以指定 NodeID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSimulatedHands(*Registry(), c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace device

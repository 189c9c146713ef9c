#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/descriptor.h"

#include "testutil/status.h"

namespace model {
namespace {

using ::testing::ElementsAre;

TEST(ParseHexU32, Values) {
  struct Case {
    const char* in;
    uint32_t want;
  } cases[] = {
      {"0x28", 40},      {"  0x28  ", 40},          {"0X28", 40},
      {"28", 40},        {"\t0x27\r\n", 39},        {"0", 0},
      {"0x0", 0},        {"ffffffff", 0xFFFFFFFFu}, {"0xFfFfFfFf", 0xFFFFFFFFu},
      {"000000028", 40}, {"\u3000 0x28\u00a0", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseHexU32(c.in);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ParseHexU32, Errors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "空 ID"},
      {"   \t\n", "空 ID"},
      {"0x", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {" 0X ", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"zz", "strconv.ParseUint: parsing \"zz\": invalid syntax"},
      {"0xZZ", "strconv.ParseUint: parsing \"zz\": invalid syntax"},
      {"0x0x1", "strconv.ParseUint: parsing \"0x1\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"0x 28", "strconv.ParseUint: parsing \" 28\": invalid syntax"},
      {"1_0", "strconv.ParseUint: parsing \"1_0\": invalid syntax"},
      {"100000000", "strconv.ParseUint: parsing \"100000000\": value out of range"},
      {"0x1ffffffff", "strconv.ParseUint: parsing \"1ffffffff\": value out of range"},
      // The first offending character decides which failure it is.
      {"1000000000z", "strconv.ParseUint: parsing \"1000000000z\": value out of range"},
      {"fz000000000", "strconv.ParseUint: parsing \"fz000000000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseHexU32(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(CANSpec, CANIDPicksTheSide) {
  CANSpec can{.idLeft = "0x28", .idRight = " 0x27 "};
  struct Case {
    const char* side;
    uint32_t want;
  } cases[] = {{"left", 0x28}, {"LEFT", 0x28},    {"Left", 0x28},  {"right", 0x27},
               {"", 0x27},     {"unknown", 0x27}, {"left ", 0x27}, {"lef", 0x27}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    auto id = can.CANID(c.side);
    ASSERT_OK(id);
    EXPECT_EQ(*id, c.want);
  }
  can.idRight = "";
  auto bad = can.CANID("right");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "空 ID");
  EXPECT_OK(can.CANID("left"));
}

TEST(CANSpec, CommandByIDFindsTheFirstExactMatch) {
  Descriptor d;
  EXPECT_EQ(d.CommandByID("a"), nullptr) << "no can section";
  d.can = CANSpec{.commands = {{.id = "a", .code = 1}, {.id = "b", .code = 2}, {.id = "a", .code = 3}}};
  ASSERT_NE(d.CommandByID("a"), nullptr);
  EXPECT_EQ(d.CommandByID("a")->code, 1);
  EXPECT_EQ(d.can->CommandByID("b")->code, 2);
  EXPECT_EQ(d.CommandByID("A"), nullptr);
  EXPECT_EQ(d.CommandByID(""), nullptr);
}

TEST(Descriptor, LookupsAreExact) {
  Descriptor d{.capabilities = {"setJoints", "query"},
               .joints = {{.id = "a", .name = "first"}, {.id = "b"}, {.id = "a", .name = "second"}}};
  EXPECT_TRUE(d.HasCapability("query"));
  EXPECT_FALSE(d.HasCapability("Query"));
  EXPECT_FALSE(d.HasCapability("tactile"));
  ASSERT_NE(d.JointByID("a"), nullptr);
  EXPECT_EQ(d.JointByID("a")->name, "first");
  EXPECT_EQ(d.JointByID("B"), nullptr);
}

TEST(Descriptor, ReadSpecForSearchesCANThenCANFD) {
  Descriptor d;
  d.can = CANSpec{.reads = {{.kind = "position",
                             .len = 6,
                             .label = "位置",
                             .unit = "raw",
                             .labels = {"1", "2", "3", "4", "5", "6"},
                             .commands = {"position"}}}};
  d.canfd = CANFDSpec{.reads = {{.kind = "position", .len = 20, .writable = true},
                                {.kind = "torque", .len = 36, .unit = "mA", .writable = true}}};
  auto pos = d.ReadSpecFor("position");
  ASSERT_TRUE(pos.has_value());
  // A classic read never reports itself writable, even when the command
  // behind it can be written.
  EXPECT_EQ(*pos, (ReadSpec{.kind = "position",
                            .len = 6,
                            .label = "位置",
                            .unit = "raw",
                            .writable = false,
                            .labels = {"1", "2", "3", "4", "5", "6"}}));
  auto torque = d.ReadSpecFor("torque");
  ASSERT_TRUE(torque.has_value());
  EXPECT_EQ(*torque, d.canfd->reads[1]);
  EXPECT_FALSE(d.ReadSpecFor("Torque").has_value());
  EXPECT_FALSE(Descriptor{}.ReadSpecFor("position").has_value());
}

TEST(Descriptor, FullVectorPolicy) {
  Descriptor d;
  EXPECT_FALSE(d.RequiresFullPositionVector());
  d.can = CANSpec{};
  EXPECT_FALSE(d.RequiresFullPositionVector());
  d.canfd = CANFDSpec{.positionWritePolicy = "Full-Vector"};
  EXPECT_FALSE(d.RequiresFullPositionVector());
  d.canfd->positionWritePolicy = "full-vector";
  EXPECT_TRUE(d.RequiresFullPositionVector());
}

TEST(Descriptor, PositionJointOrder) {
  Descriptor d{.joints = {{.id = "a"}, {.id = "b"}, {.id = "c"}},
               .controlModes = {{.id = "", .jointRefs = {"c"}}, {.id = "tip", .jointRefs = {"c", "a"}}}};
  EXPECT_THAT(d.positionJointOrder("tip"), ElementsAre("c", "a"));
  EXPECT_THAT(d.positionJointOrder("TIP"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(d.positionJointOrder(""), ElementsAre("a", "b", "c")) << "an empty mode never picks a mode";
}

Descriptor resolvable() {
  return Descriptor{
      .joints = {{.id = "a", .min = 0, .max = 255, .default_ = 255},
                 {.id = "b", .min = -200, .max = 200, .default_ = 0},
                 {.id = "c", .min = 0, .max = 1000, .default_ = 250},
                 {.id = "flat", .min = 7, .max = 7, .default_ = 7}},
      .controlModes = {{.id = "pair", .jointRefs = {"c", "a"}}, {.id = "ghost", .jointRefs = {"zz", "a"}}}};
}

TEST(ResolvePositionValues, FillsDefaultsAndClamps) {
  using Values = std::map<std::string, double, std::less<>>;
  struct Case {
    const char* name;
    std::string mode;
    Values values;
    std::vector<double> want;
  } cases[] = {
      {"every joint its normalised default", "", {}, {1, 0.5, 0.25, 0}},
      {"given values, clamped", "", {{"a", 1.7}, {"b", -0.2}, {"c", 0.3}}, {1, 0, 0.3, 0}},
      {"mode order", "pair", {{"a", 0.1}}, {0.25, 0.1}},
      {"ids outside the order are ignored", "pair", {{"b", 0.9}, {"zz", 0.5}}, {0.25, 1}},
      {"undefined joint of a mode defaults to 0", "ghost", {}, {0, 1}},
      {"unknown mode uses all joints", "nope", {{"flat", 0.5}}, {1, 0.5, 0.25, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolvable().ResolvePositionValues(c.mode, c.values);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
}

Descriptor fullVector(int n) {
  Descriptor d;
  d.family = "canfd";
  d.canfd = CANFDSpec{.adapter = "t8", .positionWritePolicy = "full-vector"};
  ControlMode mode{.id = "position"};
  for (int i = 0; i < n; ++i) {
    std::string id = "j" + std::to_string(i);
    d.joints.push_back({.id = id, .min = 0, .max = 255, .default_ = 128});
    mode.jointRefs.push_back(id);
  }
  d.controlModes = {mode};
  return d;
}

TEST(ResolvePositionValues, FullVectorRefusesGapsAndOutOfRangeValues) {
  using Values = std::map<std::string, double, std::less<>>;
  Descriptor d = fullVector(20);
  Values all;
  for (int i = 0; i < 20; ++i) all["j" + std::to_string(i)] = i / 20.0;

  auto ok = d.ResolvePositionValues("position", all);
  ASSERT_OK(ok);
  ASSERT_EQ(ok->size(), 20u);
  EXPECT_EQ((*ok)[7], 7 / 20.0);
  ok = d.ResolvePositionValues("", all);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->size(), 20u);

  struct Case {
    const char* name;
    std::function<void(Values&)> change;
    const char* want;
  } cases[] = {
      {"one joint missing", [](Values& v) { v.erase("j13"); }, "full-vector 位置帧缺少关节 \"j13\" (19/20)"},
      {"first missing joint is named",
       [](Values& v) {
         v.erase("j19");
         v.erase("j2");
         v["extra"] = 1;
       },
       "full-vector 位置帧缺少关节 \"j2\" (19/20)"},
      {"above 1", [](Values& v) { v["j4"] = 1.7; }, "full-vector 关节 \"j4\" 的归一化值必须为 0~1 有限数值"},
      {"below 0", [](Values& v) { v["j0"] = -0.01; }, "full-vector 关节 \"j0\" 的归一化值必须为 0~1 有限数值"},
      {"not a number", [](Values& v) { v["j1"] = std::nan(""); },
       "full-vector 关节 \"j1\" 的归一化值必须为 0~1 有限数值"},
      {"infinite", [](Values& v) { v["j1"] = std::numeric_limits<double>::infinity(); },
       "full-vector 关节 \"j1\" 的归一化值必须为 0~1 有限数值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values v = all;
    c.change(v);
    auto r = d.ResolvePositionValues("position", v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }

  Values edges = all;
  edges["j0"] = 0;
  edges["j19"] = 1;
  auto e = d.ResolvePositionValues("position", edges);
  ASSERT_OK(e);
  EXPECT_EQ(e->front(), 0);
  EXPECT_EQ(e->back(), 1);
}

}  // namespace
}  // namespace model

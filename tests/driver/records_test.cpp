// The scaling rules, request building and reply text formats: the parts of
// the driver that need no bus.
#include <gtest/gtest.h>

#include "base/format.h"
#include "driver/generic_can.h"
#include "driver/scale.h"
#include "testutil/status.h"

namespace driver {
namespace {

TEST(Scale, FractionsToBytesAndBack) {
  model::Joint j{.id = "a", .min = 0, .max = 255};
  struct Case {
    double f;
    uint8_t want;
  } cases[] = {{0.5, 128}, {1.2, 255}, {-0.3, 0}, {0, 0}, {1, 255}, {0.25, 64}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    EXPECT_EQ(scaleToProtocol(j, c.f), c.want);
    EXPECT_EQ(scaleUnit(c.f), c.want);
  }
  // Halves round away from zero; out-of-range raw values saturate.
  EXPECT_EQ(toByte(2.5), 3);
  EXPECT_EQ(toByte(-0.5), 0);
  EXPECT_EQ(toByte(254.5), 255);
  EXPECT_EQ(toByte(300), 255);

  double f = -1;
  ASSERT_TRUE(scaleFromProtocol(j, 64, &f));
  EXPECT_NEAR(f, 64.0 / 255.0, 1e-12);
  model::Joint offset{.id = "b", .min = 100, .max = 200, .default_ = 150};
  EXPECT_EQ(scaleToProtocol(offset, 0.5), 150);
  ASSERT_TRUE(scaleFromProtocol(offset, 50, &f));
  EXPECT_EQ(f, 0);  // below the range clamps
  EXPECT_DOUBLE_EQ(defaultFraction(offset), 0.5);
  model::Joint flat{.id = "c", .min = 10, .max = 10, .default_ = 10};
  EXPECT_FALSE(scaleFromProtocol(flat, 10, &f));
  EXPECT_EQ(defaultFraction(flat), 0);
}

model::CANCommandSpec Cmd(uint8_t code) {
  model::CANCommandSpec c;
  c.id = "c";
  c.code = code;
  return c;
}

TEST(BuildRequest, ValidRequests) {
  auto read = Cmd(0x30);
  read.read = model::CANCommandReadSpec{{0x01, 0x02}};
  auto r = buildCANCommandRequest("read", {}, read);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{0x30, 0x01, 0x02}));

  auto w = Cmd(0x40);
  w.write = model::CANCommandWriteSpec{.prefix = {0x05}, .fields = {"a", "b"}, .defaults = {10, 20}};
  r = buildCANCommandRequest("write", {}, w);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{0x40, 0x05, 10, 20}));
  r = buildCANCommandRequest("write", {7, 255}, w);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{0x40, 0x05, 7, 255}));

  auto fixed = Cmd(0xCC);
  fixed.write = model::CANCommandWriteSpec{.fixed = {0xA5, 0x5A}};
  r = buildCANCommandRequest("write", {}, fixed);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{0xCC, 0xA5, 0x5A}));
}

TEST(BuildRequest, RejectionsCarryTheSentinelAndText) {
  auto none = Cmd(0x11);
  auto read = Cmd(0x12);
  read.read = model::CANCommandReadSpec{};
  auto fixed = Cmd(0x13);
  fixed.write = model::CANCommandWriteSpec{.fixed = {1}};
  auto fields = Cmd(0x14);
  fields.write = model::CANCommandWriteSpec{.fields = {"J1", "J2"}, .defaults = {1}};
  auto bounded = Cmd(0x15);
  bounded.write = model::CANCommandWriteSpec{.fields = {"J1"}, .min = 0, .max = 0};
  auto ranged = Cmd(0x16);
  ranged.write = model::CANCommandWriteSpec{.fields = {"a", "b"}, .min = 2, .max = 9};
  auto longReq = Cmd(0x17);
  longReq.read = model::CANCommandReadSpec{{1, 2, 3, 4, 5, 6, 7, 8}};

  struct Case {
    std::string name;
    model::CANCommandSpec cmd;
    std::string op;
    std::vector<int64_t> values;
    const base::Error& sentinel;
    std::string text;
  } cases[] = {
      {"no read", none, "read", {}, ErrUnsupported, "该型号不支持此操作: 功能码 0x11 不支持查询"},
      {"no write", none, "write", {}, ErrUnsupported, "该型号不支持此操作: 功能码 0x11 不支持设置"},
      {"read values", read, "read", {1}, ErrInvalidArgument, "参数无效: 查询功能码 0x12 不接受 values"},
      {"unknown op", read, "poke", {}, ErrInvalidArgument, "参数无效: 未知功能码操作 \"poke\""},
      {"fixed values", fixed, "write", {1}, ErrInvalidArgument, "参数无效: 固定功能码 0x13 不接受 values"},
      {"defaults short", fields, "write", {}, ErrInvalidArgument, "参数无效: 功能码 0x14 需要 2 个参数,收到 0"},
      {"count", fields, "write", {1, 2, 3}, ErrInvalidArgument, "参数无效: 功能码 0x14 需要 2 个参数,收到 3"},
      {"max 0 is 255", bounded, "write", {256}, ErrInvalidArgument, "参数无效: 功能码 0x15 参数 \"J1\" 必须为 0~255"},
      {"negative", bounded, "write", {-1}, ErrInvalidArgument, "参数无效: 功能码 0x15 参数 \"J1\" 必须为 0~255"},
      {"first offender", ranged, "write", {5, 10}, ErrInvalidArgument, "参数无效: 功能码 0x16 参数 \"b\" 必须为 2~9"},
      {"nine bytes", longReq, "read", {}, ErrInvalidArgument, "参数无效: 功能码 0x17 请求超过 8 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = buildCANCommandRequest(c.op, c.values, c.cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), c.sentinel));
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_OK(buildCANCommandRequest("write", {255}, bounded));
}

canio::Frame Fr(std::vector<uint8_t> d) {
  canio::Frame f;
  f.ID = 0x27;
  f.Data = std::move(d);
  return f;
}

TEST(FormatText, Formats) {
  auto cmd = Cmd(0xC1);
  cmd.response = model::CANCommandResponseSpec{.mode = "single", .format = "version"};
  EXPECT_EQ(formatCANCommandText(cmd, {Fr({0xC1, 9, 1, 2, 3})}), "V1.2.3");
  EXPECT_EQ(formatCANCommandText(cmd, {Fr({0xC1, 1, 2})}), "");
  EXPECT_EQ(formatCANCommandText(cmd, {}), "");

  cmd.response->format = "segmented-ascii";
  EXPECT_EQ(formatCANCommandText(cmd, {Fr({0xC1, 2, 'g', ' '}), Fr({0xC1, 0, ' ', 'a', 'b'}),
                                       Fr({0xC1, 1, 'c', 'd', 'e', 'f'}), Fr({0xC1, 1})}),
            "abcdefg");

  cmd.response->format = "ascii";
  EXPECT_EQ(formatCANCommandText(cmd, {Fr({0xC1, 'O', 'K', '\n'}), Fr({0xC2, '!', 0})}), "OK\n\xC2!");
  cmd.response->match = "any";
  EXPECT_EQ(formatCANCommandText(cmd, {Fr({'E', 'R', 'A'}), Fr({0xC1, 'X'})}), "ERA\xC1X");

  cmd.response->format = "bytes";
  EXPECT_EQ(formatCANCommandText(cmd, {Fr({0xC1, 1})}), "");
  model::CANCommandSpec noResponse = Cmd(1);
  EXPECT_EQ(formatCANCommandText(noResponse, {Fr({1, 'a', 'b'})}), "");
}

}  // namespace
}  // namespace driver

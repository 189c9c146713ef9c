#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "model/descriptor.h"

#include "testutil/status.h"

namespace model {
namespace {

// A small classic CAN descriptor that passes every rule; each case below
// breaks it in one (or, for the ordering cases, several) places.
Descriptor validCAN() {
  Descriptor d;
  d.model = "X1";
  d.family = "can";
  d.displayName = "测试手";
  d.capabilities = {"setJoints", "query", "tactile", "canCommands"};
  d.joints = {{.id = "a", .name = "A", .min = 0, .max = 255, .default_ = 255},
              {.id = "b", .name = "B", .min = -10, .max = 10, .default_ = 0}};
  d.controlModes = {{.id = "pair", .name = "P", .jointRefs = {"b", "a"}}};
  CANSpec can;
  can.idLeft = "0x28";
  can.idRight = "0x27";
  can.frames = {
      {.mode = "", .commandCode = 1, .length = 3, .mapping = {{"a", 0}, {"b", 1}}},
      {.mode = "speed", .commandCode = 5, .length = 3, .mapping = {{"a_speed", 0}, {"b_speed", 1}}},
  };
  can.commands = {
      {.id = "position",
       .code = 1,
       .name = "位置",
       .category = "motion",
       .read = CANCommandReadSpec{},
       .write = CANCommandWriteSpec{.fields = {"J1", "J2"}, .defaults = {255, 0}},
       .response = CANCommandResponseSpec{.mode = "single", .length = 3}},
      {.id = "touch",
       .code = 177,
       .name = "触觉",
       .category = "tactile",
       .read = CANCommandReadSpec{.payload = {198}},
       .response = CANCommandResponseSpec{.mode = "multi", .format = "tactile", .length = 8, .frameCount = 2}},
      {.id = "reset",
       .code = 206,
       .name = "复位",
       .category = "configuration",
       .write = CANCommandWriteSpec{.fixed = {1, 2, 3}},
       .dangerous = true},
  };
  can.reads = {{.kind = "position", .len = 2, .label = "位置", .commands = {"position"}}};
  can.tactile = CANTactileSpec{.rows = 2, .cols = 2, .indexMode = "coordinate", .commands = {"touch"}};
  d.can = can;
  return d;
}

// A CAN FD descriptor with the full-vector policy that passes every rule.
Descriptor validFD() {
  Descriptor d;
  d.model = "F1";
  d.family = "canfd";
  d.capabilities = {"setJoints", "query", "tactile"};
  d.joints = {{.id = "j0", .min = 0, .max = 1, .default_ = 0},
              {.id = "j1", .min = 0, .max = 1, .default_ = 0},
              {.id = "j2", .min = 0, .max = 1, .default_ = 0}};
  d.controlModes = {{.id = "position", .name = "位置", .jointRefs = {"j0", "j1", "j2"}}};
  d.canfd = CANFDSpec{.adapter = "t8",
                      .frame = FDFrameSpec{.padding = "dlc"},
                      .reads = {{.kind = "position", .len = 3}},
                      .positionWritePolicy = "full-vector",
                      .tactile = TactileSpec{.fingers = 5, .rows = 2, .cols = 2}};
  return d;
}

struct Case {
  const char* name;
  std::function<Descriptor()> base;
  std::function<void(Descriptor&)> mutate;
  const char* want;  // "" when the descriptor stays valid
};

CANCommandSpec& cmd(Descriptor& d, size_t i) { return d.can->commands[i]; }
CANCommandWriteSpec& write(Descriptor& d, size_t i) { return *d.can->commands[i].write; }
CANCommandResponseSpec& resp(Descriptor& d, size_t i) { return *d.can->commands[i].response; }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const Case kCases[] = {
    {"valid can", validCAN, [](Descriptor&) {}, ""},
    {"valid canfd", validFD, [](Descriptor&) {}, ""},
    {"open at the raw maximum", validCAN, [](Descriptor& d) { d.openAt = "max"; }, ""},
    {"open at the raw minimum", validFD, [](Descriptor& d) { d.openAt = "min"; }, ""},
    {"open end spelt otherwise", validCAN, [](Descriptor& d) { d.openAt = "MAX"; },
     "X1: openAt \"MAX\" 无效，应为 min 或 max"},
    {"open end checked before the joints", validCAN,
     [](Descriptor& d) {
       d.openAt = "top";
       d.joints[0].id = "";
     },
     "X1: openAt \"top\" 无效，应为 min 或 max"},

    // Rule order: the model check comes before everything else.
    {"empty model wins over every other fault", validCAN,
     [](Descriptor& d) {
       d.model = "";
       d.family = "bogus";
       d.joints[0].id = "";
       d.can.reset();
     },
     "descriptor 缺少 model 字段"},

    // Joints.
    {"joint without id", validCAN, [](Descriptor& d) { d.joints[1].id = ""; }, "X1: joint 缺少 id"},
    {"duplicate joint id", validCAN, [](Descriptor& d) { d.joints[1].id = "a"; },
     "X1: joint id \"a\" 重复"},
    {"NaN min", validCAN, [](Descriptor& d) { d.joints[0].min = kNaN; }, "X1: joint \"a\" 范围必须为有限数值"},
    {"infinite max", validCAN, [](Descriptor& d) { d.joints[0].max = kInf; },
     "X1: joint \"a\" 范围必须为有限数值"},
    {"infinite default", validCAN, [](Descriptor& d) { d.joints[1].default_ = -kInf; },
     "X1: joint \"b\" 范围必须为有限数值"},
    {"min above max is reported before the default", validCAN,
     [](Descriptor& d) {
       d.joints[0].min = 10;
       d.joints[0].max = 0;
       d.joints[0].default_ = 5;
     },
     "X1: joint \"a\" 的 min 不能大于 max"},
    {"default above max", validCAN, [](Descriptor& d) { d.joints[0].default_ = 256; },
     "X1: joint \"a\" 的 default 超出范围"},
    {"default below min", validCAN, [](Descriptor& d) { d.joints[1].default_ = -10.5; },
     "X1: joint \"b\" 的 default 超出范围"},
    {"joint faults come before mode and family faults", validCAN,
     [](Descriptor& d) {
       d.joints[1].id = "a";
       d.controlModes[0].id = "";
       d.family = "";
     },
     "X1: joint id \"a\" 重复"},

    // Control modes.
    {"mode without id", validCAN, [](Descriptor& d) { d.controlModes[0].id = ""; },
     "X1: controlMode 缺少 id"},
    {"duplicate mode id", validCAN, [](Descriptor& d) { d.controlModes.push_back(d.controlModes[0]); },
     "X1: controlMode id \"pair\" 重复"},
    {"mode names an unknown joint", validCAN, [](Descriptor& d) { d.controlModes[0].jointRefs.push_back("zz"); },
     "X1: controlMode \"pair\" 引用了未定义关节 \"zz\""},
    {"mode names a joint twice", validCAN, [](Descriptor& d) { d.controlModes[0].jointRefs.push_back("b"); },
     "X1: controlMode \"pair\" 重复引用关节 \"b\""},

    // Family.
    {"empty family", validCAN, [](Descriptor& d) { d.family = ""; }, "X1: 未知 family \"\""},
    {"family is case-sensitive", validCAN, [](Descriptor& d) { d.family = "CAN"; }, "X1: 未知 family \"CAN\""},

    // Classic CAN section.
    {"can section missing", validCAN, [](Descriptor& d) { d.can.reset(); }, "X1: family=can 必须提供 can 段"},
    {"bad idLeft", validCAN, [](Descriptor& d) { d.can->idLeft = "zz"; },
     "X1: idLeft 非法: strconv.ParseUint: parsing \"zz\": invalid syntax"},
    {"empty idLeft", validCAN, [](Descriptor& d) { d.can->idLeft = " "; }, "X1: idLeft 非法: 空 ID"},
    {"idRight out of range", validCAN, [](Descriptor& d) { d.can->idRight = "0x100000000"; },
     "X1: idRight 非法: strconv.ParseUint: parsing \"100000000\": value out of range"},
    {"negative inter-frame delay", validCAN, [](Descriptor& d) { d.can->interFrameDelayMs = -1; },
     "X1: can.interFrameDelayMs 不能为负数"},
    {"frame length 0", validCAN, [](Descriptor& d) { d.can->frames[1].length = 0; },
     "X1: 帧(cmd=5) 长度必须为 1~8"},
    {"frame length 9", validCAN, [](Descriptor& d) { d.can->frames[0].length = 9; },
     "X1: 帧(cmd=1) 长度必须为 1~8"},
    {"position frame names an unknown joint", validCAN,
     [](Descriptor& d) { d.can->frames[0].mapping[1].joint = "thumb_speed"; },
     "X1: 帧(cmd=1) 引用了未定义关节 \"thumb_speed\""},
    {"speed frame labels are free", validCAN, [](Descriptor& d) { d.can->frames[1].mapping[0].joint = "thumb_speed"; },
     ""},
    {"frame of length 7 takes byte index 5", validCAN,
     [](Descriptor& d) {
       d.can->frames[0].length = 7;
       d.can->frames[0].mapping[1].byteIndex = 5;
     },
     ""},
    {"frame of length 7 refuses byte index 6", validCAN,
     [](Descriptor& d) {
       d.can->frames[0].length = 7;
       d.can->frames[0].mapping[1].byteIndex = 6;
     },
     "X1: 帧(cmd=1) 映射 \"b\" byteIndex=6 超出帧长 7"},
    {"negative byte index in a speed frame", validCAN, [](Descriptor& d) { d.can->frames[1].mapping[0].byteIndex = -1; },
     "X1: 帧(cmd=5) 映射 \"a_speed\" byteIndex=-1 超出帧长 3"},
    {"huge byte index", validCAN,
     [](Descriptor& d) { d.can->frames[0].mapping[0].byteIndex = std::numeric_limits<int64_t>::max(); },
     "X1: 帧(cmd=1) 映射 \"a\" byteIndex=9223372036854775807 超出帧长 3"},
    {"frames are checked before commands", validCAN,
     [](Descriptor& d) {
       d.can->frames[0].length = 0;
       cmd(d, 0).category = "";
     },
     "X1: 帧(cmd=1) 长度必须为 1~8"},

    // Commands.
    {"command without name", validCAN, [](Descriptor& d) { cmd(d, 1).name = ""; },
     "X1: can.commands 必须提供 id/name/category"},
    {"command without id", validCAN, [](Descriptor& d) { cmd(d, 1).id = ""; },
     "X1: can.commands 必须提供 id/name/category"},
    {"unknown category", validCAN, [](Descriptor& d) { cmd(d, 0).category = "Motion"; },
     "X1: can.commands \"position\" category \"Motion\" 未知"},
    {"category is checked before duplicates", validCAN,
     [](Descriptor& d) {
       cmd(d, 1).id = "position";
       cmd(d, 1).category = "misc";
     },
     "X1: can.commands \"position\" category \"misc\" 未知"},
    {"duplicate command id", validCAN, [](Descriptor& d) { cmd(d, 2).id = "touch"; },
     "X1: can.commands id \"touch\" 重复"},
    {"command neither readable nor writable", validCAN, [](Descriptor& d) { cmd(d, 2).write.reset(); },
     "X1: can.commands \"reset\" 必须可读或可写"},
    {"query payload of 8 bytes", validCAN, [](Descriptor& d) { cmd(d, 1).read->payload = Bytes(8, 1); },
     "X1: can.commands \"touch\" 查询帧超过 8 字节"},
    {"query payload of 7 bytes", validCAN, [](Descriptor& d) { cmd(d, 1).read->payload = Bytes(7, 1); }, ""},
    {"fixed mixed with prefix", validCAN, [](Descriptor& d) { write(d, 2).prefix = {1}; },
     "X1: can.commands \"reset\" fixed 不能与 prefix/fields/defaults 混用"},
    {"fixed mixed with defaults", validCAN, [](Descriptor& d) { write(d, 2).defaults = {1}; },
     "X1: can.commands \"reset\" fixed 不能与 prefix/fields/defaults 混用"},
    {"fixed of 8 bytes", validCAN, [](Descriptor& d) { write(d, 2).fixed = Bytes(8, 0xA5); },
     "X1: can.commands \"reset\" 设置帧超过 8 字节"},
    {"prefix and fields over 7", validCAN,
     [](Descriptor& d) {
       write(d, 0).prefix = {1};
       write(d, 0).fields = {"1", "2", "3", "4", "5", "6", "7"};
       write(d, 0).defaults = {};
     },
     "X1: can.commands \"position\" 设置帧超过 8 字节"},
    {"defaults shorter than fields", validCAN, [](Descriptor& d) { write(d, 0).defaults = {1}; },
     "X1: can.commands \"position\" defaults 必须与 fields 等长"},
    {"min above 255", validCAN,
     [](Descriptor& d) {
       write(d, 0).defaults = {};
       write(d, 0).min = 256;
     },
     "X1: can.commands \"position\" 写入范围无效"},
    {"negative min", validCAN, [](Descriptor& d) { write(d, 0).min = -1; },
     "X1: can.commands \"position\" 写入范围无效"},
    {"max above 255", validCAN, [](Descriptor& d) { write(d, 0).max = 300; },
     "X1: can.commands \"position\" 写入范围无效"},
    {"max below min", validCAN,
     [](Descriptor& d) {
       write(d, 0).defaults = {};
       write(d, 0).min = 10;
       write(d, 0).max = 5;
     },
     "X1: can.commands \"position\" 写入范围无效"},
    {"max 0 means 255 for defaults", validCAN, [](Descriptor& d) { write(d, 0).defaults = {255, 255}; }, ""},
    {"max 1 refuses a default of 2", validCAN,
     [](Descriptor& d) {
       write(d, 0).max = 1;
       write(d, 0).defaults = {1, 2};
     },
     "X1: can.commands \"position\" 默认值 2 超出范围"},
    {"default below min", validCAN,
     [](Descriptor& d) {
       write(d, 0).min = 5;
       write(d, 0).defaults = {5, 3};
     },
     "X1: can.commands \"position\" 默认值 3 超出范围"},
    {"response mode empty", validCAN, [](Descriptor& d) { resp(d, 0).mode = ""; },
     "X1: can.commands \"position\" response.mode 必须为 single 或 multi"},
    {"response match unknown", validCAN, [](Descriptor& d) { resp(d, 0).match = "first"; },
     "X1: can.commands \"position\" response.match 必须为 code 或 any"},
    {"response match any", validCAN, [](Descriptor& d) { resp(d, 0).match = "any"; }, ""},
    {"response format unknown", validCAN, [](Descriptor& d) { resp(d, 0).format = "hex"; },
     "X1: can.commands \"position\" response.format 未知"},
    {"response length 9", validCAN, [](Descriptor& d) { resp(d, 0).length = 9; },
     "X1: can.commands \"position\" response 参数无效"},
    {"negative frame count", validCAN, [](Descriptor& d) { resp(d, 1).frameCount = -1; },
     "X1: can.commands \"touch\" response 参数无效"},
    {"negative timeout", validCAN, [](Descriptor& d) { resp(d, 1).timeoutMs = -1; },
     "X1: can.commands \"touch\" response 参数无效"},
    {"single answer with two frames", validCAN, [](Descriptor& d) { resp(d, 0).frameCount = 2; },
     "X1: can.commands \"position\" 单帧应答不能要求多帧"},
    {"single answer with one frame", validCAN, [](Descriptor& d) { resp(d, 0).frameCount = 1; }, ""},
    {"readable command without response", validCAN, [](Descriptor& d) { cmd(d, 0).response.reset(); },
     "X1: can.commands \"position\" 可读命令必须声明 response"},
    {"write-only command without response", validCAN, [](Descriptor& d) { cmd(d, 2).response.reset(); }, ""},

    // Reads.
    {"unknown read kind", validCAN, [](Descriptor& d) { d.can->reads[0].kind = "force"; },
     "X1: can.reads kind \"force\" 定义无效"},
    {"read len 0", validCAN, [](Descriptor& d) { d.can->reads[0].len = 0; },
     "X1: can.reads kind \"position\" 定义无效"},
    {"read without commands", validCAN, [](Descriptor& d) { d.can->reads[0].commands = {}; },
     "X1: can.reads kind \"position\" 定义无效"},
    {"labels differ from len", validCAN, [](Descriptor& d) { d.can->reads[0].labels = {"J1"}; },
     "X1: can.reads kind \"position\" labels 必须与 len 等长"},
    {"duplicate read kind", validCAN, [](Descriptor& d) { d.can->reads.push_back(d.can->reads[0]); },
     "X1: can.reads kind \"position\" 重复"},
    {"read names an unknown command", validCAN, [](Descriptor& d) { d.can->reads[0].commands.push_back("nope"); },
     "X1: can.reads kind \"position\" 引用了不可读命令 \"nope\""},
    {"read names a write-only command", validCAN, [](Descriptor& d) { d.can->reads[0].commands = {"reset"}; },
     "X1: can.reads kind \"position\" 引用了不可读命令 \"reset\""},
    {"query capability without reads", validCAN, [](Descriptor& d) { d.can->reads.clear(); },
     "X1: query 能力必须声明 can.reads"},
    {"reads without query capability are fine", validCAN,
     [](Descriptor& d) { d.capabilities = {"tactile", "canCommands"}; }, ""},
    {"canCommands capability without commands", validCAN,
     [](Descriptor& d) {
       d.capabilities = {"canCommands"};
       d.can->commands.clear();
       d.can->reads.clear();
       d.can->tactile.reset();
     },
     "X1: canCommands 能力必须声明 can.commands"},

    // Tactile.
    {"tactile without rows", validCAN, [](Descriptor& d) { d.can->tactile->rows = 0; },
     "X1: can.tactile 必须提供有效尺寸和命令"},
    {"tactile without commands", validCAN, [](Descriptor& d) { d.can->tactile->commands = {}; },
     "X1: can.tactile 必须提供有效尺寸和命令"},
    {"tactile index mode unknown", validCAN, [](Descriptor& d) { d.can->tactile->indexMode = ""; },
     "X1: can.tactile.indexMode 必须为 coordinate 或 sequence"},
    {"tactile index mode sequence", validCAN, [](Descriptor& d) { d.can->tactile->indexMode = "sequence"; }, ""},
    {"tactile names a single-frame query", validCAN, [](Descriptor& d) { d.can->tactile->commands = {"position"}; },
     "X1: can.tactile 引用了非多帧查询命令 \"position\""},
    {"tactile names a write-only command", validCAN, [](Descriptor& d) { d.can->tactile->commands = {"reset"}; },
     "X1: can.tactile 引用了非多帧查询命令 \"reset\""},
    {"tactile names an unknown command", validCAN, [](Descriptor& d) { d.can->tactile->commands.push_back("x"); },
     "X1: can.tactile 引用了非多帧查询命令 \"x\""},
    {"tactile capability without layout", validCAN, [](Descriptor& d) { d.can->tactile.reset(); },
     "X1: tactile 能力必须声明 can.tactile"},
    {"the canfd section of a can descriptor is not checked", validCAN,
     [](Descriptor& d) { d.canfd = CANFDSpec{.frame = FDFrameSpec{.padding = "zero"}}; }, ""},

    // CAN FD.
    {"canfd section missing", validFD, [](Descriptor& d) { d.canfd.reset(); },
     "F1: family=canfd 必须提供 canfd.adapter"},
    {"canfd adapter empty", validFD, [](Descriptor& d) { d.canfd->adapter = ""; },
     "F1: family=canfd 必须提供 canfd.adapter"},
    {"padding unknown", validFD, [](Descriptor& d) { d.canfd->frame->padding = "zero"; },
     "F1: canfd.frame.padding 必须为 none 或 dlc"},
    {"padding none", validFD, [](Descriptor& d) { d.canfd->frame->padding = "none"; }, ""},
    {"policy unknown", validFD, [](Descriptor& d) { d.canfd->positionWritePolicy = "partial"; },
     "F1: canfd.positionWritePolicy 必须为 full-vector"},
    {"full-vector with two modes", validFD, [](Descriptor& d) { d.controlModes.push_back({.id = "other"}); },
     "F1: full-vector 型号必须且只能定义一个完整位置 controlMode"},
    {"full-vector without a mode", validFD, [](Descriptor& d) { d.controlModes.clear(); },
     "F1: full-vector 型号必须且只能定义一个完整位置 controlMode"},
    {"full-vector mode short of a joint", validFD, [](Descriptor& d) { d.controlModes[0].jointRefs.pop_back(); },
     "F1: full-vector controlMode 必须覆盖全部 3 个关节"},
    {"full-vector mode with swapped refs", validFD,
     [](Descriptor& d) { std::swap(d.controlModes[0].jointRefs[0], d.controlModes[0].jointRefs[1]); },
     "F1: full-vector controlMode 第 0 项应为关节 \"j0\""},
    {"policy faults come before read faults", validFD,
     [](Descriptor& d) {
       d.controlModes.clear();
       d.canfd->reads[0].kind = "force";
     },
     "F1: full-vector 型号必须且只能定义一个完整位置 controlMode"},
    {"no policy allows any modes", validFD,
     [](Descriptor& d) {
       d.canfd->positionWritePolicy = "";
       d.controlModes.push_back({.id = "other", .jointRefs = {"j2"}});
     },
     ""},
    {"unknown canfd read kind", validFD, [](Descriptor& d) { d.canfd->reads[0].kind = "Position"; },
     "F1: 未知 canfd.reads kind \"Position\""},
    {"canfd read len 0", validFD, [](Descriptor& d) { d.canfd->reads[0].len = 0; },
     "F1: canfd.reads kind \"position\" 的 len 必须大于 0"},
    {"duplicate canfd read kind", validFD, [](Descriptor& d) { d.canfd->reads.push_back({.kind = "position", .len = 1}); },
     "F1: canfd.reads kind \"position\" 重复"},
    {"query capability without canfd reads", validFD, [](Descriptor& d) { d.canfd->reads.clear(); },
     "F1: query 能力必须声明 canfd.reads"},
    {"tactile capability without canfd tactile", validFD, [](Descriptor& d) { d.canfd->tactile.reset(); },
     "F1: tactile 能力必须声明 canfd.tactile"},
    {"negative tactile size", validFD, [](Descriptor& d) { d.canfd->tactile->cols = -1; },
     "F1: canfd.tactile 尺寸不能为负数"},
    {"fixed layout without fingers", validFD, [](Descriptor& d) { d.canfd->tactile->fingers = 0; },
     "F1: 固定 canfd.tactile 必须提供有效尺寸"},
    {"sensor id 0", validFD,
     [](Descriptor& d) { d.canfd->tactile = TactileSpec{.sensors = {{.id = 0, .rows = 1, .cols = 1}}}; },
     "F1: canfd.tactile sensor id 必须大于 0"},
    {"duplicate sensor id", validFD,
     [](Descriptor& d) {
       d.canfd->tactile = TactileSpec{.sensors = {{.id = 2, .rows = 1, .cols = 1}, {.id = 2, .rows = 1, .cols = 1}}};
     },
     "F1: canfd.tactile sensor id 2 重复"},
    {"declared sensor without size", validFD,
     [](Descriptor& d) { d.canfd->tactile = TactileSpec{.sensors = {{.id = 3, .rows = 4}}}; },
     "F1: canfd.tactile sensor 3 尺寸无效"},
    {"dynamic sensor with a negative size", validFD,
     [](Descriptor& d) { d.canfd->tactile = TactileSpec{.dynamic = true, .sensors = {{.id = 1, .rows = -1}}}; },
     "F1: canfd.tactile sensor 1 尺寸无效"},
    {"dynamic sensors learn their size", validFD,
     [](Descriptor& d) { d.canfd->tactile = TactileSpec{.dynamic = true, .sensors = {{.id = 1}, {.id = 2}}}; }, ""},
    {"dynamic layout without sensors", validFD, [](Descriptor& d) { d.canfd->tactile = TactileSpec{.dynamic = true}; },
     ""},
    {"the can section of a canfd descriptor is not checked", validFD,
     [](Descriptor& d) { d.can = CANSpec{.idLeft = "zz", .interFrameDelayMs = -5}; }, ""},
};

TEST(Validate, Rules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Descriptor d = c.base();
    c.mutate(d);
    base::Error err = d.Validate();
    if (*c.want == '\0') {
      EXPECT_OK(err);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Text(), c.want);
    }
  }
}

TEST(Validate, ParseFailureOfAnIdentifierStaysRecognisable) {
  Descriptor d = validCAN();
  d.can->idLeft = "0xZZ";
  base::Error err = d.Validate();
  ASSERT_FALSE(err.ok());
  ASSERT_EQ(err.Causes().size(), 1u);
  EXPECT_EQ(err.Causes()[0].Text(), "strconv.ParseUint: parsing \"zz\": invalid syntax");
  EXPECT_TRUE(base::Is(err, err.Causes()[0]));
}

}  // namespace
}  // namespace model

#include <gtest/gtest.h>

#include "model/descriptor.h"

#include "testutil/status.h"

namespace model {
namespace {

Descriptor mustDecode(std::string_view text) {
  auto r = DecodeDescriptor(text);
  EXPECT_OK(r);
  return r.ok() ? *r : Descriptor{};
}

std::string served(const Descriptor& d) { return ToJSON(d).dump(); }

TEST(DescriptorJSON, ServedFormKeepsKeyOrderAndOmitsEmptyMembers) {
  // Members are given out of order and in mixed letter case; the served form
  // puts them in the fixed order and leaves out what is empty.
  const char* in = R"({
    "can": {
      "commands": [
        {"read": {"payload": [198]}, "category": "tactile", "name": "触觉", "code": 177, "id": "touch",
         "response": {"timeoutMs": 120, "frameCount": 12, "length": 8, "format": "tactile", "mode": "multi"}},
        {"id": "reset", "code": 206, "name": "复位", "category": "configuration",
         "write": {"fixed": [165, 90]}, "dangerous": true, "description": ""},
        {"id": "pos", "code": 1, "name": "位置", "category": "motion", "read": {},
         "write": {"max": 254, "defaults": [1], "fields": ["J1"], "prefix": [2], "min": 0},
         "response": {"mode": "single", "match": "any"}}
      ],
      "tactile": {"commands": ["touch"], "indexMode": "coordinate", "cols": 6, "rows": 12},
      "reads": [{"commands": ["pos"], "labels": ["J1"], "unit": "", "label": "位置", "len": 1, "kind": "position"}],
      "frames": [{"mapping": [{"byteIndex": 0, "joint": "a"}], "length": 2, "commandCode": 1, "mode": ""}],
      "interFrameDelayMs": 0,
      "IDRIGHT": "0x27",
      "idleft": "0x28"
    },
    "controlModes": [],
    "joints": [{"group": "g", "unit": "", "default": 128, "max": 255, "min": -0.5, "name": "甲", "id": "a"}],
    "capabilities": ["setJoints"],
    "color": "",
    "displayName": "测试",
    "Family": "can",
    "Model": "X1"
  })";
  Descriptor d = mustDecode(in);
  EXPECT_EQ(
      served(d),
      R"({"model":"X1","family":"can","displayName":"测试","capabilities":["setJoints"],)"
      R"("joints":[{"id":"a","name":"甲","min":-0.5,"max":255,"default":128,"group":"g"}],)"
      R"("can":{"idLeft":"0x28","idRight":"0x27",)"
      R"("frames":[{"mode":"","commandCode":1,"length":2,"mapping":[{"joint":"a","byteIndex":0}]}],)"
      R"("reads":[{"kind":"position","len":1,"label":"位置","labels":["J1"],"commands":["pos"]}],)"
      R"("tactile":{"rows":12,"cols":6,"indexMode":"coordinate","commands":["touch"]},)"
      R"("commands":[)"
      R"({"id":"touch","code":177,"name":"触觉","category":"tactile","read":{"payload":[198]},)"
      R"("response":{"mode":"multi","format":"tactile","length":8,"frameCount":12,"timeoutMs":120}},)"
      R"({"id":"reset","code":206,"name":"复位","category":"configuration","write":{"fixed":[165,90]},"dangerous":true},)"
      R"({"id":"pos","code":1,"name":"位置","category":"motion","read":{},)"
      R"("write":{"prefix":[2],"fields":["J1"],"defaults":[1],"max":254},"response":{"mode":"single","match":"any"}}]}})");
}

TEST(DescriptorJSON, ServedCANFDForm) {
  Descriptor d;
  d.model = "F";
  d.family = "canfd";
  d.capabilities = {"query"};
  d.joints = {{.id = "j", .name = "J", .min = -200, .max = 200, .default_ = 0}};
  d.controlModes = {{.id = "position", .name = "位置", .jointRefs = {"j"}}};
  d.canfd = CANFDSpec{
      .adapter = "t8",
      .protocol = "hop",
      .frame = FDFrameSpec{.extended = false, .brs = true},
      .reads = {{.kind = "torque", .len = 36, .writable = true}, {.kind = "error", .len = 1, .labels = {"e"}}},
      .positionWritePolicy = "full-vector",
      .tactile = TactileSpec{.dynamic = true,
                             .sensors = {{.id = 1, .name = "拇指"}, {.id = 2, .rows = 3, .cols = 4, .unit = "kPa"}}}};
  EXPECT_EQ(
      served(d),
      R"({"model":"F","family":"canfd","displayName":"","capabilities":["query"],)"
      R"("joints":[{"id":"j","name":"J","min":-200,"max":200,"default":0}],)"
      R"("controlModes":[{"id":"position","name":"位置","jointRefs":["j"]}],)"
      R"("canfd":{"adapter":"t8","protocol":"hop","frame":{"extended":false,"brs":true},)"
      R"("reads":[{"kind":"torque","len":36,"writable":true},{"kind":"error","len":1,"labels":["e"]}],)"
      R"("positionWritePolicy":"full-vector",)"
      R"("tactile":{"dynamic":true,"sensors":[{"id":1,"name":"拇指"},{"id":2,"rows":3,"cols":4,"unit":"kPa"}]}}})");
  EXPECT_EQ(served(Descriptor{.canfd = CANFDSpec{.tactile = TactileSpec{}}}),
            R"({"model":"","family":"","displayName":"","capabilities":null,"joints":null,)"
            R"("canfd":{"adapter":"","tactile":{}}})");
}

TEST(DescriptorJSON, AbsentListsAreServedAsNullAndEmptyOnesAsArrays) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"model":"X"})", R"({"model":"X","family":"","displayName":"","capabilities":null,"joints":null})"},
      // The open end is served after the colour, and only when declared.
      {R"({"openAt":"min","color":"#fff","model":"X"})",
       R"({"model":"X","family":"","displayName":"","color":"#fff","openAt":"min","capabilities":null,"joints":null})"},
      {R"({"model":"X","openAt":""})",
       R"({"model":"X","family":"","displayName":"","capabilities":null,"joints":null})"},
      {R"({"model":"X","capabilities":null,"joints":[]})",
       R"({"model":"X","family":"","displayName":"","capabilities":null,"joints":[]})"},
      {R"({"controlModes":[{"id":"m"}]})",
       R"({"model":"","family":"","displayName":"","capabilities":null,"joints":null,)"
       R"("controlModes":[{"id":"m","name":"","jointRefs":null}]})"},
      {R"({"can":{"frames":[{}],"reads":[{}],"tactile":{"commands":[]}}})",
       R"({"model":"","family":"","displayName":"","capabilities":null,"joints":null,)"
       R"("can":{"idLeft":"","idRight":"","frames":[{"mode":"","commandCode":0,"length":0,"mapping":null}],)"
       R"("reads":[{"kind":"","len":0,"commands":null}],)"
       R"("tactile":{"rows":0,"cols":0,"indexMode":"","commands":[]}}})"},
      {R"({"can":null,"canfd":{"reads":[],"frame":null}})",
       R"({"model":"","family":"","displayName":"","capabilities":null,"joints":null,"canfd":{"adapter":""}})"},
      // Empty byte lists and zero numbers are left out, an empty object stays.
      {R"({"can":{"commands":[{"read":{"payload":""},"write":{"fixed":[],"min":0},"response":{}}]}})",
       R"({"model":"","family":"","displayName":"","capabilities":null,"joints":null,)"
       R"("can":{"idLeft":"","idRight":"","frames":null,)"
       R"("commands":[{"id":"","code":0,"name":"","category":"","read":{},"write":{},"response":{"mode":""}}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Descriptor d = mustDecode(c.in);
    EXPECT_EQ(served(d), c.want);
    // The served form reads back to the same descriptor.
    EXPECT_EQ(mustDecode(served(d)), d);
  }
}

TEST(DescriptorJSON, ByteListsAcceptArraysAndBase64) {
  struct Case {
    const char* payload;
    Bytes want;
  } cases[] = {
      {"[198]", {198}},
      {"\"xg==\"", {198}},
      {"[0, 255, 1]", {0, 255, 1}},
      {"\"AP8B\"", {0, 255, 1}},
      {"\"AP8BAg==\"", {0, 255, 1, 2}},
      {"\"AP8\\nBAg==\"", {0, 255, 1, 2}},
      {"\"\"", {}},
      {"[]", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string text = std::string(R"({"can":{"commands":[{"read":{"payload":)") + c.payload +
                       R"(},"write":{"PREFIX":)" + c.payload + "}}]}}";
    Descriptor d = mustDecode(text);
    ASSERT_TRUE(d.can && d.can->commands.size() == 1);
    EXPECT_EQ(d.can->commands[0].read->payload, c.want);
    EXPECT_EQ(d.can->commands[0].write->prefix, c.want);
  }
}

TEST(DescriptorJSON, MemberNamesMatchWithoutLetterCase) {
  Descriptor d = mustDecode(R"({
    "MODEL": "X", "DisplayName": "名", "capabilities": ["query"], "Capabilities": ["tactile"],
    "JOINTS": [{"ID": "a", "MIN": 1, "Max": 2, "DEFAULT": 1.5, "uNIT": "°"}],
    "CanFD": {"ADAPTER": "r7", "positionwritepolicy": "", "TACTILE": {"FINGERS": 5}},
    "\u212Aind": "ignored: the Kelvin sign folds to k, but no field is named kind here",
    "coLor": "#123456", "colo\u017F": "not a field", "extra": {"deeply": [1, {"nested": null}]}
  })");
  EXPECT_EQ(d.model, "X");
  EXPECT_EQ(d.displayName, "名");
  EXPECT_EQ(d.color, "#123456");
  // The member written last wins, whatever its spelling.
  EXPECT_EQ(d.capabilities, List<std::string>({"tactile"}));
  ASSERT_EQ(d.joints.size(), 1u);
  EXPECT_EQ(d.joints[0], (Joint{.id = "a", .min = 1, .max = 2, .default_ = 1.5, .unit = "°"}));
  ASSERT_TRUE(d.canfd.has_value());
  EXPECT_EQ(d.canfd->adapter, "r7");
  EXPECT_EQ(d.canfd->tactile->fingers, 5);

  // Special Unicode letters that fold to ASCII ones still match.
  Descriptor k = mustDecode(
      "{\"can\":{\"commands\":[{\"read\":{},\"da\\u006Egerous\":true,"
      "\"\\u212Aeep\":1}],\"reads\":[{\"\\u212Aind\":\"torque\"}],"
      "\"idLeft\":\"1\",\"idRight\":\"2\",\"\\u017Fhould\":\"ignored\"}}");
  ASSERT_TRUE(k.can.has_value());
  ASSERT_EQ(k.can->reads.size(), 1u);
  EXPECT_EQ(k.can->reads[0].kind, "torque");
  EXPECT_TRUE(k.can->commands[0].dangerous);
}

TEST(DescriptorJSON, RepeatedObjectMembersMerge) {
  // A repeated object member decodes into the object already there.
  Descriptor d = mustDecode(R"({"canfd":{"adapter":"t6"},"CANFD":{"protocol":"hop"}})");
  ASSERT_TRUE(d.canfd.has_value());
  EXPECT_EQ(d.canfd->adapter, "t6");
  EXPECT_EQ(d.canfd->protocol, "hop");
  // A null in between drops it.
  d = mustDecode(R"({"canfd":{"adapter":"t6"},"canfd":null,"Canfd":{"protocol":"hop"}})");
  ASSERT_TRUE(d.canfd.has_value());
  EXPECT_EQ(d.canfd->adapter, "");
  EXPECT_EQ(d.canfd->protocol, "hop");
}

TEST(DescriptorJSON, NullLeavesScalarsAndTopLevelNullIsEmpty) {
  Descriptor d = mustDecode(R"({"model":"X","model":null,"joints":[{"min":3,"min":null}]})");
  EXPECT_EQ(d.model, "X");
  EXPECT_EQ(d.joints[0].min, 3);
  auto top = DecodeDescriptor("null");
  ASSERT_OK(top);
  EXPECT_EQ(*top, Descriptor{});
}

TEST(DescriptorJSON, NumbersAreWrittenAsTheyRead) {
  Descriptor d =
      mustDecode(R"({"joints":[{"min":-1000,"max":1e3,"default":0.125},{"min":1.5e-7,"max":12345678901234}]})");
  EXPECT_EQ(ToJSON(d)["joints"].dump(), R"([{"id":"","name":"","min":-1000,"max":1000,"default":0.125},)"
                                        R"({"id":"","name":"","min":1.5e-07,"max":12345678901234,"default":0}])");
  EXPECT_EQ(mustDecode(served(d)), d);
}

TEST(DescriptorJSON, DecodingErrors) {
  struct Case {
    const char* in;
    const char* want;  // the whole text, or a prefix when it ends in "..."
  } cases[] = {
      {R"({"joints":[{"min":"0"}]})", "json: cannot unmarshal string into joints[0].min of type float64"},
      {R"({"model":5})", "json: cannot unmarshal number into model of type string"},
      {R"({"capabilities":"query"})", "json: cannot unmarshal string into capabilities of type []string"},
      {R"({"capabilities":[1]})", "json: cannot unmarshal number into capabilities[0] of type string"},
      {R"({"joints":{}})", "json: cannot unmarshal object into joints of type []model.Joint"},
      {R"({"can":[]})", "json: cannot unmarshal array into can of type model.CANSpec"},
      {R"({"can":{"frames":[{"length":2.5}]}})",
       "json: cannot unmarshal number 2.5 into can.frames[0].length of type int"},
      {R"({"can":{"frames":[{"length":2.0}]}})",
       "json: cannot unmarshal number 2.0 into can.frames[0].length of type int"},
      {R"({"can":{"frames":[{"length":18446744073709551615}]}})",
       "json: cannot unmarshal number 18446744073709551615 into can.frames[0].length of type int"},
      {R"({"can":{"frames":[{"commandCode":256}]}})",
       "json: cannot unmarshal number 256 into can.frames[0].commandCode of type uint8"},
      {R"({"can":{"commands":[{"code":-1}]}})",
       "json: cannot unmarshal number -1 into can.commands[0].code of type uint8"},
      {R"({"can":{"commands":[{"read":{"payload":[1,300]}}]}})",
       "json: cannot unmarshal number 300 into can.commands[0].read.payload[1] of type uint8"},
      {R"({"can":{"commands":[{"read":{"payload":{}}}]}})",
       "json: cannot unmarshal object into can.commands[0].read.payload of type []uint8"},
      {R"({"can":{"commands":[{"read":{"payload":"xg="}}]}})", "illegal base64 data at input byte 3"},
      {R"({"can":{"commands":[{"read":{"payload":"x*=="}}]}})", "illegal base64 data at input byte 1"},
      {R"({"can":{"commands":[{"dangerous":"yes"}]}})",
       "json: cannot unmarshal string into can.commands[0].dangerous of type bool"},
      {R"({"canfd":{"tactile":{"sensors":[{"id":true}]}}})",
       "json: cannot unmarshal bool into canfd.tactile.sensors[0].id of type int"},
      {"[]", "json: cannot unmarshal array into descriptor of type model.Descriptor"},
      {"\"R2\"", "json: cannot unmarshal string into descriptor of type model.Descriptor"},
      {"", "json: parse error..."},
      {"{\"model\":\"X\"} x", "json: parse error..."},
      {"{\"model\":\"X\",}", "json: parse error..."},
      {"{\"max\":1e400}", "json: number overflow..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeDescriptor(c.in);
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      EXPECT_EQ(r.error().Text().substr(0, want.size()), want) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), want);
    }
  }
}

TEST(DescriptorJSON, DeepNestingIsRefusedWithoutCrashing) {
  std::string deep = "{\"extra\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto r = DecodeDescriptor(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: exceeded max depth");
  // Ignored members may nest, within reason.
  std::string fine = "{\"model\":\"X\",\"extra\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(mustDecode(fine).model, "X");
}

TEST(DescriptorJSON, ToJSONAndToJsonAgree) {
  Descriptor d = mustDecode(R"({"model":"X","family":"can","can":{"idLeft":"1"}})");
  nlohmann::ordered_json j = d;
  EXPECT_EQ(j, ToJSON(d));
}

}  // namespace
}  // namespace model

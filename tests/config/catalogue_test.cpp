// The built-in catalogue as the program loads it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/descriptors.h"
#include "config/embedded.h"
#include "testutil/status.h"

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const char* const kModels[] = {"R2", "R3", "R4", "R5", "R7", "T2", "T3", "T4", "T6", "T8"};

model::RegistryPtr load() {
  auto reg = LoadRegistry();
  EXPECT_OK(reg);
  return reg.ok() ? *reg : nullptr;
}

TEST(Catalogue, TenValidModelsInByteOrder) {
  auto reg = load();
  ASSERT_NE(reg, nullptr);
  std::vector<std::string> got;
  for (const auto& d : reg->All()) {
    got.push_back(d->model);
    EXPECT_OK(d->Validate()) << d->model;
  }
  EXPECT_THAT(got, ElementsAreArray(kModels));
}

TEST(Catalogue, EachFileIsNamedAfterItsModelAndWrittenInServedForm) {
  for (const char* m : kModels) {
    SCOPED_TRACE(m);
    std::string path = std::string("descriptors/") + m + ".json";
    auto text = EmbeddedConfigFS().ReadFile(path);
    ASSERT_OK(text);
    auto d = model::DecodeDescriptor(*text);
    ASSERT_OK(d);
    EXPECT_EQ(d->model, m);
    // The file holds exactly the served members in the served order, so the
    // served form of what was read is the file itself.
    // The one exception: T8 spells out `"writable": false` for the kinds that
    // cannot be written, which the served form leaves out.
    auto raw = nlohmann::ordered_json::parse(*text);
    if (raw.contains("canfd") && raw["canfd"].contains("reads")) {
      for (auto& r : raw["canfd"]["reads"]) {
        if (r.contains("writable") && r["writable"] == false) r.erase("writable");
      }
    }
    EXPECT_EQ(model::ToJSON(*d), raw);
    // And the served form reads back to an equal descriptor.
    auto again = model::DecodeDescriptor(model::ToJSON(*d).dump());
    ASSERT_OK(again);
    EXPECT_EQ(*again, *d);
    // Written for people: two-space indentation.
    EXPECT_EQ(text->substr(0, 5), "{\n  \"");
  }
}

TEST(Catalogue, Overview) {
  struct Row {
    const char* model;
    const char* family;
    const char* displayName;
    const char* color;
    std::vector<std::string> caps;
    size_t joints;
    const char* adapter;  // "" for classic CAN
  } rows[] = {
      {"R2",
       "can",
       "R2 型灵巧手",
       "#dc2626",
       {"setJoints", "setSpeed", "setTorque", "clearErrors", "deviceInfo", "query", "tactile", "canCommands"},
       6,
       ""},
      {"R3",
       "can",
       "R3 型灵巧手（球关节）",
       "#166534",
       {"setJoints", "setSpeed", "setTorque", "deviceInfo", "query", "tactile", "canCommands"},
       10,
       ""},
      {"R4",
       "can",
       "R4 型灵巧手（蜗轮蜗杆）",
       "#b45309",
       {"setJoints", "setSpeed", "setTorque", "deviceInfo", "query", "tactile", "canCommands"},
       10,
       ""},
      {"R5",
       "can",
       "R5 型灵巧手",
       "#0f766e",
       {"setJoints", "setSpeed", "clearErrors", "deviceInfo", "query", "tactile", "canCommands"},
       16,
       ""},
      {"T2",
       "can",
       "T2 型灵巧手",
       "#9f1239",
       {"setJoints", "setSpeed", "setTorque", "deviceInfo", "query", "tactile", "canCommands"},
       6,
       ""},
      {"T3",
       "can",
       "T3 型灵巧手",
       "#0369a1",
       {"setJoints", "setSpeed", "setTorque", "deviceInfo", "query", "tactile", "canCommands"},
       6,
       ""},
      {"T4",
       "can",
       "T4 型灵巧手",
       "#ea580c",
       {"setJoints", "setSpeed", "setTorque", "deviceInfo", "query", "tactile", "canCommands"},
       7,
       ""},
      {"R7",
       "canfd",
       "R7 型灵巧手",
       "#7c3aed",
       {"setJoints", "setSpeed", "setTorque", "enable", "query", "tactile", "deviceInfo"},
       17,
       "r7"},
      {"T6",
       "canfd",
       "T6 型灵巧手",
       "#2563eb",
       {"setJoints", "setSpeed", "clearErrors", "query", "tactile", "deviceInfo"},
       16,
       "t6"},
      {"T8", "canfd", "T8 型灵巧手", "#0f766e", {"setJoints", "setSpeed", "query", "tactile", "deviceInfo"}, 20, "t8"},
  };
  auto reg = load();
  ASSERT_NE(reg, nullptr);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.model);
    auto d = reg->Get(r.model);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->family, r.family);
    EXPECT_EQ(d->displayName, r.displayName);
    EXPECT_EQ(d->color, r.color);
    // Classic CAN and the HOP protocol count a bending joint from the fist,
    // the other CAN FD hands from the open hand.
    EXPECT_EQ(d->openAt, (std::string_view(r.adapter) == "r7" || std::string_view(r.adapter) == "t6") ? "min" : "max");
    EXPECT_EQ(std::vector<std::string>(d->capabilities.begin(), d->capabilities.end()), r.caps);
    EXPECT_EQ(d->joints.size(), r.joints);
    if (*r.adapter == '\0') {
      ASSERT_TRUE(d->can.has_value());
      EXPECT_FALSE(d->canfd.has_value());
      EXPECT_EQ(*d->can->CANID("left"), 0x28u);
      EXPECT_EQ(*d->can->CANID("right"), 0x27u);
      EXPECT_EQ(d->can->interFrameDelayMs, (r.model[0] == 'R' && (r.model[1] == '3' || r.model[1] == '4')) ? 5 : 0);
      for (const auto& j : d->joints) {
        EXPECT_EQ(j.min, 0) << j.id;
        EXPECT_EQ(j.max, 255) << j.id;
      }
      // Every finger's tactile matrix is one multi-frame query, thumb first.
      ASSERT_TRUE(d->can->tactile.has_value());
      EXPECT_THAT(d->can->tactile->commands,
                  ElementsAre("touch-thumb", "touch-index", "touch-middle", "touch-ring", "touch-pinky"));
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(d->CommandByID(d->can->tactile->commands[i])->code, 177 + i);
      }
    } else {
      ASSERT_TRUE(d->canfd.has_value());
      EXPECT_FALSE(d->can.has_value());
      EXPECT_EQ(d->canfd->adapter, r.adapter);
    }
  }
}

TEST(Catalogue, R3AndR4DifferOnlyInNameAndColour) {
  auto reg = load();
  ASSERT_NE(reg, nullptr);
  model::Descriptor r4 = *reg->Get("R4");
  model::Descriptor r3 = *reg->Get("R3");
  EXPECT_NE(r3, r4);
  r4.model = r3.model;
  r4.displayName = r3.displayName;
  r4.color = r3.color;
  EXPECT_EQ(r3, r4);
}

TEST(Catalogue, R2T2AndT3ShareJointsAndPositionFrames) {
  auto reg = load();
  ASSERT_NE(reg, nullptr);
  auto r2 = reg->Get("R2");
  for (const char* m : {"T2", "T3"}) {
    SCOPED_TRACE(m);
    auto d = reg->Get(m);
    EXPECT_EQ(d->positionJointOrder(""), r2->positionJointOrder(""));
    EXPECT_EQ(d->can->frames, r2->can->frames);
  }
}

TEST(Catalogue, R5ReadsPositionWithFourCommands) {
  auto reg = load();
  auto r5 = reg->Get("R5");
  ASSERT_NE(r5, nullptr);
  const model::CANReadSpec* pos = nullptr;
  for (const auto& r : r5->can->reads) {
    if (r.kind == "position") pos = &r;
  }
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->len, 16);
  EXPECT_THAT(pos->commands, ElementsAre("roll-position", "yaw-position", "root1-position", "tip-position"));
  EXPECT_EQ(r5->can->commands.size(), 46u);
  EXPECT_EQ(r5->can->tactile->indexMode, "sequence");
  // Each axis group is written through its own control mode and frame.
  std::vector<std::string> modes;
  for (const auto& m : r5->controlModes) modes.push_back(m.id);
  EXPECT_THAT(modes, ElementsAre("roll", "yaw", "root1", "tip"));
  for (const auto& f : r5->can->frames) {
    if (f.mode == "speed") continue;
    auto order = r5->positionJointOrder(f.mode);
    ASSERT_EQ(order.size(), f.mapping.size()) << f.mode;
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(f.mapping[i].joint, order[i]);
  }
  // The generated axis commands follow one rule.
  const auto* fault = r5->CommandByID("root1-fault");
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->code, 27);
  EXPECT_EQ(fault->name, "并联指根 1 故障清除");
  EXPECT_TRUE(fault->dangerous);
  EXPECT_EQ(fault->write->max, 1);
  EXPECT_EQ(r5->CommandByID("tip-temperature")->code, 38);
  EXPECT_EQ(r5->CommandByID("roll-speed")->name, "并联横滚速度");
  EXPECT_EQ(r5->CommandByID("roll-fault")->write->defaults, (model::Bytes{1, 0, 0, 0, 0}));
}

TEST(Catalogue, OnlyT8RequiresFullPositionVectors) {
  auto reg = load();
  ASSERT_NE(reg, nullptr);
  for (const auto& d : reg->All()) {
    EXPECT_EQ(d->RequiresFullPositionVector(), d->model == "T8") << d->model;
  }
  auto t8 = reg->Get("T8");
  std::map<std::string, double, std::less<>> values;
  for (const auto& j : t8->joints) values[j.id] = 0.5;
  EXPECT_OK(t8->ResolvePositionValues("position", values));
  values.erase("tip_4");
  auto r = t8->ResolvePositionValues("position", values);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "full-vector 位置帧缺少关节 \"tip_4\" (19/20)");
  EXPECT_EQ(t8->canfd->protocol, "hop");
  ASSERT_TRUE(t8->canfd->frame.has_value());
  EXPECT_EQ(t8->canfd->frame->padding, "dlc");
  EXPECT_TRUE(t8->canfd->tactile->dynamic);
  EXPECT_EQ(t8->canfd->tactile->sensors.size(), 5u);
}

TEST(Catalogue, R2ReplySwitchesDifferOnlyInTheLastByte) {
  auto reg = load();
  ASSERT_NE(reg, nullptr);
  for (const char* m : {"R2", "R3", "R4"}) {
    SCOPED_TRACE(m);
    auto d = reg->Get(m);
    const auto* off = d->CommandByID("reply-disable");
    const auto* on = d->CommandByID("reply-enable");
    ASSERT_NE(off, nullptr);
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(off->code, 204);
    EXPECT_EQ(on->code, 204);
    const auto& a = off->write->fixed;
    const auto& b = on->write->fixed;
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(std::equal(a.begin(), a.end() - 1, b.begin()));
    EXPECT_NE(a.back(), b.back());
    EXPECT_FALSE(off->response.has_value());
    EXPECT_EQ(on->response->length, 2);
  }
}

TEST(Catalogue, FixedPayloadLengths) {
  struct Row {
    const char* model;
    const char* command;
    size_t length;
  } rows[] = {
      {"R2", "config-password", 6},   {"R2", "reply-disable", 6},       {"R2", "reply-enable", 6},
      {"R2", "factory-reset", 6},     {"R2", "save-parameters", 7},     {"R3", "reply-disable", 7},
      {"R3", "reply-enable", 7},      {"R3", "factory-reset", 7},       {"R3", "save-parameters", 7},
      {"T2", "factory-reset", 7},     {"T2", "save-parameters", 7},     {"T3", "auto-zero", 7},
      {"T3", "manual-thumb-zero", 4}, {"T3", "motor-firmware-mode", 2}, {"T3", "factory-reset", 7},
      {"T3", "save-parameters", 7},   {"T4", "factory-reset", 7},       {"T4", "save-parameters", 7},
  };
  auto reg = load();
  ASSERT_NE(reg, nullptr);
  size_t fixedCount = 0;
  for (const auto& d : reg->All()) {
    if (!d->can) continue;
    for (const auto& c : d->can->commands) {
      if (c.write && !c.write->fixed.empty()) {
        ++fixedCount;
        EXPECT_TRUE(c.dangerous) << d->model << " " << c.id;
      }
    }
  }
  EXPECT_EQ(fixedCount, std::size(rows) + 4) << "R4 repeats R3's four";
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.model) + " " + r.command);
    const auto* c = reg->Get(r.model)->CommandByID(r.command);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->write.has_value());
    EXPECT_EQ(c->write->fixed.size(), r.length);
    EXPECT_TRUE(c->write->fields.empty());
  }
}

TEST(Catalogue, ClassicReadsAreNeverWritable) {
  auto reg = load();
  auto r2 = reg->Get("R2");
  auto pos = r2->ReadSpecFor("position");
  ASSERT_TRUE(pos.has_value());
  EXPECT_FALSE(pos->writable);
  EXPECT_TRUE(r2->CommandByID("position")->write.has_value());
  EXPECT_EQ(pos->labels.size(), 6u);
  auto t8v = reg->Get("T8")->ReadSpecFor("voltage");
  ASSERT_TRUE(t8v.has_value());
  EXPECT_TRUE(t8v->writable);
  EXPECT_EQ(t8v->len, 36);
}

TEST(Catalogue, ServedR2TouchPayloadIsAnArrayOfNumbers) {
  auto reg = load();
  std::string served = model::ToJSON(*reg->Get("R2")).dump();
  EXPECT_NE(served.find(R"("read":{"payload":[198]})"), std::string::npos);
  EXPECT_EQ(served.find("\"description\":\"\""), std::string::npos);
  EXPECT_EQ(served.find("\"dangerous\":false"), std::string::npos);
}

}  // namespace
}  // namespace config

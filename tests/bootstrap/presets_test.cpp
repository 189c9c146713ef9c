// The compiled-in preset gestures and dances: the loaders and their
// messages, and the contents every installation is seeded with.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/descriptors.h"
#include "config/presets.h"
#include "testutil/status.h"

namespace config {
namespace {

const std::vector<std::string> kAllModels{"R2", "R3", "R4", "R5", "R7", "T2", "T3", "T4", "T6", "T8"};

std::vector<std::string> allBut(std::initializer_list<std::string> skip) {
  std::vector<std::string> out;
  for (const auto& m : kAllModels) {
    if (std::find(skip.begin(), skip.end(), m) == skip.end()) out.push_back(m);
  }
  return out;
}

const model::Registry& registry() {
  static auto reg = LoadRegistry();
  EXPECT_OK(reg);
  return **reg;
}

// Checks one pose against its model: only the model's joint ids, values
// within 0..1, every joint of a full-vector model, and a vector the
// descriptor accepts.
void checkPose(const std::string& model, const std::string& mode, const gesture::JointValues& values) {
  SCOPED_TRACE(model);
  auto desc = registry().Get(model);
  ASSERT_TRUE(desc);
  for (const auto& [id, v] : values) {
    EXPECT_TRUE(desc->JointByID(id)) << "unknown joint " << id;
    EXPECT_TRUE(std::isfinite(v) && v >= 0 && v <= 1) << id << "=" << v;
  }
  if (desc->RequiresFullPositionVector()) {
    EXPECT_EQ(values.size(), desc->joints.size());
  }
  auto resolved = desc->ResolvePositionValues(mode, values);
  EXPECT_OK(resolved);
}

TEST(GesturePresets, AreTheThirteenSystemGesturesForAllTenModels) {
  auto presets = LoadGesturePresets();
  ASSERT_OK(presets);
  std::vector<std::string> names;
  for (const auto& g : *presets) names.push_back(g.name);
  // File name order.
  EXPECT_EQ(names,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "Yes", "Yo", "ok", "握拳_Fist"}));
  for (const auto& g : *presets) {
    SCOPED_TRACE(g.name);
    ASSERT_TRUE(g.models);
    std::vector<std::string> models;
    for (const auto& [m, data] : *g.models) {
      models.push_back(m);
      ASSERT_EQ(data.steps.size(), 1u) << m;
      EXPECT_EQ(data.steps[0].holdMs, 500) << m;
      checkPose(m, data.steps[0].mode, data.steps[0].values);
    }
    EXPECT_EQ(models, kAllModels);
  }
}

TEST(GesturePresets, EveryGestureIsADistinctPosePerModel) {
  auto presets = LoadGesturePresets();
  ASSERT_OK(presets);
  for (const auto& m : kAllModels) {
    std::set<gesture::JointValues> seen;
    for (const auto& g : *presets) {
      EXPECT_TRUE(seen.insert(g.models->at(m).steps[0].values).second) << m << " repeats " << g.name;
    }
  }
}

// The index finger of a byte-range hand is open at 1 and closed at 0; R7 and
// T6 measure flexion from the straight finger.
TEST(GesturePresets, CountingBendsTheRightFingers) {
  auto presets = LoadGesturePresets();
  ASSERT_OK(presets);
  std::map<std::string, const gesture::Gesture*> byName;
  for (const auto& g : *presets) byName[g.name] = &g;
  struct Finger {
    std::string model, joint;
    bool flexionRises;  // true when a larger value means more bent
  } fingers[] = {
      {"T3", "index", false},   {"T3", "middle", false},  {"T3", "ring", false},    {"T3", "pinky", false},
      {"R7", "j15", true},      {"R7", "j8", true},       {"R7", "j7", true},       {"R7", "j10", true},
      {"T6", "m6", true},       {"T6", "m9", true},       {"T6", "m12", true},      {"T6", "m15", true},
      {"T8", "root1_1", false}, {"T8", "root1_2", false}, {"T8", "root1_3", false}, {"T8", "root1_4", false},
  };
  // Which of index, middle, ring, pinky are raised.
  const std::map<std::string, std::array<bool, 4>> raised{
      {"1", {true, false, false, false}},
      {"2", {true, true, false, false}},
      {"3", {true, true, true, false}},
      {"4", {true, true, true, true}},
      {"5", {true, true, true, true}},
      {"6", {false, false, false, true}},
      {"8", {true, false, false, false}},
      {"Yo", {true, false, false, true}},
      {"握拳_Fist", {false, false, false, false}},
  };
  for (const auto& [name, up] : raised) {
    for (size_t i = 0; i < std::size(fingers); ++i) {
      const auto& f = fingers[i];
      double v = byName.at(name)->models->at(f.model).steps[0].values.at(f.joint);
      double bend = f.flexionRises ? v : 1 - v;
      SCOPED_TRACE(name + " " + f.model + " " + f.joint);
      if (up[i % 4]) {
        EXPECT_LT(bend, 0.2);
      } else {
        EXPECT_GT(bend, 0.8);
      }
    }
  }
}

struct DanceCoverage {
  std::string name;
  std::vector<std::string> models;        // every model entry
  std::vector<std::string> withoutSteps;  // entries that must play nothing
  std::vector<std::string> t8Sides;       // T8's side lists, when T8 is side-specific
};

TEST(DancePresets, CoverExactlyTheirModels) {
  const DanceCoverage table[] = {
      {"R7专属组合舞_R7Exclusive", {"R7"}, {}, {}},
      {"WRC", kAllModels, {"R2", "R4", "T4"}, {"right"}},
      {"waic", allBut({"T4"}), {}, {"left", "right"}},
      {"仿生手_BionicHand", {"T3"}, {}, {}},
      {"倒计时_Countdown", kAllModels, {}, {}},
      {"对指", allBut({"T4"}), {}, {"left"}},
      {"循环1-5_Loop1-5", kAllModels, {}, {}},
      {"正计时_CountUp", kAllModels, {}, {}},
      {"移液枪_Pipette", {"T2"}, {}, {}},
  };
  auto presets = LoadDancePresets();
  ASSERT_OK(presets);
  ASSERT_EQ(presets->size(), std::size(table));
  std::map<std::string, const dance::Dance*> byName;
  for (const auto& d : *presets) byName[d.name] = &d;

  for (const auto& want : table) {
    SCOPED_TRACE(want.name);
    ASSERT_EQ(byName.count(want.name), 1u);
    const dance::Dance& d = *byName.at(want.name);
    EXPECT_EQ(d.revision, 0u);
    ASSERT_TRUE(d.models);
    std::vector<std::string> models;
    for (const auto& [m, data] : *d.models) models.push_back(m);
    EXPECT_EQ(models, want.models);

    for (const auto& [m, data] : *d.models) {
      SCOPED_TRACE(m);
      EXPECT_OK(data.ValidateTiming());
      bool silent = std::find(want.withoutSteps.begin(), want.withoutSteps.end(), m) != want.withoutSteps.end();
      EXPECT_EQ(data.HasSteps(), !silent);
      if (silent) {
        EXPECT_TRUE(data.steps.empty());
        EXPECT_TRUE(data.stepsBySide.empty());
        continue;
      }
      std::vector<std::string> sides;
      for (const auto& [side, steps] : data.stepsBySide) sides.push_back(side);
      if (m == "T8" && !want.t8Sides.empty()) {
        EXPECT_TRUE(data.steps.empty());
        EXPECT_EQ(sides, want.t8Sides);
      } else {
        EXPECT_FALSE(data.steps.empty());
        EXPECT_TRUE(sides.empty());
      }
      // The model by an init-capture: clang 14 cannot capture a structured
      // binding.
      auto check = [&, &model = m](const std::vector<dance::Step>& steps) {
        for (const auto& s : steps) {
          EXPECT_GT(s.durationMs, 0);  // every preset dance keeps a strict timeline
          checkPose(model, s.mode, s.values);
        }
      };
      check(data.steps);
      for (const auto& [side, steps] : data.stepsBySide) check(steps);
    }
  }
}

TEST(DancePresets, ModelsOfOneDanceShareItsTimeline) {
  auto presets = LoadDancePresets();
  ASSERT_OK(presets);
  for (const auto& d : *presets) {
    std::set<int64_t> lengths;
    for (const auto& [m, data] : *d.models) {
      auto total = [](const std::vector<dance::Step>& steps) {
        int64_t sum = 0;
        for (const auto& s : steps) sum += s.durationMs;
        return sum;
      };
      if (!data.steps.empty()) lengths.insert(total(data.steps));
      for (const auto& [side, steps] : data.stepsBySide) lengths.insert(total(steps));
    }
    EXPECT_EQ(lengths.size(), 1u) << d.name;
  }
}

// A tree of its own for the loaders' rules and messages.
struct Tree {
  std::vector<std::string> paths, contents;
  std::vector<base::EmbeddedFile> files;
  base::EmbeddedFS fs;

  Tree(std::initializer_list<std::pair<std::string, std::string>> entries) {
    for (const auto& [p, c] : entries) {
      paths.push_back(p);
      contents.push_back(c);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      files.push_back(
          {paths[i].c_str(), reinterpret_cast<const unsigned char*>(contents[i].data()), contents[i].size()});
    }
    fs = base::EmbeddedFS(files.data(), files.size());
  }
};

TEST(PresetLoaders, ReadJSONFilesInNameOrderLeniently) {
  Tree t{{"presets/gestures/b.json", R"({"NAME":"b","models":{"T3":{"steps":[]}},"extra":true})"},
         {"presets/gestures/a.json", R"({"name":"a","Models":{}})"},
         {"presets/gestures/readme.txt", "not json"},
         {"presets/gestures/sub/c.json", "not json"},
         {"presets/dances/d.json", R"({"name":"d","REVISION":4,"models":{"T2":{"AfterRound":"hold"}}})"}};
  auto g = LoadGesturePresetsFS(t.fs);
  ASSERT_OK(g);
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)[0].name, "a");
  EXPECT_EQ((*g)[1].name, "b");
  EXPECT_EQ((*g)[1].models->count("T3"), 1u);
  auto d = LoadDancePresetsFS(t.fs);
  ASSERT_OK(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].revision, 4u);
  EXPECT_EQ((*d)[0].models->at("T2").afterRound, "hold");
}

TEST(PresetLoaders, Failures) {
  Tree missing{{"presets/other/x.json", "{}"}};
  Tree bad{{"presets/gestures/1.json", "{}"},
           {"presets/gestures/引号\".json", "{\"name\":"},
           {"presets/dances/x.json", R"({"name":"x","models":{"T2":{"steps":{}}}})"}};
  struct Case {
    std::string label;
    base::Error err;
    std::string wantPrefix;
  } cases[] = {
      {"no gesture directory", LoadGesturePresetsFS(missing.fs).error(), "读取内嵌手势预设: "},
      {"no dance directory", LoadDancePresetsFS(missing.fs).error(), "读取内嵌手势舞预设: "},
      {"bad gesture", LoadGesturePresetsFS(bad.fs).error(), "解析预设 \"引号\\\".json\": "},
      {"bad dance", LoadDancePresetsFS(bad.fs).error(), "解析预设 \"x.json\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.err.ok());
    EXPECT_EQ(c.err.Text().rfind(c.wantPrefix, 0), 0u) << c.err.Text();
  }
}

TEST(PresetLoaders, EveryCallDecodesAfresh) {
  auto first = LoadDancePresets();
  ASSERT_OK(first);
  (*first)[0].revision = 99;
  (*first)[0].models->clear();
  auto second = LoadDancePresets();
  ASSERT_OK(second);
  EXPECT_EQ((*second)[0].revision, 0u);
  EXPECT_FALSE((*second)[0].models->empty());
}

}  // namespace
}  // namespace config

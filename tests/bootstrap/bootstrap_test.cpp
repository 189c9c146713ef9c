// Seeding the data directory and restoring the built-in system gestures and
// dances at start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/presets.h"
#include "dashboard/data_bootstrap.h"
#include "gesture/testdir.h"
#include "testutil/status.h"

namespace dashboard {
namespace {

using testutil::TempDir;

const std::vector<std::string> kAllModels{"R2", "R3", "R4", "R5", "R7", "T2", "T3", "T4", "T6", "T8"};

// Entries of dir whose names show a staging directory of the bootstrap.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : testutil::entries(dir)) {
    if (e.find("-bootstrap-") != std::string::npos) out.push_back(e);
  }
  return out;
}

gesture::StorePtr openGestures(const std::string& dir) {
  auto s = gesture::NewStore(dir + "/gestures");
  EXPECT_OK(s);
  return s.ok() ? *s : nullptr;
}

dance::StorePtr openDances(const std::string& dir) {
  auto s = dance::NewStore(dir + "/dances");
  EXPECT_OK(s);
  return s.ok() ? *s : nullptr;
}

// The compiled-in presets with one change applied.
PresetSource presetsWith(std::function<void(std::vector<gesture::Gesture>&)> g,
                         std::function<void(std::vector<dance::Dance>&)> d) {
  return PresetSource{[g]() -> base::Result<std::vector<gesture::Gesture>> {
                        auto list = config::LoadGesturePresets();
                        if (list.ok() && g) g(*list);
                        return list;
                      },
                      [d]() -> base::Result<std::vector<dance::Dance>> {
                        auto list = config::LoadDancePresets();
                        if (list.ok() && d) d(*list);
                        return list;
                      }};
}

TEST(DataDirHasFiles, Table) {
  struct Case {
    std::string label;
    std::function<void(const std::string&)> setup;  // builds "data"
    bool want;
  } cases[] = {
      {"missing", [](const std::string&) {}, false},
      {"empty", [](const std::string& d) { ::mkdir(d.c_str(), 0755); }, false},
      {"only empty sub-directories",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         ::mkdir((d + "/gestures").c_str(), 0755);
         ::mkdir((d + "/a").c_str(), 0755);
         ::mkdir((d + "/a/b").c_str(), 0755);
       },
       false},
      {"a file deep down",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         ::mkdir((d + "/a").c_str(), 0755);
         ::mkdir((d + "/a/b").c_str(), 0755);
         testutil::writeAll(d + "/a/b/x", "");
       },
       true},
      {"a symbolic link",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         ASSERT_EQ(::symlink("/nonexistent", (d + "/link").c_str()), 0);
       },
       true},
      {"a plain file where the directory should be", [](const std::string& d) { testutil::writeAll(d, "x"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    c.setup(tmp / "data");
    auto got = dataDirHasFiles(tmp / "data");
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DataDirHasFiles, WalkErrorsAreReported) {
  TempDir tmp;
  // A path through a plain file cannot even be looked at.
  testutil::writeAll(tmp / "file", "x");
  auto got = dataDirHasFiles(tmp / "file/data");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("扫描 data 目录: ", 0), 0u) << got.error().Text();
  auto seeded = initializeDataDir(tmp / "file/data");
  ASSERT_FALSE(seeded.ok());
  EXPECT_EQ(seeded.error().Text(), got.error().Text());

  if (::geteuid() == 0) return;  // root reads every directory
  ::mkdir((tmp / "data").c_str(), 0755);
  ::mkdir((tmp / "data/locked").c_str(), 0);
  got = dataDirHasFiles(tmp / "data");
  ::chmod((tmp / "data/locked").c_str(), 0755);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("扫描 data 目录: ", 0), 0u);
}

TEST(InitializeDataDir, SeedsAMissingOrEmptyDirectory) {
  struct Case {
    std::string label;
    std::function<void(const std::string&)> setup;
  } cases[] = {
      {"missing with missing parents", [](const std::string&) {}},
      {"empty", [](const std::string& d) { ::mkdir(d.c_str(), 0755); }},
      {"only empty sub-directories",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0755);
         ::mkdir((d + "/old").c_str(), 0755);
         ::mkdir((d + "/old/deeper").c_str(), 0755);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string parent = tmp / "var/lib";
    const std::string data = parent + "/data";
    if (c.label != "missing with missing parents") {
      ::mkdir((tmp / "var").c_str(), 0755);
      ::mkdir(parent.c_str(), 0755);
    }
    c.setup(data);

    auto seeded = initializeDataDir(data);
    ASSERT_OK(seeded);
    EXPECT_TRUE(*seeded);
    EXPECT_EQ(testutil::entries(data), (std::vector<std::string>{"dances", "gestures"}));
    EXPECT_EQ(testutil::entries(data + "/gestures").size(), 13u);
    EXPECT_EQ(testutil::entries(data + "/dances").size(), 9u);
    EXPECT_TRUE(leftovers(parent).empty());
    EXPECT_EQ(testutil::entries(parent), std::vector<std::string>{"data"});

    // What was written is what the presets hold.
    auto g = openGestures(data);
    auto d = openDances(data);
    ASSERT_TRUE(g && d);
    auto gp = config::LoadGesturePresets();
    ASSERT_OK(gp);
    for (const auto& p : *gp) {
      ASSERT_TRUE(g->Get(p.name)) << p.name;
      EXPECT_EQ(*g->Get(p.name), p);
    }
    for (const auto& stored : d->List()) EXPECT_EQ(stored->revision, 1u) << stored->name;

    // A second start finds files and leaves them alone.
    auto again = initializeDataDir(data);
    ASSERT_OK(again);
    EXPECT_FALSE(*again);
  }
}

TEST(InitializeDataDir, LeavesADirectoryWithAnyFileUntouched) {
  TempDir tmp;
  const std::string data = tmp / "data";
  ::mkdir(data.c_str(), 0755);
  testutil::writeAll(data + "/controller.json", "{}");
  auto seeded = initializeDataDir(data);
  ASSERT_OK(seeded);
  EXPECT_FALSE(*seeded);
  EXPECT_EQ(testutil::tree(data), std::vector<std::string>{"controller.json"});
  EXPECT_EQ(testutil::readAll(data + "/controller.json"), "{}");
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

TEST(InitializeDataDir, SeedingResetsEveryDanceRevision) {
  TempDir tmp;
  auto presets = presetsWith(nullptr, [](std::vector<dance::Dance>& list) {
    for (auto& d : list) d.revision = 7;
  });
  auto seeded = initializeDataDir(tmp / "data", presets);
  ASSERT_OK(seeded);
  EXPECT_TRUE(*seeded);
  auto d = openDances(tmp / "data");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->List().size(), 9u);
  for (const auto& stored : d->List()) EXPECT_EQ(stored->revision, 1u) << stored->name;
}

TEST(InitializeDataDir, FailuresLeaveNoStagingDirectoryBehind) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string label;
    PresetSource presets;
    std::string want;
  } cases[] = {
      {"dance presets unreadable",
       PresetSource{[] { return config::LoadGesturePresets(); },
                    [boom]() -> base::Result<std::vector<dance::Dance>> { return boom; }},
       "加载内嵌手势舞: boom"},
      {"gesture presets unreadable",
       PresetSource{[boom]() -> base::Result<std::vector<gesture::Gesture>> { return boom; },
                    [] { return config::LoadDancePresets(); }},
       "加载内嵌手势: boom"},
      {"a gesture cannot be saved", presetsWith([](std::vector<gesture::Gesture>& l) { l[3].name = "  "; }, nullptr),
       "释放手势 \"  \": 手势名不能为空"},
      {"a dance cannot be saved", presetsWith(nullptr, [](std::vector<dance::Dance>& l) { l[1].models.reset(); }),
       "释放手势舞 \"WRC\": 手势舞 \"WRC\" models 不能为空"},
  };
  for (const auto& c : cases) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(c.label + (existing ? ", empty directory present" : ", no directory"));
      TempDir tmp;
      const std::string data = tmp / "data";
      if (existing) ::mkdir(data.c_str(), 0755);
      auto seeded = initializeDataDir(data, c.presets);
      ASSERT_FALSE(seeded.ok());
      EXPECT_EQ(seeded.error().Text(), c.want);
      EXPECT_TRUE(leftovers(tmp.path()).empty());
      EXPECT_EQ(testutil::exists(data), existing);
      if (existing) {
        EXPECT_TRUE(testutil::entries(data).empty());
      }
    }
  }
}

TEST(InitializeDataDir, KeepsFilesThatArriveWhileSeeding) {
  TempDir tmp;
  const std::string data = tmp / "data";
  ::mkdir(data.c_str(), 0755);
  PresetSource racing{[data] {
                        testutil::writeAll(data + "/controller.json", "theirs");
                        return config::LoadGesturePresets();
                      },
                      [] { return config::LoadDancePresets(); }};
  auto seeded = initializeDataDir(data, racing);
  ASSERT_OK(seeded);
  EXPECT_FALSE(*seeded);
  EXPECT_EQ(testutil::tree(data), std::vector<std::string>{"controller.json"});
  EXPECT_EQ(testutil::readAll(data + "/controller.json"), "theirs");
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// A seeded data directory with both stores open, as start-up has them.
struct Seeded {
  TempDir tmp;
  gesture::StorePtr gestures;
  dance::StorePtr dances;

  Seeded() {
    auto seeded = initializeDataDir(tmp / "data");
    EXPECT_TRUE(seeded.ok() && *seeded);
    reopen();
  }
  void reopen() {
    gestures = openGestures(tmp / "data");
    dances = openDances(tmp / "data");
  }
  // Start-up's passes, in start-up's order.
  void startUp() {
    reopen();
    ASSERT_OK(ensureEmbeddedGestureCoverage(*gestures, gameGestureNames()));
    ASSERT_OK(ensureEmbeddedGestureModelCoverage(*gestures, t3SystemGestureNames(), "T3"));
    ASSERT_OK(ensureEmbeddedDanceModelCoverage(*dances, "T3"));
    ASSERT_OK(ensureEmbeddedTimelineDances(*dances));
  }
};

const gesture::Gesture& presetGesture(const std::string& name) {
  static auto list = config::LoadGesturePresets();
  for (const auto& g : *list) {
    if (g.name == name) return g;
  }
  throw std::runtime_error("no preset " + name);
}

const dance::Dance& presetDance(const std::string& name) {
  static auto list = config::LoadDancePresets();
  for (const auto& d : *list) {
    if (d.name == name) return d;
  }
  throw std::runtime_error("no preset " + name);
}

gesture::ModelData userSteps() {
  model::List<gesture::Step> steps{gesture::Step{"", {{"thumb", 0.42}}, 1234}};
  return gesture::ModelData{steps};
}

TEST(StartUpCoverage, AFreshlySeededDirectoryNeedsNothing) {
  Seeded s;
  const std::string before = testutil::readAll(s.tmp / "data/dances/WRC.json");
  s.startUp();
  EXPECT_EQ(testutil::readAll(s.tmp / "data/dances/WRC.json"), before);
  for (const auto& d : s.dances->List()) EXPECT_EQ(d->revision, 1u) << d->name;
}

TEST(StartUpCoverage, DeletedGameGestureComesBackOthersStayDeleted) {
  Seeded s;
  ASSERT_OK(s.gestures->Delete("5"));
  ASSERT_OK(s.gestures->Delete("1"));
  s.startUp();
  ASSERT_TRUE(s.gestures->Get("5"));
  EXPECT_EQ(*s.gestures->Get("5"), presetGesture("5"));
  EXPECT_FALSE(s.gestures->Get("1"));
  s.reopen();
  EXPECT_TRUE(s.gestures->Get("5"));
  EXPECT_FALSE(s.gestures->Get("1"));
}

TEST(StartUpCoverage, GameGesturesGetMissingModelsBackAndKeepUserModels) {
  Seeded s;
  // "2" loses everything but a user-edited R7 part.
  ASSERT_OK(s.gestures->Delete("2"));
  ASSERT_OK(s.gestures->Save(gesture::Gesture{"2", gesture::Models{{"R7", userSteps()}}}));
  s.startUp();
  auto g = s.gestures->Get("2");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->models->size(), 10u);
  EXPECT_EQ(g->models->at("R7"), userSteps());
  EXPECT_EQ(g->models->at("T8"), presetGesture("2").models->at("T8"));
}

TEST(StartUpCoverage, T3PartOfASystemGestureIsRestoredAndNothingElse) {
  Seeded s;
  gesture::Gesture ok = *s.gestures->Get("ok");
  ok.models->erase("T3");
  ok.models->erase("R2");
  (*ok.models)["R7"] = userSteps();
  ASSERT_OK(s.gestures->Delete("ok"));
  ASSERT_OK(s.gestures->Save(ok));
  s.startUp();
  auto g = s.gestures->Get("ok");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->models->at("T3"), presetGesture("ok").models->at("T3"));
  EXPECT_EQ(g->models->count("R2"), 0u);  // not a game gesture: only T3 comes back
  EXPECT_EQ(g->models->at("R7"), userSteps());
  EXPECT_EQ(g->models->size(), 9u);
}

TEST(StartUpCoverage, T3PartOfADanceIsRestoredWithTheNextRevision) {
  Seeded s;
  dance::Dance countdown = *s.dances->Get("倒计时_Countdown");
  countdown.models->erase("T3");
  ASSERT_OK(s.dances->Delete(countdown.name));
  countdown.revision = 0;
  ASSERT_OK(s.dances->Save(countdown));  // revision 1 without T3
  ASSERT_OK(s.dances->Delete("对指"));   // deleted dances stay deleted

  s.startUp();
  auto d = s.dances->Get("倒计时_Countdown");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->revision, 2u);
  EXPECT_EQ(d->models->at("T3"), presetDance("倒计时_Countdown").models->at("T3"));
  EXPECT_EQ(d->models->size(), 10u);
  EXPECT_FALSE(s.dances->Get("对指"));
}

TEST(StartUpCoverage, TimelineDancesAreRestoredWhenMissing) {
  Seeded s;
  ASSERT_OK(s.dances->Delete("移液枪_Pipette"));
  ASSERT_OK(s.dances->Delete("仿生手_BionicHand"));
  ASSERT_OK(s.dances->Delete("WRC"));
  s.startUp();
  for (std::string name : {"移液枪_Pipette", "仿生手_BionicHand"}) {
    auto d = s.dances->Get(name);
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(d->revision, 1u);
    EXPECT_EQ(*d->models, *presetDance(name).models);
  }
  EXPECT_FALSE(s.dances->Get("WRC"));  // a deleted WRC is the user's choice
}

TEST(StartUpCoverage, WRCGetsEmptyT2AndT3PartsBackButKeepsEditedOnes) {
  dance::ModelData edited;
  edited.steps = {dance::Step{"", {{"thumb", 0.3}}, 700}};
  dance::ModelData rightHandOnly;
  rightHandOnly.stepsBySide["right"] = {dance::Step{"", {{"thumb", 0.6}}, 500}};
  dance::ModelData onlyUnplayedSide;
  onlyUnplayedSide.stepsBySide["both"] = {dance::Step{"", {{"thumb", 0.3}}, 700}};
  struct Case {
    std::string label;
    std::optional<dance::ModelData> t2, t3;  // nullopt: removed
    bool t2Restored, t3Restored;
  } cases[] = {
      {"T2 emptied", dance::ModelData{}, std::nullopt, true, true},
      {"T2 with only an unplayed side", onlyUnplayedSide, edited, true, false},
      {"both edited", edited, edited, false, false},
      {"T2 edited for the right hand only", rightHandOnly, edited, false, false},
      {"T3 removed, T2 edited", edited, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Seeded s;
    dance::Dance wrc = *s.dances->Get("WRC");
    wrc.models->erase("T2");
    wrc.models->erase("T3");
    if (c.t2) (*wrc.models)["T2"] = *c.t2;
    if (c.t3) (*wrc.models)["T3"] = *c.t3;
    ASSERT_OK(s.dances->Delete("WRC"));
    wrc.revision = 0;
    ASSERT_OK(s.dances->Save(wrc));
    const uint64_t rev = wrc.revision;

    s.startUp();
    auto got = s.dances->Get("WRC");
    ASSERT_TRUE(got);
    const auto& preset = *presetDance("WRC").models;
    if (c.t2Restored) {
      EXPECT_EQ(got->models->at("T2"), preset.at("T2"));
    } else {
      EXPECT_EQ(got->models->at("T2"), *c.t2);
    }
    if (c.t3Restored) {
      EXPECT_EQ(got->models->at("T3"), preset.at("T3"));
    } else {
      EXPECT_EQ(got->models->at("T3"), *c.t3);
    }
    // The dance model pass restores a missing T3 first; the timeline pass
    // then saves once more only for what is still missing or empty.
    int saves = (c.t3 ? 0 : 1) + ((c.t2Restored || (c.t3Restored && c.t3)) ? 1 : 0);
    EXPECT_EQ(got->revision, rev + static_cast<uint64_t>(saves));
    EXPECT_EQ(got->models->at("R7"), preset.at("R7"));
  }
}

TEST(StartUpCoverage, MissingPresetsAreReported) {
  Seeded s;
  const PresetSource noFist = presetsWith(
      [](std::vector<gesture::Gesture>& l) {
        std::erase_if(l, [](const gesture::Gesture& g) { return g.name == "握拳_Fist"; });
      },
      nullptr);
  const PresetSource noT3InOk = presetsWith(
      [](std::vector<gesture::Gesture>& l) {
        for (auto& g : l) {
          if (g.name == "ok") g.models->erase("T3");
        }
      },
      nullptr);
  auto dropDance = [](std::string name) {
    return presetsWith(nullptr, [name](std::vector<dance::Dance>& l) {
      std::erase_if(l, [&](const dance::Dance& d) { return d.name == name; });
    });
  };

  base::Error err = ensureEmbeddedGestureCoverage(*s.gestures, gameGestureNames(), noFist);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "缺少内嵌系统手势 \"握拳_Fist\"");
  err = ensureEmbeddedGestureModelCoverage(*s.gestures, {"nope"}, "T3");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "缺少内嵌系统手势 \"nope\"");

  gesture::Gesture ok = *s.gestures->Get("ok");
  ok.models->erase("T3");
  ASSERT_OK(s.gestures->Delete("ok"));
  ASSERT_OK(s.gestures->Save(ok));
  err = ensureEmbeddedGestureModelCoverage(*s.gestures, t3SystemGestureNames(), "T3", noT3InOk);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "内嵌系统手势 \"ok\" 未覆盖型号 T3");

  ASSERT_OK(s.dances->Delete("移液枪_Pipette"));
  err = ensureEmbeddedTimelineDances(*s.dances, dropDance("移液枪_Pipette"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "缺少内嵌系统手势舞 \"移液枪_Pipette\"");
  err = ensureEmbeddedTimelineDances(*s.dances, dropDance("WRC"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "缺少内嵌系统手势舞 \"WRC\"");

  const base::Error boom = base::Error::New("boom");
  PresetSource broken{[boom]() -> base::Result<std::vector<gesture::Gesture>> { return boom; },
                      [boom]() -> base::Result<std::vector<dance::Dance>> { return boom; }};
  struct Case {
    std::string label;
    base::Error err;
    std::string want;
  } loads[] = {
      {"gesture coverage", ensureEmbeddedGestureCoverage(*s.gestures, gameGestureNames(), broken),
       "加载内嵌手势: boom"},
      {"gesture model coverage", ensureEmbeddedGestureModelCoverage(*s.gestures, {"1"}, "T3", broken),
       "加载内嵌手势: boom"},
      {"dance model coverage", ensureEmbeddedDanceModelCoverage(*s.dances, "T3", broken), "加载内嵌手势舞: boom"},
      {"timeline dances", ensureEmbeddedTimelineDances(*s.dances, broken), "加载内嵌手势舞: boom"},
  };
  for (const auto& c : loads) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.err.ok());
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_TRUE(base::Is(c.err, boom));
  }
}

TEST(StartUpCoverage, SaveFailuresAreWrappedWithTheItemName) {
  Seeded s;
  ASSERT_OK(s.gestures->Delete("5"));
  // The file's place is taken, so the save cannot write it.
  ASSERT_EQ(::mkdir((s.tmp / "data/gestures/5.json").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((s.tmp / "data/gestures/5.json/x").c_str(), 0755), 0);
  base::Error err = ensureEmbeddedGestureCoverage(*s.gestures, gameGestureNames());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("补齐系统手势 \"5\": 写入手势文件: ", 0), 0u) << err.Text();

  dance::Dance wrc = *s.dances->Get("WRC");
  (*wrc.models)["T2"] = dance::ModelData{};
  ASSERT_OK(s.dances->Save(wrc));
  ASSERT_EQ(::unlink((s.tmp / "data/dances/WRC.json").c_str()), 0);
  ASSERT_EQ(::mkdir((s.tmp / "data/dances/WRC.json").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((s.tmp / "data/dances/WRC.json/x").c_str(), 0755), 0);
  err = ensureEmbeddedTimelineDances(*s.dances);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("补齐 WRC 严格时间线: 写入手势舞文件: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace dashboard

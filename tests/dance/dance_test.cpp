// The dance store: revisions and their conflicts, merging, the file form, and
// the two checks the API runs before saving.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dance/dance.h"
#include "gesture/testdir.h"
#include "testutil/status.h"

namespace dance {
namespace {

using testutil::TempDir;

StorePtr open(const std::string& dir) {
  auto s = NewStore(dir);
  EXPECT_OK(s);
  return s.ok() ? *s : nullptr;
}

ModelData shared(std::vector<Step> steps, std::string after = "") {
  ModelData m;
  m.steps = std::move(steps);
  m.afterRound = std::move(after);
  return m;
}

Dance make(std::string name, uint64_t rev, Models models) { return Dance{std::move(name), rev, std::move(models)}; }

TEST(DanceStore, RevisionsCountUpFromOne) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  Dance d = make("d", 0, {{"R7", shared({Step{"", {{"j1", 0.5}}, 100}})}});
  ASSERT_OK(store->Save(d));
  EXPECT_EQ(d.revision, 1u);
  EXPECT_EQ(store->Get("d")->revision, 1u);
  EXPECT_NE(testutil::readAll(tmp / "d.json").find("\"revision\": 1,"), std::string::npos);

  ASSERT_OK(store->Save(d));
  EXPECT_EQ(d.revision, 2u);
  auto again = open(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("d")->revision, 2u);
}

TEST(DanceStore, StaleAndUnknownRevisionsConflict) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  Dance d = make("d", 0, {{"R7", shared({Step{"", {{"j1", 0.5}}, 100}})}});
  ASSERT_OK(store->Save(d));
  ASSERT_OK(store->Save(d));  // revision 2
  const std::string fileBefore = testutil::readAll(tmp / "d.json");

  struct Case {
    std::string label;
    Dance d;
    std::string want;
  } cases[] = {
      {"stale", make("d", 1, {{"T6", shared({})}}), "手势舞版本冲突: \"d\" 当前版本=2，提交版本=1，请重新加载后再保存"},
      {"ahead", make("d", 3, {}), "手势舞版本冲突: \"d\" 当前版本=2，提交版本=3，请重新加载后再保存"},
      {"new dance with a revision", make("n", 5, {}), "手势舞版本冲突: \"n\" 已被删除或尚不存在，请刷新列表"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    const uint64_t submitted = c.d.revision;
    base::Error err = store->Save(c.d);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(base::Is(err, ErrRevisionConflict));
    EXPECT_EQ(c.d.revision, submitted);  // the caller's record keeps its revision
  }
  EXPECT_EQ(ErrRevisionConflict.Text(), "手势舞版本冲突");
  EXPECT_EQ(testutil::readAll(tmp / "d.json"), fileBefore);
  EXPECT_EQ(store->Get("d")->revision, 2u);
  EXPECT_FALSE(store->Get("n"));

  // After a delete, an editor still holding revision 2 is told so.
  ASSERT_OK(store->Delete("d"));
  Dance stale = make("d", 2, {});
  base::Error err = store->Save(stale);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(base::Is(err, ErrRevisionConflict));
}

TEST(DanceStore, AHandWrittenFileWithoutRevisionLoadsAsZero) {
  TempDir tmp;
  testutil::writeAll(
      tmp / "hand.json",
      R"({"Name":"hand","MODELS":{"T2":{"Steps":[{"values":{"thumb":1},"DurationMs":300}],"afterround":"hold"}}})");
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Get("hand"));
  EXPECT_EQ(store->Get("hand")->revision, 0u);
  EXPECT_EQ(store->Get("hand")->models->at("T2"), shared({Step{"", {{"thumb", 1}}, 300}}, "hold"));

  Dance wrong = make("hand", 1, {});
  EXPECT_TRUE(base::Is(store->Save(wrong), ErrRevisionConflict));
  Dance right = make("hand", 0, {});
  ASSERT_OK(store->Save(right));
  EXPECT_EQ(right.revision, 1u);
}

TEST(DanceStore, SavingOneModelKeepsTheOthersAndReplacesItWhole) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  ModelData t6old = shared({Step{"", {{"m1", 0.1}}, 100}}, "hold");
  t6old.stepsBySide["left"] = {Step{"", {{"m1", 0.2}}, 0}};
  const ModelData r7 = shared({Step{"", {{"j1", 0.5}}, 200}});
  Dance d = make("d", 0, {{"T6", t6old}, {"R7", r7}});
  ASSERT_OK(store->Save(d));

  const ModelData t6new = shared({Step{"", {{"m2", 0.9}}, 0}});
  Dance update = make("d", 1, {{"T6", t6new}});
  ASSERT_OK(store->Save(update));
  for (auto s : {store, open(tmp.path())}) {
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->Get("d")->models, (Models{{"R7", r7}, {"T6", t6new}}));
    EXPECT_EQ(s->Get("d")->revision, 2u);
  }
}

TEST(DanceFile, LeavesOutEmptyMembersAndKeepsUnplayedSides) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  ModelData t8;
  t8.stepsBySide["right"] = {Step{"", {{"a", 0.5}}, 0}};
  t8.stepsBySide["both"] = {Step{"position", {{"b", 1}}, 250}};
  Dance d = make("x", 0, {{"T8", t8}, {"R2", ModelData{}}});
  ASSERT_OK(store->Save(d));
  const std::string want =
      "{\n"
      "  \"name\": \"x\",\n"
      "  \"revision\": 1,\n"
      "  \"models\": {\n"
      "    \"R2\": {},\n"
      "    \"T8\": {\n"
      "      \"stepsBySide\": {\n"
      "        \"both\": [\n"
      "          {\n"
      "            \"mode\": \"position\",\n"
      "            \"values\": {\n"
      "              \"b\": 1\n"
      "            },\n"
      "            \"durationMs\": 250\n"
      "          }\n"
      "        ],\n"
      "        \"right\": [\n"
      "          {\n"
      "            \"values\": {\n"
      "              \"a\": 0.5\n"
      "            }\n"
      "          }\n"
      "        ]\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(testutil::readAll(tmp / "x.json"), want);
  EXPECT_EQ(testutil::permOf(tmp / "x.json"), 0644u);
  auto again = open(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Get("x"), *store->Get("x"));
}

TEST(DanceStore, SaveValidatesNameAndModels) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  struct Case {
    Dance d;
    std::string want;
  } cases[] = {
      {Dance{" ", 0, Models{}}, "手势舞名不能为空"},
      {Dance{"x", 0, std::nullopt}, "手势舞 \"x\" models 不能为空"},
  };
  for (auto& c : cases) {
    base::Error err = store->Save(c.d);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(DanceStore, NamesStayInsideTheDirectory) {
  TempDir tmp;
  auto store = open(tmp / "dances");
  ASSERT_TRUE(store);
  for (std::string name : {"../up", "/abs", "..\\..\\w", "倒计时/../x"}) {
    Dance d = make(name, 0, {});
    ASSERT_OK(store->Save(d)) << name;
  }
  EXPECT_EQ(testutil::entries(tmp.path()), std::vector<std::string>{"dances"});
  EXPECT_EQ(testutil::entries(tmp / "dances"),
            (std::vector<std::string>{"____w.json", "__up.json", "_abs.json", "倒计时___x.json"}));
  Dance nul = make(std::string("a\0b", 3), 0, {});
  base::Error err = store->Save(nul);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "手势舞名称 \"a\\x00b\" 含有空字符，不能用作文件名");
  EXPECT_EQ(nul.revision, 0u);
}

TEST(DanceStore, ANameWhoseFileBelongsToAnotherDanceIsRefused) {
  TempDir tmp;
  auto store = open(tmp / "dances");
  ASSERT_TRUE(store);
  Dance owner = make("a/b", 0, {});
  ASSERT_OK(store->Save(owner));
  // Refused whatever revision is submitted; the owner's file is untouched.
  const std::string before = testutil::readAll(tmp / "dances/a_b.json");
  for (uint64_t rev : {0u, 1u}) {
    Dance d = make("a_b", rev, {});
    base::Error err = store->Save(d);
    ASSERT_FALSE(err.ok()) << rev;
    EXPECT_EQ(err.Text(), "手势舞名称 \"a_b\" 与已有手势舞 \"a/b\" 使用同一文件");
    EXPECT_FALSE(base::Is(err, ErrRevisionConflict));
    EXPECT_EQ(d.revision, rev);
  }
  EXPECT_FALSE(store->Get("a_b"));
  EXPECT_EQ(testutil::readAll(tmp / "dances/a_b.json"), before);

  // Deleting the owner frees the file name for the other spelling.
  ASSERT_OK(store->Delete("a/b"));
  Dance d = make("a_b", 0, {});
  EXPECT_OK(store->Save(d));
}

TEST(DanceStore, DeletingANameThatSharesItsFileKeepsTheFile) {
  TempDir tmp;
  testutil::writeAll(tmp / "a_b.json", R"({"name":"a/b","revision":3,"models":{}})");
  testutil::writeAll(tmp / "other.json", R"({"name":"a_b","models":{}})");
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->Delete("a_b"));
  EXPECT_TRUE(testutil::exists(tmp / "a_b.json"));
  auto again = open(tmp.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Get("a/b"));
  EXPECT_EQ(again->Get("a/b")->revision, 3u);
}

TEST(DanceStore, ConcurrentSavesOfOneRevisionGiveOneSuccess) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  Dance d = make("d", 0, {});
  ASSERT_OK(store->Save(d));
  std::atomic<int> ok{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Dance mine = make("d", 1, {{"M" + std::to_string(i), ModelData{}}});
      base::Error err = store->Save(mine);
      if (err.ok()) ++ok;
      if (base::Is(err, ErrRevisionConflict)) ++conflicts;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
  EXPECT_EQ(store->Get("d")->revision, 2u);
  EXPECT_EQ(store->Get("d")->models->size(), 1u);
}

TEST(DanceStore, DeleteListAndLoadErrors) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->List().empty());
  base::Error err = store->Delete("x");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "手势舞 \"x\" 不存在");
  for (std::string n : {"b", "a", "C"}) {
    Dance d = make(n, 0, {});
    ASSERT_OK(store->Save(d));
  }
  std::vector<std::string> names;
  for (const auto& d : store->List()) names.push_back(d->name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b"}));
  ASSERT_OK(store->Delete("a"));
  EXPECT_FALSE(testutil::exists(tmp / "a.json"));

  ASSERT_EQ(::unlink((tmp / "b.json").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "b.json").c_str(), 0755), 0);
  err = store->Delete("b");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("删除手势舞文件: ", 0), 0u);
  EXPECT_TRUE(store->Get("b"));
  ASSERT_EQ(::rmdir((tmp / "b.json").c_str()), 0);

  testutil::writeAll(tmp / "bad.json", R"({"name":"bad","revision":-1})");
  auto failed = NewStore(tmp.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("解析手势舞 \"bad.json\": ", 0), 0u) << failed.error().Text();
  ::unlink((tmp / "bad.json").c_str());
  ASSERT_EQ(::symlink("nowhere", (tmp / "link.json").c_str()), 0);
  failed = NewStore(tmp.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("读取手势舞 \"link.json\": ", 0), 0u) << failed.error().Text();
  testutil::writeAll(tmp / "plain", "");
  failed = NewStore(tmp / "plain/sub");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("创建手势舞目录 \"", 0), 0u) << failed.error().Text();
}

TEST(ModelData, HasSteps) {
  struct Case {
    std::string label;
    ModelData m;
    bool want;
  } cases[] = {
      {"nothing", ModelData{}, false},
      {"shared", shared({Step{}}), true},
      {"left", ModelData{{}, {{"left", {Step{}}}}, ""}, true},
      {"right", ModelData{{}, {{"right", {Step{}}}}, ""}, true},
      {"only both", ModelData{{}, {{"both", {Step{}}}}, ""}, false},
      {"empty side lists", ModelData{{}, {{"left", {}}, {"right", {}}}, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.m.HasSteps(), c.want);
    EXPECT_EQ((Dance{"d", 0, Models{{"A", ModelData{}}, {"B", c.m}}}.HasSteps()), c.want);
  }
  EXPECT_FALSE((Dance{"d", 0, std::nullopt}.HasSteps()));
}

TEST(ModelData, ValidateTiming) {
  auto withDuration = [](int64_t ms) { return std::vector<Step>{Step{"", {}, 0}, Step{"", {}, ms}}; };
  const std::string range = "durationMs 必须在 0~60000ms";
  struct Case {
    std::string label;
    ModelData m;
    std::string want;  // empty: valid
  } cases[] = {
      {"zero", shared(withDuration(0)), ""},
      {"maximum", shared(withDuration(60000)), ""},
      {"negative", shared(withDuration(-1)), range},
      {"too long", shared(withDuration(60001)), range},
      {"left list", ModelData{{}, {{"left", withDuration(-5)}}, ""}, range},
      {"right list", ModelData{{}, {{"right", withDuration(70000)}}, ""}, range},
      {"unplayed side is not checked", ModelData{{}, {{"both", withDuration(-5)}}, ""}, ""},
      {"hold with blanks and capitals", shared({}, " HOLD "), ""},
      {"safety", shared({}, "Safety"), ""},
      {"unknown after-round", shared({}, "later"), "轮后策略 \"later\" 无效"},
      {"reported as submitted", shared({}, " later "), "轮后策略 \" later \" 无效"},
      {"after-round is checked first", shared(withDuration(-1), "x"), "轮后策略 \"x\" 无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::Error err = c.m.ValidateTiming();
    if (c.want.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Text(), c.want);
    }
  }
}

TEST(NormalizeAfterRound, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "safety"}, {"  ", "safety"}, {"hold", "hold"}, {"\tHoLd\n", "hold"}, {"SAFETY", "safety"}};
  for (const auto& c : cases) {
    auto got = NormalizeAfterRound(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(NormalizeAfterRound("hold!").ok());
}

}  // namespace
}  // namespace dance

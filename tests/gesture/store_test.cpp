// The gesture store: file format, name sanitising, loading rules, merging
// saves and deletes.
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gesture/gesture.h"
#include "gesture/storage.h"
#include "gesture/testdir.h"
#include "testutil/status.h"

namespace gesture {
namespace {

using testutil::TempDir;

Step step(JointValues v, int64_t hold, std::string mode = "") { return Step{std::move(mode), std::move(v), hold}; }

ModelData data(std::vector<Step> steps) {
  model::List<Step> l(std::move(steps));
  l.SetPresent(true);
  return ModelData{std::move(l)};
}

Gesture make(std::string name, Models models) { return Gesture{std::move(name), std::move(models)}; }

StorePtr open(const std::string& dir) {
  auto s = NewStore(dir);
  EXPECT_OK(s);
  return s.ok() ? *s : nullptr;
}

TEST(SanitizeName, ReplacesSeparatorsAndParentReferences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a/b", "a_b"},
      {"x..y", "x_y"},
      {"...", "_."},
      {"../x", "__x"},
      {"a\\b", "a_b"},
      {"..\\..\\etc\\passwd", "____etc_passwd"},
      {"/abs/path", "_abs_path"},
      {"....", "__"},
      {"手势 一", "手势 一"},
      {"plain", "plain"},
      {".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(storage::SanitizeName(c.in), c.want);
  }
}

TEST(GestureFile, IsWrittenIndentedInMemberOrderWithoutTrailingNewline) {
  TempDir tmp;
  auto store = open(tmp / "g");
  ASSERT_TRUE(store);
  ASSERT_OK(store->Save(make("wave", {{"T8", data({step({{"b", 0.25}, {"a", 1}}, 500, "position")})},
                                      {"R7", data({step({{"j1", 0.5}}, 0)})}})));
  const std::string want =
      "{\n"
      "  \"name\": \"wave\",\n"
      "  \"models\": {\n"
      "    \"R7\": {\n"
      "      \"steps\": [\n"
      "        {\n"
      "          \"values\": {\n"
      "            \"j1\": 0.5\n"
      "          },\n"
      "          \"holdMs\": 0\n"
      "        }\n"
      "      ]\n"
      "    },\n"
      "    \"T8\": {\n"
      "      \"steps\": [\n"
      "        {\n"
      "          \"mode\": \"position\",\n"
      "          \"values\": {\n"
      "            \"a\": 1,\n"
      "            \"b\": 0.25\n"
      "          },\n"
      "          \"holdMs\": 500\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(testutil::readAll(tmp / "g/wave.json"), want);
  EXPECT_EQ(testutil::permOf(tmp / "g/wave.json"), 0644u);
  EXPECT_EQ(testutil::permOf(tmp / "g"), 0755u);
  // No temporary file stays behind.
  EXPECT_EQ(testutil::entries(tmp / "g"), std::vector<std::string>{"wave.json"});
}

TEST(GestureFile, AbsentStepListIsWrittenAsNullAndEscapesMarkup) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->Save(make("<b>&", {{"R2", ModelData{}}})));
  EXPECT_EQ(testutil::readAll(tmp / "<b>&.json"),
            "{\n  \"name\": \"\\u003cb\\u003e\\u0026\",\n  \"models\": {\n    \"R2\": {\n      \"steps\": null\n"
            "    }\n  }\n}");
  // And it reads back to the same record.
  auto again = open(tmp.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Get("<b>&"));
  EXPECT_EQ(*again->Get("<b>&"), *store->Get("<b>&"));
}

TEST(GestureStore, NamesFromUsersNeverLeaveTheDirectory) {
  TempDir tmp;
  const std::string dir = tmp / "data/gestures";
  auto store = open(dir);
  ASSERT_TRUE(store);
  struct Case {
    std::string name, file;
  } cases[] = {
      {"../x", "__x.json"},
      {"../../escape", "____escape.json"},
      {"/etc/passwd", "_etc_passwd.json"},
      {"..\\..\\win", "____win.json"},
      {"a/../../b", "a_____b.json"},
      {"..", "_.json"},
      {"中文名字", "中文名字.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(store->Save(make(c.name, {{"R2", data({step({{"thumb", 1}}, 1)})}})));
    EXPECT_TRUE(testutil::exists(dir + "/" + c.file));
    ASSERT_TRUE(store->Get(c.name));
  }
  // Nothing was written beside or above the store directory.
  EXPECT_EQ(testutil::entries(tmp / "data"), std::vector<std::string>{"gestures"});
  EXPECT_EQ(testutil::entries(tmp.path()), std::vector<std::string>{"data"});
  EXPECT_EQ(testutil::entries(dir).size(), std::size(cases));

  // The names come back from the files' contents at the next start.
  auto again = open(dir);
  ASSERT_TRUE(again);
  for (const auto& c : cases) EXPECT_TRUE(again->Get(c.name)) << c.name;
}

TEST(GestureStore, NamesThatCannotBeFilesFailWithoutChangingTheStore) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  struct Case {
    std::string label, name, want;
    bool exact;  // want is the whole text, else a part of it
  } cases[] = {
      // A NUL would cut the path short and write some other file.
      {"nul", std::string("a\0b", 3), "手势名称 \"a\\x00b\" 含有空字符，不能用作文件名", true},
      {"nul before separator", std::string("x\0/../../y", 10), "含有空字符，不能用作文件名", false},
      {"longer than a file name", std::string(300, 'n'), "file name too long", false},
      {"long Chinese",
       [] {
         std::string s;
         for (int i = 0; i < 90; ++i) s += "字";
         return s;
       }(),
       "file name too long", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::Error err = store->Save(make(c.name, {{"R2", data({})}}));
    ASSERT_FALSE(err.ok());
    if (c.exact) {
      EXPECT_EQ(err.Text(), c.want);
    } else {
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    }
    EXPECT_FALSE(store->Get(c.name));
  }
  EXPECT_TRUE(store->List().empty());
  EXPECT_TRUE(testutil::entries(tmp.path()).empty());

  // The longest name that fits a file name is stored, temporary file and all.
  const std::string longest(255 - 5, 'k');
  EXPECT_OK(store->Save(make(longest, {{"R2", data({})}})));
  EXPECT_TRUE(testutil::exists(tmp / (longest + ".json")));
}

TEST(GestureStore, SaveValidatesNameAndModels) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  struct Case {
    Gesture g;
    std::string want;
  } cases[] = {
      {Gesture{"", Models{}}, "手势名不能为空"},
      {Gesture{" \t\n", Models{}}, "手势名不能为空"},
      {Gesture{"\xE3\x80\x80", Models{}}, "手势名不能为空"},  // ideographic space
      {Gesture{"x", std::nullopt}, "手势 \"x\" models 不能为空"},
      {Gesture{"引号\"", std::nullopt}, "手势 \"引号\\\"\" models 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error err = store->Save(c.g);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), c.want);
  }
  EXPECT_TRUE(testutil::entries(tmp.path()).empty());
}

TEST(GestureStore, SaveMergesModelsAndKeepsTheUntrimmedName) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  const ModelData r7a = data({step({{"j1", 0.1}}, 100)});
  const ModelData r7b = data({step({{"j1", 0.9}}, 200), step({{"j2", 0.3}}, 0)});
  const ModelData t8 = data({step({{"tip_1", 0.5}}, 300)});
  ASSERT_OK(store->Save(make(" g ", {{"R7", r7a}, {"T8", t8}})));
  ASSERT_OK(store->Save(make(" g ", {{"R7", r7b}})));

  for (auto s : {store, open(tmp.path())}) {
    ASSERT_TRUE(s);
    auto g = s->Get(" g ");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->name, " g ");
    EXPECT_EQ(*g->models, (Models{{"R7", r7b}, {"T8", t8}}));
    EXPECT_FALSE(s->Get("g"));
  }

  // An empty map rewrites the file with the stored models unchanged...
  ASSERT_OK(store->Save(make(" g ", {})));
  EXPECT_EQ(*store->Get(" g ")->models, (Models{{"R7", r7b}, {"T8", t8}}));
  // ...and creates a gesture without models when there was none.
  ASSERT_OK(store->Save(make("empty", {})));
  ASSERT_TRUE(store->Get("empty"));
  EXPECT_TRUE(store->Get("empty")->models->empty());
  EXPECT_EQ(testutil::readAll(tmp / "empty.json"), "{\n  \"name\": \"empty\",\n  \"models\": {}\n}");
}

TEST(GestureStore, PublishedRecordsAreNotChangedBySaves) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->Save(make("g", {{"R7", data({step({{"j1", 0.1}}, 1)})}})));
  GesturePtr before = store->Get("g");
  ASSERT_OK(store->Save(make("g", {{"T8", data({})}})));
  EXPECT_EQ(before->models->size(), 1u);
  EXPECT_EQ(store->Get("g")->models->size(), 2u);
}

TEST(GestureStore, FailedWritesLeaveTheMapUnchanged) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  const Models original{{"R7", data({step({{"j1", 0.1}}, 1)})}};
  ASSERT_OK(store->Save(make("g", original)));

  // A value JSON cannot carry.
  base::Error err = store->Save(make("g", {{"T8", data({step({{"a", std::nan("")}}, 1)})}}));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "序列化手势: json: unsupported value: NaN");
  err = store->Save(make("g", {{"T8", data({step({{"a", std::numeric_limits<double>::infinity()}}, 1)})}}));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "序列化手势: json: unsupported value: +Inf");

  // The file's place is taken by a directory.
  ASSERT_OK(store->Save(make("h", {})));
  ASSERT_EQ(::unlink((tmp / "h.json").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "h.json").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "h.json/sub").c_str(), 0755), 0);
  err = store->Save(make("h", {{"R2", data({})}}));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("写入手势文件: ", 0), 0u) << err.Text();

  EXPECT_EQ(*store->Get("g")->models, original);
  EXPECT_TRUE(store->Get("h")->models->empty());
  EXPECT_EQ(testutil::entries(tmp.path()), (std::vector<std::string>{"g.json", "h.json"}));
}

TEST(GestureStore, ANameWhoseFileBelongsToAnotherGestureIsRefused) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->Save(make("a/b", {{"R2", data({})}})));
  ASSERT_OK(store->Save(make("x..y", {{"R2", data({})}})));
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a_b", "手势名称 \"a_b\" 与已有手势 \"a/b\" 使用同一文件"},
      {"a\\b", "手势名称 \"a\\\\b\" 与已有手势 \"a/b\" 使用同一文件"},
      {"x/y", "手势名称 \"x/y\" 与已有手势 \"x..y\" 使用同一文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = store->Save(make(c.name, {{"T2", data({})}}));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_FALSE(store->Get(c.name));
  }
  // The owner itself still saves, and nothing was lost at the next start.
  EXPECT_OK(store->Save(make("a/b", {{"T2", data({})}})));
  auto again = open(tmp.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Get("a/b"));
  EXPECT_EQ(again->Get("a/b")->models->size(), 2u);
  EXPECT_TRUE(again->Get("x..y"));
  EXPECT_EQ(again->List().size(), 2u);
}

TEST(GestureStore, DeletingANameThatSharesItsFileKeepsTheFile) {
  // Only files renamed by hand get two loaded names onto one file name.
  TempDir tmp;
  testutil::writeAll(tmp / "a_b.json", R"({"name":"a/b","models":{}})");
  testutil::writeAll(tmp / "other.json", R"({"name":"a_b","models":{}})");
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Get("a/b"));
  ASSERT_OK(store->Delete("a_b"));
  EXPECT_FALSE(store->Get("a_b"));
  EXPECT_TRUE(testutil::exists(tmp / "a_b.json"));
  // With the sharing gone, deleting removes the file as usual.
  ASSERT_OK(store->Delete("a/b"));
  EXPECT_FALSE(testutil::exists(tmp / "a_b.json"));
}

TEST(GestureStore, LoadingFollowsTheInnerNameAndSkipsWhatIsNotAGesture) {
  TempDir tmp;
  const std::string dir = tmp.path();
  testutil::writeAll(dir + "/a.json", R"({"name":"b","models":{"R2":{"steps":[]}}})");
  // A later file with the same inner name replaces the earlier one.
  testutil::writeAll(dir + "/c.json", R"({"name":"c","models":{"R2":{"steps":[{"values":{"x":1},"holdMs":1}]}}})");
  testutil::writeAll(dir + "/d.json", R"({"name":"c","models":{"T2":{"steps":[]}}})");
  // Member names in any letter case, unknown members ignored.
  testutil::writeAll(
      dir + "/e.json",
      R"({"NAME":"e","Extra":[1,2],"Models":{"R7":{"STEPS":[{"Mode":"m","VALUES":{"j1":0.5},"holdms":7,"x":1}]}}})");
  // Not gestures: a sub-directory with a gesture name, other extensions, a
  // name too short to carry the extension.
  ASSERT_EQ(::mkdir((dir + "/sub.json").c_str(), 0755), 0);
  testutil::writeAll(dir + "/sub.json/z.json", "not json");
  testutil::writeAll(dir + "/notes.txt", "not json");
  testutil::writeAll(dir + "/x.json.bak", "not json");
  testutil::writeAll(dir + "/.json", R"({"name":"dot","models":{}})");

  auto store = open(dir);
  ASSERT_TRUE(store);
  std::vector<std::string> names;
  for (const auto& g : store->List()) names.push_back(g->name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "dot", "e"}));
  EXPECT_EQ(store->Get("c")->models->count("T2"), 1u);
  EXPECT_EQ(store->Get("c")->models->count("R2"), 0u);
  ASSERT_TRUE(store->Get("e"));
  EXPECT_EQ(*store->Get("e")->models, (Models{{"R7", data({step({{"j1", 0.5}}, 7, "m")})}}));

  // Deleting b removes b.json, which does not exist; a.json stays and brings
  // b back at the next start.
  ASSERT_OK(store->Delete("b"));
  EXPECT_FALSE(store->Get("b"));
  EXPECT_TRUE(testutil::exists(dir + "/a.json"));
  auto again = open(dir);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Get("b"));
}

TEST(GestureStore, OpeningFailsOnTheFirstBadFile) {
  struct Case {
    std::string label;
    std::function<void(const std::string&)> setup;
    std::string wantPrefix;
  } cases[] = {
      {"undecodable", [](const std::string& d) { testutil::writeAll(d + "/bad.json", "{\"name\":"); },
       "解析手势 \"bad.json\": "},
      {"wrong type", [](const std::string& d) { testutil::writeAll(d + "/t.json", R"({"name":5})"); },
       "解析手势 \"t.json\": "},
      {"fractional hold",
       [](const std::string& d) {
         testutil::writeAll(d + "/h.json", R"({"name":"h","models":{"R2":{"steps":[{"holdMs":1.5}]}}})");
       },
       "解析手势 \"h.json\": "},
      {"unreadable", [](const std::string& d) { ASSERT_EQ(::symlink("missing", (d + "/gone.json").c_str()), 0); },
       "读取手势 \"gone.json\": open "},
      {"directory is a file", [](const std::string& d) { testutil::writeAll(d + "/file", "x"); }, "创建手势目录 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    c.setup(tmp.path());
    std::string dir = c.label == "directory is a file" ? tmp / "file/sub" : tmp.path();
    auto s = NewStore(dir);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text().rfind(c.wantPrefix, 0), 0u) << s.error().Text();
  }
}

TEST(GestureStore, ListIsSortedByBytesAndEmptyForAnEmptyDirectory) {
  TempDir tmp;
  auto store = open(tmp / "new/nested");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->List().empty());
  EXPECT_EQ(testutil::permOf(tmp / "new"), 0755u);
  for (std::string n : {"中", "b", "B", "a", "10", "9"}) ASSERT_OK(store->Save(make(n, {})));
  std::vector<std::string> names;
  for (const auto& g : store->List()) names.push_back(g->name);
  EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "B", "a", "b", "中"}));
  EXPECT_FALSE(store->Get("A"));  // exact, case-sensitive
}

TEST(GestureStore, Delete) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->Save(make("../x", {})));
  base::Error err = store->Delete("nope");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "手势 \"nope\" 不存在");

  ASSERT_OK(store->Delete("../x"));
  EXPECT_FALSE(store->Get("../x"));
  EXPECT_TRUE(testutil::entries(tmp.path()).empty());
  err = store->Delete("../x");
  ASSERT_FALSE(err.ok());

  // A removal that fails keeps the entry.
  ASSERT_OK(store->Save(make("d", {})));
  ASSERT_EQ(::unlink((tmp / "d.json").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "d.json").c_str(), 0755), 0);
  err = store->Delete("d");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("删除手势文件: remove ", 0), 0u) << err.Text();
  EXPECT_TRUE(store->Get("d"));
}

TEST(GestureStore, ConcurrentSavesOfOneGestureMergeEveryModel) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  const std::vector<std::string> models{"R2", "R3", "R4", "R5", "R7", "T2", "T3", "T4", "T6", "T8"};
  std::vector<std::thread> threads;
  for (const auto& m : models) {
    threads.emplace_back([&, m] {
      for (int i = 0; i < 5; ++i) EXPECT_OK(store->Save(make("shared", {{m, data({step({{"v", i}}, i)})}})));
    });
  }
  for (auto& t : threads) t.join();
  auto again = open(tmp.path());
  ASSERT_TRUE(again);
  for (auto s : {store, again}) {
    ASSERT_TRUE(s->Get("shared"));
    EXPECT_EQ(s->Get("shared")->models->size(), models.size());
    for (const auto& m : models) EXPECT_EQ(s->Get("shared")->models->at(m).steps[0].holdMs, 4) << m;
  }
}

}  // namespace
}  // namespace gesture

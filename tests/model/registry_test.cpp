#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "model/registry.h"

#include "testutil/status.h"

namespace model {
namespace {

// Builds an embedded tree from (path, contents) pairs; the contents must
// outlive the tree, which string literals do.
struct Tree {
  std::vector<base::EmbeddedFile> files;
  Tree(std::initializer_list<std::pair<const char*, const char*>> entries) {
    for (const auto& [path, text] : entries) {
      files.push_back({path, reinterpret_cast<const unsigned char*>(text), std::strlen(text)});
    }
  }
  base::EmbeddedFS fs() const { return base::EmbeddedFS(files.data(), files.size()); }
};

constexpr const char* kR2 = R"({"model":"R2","family":"canfd","displayName":"二","canfd":{"adapter":"x"}})";
constexpr const char* kR3 = R"({"model":"R3","family":"canfd","displayName":"三","canfd":{"adapter":"x"}})";
constexpr const char* kT2 = R"({"model":"T2","family":"canfd","displayName":"T","canfd":{"adapter":"x"}})";
constexpr const char* kR2Later = R"({"model":"R2","family":"canfd","displayName":"后来的二","canfd":{"adapter":"y"}})";
constexpr const char* kInvalid = R"({"model":"Z9","family":"can"})";

std::vector<std::string> names(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& d : r.All()) out.push_back(d->model);
  return out;
}

TEST(LoadFS, LoadsEveryJSONFileOfTheDirectory) {
  Tree t{{"descriptors/t2.json", kT2},          {"descriptors/r3.json", kR3},     {"descriptors/a.json", kR2},
         {"descriptors/README.md", "not json"}, {"descriptors/broken.JSON", "{"}, {"descriptors/broken.json.bak", "{"},
         {"descriptors/old/Z9.json", kInvalid}, {"other/X.json", kInvalid}};
  auto reg = LoadFS(t.fs(), "descriptors");
  ASSERT_OK(reg);
  EXPECT_EQ((*reg)->Size(), 3u);
  EXPECT_EQ(names(**reg), (std::vector<std::string>{"R2", "R3", "T2"}));
  auto r2 = (*reg)->Get("R2");
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->displayName, "二");
  EXPECT_EQ((*reg)->Get("r2"), nullptr);
  EXPECT_EQ((*reg)->Get("R"), nullptr);
  EXPECT_EQ((*reg)->Get(""), nullptr);
}

TEST(LoadFS, ALaterFileReplacesAnEarlierModel) {
  Tree t{{"d/a.json", kR2}, {"d/b.json", kR2Later}};
  auto reg = LoadFS(t.fs(), "d");
  ASSERT_OK(reg);
  EXPECT_EQ((*reg)->Size(), 1u);
  EXPECT_EQ((*reg)->Get("R2")->displayName, "后来的二");
}

TEST(LoadFS, Failures) {
  struct Case {
    const char* name;
    Tree tree;
    const char* dir;
    const char* want;
  } cases[] = {
      {"missing directory", Tree{{"d/a.json", kR2}}, "nope", "读取描述目录 \"nope\": open nope: file does not exist"},
      {"empty tree", Tree{}, ".", "描述目录 \".\" 未发现任何型号"},
      {"only other files", Tree{{"d/readme.txt", "x"}, {"d/A.JSON", kR2}, {"d/sub/b.json", kR2}}, "d",
       "描述目录 \"d\" 未发现任何型号"},
      {"bad JSON", Tree{{"d/a.json", kR2}, {"d/b.json", "{\"model\":"}}, "d", "解析 \"b.json\": json: parse error"},
      {"wrong type", Tree{{"d/a.json", R"({"model":1})"}}, "d",
       "解析 \"a.json\": json: cannot unmarshal number into model of type string"},
      {"invalid descriptor", Tree{{"d/a.json", kInvalid}}, "d", "校验 \"a.json\": Z9: family=can 必须提供 can 段"},
      {"a failure ends loading even before valid files", Tree{{"d/0.json", "{}"}, {"d/1.json", kR2}}, "d",
       "校验 \"0.json\": descriptor 缺少 model 字段"},
      {"names are quoted", Tree{{"d/\"q\".json", "{}"}}, "d", "校验 \"\\\"q\\\".json\": descriptor 缺少 model 字段"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = LoadFS(c.tree.fs(), c.dir);
    ASSERT_FALSE(reg.ok());
    std::string text = reg.error().Text();
    EXPECT_EQ(text.substr(0, std::strlen(c.want)), c.want) << text;
  }
}

TEST(LoadFS, WrapsTheCause) {
  Tree t{{"d/a.json", kInvalid}};
  auto reg = LoadFS(t.fs(), "d");
  ASSERT_FALSE(reg.ok());
  ASSERT_EQ(reg.error().Causes().size(), 1u);
  EXPECT_EQ(reg.error().Causes()[0].Text(), "Z9: family=can 必须提供 can 段");
}

TEST(Registry, ConcurrentReaders) {
  Tree t{{"d/a.json", kR2}, {"d/b.json", kR3}, {"d/c.json", kT2}};
  auto reg = LoadFS(t.fs(), "d");
  ASSERT_OK(reg);
  RegistryPtr r = *reg;
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        if (r->Get("R3") != nullptr && r->All().size() == 3) found.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(found.load(), 4000);
}

}  // namespace
}  // namespace model

#include "base/embedded_fs.h"

#include <gtest/gtest.h>

#include "base/paths.h"

#include "testutil/status.h"

namespace base {
namespace {

const unsigned char kA[] = "alpha";
const unsigned char kB[] = "beta";
const unsigned char kC[] = "gamma";
const EmbeddedFile kFiles[] = {
    {"dist/index.html", kA, 5},
    {"dist/assets/app.js", kB, 4},
    {"descriptors/R2.json", kC, 5},
    {"descriptors/readme.txt", kC, 5},
};

TEST(EmbeddedFS, ReadDirListsSortedEntriesWithDirectories) {
  EmbeddedFS fs(kFiles, 4);
  auto root = fs.ReadDir(".");
  ASSERT_OK(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].name, "descriptors");
  EXPECT_TRUE((*root)[0].isDir);
  auto dist = fs.ReadDir("dist");
  ASSERT_OK(dist);
  ASSERT_EQ(dist->size(), 2u);
  EXPECT_EQ((*dist)[0].name, "assets");
  EXPECT_TRUE((*dist)[0].isDir);
  EXPECT_EQ((*dist)[1].name, "index.html");
  EXPECT_FALSE((*dist)[1].isDir);
  EXPECT_FALSE(fs.ReadDir("missing").ok());
  EXPECT_FALSE(fs.ReadDir("dist/index.html").ok()) << "a file is not a directory";
}

TEST(EmbeddedFS, SubTreeAndReads) {
  EmbeddedFS fs(kFiles, 4);
  auto sub = fs.Sub("dist");
  ASSERT_OK(sub);
  EXPECT_EQ(sub->FileCount(), 2u);
  EXPECT_EQ(*sub->ReadFile("index.html"), "alpha");
  EXPECT_EQ(*sub->ReadFile("/assets/app.js"), "beta");
  EXPECT_TRUE(sub->IsDir("assets"));
  EXPECT_FALSE(sub->IsFile("assets"));
  auto missing = sub->ReadFile("nope.js");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open nope.js: file does not exist");
  EXPECT_FALSE(fs.Sub("dist/index.html").ok());
}

TEST(ValidPath, GoRules) {
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {
      {".", true},    {"a", true},   {"a/b.js", true},  {"..a/b..", true}, {"", false},
      {"/", false},   {"/a", false}, {"a/", false},     {"a//b", false},   {"./a", false},
      {"a/.", false}, {"..", false}, {"a/../b", false}, {"a/./b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPath(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace base

#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvix-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FilesTest, AtomicReplaceWritesContentAndMode) {
  std::string path = dir_ + "/state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "{\"a\":1}\n", 0600));
  ASSERT_FALSE(WriteFileAtomic(path, "{\"a\":2}\n", 0600));
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "{\"a\":2}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, AtomicReplaceIntoMissingDirectoryFails) {
  Error e = WriteFileAtomic(dir_ + "/missing/state.json", "x", 0644);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("no such file or directory"), std::string::npos) << e.Text();
}

TEST_F(FilesTest, ReadMissingFileNamesPath) {
  auto r = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + dir_ + "/nope: no such file or directory");
}

TEST_F(FilesTest, WriteFileInPlace) {
  std::string path = dir_ + "/g.json";
  ASSERT_FALSE(WriteFile(path, "first", 0644));
  ASSERT_FALSE(WriteFile(path, "2", 0644));
  EXPECT_EQ(*ReadFile(path), "2");
}

}  // namespace
}  // namespace base

#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil/private_mounts.h"

#include "testutil/status.h"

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
  ASSERT_OK(WriteFileAtomic(path, "{\"a\":1}\n", 0600));
  ASSERT_OK(WriteFileAtomic(path, "{\"a\":2}\n", 0600));
  auto got = ReadFile(path);
  ASSERT_OK(got);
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
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("no such file or directory"), std::string::npos) << e.Text();
}

TEST_F(FilesTest, ReadMissingFileNamesPath) {
  auto r = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + dir_ + "/nope: no such file or directory");
}

TEST_F(FilesTest, WriteFileInPlace) {
  std::string path = dir_ + "/g.json";
  ASSERT_OK(WriteFile(path, "first", 0644));
  ASSERT_OK(WriteFile(path, "2", 0644));
  EXPECT_EQ(*ReadFile(path), "2");
}

TEST_F(FilesTest, AtomicReplaceReportsTheFailedStepAndLeavesNoTemporaryFile) {
  // A directory in the way stops the rename; the target stays as it was.
  const std::string blocked = dir_ + "/blocked.json";
  fs::create_directories(blocked + "/inside");
  Error e = WriteFileAtomic(blocked, "new", 0644);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(AtomicWriteStep(e), WriteStep::kRename);
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
  // A wrapped error still tells its step.
  EXPECT_EQ(AtomicWriteStep(Wrap("saving", e)), WriteStep::kRename);

  Error missing = WriteFileAtomic(dir_ + "/missing/state.json", "x", 0644);
  EXPECT_EQ(AtomicWriteStep(missing), WriteStep::kCreate);
  Error nul = WriteFileAtomic(dir_ + std::string("/a\0b", 4), "x", 0644);
  EXPECT_EQ(AtomicWriteStep(nul), WriteStep::kCreate);
  EXPECT_NE(nul.Text().find("invalid argument"), std::string::npos) << nul.Text();

  EXPECT_EQ(AtomicWriteStep(Error()), std::nullopt);
  EXPECT_EQ(AtomicWriteStep(Error::New("other")), std::nullopt);

  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"blocked.json"});
}

// Whatever stops a save, the file keeps its old content, nothing is left
// behind and the caller hears of it; the file is never rewritten in place,
// not even where that would have worked. Read-only mounts stop even root.
TEST_F(FilesTest, AtomicReplaceRefusedKeepsTheOldFile) {
  struct Case {
    const char* label;
    std::function<std::string(const std::string& dir, const std::string& path)> block;
    WriteStep step;
    const char* reason;
  };
  const Case cases[] = {
      {"read-only directory",
       [](const std::string& dir, const std::string&) { return testutil::BindMount(dir, dir, true); },
       WriteStep::kCreate, "read-only file system"},
      {"read-only directory holding a writable file",
       [](const std::string& dir, const std::string& path) {
         std::string e = testutil::BindMount(dir, dir, true);
         return e.empty() ? testutil::BindMount(path, path, false) : e;
       },
       WriteStep::kCreate, "read-only file system"},
      {"a file mounted over the target",
       [](const std::string&, const std::string& path) { return testutil::BindMount(path, path, false); },
       WriteStep::kRename, "device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = dir_ + "/case";
    fs::remove_all(dir);
    fs::create_directory(dir);
    const std::string path = dir + "/state.json";
    ASSERT_OK(WriteFileAtomic(path, "old", 0600));
    auto failure = testutil::InPrivateMounts([&]() -> std::string {
      if (std::string e = c.block(dir, path); !e.empty()) return e;
      Error e = WriteFileAtomic(path, "new", 0600);
      if (e.ok()) return "the save succeeded";
      if (AtomicWriteStep(e) != c.step) return "wrong step: " + e.Text();
      if (e.Text().find(c.reason) == std::string::npos) return "wrong reason: " + e.Text();
      auto content = ReadFile(path);
      if (!content.ok() || *content != "old") return "the old content is gone";
      return "";
    });
    if (!failure) GTEST_SKIP() << "no private mount namespace for this test";
    EXPECT_EQ(*failure, "");
    // Nothing half-written stays behind, whatever the namespace saw.
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"state.json"});
    EXPECT_EQ(ReadFile(path).value_or("?"), "old");
  }
}

TEST_F(FilesTest, AtomicReplaceGivesTheFinalModeWhateverTheUmask) {
  const mode_t oldMask = ::umask(077);
  const std::string path = dir_ + "/shared.json";
  Error e = WriteFileAtomic(path, "x", 0644);
  ::umask(oldMask);
  ASSERT_OK(e);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FilesTest, AtomicReplaceWritesTheLongestFileName) {
  // The temporary name must not be longer than the target's.
  const std::string path = dir_ + "/" + std::string(255, 'n');
  ASSERT_OK(WriteFileAtomic(path, "long", 0644)) << "longest name";
  EXPECT_EQ(*ReadFile(path), "long");
  Error tooLong = WriteFileAtomic(path + "x", "long", 0644);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.Text().find("file name too long"), std::string::npos) << tooLong.Text();
}

TEST_F(FilesTest, MkdirAllCreatesParentsWithExactMode) {
  const mode_t oldMask = ::umask(077);
  Error e = MkdirAll(dir_ + "/a/b/c/", 0755);
  ::umask(oldMask);
  ASSERT_OK(e) << e.Text();
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  // Existing directories are accepted and keep their mode.
  ASSERT_EQ(::chmod((dir_ + "/a").c_str(), 0700), 0);
  EXPECT_OK(MkdirAll(dir_ + "/a/b", 0755));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_OK(WriteFile(dir_ + "/file", "x", 0644));
  struct Case {
    std::string dir, want;
  } cases[] = {
      {dir_ + "/file", "mkdir " + dir_ + "/file: not a directory"},
      {dir_ + "/file/sub", "mkdir " + dir_ + "/file: not a directory"},
      {dir_ + std::string("/x\0y", 4), "invalid argument"},
  };
  for (const auto& c : cases) {
    Error err = MkdirAll(c.dir, 0755);
    ASSERT_FALSE(err.ok()) << c.dir;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace base

#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"

#include "testutil/status.h"

namespace base {
namespace {

namespace fs = std::filesystem;

CommandOptions combined() {
  CommandOptions o;
  o.stdinMode = ChildInput::kNull;
  o.stdoutMode = ChildOutput::kCapture;
  o.stderrMode = ChildOutput::kCapture;
  return o;
}

TEST(RunCommand, CapturesBothStreamsInOrderAndTheStatus) {
  std::string out;
  Error err = RunCommand(nullptr, {"sh", "-c", "echo one; echo two >&2; echo three; exit 3"}, combined(), &out);
  EXPECT_EQ(err.Text(), "exit status 3");
  EXPECT_EQ(out, "one\ntwo\nthree\n");

  CommandOptions onlyOut = combined();
  onlyOut.stderrMode = ChildOutput::kDiscard;
  EXPECT_OK(RunCommand(nullptr, {"sh", "-c", "echo out; echo err >&2"}, onlyOut, &out));
  EXPECT_EQ(out, "out\n");
}

TEST(RunCommand, WritesTheInputThenEndOfFile) {
  CommandOptions o = combined();
  o.stdinMode = ChildInput::kText;
  o.input = "secret line\nsecond\n";
  std::string out;
  ASSERT_OK(RunCommand(nullptr, {"cat"}, o, &out));
  EXPECT_EQ(out, o.input);

  // More than a pipe holds, to a child that reads none of it: no SIGPIPE
  // takes this process down and the child's own status is reported.
  o.input.assign(1 << 20, 'x');
  EXPECT_EQ(RunCommand(nullptr, {"sh", "-c", "exit 5"}, o, &out).Text(), "exit status 5");

  // kNull: a reader sees end of file at once.
  o = combined();
  ASSERT_OK(RunCommand(nullptr, {"sh", "-c", "cat; echo done"}, o, &out));
  EXPECT_EQ(out, "done\n");
}

TEST(RunCommand, StartFailuresAndSignals) {
  EXPECT_EQ(RunCommand(nullptr, {"no-such-program-zx"}, combined()).Text(),
            "exec: \"no-such-program-zx\": executable file not found in $PATH");
  EXPECT_EQ(RunCommand(nullptr, {"sh", "-c", "kill -TERM $$"}, combined()).Text(), "signal: Terminated");
  EXPECT_EQ(RunCommand(nullptr, {}).Text(), "exec: no command");
  // An argument with a NUL byte is refused, not cut short.
  EXPECT_EQ(RunCommand(nullptr, {"echo", std::string("net\0other", 9)}, combined()).Text(),
            "fork/exec echo: Invalid argument");
}

TEST(RunCommand, AnEndingContextKillsAndReapsTheChild) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  std::string out;
  auto start = Clock::now();
  Error err = RunCommand(ctx, {"sh", "-c", "echo started; exec sleep 30"}, combined(), &out);
  auto took = Clock::now() - start;
  cancel();
  EXPECT_EQ(err.Text(), "signal: killed");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_EQ(out, "started\n");
  EXPECT_LT(took, std::chrono::seconds(5));

  // Already over: nothing starts.
  auto [done, stop] = WithCancel(Context::Background());
  stop();
  EXPECT_TRUE(Is(RunCommand(done, {"sh", "-c", "exit 0"}), ErrCanceled));
}

TEST(RunCommand, AGrandchildHoldingTheOutputIsWaitedForOnlyUntilTheContextEnds) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  std::string out;
  auto start = Clock::now();
  Error err = RunCommand(ctx, {"sh", "-c", "echo hi; sleep 3 & exit 0"}, combined(), &out);
  auto took = Clock::now() - start;
  cancel();
  // The command itself succeeded; only the wait for the output was cut.
  EXPECT_OK(err);
  EXPECT_EQ(out, "hi\n");
  EXPECT_LT(took, std::chrono::seconds(2));
}

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lookpath-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "cwd");
    writeProgram(dir_ / "bin" / "tool", 0755);
    writeProgram(dir_ / "bin" / "plain", 0644);
    writeProgram(dir_ / "cwd" / "tool2", 0755);
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    char buf[4096];
    oldCwd_ = ::getcwd(buf, sizeof buf);
    ASSERT_EQ(::chdir((dir_ / "cwd").c_str()), 0);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ASSERT_EQ(::chdir(oldCwd_.c_str()), 0);
    fs::remove_all(dir_);
  }
  static void writeProgram(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), mode);
  }

  fs::path dir_;
  std::string oldPath_;
  std::string oldCwd_;
};

TEST_F(LookPathTest, FindsExecutablesInAbsoluteDirectoriesOnly) {
  ::setenv("PATH", ("::.:relative:" + (dir_ / "bin").string()).c_str(), 1);
  auto tool = LookPath("tool");
  ASSERT_OK(tool);
  EXPECT_EQ(*tool, (dir_ / "bin" / "tool").string());
  // Not executable; and a program in the working directory is not taken
  // through an empty or "." entry.
  EXPECT_EQ(LookPath("plain").error().Text(), "exec: \"plain\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath("tool2").ok());
  EXPECT_OK(LookPath("./tool2"));
  EXPECT_FALSE(LookPath("").ok());
}

}  // namespace
}  // namespace base

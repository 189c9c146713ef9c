// ConfigureWiFi against a stand-in nmcli placed first on PATH. The stand-in
// records its arguments and standard input, then behaves as the variable
// FAKE_NMCLI_MODE says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "provisioning/session.h"
#include "testutil/status.h"

namespace provisioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFakeNmcli = R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/argv"
echo $$ > "$dir/pid"
case "$FAKE_NMCLI_MODE" in
  hang)
    echo "waiting for the network"
    exec sleep 30 ;;
esac
cat > "$dir/stdin"
case "$FAKE_NMCLI_MODE" in
  ok)
    echo "Device 'wlan0' successfully activated." ;;
  fail)
    printf '   \n'
    i=0
    while [ $i -lt 200 ]; do printf '错'; i=$((i+1)); done
    printf '\n' >&2
    exit 10 ;;
  silent)
    exit 4 ;;
esac
)";

class WiFiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wifi-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "nmcli") << kFakeNmcli;
    ::chmod((dir_ / "nmcli").c_str(), 0755);
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
    ::setenv("FAKE_NMCLI_MODE", "ok", 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_NMCLI_MODE");
    fs::remove_all(dir_);
  }

  std::string Read(const char* name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string oldPath_;
};

TEST_F(WiFiTest, ThePasswordGoesToStandardInputOnly) {
  const std::string password = "s3cret pass-word";
  base::Error err = ConfigureWiFi(base::Context::Background(), "Home Net", password);
  ASSERT_OK(err);
  EXPECT_EQ(Read("argv"), "--ask\n--wait\n45\ndevice\nwifi\nconnect\nHome Net\n");
  EXPECT_EQ(Read("stdin"), password + "\n");
  EXPECT_EQ(Read("argv").find("s3cret"), std::string::npos);
}

TEST_F(WiFiTest, AnOpenNetworkAsksNothing) {
  base::Error err = ConfigureWiFi(base::Context::Background(), "-cafe", "");
  ASSERT_OK(err);
  // The name is one argument, whatever it looks like.
  EXPECT_EQ(Read("argv"), "--wait\n45\ndevice\nwifi\nconnect\n-cafe\n");
  EXPECT_EQ(Read("stdin"), "");
}

TEST_F(WiFiTest, ANameWithANulByteIsRefusedNotCutShort) {
  base::Error err = ConfigureWiFi(base::Context::Background(), std::string("home\0guest", 10), "");
  EXPECT_EQ(err.Text(), "nmcli: fork/exec " + (dir_ / "nmcli").string() + ": Invalid argument");
  EXPECT_FALSE(fs::exists(dir_ / "argv"));  // nothing ran
}

TEST_F(WiFiTest, AFailureCarriesTheOutputCutTo160Characters) {
  ::setenv("FAKE_NMCLI_MODE", "fail", 1);
  base::Error err = ConfigureWiFi(base::Context::Background(), "Home", "pw");
  std::string want = "nmcli: ";
  for (int i = 0; i < 160; ++i) want += "错";
  EXPECT_EQ(err.Text(), want);

  // No output: the run error's text.
  ::setenv("FAKE_NMCLI_MODE", "silent", 1);
  EXPECT_EQ(ConfigureWiFi(base::Context::Background(), "Home", "").Text(), "nmcli: exit status 4");
}

TEST_F(WiFiTest, AnEndingContextKillsAHangingNmcli) {
  ::setenv("FAKE_NMCLI_MODE", "hang", 1);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  base::Error err = ConfigureWiFi(ctx, "Home", "pw");
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  EXPECT_EQ(err.Text(), "nmcli: waiting for the network");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_LT(took, 5s);
  // Killed and reaped: the pid is gone.
  pid_t pid = std::stoi(Read("pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(WiFiTest, WithoutNmcliOnThePath) {
  fs::create_directories(dir_ / "empty");
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_EQ(ConfigureWiFi(base::Context::Background(), "Home", "pw").Text(), "未安装 NetworkManager nmcli");
}

}  // namespace
}  // namespace provisioning

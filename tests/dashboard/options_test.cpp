#include "dashboard/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <map>

#include "base/error.h"

#include "testutil/status.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

Options TestDefaults() { return DefaultOptions(MapEnv({}), "ZelvixBot test-host"); }

void ExpectSameOptions(const Options& got, const Options& want) {
  EXPECT_EQ(got.addr, want.addr);
  EXPECT_EQ(got.data, want.data);
  EXPECT_EQ(got.slcan, want.slcan);
  EXPECT_EQ(got.minicanfdLib, want.minicanfdLib);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.advertise, want.advertise);
  EXPECT_EQ(got.allowedOrigins, want.allowedOrigins);
  EXPECT_EQ(got.tlsCert, want.tlsCert);
  EXPECT_EQ(got.tlsKey, want.tlsKey);
  EXPECT_EQ(got.cloudURL, want.cloudURL);
  EXPECT_EQ(got.cloudEnrollmentCode, want.cloudEnrollmentCode);
  EXPECT_EQ(got.bleProvisioning, want.bleProvisioning);
  EXPECT_EQ(got.bleWindow.count(), want.bleWindow.count());
  EXPECT_EQ(got.debug, want.debug);
  EXPECT_EQ(got.simulate, want.simulate);
  EXPECT_EQ(got.can, want.can);
  EXPECT_EQ(got.allowedHosts, want.allowedHosts);
}

TEST(DefaultOptionsTest, ValuesWithoutEnvironment) {
  Options o = DefaultOptions(MapEnv({}), "ZelvixBot box");
  EXPECT_EQ(o.addr, ":7081");
  EXPECT_EQ(o.data, "./data");
  EXPECT_EQ(o.slcan, "");
  EXPECT_EQ(o.minicanfdLib, "");
  EXPECT_EQ(o.name, "ZelvixBot box");
  EXPECT_TRUE(o.advertise);
  EXPECT_EQ(o.allowedOrigins, "capacitor://localhost,ionic://localhost,http://localhost,https://localhost");
  EXPECT_EQ(o.tlsCert, "");
  EXPECT_EQ(o.tlsKey, "");
  EXPECT_EQ(o.cloudURL, "");
  EXPECT_EQ(o.cloudEnrollmentCode, "");
  EXPECT_TRUE(o.bleProvisioning);
  EXPECT_EQ(o.bleWindow, 15min);
  EXPECT_FALSE(o.debug);
  EXPECT_EQ(o.simulate, "");
  EXPECT_EQ(o.can, "");
  EXPECT_EQ(o.allowedHosts, "");
}

TEST(DefaultOptionsTest, EnvironmentGivesDefaultsAndOptionsWin) {
  Options d = DefaultOptions(MapEnv({{"MINICANFD_LIBRARY_PATH", "/opt/lib/libcanbus.so"},
                                     {"ZELVIX_CLOUD_URL", "https://cloud.example"},
                                     {"ZELVIX_CLOUD_ENROLLMENT_CODE", "ABC-123"},
                                     {"ZELVIXBOT_CANFD_LIB", "/not/this/one.so"}}),
                             "n");
  EXPECT_EQ(d.minicanfdLib, "/opt/lib/libcanbus.so");
  EXPECT_EQ(d.cloudURL, "https://cloud.example");
  EXPECT_EQ(d.cloudEnrollmentCode, "ABC-123");

  // Nothing on the command line keeps the environment's values.
  auto kept = ParseCommandLine({"--debug"}, d);
  ASSERT_EQ(kept.kind, ParseOutcome::Kind::kOK);
  EXPECT_EQ(kept.options.cloudURL, "https://cloud.example");

  // An explicit option wins, also when it is empty.
  auto r = ParseCommandLine({"--minicanfd-lib=/usr/lib/other.so", "--cloud-url", "", "-cloud-enrollment-code=XYZ"}, d);
  ASSERT_EQ(r.kind, ParseOutcome::Kind::kOK) << r.diagnostics;
  EXPECT_EQ(r.options.minicanfdLib, "/usr/lib/other.so");
  EXPECT_EQ(r.options.cloudURL, "");
  EXPECT_EQ(r.options.cloudEnrollmentCode, "XYZ");
}

TEST(DefaultOptionsTest, ProcessEnvironmentIsReadWhenDefaultsAreBuilt) {
  ::setenv("ZELVIX_CLOUD_URL", "wss://from-env", 1);
  ::unsetenv("ZELVIX_CLOUD_ENROLLMENT_CODE");
  Options d = DefaultOptions(ProcessEnv(), "n");
  // Later changes to the environment do not reach defaults already built.
  ::setenv("ZELVIX_CLOUD_URL", "wss://changed", 1);
  ::unsetenv("ZELVIX_CLOUD_URL");
  EXPECT_EQ(d.cloudURL, "wss://from-env");
  EXPECT_EQ(d.cloudEnrollmentCode, "");
}

struct GoodCase {
  std::string label;
  std::vector<std::string> args;
  std::function<void(Options&)> expect;  // applied to the defaults
};

TEST(ParseCommandLineTest, AcceptedCommandLines) {
  const GoodCase cases[] = {
      {"nothing", {}, [](Options&) {}},
      {"value as next argument", {"--addr", "127.0.0.1:9000"}, [](Options& o) { o.addr = "127.0.0.1:9000"; }},
      {"one dash and equals", {"-addr=:1"}, [](Options& o) { o.addr = ":1"; }},
      {"empty value after equals", {"--addr="}, [](Options& o) { o.addr = ""; }},
      {"value containing equals", {"--name=a=b"}, [](Options& o) { o.name = "a=b"; }},
      {"value that looks like an option", {"--addr", "--debug"}, [](Options& o) { o.addr = "--debug"; }},
      {"last occurrence wins", {"--data=/a", "--data", "/b"}, [](Options& o) { o.data = "/b"; }},
      {"all text options",
       {"--data", "/srv/data", "--slcan=COM3,COM4", "--minicanfd-lib", "/l.so", "--name", "Hand Box",
        "--allowed-origins=https://x", "--tls-cert=c.pem", "--tls-key=k.pem", "--cloud-url", "u",
        "--cloud-enrollment-code", "c"},
       [](Options& o) {
         o.data = "/srv/data";
         o.slcan = "COM3,COM4";
         o.minicanfdLib = "/l.so";
         o.name = "Hand Box";
         o.allowedOrigins = "https://x";
         o.tlsCert = "c.pem";
         o.tlsKey = "k.pem";
         o.cloudURL = "u";
         o.cloudEnrollmentCode = "c";
       }},
      {"simulated hands", {"--simulate", "R2:left,T3:right"}, [](Options& o) { o.simulate = "R2:left,T3:right"; }},
      // Taken as written; the names are checked at start-up.
      {"named CAN interfaces", {"--can", " vcan0,,vcan1"}, [](Options& o) { o.can = " vcan0,,vcan1"; }},
      {"bare boolean", {"--debug"}, [](Options& o) { o.debug = true; }},
      {"booleans switched off",
       {"--advertise=false", "-ble-provisioning=0"},
       [](Options& o) {
         o.advertise = false;
         o.bleProvisioning = false;
       }},
      {"allowed hosts",
       {"--allowed-hosts", "hand.example.com,10.9.8.7"},
       [](Options& o) { o.allowedHosts = "hand.example.com,10.9.8.7"; }},
      {"duration minutes", {"--ble-window", "5m"}, [](Options& o) { o.bleWindow = 5min; }},
      {"duration seconds", {"--ble-window=90s"}, [](Options& o) { o.bleWindow = 90s; }},
      {"duration zero", {"--ble-window=0"}, [](Options& o) { o.bleWindow = 0s; }},
      {"duration compound", {"-ble-window", "1h30m"}, [](Options& o) { o.bleWindow = 90min; }},
      {"double dash at the end", {"--debug", "--"}, [](Options& o) { o.debug = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Options want = TestDefaults();
    c.expect(want);
    auto r = ParseCommandLine(c.args, TestDefaults());
    ASSERT_EQ(r.kind, ParseOutcome::Kind::kOK) << r.diagnostics;
    EXPECT_EQ(r.ExitStatus(), 0);
    EXPECT_EQ(r.diagnostics, "");
    ExpectSameOptions(r.options, want);
  }
}

TEST(ParseCommandLineTest, BooleanSpellings) {
  const std::pair<std::string, bool> spellings[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, want] : spellings) {
    SCOPED_TRACE(text);
    Options d = TestDefaults();
    d.debug = !want;
    d.advertise = !want;
    auto r = ParseCommandLine({"--debug=" + text, "-advertise=" + text}, d);
    ASSERT_EQ(r.kind, ParseOutcome::Kind::kOK) << r.diagnostics;
    EXPECT_EQ(r.options.debug, want);
    EXPECT_EQ(r.options.advertise, want);
  }
}

TEST(ParseCommandLineTest, MalformedCommandLines) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--debug", "--Addr", ":1"}, "flag provided but not defined: -Addr"},
      {{"--addr"}, "flag needs an argument: -addr"},
      {{"--debug", "-ble-window"}, "flag needs an argument: -ble-window"},
      {{"--debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"--advertise="}, "invalid boolean value \"\" for -advertise: parse error"},
      {{"--ble-window", "15"}, "invalid value \"15\" for flag -ble-window: parse error"},
      {{"--ble-window=abc"}, "invalid value \"abc\" for flag -ble-window: parse error"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // Leftovers are refused: a boolean never takes the next argument, so
      // "--advertise false" would otherwise drop every option behind it.
      {{"--advertise", "false", "--addr", "127.0.0.1:7999"}, "unexpected argument: false"},
      {{"--debug", "--", "--addr=:3"}, "unexpected argument: --addr=:3"},
      {{"serve", "--debug"}, "unexpected argument: serve"},
      {{"-", "--debug"}, "unexpected argument: -"},
  };
  const Options defaults = TestDefaults();
  for (const auto& [args, complaint] : cases) {
    SCOPED_TRACE(complaint);
    auto r = ParseCommandLine(args, defaults);
    EXPECT_EQ(r.kind, ParseOutcome::Kind::kError);
    EXPECT_EQ(r.ExitStatus(), 2);
    EXPECT_EQ(r.diagnostics, complaint + "\n" + Usage(defaults));
  }
}

TEST(ParseCommandLineTest, HelpRequests) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--help"}, {"-help"}, {"--h=1"}, {"--addr", ":1", "--help", "--bogus"},
  };
  const Options defaults = TestDefaults();
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " ... (" + std::to_string(args.size()) + " args)");
    auto r = ParseCommandLine(args, defaults);
    EXPECT_EQ(r.kind, ParseOutcome::Kind::kHelp);
    EXPECT_EQ(r.ExitStatus(), 0);
    EXPECT_EQ(r.diagnostics, Usage(defaults));
  }
}

TEST(UsageTest, ListsEveryOptionSortedWithHelpAndDefaults) {
  Options d = DefaultOptions(MapEnv({{"ZELVIX_CLOUD_URL", "https://c"}}), "ZelvixBot \"quoted\" 机器");
  std::string u = Usage(d);
  EXPECT_THAT(u, StartsWith("Usage of dashboard:\n"));

  const std::string entries[] = {
      "  -addr string\n    \tHTTP 监听地址 (default \":7081\")\n",
      "  -advertise\n    \t通过 mDNS 广播控制服务 (default true)\n",
      "  -allowed-hosts string\n    \t额外允许的访问主机名（Host 头），逗号分隔；IP 地址、localhost、.local "
      "名称和本机主机名总是允许\n",
      "  -allowed-origins string\n    \t允许跨域访问的 App Origin，逗号分隔 (default "
      "\"capacitor://localhost,ionic://localhost,http://localhost,https://localhost\")\n",
      "  -ble-provisioning\n    \t启动 BlueZ BLE 无屏配网服务（Linux） (default true)\n",
      "  -ble-window duration\n    \t每次启动开放 BLE 配网的时长，0 表示持续开放 (default 15m0s)\n",
      "  -can string\n    \t按名称打开的 SocketCAN 网口，逗号分隔（例如 can0,vcan0）；指定后不再自动发现 USB CAN "
      "适配器\n",
      "  -cloud-enrollment-code string\n    \t一次性云端设备接入码（成功后不再需要）\n",
      "  -cloud-url string\n    \t云服务地址（配置后控制器主动建立出站连接） (default \"https://c\")\n",
      "  -data string\n    \t运行时数据目录(手势库等) (default \"./data\")\n",
      "  -debug\n    \t开启 debug 日志\n",
      "  -minicanfd-lib string\n    \tMiniCANFD 动态库路径（Linux libcanbus.so / Windows HCanbus.dll）\n",
      "  -name string\n    \t局域网发现显示的控制服务名称 (default \"ZelvixBot \\\"quoted\\\" 机器\")\n",
      "  -simulate string\n    \t启动模拟灵巧手，无需硬件即可体验（例如 R2:left,T8:right）\n",
      "  -slcan string\n    \tWindows SLCAN-FD 串口，多个端口用逗号分隔\n",
      "  -tls-cert string\n    \tHTTPS 证书路径（必须同时提供 --tls-key）\n",
      "  -tls-key string\n    \tHTTPS 私钥路径（必须同时提供 --tls-cert）\n",
  };
  std::string want = "Usage of dashboard:\n";
  for (const auto& e : entries) want += e;
  EXPECT_EQ(u, want);

  // Defaults that differ from the type's zero value are shown; the others not.
  d.debug = true;
  d.bleWindow = 0s;
  d.addr = "";
  std::string changed = Usage(d);
  EXPECT_THAT(changed, HasSubstr("  -debug\n    \t开启 debug 日志 (default true)\n"));
  EXPECT_THAT(changed, HasSubstr("  -ble-window duration\n    \t每次启动开放 BLE 配网的时长，0 表示持续开放\n"));
  EXPECT_THAT(changed, HasSubstr("  -addr string\n    \tHTTP 监听地址\n"));
}

TEST(DefaultServiceNameTest, FromHostName) {
  struct Case {
    std::string label;
    base::Result<std::string> host;
    std::string want;
  };
  const Case cases[] = {
      {"lookup fails", base::Error::New("gethostname: operation not permitted"), "ZelvixBot Controller"},
      {"empty", std::string(""), "ZelvixBot Controller"},
      {"blank", std::string(" \t\n"), "ZelvixBot Controller"},
      {"plain", std::string("hand-lab-01"), "ZelvixBot hand-lab-01"},
      {"kept untrimmed", std::string(" lab "), "ZelvixBot  lab "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(defaultServiceName([&] { return c.host; }), c.want);
  }
}

TEST(DefaultServiceNameTest, UsesTheSystemHostName) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  std::string host(buf);
  auto lookup = OSHostname()();
  ASSERT_OK(lookup);
  EXPECT_EQ(*lookup, host);
  if (host.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
    EXPECT_EQ(defaultServiceName(), "ZelvixBot Controller");
  } else {
    EXPECT_EQ(defaultServiceName(), "ZelvixBot " + host);
  }
}

TEST(SplitListTest, SplitsAtEveryCommaWithoutTrimming) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" a , ,b,", {" a ", " ", "b", ""}},
      {"capacitor://localhost,http://localhost", {"capacitor://localhost", "http://localhost"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SplitList(text), want);
  }
}

}  // namespace
}  // namespace dashboard

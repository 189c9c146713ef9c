// Manual overrides: normalisation, validation messages, the override file
// (atomic replacement, round trip, malformed input) and their effect on the
// device's driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/files.h"
#include "device/device.h"
#include "device/device_testutil.h"
#include "testutil/status.h"

namespace device {
namespace {

using namespace devicetest;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/device-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(".tmp-", 0) == 0) out.push_back(n);
  }
  return out;
}

TEST(Normalize, ModelAndSide) {
  struct Case {
    Configuration in;
    Configuration want;
  } cases[] = {
      {{" R2 ", "Left "}, {"R2", "left"}},
      {{"T8", " RIGHT"}, {"T8", "right"}},
      {{"T8", "l"}, {"T8", "unknown"}},
      {{"", ""}, {"", "unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.model + "/" + c.in.side);
    EXPECT_EQ(NormalizeConfiguration(c.in), c.want);
  }
  EXPECT_EQ(configurationKey(" pci-0000:00:14.0-usb-0:1:1.0 ", "can0"), "idpath:pci-0000:00:14.0-usb-0:1:1.0");
  EXPECT_EQ(configurationKey("", " can0 "), "iface:can0");
  EXPECT_EQ(configurationKey("  ", "can0"), "iface:can0");
}

TEST(OverrideFile, PersistAndLoadRoundTrip) {
  TempDir dir;
  const std::string path = (dir.path() / "data/sub/device-overrides.json").string();
  std::map<std::string, Configuration> cfgs = {
      {"iface:can1", {"T8", "left"}},
      {"idpath:pci-0000:00:14.0-usb-0:1:1.0", {"R2", "right"}},
  };
  ASSERT_OK(persistConfigurations(path, cfgs));
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"devices\": {\n"
            "    \"idpath:pci-0000:00:14.0-usb-0:1:1.0\": {\n"
            "      \"model\": \"R2\",\n"
            "      \"side\": \"right\"\n"
            "    },\n"
            "    \"iface:can1\": {\n"
            "      \"model\": \"T8\",\n"
            "      \"side\": \"left\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir.path() / "data/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(leftovers(dir.path() / "data/sub").empty());

  auto loaded = loadConfigurations(path);
  ASSERT_OK(loaded);
  EXPECT_EQ(*loaded, cfgs);

  // Replacing with an empty map keeps the shape.
  ASSERT_OK(persistConfigurations(path, {}));
  EXPECT_EQ(slurp(path), "{\n  \"version\": 1,\n  \"devices\": {}\n}\n");
  EXPECT_OK(persistConfigurations("", cfgs));  // no path: nothing written
}

// One override read from JSON: errors come back as values, never thrown.
TEST(OverrideJSON, Decode) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    Configuration want;
    const char* err;
  } cases[] = {
      {"members", R"({"model":"R2","side":"left"})", true, {"R2", "left"}, ""},
      {"keys in any case, unknown skipped", R"({"Model":"T3","SIDE":" Right ","x":[1]})", true, {"T3", " Right "}, ""},
      {"null members are empty", R"({"model":null,"side":null})", true, {}, ""},
      {"null", "null", true, {}, ""},
      {"not an object", "[]", false, {}, "设备配置必须是对象"},
      {"model of the wrong type", R"({"model":7})", false, {}, "model 必须是字符串"},
      {"side of the wrong type", R"({"model":"R2","side":{}})", false, {}, "side 必须是字符串"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Configuration> r = ConfigurationFromJSON(nlohmann::json::parse(c.text));
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(OverrideFile, LoadVariants) {
  TempDir dir;
  const fs::path p = dir.path() / "o.json";
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::map<std::string, Configuration> want;
    const char* errPrefix;
  } cases[] = {
      {"case-insensitive keys",
       R"({"VERSION":1,"Devices":{"iface:can0":{"MODEL":"R2","Side":"left"}}})",
       true,
       {{"iface:can0", {"R2", "left"}}},
       ""},
      {"null devices", R"({"version":1,"devices":null})", true, {}, ""},
      {"no devices", R"({"version":7})", true, {}, ""},
      {"unknown members ignored",
       R"({"devices":{"iface:a":{"model":"T2","x":1}},"extra":true})",
       true,
       {{"iface:a", {"T2", ""}}},
       ""},
      {"truncated", R"({"version":1,"devices":{)", false, {}, "解析设备配置: "},
      {"devices of the wrong type", R"({"devices":[]})", false, {}, "解析设备配置: "},
      {"side of the wrong type", R"({"devices":{"iface:a":{"side":1}}})", false, {}, "解析设备配置: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(p) << c.text;
    auto r = loadConfigurations(p.string());
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().Text().rfind(c.errPrefix, 0), 0u) << r.error().Text();
    }
  }
  auto missing = loadConfigurations((dir.path() / "absent.json").string());
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
  auto unreadable = loadConfigurations(dir.path().string());  // a directory
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Text().rfind("读取设备配置: ", 0), 0u) << unreadable.error().Text();
}

TEST(OverrideFile, MalformedFileAtStartIsLoggedAndIgnored) {
  TempDir dir;
  const fs::path p = dir.path() / "device-overrides.json";
  std::ofstream(p) << "not json";
  LogLines log;
  ClassicSim hand("R2", "right");
  auto mgr = NewManager(Registry(), log.Logger(),
                        {.configurationPath = p.string(), .discover = Fixed({hand.Adapter("can0")})});
  EXPECT_EQ(log.Matching({"level=WARN", "msg=加载设备人工配置失败", "path=" + p.string(), "解析设备配置"}).size(), 1u);
  EXPECT_TRUE(mgr->Configurations().empty());
  ASSERT_OK(mgr->Initialize(nullptr));
  // The next change rewrites the file whole.
  ASSERT_OK(mgr->Configure("can0", {"R2", "left"}));
  auto loaded = loadConfigurations(p.string());
  ASSERT_OK(loaded);
  EXPECT_EQ(*loaded, (std::map<std::string, Configuration>{{"iface:can0", {"R2", "left"}}}));
}

class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "device-overrides.json").string();
    adapters_ = {classic_.Adapter("can0", "pci-0000:00:14.0-usb-0:1:1.0"), fd_.Adapter("can1")};
    mgr_ = NewManager(Registry(), log_.Logger(), {.configurationPath = path_, .discover = Fixed(adapters_)});
    ASSERT_OK(mgr_->Initialize(nullptr));
  }
  void TearDown() override { mgr_->Close(); }

  const Device& Get(const std::string& iface) {
    list_ = mgr_->List();
    const Device* d = FindDevice(list_, iface);
    EXPECT_NE(d, nullptr);
    static Device none;
    return d ? *d : none;
  }

  TempDir dir_;
  std::string path_;
  LogLines log_;
  ClassicSim classic_{"R2", "right"};
  FDSim fd_{std::make_shared<sim::fd::T6Hand>("left")};
  std::vector<TransportAdapter> adapters_;
  ManagerPtr mgr_;
  std::vector<Device> list_;
};

TEST_F(ConfigureTest, ValidationMessages) {
  struct Case {
    const char* iface;
    Configuration c;
    const char* want;
  } cases[] = {
      {"can0", {"  ", "left"}, "型号不能为空"},
      {"can0", {"R2", "up"}, "左右手必须是 left 或 right"},
      {"can0", {"R9", "left"}, "型号不存在: R9"},
      {"can0", {"R7", "left"}, "型号 R7 属于 CANFD，不能用于 CAN 接口"},
      {"can1", {"R2", "left"}, "型号 R2 属于 CAN，不能用于 CANFD 接口"},
      {"can1", {"R7", "left"}, "R7 需要先自动识别有效 NodeID"},
      {"can9", {"R2", "left"}, "设备不存在: can9"},
  };
  const auto before = mgr_->List();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error v = mgr_->ValidateConfiguration(c.iface, c.c);
    EXPECT_EQ(v.Text(), c.want);
    base::Error err = mgr_->Configure(c.iface, c.c);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(base::Is(err, ErrDeviceNotFound), std::string(c.iface) == "can9");
  }
  EXPECT_EQ(mgr_->List(), before);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_OK(mgr_->ValidateConfiguration("can0", {" T2", "Left "}));
  EXPECT_TRUE(base::Is(mgr_->ResetConfiguration("can9"), ErrDeviceNotFound));
  EXPECT_EQ(mgr_->ResetConfiguration("can9").Text(), "设备不存在: can9");
}

TEST_F(ConfigureTest, ConfigureResetAndReload) {
  auto detectedDriver = mgr_->Driver("can0");
  ASSERT_TRUE(detectedDriver);
  ASSERT_OK(mgr_->Configure("can0", {" R2", "Left "}));
  const Device& d = Get("can0");
  EXPECT_EQ(d.model, "R2");
  EXPECT_EQ(d.side, "left");
  EXPECT_EQ(d.detectedModel, "R2");
  EXPECT_EQ(d.detectedSide, "right");
  ASSERT_TRUE(d.override.has_value());
  EXPECT_EQ(*d.override, (Configuration{"R2", "left"}));
  EXPECT_TRUE(d.online);
  auto configured = mgr_->Driver("can0");
  EXPECT_NE(configured, detectedDriver);
  EXPECT_EQ(mgr_->AcquireDriver("can0").Side(), "left");
  auto loaded = loadConfigurations(path_);
  ASSERT_OK(loaded);
  EXPECT_EQ(*loaded, (std::map<std::string, Configuration>{{"idpath:pci-0000:00:14.0-usb-0:1:1.0", {"R2", "left"}}}));

  // The override follows the device through a rescan and into a new manager.
  ASSERT_OK(mgr_->Rescan(nullptr));
  EXPECT_EQ(Get("can0").side, "left");
  EXPECT_EQ(Get("can0").detectedSide, "right");
  mgr_->Close();
  mgr_ = NewManager(Registry(), nullptr, {.configurationPath = path_, .discover = Fixed(adapters_)});
  ASSERT_OK(mgr_->Initialize(nullptr));
  EXPECT_EQ(Get("can0").side, "left");
  ASSERT_TRUE(Get("can0").override.has_value());

  // Reset: back to what probing found; the file no longer holds the key.
  ASSERT_OK(mgr_->ResetConfiguration("can0"));
  EXPECT_EQ(Get("can0").side, "right");
  EXPECT_FALSE(Get("can0").override.has_value());
  EXPECT_TRUE(Get("can0").online);
  EXPECT_EQ(slurp(path_), "{\n  \"version\": 1,\n  \"devices\": {}\n}\n");
}

TEST_F(ConfigureTest, ConfigureWaitsForLease) {
  Lease lease = mgr_->AcquireDriver("can0");
  ASSERT_TRUE(lease);
  auto done = std::async(std::launch::async, [&] { return mgr_->Configure("can0", {"R2", "left"}); });
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  lease.Release();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_OK(done.get());
}

// A failed write leaves driver, model, side, override and file unchanged.
TEST_F(ConfigureTest, FailedWriteChangesNothing) {
  ASSERT_OK(mgr_->Configure("can0", {"R2", "left"}));
  const std::string fileBefore = slurp(path_);
  const auto driverBefore = mgr_->Driver("can0");
  const auto listBefore = mgr_->List();
  const auto mapBefore = mgr_->Configurations();

  std::string wantPrefix;
  if (::geteuid() != 0) {
    // An unwritable data directory: the temporary file cannot be created.
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    wantPrefix = "创建设备配置临时文件: ";
  } else {
    // Root ignores permissions; a directory where the file should be stops
    // the rename instead.
    fs::remove(path_);
    fs::create_directory(path_);
    fs::create_directory(fs::path(path_) / "x");
    wantPrefix = "替换设备配置: ";
  }
  base::Error err = mgr_->Configure("can0", {"R2", "right"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind(wantPrefix, 0), 0u) << err.Text();
  EXPECT_EQ(mgr_->Driver("can0"), driverBefore);
  EXPECT_EQ(mgr_->List(), listBefore);
  EXPECT_EQ(mgr_->Configurations(), mapBefore);
  base::Error reset = mgr_->ResetConfiguration("can0");
  EXPECT_EQ(reset.Text().rfind(wantPrefix, 0), 0u) << reset.Text();
  EXPECT_EQ(mgr_->List(), listBefore);
  fs::permissions(dir_.path(), fs::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_EQ(slurp(path_), fileBefore);
  }
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

// An override that no longer validates on a later probe is reported and the
// detected state stays; the override stays in the file.
TEST(OverrideFile, StaleOverrideKeepsDetectedState) {
  TempDir dir;
  const std::string path = (dir.path() / "device-overrides.json").string();
  ASSERT_OK(persistConfigurations(path, {{"iface:can0", {"R7", "left"}}}));
  LogLines log;
  ClassicSim hand("T4", "right");
  auto mgr =
      NewManager(Registry(), log.Logger(), {.configurationPath = path, .discover = Fixed({hand.Adapter("can0")})});
  ASSERT_OK(mgr->Initialize(nullptr));
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].model, "T4");
  EXPECT_EQ(list[0].side, "right");
  EXPECT_TRUE(list[0].online);
  EXPECT_EQ(log.Matching({"level=WARN", "msg=应用设备人工配置失败，保留自动识别结果", "iface=can0", "model=R7"}).size(),
            1u);
  EXPECT_EQ(mgr->Configurations().size(), 1u);
}

}  // namespace
}  // namespace device

// Adapter discovery against a fake sysfs tree, with fake `ip` and `udevadm`
// programs first on PATH that record their arguments.
#include "caninit/caninit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

#include "testutil/status.h"

namespace caninit {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& s, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
  if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CanInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/caninit-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = dir_ / "sys";
    bin_ = dir_ / "bin";
    fs::create_directories(root_ / "class/net");
    fs::create_directories(root_ / "bus/usb/drivers/gs_usb");
    fs::create_directories(root_ / "bus/usb/drivers/peak_usb");
    fs::create_directories(root_ / "bus/platform/drivers/vcan");
    // ip: logs its arguments; fails with status 3 when they contain $FAKE_IP_FAIL.
    writeFile(bin_ / "ip",
              "#!/bin/sh\n"
              "echo \"$*\" >> \"$FAKE_LOG_DIR/ip.log\"\n"
              "if [ -n \"$FAKE_IP_FAIL\" ]; then case \"$*\" in *\"$FAKE_IP_FAIL\"*) exit 3;; esac; fi\n"
              "exit 0\n",
              true);
    // udevadm: logs its arguments and prints udev.props of the device
    // directory given after -p; fails when there is none.
    writeFile(bin_ / "udevadm",
              "#!/bin/sh\n"
              "echo \"$*\" >> \"$FAKE_LOG_DIR/udevadm.log\"\n"
              "[ \"$1 $2 $3 $4\" = \"info -q property -p\" ] || exit 2\n"
              "[ -f \"$5/udev.props\" ] || exit 1\n"
              "cat \"$5/udev.props\"\n",
              true);
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
    setenv("FAKE_LOG_DIR", dir_.c_str(), 1);
    unsetenv("FAKE_IP_FAIL");
    sys_.SysfsRoot = root_.string();
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("FAKE_IP_FAIL");
    fs::remove_all(dir_);
  }

  // A USB CAN interface: the USB device with its attributes, an interface
  // directory bound to driver, and the net device linked from class/net.
  void AddUSB(const std::string& ifname, const std::string& driver, const std::string& vendor,
              const std::string& product, const std::string& productName, const std::string& udevProps = "") {
    fs::path usbDev = root_ / "devices/pci0000:00/usb1" / ("1-" + ifname);
    fs::path intf = usbDev / ("1-" + ifname + ":1.0");
    fs::create_directories(intf / "net" / ifname);
    writeFile(usbDev / "idVendor", vendor + "\n");
    writeFile(usbDev / "idProduct", product + "\n");
    if (!productName.empty()) writeFile(usbDev / "product", "  " + productName + "\n");
    writeFile(usbDev / "manufacturer", "Maker\n");
    if (!driver.empty()) fs::create_directory_symlink(root_ / "bus/usb/drivers" / driver, intf / "driver");
    fs::create_directory_symlink(intf, intf / "net" / ifname / "device");
    fs::create_directory_symlink(intf / "net" / ifname, root_ / "class/net" / ifname);
    if (!udevProps.empty()) writeFile(intf / "udev.props", udevProps);
  }
  // A virtual interface: a platform device without USB parent.
  void AddVirtual(const std::string& ifname, bool withDevice) {
    fs::path net = root_ / "devices/virtual/net" / ifname;
    fs::create_directories(net);
    if (withDevice) {
      fs::path dev = root_ / "devices/platform/vcan0";
      fs::create_directories(dev);
      fs::create_directory_symlink(root_ / "bus/platform/drivers/vcan", dev / "driver");
      fs::create_directory_symlink(dev, net / "device");
    }
    fs::create_directory_symlink(net, root_ / "class/net" / ifname);
  }
  std::vector<std::string> Log(const char* tool) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_ / (std::string(tool) + ".log")));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  fs::path dir_, root_, bin_;
  std::string oldPath_;
  System sys_;
};

TEST(Classify, Rules) {
  struct Case {
    const char* driver;
    Properties props;
    const char* want;
  } cases[] = {
      {"gs_usb", {}, "CANFD"},
      {"peak_usb", {{"ID_VENDOR_ID", "0C72"}, {"ID_MODEL_ID", "0012"}}, "CANFD"},
      {"peak_usb", {{"ID_VENDOR_ID", "0c72"}, {"ID_MODEL_ID", "0013"}}, "CAN"},
      {"peak_usb", {{"ID_VENDOR_ID", "1234"}, {"ID_MODEL_ID", "0012"}}, "CAN"},
      {"peak_usb", {}, "CAN"},
      {"", {{"ID_MODEL", "USB2CANfd"}}, "CANFD"},
      {"mcp251x", {{"ID_USB_MODEL_FROM_DATABASE", "some Fd thing"}}, "CANFD"},
      {"vcan", {}, ""},
      {"", {{"ID_MODEL", "plain"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyProtocol(c.driver, c.props), c.want) << c.driver;
}

TEST(Commands, Sequences) {
  auto can = initCAN("can7");
  ASSERT_EQ(can.size(), 4u);
  EXPECT_EQ(can[1], (std::vector<std::string>{"ip", "link", "set", "can7", "type", "can", "bitrate", "1000000"}));
  auto fd = initCANFD("can7");
  EXPECT_EQ(fd[1], (std::vector<std::string>{"ip", "link", "set", "can7", "type", "can", "bitrate", "1000000",
                                             "dbitrate", "5000000", "fd", "on"}));
  EXPECT_EQ(fd[0], can[0]);
  EXPECT_EQ(fd[2], (std::vector<std::string>{"ip", "link", "set", "can7", "txqueuelen", "1000"}));
  EXPECT_EQ(fd[3], (std::vector<std::string>{"ip", "link", "set", "can7", "up"}));
}

TEST_F(CanInitTest, NothingToFind) {
  auto r = AutoInit(sys_);
  ASSERT_OK(r);
  EXPECT_TRUE(r->CAN.empty());
  EXPECT_TRUE(r->CANFD.empty());
  EXPECT_TRUE(Log("ip").empty());
  System missing;
  missing.SysfsRoot = (dir_ / "nope").string();
  EXPECT_OK(Scan(missing));
}

TEST_F(CanInitTest, DiscoveryAndClassification) {
  AddUSB("can0", "gs_usb", "1d50", "606f", "candleLight",
         "ID_PATH=pci-0000:00:14.0-usb-0:1:1.0\nID_MODEL=ignored\nnoequals\n");
  AddUSB("can1", "peak_usb", "0C72", "0012", "PCAN-USB FD");
  AddUSB("can2", "peak_usb", "0c72", "000c", "PCAN-USB", "ID_PATH=pci-0000:00:14.0-usb-0:2:1.0\n");
  AddUSB("can3", "", "16d0", "117e", "CANable2 fd");
  AddVirtual("can4", true);
  AddVirtual("can5", false);
  // The USB attributes replace udev's: udev claims FD, sysfs knows better.
  AddUSB("can6", "mystery", "1234", "5678", "Plain CAN", "ID_MODEL=FD claimed by udev\n");

  auto r = Scan(sys_);
  ASSERT_OK(r);
  std::vector<Adapter> wantFD = {{"can0", "gs_usb", "CANFD", "pci-0000:00:14.0-usb-0:1:1.0"},
                                 {"can1", "peak_usb", "CANFD", ""},
                                 {"can3", "", "CANFD", ""}};
  std::vector<Adapter> wantCAN = {{"can2", "peak_usb", "CAN", "pci-0000:00:14.0-usb-0:2:1.0"}};
  EXPECT_EQ(r->CANFD, wantFD);
  EXPECT_EQ(r->CAN, wantCAN);
  EXPECT_TRUE(Log("ip").empty());  // discovery touches nothing
  auto udev = Log("udevadm");
  ASSERT_FALSE(udev.empty());
  EXPECT_EQ(udev[0].rfind("info -q property -p " + root_.string() + "/devices/", 0), 0u) << udev[0];
}

TEST_F(CanInitTest, AutoInitRunsFDAdaptersFirst) {
  AddUSB("can0", "peak_usb", "0c72", "000c", "PCAN-USB");
  AddUSB("can1", "gs_usb", "1d50", "606f", "candleLight");
  auto r = AutoInit(sys_);
  ASSERT_OK(r);
  EXPECT_EQ(Log("ip"), (std::vector<std::string>{
                           "link set can1 down",
                           "link set can1 type can bitrate 1000000 dbitrate 5000000 fd on",
                           "link set can1 txqueuelen 1000",
                           "link set can1 up",
                           "link set can0 down",
                           "link set can0 type can bitrate 1000000",
                           "link set can0 txqueuelen 1000",
                           "link set can0 up",
                       }));
}

TEST_F(CanInitTest, AutoInitStopsAtTheFirstFailure) {
  AddUSB("can0", "gs_usb", "1d50", "606f", "a");
  AddUSB("can1", "gs_usb", "1d50", "606f", "b");
  setenv("FAKE_IP_FAIL", "can0 type", 1);
  auto r = AutoInit(sys_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "init CANFD can0 failed: ip link set can0 type can bitrate 1000000 dbitrate 5000000 fd on failed: exit "
            "status 3");
  EXPECT_EQ(Log("ip"), (std::vector<std::string>{"link set can0 down",
                                                 "link set can0 type can bitrate 1000000 dbitrate 5000000 fd on"}));
  // A classic adapter's failure names its own step.
  unsetenv("FAKE_IP_FAIL");
  fs::remove(dir_ / "ip.log");
  AddUSB("can2", "peak_usb", "0c72", "0001", "c");
  setenv("FAKE_IP_FAIL", "can2 up", 1);
  r = AutoInit(sys_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "init CAN can2 failed: ip link set can2 up failed: exit status 3");
}

TEST_F(CanInitTest, InjectedRunner) {
  AddUSB("can0", "gs_usb", "1d50", "606f", "a");
  std::vector<std::string> ran;
  auto cause = base::Error::New("no permission");
  sys_.Run = [&](const std::vector<std::string>& argv) -> base::Error {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ran.push_back(line);
    return ran.size() == 1 ? cause : base::Error();
  };
  auto r = AutoInit(sys_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), cause));
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_TRUE(Log("ip").empty());
}

TEST_F(CanInitTest, Down) {
  EXPECT_EQ(Down("", sys_).Text(), "SocketCAN 接口名为空");
  ASSERT_OK(Down("can9", sys_));
  EXPECT_EQ(Log("ip"), (std::vector<std::string>{"link set can9 down"}));
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_EQ(Down("can9", sys_).Text(),
            "ip link set can9 down failed: exec: \"ip\": executable file not found in $PATH");
}

TEST_F(CanInitTest, UdevadmFailureOnlyThinsInformation) {
  AddUSB("can0", "gs_usb", "1d50", "606f", "a");
  fs::remove(bin_ / "udevadm");
  auto r = Scan(sys_);
  ASSERT_OK(r);
  ASSERT_EQ(r->CANFD.size(), 1u);
  EXPECT_EQ(r->CANFD[0].IDPath, "");
}

TEST(InterfaceNames, Parsing) {
  struct Good {
    const char* text;
    std::vector<std::string> want;
  } good[] = {
      {"", {}},
      {"   ", {}},
      {"vcan0,vcan1", {"vcan0", "vcan1"}},
      // Blanks around names, empty pieces and repeats are dropped; the order stays.
      {" can1 , ,can0,can1,", {"can1", "can0"}},
      // Interface names are case-sensitive.
      {"CAN0,can0", {"CAN0", "can0"}},
      {"a_very-long.na", {"a_very-long.na"}},
      {"fifteen_chars_x", {"fifteen_chars_x"}},
  };
  for (const auto& c : good) {
    auto r = ParseInterfaceNames(c.text);
    ASSERT_OK(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {",", "\",\" 中没有接口名"},
      {" , ,", "\" , ,\" 中没有接口名"},
      {"can0,../net", "接口名 \"../net\" 含有不允许的字符（空白、控制字符、/ 或 :）"},
      {"..", "接口名 \"..\" 无效"},
      {"can 0", "接口名 \"can 0\" 含有不允许的字符（空白、控制字符、/ 或 :）"},
      {"can0:1", "接口名 \"can0:1\" 含有不允许的字符（空白、控制字符、/ 或 :）"},
      {"can\t0", "接口名 \"can\\t0\" 含有不允许的字符（空白、控制字符、/ 或 :）"},
      {"-can0", "接口名 \"-can0\" 不能以 - 开头"},
      {"sixteen_chars_xx", "接口名 \"sixteen_chars_xx\" 超过 15 个字符"},
  };
  for (const auto& c : bad) {
    auto r = ParseInterfaceNames(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Named interfaces: a fake sysfs entry with the attributes the kernel gives
// every network interface.
class NamedTest : public CanInitTest {
 protected:
  struct Net {
    std::string name;
    int mtu = 16;
    bool up = false;
    int type = 280;
    std::string driver{};  // empty: virtual (no device behind it)
    std::string idPath{};  // what udev says about the device
  };
  void Add(const Net& n) {
    fs::path net;
    if (n.driver.empty()) {
      net = root_ / "devices/virtual/net" / n.name;
    } else {
      // A controller on SPI, like a CAN HAT: no USB anywhere.
      fs::path dev = root_ / "devices/platform/soc/3f204000.spi/spi_master/spi0" / ("spi0." + n.name);
      net = dev / "net" / n.name;
      fs::create_directories(root_ / "bus/spi/drivers" / n.driver);
      fs::create_directories(net);
      fs::create_directory_symlink(root_ / "bus/spi/drivers" / n.driver, dev / "driver");
      fs::create_directory_symlink(dev, net / "device");
      if (!n.idPath.empty()) writeFile(dev / "udev.props", "ID_PATH=" + n.idPath + "\n");
    }
    writeFile(net / "mtu", std::to_string(n.mtu) + "\n");
    writeFile(net / "type", std::to_string(n.type) + "\n");
    writeFile(net / "flags", n.up ? "0x40081\n" : "0x80\n");
    fs::create_directory_symlink(net, root_ / "class/net" / n.name);
  }
};

TEST_F(NamedTest, SetUpByKindAndState) {
  Add({"vcan0", 16, true});
  Add({"vcan1", 72, false});
  Add({"can0", 16, false, 280, "mcp251x", "platform-3f204000.spi-cs-0"});
  Add({"can1", 72, true, 280, "mcp251xfd", ""});
  struct Case {
    const char* name;
    Adapter want;
    bool broughtUp;
    std::vector<std::string> ip;
  } cases[] = {
      // Up already: the user's own set-up, nothing is run.
      {"vcan0", {"vcan0", "", "CAN", ""}, false, {}},
      {"can1", {"can1", "mcp251xfd", "CANFD", ""}, false, {}},
      // A down vcan has no bit rates: it is only brought up.
      {"vcan1", {"vcan1", "", "CANFD", ""}, true, {"link set vcan1 up"}},
      // A down controller is set up like a discovered adapter of its MTU.
      {"can0",
       {"can0", "mcp251x", "CAN", "platform-3f204000.spi-cs-0"},
       true,
       {"link set can0 down", "link set can0 type can bitrate 1000000", "link set can0 txqueuelen 1000",
        "link set can0 up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "ip.log");
    auto r = SetUpNamed(c.name, sys_);
    ASSERT_OK(r);
    EXPECT_EQ(r->adapter, c.want);
    EXPECT_EQ(r->broughtUp, c.broughtUp);
    EXPECT_EQ(Log("ip"), c.ip);
  }
  // udev is asked only about real devices.
  for (const auto& line : Log("udevadm")) EXPECT_EQ(line.find("virtual"), std::string::npos) << line;

  // A down CAN FD controller gets the CAN FD sequence.
  Add({"can2", 72, false, 280, "m_can", ""});
  fs::remove(dir_ / "ip.log");
  ASSERT_OK(SetUpNamed("can2", sys_));
  auto ip = Log("ip");
  ASSERT_EQ(ip.size(), 4u);
  EXPECT_EQ(ip[1], "link set can2 type can bitrate 1000000 dbitrate 5000000 fd on");
}

TEST_F(NamedTest, Refusals) {
  Add({"eth0", 1500, true, 1});
  Add({"vcan3", 32, true});
  Add({"can0", 16, false, 280, "mcp251x", ""});
  Add({"can1", 72, false, 280, "m_can", ""});
  setenv("FAKE_IP_FAIL", "type can", 1);
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"can9", "SocketCAN 接口 \"can9\" 不存在"},
      {"eth0", "接口 \"eth0\" 不是 CAN 接口（硬件类型 1）"},
      {"vcan3", "接口 \"vcan3\" 的 MTU 为 32，应为 16（CAN）或 72（CAN FD）"},
      {"../class", "接口名 \"../class\" 含有不允许的字符（空白、控制字符、/ 或 :）"},
      {"", "接口名为空"},
      {"can0", "init CAN can0 failed: ip link set can0 type can bitrate 1000000 failed: exit status 3"},
      {"can1",
       "init CANFD can1 failed: ip link set can1 type can bitrate 1000000 dbitrate 5000000 fd on failed: exit status "
       "3"},
  };
  for (const auto& c : cases) {
    auto r = SetUpNamed(c.name, sys_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Only the two set-ups that got as far as `ip` ran anything.
  EXPECT_EQ(Log("ip"), (std::vector<std::string>{"link set can0 down", "link set can0 type can bitrate 1000000",
                                                 "link set can1 down",
                                                 "link set can1 type can bitrate 1000000 dbitrate 5000000 fd on"}));
}

TEST(CommandOutput, CapturesStdoutAndStatus) {
  auto out = commandOutput({"sh", "-c", "echo hello; echo err >&2"});
  ASSERT_OK(out);
  EXPECT_EQ(*out, "hello\n");
  auto fail = commandOutput({"sh", "-c", "exit 4"});
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().Text(), "exit status 4");
  EXPECT_EQ(runCommand({"sh", "-c", "exit 0"}).Text(), "");
}

class LocateTest : public CanInitTest {
 protected:
  void SetUp() override {
    CanInitTest::SetUp();
    unsetenv("MINICANFD_LIBRARY_PATH");
    unsetenv("ZELVIXBOT_CANFD_LIB");
    char buf[4096];
    oldCwd_ = getcwd(buf, sizeof buf);
    fs::create_directories(dir_ / "work");
    ASSERT_EQ(chdir((dir_ / "work").c_str()), 0);
  }
  void TearDown() override {
    unsetenv("MINICANFD_LIBRARY_PATH");
    unsetenv("ZELVIXBOT_CANFD_LIB");
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    CanInitTest::TearDown();
  }
  std::string oldCwd_;
};

TEST_F(LocateTest, Candidates) {
  if (fs::exists("/usr/local/lib/libcanbus.so") || fs::exists("/usr/lib/libcanbus.so")) {
    GTEST_SKIP() << "a system-wide libcanbus.so is installed";
  }
  auto none = LocateMiniCANFDLibrary("");
  EXPECT_FALSE(none.Found);
  EXPECT_OK(none.Err);
  EXPECT_EQ(none.Path, "");
  EXPECT_EQ(none.Arch, "amd64");

  writeFile(dir_ / "work/libcanbus.so", "x");
  auto cwd = LocateMiniCANFDLibrary("");
  EXPECT_TRUE(cwd.Found);
  EXPECT_EQ(cwd.Path, (dir_ / "work/libcanbus.so").string());

  writeFile(dir_ / "vendor/lib.so", "x");
  setenv("ZELVIXBOT_CANFD_LIB", (dir_ / "vendor/lib.so").c_str(), 1);
  EXPECT_EQ(LocateMiniCANFDLibrary("").Path, (dir_ / "vendor/lib.so").string());
  setenv("MINICANFD_LIBRARY_PATH", "../vendor/./lib.so", 1);  // relative to the working directory
  auto env = LocateMiniCANFDLibrary("");
  EXPECT_TRUE(env.Found);
  EXPECT_EQ(env.Path, (dir_ / "vendor/lib.so").string());

  // A given path wins and is not replaced by the others when missing.
  auto missing = LocateMiniCANFDLibrary("/nonexistent/libx.so");
  EXPECT_FALSE(missing.Found);
  EXPECT_EQ(missing.Path, "/nonexistent/libx.so");
  EXPECT_EQ(missing.Err.Text(), "MiniCANFD library \"/nonexistent/libx.so\" not found");
  auto dirGiven = LocateMiniCANFDLibrary(dir_.string());
  EXPECT_FALSE(dirGiven.Found);
  EXPECT_FALSE(dirGiven.Err.ok());
}

}  // namespace
}  // namespace caninit

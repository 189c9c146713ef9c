// Discovery: SocketCAN adapters from a fake sysfs tree with fake `ip` and
// `udevadm` first on PATH, opened through the socketpair stand-in for the
// kernel and identified by a hand answering on the test's end; MiniCANFD
// adapters through a stand-in vendor access; the library path search.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "canio/raw/sys.h"
#include "device/device.h"
#include "device/device_testutil.h"
#include "sim/fake_socketcan.h"
#include "testutil/status.h"

namespace device {
namespace {

using namespace devicetest;
namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& s, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
  if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> readLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A fake machine: sysfs tree, `ip` and `udevadm` on PATH recording their
// arguments.
class FakeMachine {
 public:
  FakeMachine() {
    char tmpl[] = "/tmp/device-disc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_ = dir_ / "sys";
    fs::create_directories(root_ / "class/net");
    fs::create_directories(root_ / "bus/usb/drivers/gs_usb");
    fs::create_directories(root_ / "bus/usb/drivers/peak_usb");
    const fs::path bin = dir_ / "bin";
    writeFile(bin / "ip",
              "#!/bin/sh\n"
              "echo \"$*\" >> \"$FAKE_LOG_DIR/ip.log\"\n"
              "if [ -n \"$FAKE_IP_FAIL\" ]; then case \"$*\" in *\"$FAKE_IP_FAIL\"*) exit 3;; esac; fi\n"
              "exit 0\n",
              true);
    writeFile(bin / "udevadm",
              "#!/bin/sh\n"
              "echo \"$*\" >> \"$FAKE_LOG_DIR/udevadm.log\"\n"
              "[ -f \"$5/udev.props\" ] || exit 1\n"
              "cat \"$5/udev.props\"\n",
              true);
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + oldPath_).c_str(), 1);
    setenv("FAKE_LOG_DIR", dir_.c_str(), 1);
    unsetenv("FAKE_IP_FAIL");
    unsetenv("MINICANFD_LIBRARY_PATH");
    unsetenv("ZELVIXBOT_CANFD_LIB");
    sys.SysfsRoot = root_.string();
  }
  ~FakeMachine() {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("FAKE_IP_FAIL");
    fs::remove_all(dir_);
  }

  void AddUSB(const std::string& ifname, const std::string& driver, const std::string& idPath) {
    fs::path usbDev = root_ / "devices/pci0000:00/usb1" / ("1-" + ifname);
    fs::path intf = usbDev / ("1-" + ifname + ":1.0");
    fs::create_directories(intf / "net" / ifname);
    writeFile(usbDev / "idVendor", "1d50\n");
    writeFile(usbDev / "idProduct", "606f\n");
    writeFile(usbDev / "product", "candleLight\n");
    fs::create_directory_symlink(root_ / "bus/usb/drivers" / driver, intf / "driver");
    fs::create_directory_symlink(intf, intf / "net" / ifname / "device");
    fs::create_directory_symlink(intf / "net" / ifname, root_ / "class/net" / ifname);
    writeFile(intf / "udev.props", "ID_PATH=" + idPath + "\nID_BUS=usb\n");
  }
  // An interface as the kernel lists it, for naming with --can: a vcan
  // (no device behind it) or a controller on SPI.
  void AddNamed(const std::string& ifname, int mtu, bool up, const std::string& spiDriver = "") {
    fs::path net = root_ / "devices/virtual/net" / ifname;
    if (!spiDriver.empty()) {
      fs::path dev = root_ / "devices/platform/soc/spi0" / ("spi0." + ifname);
      net = dev / "net" / ifname;
      fs::create_directories(net);
      fs::create_directories(root_ / "bus/spi/drivers" / spiDriver);
      fs::create_directory_symlink(root_ / "bus/spi/drivers" / spiDriver, dev / "driver");
      fs::create_directory_symlink(dev, net / "device");
      writeFile(dev / "udev.props", "ID_PATH=platform-spi0." + ifname + "\n");
    }
    writeFile(net / "mtu", std::to_string(mtu) + "\n");
    writeFile(net / "type", "280\n");
    writeFile(net / "flags", up ? "0x40081\n" : "0x80\n");
    fs::create_directory_symlink(net, root_ / "class/net" / ifname);
  }
  std::vector<std::string> IPLog() const { return readLines(dir_ / "ip.log"); }
  void ClearIPLog() const { fs::remove(dir_ / "ip.log"); }

  caninit::System sys;

 private:
  fs::path dir_, root_;
  std::string oldPath_;
};

StageReporter Recorder(std::vector<std::string>* stages) {
  return [stages](const std::string& s) { stages->push_back(s); };
}

TEST(Discovery, SocketCANAdaptersFromSysfs) {
  FakeMachine m;
  m.AddUSB("can0", "gs_usb", "pci-0000:00:14.0-usb-0:1:1.0");    // CAN FD
  m.AddUSB("can1", "peak_usb", "pci-0000:00:14.0-usb-0:2:1.0");  // classic
  auto mgr = NewManager(Registry(), nullptr, {.system = m.sys});
  std::vector<std::string> stages;
  Discovery d = mgr->discoverTransportAdapters(nullptr, {}, "", Recorder(&stages));
  EXPECT_OK(d.err) << d.err.Text();
  ASSERT_EQ(d.adapters.size(), 2u);
  // Classic adapters first, then CAN FD.
  EXPECT_EQ(d.adapters[0].iface, "can1");
  EXPECT_EQ(d.adapters[0].protocol, "CAN");
  EXPECT_EQ(d.adapters[0].idPath, "pci-0000:00:14.0-usb-0:2:1.0");
  EXPECT_EQ(d.adapters[0].backend, "socketcan");
  EXPECT_EQ(d.adapters[1].iface, "can0");
  EXPECT_EQ(d.adapters[1].protocol, "CANFD");
  EXPECT_EQ(d.adapters[1].idPath, "pci-0000:00:14.0-usb-0:1:1.0");
  EXPECT_EQ(stages,
            (std::vector<std::string>{"初始化 Linux SocketCAN 网口", "未找到 MiniCANFD 厂家动态库，跳过 USB 扫描"}));
  auto ip = m.IPLog();
  ASSERT_EQ(ip.size(), 8u);
  EXPECT_EQ(ip[1], "link set can0 type can bitrate 1000000 dbitrate 5000000 fd on");
  EXPECT_EQ(ip[5], "link set can1 type can bitrate 1000000");
}

// Bringing the interfaces up fails: plain discovery still gives the
// adapters, and the failure travels beside them.
TEST(Discovery, AutoInitFailureFallsBackToScan) {
  FakeMachine m;
  m.AddUSB("can0", "gs_usb", "p0");
  setenv("FAKE_IP_FAIL", "dbitrate", 1);
  auto mgr = NewManager(Registry(), nullptr, {.system = m.sys});
  std::vector<std::string> stages;
  Discovery d = mgr->discoverTransportAdapters(nullptr, {}, "", Recorder(&stages));
  ASSERT_EQ(d.adapters.size(), 1u);
  EXPECT_EQ(d.adapters[0].iface, "can0");
  ASSERT_FALSE(d.err.ok());
  EXPECT_EQ(d.err.Text().rfind("init CANFD can0 failed: ip link set can0 type can", 0), 0u) << d.err.Text();
}

// A hand on the test's end of the socketpair: answers the C0 query on 0x28
// with a device string split into two segments.
class SocketHand {
 public:
  SocketHand(int peer, uint32_t id, std::string text) : peer_(peer), id_(id), text_(std::move(text)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SocketHand() {
    stop_ = true;
    thread_.join();
  }
  int Queries() const { return queries_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      auto rec = sim::FakeCANSys::RecvRecord(peer_);
      if (rec.size() != sizeof(can_frame)) continue;
      can_frame f{};
      std::memcpy(&f, rec.data(), sizeof f);
      if (f.can_id != id_ || f.len != 1 || f.data[0] != 0xC0) continue;
      ++queries_;
      for (size_t seg = 0, off = 0; off < text_.size(); ++seg, off += 6) {
        can_frame r{};
        r.can_id = id_;
        std::string part = text_.substr(off, 6);
        r.len = static_cast<uint8_t>(2 + part.size());
        r.data[0] = 0xC0;
        r.data[1] = static_cast<uint8_t>(seg);
        std::memcpy(r.data + 2, part.data(), part.size());
        sim::FakeCANSys::SendRecord(peer_, &r, sizeof r);
      }
    }
  }
  int peer_;
  uint32_t id_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// From sysfs to an identified hand: the classic interface opens through
// the SocketCAN stand-in, the hand answers on its end; reconnecting takes
// the interface down with `ip` and brings it up again.
TEST(Discovery, SocketCANEndToEnd) {
  FakeMachine m;
  m.AddUSB("can1", "peak_usb", "pci-0000:00:14.0-usb-0:2:1.0");
  auto fake = std::make_shared<sim::FakeCANSys>();
  int peer = fake->AddInterface("can1");
  ASSERT_GE(peer, 0);
  canio::raw::SetSys(fake);
  {
    SocketHand hand(peer, 0x28, "R2-L-SN0201");
    SinkLog canlog;
    auto mgr = NewManager(Registry(), nullptr, {.system = m.sys});
    mgr->SetLogSink(canlog.Sink());
    ASSERT_OK(mgr->Initialize(nullptr));
    auto list = mgr->List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].iface, "can1");
    EXPECT_EQ(list[0].idPath, "pci-0000:00:14.0-usb-0:2:1.0");
    EXPECT_EQ(list[0].backend, "socketcan");
    EXPECT_EQ(list[0].protocol, "CAN");
    EXPECT_EQ(list[0].model, "R2");
    EXPECT_EQ(list[0].side, "left");
    EXPECT_TRUE(list[0].online);
    EXPECT_EQ(hand.Queries(), 1);
    bool sawAnswer = false;
    for (const auto& e : canlog.Entries()) sawAnswer = sawAnswer || (e.Dir == "RX" && e.ID == 0x28);
    EXPECT_TRUE(sawAnswer);

    ASSERT_OK(mgr->Reinitialize(nullptr));
    auto ip = m.IPLog();
    ASSERT_GE(ip.size(), 9u);
    EXPECT_EQ(ip[4], "link set can1 down");  // Down, then AutoInit again
    EXPECT_EQ(mgr->List().size(), 1u);
    EXPECT_EQ(hand.Queries(), 2);
    mgr->Close();
    EXPECT_EQ(fake->OpenSockets(), 0);
  }
  canio::raw::SetSys(nullptr);
}

// Interfaces named by the user replace USB discovery: a vcan the user
// brought up is used as it is, a CAN HAT controller that is down is set up,
// a name that does not exist is listed offline and named in the error.
TEST(Discovery, NamedInterfaces) {
  FakeMachine m;
  m.AddUSB("can1", "gs_usb", "usb-port");  // not named: left alone
  m.AddNamed("vcan0", 16, true);
  m.AddNamed("can0", 16, false, "mcp251x");
  auto fake = std::make_shared<sim::FakeCANSys>();
  int vcanPeer = fake->AddInterface("vcan0");
  int hatPeer = fake->AddInterface("can0");
  ASSERT_GE(vcanPeer, 0);
  ASSERT_GE(hatPeer, 0);
  canio::raw::SetSys(fake);
  {
    SocketHand left(vcanPeer, 0x28, "R2-L-SN0201");
    SocketHand right(hatPeer, 0x27, "R2-R-SN0202");
    auto mgr = NewManager(Registry(), nullptr,
                          {.socketCANInterfaces = {" vcan0", "nosuch0", "", "can0", "vcan0"}, .system = m.sys});
    std::vector<std::string> stages;
    Discovery d = mgr->discoverTransportAdapters(nullptr, {}, "", Recorder(&stages));
    EXPECT_OK(d.err) << d.err.Text();  // a missing name fails when it is opened
    ASSERT_EQ(d.adapters.size(), 3u);
    EXPECT_EQ(d.adapters[0].iface, "vcan0");
    EXPECT_EQ(d.adapters[1].iface, "nosuch0");
    EXPECT_EQ(d.adapters[2].iface, "can0");
    EXPECT_EQ(d.adapters[2].idPath, "platform-spi0.can0");
    m.ClearIPLog();

    base::Error err = mgr->Initialize(nullptr);
    EXPECT_EQ(err.Text(), "打开 nosuch0 (socketcan): SocketCAN 接口 \"nosuch0\" 不存在");
    // Only the HAT controller, which was down, was set up; can1 not at all.
    EXPECT_EQ(m.IPLog(), (std::vector<std::string>{"link set can0 down", "link set can0 type can bitrate 1000000",
                                                   "link set can0 txqueuelen 1000", "link set can0 up"}));
    auto list = mgr->List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].iface, "can0");
    EXPECT_EQ(list[0].idPath, "platform-spi0.can0");
    EXPECT_EQ(list[0].backend, "socketcan");
    EXPECT_EQ(list[0].protocol, "CAN");
    EXPECT_EQ(list[0].model, "R2");
    EXPECT_EQ(list[0].side, "right");
    EXPECT_TRUE(list[0].online);
    EXPECT_EQ(list[1].iface, "nosuch0");
    EXPECT_EQ(list[1].backend, "socketcan");
    EXPECT_EQ(list[1].model, "");
    EXPECT_FALSE(list[1].online);
    EXPECT_EQ(list[2].iface, "vcan0");
    EXPECT_EQ(list[2].idPath, "");
    EXPECT_EQ(list[2].model, "R2");
    EXPECT_EQ(list[2].side, "left");
    EXPECT_TRUE(list[2].online);
    // The failed device has nothing to operate or configure.
    EXPECT_FALSE(mgr->AcquireDriver("nosuch0"));
    EXPECT_FALSE(mgr->Configure("nosuch0", {"R2", "left"}).ok());
    EXPECT_TRUE(mgr->Rescan(nullptr).Text().empty());

    // Reconnecting resets only the link the controller set up itself.
    m.ClearIPLog();
    err = mgr->Reinitialize(nullptr);
    EXPECT_EQ(err.Text(), "打开 nosuch0 (socketcan): SocketCAN 接口 \"nosuch0\" 不存在");
    auto ip = m.IPLog();
    ASSERT_FALSE(ip.empty());
    EXPECT_EQ(ip[0], "link set can0 down");
    for (const auto& line : ip) {
      EXPECT_EQ(line.find("vcan0"), std::string::npos) << line;
      EXPECT_EQ(line.find("nosuch0"), std::string::npos) << line;
    }
    EXPECT_EQ(mgr->List().size(), 3u);
    EXPECT_EQ(left.Queries(), 3);  // initialise, rescan, reconnect
    mgr->Close();
    EXPECT_EQ(fake->OpenSockets(), 0);
  }
  canio::raw::SetSys(nullptr);
}

// A stand-in for the vendor library access.
struct FakeMiniCANFD {
  std::vector<MiniCANFDAdapterInfo> adapters;
  base::Error lookupErr;
  std::vector<std::shared_ptr<FDSim>> hands;  // by adapter index
  std::atomic<int> concurrent{0};
  std::atomic<int> maxConcurrent{0};
  std::vector<std::string> libraries;

  MiniCANFDAccess Access() {
    MiniCANFDAccess a;
    a.lookup = [this](const std::string& path) -> base::Result<std::vector<MiniCANFDAdapterInfo>> {
      libraries.push_back(path);
      if (!lookupErr.ok()) return lookupErr;
      return adapters;
    };
    a.open = [this](int index, const std::string&) -> base::Result<canio::BusPtr> {
      int now = ++concurrent;
      int seen = maxConcurrent.load();
      while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(50ms);
      --concurrent;
      if (index >= static_cast<int>(hands.size()) || !hands[index]) return base::Error::New("no adapter");
      auto opened = hands[index]->Adapter("x").open();
      if (!opened.ok()) return opened.error();
      return opened->bus;
    };
    return a;
  }
};

TEST(MiniCANFD, DiscoveryNamesSortingAndStages) {
  FakeMiniCANFD fake;
  fake.adapters = {{2, " SN-A "}, {10, ""}};
  auto mgr = NewManager(Registry(), nullptr, {.miniCANFD = fake.Access()});
  std::vector<std::string> stages;
  Discovery d = mgr->discoverMiniCANFDAdapters("/opt/vendor/libcanbus.so", Recorder(&stages));
  EXPECT_OK(d.err);
  ASSERT_EQ(d.adapters.size(), 2u);
  EXPECT_EQ(d.adapters[0].iface, "minicanfd10");
  EXPECT_EQ(d.adapters[0].idPath, "minicanfd/device-10");
  EXPECT_EQ(d.adapters[1].iface, "minicanfd2");
  EXPECT_EQ(d.adapters[1].idPath, "minicanfd/SN-A");
  for (const auto& a : d.adapters) {
    EXPECT_EQ(a.backend, "minicanfd");
    EXPECT_EQ(a.protocol, "CANFD");
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"MiniCANFD 扫描/读取适配器信息，动态库：/opt/vendor/libcanbus.so",
                                              "MiniCANFD 扫描完成，发现 2 个适配器"}));
  EXPECT_EQ(fake.libraries, (std::vector<std::string>{"/opt/vendor/libcanbus.so"}));

  // No adapters: the empty-enumeration hint.
  fake.adapters.clear();
  stages.clear();
  d = mgr->discoverMiniCANFDAdapters("/opt/vendor/libcanbus.so", Recorder(&stages));
  EXPECT_OK(d.err);
  EXPECT_TRUE(d.adapters.empty());
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[1], "MiniCANFD 扫描完成，发现 0 个适配器");
  EXPECT_EQ(stages[2], "MiniCANFD USB 枚举为空：请检查 USB 驱动、线缆及厂家工具是否能扫描设备；此阶段尚未查询手的型号");

  // A failing lookup.
  fake.lookupErr = base::Error::New("MiniCANFD CAN_ScanDevice failed with status -1");
  d = mgr->discoverMiniCANFDAdapters("/opt/vendor/libcanbus.so", Recorder(&stages));
  EXPECT_EQ(d.err.Text(),
            "发现 MiniCANFD 适配器（动态库 /opt/vendor/libcanbus.so）: MiniCANFD CAN_ScanDevice failed with status -1");
  EXPECT_TRUE(base::Is(d.err, fake.lookupErr));
}

// MiniCANFD adapters are opened one at a time and identified like any bus.
TEST(MiniCANFD, OpenedOneAtATimeAndIdentified) {
  FakeMachine m;  // no SocketCAN interfaces
  FakeMiniCANFD fake;
  fake.adapters = {{0, "SN0"}, {1, "SN1"}, {2, ""}};
  fake.hands = {std::make_shared<FDSim>(std::make_shared<sim::fd::T8Hand>("left")),
                std::make_shared<FDSim>(std::make_shared<sim::fd::T8Hand>("right")), nullptr};
  auto mgr = NewManager(Registry(), nullptr,
                        {.miniCANFDLibrary = "/opt/vendor/libcanbus.so", .system = m.sys, .miniCANFD = fake.Access()});
  base::Error err = mgr->Initialize(nullptr);
  EXPECT_EQ(err.Text(), "打开 minicanfd2 (minicanfd): no adapter");
  EXPECT_EQ(fake.maxConcurrent.load(), 1);
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].iface, "minicanfd0");
  EXPECT_EQ(list[0].idPath, "minicanfd/SN0");
  EXPECT_EQ(list[0].model, "T8");
  EXPECT_EQ(list[0].side, "left");
  EXPECT_EQ(list[1].side, "right");
  EXPECT_TRUE(list[1].online);
}

TEST(MiniCANFD, LibraryPathSearch) {
  unsetenv("MINICANFD_LIBRARY_PATH");
  unsetenv("ZELVIXBOT_CANFD_LIB");
  EXPECT_EQ(resolveMiniCANFDLibraryPath("  /given/lib.so "), "/given/lib.so");
  setenv("ZELVIXBOT_CANFD_LIB", " /b/libcanbus.so ", 1);
  EXPECT_EQ(resolveMiniCANFDLibraryPath(""), "/b/libcanbus.so");
  setenv("MINICANFD_LIBRARY_PATH", "/a/libcanbus.so", 1);
  EXPECT_EQ(resolveMiniCANFDLibraryPath(" "), "/a/libcanbus.so");
  setenv("MINICANFD_LIBRARY_PATH", "   ", 1);
  EXPECT_EQ(resolveMiniCANFDLibraryPath(""), "/b/libcanbus.so");
  unsetenv("MINICANFD_LIBRARY_PATH");
  unsetenv("ZELVIXBOT_CANFD_LIB");

  // The working directory's libcanbus/ and backend/libcanbus/; a directory
  // of that name does not count.
  char tmpl[] = "/tmp/device-lib-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  EXPECT_EQ(resolveMiniCANFDLibraryPath(""), "");
  fs::create_directories(dir / "libcanbus/libcanbus.so");
  writeFile(dir / "backend/libcanbus/libcanbus.so", "");
  EXPECT_EQ(resolveMiniCANFDLibraryPath(""), (dir / "backend/libcanbus/libcanbus.so").string());
  fs::remove(dir / "libcanbus/libcanbus.so");
  writeFile(dir / "libcanbus/libcanbus.so", "");
  EXPECT_EQ(resolveMiniCANFDLibraryPath(""), (dir / "libcanbus/libcanbus.so").string());
  ASSERT_EQ(::chdir(old), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace device

#ifdef VENDOR_FULL
namespace device {
namespace {

// The manager's own MiniCANFD access through the in-tree stand-in vendor
// library: listing, opening with the vendor's records and identifying the
// simulated hands on its adapters.
TEST(MiniCANFD, StandInVendorLibraryEndToEnd) {
  void* lib = ::dlopen(VENDOR_FULL, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto reset = reinterpret_cast<void (*)()>(::dlsym(lib, "VendorSim_Reset"));
  auto attach = reinterpret_cast<int (*)(uint32_t, uint32_t, const char*, const char*, int)>(
      ::dlsym(lib, "VendorSim_AttachHand"));
  auto isOpen = reinterpret_cast<int (*)(uint32_t, uint32_t)>(::dlsym(lib, "VendorSim_IsOpen"));
  ASSERT_TRUE(reset && attach && isOpen);
  reset();  // two adapters
  ASSERT_EQ(attach(0, 0, "R7", "left", 3), 0);
  ASSERT_EQ(attach(1, 0, "T6", "right", 0), 0);

  FakeMachine m;  // no SocketCAN interfaces
  SinkLog canlog;
  auto mgr = NewManager(Registry(), nullptr, {.miniCANFDLibrary = VENDOR_FULL, .system = m.sys});
  mgr->SetLogSink(canlog.Sink());
  ASSERT_OK(mgr->Initialize(nullptr));
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].iface, "minicanfd0");
  EXPECT_EQ(list[0].idPath, "minicanfd/MCF1000");
  EXPECT_EQ(list[0].backend, "minicanfd");
  EXPECT_EQ(list[0].model, "R7");
  EXPECT_EQ(list[0].side, "left");
  EXPECT_EQ(list[0].nodeId, 3);
  EXPECT_TRUE(list[0].online);
  EXPECT_EQ(list[1].iface, "minicanfd1");
  EXPECT_EQ(list[1].model, "T6");
  EXPECT_EQ(list[1].side, "right");
  {
    auto lease = mgr->AcquireDriver("minicanfd0");
    ASSERT_TRUE(lease);
    auto info = lease->DeviceInfo(nullptr);
    ASSERT_OK(info);
  }
  bool sawR7 = false;
  for (const auto& e : canlog.Entries()) sawR7 = sawR7 || (e.Iface == "minicanfd0" && e.Model == "R7");
  EXPECT_TRUE(sawR7);
  EXPECT_EQ(isOpen(0, 0), 1);
  mgr->Close();
  EXPECT_EQ(isOpen(0, 0), 0);
  EXPECT_EQ(isOpen(1, 0), 0);
}

}  // namespace
}  // namespace device
#endif  // VENDOR_FULL

#include "canio/minicanfd.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "canfd/canfd.h"
#include "hands/fd_test_util.h"
#include "hands/r7/r7.h"
#include "hands/t6/t6.h"
#include "hands/t8/t8.h"
#include "testutil/status.h"

namespace {

using fdtest::Ctx;

// The stand-in's controls, looked up in an already loaded copy.
struct Vendor {
  void* h = nullptr;
  void (*Reset)() = nullptr;
  void (*SetAdapterCount)(int) = nullptr;
  void (*SetStatus)(const char*, int) = nullptr;
  void (*ClearStatus)(const char*) = nullptr;
  int (*Calls)(const char*) = nullptr;
  int (*AttachHand)(uint32_t, uint32_t, const char*, const char*, int) = nullptr;
  int (*IsOpen)(uint32_t, uint32_t) = nullptr;
  int (*LastConfig)(uint32_t, uint32_t, canio::miniCANFDLinuxConfig*) = nullptr;
  int (*TakeSent)(uint32_t, uint32_t, canio::miniCANFDMsg*) = nullptr;
  void (*Inject)(uint32_t, uint32_t, const canio::miniCANFDMsg*) = nullptr;
  void (*HangReceive)(int) = nullptr;

  explicit Vendor(const char* path) {
    h = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!h) return;
    bind("VendorSim_Reset", Reset);
    bind("VendorSim_SetAdapterCount", SetAdapterCount);
    bind("VendorSim_SetStatus", SetStatus);
    bind("VendorSim_ClearStatus", ClearStatus);
    bind("VendorSim_Calls", Calls);
    bind("VendorSim_AttachHand", AttachHand);
    bind("VendorSim_IsOpen", IsOpen);
    bind("VendorSim_LastConfig", LastConfig);
    bind("VendorSim_TakeSent", TakeSent);
    bind("VendorSim_Inject", Inject);
    bind("VendorSim_HangReceive", HangReceive);
    Reset();
  }
  template <class F>
  void bind(const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(h, name));
  }
};

class MiniCANFD : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(v.h, nullptr) << dlerror(); }
  canio::MiniCANFDOptions Opts(int dev = 0, int ch = 0) {
    canio::MiniCANFDOptions o;
    o.DeviceIndex = dev;
    o.Channel = ch;
    o.LibraryPath = VENDOR_FULL;
    return o;
  }
  Vendor v{VENDOR_FULL};
};

TEST_F(MiniCANFD, LookupListsAdapters) {
  auto r = canio::LookupMiniCANFDDevices(VENDOR_FULL);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Index, 1);
  EXPECT_EQ((*r)[1].HardwareType, "MiniCANFD");
  EXPECT_EQ((*r)[1].SerialNumber, "MCF1001");
  EXPECT_EQ((*r)[1].FirmwareVersion, "V3.0.7");
  EXPECT_EQ((*r)[1].ManufactureDate, std::string(32, 'D'));  // a field with no NUL

  v.SetStatus("CAN_ReadDevInfo", -4);
  auto partial = canio::LookupMiniCANFDDevices(VENDOR_FULL);
  ASSERT_OK(partial);
  canio::MiniCANFDDeviceInfo first{};
  first.Index = 0;
  EXPECT_EQ((*partial)[0], first);

  v.SetStatus("CAN_ScanDevice", -3);
  auto bad = canio::LookupMiniCANFDDevices(VENDOR_FULL);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "MiniCANFD CAN_ScanDevice failed with status -3");
}

TEST_F(MiniCANFD, OpenChecks) {
  struct Case {
    const char* name;
    std::function<void(canio::MiniCANFDOptions&)> setup;
    std::string text;
    base::Error is;
    int closes;  // CAN_CloseDevice calls the failure makes
  } cases[] = {
      {"index out of range", [](auto& o) { o.DeviceIndex = 2; },
       "MiniCANFD device index 2 out of range (found 2): can: invalid parameter value", canio::ErrInvalidParameterValue,
       0},
      {"negative", [](auto& o) { o.ChannelAlt = -1; },
       "open MiniCANFD: device/channel index must be non-negative: can: invalid parameter value",
       canio::ErrInvalidParameterValue, 0},
      {"scan",
       [&](auto&) { v.SetStatus("CAN_ScanDevice", -9); },
       "MiniCANFD CAN_ScanDevice failed with status -9",
       {},
       0},
      {"open",
       [&](auto&) { v.SetStatus("CAN_OpenDevice", 5); },
       "MiniCANFD CAN_OpenDevice failed with status 5",
       {},
       0},
      {"init", [&](auto&) { v.SetStatus("CANFD_Init", -2); }, "MiniCANFD CANFD_Init failed with status -2", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.Reset();
    auto o = Opts();
    c.setup(o);
    auto bus = canio::OpenMiniCANFD(o);
    ASSERT_FALSE(bus.ok());
    EXPECT_EQ(bus.error().Text(), c.text);
    if (!c.is.ok()) {
      EXPECT_TRUE(base::Is(bus.error(), c.is));
    }
    EXPECT_EQ(v.Calls("CAN_CloseDevice"), c.closes);
    EXPECT_FALSE(v.IsOpen(0, 0));
    // The library reference went back: a library that was initialised for
    // this open is shut down again.
    EXPECT_EQ(v.Calls("LibCANbus_Exit"), v.Calls("LibCANbus_Init"));
  }
  v.Reset();
  auto ev = canio::OpenMiniCANFD(Opts(), {.receiveMode = canio::ReceiveEvent});
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().Text(), "open MiniCANFD: event receive mode: can: operation not supported by current backend");
  EXPECT_TRUE(base::Is(ev.error(), canio::ErrNotSupported));
  EXPECT_EQ(v.Calls("CAN_CloseDevice"), 1);
  EXPECT_FALSE(v.IsOpen(0, 0));
}

TEST_F(MiniCANFD, ConfigurationAndAlternateChannel) {
  auto o = Opts(1, 0);
  o.ChannelAlt = 1;
  o.Model = 3;
  auto bus = canio::OpenMiniCANFD(o, {.receiveMode = canio::ReceivePolling});
  ASSERT_OK(bus);
  EXPECT_TRUE((*bus)->IsFD());
  EXPECT_TRUE(v.IsOpen(1, 1));
  EXPECT_FALSE(v.IsOpen(1, 0));
  canio::miniCANFDLinuxConfig cfg{};
  ASSERT_EQ(v.LastConfig(1, 1, &cfg), 0);
  EXPECT_EQ(cfg.NomBaud, 1000000u);
  EXPECT_EQ(cfg.DatBaud, 5000000u);
  EXPECT_EQ(cfg.Config, 7);
  EXPECT_EQ(cfg.Model, 3);
  EXPECT_EQ(cfg.Cantype, 1);
  EXPECT_EQ(cfg.NomPre, 0);
  EXPECT_EQ(cfg.NomTseg1 | cfg.NomTseg2 | cfg.NomSJW | cfg.DatPre | cfg.DatTseg1 | cfg.DatTseg2 | cfg.DatSJW, 0);
  EXPECT_OK((*bus)->Close());
  EXPECT_FALSE(v.IsOpen(1, 1));
}

TEST_F(MiniCANFD, InitAndExitCountedAcrossBusesOnOnePath) {
  auto a = canio::OpenMiniCANFD(Opts(0));
  ASSERT_OK(a);
  auto b = canio::OpenMiniCANFD(Opts(1));
  ASSERT_OK(b);
  EXPECT_EQ(v.Calls("LibCANbus_Init"), 1);
  EXPECT_OK((*a)->Close());
  EXPECT_EQ(v.Calls("LibCANbus_Exit"), 0);
  EXPECT_OK((*b)->Close());
  EXPECT_EQ(v.Calls("LibCANbus_Exit"), 1);
  // A later acquire starts a new runtime and initialises again.
  auto c = canio::OpenMiniCANFD(Opts(0));
  ASSERT_OK(c);
  EXPECT_EQ(v.Calls("LibCANbus_Init"), 2);
  EXPECT_OK((*c)->Close());
  EXPECT_OK((*c)->Close());  // a second close is harmless
  EXPECT_EQ(v.Calls("LibCANbus_Exit"), 2);
}

TEST_F(MiniCANFD, InitAndExitFailures) {
  v.SetStatus("LibCANbus_Init", 4);
  auto a = canio::OpenMiniCANFD(Opts());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "MiniCANFD LibCANbus_Init failed with status 4");
  EXPECT_EQ(v.Calls("CAN_OpenDevice"), 0);
  v.ClearStatus("LibCANbus_Init");
  v.SetStatus("LibCANbus_Exit", 6);
  v.SetStatus("CAN_CloseDevice", -7);
  auto b = canio::OpenMiniCANFD(Opts());
  ASSERT_OK(b);
  auto err = (*b)->Close();
  EXPECT_EQ(err.Text(),
            "MiniCANFD CAN_CloseDevice failed with status -7\nMiniCANFD LibCANbus_Exit failed with status 6");
}

TEST_F(MiniCANFD, SendConversions) {
  auto o = Opts();
  o.FrameType = 0x1F;
  auto bus = canio::OpenMiniCANFD(o);
  ASSERT_OK(bus);
  const int before = v.Calls("CANFD_Transmit");
  canio::Frame classic9;
  classic9.ID = 0x10;
  classic9.Data.assign(9, 1);
  EXPECT_TRUE(base::Is((*bus)->Send(Ctx(), classic9), canio::ErrDataTooLong));
  auto fd13 = fdtest::FD(0x10, std::vector<uint8_t>(13, 1), false);
  EXPECT_TRUE(base::Is((*bus)->Send(Ctx(), fd13), canio::ErrInvalidFDLength));
  auto remote = fdtest::FD(0x10, {}, false);
  remote.Flags |= canio::FlagRemote;
  EXPECT_TRUE(base::Is((*bus)->Send(Ctx(), remote), canio::ErrRemoteOnFD));
  EXPECT_EQ(v.Calls("CANFD_Transmit"), before);

  struct Case {
    canio::Frame f;
    uint8_t frameType, dlc, ext, rtr;
  } cases[] = {
      {[] {
         auto f = fdtest::FD(0x1ABCDE00, std::vector<uint8_t>(12, 7), true);
         f.Flags |= canio::FlagBRS | canio::FlagESI;
         return f;
       }(),
       0x1F, 9, 1, 0},
      {fdtest::FD(0x123, std::vector<uint8_t>(64, 7), false), 0x17, 15, 0, 0},
      {[] {
         canio::Frame f;
         f.ID = 0x55;
         f.Data = {1, 2};
         f.Flags = canio::FlagRemote;
         return f;
       }(),
       0x13, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f.ID);
    ASSERT_OK((*bus)->Send(Ctx(), c.f));
    canio::miniCANFDMsg m{};
    ASSERT_EQ(v.TakeSent(0, 0, &m), 1);
    EXPECT_EQ(m.ID, c.f.ID);
    EXPECT_EQ(m.FrameType, c.frameType);
    EXPECT_EQ(m.DLC, c.dlc);
    EXPECT_EQ(m.ExternFlag, c.ext);
    EXPECT_EQ(m.RemoteFlag, c.rtr);
    EXPECT_EQ(m.BusStatus | m.ErrStatus | m.TECounter | m.RECounter, 0);
    EXPECT_EQ(std::memcmp(m.Data, c.f.Data.data(), c.f.Data.size()), 0);
  }
  v.SetStatus("CANFD_Transmit", 0);
  EXPECT_EQ((*bus)->Send(Ctx(), fdtest::FD(1, {1}, false)).Text(), "MiniCANFD CANFD_Transmit failed with status 0");
  (*bus)->Close().Ignore();
  EXPECT_TRUE(base::Is((*bus)->Send(Ctx(), fdtest::FD(1, {1}, false)), canio::ErrBusClosed));
}

TEST_F(MiniCANFD, ReceiveConversions) {
  auto bus = canio::OpenMiniCANFD(Opts());
  ASSERT_OK(bus);
  canio::miniCANFDMsg m{};
  m.ID = 0x1234567;
  m.TimeStamp = 987654;
  m.FrameType = 0x0C | 0x30;
  m.DLC = 13;
  m.ExternFlag = 1;
  for (int i = 0; i < 64; ++i) m.Data[i] = static_cast<uint8_t>(i);
  v.Inject(0, 0, &m);
  auto f = (*bus)->Receive().PopFor(std::chrono::seconds(2));
  ASSERT_OK(f);
  EXPECT_EQ(f->ID, 0x1234567u);
  EXPECT_EQ(f->Data.size(), 32u);
  EXPECT_EQ(f->Data[31], 31);
  EXPECT_EQ(f->Flags, canio::FlagFD | canio::FlagBRS | canio::FlagExtended);
  EXPECT_EQ(f->TimestampMicros, 987654u);
  EXPECT_NE(f->ReceivedAt.time_since_epoch().count(), 0);

  m.DLC = 16;
  v.Inject(0, 0, &m);
  auto err = (*bus)->Errors().PopFor(std::chrono::seconds(2));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, canio::ErrInvalidFDLength));

  v.SetStatus("CANFD_Receive", -8);
  auto err2 = (*bus)->Errors().PopFor(std::chrono::seconds(2));
  ASSERT_TRUE(err2.has_value());
  EXPECT_EQ(err2->Text(), "MiniCANFD CANFD_Receive failed with status -8");
  v.ClearStatus("CANFD_Receive");
  (*bus)->Close().Ignore();
}

TEST_F(MiniCANFD, Reset) {
  auto bus = canio::OpenMiniCANFD(Opts());
  ASSERT_OK(bus);
  EXPECT_OK((*bus)->Reset());
  EXPECT_EQ(v.Calls("CAN_Reset"), 1);
  EXPECT_EQ(v.Calls("CAN_SetFilter"), 1);
  v.SetStatus("CAN_SetFilter", 2);
  EXPECT_EQ((*bus)->Reset().Text(), "MiniCANFD CAN_SetFilter failed with status 2");
  v.SetStatus("CAN_Reset", 3);
  EXPECT_EQ((*bus)->Reset().Text(), "MiniCANFD CAN_Reset failed with status 3");
  (*bus)->Close().Ignore();
}

TEST_F(MiniCANFD, LibraryWithoutOptionalFunctions) {
  Vendor minimal(VENDOR_MINIMAL);
  ASSERT_NE(minimal.h, nullptr);
  auto o = Opts();
  o.LibraryPath = VENDOR_MINIMAL;
  auto bus = canio::OpenMiniCANFD(o);
  ASSERT_OK(bus);
  EXPECT_TRUE(base::Is((*bus)->Reset(), canio::ErrNotSupported));
  EXPECT_OK((*bus)->Close());
  EXPECT_EQ(minimal.Calls("CAN_CloseDevice"), 1);
}

TEST_F(MiniCANFD, LoadFailures) {
  auto o = Opts();
  o.LibraryPath = VENDOR_NORECEIVE;
  auto bus = canio::OpenMiniCANFD(o);
  ASSERT_FALSE(bus.ok());
  EXPECT_EQ(bus.error().Text().rfind("MiniCANFD symbol CANFD_Receive is missing: ", 0), 0u) << bus.error().Text();
  o.LibraryPath = "/nonexistent/libcanbus.so";
  auto missing = canio::LookupMiniCANFDDevices(o.LibraryPath);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("/nonexistent/libcanbus.so"), std::string::npos);
}

TEST_F(MiniCANFD, EnvironmentNamesTheLibrary) {
  ASSERT_EQ(setenv("MINICANFD_LIBRARY_PATH", VENDOR_FULL, 1), 0);
  auto r = canio::LookupMiniCANFDDevices("");
  unsetenv("MINICANFD_LIBRARY_PATH");
  ASSERT_OK(r);
  EXPECT_EQ(r->size(), 2u);
}

TEST_F(MiniCANFD, CloseOfAHungAdapterGivesUpAfterTheLimit) {
  using namespace std::chrono_literals;
  auto bus = canio::OpenMiniCANFD(Opts(0), {.receiveMode = canio::ReceivePolling, .closeTimeout = 300ms});
  ASSERT_OK(bus);
  // The adapter stops answering: the reader's receive call never returns.
  v.HangReceive(1);
  int calls = v.Calls("CANFD_Receive");
  for (int i = 0; i < 500 && v.Calls("CANFD_Receive") == calls; ++i) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  auto closing = std::async(std::launch::async, [b = *bus] { return b->Close(); });
  if (closing.wait_for(5s) != std::future_status::ready) {
    v.HangReceive(0);  // let the test end
    FAIL() << "Close waited for the hung receive call";
  }
  base::Error err = closing.get();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(base::Is(err, canio::ErrCloseTimeout)) << err.Text();
  EXPECT_NE(err.Text().find("CANFD_Receive"), std::string::npos) << err.Text();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  // Closed for callers: nothing is delivered, nothing is sent.
  EXPECT_TRUE(base::Is((*bus)->TryRead().error(), canio::ErrBusClosed));
  EXPECT_TRUE(base::Is((*bus)->Send(nullptr, *canio::NewFDFrame(1, {}, false, false)), canio::ErrBusClosed));
  EXPECT_OK((*bus)->Close());  // later closes report nothing
  // The device is closed and the library given back once the call returns.
  EXPECT_TRUE(v.IsOpen(0, 0));
  bus->reset();
  v.HangReceive(0);
  for (int i = 0; i < 2000 && v.IsOpen(0, 0); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(v.IsOpen(0, 0));
  EXPECT_EQ(v.Calls("LibCANbus_Exit"), 1);
}

TEST_F(MiniCANFD, SimulatedHandsFromTheEnvironment) {
  ASSERT_EQ(setenv("MINICANFD_SIM_HANDS", "R7:left@5,T8:right,X9", 1), 0);
  v.Reset();
  unsetenv("MINICANFD_SIM_HANDS");
  auto found = canio::LookupMiniCANFDDevices(VENDOR_FULL);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 3u);  // one adapter per entry, a bad one without a hand
  EXPECT_EQ((*found)[0].SerialNumber, "SIM0000");
  EXPECT_EQ((*found)[2].SerialNumber, "SIM0002");

  auto r7bus = canio::OpenMiniCANFD(Opts(0));
  ASSERT_OK(r7bus);
  auto r7 = hands::r7::NewClient(*r7bus, 5, 0, std::chrono::milliseconds(200), nullptr, nullptr);
  auto info = r7->GetDeviceInfo(Ctx());
  ASSERT_OK(info);
  EXPECT_EQ(info->NodeID, 5);
  EXPECT_EQ(info->HandSide(), "left");

  auto t8bus = canio::OpenMiniCANFD(Opts(1));
  ASSERT_OK(t8bus);
  auto t8session = canfd::NewOwnedSession(*t8bus, [b = *t8bus] { return b->Close(); });
  auto t8 = hands::t8::NewDriverForSide(fdtest::Descriptor("T8"), t8session, "right", nullptr);
  auto t8info = t8->DeviceInfo(Ctx());
  ASSERT_OK(t8info);
  EXPECT_EQ(t8info->HandSide, "right");
  EXPECT_OK((*r7bus)->Close());
  EXPECT_OK(t8session->Close());
  v.Reset();
}

// The whole road: drivers over a session over the vendor library's adapters.
TEST_F(MiniCANFD, DriversThroughTheVendorLibrary) {
  ASSERT_EQ(v.AttachHand(0, 0, "R7", "left", 3), 0);
  ASSERT_EQ(v.AttachHand(1, 0, "T8", "right", 0), 0);
  auto o = Opts(0);
  o.FrameType = 12;
  auto r7bus = canio::OpenMiniCANFD(o, {.receiveMode = canio::ReceivePolling});
  ASSERT_OK(r7bus);
  auto r7session = canfd::NewOwnedSession(*r7bus, [b = *r7bus] { return b->Close(); });
  auto r7 = hands::r7::NewDriverSession(fdtest::Descriptor("R7"), r7session, 3, nullptr);
  auto info = r7->DeviceInfo(Ctx());
  ASSERT_OK(info);
  EXPECT_EQ(info->HandSide, "left");
  EXPECT_EQ(info->NodeID, 3);
  ASSERT_OK(r7->SetJoints(Ctx(), "", std::vector<double>(17, 0.25)));
  EXPECT_TRUE(r7->Enabled());
  auto pos = r7->ReadState(Ctx(), driver::StateKind::kPosition);
  ASSERT_OK(pos);
  EXPECT_EQ(pos->size(), 17u);

  o.DeviceIndex = 1;
  auto t8bus = canio::OpenMiniCANFD(o);
  ASSERT_OK(t8bus);
  auto t8session = canfd::NewOwnedSession(*t8bus, [b = *t8bus] { return b->Close(); });
  auto t8 = hands::t8::NewDriverForSide(fdtest::Descriptor("T8"), t8session, "right", nullptr);
  auto tac = t8->ReadTactile(Ctx(), 2);
  ASSERT_OK(tac);
  EXPECT_TRUE(tac->Online);
  EXPECT_OK(r7session->Close());
  EXPECT_OK(t8session->Close());
  EXPECT_EQ(v.Calls("LibCANbus_Exit"), 1);
}

}  // namespace

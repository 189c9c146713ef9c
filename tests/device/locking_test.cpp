// Locking of the device manager: one hand stuck in a vendor call or a
// write holds up that hand only; lease waits are bounded; leases end on
// any thread and do not starve re-identification; override writes keep
// listing and leases free, and memory follows the file after a failure
// that came after the rename; refused thread starts fail the operation.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/threads.h"
#include "device/device.h"
#include "device/device_testutil.h"
#include "testutil/status.h"

namespace device {
namespace {

using namespace devicetest;
namespace fs = std::filesystem;

constexpr base::Duration kShortLeaseWait = 300ms;

// Two classic hands, can0 and can1, found by the manager's discovery, with
// short waits unless opts says otherwise.
struct TwoHands {
  ClassicSim a{"R2", "right"};
  ClassicSim b{"T4", "left"};
  ManagerPtr mgr;

  explicit TwoHands(ManagerOptions opts = {.leaseWait = kShortLeaseWait}) {
    opts.discover = Fixed({a.Adapter("can0"), b.Adapter("can1")});
    mgr = NewManager(Registry(), nullptr, std::move(opts));
    EXPECT_OK(mgr->Initialize(nullptr));
  }
  ~TwoHands() {
    a.hang->Release();
    b.hang->Release();
    mgr->Close();
  }
};

template <class F>
base::Duration timed(F f) {
  auto start = base::Clock::now();
  f();
  return base::Clock::now() - start;
}

// A rescan whose probe of can1 hangs in the vendor call: listing and the
// other hand go on at once; can1 answers busy after the lease wait, not
// never; the rescan returns at its limit.
TEST(StuckDevice, ProbeHangHoldsUpOnlyItsHand) {
  TwoHands h({.connectionLimit = 1500ms, .leaseWait = kShortLeaseWait});
  h.b.hang->Start();
  auto rescan = std::async(std::launch::async, [&] { return h.mgr->Rescan(nullptr); });
  ASSERT_TRUE(h.b.hang->WaitBlocked());

  EXPECT_LT(timed([&] { EXPECT_EQ(h.mgr->List().size(), 2u); }), 100ms);
  EXPECT_TRUE(h.mgr->HasDevice("can1"));
  // can0's probe is quick; its lease is granted as soon as that is done.
  ASSERT_TRUE(Eventually(
      [&] {
        auto l = h.mgr->LeaseDriver(nullptr, "can0");
        return l.ok() && (*l)->ReadState(nullptr, driver::StateKind::kPosition).ok();
      },
      2s));

  base::Result<Lease> stuck = Lease();
  auto waited = timed([&] { stuck = h.mgr->LeaseDriver(nullptr, "can1"); });
  ASSERT_FALSE(stuck.ok());
  EXPECT_TRUE(base::Is(stuck.error(), ErrDeviceBusy));
  EXPECT_EQ(stuck.error().Text(), "设备正忙（正在识别、配置或关闭），请稍后重试: can1");
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1s);
  EXPECT_FALSE(h.mgr->AcquireDriver("can1"));

  // The caller's own context ends a lease wait before the limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto early = timed([&, c = ctx] {
    auto l = h.mgr->LeaseDriver(c, "can1");
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(base::Is(l.error(), base::ErrDeadlineExceeded)) << l.error().Text();
  });
  cancel();
  EXPECT_LT(early, 250ms);

  ASSERT_EQ(rescan.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(base::Is(rescan.get(), base::ErrDeadlineExceeded));
  h.b.hang->Release();
  ASSERT_TRUE(Eventually([&] { return h.mgr->ConnectionStage().empty(); }));
  // Once the call returns, the hand is usable again.
  ASSERT_TRUE(Eventually([&] { return h.mgr->LeaseDriver(nullptr, "can1").ok(); }));
}

// A lease whose driver call hangs (a request frame that never leaves)
// keeps can0's operation lock; configuring can0 answers busy within the
// wait, and listing, configuring can1 and its leases are not held up. (A
// lease reaches only the driver's read side; a stuck read holds it like a
// stuck write would.)
TEST(StuckDevice, WriteHangKeepsOtherHandsAndListingFree) {
  TwoHands h;
  auto lease = h.mgr->LeaseDriver(nullptr, "can0");
  ASSERT_OK(lease);
  h.a.hang->Start();
  auto write = std::async(std::launch::async,
                          [&] { return (*lease)->ReadState(nullptr, driver::StateKind::kPosition).error(); });
  ASSERT_TRUE(h.a.hang->WaitBlocked());

  base::Error busy;
  EXPECT_LT(timed([&] { busy = h.mgr->Configure("can0", {"R2", "left"}); }), 1s);
  EXPECT_TRUE(base::Is(busy, ErrDeviceBusy)) << busy.Text();
  EXPECT_LT(timed([&] { EXPECT_EQ(h.mgr->List().size(), 2u); }), 100ms);
  EXPECT_LT(timed([&] { EXPECT_OK(h.mgr->Configure("can1", {"T4", "left"})); }), 1s);
  auto other = h.mgr->LeaseDriver(nullptr, "can1");
  ASSERT_OK(other);
  EXPECT_OK((*other)->ReadState(nullptr, driver::StateKind::kPosition));

  h.a.hang->Release();
  write.get().Ignore();
}

// A lease taken on one thread and released on another (a playback task
// ends the lease its request took) leaves the lock usable; under TSan the
// std::shared_mutex this replaced reported exactly this.
TEST(Leases, ReleasedOnAnotherThread) {
  TwoHands h;
  for (int i = 0; i < 20; ++i) {
    auto lease = std::make_shared<Lease>(h.mgr->AcquireDriver("can0"));
    ASSERT_TRUE(*lease);
    std::thread([lease] { lease->Release(); }).join();
  }
  EXPECT_OK(h.mgr->Configure("can0", {"R2", "left"}));
  EXPECT_OK(h.mgr->ResetConfiguration("can0"));
}

// Steady overlapping short leases (a page polling state) must not keep a
// re-identification waiting until its limit: a waiting exclusive holder
// goes first.
TEST(Leases, SteadyReadersDoNotStarveRescan) {
  TwoHands h({.connectionLimit = 3s, .leaseWait = 2s});
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto l = h.mgr->LeaseDriver(nullptr, "can0");
        if (l.ok()) {
          std::this_thread::sleep_for(5ms);
          ++reads;
        }
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return reads > 20; }));
  base::Error err;
  auto took = timed([&] { err = h.mgr->Rescan(nullptr); });
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_OK(err) << err.Text();
  EXPECT_LT(took, 2s);
  EXPECT_EQ(h.mgr->List()[0].model, "R2");
}

// A slow override file write holds up neither listing nor leases of any
// hand (it used to run under the device-table lock).
TEST(Overrides, SlowWriteKeepsListingAndLeasesFree) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<Gate>();
  TwoHands h({.configurationPath = "/nonexistent/device-overrides.json",
              .leaseWait = kShortLeaseWait,
              .persist = [gate, entered](const std::string&, const std::map<std::string, Configuration>&) {
                entered->Open();
                gate->Wait();
                return base::Error();
              }});
  auto configure = std::async(std::launch::async, [&] { return h.mgr->Configure("can0", {"R2", "left"}); });
  ASSERT_TRUE(entered->Wait(5s));
  EXPECT_LT(timed([&] { EXPECT_EQ(h.mgr->List().size(), 2u); }), 100ms);
  EXPECT_LT(timed([&] { EXPECT_OK(h.mgr->LeaseDriver(nullptr, "can1")); }), 100ms);
  EXPECT_TRUE(h.mgr->Configurations().empty());
  gate->Open();
  EXPECT_OK(configure.get());
  EXPECT_EQ(h.mgr->Configurations().size(), 1u);
  EXPECT_EQ(h.mgr->List()[0].side, "left");
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/device-locking-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Storage that fails after the file was replaced (the directory could not
// be flushed) and storage that fails before: memory and file agree in both.
TEST(Overrides, MemoryFollowsTheFileAfterAFailedWrite) {
  struct Case {
    const char* label;
    bool writeFirst;  // the new file is in place when the error comes
  } cases[] = {{"failure after the rename", true}, {"failure before the rename", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = (dir.path() / "device-overrides.json").string();
    LogLines log;
    ClassicSim hand("R2", "right");
    const bool writeFirst = c.writeFirst;
    auto mgr =
        NewManager(Registry(), log.Logger(),
                   {.configurationPath = path,
                    .discover = Fixed({hand.Adapter("can0")}),
                    .persist = [writeFirst](const std::string& p, const std::map<std::string, Configuration>& m) {
                      if (writeFirst) {
                        if (auto err = persistConfigurations(p, m); !err.ok()) return err;
                      }
                      return base::Error::New("sync /tmp: input/output error");
                    }});
    ASSERT_OK(mgr->Initialize(nullptr));
    const auto driverBefore = mgr->Driver("can0");

    base::Error err = mgr->Configure("can0", {"R2", "left"});
    auto onDisk = loadConfigurations(path);
    ASSERT_OK(onDisk);
    EXPECT_EQ(mgr->Configurations(), *onDisk);
    if (writeFirst) {
      // Both new: the override is in force, and the failure is logged.
      EXPECT_OK(err) << err.Text();
      EXPECT_EQ(onDisk->size(), 1u);
      EXPECT_EQ(mgr->List()[0].side, "left");
      ASSERT_TRUE(mgr->List()[0].override.has_value());
      EXPECT_EQ(log.Matching({"level=WARN", "sync /tmp: input/output error"}).size(), 1u);
    } else {
      // Both old: nothing changed, and the caller learns why.
      EXPECT_EQ(err.Text(), "sync /tmp: input/output error");
      EXPECT_TRUE(onDisk->empty());
      EXPECT_EQ(mgr->Driver("can0"), driverBefore);
      EXPECT_EQ(mgr->List()[0].side, "right");
    }
    mgr->Close();
  }
}

// A refused thread start while other probing tasks run fails the
// operation (it used to end the process); the manager stays usable.
TEST(ThreadStarts, RefusedThreadFailsTheOperation) {
  ClassicSim a("R2", "right"), b("T4", "left"), c("R3", "left");
  auto mgr =
      NewManager(Registry(), nullptr, {.discover = Fixed({a.Adapter("can0"), b.Adapter("can1"), c.Adapter("can2")})});
  struct Case {
    const char* label;
    int okStarts;  // thread starts that succeed before the refusal
    base::Error (Manager::*op)(const base::ContextPtr&);
  } cases[] = {{"initialize", 2, &Manager::Initialize}, {"rescan", 2, &Manager::Rescan}};
  ASSERT_OK(mgr->Initialize(nullptr));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.label);
    // The connection task is the first start, then the probing tasks: let
    // the connection task and one probing task start, refuse the next.
    base::FailThreadStartsForTesting(1, cs.okStarts);
    base::Error err = (mgr.get()->*cs.op)(nullptr);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.Text().find("启动设备识别任务: 启动线程失败"), std::string::npos) << err.Text();
    base::FailThreadStartsForTesting(0);
    ASSERT_TRUE(Eventually([&] { return mgr->ConnectionStage().empty(); }));
    EXPECT_OK((mgr.get()->*cs.op)(nullptr));
    EXPECT_EQ(mgr->List().size(), 3u);
  }
  // The connection task itself cannot start: the operation fails and the
  // next one is not refused as busy.
  base::FailThreadStartsForTesting(1);
  base::Error err = mgr->Rescan(nullptr);
  EXPECT_NE(err.Text().find("启动设备连接任务: 启动线程失败"), std::string::npos) << err.Text();
  EXPECT_OK(mgr->Rescan(nullptr));
  mgr->Close();
}

}  // namespace
}  // namespace device

#include "canfd/canfd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/format.h"
#include "canio/memory.h"
#include "canio/raw/sys.h"
#include "sim/fake_socketcan.h"
#include "testutil/status.h"

namespace canfd {
namespace {

using namespace std::chrono_literals;

TEST(PadChecked, Lengths) {
  const std::pair<size_t, size_t> cases[] = {{0, 0},   {1, 1},   {8, 8},   {9, 12},  {12, 12}, {13, 16},
                                             {17, 20}, {21, 24}, {25, 32}, {33, 48}, {49, 64}, {64, 64}};
  for (auto [in, want] : cases) {
    std::vector<uint8_t> payload(in, 0xAA);
    auto r = PadChecked(payload);
    ASSERT_OK(r) << in;
    ASSERT_EQ(r->size(), want) << in;
    for (size_t i = 0; i < want; ++i) EXPECT_EQ((*r)[i], i < in ? 0xAA : 0) << in << " @" << i;
  }
  auto tooLong = PadChecked(std::vector<uint8_t>(65));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().Text(), "CAN FD 载荷过长: 65 字节");
}

TEST(NewFrame, PaddingRulesInOrder) {
  std::vector<uint8_t> p13(13, 1);
  auto padded = NewFrame(0x1ABCDE, p13, {true, false, "dlc"});
  ASSERT_OK(padded);
  EXPECT_EQ(padded->Data.size(), 16u);
  EXPECT_EQ(padded->Flags, canio::FlagFD | canio::FlagExtended);
  auto brs = NewFrame(0x10, std::vector<uint8_t>(8), {false, true, ""});
  ASSERT_OK(brs);
  EXPECT_EQ(brs->Flags, canio::FlagFD | canio::FlagBRS);

  struct Case {
    const char* name;
    uint32_t id;
    size_t len;
    FrameConfig cfg;
    std::string text;
  } cases[] = {
      {"none keeps 13", 0x10, 13, {false, false, "none"}, "can: invalid CAN FD data length"},
      {"empty keeps 13", 0x10, 13, {false, false, ""}, "can: invalid CAN FD data length"},
      {"padding case matters", 0x10, 13, {false, false, "DLC"}, "未知 CAN FD padding \"DLC\""},
      {"padding before length", 0x800, 65, {false, false, "dlc"}, "CAN FD 载荷过长: 65 字节"},
      {"length before id", 0x800, 13, {false, false, "none"}, "can: invalid CAN FD data length"},
      {"standard id", 0x800, 8, {false, false, "dlc"}, "can: CAN ID out of range"},
      {"extended id", 0x20000000, 8, {true, false, "dlc"}, "can: CAN ID out of range"},
  };
  for (const auto& c : cases) {
    auto r = NewFrame(c.id, std::vector<uint8_t>(c.len), c.cfg);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
  EXPECT_TRUE(NewFrame(0x800, std::vector<uint8_t>(8), {false, false, "dlc"}).error().SameAs(canio::ErrIDOutOfRange));
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = canio::MemoryLink::New();
    auto b = canio::OpenMemory(link_, true);
    ASSERT_OK(b);
    bus_ = *b;
  }
  std::shared_ptr<canio::MemoryLink> link_;
  canio::BusPtr bus_;
};

TEST_F(SessionTest, DrainDiscardsWaitingFrames) {
  for (int i = 0; i < 5; ++i) link_->Inject(*canio::NewFrame(i, {}));
  auto deadline = base::Clock::now() + 2s;
  while (bus_->Receive().Size() < 5 && base::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(bus_->Receive().Size(), 5u);
  Drain(*bus_);
  EXPECT_TRUE(bus_->TryRead().error().SameAs(canio::ErrQueueEmpty));
}

TEST_F(SessionTest, DoSerialisesExchanges) {
  auto s = SharedSession(bus_);
  EXPECT_EQ(s.get(), SharedSession(bus_).get());
  EXPECT_EQ(s->Bus(), bus_);
  std::atomic<int> inside{0}, maxInside{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto err = s->Do(nullptr, [&](Transport& t) {
          int now = ++inside;
          maxInside = std::max(maxInside.load(), now);
          auto e = t.Send(nullptr, *canio::NewFDFrame(1, std::vector<uint8_t>(8), false, false));
          --inside;
          return e;
        });
        EXPECT_OK(err);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(maxInside.load(), 1);
  int sent = 0;
  while (link_->TryNextSent()) ++sent;
  EXPECT_EQ(sent, 80);
}

TEST_F(SessionTest, DoWithEndedContextWhileHeld) {
  auto s = NewSession(bus_);
  s->Lock();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  bool ran = false;
  auto err = s->Do(ctx, [&](Transport&) {
    ran = true;
    return base::Error();
  });
  EXPECT_TRUE(err.SameAs(base::ErrCanceled));
  EXPECT_FALSE(ran);
  // A waiting Do proceeds once the holder gives the token back.
  auto waiting = std::async(std::launch::async, [&] {
    return s->Do(nullptr, [&](Transport&) {
      ran = true;
      return base::Error();
    });
  });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  s->Unlock();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_OK(waiting.get());
  EXPECT_TRUE(ran);
}

TEST_F(SessionTest, DoGivesTheTokenBackOnErrorAndThrow) {
  auto s = NewSession(bus_);
  auto boom = base::Error::New("boom");
  EXPECT_TRUE(s->Do(nullptr, [&](Transport&) { return boom; }).SameAs(boom));
  EXPECT_THROW((void)s->Do(nullptr, [](Transport&) -> base::Error { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_OK(s->Do(nullptr, [](Transport&) { return base::Error(); }));
}

TEST_F(SessionTest, CloseRunsOnceAndWaitsForTheHolder) {
  int calls = 0;
  auto closeErr = base::Error::New("close failed");
  auto s = NewOwnedSession(bus_, [&] {
    ++calls;
    return closeErr;
  });
  s->Lock();
  auto closing = std::async(std::launch::async, [&] { return s->Close(); });
  EXPECT_EQ(closing.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(calls, 0);
  s->Unlock();
  ASSERT_EQ(closing.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(closing.get().SameAs(closeErr));
  EXPECT_TRUE(s->Close().SameAs(closeErr));
  EXPECT_EQ(calls, 1);
  // The token stays usable after close.
  EXPECT_OK(s->Do(nullptr, [](Transport&) { return base::Error(); }));
  // A session that does not own its bus leaves it open.
  auto shared = NewSession(bus_);
  EXPECT_OK(shared->Close());
  EXPECT_FALSE(bus_->IsClosed());
}

TEST(Session, MissingTransport) {
  auto s = SharedSession(nullptr);
  auto err = s->Do(nullptr, [](Transport&) { return base::Error(); });
  EXPECT_EQ(err.Text(), "CAN FD session transport 为空");
  EXPECT_EQ(s->Bus(), nullptr);
  EXPECT_EQ(DoSession(nullptr, nullptr, [](Transport&) { return base::Error(); }).Text(),
            "CAN FD session transport 为空");
  EXPECT_OK(CloseSession(nullptr));
  // A transport that is not a Bus.
  auto link = canio::MemoryLink::New();
  struct NotABus : Transport {
    base::Result<canio::Frame> ReadOne(const base::ContextPtr&) override { return canio::ErrQueueEmpty; }
    base::Error Send(const base::ContextPtr&, const canio::Frame&) override { return base::Error(); }
    base::Result<canio::Frame> TryRead() override { return canio::ErrQueueEmpty; }
  };
  EXPECT_EQ(NewSession(std::make_shared<NotABus>())->Bus(), nullptr);
}

TEST(OpenSession, OwnsAndRegistersItsBus) {
  auto sys = std::make_shared<sim::FakeCANSys>();
  canio::raw::SetSys(sys);
  sys->AddInterface("fdsess0");
  auto s = OpenSession("fdsess0");
  ASSERT_OK(s);
  auto bus = (*s)->Bus();
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(bus->IsFD());
  EXPECT_EQ(SharedSession(bus).get(), s->get());
  EXPECT_OK((*s)->Close());
  EXPECT_TRUE(bus->IsClosed());
  // Closed and unregistered: asking again gives a new, non-owning session.
  auto again = SharedSession(bus);
  EXPECT_NE(again.get(), s->get());

  EXPECT_EQ(OpenSession("").error().Text(), "CAN FD 接口名为空");
  auto missing = OpenSession("fdsess-missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "打开 CAN FD fdsess-missing: can: CAN_InitializeFD failed: 0x00008000: invalid SocketCAN interface");
  EXPECT_TRUE(base::Is(missing.error(), canio::ErrInvalidParameterValue));
  canio::raw::SetSys(nullptr);
}

}  // namespace
}  // namespace canfd

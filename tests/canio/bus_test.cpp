// The bus layer over its in-memory backend, over a scripted channel adapter
// and over the SocketCAN channel functions with a stand-in kernel.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/raw.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "canio/bus.h"
#include "canio/memory.h"
#include "canio/raw/socketcan.h"
#include "canio/raw/sys.h"
#include "sim/fake_socketcan.h"
#include "testutil/manual_time.h"
#include "testutil/status.h"

namespace canio {
namespace {

using namespace std::chrono_literals;

Frame frameOf(uint32_t id, std::vector<uint8_t> data, FrameFlags flags = 0) {
  Frame f;
  f.ID = id;
  f.Data = std::move(data);
  f.Flags = flags;
  return f;
}

base::ContextPtr timeout(base::Duration d) {
  // Contexts with a deadline are kept for the whole run: the deadline timer
  // of this base library deadlocks when it drops the last reference to a
  // context it has just ended.
  static std::mutex mu;
  static std::vector<base::ContextPtr> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  std::lock_guard lock(mu);
  keep.push_back(ctx);
  return ctx;
}

// Polls cond for at most limit.
template <class F>
bool eventually(F cond, base::Duration limit = 2s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class MemoryBusTest : public ::testing::Test {
 protected:
  void Open(bool fd, Options opts = {}) {
    link_ = MemoryLink::New();
    auto b = OpenMemory(link_, fd, std::move(opts));
    ASSERT_OK(b);
    bus_ = *b;
  }
  std::shared_ptr<MemoryLink> link_;
  BusPtr bus_;
};

TEST_F(MemoryBusTest, EmptyAndClosedReads) {
  Open(false);
  auto r = bus_->TryRead();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(ErrQueueEmpty));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto one = bus_->ReadOne(ctx);
  ASSERT_FALSE(one.ok());
  EXPECT_TRUE(one.error().SameAs(base::ErrCanceled));

  auto limited = bus_->ReadOne(timeout(20ms));
  ASSERT_FALSE(limited.ok());
  EXPECT_TRUE(limited.error().SameAs(base::ErrDeadlineExceeded));

  EXPECT_OK(bus_->Close());
  EXPECT_TRUE(bus_->TryRead().error().SameAs(ErrBusClosed));
  EXPECT_TRUE(bus_->ReadOne(nullptr).error().SameAs(ErrBusClosed));
  EXPECT_TRUE(link_->BackendClosed());
}

TEST_F(MemoryBusTest, FramesArriveInOrderWithTimes) {
  Open(true);
  for (int i = 0; i < 300; ++i)
    link_->Inject(frameOf(i & 0x7FF, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
  auto before = std::chrono::system_clock::now();
  for (int i = 0; i < 300; ++i) {
    auto f = bus_->ReadOne(timeout(2s));
    ASSERT_OK(f) << i;
    EXPECT_EQ(f->ID, static_cast<uint32_t>(i & 0x7FF));
    EXPECT_EQ(f->Data, (std::vector<uint8_t>{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
    EXPECT_GT(f->TimestampMicros, 0u);
    EXPECT_GE(f->ReceivedAt + 1s, before);
  }
}

TEST_F(MemoryBusTest, SendChecksAndForwards) {
  Open(false);
  auto err = bus_->Send(nullptr, frameOf(0x10, std::vector<uint8_t>(12), FlagFD));
  EXPECT_TRUE(err.SameAs(ErrFDRequiresFDBus));
  EXPECT_FALSE(link_->TryNextSent());  // nothing reached the backend

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(bus_->Send(ctx, frameOf(0x10, {1})).SameAs(base::ErrCanceled));

  ASSERT_OK(bus_->Send(nullptr, frameOf(0x10, {1, 2})));
  auto sent = link_->NextSent(1s);
  ASSERT_OK(sent);
  EXPECT_EQ(sent->ID, 0x10u);
  EXPECT_EQ(sent->Data, (std::vector<uint8_t>{1, 2}));

  ASSERT_OK(bus_->Reset());
  EXPECT_EQ(link_->Resets(), 1);

  // SocketCAN-only operations.
  EXPECT_TRUE(bus_->Status().error().SameAs(ErrNotSupported));
  EXPECT_TRUE(bus_->SetFilter(0, 1, FilterStandard).SameAs(ErrNotSupported));
  EXPECT_TRUE(bus_->ResetFilter().SameAs(ErrNotSupported));
  EXPECT_TRUE(bus_->SetErrFilter(1).SameAs(ErrNotSupported));
  EXPECT_TRUE(bus_->SetJoinFilters(true).SameAs(ErrNotSupported));

  ASSERT_OK(bus_->Close());
  for (auto e : {bus_->Send(nullptr, frameOf(1, {})), bus_->Reset(), bus_->SetFilter(0, 1, FilterStandard),
                 bus_->ResetFilter(), bus_->SetErrFilter(0), bus_->SetJoinFilters(false), bus_->Status().error()}) {
    EXPECT_TRUE(e.SameAs(ErrBusClosed)) << e.Text();
  }
}

TEST_F(MemoryBusTest, SendManyStopsAtFirstFailure) {
  Open(false);
  std::vector<Frame> seen;
  auto failure = base::Error::New("wire fault");
  link_->SetSendHandler([&](const Frame& f) -> base::Error {
    seen.push_back(f);
    return seen.size() == 2 ? failure : base::Error();
  });
  std::vector<Frame> frames = {frameOf(1, {1}), frameOf(2, {2}), frameOf(3, {3})};
  auto err = bus_->SendMany(nullptr, frames);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), base::Sprintf("can: SendMany failed at frame[%d]: %v", 1, failure));
  EXPECT_TRUE(base::Is(err, failure));
  auto* rec = base::As<SendManyError>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Index, 1);
  EXPECT_EQ(rec->Frame.ID, 2u);
  EXPECT_EQ(seen.size(), 2u);  // the third frame was not sent

  EXPECT_OK(bus_->SendMany(nullptr, {}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  err = bus_->SendMany(ctx, frames);
  ASSERT_NE(base::As<SendManyError>(err), nullptr);
  EXPECT_EQ(base::As<SendManyError>(err)->Index, 0);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));

  ASSERT_OK(bus_->Close());
  err = bus_->SendMany(nullptr, frames);
  ASSERT_NE(base::As<SendManyError>(err), nullptr);
  EXPECT_EQ(base::As<SendManyError>(err)->Index, 0);
  EXPECT_TRUE(base::Is(err, ErrBusClosed));
  EXPECT_OK(bus_->SendMany(nullptr, {}));
}

TEST_F(MemoryBusTest, FullQueueStopsTheReaderAndDropsNothing) {
  Open(false);
  const int total = 1100;
  for (int i = 0; i < total; ++i)
    link_->Inject(frameOf(i & 0x7FF, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
  // 1024 queued plus one held by the reader.
  ASSERT_TRUE(eventually([&] { return link_->Pending() == static_cast<size_t>(total - 1025); }));
  std::this_thread::sleep_for(20ms);  // twenty poll intervals: the reader takes nothing more
  EXPECT_EQ(link_->Pending(), static_cast<size_t>(total - 1025));
  EXPECT_EQ(bus_->Receive().Size(), 1024u);

  ASSERT_OK(bus_->TryRead());
  ASSERT_TRUE(eventually([&] { return link_->Pending() == static_cast<size_t>(total - 1026); }));

  for (int i = 1; i < total; ++i) {
    auto f = bus_->ReadOne(timeout(2s));
    ASSERT_OK(f) << i;
    ASSERT_EQ(f->Data, (std::vector<uint8_t>{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)})) << i;
  }
  EXPECT_EQ(link_->Pending(), 0u);
}

// Behind a reader stopped by a full receive queue, the link holds its
// backlog and drops what comes beyond it, as a socket buffer does; the
// frames it kept arrive in order once the queue is read again.
TEST(MemoryBus, AFullBacklogDropsNewFrames) {
  auto link = MemoryLink::New(16, 8);
  auto bus = OpenMemory(link, false, {.rxBufferSize = 4});
  ASSERT_OK(bus);
  auto frame = [](int i) { return frameOf(static_cast<uint32_t>(i), {static_cast<uint8_t>(i)}); };
  for (int i = 0; i < 4 + 1; ++i) link->Inject(frame(i));  // the queue, and the one the reader holds
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (link->Pending() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(link->Pending(), 0u);
  for (int i = 5; i < 5 + 20; ++i) link->Inject(frame(i));
  EXPECT_EQ(link->Pending(), 8u);
  EXPECT_EQ(link->Dropped(), 12u);
  for (int i = 0; i < 5 + 8; ++i) {
    auto f = (*bus)->ReadOne(timeout(2s));
    ASSERT_OK(f) << i;
    EXPECT_EQ(f->ID, static_cast<uint32_t>(i));
  }
  EXPECT_FALSE((*bus)->TryRead().ok());
  ASSERT_OK((*bus)->Close());
}

TEST_F(MemoryBusTest, ReaderErrorsGoToTheErrorQueueAndReadingContinues) {
  Open(false, {.errBufferSize = 2});
  auto e1 = base::Error::New("glitch 1");
  link_->InjectError(e1);
  link_->Inject(frameOf(1, {1}));
  for (int i = 0; i < 5; ++i) link_->InjectError(base::Error::New("more"));
  link_->Inject(frameOf(2, {2}));
  auto f1 = bus_->ReadOne(timeout(2s));
  ASSERT_OK(f1);
  EXPECT_EQ(f1->ID, 1u);
  auto f2 = bus_->ReadOne(timeout(2s));
  ASSERT_OK(f2);
  EXPECT_EQ(f2->ID, 2u);
  auto got = bus_->Errors().PopFor(1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->SameAs(e1));
  // The error queue holds two; the rest were dropped, not waited for.
  EXPECT_EQ(bus_->Errors().Size(), 1u);
  ASSERT_OK(bus_->Close());
  EXPECT_TRUE(bus_->Errors().Closed());
}

TEST_F(MemoryBusTest, CloseDuringBlockedReaderReturns) {
  Open(false, {.rxBufferSize = 4});
  for (int i = 0; i < 20; ++i) link_->Inject(frameOf(i, {}));
  ASSERT_TRUE(eventually([&] { return link_->Pending() == 15u; }));
  auto first = bus_->TryRead();
  ASSERT_OK(first);
  EXPECT_EQ(first->ID, 0u);
  auto done = std::async(std::launch::async, [&] { return bus_->Close(); });
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_OK(done.get());
  EXPECT_EQ(first->ID, 0u);  // a delivered frame stays the caller's
  EXPECT_TRUE(bus_->TryRead().error().SameAs(ErrBusClosed));
}

TEST_F(MemoryBusTest, ConcurrentReadersShareFramesExactlyOnce) {
  Open(false);
  const int total = 2000;
  std::atomic<int> count{0};
  std::vector<std::atomic<int>> seen(total);
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (;;) {
        auto f = bus_->ReadOne(timeout(500ms));
        if (!f.ok()) return;
        int i = f->Data[0] << 8 | f->Data[1];
        seen[i]++;
        count++;
      }
    });
  }
  for (int i = 0; i < total; ++i) link_->Inject(frameOf(1, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
  for (auto& t : readers) t.join();
  EXPECT_EQ(count.load(), total);
  for (int i = 0; i < total; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

uint64_t wallMicrosNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Closes bus and says how long it took.
base::Duration timedClose(const BusPtr& bus, base::Error* err) {
  auto start = base::Clock::now();
  *err = bus->Close();
  return base::Clock::now() - start;
}

// The reader sleeps on the link's event descriptor: a frame injected after a
// long quiet spell still arrives with its times, and a close wakes the
// sleeping reader at once rather than when some timer would next look.
TEST_F(MemoryBusTest, IdleReaderWakesForALateFrameAndForClose) {
  Open(true, {.closeTimeout = 5s});
  std::this_thread::sleep_for(300ms);
  const uint64_t before = wallMicrosNow();
  link_->Inject(frameOf(0x31, {9, 8}, FlagFD));
  auto f = bus_->ReadOne(timeout(2s));
  ASSERT_OK(f);
  EXPECT_EQ(f->ID, 0x31u);
  EXPECT_EQ(f->Data, (std::vector<uint8_t>{9, 8}));
  EXPECT_GE(f->TimestampMicros, before);
  EXPECT_LE(f->TimestampMicros, wallMicrosNow());
  EXPECT_GE(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(f->ReceivedAt.time_since_epoch()).count()),
            f->TimestampMicros);

  std::this_thread::sleep_for(100ms);  // asleep again, on an empty link
  base::Error err;
  auto took = timedClose(bus_, &err);
  EXPECT_OK(err) << err.Text();
  EXPECT_LT(took, 500ms);
  EXPECT_TRUE(bus_->TryRead().error().SameAs(ErrBusClosed));
}

TEST(MemoryBus, EventModeIsRefused) {
  auto link = MemoryLink::New();
  auto b = OpenMemory(link, false, {.receiveMode = ReceiveEvent});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().SameAs(ErrNotSupported));
  EXPECT_TRUE(link->BackendClosed());
}

// A backend whose read waits for the next frame, as a vendor library's
// receive call with a time limit does: a frame must reach readers as soon as
// it is read, not once the next read has given up.
TEST(BackendBus, FrameOfAWaitingBackendIsHandedOverAtOnce) {
  class waitingBackend final : public Backend {
   public:
    base::Result<Frame> readFrame() override {
      if (reads_++ == 0) return frameOf(0x12, {1});
      std::this_thread::sleep_for(300ms);  // nothing more arrives
      return errInternalQueueEmpty;
    }
    base::Error send(const Frame&) override { return {}; }
    base::Error reset() override { return {}; }
    base::Error close() override { return {}; }

   private:
    std::atomic<int> reads_{0};
  };
  auto b = OpenBackend(std::make_unique<waitingBackend>(), 0, false);
  ASSERT_OK(b);
  auto f = (*b)->ReadOne(timeout(150ms));
  ASSERT_OK(f);
  EXPECT_EQ(f->ID, 0x12u);
  (*b)->Close().Ignore();
}

// A backend with nothing to wait on is polled, less and less often while it
// stays idle; a send must end that back-off at once, or the answer to a
// request would sit unread for the rest of the current wait.
TEST(BackendBus, ASendEndsTheIdleBackOffOfAPolledBackend) {
  class answeringBackend final : public Backend {
   public:
    explicit answeringBackend(std::atomic<int>* reads) : reads_(reads) {}
    base::Result<Frame> readFrame() override {
      reads_->fetch_add(1);
      std::lock_guard lock(mu_);
      if (answers_.empty()) return errInternalQueueEmpty;
      Frame f = answers_.front();
      answers_.erase(answers_.begin());
      return f;
    }
    base::Error send(const Frame& f) override {
      std::lock_guard lock(mu_);
      answers_.push_back(frameOf(f.ID + 1, {f.Data[0]}));
      return {};
    }
    base::Error reset() override { return {}; }
    base::Error close() override { return {}; }

   private:
    std::atomic<int>* reads_;
    std::mutex mu_;
    std::vector<Frame> answers_;
  };
  std::atomic<int> reads{0};
  // A 10 ms poll interval doubling without a practical ceiling: after 1.5 s
  // idle the reader is in a wait of 1.28 s that ends a second later.
  auto b =
      OpenBackend(std::make_unique<answeringBackend>(&reads), 0, false, {.pollInterval = 10ms, .idlePollLimit = 60s});
  ASSERT_OK(b);
  BusPtr bus = *b;
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(reads.load(), 20);  // backed off (every 10 ms would be ~150 looks)
  for (uint8_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_OK(bus->Send(nullptr, frameOf(0x40, {round})));
    auto f = bus->ReadOne(timeout(400ms));
    ASSERT_OK(f);
    EXPECT_EQ(f->ID, 0x41u);
    EXPECT_EQ(f->Data, (std::vector<uint8_t>{round}));
  }
  base::Error err;
  auto took = timedClose(bus, &err);
  EXPECT_OK(err) << err.Text();
  EXPECT_LT(took, 500ms);
}

// A reader stuck in a backend call that does not return must not hold the
// closer for ever: Close gives up once its limit has passed on the bus's
// clock (and not before), says so, and delivers nothing more; the reader
// ends by itself when the call returns.
TEST(BackendBus, CloseGivesUpOnAStuckReaderAtItsLimit) {
  class stuckBackend final : public Backend {
   public:
    // The first read hangs until released and then yields one frame; the
    // reader, still draining after that, gets a failure, which ends it as
    // the bus is closed by then (a second signal of entry would throw on
    // the reader's thread and end the process).
    base::Result<Frame> readFrame() override {
      std::unique_lock lock(mu_);
      if (reads_++ > 0) return base::Errorf("stuck backend: nothing more to read");
      entered_.set_value();
      cv_.wait(lock, [&] { return released_; });
      return frameOf(0x55, {1});
    }
    base::Error send(const Frame&) override { return {}; }
    base::Error reset() override { return {}; }
    base::Error close() override { return {}; }
    void Release() {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    std::future<void> Entered() { return entered_.get_future(); }

   private:
    std::promise<void> entered_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    int reads_ = 0;
  };
  auto clock = std::make_shared<testutil::ManualTime>();
  auto owned = std::make_unique<stuckBackend>();
  stuckBackend* backend = owned.get();
  auto entered = backend->Entered();
  auto b = OpenBackend(std::move(owned), 0, false, {.closeTimeout = 10s, .clock = clock});
  ASSERT_OK(b);
  BusPtr bus = *b;
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);

  auto closed = std::async(std::launch::async, [&] { return bus->Close(); });
  ASSERT_TRUE(clock->AwaitDeadlines(1));
  clock->Advance(10s - 1ms);
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout) << "gave up before its limit";
  clock->Advance(1ms);
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  base::Error err = closed.get();
  EXPECT_TRUE(base::Is(err, ErrCloseTimeout)) << err.Text();
  EXPECT_EQ(err.Text(), "can: reader did not stop within 10s: can: close timed out");
  EXPECT_TRUE(bus->IsClosed());
  backend->Release();
  EXPECT_TRUE(bus->TryRead().error().SameAs(ErrBusClosed)) << "a frame read after the close was delivered";
  EXPECT_OK(bus->Close()) << "a second close reports nothing";
  // The bus goes while its reader may still be finishing the stuck call.
  bus.reset();
}

// ---- a scripted channel adapter ----

class ScriptedAdapter : public rawAdapter {
 public:
  TPCANStatus initStatus = 0, uninitStatus = 0, writeStatus = 0;
  std::atomic<int> uninitCalls{0}, initCalls{0};
  std::vector<uint8_t> lastType;

  TPCANStatus FilterMessages(TPCANHandle, uint32_t, uint32_t, uint8_t mode) override {
    lastType.push_back(mode);
    return 0;
  }
  TPCANStatus GetErrorText(TPCANStatus st, uint16_t lang, std::string* text) override {
    *text = base::Sprintf("text %X lang %d", st, lang);
    return 0;
  }
  TPCANStatus GetStatus(TPCANHandle) override { return 0; }
  TPCANStatus GetValue(TPCANHandle, uint8_t, void*, uint32_t) override { return 0x80000; }
  TPCANStatus Initialize(TPCANHandle, uint16_t) override {
    initCalls++;
    return initStatus;
  }
  TPCANStatus InitializeFD(TPCANHandle, const std::string&) override {
    initCalls++;
    return initStatus;
  }
  TPCANStatus Read(TPCANHandle, TPCANMsg*, TPCANTimestamp*) override { return 0x20; }
  TPCANStatus ReadFD(TPCANHandle, TPCANMsgFD*, uint64_t*) override { return 0x20; }
  TPCANStatus Reset(TPCANHandle) override { return 0x4000000; }
  TPCANStatus SetValue(TPCANHandle, uint8_t, const void*, uint32_t) override { return 0x80000; }
  TPCANStatus Uninitialize(TPCANHandle) override {
    uninitCalls++;
    return uninitStatus;
  }
  TPCANStatus Write(TPCANHandle, const TPCANMsg*) override { return writeStatus; }
  TPCANStatus WriteFD(TPCANHandle, const TPCANMsgFD*) override { return writeStatus; }
};

class RecordingLogger : public Logger {
 public:
  std::vector<std::string> infos;
  void Debugf(std::string_view, Args) override {}
  void Infof(std::string_view f, Args a) override { infos.push_back(base::VSprintf(f, a)); }
  void Warnf(std::string_view, Args) override {}
};

TEST(AdapterBus, OpenFailuresAndModes) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->initStatus = 0x8000;
  for (bool fd : {false, true}) {
    auto b = openWith(a, 0xA123, fd, "", {});
    ASSERT_FALSE(b.ok());
    auto* rec = base::As<Error>(b.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Op, fd ? "CAN_InitializeFD" : "CAN_Initialize");
    EXPECT_EQ(rec->Status, 0x8000u);
    EXPECT_EQ(rec->Msg, "text 8000 lang 9");
    EXPECT_TRUE(base::Is(b.error(), ErrInvalidParameterValue));
  }
  a->initStatus = 0;
  auto ev = openWith(a, 0xA123, false, "", {.receiveMode = ReceiveEvent});
  ASSERT_FALSE(ev.ok());
  EXPECT_TRUE(ev.error().SameAs(ErrNotSupported));
  EXPECT_EQ(a->uninitCalls.load(), 1);

  auto logger = std::make_shared<RecordingLogger>();
  auto autoMode = openWith(a, 0xA123, false, "", {.logger = logger});
  ASSERT_OK(autoMode);
  ASSERT_EQ(logger->infos.size(), 1u);
  EXPECT_EQ(logger->infos[0],
            "event mode unavailable, falling back to polling: can: operation not supported by current backend");
  auto polling = openWith(a, 0xA124, false, "", {.receiveMode = ReceivePolling, .logger = logger});
  ASSERT_OK(polling);
  EXPECT_EQ(logger->infos.size(), 1u);
}

TEST(AdapterBus, FailuresCarryOpAndStatus) {
  auto a = std::make_shared<ScriptedAdapter>();
  auto b = openWith(a, 0xA125, true, "", {.receiveMode = ReceivePolling});
  ASSERT_OK(b);
  BusPtr bus = *b;
  a->writeStatus = 0x80;
  auto err = bus->Send(nullptr, frameOf(1, {1}, FlagFD));
  ASSERT_NE(base::As<Error>(err), nullptr);
  EXPECT_EQ(base::As<Error>(err)->Op, "CAN_WriteFD");
  EXPECT_TRUE(base::Is(err, ErrTransmitQueueFull));
  err = bus->Send(nullptr, frameOf(1, {1}));
  EXPECT_EQ(base::As<Error>(err)->Op, "CAN_Write");
  // An FD payload outside the FD lengths is refused before the adapter.
  EXPECT_TRUE(bus->Send(nullptr, frameOf(1, std::vector<uint8_t>(13), FlagFD)).SameAs(ErrInvalidFDLength));
  EXPECT_EQ(base::As<Error>(bus->Reset())->Op, "CAN_Reset");
  EXPECT_EQ(base::As<Error>(bus->ResetFilter())->Op, "CAN_SetValue(MESSAGE_FILTER=OPEN)");
  ASSERT_OK(bus->SetFilter(1, 2, FilterExtended));
  ASSERT_OK(bus->SetFilter(1, 2, FilterStandard));
  EXPECT_EQ(a->lastType, (std::vector<uint8_t>{0x02, 0}));

  a->uninitStatus = 0x4000000;
  err = bus->Close();
  ASSERT_NE(base::As<Error>(err), nullptr);
  EXPECT_EQ(base::As<Error>(err)->Op, "CAN_Uninitialize");
  EXPECT_OK(bus->Close());  // the second close reports nothing
  EXPECT_EQ(a->uninitCalls.load(), 1);
}

// ---- SocketCAN channels through the stand-in kernel ----

class SocketCANBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_ = std::make_shared<sim::FakeCANSys>();
    raw::SetSys(sys_);
    static std::atomic<int> n{0};
    name_ = "busc" + std::to_string(n++);
    peer_ = sys_->AddInterface(name_);
  }
  void TearDown() override {
    if (bus_) bus_->Close().Ignore();
    bus_.reset();
    raw::SetSys(nullptr);
  }
  void OpenBus(bool fd, Options opts = {}) {
    auto b = fd ? OpenFD(SocketCAN(name_), "", std::move(opts)) : Open(SocketCAN(name_), std::move(opts));
    ASSERT_OK(b);
    bus_ = *b;
  }
  void PeerSend(uint32_t canID, std::vector<uint8_t> data) {
    uint8_t rec[16] = {};
    std::memcpy(rec, &canID, 4);
    rec[4] = static_cast<uint8_t>(data.size());
    if (!data.empty()) std::memcpy(rec + 8, data.data(), data.size());
    ASSERT_TRUE(sim::FakeCANSys::SendRecord(peer_, rec, sizeof rec));
  }
  std::shared_ptr<sim::FakeCANSys> sys_;
  std::string name_;
  int peer_ = -1;
  BusPtr bus_;
};

TEST_F(SocketCANBusTest, SendAndReceiveRecords) {
  OpenBus(true);
  EXPECT_EQ(bus_->Status().value(), 0u);
  ASSERT_OK(bus_->Send(nullptr, frameOf(0x123, {0xDE, 0xAD})));
  auto rec = sim::FakeCANSys::RecvRecord(peer_);
  ASSERT_EQ(rec.size(), 16u);
  EXPECT_EQ(rec[0], 0x23);
  EXPECT_EQ(rec[4], 2);
  auto fd = NewFDFrame(0x1ABCDE, std::vector<uint8_t>(12, 0x11), true, true);
  ASSERT_OK(bus_->Send(nullptr, *fd));
  rec = sim::FakeCANSys::RecvRecord(peer_);
  ASSERT_EQ(rec.size(), 72u);
  EXPECT_EQ(rec[5], CANFD_FDF | CANFD_BRS);

  PeerSend(0x1ABCDE | CAN_EFF_FLAG, {1, 2, 3});
  auto f = bus_->ReadOne(timeout(2s));
  ASSERT_OK(f);
  EXPECT_EQ(f->ID, 0x1ABCDEu);
  EXPECT_EQ(f->Flags, FlagExtended);
  EXPECT_EQ(f->Data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_GT(f->TimestampMicros, 0u);
}

TEST_F(SocketCANBusTest, ClassicSendOfNineBytesFailsWithStatus) {
  OpenBus(false);
  auto err = bus_->Send(nullptr, frameOf(0x10, std::vector<uint8_t>(9)));
  auto* rec = base::As<Error>(err);
  ASSERT_NE(rec, nullptr) << err.Text();
  EXPECT_EQ(rec->Op, "CAN_Write");
  EXPECT_EQ(rec->Status, 0x20000u);
  EXPECT_EQ(rec->Msg, "invalid CAN frame data");
  EXPECT_TRUE(sim::FakeCANSys::RecvRecord(peer_).empty());
}

TEST_F(SocketCANBusTest, VanishedInterfaceFeedsTheErrorQueueWhileTheReaderPolls) {
  OpenBus(false);
  sys_->SetGone(name_, true);
  for (int i = 0; i < 3; ++i) {
    auto e = bus_->Errors().PopFor(2s);
    ASSERT_TRUE(e.has_value());
    auto* rec = base::As<Error>(*e);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Op, "CAN_Read");
    EXPECT_EQ(rec->Status, 0x8000u);
  }
  sys_->SetGone(name_, false);
  PeerSend(0x42, {7});
  // Errors may still be queued from before; the frame arrives regardless.
  auto f = bus_->ReadOne(timeout(2s));
  ASSERT_OK(f);
  EXPECT_EQ(f->ID, 0x42u);
}

TEST_F(SocketCANBusTest, FiltersThroughTheBus) {
  OpenBus(false);
  ASSERT_OK(bus_->SetFilter(0x100, 0x1FF, FilterStandard));
  ASSERT_OK(bus_->SetFilter(0x1000, 0x1000, FilterExtended));
  for (uint32_t id : {0x050u, 0x150u, 0x1000u | CAN_EFF_FLAG, 0x1000u}) PeerSend(id, {});
  std::vector<std::pair<uint32_t, bool>> got;
  for (int i = 0; i < 2; ++i) {
    auto f = bus_->ReadOne(timeout(2s));
    ASSERT_OK(f);
    got.emplace_back(f->ID, f->Has(FlagExtended));
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, bool>>{{0x150, false}, {0x1000, true}}));
  EXPECT_FALSE(bus_->ReadOne(timeout(30ms)).ok());

  auto err = bus_->SetFilter(0x10, 0x800, FilterStandard);
  ASSERT_NE(base::As<Error>(err), nullptr);
  EXPECT_EQ(base::As<Error>(err)->Op, "CAN_FilterMessages");
  EXPECT_TRUE(base::Is(err, ErrInvalidParameterValue));

  ASSERT_OK(bus_->ResetFilter());
  PeerSend(0x050, {});
  ASSERT_OK(bus_->ReadOne(timeout(2s)));

  ASSERT_OK(bus_->SetErrFilter(0xFF));
  ASSERT_OK(bus_->SetJoinFilters(true));
  auto opts = sys_->SockOpts();
  ASSERT_GE(opts.size(), 2u);
  EXPECT_EQ(opts[opts.size() - 2].opt, CAN_RAW_ERR_FILTER);
  EXPECT_EQ(opts.back().opt, CAN_RAW_JOIN_FILTERS);
}

TEST_F(SocketCANBusTest, PlatformOptionsInOrderAndFailure) {
  LinuxOptions lc;
  lc.loopback = false;
  lc.recvOwnMsgs = true;
  lc.errFilter = 0x1;
  lc.joinFilters = false;
  lc.rxTimestamp = RxTimestampSocketNS;
  lc.soRcvBuf = 1 << 16;
  lc.readTimeout = 5ms;
  OpenBus(false, {.linux_ = lc});
  std::vector<std::pair<int, int>> got;
  for (const auto& o : sys_->SockOpts()) got.emplace_back(o.level, o.opt);
  std::vector<std::pair<int, int>> want = {{SOL_CAN_RAW, CAN_RAW_LOOPBACK},
                                           {SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS},
                                           {SOL_CAN_RAW, CAN_RAW_ERR_FILTER},
                                           {SOL_CAN_RAW, CAN_RAW_JOIN_FILTERS},
                                           {SOL_SOCKET, 35},
                                           {SOL_SOCKET, SO_RCVBUF},
                                           {SOL_SOCKET, SO_RCVTIMEO}};
  EXPECT_EQ(got, want);
  // Timestamps from the kernel reach the frame.
  PeerSend(0x7, {});
  auto f = bus_->ReadOne(timeout(2s));
  ASSERT_OK(f);
  EXPECT_GT(f->TimestampMicros, 0u);
  ASSERT_OK(bus_->Close());
  bus_.reset();

  sys_->FailSockOpt(SOL_CAN_RAW, CAN_RAW_ERR_FILTER, EACCES);
  auto b = Open(SocketCAN(name_), {.linux_ = lc});
  ASSERT_FALSE(b.ok());
  auto* rec = base::As<Error>(b.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Op, "setsockopt(CAN_RAW_ERR_FILTER)");
  EXPECT_EQ(rec->Status, 0x200u);
  EXPECT_EQ(raw::GetStatus(SocketCAN(name_)), raw::StatusNotInitialized);  // the channel was closed again
}

TEST_F(SocketCANBusTest, ConcurrentSendsAndCloseNeverWriteToAClosedDescriptor) {
  OpenBus(false);
  // A slow kernel widens the window between a sender's closed check and its
  // write, where a close used to release the descriptor.
  std::atomic<int> writes{0};
  sys_->SetWriteHook([&] {
    ++writes;
    std::this_thread::sleep_for(2ms);
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  std::atomic<int> unexpected{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      while (!stop.load()) {
        auto err = bus_->Send(nullptr, frameOf(0x100 + i, {1, 2, 3}));
        if (!err.ok() && !base::Is(err, ErrBusClosed)) ++unexpected;
        if (!err.ok()) std::this_thread::sleep_for(1ms);
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return writes.load() >= 8; }));
  ASSERT_OK(bus_->Close());
  EXPECT_EQ(sys_->ClosedWhileWriting(), 0);
  stop = true;
  for (auto& t : senders) t.join();
  // A send that lost the race to the close reports the closed bus.
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_TRUE(base::Is(bus_->Send(nullptr, frameOf(0x1, {1})), ErrBusClosed));
}

// The reader sleeps on the socket: no reads while the channel is quiet, a
// frame sent after a long quiet spell arrives with the kernel's receive
// time, and a close wakes the sleeping reader at once.
TEST_F(SocketCANBusTest, IdleReaderSleepsOnTheSocketAndWakesForAFrameAndForClose) {
  class countingSys final : public sim::FakeCANSys {
   public:
    std::atomic<int> reads{0};
    ssize_t Read(int fd, void* buf, size_t len) override {
      reads++;
      return FakeCANSys::Read(fd, buf, len);
    }
    ssize_t RecvMsg(int fd, msghdr* msg, int flags) override {
      reads++;
      return FakeCANSys::RecvMsg(fd, msg, flags);
    }
  };
  auto sys = std::make_shared<countingSys>();
  sys_ = sys;
  raw::SetSys(sys_);
  peer_ = sys_->AddInterface(name_);
  LinuxOptions lc;
  lc.rxTimestamp = RxTimestampSocket;
  OpenBus(false, {.closeTimeout = 5s, .linux_ = lc});

  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sys->reads.load(), 0);  // polling every 1 ms would have read ~400 times
  const uint64_t before = wallMicrosNow();
  PeerSend(0x77, {1, 2});
  const uint64_t after = wallMicrosNow();
  auto f = bus_->ReadOne(timeout(2s));
  ASSERT_OK(f);
  EXPECT_EQ(f->ID, 0x77u);
  EXPECT_EQ(f->Data, (std::vector<uint8_t>{1, 2}));
  // Microsecond stamps taken by the kernel in the send.
  EXPECT_GE(f->TimestampMicros + 1, before);
  EXPECT_LE(f->TimestampMicros, after + 1);

  std::this_thread::sleep_for(100ms);
  base::Error err;
  auto took = timedClose(bus_, &err);
  EXPECT_OK(err) << err.Text();
  EXPECT_LT(took, 500ms);
}

// After frames the reader pauses one poll interval so that a busy bus's
// frames come in batches; a send must end the pause, or its answer would wait
// out the rest of it. A 2 s interval makes the pause plain.
TEST_F(SocketCANBusTest, ASendEndsThePauseAfterABurst) {
  OpenBus(false, {.pollInterval = 2s});
  PeerSend(0x10, {1});
  auto first = bus_->ReadOne(timeout(2s));
  ASSERT_OK(first);
  ASSERT_OK(bus_->Send(nullptr, frameOf(0x20, {2})));
  ASSERT_EQ(sim::FakeCANSys::RecvRecord(peer_).size(), 16u);
  PeerSend(0x21, {2});
  auto answer = bus_->ReadOne(timeout(500ms));
  ASSERT_OK(answer);
  EXPECT_EQ(answer->ID, 0x21u);
}

TEST_F(SocketCANBusTest, CloseReleasesTheChannel) {
  OpenBus(false);
  TPCANHandle h = SocketCAN(name_);
  EXPECT_EQ(raw::GetStatus(h), 0u);
  ASSERT_OK(bus_->Close());
  EXPECT_EQ(raw::GetStatus(h), raw::StatusNotInitialized);
  EXPECT_OK(bus_->Close());
  // The interface can be opened again.
  OpenBus(false);
}

}  // namespace
}  // namespace canio

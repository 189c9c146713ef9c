// SLCAN: the record codec, and the backend and opening sequence end to end
// over a pseudo-terminal with a scripted adapter on the other side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "canio/slcan.h"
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

TEST(SLCANEncode, Records) {
  struct Case {
    Frame f;
    const char* want;
  } cases[] = {
      {frameOf(0x12, {0xAB, 0x01}), "t0122AB01\r"},
      {frameOf(0x7FF, {0, 0, 0, 0}, FlagRemote), "r7FF4\r"},
      {frameOf(0x1ABCDE, std::vector<uint8_t>(12), FlagFD | FlagBRS | FlagExtended),
       "B001ABCDE9000000000000000000000000\r"},
      {frameOf(0x1, {}, FlagFD), "d0010\r"},
      {frameOf(0x1FFFFFFF, {0xFF}, FlagExtended), "T1FFFFFFF1FF\r"},
      {frameOf(0x10, {}, FlagExtended | FlagRemote), "R000000100\r"},
      {frameOf(0x5, std::vector<uint8_t>(64, 0xA5), FlagFD), nullptr},
  };
  for (const auto& c : cases) {
    auto r = encodeSLCANFrame(c.f);
    ASSERT_OK(r);
    if (c.want) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r->size(), 1 + 3 + 1 + 128 + 1u);
      EXPECT_EQ(r->substr(0, 5), "d005F");
    }
    // Whatever is encoded parses back to the same frame.
    auto back = parseSLCANFrame(std::string_view(*r).substr(0, r->size() - 1));
    ASSERT_OK(back);
    EXPECT_EQ(back->ID, c.f.ID);
    EXPECT_EQ(back->Flags, c.f.Flags);
    EXPECT_EQ(back->Data, c.f.Data);
  }
}

TEST(SLCANEncode, RefusalsInOrder) {
  struct Case {
    Frame f;
    base::Error want;
  } cases[] = {
      {frameOf(0x800, std::vector<uint8_t>(13), FlagFD | FlagESI | FlagRemote), ErrSLCANCannotEncodeESI},
      {frameOf(0x800, std::vector<uint8_t>(13), FlagFD | FlagRemote), ErrRemoteOnFD},
      {frameOf(0x800, std::vector<uint8_t>(13), FlagFD), ErrIDOutOfRange},
      {frameOf(0x20000000, {}, FlagExtended), ErrIDOutOfRange},
      {frameOf(0x7FF, std::vector<uint8_t>(13), FlagFD), ErrInvalidFDLength},
      {frameOf(0x7FF, std::vector<uint8_t>(9)), ErrDataTooLong},
  };
  for (const auto& c : cases) {
    auto r = encodeSLCANFrame(c.f);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().SameAs(c.want)) << r.error().Text();
  }
  EXPECT_EQ(encodeSLCANFrame(frameOf(1, std::vector<uint8_t>(12), FlagFD | FlagESI)).error().Text(),
            "can: CANable SLCAN-FD cannot encode ESI");
}

TEST(SLCANParse, GoodRecords) {
  struct Case {
    const char* rec;
    uint32_t id;
    FrameFlags flags;
    size_t len;
  } cases[] = {
      {"t1238AABBCCDDEEFF0011", 0x123, 0, 8},           {"t1232aabb", 0x123, 0, 2},
      {"T1FFFFFFF0", 0x1FFFFFFF, FlagExtended, 0},      {"r7FF4", 0x7FF, FlagRemote, 4},
      {"r7FF400000000", 0x7FF, FlagRemote, 4},          {"R000000013", 1, FlagRemote | FlagExtended, 3},
      {"d0019000000000000000000000000", 1, FlagFD, 12}, {"b0010", 1, FlagFD | FlagBRS, 0},
      {"D000000011FF", 1, FlagFD | FlagExtended, 1},
  };
  for (const auto& c : cases) {
    auto f = parseSLCANFrame(c.rec);
    ASSERT_OK(f) << c.rec;
    EXPECT_EQ(f->ID, c.id) << c.rec;
    EXPECT_EQ(f->Flags, c.flags) << c.rec;
    EXPECT_EQ(f->Data.size(), c.len) << c.rec;
  }
  EXPECT_EQ(parseSLCANFrame("t1232aBcD")->Data, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(parseSLCANFrame("r1232FFFF")->Data, (std::vector<uint8_t>{0, 0}));  // placeholder ignored
  // A "d" record with length digit F carries 128 digits.
  EXPECT_EQ(parseSLCANFrame("d001F" + std::string(128, '1'))->Data.size(), 64u);
  EXPECT_FALSE(parseSLCANFrame("d001F" + std::string(126, '1')).ok());
}

TEST(SLCANParse, MalformedRecords) {
  struct Case {
    std::string rec;
    std::string text;  // empty: the plain malformed-record error
  } cases[] = {
      {"t123", ""},
      {"x1230", ""},
      {"", ""},
      {"T123456", ""},
      {"t12G0", "invalid SLCAN identifier: can: malformed SLCAN record"},
      {"t8000", "SLCAN identifier out of range: can: malformed SLCAN record"},
      {"T200000000", "SLCAN identifier out of range: can: malformed SLCAN record"},
      {"t123X", "invalid SLCAN DLC: can: malformed SLCAN record"},
      {"t1239", "classical SLCAN DLC exceeds 8: can: malformed SLCAN record"},
      {"r1232AB", "remote SLCAN placeholder length is 2, want 0 or 4: can: malformed SLCAN record"},
      {"r1231ZZ", "invalid remote SLCAN placeholder: can: malformed SLCAN record"},
      {"t1238" + std::string(15, 'A'),
       base::Sprintf("SLCAN payload length is %d, want %d: %w", 15, 16, ErrMalformedSLCAN)},
      {"t1231G0", "invalid SLCAN payload: can: malformed SLCAN record"},
  };
  for (const auto& c : cases) {
    auto f = parseSLCANFrame(c.rec);
    ASSERT_FALSE(f.ok()) << c.rec;
    EXPECT_TRUE(base::Is(f.error(), ErrMalformedSLCAN)) << c.rec;
    if (c.text.empty()) {
      EXPECT_TRUE(f.error().SameAs(ErrMalformedSLCAN)) << c.rec << ": " << f.error().Text();
    } else {
      EXPECT_EQ(f.error().Text(), c.text) << c.rec;
    }
  }
}

// ---- over a pseudo-terminal ----

class Pty {
 public:
  Pty() {
    char name[128];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    name_ = name;
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool ok() const { return master_ >= 0; }
  const std::string& name() const { return name_; }
  int master() const { return master_; }
  void Write(std::string_view s) const {
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Everything the port wrote within the limit, stopping once `until` is seen.
  std::string ReadUntil(std::string_view until, base::Duration limit = 2s) const {
    std::string out;
    auto end = base::Clock::now() + limit;
    while (base::Clock::now() < end && out.find(until) == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string name_;
};

// Calls readFrame until it gives something other than the idle signal.
base::Result<Frame> nextFrame(Backend& b, base::Duration limit = 2s) {
  auto end = base::Clock::now() + limit;
  for (;;) {
    auto r = b.readFrame();
    if (r.ok() || !r.error().SameAs(errInternalQueueEmpty) || base::Clock::now() > end) return r;
  }
}

class SLCANBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    auto port = OpenSerialPort(pty_.name(), 115200);
    ASSERT_OK(port);
    backend_ = newSLCANBackend(std::move(port).value(), pty_.name());
  }
  Pty pty_;
  std::unique_ptr<Backend> backend_;
};

TEST_F(SLCANBackendTest, RecordSplittingAcrossReads) {
  // Idle: the empty signal, promptly.
  auto idle = backend_->readFrame();
  EXPECT_TRUE(idle.error().SameAs(errInternalQueueEmpty));

  pty_.Write("t0011AA\rT000000022BBCC\r");
  auto a = nextFrame(*backend_);
  ASSERT_OK(a);
  EXPECT_EQ(a->ID, 1u);
  EXPECT_EQ(a->TimestampMicros, 0u);
  auto b = nextFrame(*backend_);
  ASSERT_OK(b);
  EXPECT_EQ(b->ID, 2u);
  EXPECT_EQ(b->Data, (std::vector<uint8_t>{0xBB, 0xCC}));

  pty_.Write("t12");
  EXPECT_TRUE(nextFrame(*backend_, 30ms).error().SameAs(errInternalQueueEmpty));
  pty_.Write("31AA\r");
  auto c = nextFrame(*backend_);
  ASSERT_OK(c);
  EXPECT_EQ(c->ID, 0x123u);

  // Acknowledgements (bare carriage returns) and blanks are skipped.
  pty_.Write("\r  \r t0040 \r");
  auto d = nextFrame(*backend_);
  ASSERT_OK(d);
  EXPECT_EQ(d->ID, 4u);
}

TEST_F(SLCANBackendTest, RefusalsEndARecordAndAcknowledgementsAreSkipped) {
  // What python-can calls the error byte (BEL) ends a record: each one is
  // one refusal, and the record after it is intact.
  pty_.Write("\at0011AA\r");
  auto refused = nextFrame(*backend_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), base::Sprintf("read SLCAN port %q: %w", pty_.name(), ErrSLCANRefused));
  EXPECT_TRUE(base::Is(refused.error(), ErrSLCANRefused));
  auto a = nextFrame(*backend_);
  ASSERT_OK(a);
  EXPECT_EQ(a->ID, 1u);

  pty_.Write("\a\at0022BBCC\r");
  EXPECT_TRUE(base::Is(nextFrame(*backend_).error(), ErrSLCANRefused));
  EXPECT_TRUE(base::Is(nextFrame(*backend_).error(), ErrSLCANRefused));
  auto b = nextFrame(*backend_);
  ASSERT_OK(b);
  EXPECT_EQ(b->ID, 2u);

  // Transmit acknowledgements ("z" standard, "Z" extended) are no records.
  pty_.Write("z\rZ\rz\rt0030\r");
  auto c = nextFrame(*backend_);
  ASSERT_OK(c);
  EXPECT_EQ(c->ID, 3u);
  EXPECT_TRUE(nextFrame(*backend_, 30ms).error().SameAs(errInternalQueueEmpty));
}

TEST_F(SLCANBackendTest, BadInputCostsOnlyItsRecord) {
  pty_.Write("t12\rt0051\rt0061AB\r");
  auto bad = nextFrame(*backend_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), base::Sprintf("read SLCAN port %q: %w", pty_.name(), ErrMalformedSLCAN));
  auto bad2 = nextFrame(*backend_);
  ASSERT_FALSE(bad2.ok());
  EXPECT_TRUE(base::Is(bad2.error(), ErrMalformedSLCAN));
  auto good = nextFrame(*backend_);
  ASSERT_OK(good);
  EXPECT_EQ(good->ID, 6u);

  // 139 bytes without a carriage return are discarded.
  pty_.Write(std::string(139, 'x'));
  auto big = nextFrame(*backend_);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(),
            base::Sprintf("read SLCAN port %q: record exceeds %d bytes: %w", pty_.name(), 138, ErrMalformedSLCAN));
  pty_.Write("t0070\r");
  auto after = nextFrame(*backend_);
  ASSERT_OK(after);
  EXPECT_EQ(after->ID, 7u);

  // 138 bytes are still a record in progress.
  pty_.Write("d001F" + std::string(128, '0') + "\r");
  auto longest = nextFrame(*backend_);
  ASSERT_OK(longest);
  EXPECT_EQ(longest->Data.size(), 64u);
}

TEST_F(SLCANBackendTest, SendResetClose) {
  ASSERT_OK(backend_->send(frameOf(0x12, {0xAB, 0x01})));
  EXPECT_EQ(pty_.ReadUntil("\r"), "t0122AB01\r");
  EXPECT_TRUE(backend_->send(frameOf(0x1, std::vector<uint8_t>(9))).SameAs(ErrDataTooLong));
  ASSERT_OK(backend_->reset());
  EXPECT_EQ(pty_.ReadUntil("O\r"), "C\rO\r");
  ASSERT_OK(backend_->close());
  EXPECT_EQ(pty_.ReadUntil("\r"), "C\r");
  EXPECT_OK(backend_->close());
  EXPECT_TRUE(backend_->send(frameOf(1, {})).SameAs(ErrBusClosed));
  EXPECT_TRUE(backend_->readFrame().error().SameAs(errInternalQueueEmpty));
}

// A CANable-like adapter: answers every command with a carriage return (or
// BEL for the one it refuses) and records what it was sent.
class ScriptedAdapter {
 public:
  explicit ScriptedAdapter(const Pty& pty, std::string refuse = "") : pty_(pty), refuse_(std::move(refuse)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedAdapter() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  bool WaitFor(const std::string& rec, base::Duration limit = 2s) {
    auto end = base::Clock::now() + limit;
    while (base::Clock::now() < end) {
      for (const auto& r : Records()) {
        if (r == rec) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  void run() {
    std::string buf;
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      char tmp[256];
      ssize_t n = ::read(pty_.master(), tmp, sizeof tmp);
      if (n <= 0) continue;
      buf.append(tmp, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\r')) != std::string::npos) {
        std::string rec = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        {
          std::lock_guard lock(mu_);
          records_.push_back(rec);
        }
        // Frames are acknowledged by real adapters with "z"/"Z"; commands with CR.
        bool frame = !rec.empty() && std::string("tTrRdDbB").find(rec[0]) != std::string::npos;
        std::string answer = rec == refuse_ ? "\a" : (frame ? "z\r" : "\r");
        ::write(pty_.master(), answer.data(), answer.size());
      }
    }
  }
  const Pty& pty_;
  std::string refuse_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> records_;
  std::thread thread_;
};

TEST(SLCANOpen, CommandSequences) {
  struct Case {
    bool fd;
    Options opts;
    std::vector<std::string> want;
  } cases[] = {
      {false, {}, {"S8", "M0", "A1", "O"}},
      {true, {.slcan = {.serialBaud = 115200, .silent = true, .autoRetransmit = false}}, {"S8", "Y5", "M1", "A0", "O"}},
      {true, {.bitrate = 0x001C, .slcan = {.dataBitrate = 2000000}}, {"S6", "Y2", "M0", "A1", "O"}},
  };
  for (auto& c : cases) {
    auto cmds = slcanOpenCommands(c.opts, c.fd);
    ASSERT_OK(cmds);
    EXPECT_EQ(*cmds, c.want);
  }
  auto bad = slcanOpenCommands({.bitrate = 0x1234}, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidParameterValue));
}

TEST(SLCANOpen, EndToEndClassic) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ScriptedAdapter adapter(pty);
  auto opened = OpenSLCAN(pty.name());
  ASSERT_OK(opened);
  BusPtr bus = *opened;
  EXPECT_EQ(adapter.Records(), (std::vector<std::string>{"C", "S8", "M0", "A1", "O"}));
  EXPECT_FALSE(bus->IsFD());

  ASSERT_OK(bus->Send(nullptr, frameOf(0x12, {0xAB, 0x01})));
  EXPECT_TRUE(adapter.WaitFor("t0122AB01"));
  EXPECT_TRUE(bus->Send(nullptr, frameOf(1, std::vector<uint8_t>(8), FlagFD)).SameAs(ErrFDRequiresFDBus));
  EXPECT_TRUE(bus->Status().error().SameAs(ErrNotSupported));

  pty.Write("T01ABCDEF2AABB\rtXYZ0\rt0011CC\r");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto f = bus->ReadOne(ctx);
  ASSERT_OK(f);
  EXPECT_EQ(f->ID, 0x1ABCDEFu);
  EXPECT_EQ(f->Flags, FlagExtended);
  // The adapter's "z" acknowledgements of our frame are malformed records:
  // they reach the error queue and cost nothing else.
  auto g = bus->ReadOne(ctx);
  ASSERT_OK(g);
  EXPECT_EQ(g->ID, 1u);
  auto e = bus->Errors().PopFor(2s);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(base::Is(*e, ErrMalformedSLCAN));

  ASSERT_OK(bus->Reset());
  EXPECT_TRUE(adapter.WaitFor("C"));
  ASSERT_OK(bus->Close());
  auto recs = adapter.Records();
  ASSERT_FALSE(recs.empty());
  EXPECT_TRUE(adapter.WaitFor("C"));
  EXPECT_TRUE(bus->Send(nullptr, frameOf(1, {})).SameAs(ErrBusClosed));
}

TEST(SLCANOpen, EndToEndFD) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ScriptedAdapter adapter(pty);
  auto opened = OpenSLCANFD(pty.name(), {.slcan = {.serialBaud = 115200, .silent = true, .autoRetransmit = false}});
  ASSERT_OK(opened);
  BusPtr bus = *opened;
  EXPECT_EQ(adapter.Records(), (std::vector<std::string>{"C", "S8", "Y5", "M1", "A0", "O"}));
  EXPECT_TRUE(bus->IsFD());
  auto fd = NewFDFrame(0x1ABCDE, std::vector<uint8_t>(12), true, true);
  ASSERT_OK(bus->Send(nullptr, *fd));
  EXPECT_TRUE(adapter.WaitFor("B001ABCDE9" + std::string(24, '0')));
  pty.Write("b1239" + std::string(24, 'F') + "\r");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto f = bus->ReadOne(ctx);
  ASSERT_OK(f);
  EXPECT_EQ(f->Flags, FlagFD | FlagBRS);
  EXPECT_EQ(f->Data, std::vector<uint8_t>(12, 0xFF));
  ASSERT_OK(bus->Close());
}

TEST(SLCANOpen, Failures) {
  {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ScriptedAdapter adapter(pty, "M0");
    auto opened = OpenSLCAN(pty.name());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Text(),
              base::Sprintf("SLCAN command %q on port %q: adapter refused the command", "M0", pty.name()));
    EXPECT_FALSE(adapter.WaitFor("O", 50ms));
  }
  {
    Pty pty;
    ASSERT_TRUE(pty.ok());  // nobody answers
    auto start = base::Clock::now();
    auto opened = OpenSLCAN(pty.name());
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().Text().find("no answer within"), std::string::npos) << opened.error().Text();
    EXPECT_LT(base::Clock::now() - start, 3s);
  }
  auto missing = OpenSLCAN("/nonexistent/tty");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "open SLCAN port \"/nonexistent/tty\": open /nonexistent/tty: no such file or directory");
  auto ev = OpenSLCAN("/nonexistent/tty", {.receiveMode = ReceiveEvent});
  EXPECT_TRUE(ev.error().SameAs(ErrNotSupported));
}

}  // namespace
}  // namespace canio

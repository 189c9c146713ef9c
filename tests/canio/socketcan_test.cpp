// The SocketCAN channel functions against a stand-in kernel: a socketpair
// that carries the kernel's frame records, so encoding, decoding, errors,
// short writes and filters run through real system calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/raw.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "canio/raw/socketcan.h"
#include "canio/raw/sys.h"
#include "sim/fake_socketcan.h"

namespace canio::raw {
namespace {

std::string uniqueName(const char* base) {
  static std::atomic<int> n{0};
  return std::string(base) + std::to_string(n++);
}

class SocketCANTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_ = std::make_shared<sim::FakeCANSys>();
    SetSys(sys_);
  }
  void TearDown() override {
    for (auto h : opened_) Uninitialize(h);
    SetSys(nullptr);
  }
  // An interface and an open channel on it; returns the handle.
  TPCANHandle OpenChannel(bool fd, int* peer) {
    std::string name = uniqueName("sc");
    *peer = sys_->AddInterface(name);
    TPCANHandle h = SocketCANHandle(name);
    TPCANStatus st = fd ? InitializeFD(h, "") : Initialize(h, 0x0014);
    EXPECT_EQ(st, StatusOK);
    opened_.push_back(h);
    return h;
  }
  std::shared_ptr<sim::FakeCANSys> sys_;
  std::vector<TPCANHandle> opened_;
};

int FakeRecvSize(int peer) { return static_cast<int>(sim::FakeCANSys::RecvRecord(peer).size()); }

std::vector<uint8_t> classicRecord(uint32_t canID, std::vector<uint8_t> data) {
  std::vector<uint8_t> r(16, 0);
  std::memcpy(r.data(), &canID, 4);
  r[4] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), r.begin() + 8);
  return r;
}

std::vector<uint8_t> fdRecord(uint32_t canID, uint8_t flags, std::vector<uint8_t> data) {
  std::vector<uint8_t> r(72, 0);
  std::memcpy(r.data(), &canID, 4);
  r[4] = static_cast<uint8_t>(data.size());
  r[5] = flags;
  std::copy(data.begin(), data.end(), r.begin() + 8);
  return r;
}

TEST(SocketCANRegistry, HandlesAreStableAndNeverReused) {
  std::string a = uniqueName("reg"), b = uniqueName("reg");
  TPCANHandle ha = SocketCANHandle(a);
  TPCANHandle hb = SocketCANHandle(b);
  EXPECT_GE(ha, 0xA000);
  EXPECT_EQ(hb, ha + 1);
  EXPECT_EQ(SocketCANHandle(a), ha);
  EXPECT_EQ(SocketCANInterface(hb), b);
  EXPECT_EQ(SocketCANHandle(""), 0);
  EXPECT_FALSE(SocketCANInterface(0).has_value());
}

TEST(SocketCANErrorText, EveryStatusHasItsText) {
  struct Case {
    TPCANStatus st;
    const char* text;
  } cases[] = {
      {0, "no error"},
      {0x20, "receive queue empty"},
      {0x80, "transmit queue full"},
      {0x200, "SocketCAN is not available"},
      {0x400, "SocketCAN channel is already open"},
      {0x2000, "SocketCAN filter limit exceeded"},
      {0x8000, "invalid SocketCAN interface"},
      {0x20000, "invalid CAN frame data"},
      {0x80000, "operation is not supported by the SocketCAN backend"},
      {0x4000000, "SocketCAN channel is not initialized"},
      {0x10000, "unknown SocketCAN error"},
      {0x1234, "unknown SocketCAN error"},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(GetErrorText(c.st, 9, &text), StatusOK);
    EXPECT_EQ(text, c.text) << std::hex << c.st;
  }
}

TEST_F(SocketCANTest, OpeningFailures) {
  // Unregistered handle (0 among them).
  EXPECT_EQ(Initialize(0, 0), StatusNotSupported);
  EXPECT_EQ(Initialize(0x9FFF, 0), StatusNotSupported);
  // Unknown interface.
  EXPECT_EQ(Initialize(SocketCANHandle(uniqueName("missing")), 0), StatusInvalidInterface);
  // Second open of the same handle.
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  EXPECT_EQ(Initialize(h, 0), StatusAlreadyOpen);
  EXPECT_EQ(InitializeFD(h, ""), StatusAlreadyOpen);
  // The kernel refuses the socket.
  std::string name = uniqueName("perm");
  sys_->AddInterface(name);
  sys_->FailSocket(EPERM);
  EXPECT_EQ(Initialize(SocketCANHandle(name), 0), StatusNotAvailable);
  sys_->FailSocket(EMFILE);
  EXPECT_EQ(Initialize(SocketCANHandle(name), 0), StatusUnknown);
}

TEST_F(SocketCANTest, FDOpenSetsFDFramesAndFailureClosesSocket) {
  std::string name = uniqueName("fdopt");
  sys_->AddInterface(name);
  sys_->FailSockOpt(SOL_CAN_RAW, CAN_RAW_FD_FRAMES, ENOPROTOOPT);
  EXPECT_EQ(InitializeFD(SocketCANHandle(name), ""), StatusUnknown);
  EXPECT_EQ(GetStatus(SocketCANHandle(name)), StatusNotInitialized);
  auto opts = sys_->SockOpts();
  ASSERT_FALSE(opts.empty());
  EXPECT_EQ(opts.back().level, SOL_CAN_RAW);
  EXPECT_EQ(opts.back().opt, CAN_RAW_FD_FRAMES);
}

TEST_F(SocketCANTest, SocketsAreCloseOnExec) {
  // Children (ip, udevadm, nmcli) must not inherit a CAN socket.
  int peer;
  OpenChannel(false, &peer);
  OpenChannel(true, &peer);
  auto fds = sys_->BoundFDs();
  ASSERT_EQ(fds.size(), 2u);
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
  }
}

TEST_F(SocketCANTest, UninitializeWaitsForARunningWrite) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  std::promise<void> started;
  std::atomic<bool> once{false};
  sys_->SetWriteHook([&] {
    if (!once.exchange(true)) started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  TPCANMsg m;
  m.ID = 0x12;
  m.Len = 1;
  std::future<TPCANStatus> write = std::async(std::launch::async, [&] { return Write(h, &m); });
  started.get_future().wait();
  // The write is inside the kernel now; the close must not pull the
  // descriptor from under it.
  EXPECT_EQ(Uninitialize(h), StatusOK);
  opened_.clear();
  EXPECT_EQ(write.get(), StatusOK);
  EXPECT_EQ(sys_->ClosedWhileWriting(), 0);
  EXPECT_EQ(FakeRecvSize(peer), 16);
  // Later writes find no channel.
  EXPECT_EQ(Write(h, &m), StatusNotInitialized);
}

TEST_F(SocketCANTest, ChannelLifecycleAndClosedHandles) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  EXPECT_EQ(GetStatus(h), StatusOK);
  EXPECT_EQ(Reset(h), StatusOK);
  uint32_t v = 0;
  EXPECT_EQ(GetValue(h, 4, &v, 4), StatusNotSupported);
  EXPECT_EQ(Uninitialize(h), StatusOK);
  opened_.clear();
  EXPECT_EQ(Uninitialize(h), StatusNotInitialized);
  EXPECT_EQ(GetStatus(h), StatusNotInitialized);
  EXPECT_EQ(Reset(h), StatusNotInitialized);
  EXPECT_EQ(GetValue(h, 4, &v, 4), StatusNotInitialized);
  TPCANMsg m;
  TPCANTimestamp ts;
  EXPECT_EQ(Read(h, &m, &ts), StatusNotInitialized);
  EXPECT_EQ(Write(h, &m), StatusNotInitialized);
  EXPECT_EQ(FilterMessages(h, 0, 1, 0), StatusNotInitialized);
}

// Channels opened, used and closed on several threads at once while another
// channel stays open: every channel sees only its own frames, filters and
// timestamp mode, and each close leaves the others working.
TEST_F(SocketCANTest, ChannelsOpenAndCloseConcurrentlyEachWithItsOwnState) {
  int stayPeer;
  TPCANHandle stay = OpenChannel(false, &stayPeer);
  ASSERT_EQ(FilterMessages(stay, 0x700, 0x700, 0), StatusOK);
  ASSERT_EQ(EnableRxTimestamp(stay, 1), StatusOK);

  constexpr int kThreads = 4, kRounds = 100;
  struct Lane {
    std::string name;
    int peer = -1;
    TPCANHandle h = 0;
    std::string failure;
  };
  std::vector<Lane> lanes(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    lanes[t].name = uniqueName("cc");
    lanes[t].peer = sys_->AddInterface(lanes[t].name);
    lanes[t].h = SocketCANHandle(lanes[t].name);
  }
  auto run = [&](int t) -> std::string {
    Lane& l = lanes[t];
    const bool fd = t % 2 == 1;
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t id = 0x100 * (t + 1) + i % 8;
      if ((fd ? InitializeFD(l.h, "") : Initialize(l.h, 0)) != StatusOK) return "open";
      if (FilterMessages(l.h, id, id, 0) != StatusOK) return "filter";
      auto filters = ChannelFilters(l.h);
      if (!filters || filters->size() != 1 || (*filters)[0].can_id != id) return "filters of another channel";
      if (i % 2 == 0 && EnableRxTimestamp(l.h, 2) != StatusOK) return "timestamp";
      TPCANMsg out;
      out.ID = id;
      out.Len = 1;
      out.Data[0] = static_cast<uint8_t>(i);
      if (Write(l.h, &out) != StatusOK) return "write";
      auto sent = sim::FakeCANSys::RecvRecord(l.peer);
      uint32_t sentID = 0;
      if (sent.size() != 16) return "record size";
      std::memcpy(&sentID, sent.data(), 4);
      if (sentID != id || sent[8] != static_cast<uint8_t>(i)) return "record of another channel";
      auto rec = classicRecord(id, {static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
      if (!sim::FakeCANSys::SendRecord(l.peer, rec.data(), rec.size())) return "peer send";
      TPCANMsgFD in;
      uint64_t us = 0;
      TPCANStatus st = ReadFD(l.h, &in, &us);
      if (st != StatusOK || in.ID != id || in.Data[0] != t || in.Data[1] != static_cast<uint8_t>(i)) {
        return "read " + std::to_string(st);
      }
      if (Uninitialize(l.h) != StatusOK) return "close";
      if (Write(l.h, &out) != StatusNotInitialized) return "write after close";
    }
    return "";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { lanes[t].failure = run(t); });
  // The channel that stays keeps working meanwhile.
  int seen = 0;
  for (int i = 0; i < 50; ++i) {
    auto rec = classicRecord(0x700, {static_cast<uint8_t>(i)});
    ASSERT_TRUE(sim::FakeCANSys::SendRecord(stayPeer, rec.data(), rec.size()));
    TPCANMsg m;
    TPCANTimestamp ts;
    if (Read(stay, &m, &ts) == StatusOK && m.ID == 0x700u && m.Data[0] == i) ++seen;
  }
  for (auto& t : threads) t.join();
  for (const auto& l : lanes) EXPECT_EQ(l.failure, "") << l.name;
  EXPECT_EQ(seen, 50);
  ASSERT_TRUE(ChannelFilters(stay).has_value());
  ASSERT_EQ(ChannelFilters(stay)->size(), 1u);
  EXPECT_EQ((*ChannelFilters(stay))[0].can_id, 0x700u);
  EXPECT_EQ(sys_->ClosedWhileWriting(), 0);
}

// A channel keeps the system calls it was opened through when another set
// is installed, down to its close.
TEST_F(SocketCANTest, ChannelKeepsTheSystemCallsItWasOpenedThrough) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  SetSys(std::make_shared<sim::FakeCANSys>());
  TPCANMsg m;
  m.ID = 0x21;
  m.Len = 1;
  EXPECT_EQ(Write(h, &m), StatusOK);
  EXPECT_EQ(FakeRecvSize(peer), 16);
  auto rec = classicRecord(0x22, {5});
  ASSERT_TRUE(sim::FakeCANSys::SendRecord(peer, rec.data(), rec.size()));
  TPCANTimestamp ts;
  ASSERT_EQ(Read(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x22u);
  EXPECT_EQ(sys_->OpenSockets(), 1);
  EXPECT_EQ(Uninitialize(h), StatusOK);
  opened_.clear();
  EXPECT_EQ(sys_->OpenSockets(), 0);  // closed through the set it was opened with
}

TEST_F(SocketCANTest, ClassicWriteEncodesKernelRecord) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  struct Case {
    TPCANMsg msg;
    TPCANStatus want;
    uint32_t canID;
  } cases[] = {
      {{0x123, 0, 3, {1, 2, 3}}, StatusOK, 0x123},
      {{0x7FF, MsgTypeRemote, 0, {}}, StatusOK, 0x7FF | CAN_RTR_FLAG},
      {{0x1FFFFFFF, MsgTypeExtended, 8, {1, 2, 3, 4, 5, 6, 7, 8}}, StatusOK, 0x1FFFFFFF | CAN_EFF_FLAG},
      {{0x800, 0, 0, {}}, StatusInvalidFrame, 0},
      {{0x20000000, MsgTypeExtended, 0, {}}, StatusInvalidFrame, 0},
      {{0x100, 0, 9, {}}, StatusInvalidFrame, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.ID);
    ASSERT_EQ(Write(h, &c.msg), c.want);
    if (c.want != StatusOK) continue;
    auto rec = sim::FakeCANSys::RecvRecord(peer);
    ASSERT_EQ(rec.size(), 16u);
    uint32_t id;
    std::memcpy(&id, rec.data(), 4);
    EXPECT_EQ(id, c.canID);
    EXPECT_EQ(rec[4], c.msg.Len);
    EXPECT_EQ(rec[5] | rec[6] | rec[7], 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rec[8 + i], i < c.msg.Len ? c.msg.Data[i] : 0) << i;
  }
  // Nothing of the rejected frames reached the wire.
  EXPECT_TRUE(sim::FakeCANSys::RecvRecord(peer).empty());
}

TEST_F(SocketCANTest, FDWriteEncodesKernelRecord) {
  int peer;
  TPCANHandle h = OpenChannel(true, &peer);
  TPCANMsgFD m;
  m.ID = 0x1ABCDE;
  m.MsgType = MsgTypeFD | MsgTypeExtended | MsgTypeBRS | MsgTypeESI | MsgTypeRemote;
  m.DLC = 9;  // 12 bytes
  for (int i = 0; i < 12; ++i) m.Data[i] = static_cast<uint8_t>(0xA0 + i);
  m.Data[12] = 0xEE;  // past the length: must not be written
  ASSERT_EQ(WriteFD(h, &m), StatusOK);
  auto rec = sim::FakeCANSys::RecvRecord(peer);
  ASSERT_EQ(rec.size(), 72u);
  uint32_t id;
  std::memcpy(&id, rec.data(), 4);
  EXPECT_EQ(id, 0x1ABCDEu | CAN_EFF_FLAG);  // never a remote bit on FD
  EXPECT_EQ(rec[4], 12);
  EXPECT_EQ(rec[5], CANFD_FDF | CANFD_BRS | CANFD_ESI);
  EXPECT_EQ(rec[8], 0xA0);
  EXPECT_EQ(rec[19], 0xAB);
  EXPECT_EQ(rec[20], 0);
  m.DLC = 16;
  EXPECT_EQ(WriteFD(h, &m), StatusInvalidFrame);

  int peer2;
  TPCANHandle classic = OpenChannel(false, &peer2);
  m.DLC = 1;
  EXPECT_EQ(WriteFD(classic, &m), StatusNotSupported);
}

TEST_F(SocketCANTest, WriteFailuresMapToStatus) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  TPCANMsg m{0x10, 0, 1, {0x55}};
  struct Case {
    int err;
    TPCANStatus want;
  } cases[] = {{EAGAIN, StatusTransmitFull},
               {ENOBUFS, StatusTransmitFull},
               {ENETDOWN, StatusInvalidInterface},
               {ENXIO, StatusInvalidInterface},
               {EACCES, StatusNotAvailable},
               {EINVAL, StatusInvalidInterface},
               {EIO, StatusUnknown}};
  for (const auto& c : cases) {
    sys_->FailNextWrite(c.err);
    EXPECT_EQ(Write(h, &m), c.want) << c.err;
  }
  sys_->ShortNextWrite(10);
  EXPECT_EQ(Write(h, &m), StatusTransmitFull);
  EXPECT_EQ(Write(h, &m), StatusOK);
}

TEST_F(SocketCANTest, ClassicReadDecodesRecord) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  TPCANMsg m;
  TPCANTimestamp ts;
  EXPECT_EQ(Read(h, &m, &ts), StatusQueueEmpty);  // idle channel, at once

  auto rec = classicRecord(0x1234567 | CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG, {9, 8});
  rec[10] = 0x77;  // a byte past the length is not copied
  ASSERT_TRUE(sim::FakeCANSys::SendRecord(peer, rec.data(), rec.size()));
  ASSERT_EQ(Read(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x1234567u);
  EXPECT_EQ(m.MsgType, MsgTypeExtended | MsgTypeRemote);
  EXPECT_EQ(m.Len, 2);
  EXPECT_EQ(m.Data[0], 9);
  EXPECT_EQ(m.Data[2], 0);
  EXPECT_GT(TimestampToMicros(ts), 1600000000ULL * 1000000ULL);

  auto bad = classicRecord(0x1, {});
  bad[4] = 9;
  sim::FakeCANSys::SendRecord(peer, bad.data(), bad.size());
  EXPECT_EQ(Read(h, &m, &ts), StatusInvalidFrame);
  auto fd = fdRecord(0x1, CANFD_FDF, {1});
  sim::FakeCANSys::SendRecord(peer, fd.data(), fd.size());
  EXPECT_EQ(Read(h, &m, &ts), StatusInvalidFrame);  // only 16-byte records on a classic read
}

TEST_F(SocketCANTest, FDReadAcceptsClassicAndFDRecords) {
  int peer;
  TPCANHandle h = OpenChannel(true, &peer);
  struct Case {
    std::vector<uint8_t> rec;
    TPCANStatus want;
    uint32_t id;
    uint8_t type;
    uint8_t dlc;
  };
  auto shortFD = fdRecord(0x42, CANFD_FDF, {1, 2, 3});
  shortFD.resize(40);
  auto shortNoFDF = fdRecord(0x42, 0, {1});
  shortNoFDF.resize(40);
  auto tooLong = fdRecord(0x42, CANFD_FDF, {});
  tooLong[4] = 65;
  auto oddLen = fdRecord(0x42, CANFD_FDF, std::vector<uint8_t>(13, 1));
  std::vector<Case> cases = {
      {classicRecord(0x321, {1, 2, 3}), StatusOK, 0x321, 0, 3},
      {fdRecord(0x1ABCDE | CAN_EFF_FLAG, CANFD_FDF | CANFD_BRS | CANFD_ESI, std::vector<uint8_t>(64, 7)), StatusOK,
       0x1ABCDE, MsgTypeFD | MsgTypeExtended | MsgTypeBRS | MsgTypeESI, 15},
      {shortFD, StatusOK, 0x42, MsgTypeFD, 3},
      {shortNoFDF, StatusInvalidFrame, 0, 0, 0},
      {tooLong, StatusInvalidFrame, 0, 0, 0},
      {oddLen, StatusOK, 0x42, MsgTypeFD, 0},  // a length outside the FD set has no code
      {std::vector<uint8_t>(8, 0), StatusInvalidFrame, 0, 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    ASSERT_TRUE(sim::FakeCANSys::SendRecord(peer, c.rec.data(), c.rec.size()));
    TPCANMsgFD m;
    uint64_t ts = 0;
    ASSERT_EQ(ReadFD(h, &m, &ts), c.want);
    if (c.want != StatusOK) continue;
    EXPECT_EQ(m.ID, c.id);
    EXPECT_EQ(m.MsgType, c.type);
    EXPECT_EQ(m.DLC, c.dlc);
    EXPECT_EQ(m.Data[0], c.rec[8]);
    EXPECT_GT(ts, 0u);
  }
}

TEST_F(SocketCANTest, VanishedInterfaceFailsReadsAndWrites) {
  std::string name = uniqueName("gone");
  int peer = sys_->AddInterface(name);
  TPCANHandle h = SocketCANHandle(name);
  ASSERT_EQ(Initialize(h, 0), StatusOK);
  opened_.push_back(h);
  sys_->SetGone(name, true);
  TPCANMsg m{};
  TPCANTimestamp ts;
  EXPECT_EQ(Read(h, &m, &ts), StatusInvalidInterface);
  EXPECT_EQ(Write(h, &m), StatusInvalidInterface);
  sys_->SetGone(name, false);
  EXPECT_EQ(Read(h, &m, &ts), StatusQueueEmpty);
  auto rec = classicRecord(0x9, {4});
  ASSERT_TRUE(sim::FakeCANSys::SendRecord(peer, rec.data(), rec.size()));
  ASSERT_EQ(Read(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x9u);
}

TEST(SocketCANFilters, AlignedBlocks) {
  struct Case {
    uint32_t from, to;
    uint8_t mode;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      {0x100, 0x1FF, 0, {{0x100, 0xC0000700}}},
      {0x101, 0x103, 0, {{0x101, 0xC00007FF}, {0x102, 0xC00007FE}}},
      {0, 0x1FFFFFFF, MsgTypeExtended, {{0x80000000, 0xC0000000}}},
      {0, 0x7FF, 0, {{0, 0xC0000000}}},
      {5, 5, 0, {{5, 0xC00007FF}}},
      {0x7FE, 0x7FF, 0, {{0x7FE, 0xC00007FE}}},
      {1, 6, 0, {{1, 0xC00007FF}, {2, 0xC00007FE}, {4, 0xC00007FE}, {6, 0xC00007FF}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    std::vector<can_filter> got;
    ASSERT_EQ(socketCANFilters(c.from, c.to, c.mode, &got), StatusOK);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].can_id, c.want[i].first);
      EXPECT_EQ(got[i].can_mask, c.want[i].second);
    }
  }
  std::vector<can_filter> got;
  EXPECT_EQ(socketCANFilters(5, 4, 0, &got), StatusInvalidInterface);
  EXPECT_EQ(socketCANFilters(0, 0x800, 0, &got), StatusInvalidInterface);
  EXPECT_EQ(socketCANFilters(0, 0x20000000, MsgTypeExtended, &got), StatusInvalidInterface);
}

TEST(SocketCANFilters, BlocksCoverTheRangeExactly) {
  // Property check over many ranges: the blocks are disjoint, aligned and
  // together hold exactly from..to.
  for (uint32_t from = 0; from < 70; from += 3) {
    for (uint32_t to = from; to < 140; to += 7) {
      std::vector<can_filter> got;
      ASSERT_EQ(socketCANFilters(from, to, 0, &got), StatusOK);
      for (uint32_t id = 0; id < 160; ++id) {
        int matches = 0;
        for (const auto& f : got) matches += ((id & f.can_mask) == (f.can_id & f.can_mask));
        ASSERT_EQ(matches, (id >= from && id <= to) ? 1 : 0) << from << ".." << to << " id " << id;
      }
    }
  }
}

TEST_F(SocketCANTest, FiltersAreAppliedAndLimited) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  ASSERT_EQ(FilterMessages(h, 0x100, 0x1FF, 0), StatusOK);
  ASSERT_EQ(FilterMessages(h, 0x10, 0x10, 0), StatusOK);
  EXPECT_EQ(ChannelFilters(h)->size(), 2u);
  for (uint32_t id : {0x0FFu, 0x100u, 0x10u, 0x200u, 0x150u | CAN_EFF_FLAG, 0x1FFu}) {
    auto rec = classicRecord(id, {1});
    sim::FakeCANSys::SendRecord(peer, rec.data(), rec.size());
  }
  std::vector<uint32_t> got;
  TPCANMsg m;
  TPCANTimestamp ts;
  while (Read(h, &m, &ts) == StatusOK) got.push_back(m.ID);
  EXPECT_EQ(got, (std::vector<uint32_t>{0x100, 0x10, 0x1FF}));

  // 256 single identifiers fill the table to 258; 255 more would exceed it.
  for (uint32_t id = 0x201; id < 0x400; id += 2) ASSERT_EQ(FilterMessages(h, id, id, 0), StatusOK);
  ASSERT_EQ(ChannelFilters(h)->size(), 258u);
  for (uint32_t id = 0x401; id < 0x600 && ChannelFilters(h)->size() < 512; id += 2) {
    ASSERT_EQ(FilterMessages(h, id, id, 0), StatusOK);
  }
  ASSERT_EQ(ChannelFilters(h)->size(), 512u);
  size_t setsBefore = sys_->SockOpts().size();
  EXPECT_EQ(FilterMessages(h, 0x700, 0x700, 0), StatusFilterLimit);
  EXPECT_EQ(ChannelFilters(h)->size(), 512u);
  EXPECT_EQ(sys_->SockOpts().size(), setsBefore);  // the socket was not touched

  // Opening the filter again lets everything through and clears the list.
  uint32_t open = 1;
  EXPECT_EQ(SetValue(h, 4, &open, 4), StatusOK);
  EXPECT_TRUE(ChannelFilters(h)->empty());
  auto rec = classicRecord(0x0FF, {});
  sim::FakeCANSys::SendRecord(peer, rec.data(), rec.size());
  ASSERT_EQ(Read(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x0FFu);
}

TEST_F(SocketCANTest, OneRangeNeedingTooManyFiltersChangesNothing) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  // 1..0x3FE needs 18 blocks; with 500 single filters set first, 518 > 512.
  for (uint32_t id = 0x400; id < 0x400 + 2 * 500; id += 2) ASSERT_EQ(FilterMessages(h, id, id, 0), StatusOK);
  auto before = *ChannelFilters(h);
  EXPECT_EQ(FilterMessages(h, 1, 0x3FE, 0), StatusFilterLimit);
  auto after = *ChannelFilters(h);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(std::memcmp(after.data(), before.data(), after.size() * sizeof(can_filter)), 0);
}

TEST_F(SocketCANTest, SetValueRules) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  uint32_t one = 1, two = 2, oneHigh = 0x101;
  EXPECT_EQ(SetValue(h, 5, &one, 4), StatusNotSupported);
  EXPECT_EQ(SetValue(h, 4, nullptr, 4), StatusInvalidInterface);
  EXPECT_EQ(SetValue(h, 4, &one, 3), StatusInvalidInterface);
  EXPECT_EQ(SetValue(h, 4, &two, 4), StatusNotSupported);
  EXPECT_EQ(SetValue(h, 4, &oneHigh, 4), StatusOK);  // only the low byte counts
  EXPECT_EQ(SetValue(0xFFFE, 5, &one, 4), StatusNotInitialized);
  EXPECT_EQ(SetValue(0xFFFE, 4, &one, 4), StatusNotInitialized);
  auto opts = sys_->SockOpts();
  ASSERT_FALSE(opts.empty());
  EXPECT_EQ(opts.back().opt, CAN_RAW_FILTER);
  EXPECT_EQ(opts.back().value, std::vector<uint8_t>(8, 0));  // one filter {0, 0}
}

TEST_F(SocketCANTest, SocketSettings) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  EXPECT_EQ(SetCANRawSockoptInt(h, CAN_RAW_LOOPBACK, 0), StatusOK);
  EXPECT_EQ(SetCANRawErrFilter(h, 0x1FFFFFFF), StatusOK);
  EXPECT_EQ(SetCANRawJoinFilters(h, true), StatusOK);
  EXPECT_EQ(SetSocketBuffers(h, 65536, 0), StatusOK);
  EXPECT_EQ(SetReadWriteTimeout(h, std::chrono::nanoseconds(1500), std::chrono::seconds(2)), StatusOK);
  EXPECT_EQ(EnableRxTimestamp(h, 7), StatusInvalidInterface);
  auto opts = sys_->SockOpts();
  auto find = [&](int level, int opt) -> std::optional<std::vector<uint8_t>> {
    for (auto it = opts.rbegin(); it != opts.rend(); ++it) {
      if (it->level == level && it->opt == opt) return it->value;
    }
    return std::nullopt;
  };
  auto asInt = [](const std::vector<uint8_t>& v) {
    int32_t x = 0;
    std::memcpy(&x, v.data(), std::min<size_t>(4, v.size()));
    return x;
  };
  ASSERT_TRUE(find(SOL_CAN_RAW, CAN_RAW_LOOPBACK));
  EXPECT_EQ(asInt(*find(SOL_CAN_RAW, CAN_RAW_LOOPBACK)), 0);
  EXPECT_EQ(static_cast<uint32_t>(asInt(*find(SOL_CAN_RAW, CAN_RAW_ERR_FILTER))), 0x1FFFFFFFu);
  EXPECT_EQ(asInt(*find(SOL_CAN_RAW, CAN_RAW_JOIN_FILTERS)), 1);
  EXPECT_EQ(asInt(*find(SOL_SOCKET, SO_RCVBUF)), 65536);
  EXPECT_FALSE(find(SOL_SOCKET, SO_SNDBUF));  // 0 is not applied
  auto rcv = find(SOL_SOCKET, SO_RCVTIMEO);
  ASSERT_TRUE(rcv && rcv->size() == 16);
  int64_t tv[2];
  std::memcpy(tv, rcv->data(), 16);
  EXPECT_EQ(tv[0], 0);
  EXPECT_EQ(tv[1], 2);  // 1.5 us rounded up
  auto snd = find(SOL_SOCKET, SO_SNDTIMEO);
  ASSERT_TRUE(snd);
  std::memcpy(tv, snd->data(), 16);
  EXPECT_EQ(tv[0], 2);
  EXPECT_EQ(tv[1], 0);
}

TEST_F(SocketCANTest, ReceiveTimestampsComeFromTheKernel) {
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    int peer;
    TPCANHandle h = OpenChannel(false, &peer);
    ASSERT_EQ(EnableRxTimestamp(h, mode), StatusOK);
    auto rec = classicRecord(0x1, {1});
    ASSERT_TRUE(sim::FakeCANSys::SendRecord(peer, rec.data(), rec.size()));
    TPCANMsg m;
    TPCANTimestamp ts;
    ASSERT_EQ(Read(h, &m, &ts), StatusOK);
    EXPECT_EQ(m.Len, 1);
    auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    uint64_t us = TimestampToMicros(ts);
    EXPECT_LE(us, now);
    EXPECT_GT(us, now - 5000000);
  }
}

TEST_F(SocketCANTest, HardwareTimestampFallsBackToNanoseconds) {
  int peer;
  TPCANHandle h = OpenChannel(false, &peer);
  sys_->FailSockOpt(SOL_SOCKET, 37, EOPNOTSUPP);
  ASSERT_EQ(EnableRxTimestamp(h, 3), StatusOK);
  auto opts = sys_->SockOpts();
  EXPECT_EQ(opts.back().opt, 35);
}

TEST(SocketCANTimestamps, ControlMessages) {
  auto build = [](int type, std::vector<int64_t> words, std::vector<uint8_t>* storage) {
    storage->assign(CMSG_SPACE(words.size() * 8), 0);
    msghdr msg{};
    msg.msg_control = storage->data();
    msg.msg_controllen = storage->size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(words.size() * 8);
    std::memcpy(CMSG_DATA(c), words.data(), words.size() * 8);
    return msg;
  };
  std::vector<uint8_t> s;
  auto m = build(29, {100, 250}, &s);
  EXPECT_EQ(kernelTimestampMicros(&m), 100000250u);
  m = build(35, {100, 250999}, &s);
  EXPECT_EQ(kernelTimestampMicros(&m), 100000250u);
  m = build(37, {1, 5000, 0, 0, 2, 7000}, &s);
  EXPECT_EQ(kernelTimestampMicros(&m), 2000007u);  // raw hardware time
  m = build(37, {1, 5000, 0, 0, 0, 0}, &s);
  EXPECT_EQ(kernelTimestampMicros(&m), 1000005u);  // software time when no hardware time
  m = build(37, {1, 5000}, &s);                    // too short
  EXPECT_FALSE(kernelTimestampMicros(&m));
  m = build(99, {1, 2}, &s);
  EXPECT_FALSE(kernelTimestampMicros(&m));
  msghdr empty{};
  EXPECT_FALSE(kernelTimestampMicros(&empty));

  // A message whose cmsg_len runs past msg_controllen: the bytes beyond the
  // control data are not the kernel's and must not be read.
  m = build(37, {1, 5000, 0, 0, 2, 7000}, &s);
  m.msg_controllen = CMSG_SPACE(16);
  EXPECT_FALSE(kernelTimestampMicros(&m));
}

TEST(SocketCANTimestamps, PCANRecordRoundTrip) {
  for (uint64_t us : {0ULL, 999ULL, 1000ULL, 4294967296000ULL + 1234ULL, 1700000000123456ULL}) {
    auto ts = TimestampFromMicros(us);
    EXPECT_EQ(ts.Micros, us % 1000);
    EXPECT_EQ(TimestampToMicros(ts), us);
  }
}

}  // namespace
}  // namespace canio::raw

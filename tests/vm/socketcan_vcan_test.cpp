// The SocketCAN channel functions and the bus layer against the real kernel:
// virtual CAN interfaces of a test VM, peered by plain CAN_RAW sockets.
//
// Needs, as the VM's /init creates them: vcan0 (classic, MTU 16), vcan1
// (CAN FD, MTU 72) and vcan2 (classic; taken down and up again here). It
// runs as root, since taking an interface down needs CAP_NET_ADMIN. Elsewhere
// every test skips.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "canio/bus.h"
#include "canio/errors.h"
#include "canio/raw/socketcan.h"
#include "testutil/status.h"

namespace canio::raw {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClassic = "vcan0";
constexpr const char* kFD = "vcan1";
constexpr const char* kDownUp = "vcan2";

bool haveInterfaces() {
  return if_nametoindex(kClassic) != 0 && if_nametoindex(kFD) != 0 && if_nametoindex(kDownUp) != 0;
}

#define REQUIRE_VCAN()                                                                                 \
  do {                                                                                                 \
    if (!::canio::raw::haveInterfaces()) GTEST_SKIP() << "needs vcan0, vcan1 and vcan2 (the test VM)"; \
  } while (0)

uint64_t wallMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

// A plain CAN_RAW socket on an interface: the other node on the bus.
class Peer {
 public:
  Peer(const char* iface, bool fd) {
    s_ = ::socket(AF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    EXPECT_GE(s_, 0) << std::strerror(errno);
    if (fd) {
      int on = 1;
      EXPECT_EQ(::setsockopt(s_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on), 0) << std::strerror(errno);
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(iface));
    EXPECT_EQ(::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~Peer() {
    if (s_ >= 0) ::close(s_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void SendClassic(uint32_t canID, std::vector<uint8_t> data) {
    can_frame f{};
    f.can_id = canID;
    f.len = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data);
    ASSERT_EQ(::write(s_, &f, sizeof f), static_cast<ssize_t>(sizeof f)) << std::strerror(errno);
  }
  // One write; the errno of a failure, else 0.
  int TrySendClassic(uint32_t canID) {
    can_frame f{};
    f.can_id = canID;
    return ::write(s_, &f, sizeof f) == static_cast<ssize_t>(sizeof f) ? 0 : errno;
  }
  void SendFD(uint32_t canID, uint8_t flags, std::vector<uint8_t> data) {
    canfd_frame f{};
    f.can_id = canID;
    f.len = static_cast<uint8_t>(data.size());
    f.flags = flags;
    std::copy(data.begin(), data.end(), f.data);
    ASSERT_EQ(::write(s_, &f, sizeof f), static_cast<ssize_t>(sizeof f)) << std::strerror(errno);
  }
  // The next record as the kernel hands it over (16 or 72 bytes); empty when
  // nothing arrives within the limit.
  std::vector<uint8_t> Recv(std::chrono::milliseconds limit = 1000ms) {
    pollfd p{s_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    std::vector<uint8_t> buf(CANFD_MTU);
    ssize_t n = ::read(s_, buf.data(), buf.size());
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  int fd() const { return s_; }

 private:
  int s_ = -1;
};

// The kernel turns receive time-stamping on for the whole machine a moment
// after the first socket asks for it (a deferred switch); a frame arriving in
// between is stamped when it is read, not when it arrived. A socket kept open
// with SO_TIMESTAMP holds the switch on; this waits until a probe frame shows
// that it is, so the tests below see the kernel's arrival times.
bool kernelStampsOnArrival() {
  static int rx = -1;
  static bool on = false;
  if (on) return true;
  constexpr canid_t kProbe = 0x7A5;
  if (rx < 0) {
    rx = ::socket(AF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (rx < 0) return false;
    int one = 1;
    can_filter only{kProbe, CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG};
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(kDownUp));
    if (::setsockopt(rx, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one) != 0 ||
        ::setsockopt(rx, SOL_CAN_RAW, CAN_RAW_FILTER, &only, sizeof only) != 0 ||
        ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return false;
  }
  Peer sender(kDownUp, false);
  for (int attempt = 0; attempt < 100 && !on; ++attempt) {
    sender.SendClassic(kProbe, {});
    uint64_t afterSend = wallMicros();
    std::this_thread::sleep_for(20ms);
    pollfd p{rx, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    can_frame f{};
    iovec iov{&f, sizeof f};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(rx, &msg, 0) < 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
      timeval tv;
      std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
      uint64_t at = static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
      on = at <= afterSend;
    }
  }
  return on;
}

uint32_t recordID(const std::vector<uint8_t>& r) {
  uint32_t id;
  std::memcpy(&id, r.data(), 4);
  return id;
}

// Sets or clears IFF_UP, as `ip link set IF up|down` does.
bool setUp(const char* iface, bool up) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, iface, IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    if (up)
      ifr.ifr_flags |= IFF_UP;
    else
      ifr.ifr_flags &= ~IFF_UP;
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

// Brings an interface back up however the test ends.
struct UpAgain {
  const char* iface;
  ~UpAgain() { setUp(iface, true); }
};

class VcanTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_VCAN(); }
  void TearDown() override {
    for (auto h : opened_) Uninitialize(h);
  }
  TPCANHandle OpenClassic(const char* iface) {
    TPCANHandle h = SocketCANHandle(iface);
    EXPECT_EQ(Initialize(h, 0x0014), StatusOK) << iface;
    opened_.push_back(h);
    return h;
  }
  TPCANHandle OpenFD(const char* iface) {
    TPCANHandle h = SocketCANHandle(iface);
    EXPECT_EQ(InitializeFD(h, ""), StatusOK) << iface;
    opened_.push_back(h);
    return h;
  }
  // Reads until a frame comes, a failure other than "nothing waiting", or
  // the limit passes (then 0x20).
  static TPCANStatus ReadWithin(TPCANHandle h, TPCANMsg* m, TPCANTimestamp* ts,
                                std::chrono::milliseconds limit = 1000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      TPCANStatus st = Read(h, m, ts);
      if (st != StatusQueueEmpty || std::chrono::steady_clock::now() >= end) return st;
      std::this_thread::sleep_for(1ms);
    }
  }
  static TPCANStatus ReadFDWithin(TPCANHandle h, TPCANMsgFD* m, uint64_t* ts,
                                  std::chrono::milliseconds limit = 1000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      TPCANStatus st = ReadFD(h, m, ts);
      if (st != StatusQueueEmpty || std::chrono::steady_clock::now() >= end) return st;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Identifiers of every classic frame the channel receives until it has
  // been quiet for the given time.
  static std::vector<uint32_t> DrainIDs(TPCANHandle h, std::chrono::milliseconds quiet = 150ms) {
    std::vector<uint32_t> ids;
    TPCANMsg m;
    TPCANTimestamp ts;
    while (ReadWithin(h, &m, &ts, quiet) == StatusOK) ids.push_back(m.ID | (m.MsgType << 29));
    return ids;
  }
  std::vector<TPCANHandle> opened_;
};

// ---- handles and opening ----

TEST_F(VcanTest, HandleRegistry) {
  TPCANHandle a = SocketCANHandle(kClassic);
  EXPECT_GE(a, 0xA000);
  EXPECT_EQ(SocketCANHandle(kClassic), a);
  EXPECT_EQ(SocketCANInterface(a), std::string(kClassic));
  TPCANHandle fresh = SocketCANHandle("vcan-registry-probe");
  EXPECT_GT(fresh, a);
  EXPECT_EQ(SocketCANHandle("vcan-registry-probe2"), fresh + 1);
  EXPECT_EQ(SocketCANHandle(""), 0);
  EXPECT_FALSE(SocketCANInterface(0).has_value());
}

TEST_F(VcanTest, OpenCloseAndRefusals) {
  TPCANHandle h = OpenClassic(kClassic);
  EXPECT_EQ(GetStatus(h), StatusOK);
  EXPECT_EQ(Reset(h), StatusOK);
  uint32_t v = 0;
  EXPECT_EQ(GetValue(h, ParamMessageFilter, &v, sizeof v), StatusNotSupported);
  // A second open of the same interface, classic or FD.
  EXPECT_EQ(Initialize(h, 0x0014), StatusAlreadyOpen);
  EXPECT_EQ(InitializeFD(h, ""), StatusAlreadyOpen);
  // An interface the kernel does not know.
  EXPECT_EQ(Initialize(SocketCANHandle("vcan-nonexistent"), 0x0014), StatusInvalidInterface);
  EXPECT_EQ(InitializeFD(SocketCANHandle("vcan-nonexistent"), ""), StatusInvalidInterface);
  // No name behind the handle.
  EXPECT_EQ(Initialize(0, 0x0014), StatusNotSupported);
  EXPECT_EQ(Initialize(0x9FFF, 0x0014), StatusNotSupported);

  EXPECT_EQ(Uninitialize(h), StatusOK);
  EXPECT_EQ(Uninitialize(h), StatusNotInitialized);
  EXPECT_EQ(GetStatus(h), StatusNotInitialized);
  EXPECT_EQ(Reset(h), StatusNotInitialized);
  EXPECT_EQ(GetValue(h, ParamMessageFilter, &v, sizeof v), StatusNotInitialized);
  TPCANMsg m{};
  EXPECT_EQ(Write(h, &m), StatusNotInitialized);
  // Closed for good: the interface opens again.
  EXPECT_EQ(Initialize(h, 0x0014), StatusOK);
}

TEST_F(VcanTest, IdleReadReportsEmptyAtOnce) {
  TPCANHandle h = OpenClassic(kClassic);
  TPCANMsg m;
  TPCANTimestamp ts;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(h, &m, &ts), StatusQueueEmpty);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);  // never blocks (generous for an emulated CPU)
}

// ---- classic frames ----

TEST_F(VcanTest, ClassicWriteReachesThePeer) {
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);

  TPCANMsg m{};
  m.ID = 0x123;
  m.Len = 4;
  uint8_t payload[] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(m.Data, payload, 4);
  ASSERT_EQ(Write(h, &m), StatusOK);
  auto r = peer.Recv();
  ASSERT_EQ(r.size(), sizeof(can_frame));
  EXPECT_EQ(recordID(r), 0x123u);
  EXPECT_EQ(r[4], 4);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.begin() + 12), std::vector<uint8_t>(payload, payload + 4));

  m = {};
  m.ID = 0x1FFFFFFF;
  m.MsgType = MsgTypeExtended;
  m.Len = 8;
  ASSERT_EQ(Write(h, &m), StatusOK);
  r = peer.Recv();
  ASSERT_EQ(r.size(), sizeof(can_frame));
  EXPECT_EQ(recordID(r), 0x1FFFFFFFu | CAN_EFF_FLAG);

  m = {};
  m.ID = 0x55;
  m.MsgType = MsgTypeRemote;
  ASSERT_EQ(Write(h, &m), StatusOK);
  r = peer.Recv();
  ASSERT_EQ(r.size(), sizeof(can_frame));
  EXPECT_EQ(recordID(r), 0x55u | CAN_RTR_FLAG);
}

TEST_F(VcanTest, ClassicWriteRefusals) {
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);
  TPCANMsg m{};
  m.ID = 0x800;  // one past the standard range
  EXPECT_EQ(Write(h, &m), StatusInvalidFrame);
  m = {};
  m.ID = 0x20000000;
  m.MsgType = MsgTypeExtended;
  EXPECT_EQ(Write(h, &m), StatusInvalidFrame);
  m = {};
  m.ID = 0x10;
  m.Len = 9;
  EXPECT_EQ(Write(h, &m), StatusInvalidFrame);
  TPCANMsgFD fd{};
  fd.ID = 0x10;
  fd.MsgType = MsgTypeFD;
  fd.DLC = 9;
  EXPECT_EQ(WriteFD(h, &fd), StatusNotSupported);
  // None of them reached the bus.
  EXPECT_TRUE(peer.Recv(100ms).empty());
}

TEST_F(VcanTest, ClassicReadDecodesTheKernelRecord) {
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);
  uint64_t before = wallMicros();
  peer.SendClassic(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8});
  peer.SendClassic(0x12345 | CAN_EFF_FLAG, {9});
  peer.SendClassic(0x321 | CAN_RTR_FLAG, {});

  TPCANMsg m;
  TPCANTimestamp ts;
  ASSERT_EQ(ReadWithin(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x7FFu);
  EXPECT_EQ(m.MsgType, 0);
  EXPECT_EQ(m.Len, 8);
  EXPECT_EQ(m.Data[7], 8);
  uint64_t t = TimestampToMicros(ts);
  EXPECT_GE(t + 1000, before);
  EXPECT_LE(t, wallMicros() + 1000);

  ASSERT_EQ(ReadWithin(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x12345u);
  EXPECT_EQ(m.MsgType, MsgTypeExtended);
  EXPECT_EQ(m.Len, 1);
  EXPECT_EQ(m.Data[0], 9);

  ASSERT_EQ(ReadWithin(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x321u);
  EXPECT_EQ(m.MsgType, MsgTypeRemote);
  EXPECT_EQ(Read(h, &m, &ts), StatusQueueEmpty);
}

// ---- CAN FD ----

TEST_F(VcanTest, FDWriteEveryLengthWithFlags) {
  Peer peer(kFD, true);
  TPCANHandle h = OpenFD(kFD);
  for (uint8_t dlc = 0; dlc <= 15; ++dlc) {
    SCOPED_TRACE(static_cast<int>(dlc));
    TPCANMsgFD m{};
    m.ID = 0x100 + dlc;
    m.MsgType = MsgTypeFD | (dlc % 2 ? MsgTypeBRS : 0) | (dlc % 3 == 0 ? MsgTypeESI : 0);
    m.DLC = dlc;
    for (int i = 0; i < 64; ++i) m.Data[i] = static_cast<uint8_t>(i + dlc);
    ASSERT_EQ(WriteFD(h, &m), StatusOK);
    auto r = peer.Recv();
    ASSERT_EQ(r.size(), sizeof(canfd_frame));
    size_t len = *canio::dlcToDataLen(dlc);
    EXPECT_EQ(recordID(r), 0x100u + dlc);
    EXPECT_EQ(r[4], len);
    uint8_t flags = CANFD_FDF | (dlc % 2 ? CANFD_BRS : 0) | (dlc % 3 == 0 ? CANFD_ESI : 0);
    EXPECT_EQ(r[5], flags);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(r[8 + i], static_cast<uint8_t>(i + dlc));
  }
  // Extended identifier on FD.
  TPCANMsgFD m{};
  m.ID = 0x1ABCDEF0;
  m.MsgType = MsgTypeFD | MsgTypeExtended;
  m.DLC = 9;
  ASSERT_EQ(WriteFD(h, &m), StatusOK);
  auto r = peer.Recv();
  ASSERT_EQ(r.size(), sizeof(canfd_frame));
  EXPECT_EQ(recordID(r), 0x1ABCDEF0u | CAN_EFF_FLAG);
  EXPECT_EQ(r[4], 12);
  // A classic write through an FD channel stays a classic frame.
  TPCANMsg c{};
  c.ID = 0x42;
  c.Len = 2;
  ASSERT_EQ(Write(h, &c), StatusOK);
  r = peer.Recv();
  EXPECT_EQ(r.size(), sizeof(can_frame));
}

TEST_F(VcanTest, FDReadTakesFDAndClassicFrames) {
  Peer peer(kFD, true);
  TPCANHandle h = OpenFD(kFD);
  std::vector<uint8_t> big(64);
  for (int i = 0; i < 64; ++i) big[i] = static_cast<uint8_t>(0xFF - i);
  peer.SendFD(0x1F0, CANFD_BRS, big);
  peer.SendFD(0x1234567 | CAN_EFF_FLAG, CANFD_ESI, std::vector<uint8_t>(20, 0xAB));
  peer.SendClassic(0x7E0, {5, 6, 7});

  TPCANMsgFD m;
  uint64_t ts = 0;
  uint64_t before = wallMicros();
  ASSERT_EQ(ReadFDWithin(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x1F0u);
  EXPECT_EQ(m.MsgType, MsgTypeFD | MsgTypeBRS);
  EXPECT_EQ(m.DLC, 15);
  EXPECT_EQ(std::vector<uint8_t>(m.Data, m.Data + 64), big);
  EXPECT_LE(ts, wallMicros() + 1000);
  EXPECT_GT(ts + 10'000'000, before);

  ASSERT_EQ(ReadFDWithin(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x1234567u);
  EXPECT_EQ(m.MsgType, MsgTypeFD | MsgTypeExtended | MsgTypeESI);
  EXPECT_EQ(m.DLC, 11);
  EXPECT_EQ(m.Data[19], 0xAB);
  EXPECT_EQ(m.Data[20], 0);

  ASSERT_EQ(ReadFDWithin(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x7E0u);
  EXPECT_EQ(m.MsgType, 0);
  EXPECT_EQ(m.DLC, 3);
  EXPECT_EQ(m.Data[2], 7);
}

TEST_F(VcanTest, ClassicChannelOnFDInterfaceSeesOnlyClassicFrames) {
  Peer peer(kFD, true);
  TPCANHandle h = OpenClassic(kFD);
  peer.SendFD(0x111, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  peer.SendClassic(0x222, {1});
  TPCANMsg m;
  TPCANTimestamp ts;
  ASSERT_EQ(ReadWithin(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.ID, 0x222u);
  EXPECT_EQ(ReadWithin(h, &m, &ts, 100ms), StatusQueueEmpty);
}

TEST_F(VcanTest, FDChannelOnClassicInterfaceCannotSendFDFrames) {
  // The kernel accepts CAN_RAW_FD_FRAMES on any interface but refuses an FD
  // frame on one whose MTU is classic (EINVAL).
  TPCANHandle h = OpenFD(kClassic);
  TPCANMsgFD m{};
  m.ID = 0x10;
  m.MsgType = MsgTypeFD;
  m.DLC = 9;
  EXPECT_EQ(WriteFD(h, &m), StatusInvalidInterface);
  TPCANMsg c{};
  c.ID = 0x10;
  EXPECT_EQ(Write(h, &c), StatusOK);
}

// ---- acceptance filters ----

TEST_F(VcanTest, FilterRangesBecomeAlignedBlocks) {
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);
  ASSERT_EQ(FilterMessages(h, 0x101, 0x103, 0), StatusOK);
  auto filters = ChannelFilters(h);
  ASSERT_TRUE(filters.has_value());
  ASSERT_EQ(filters->size(), 2u);
  EXPECT_EQ((*filters)[0].can_id, 0x101u);
  EXPECT_EQ((*filters)[0].can_mask, 0xC00007FFu);
  EXPECT_EQ((*filters)[1].can_id, 0x102u);
  EXPECT_EQ((*filters)[1].can_mask, 0xC00007FEu);

  for (uint32_t id = 0x0FF; id <= 0x105; ++id) peer.SendClassic(id, {});
  peer.SendClassic(0x102 | CAN_RTR_FLAG, {});  // remote frames are not accepted
  peer.SendClassic(0x102 | CAN_EFF_FLAG, {});  // nor the extended identifier of the same number
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{0x101, 0x102, 0x103}));
}

TEST_F(VcanTest, ExtendedFullRangeIsOneFilter) {
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);
  ASSERT_EQ(FilterMessages(h, 0, 0x1FFFFFFF, MsgTypeExtended), StatusOK);
  auto filters = ChannelFilters(h);
  ASSERT_EQ(filters->size(), 1u);
  EXPECT_EQ((*filters)[0].can_id, 0x80000000u);
  EXPECT_EQ((*filters)[0].can_mask, 0xC0000000u);
  peer.SendClassic(0x100, {});
  peer.SendClassic(0x1ABCDEF | CAN_EFF_FLAG, {});
  peer.SendClassic(0x7 | CAN_EFF_FLAG, {});
  uint32_t ext = static_cast<uint32_t>(MsgTypeExtended) << 29;
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{0x1ABCDEF | ext, 0x7 | ext}));
  // Out of range or reversed.
  EXPECT_EQ(FilterMessages(h, 0, 0x20000000, MsgTypeExtended), StatusInvalidInterface);
  EXPECT_EQ(FilterMessages(h, 0x10, 0x800, 0), StatusInvalidInterface);
  EXPECT_EQ(FilterMessages(h, 0x20, 0x10, 0), StatusInvalidInterface);
}

TEST_F(VcanTest, FilterLimitLeavesTheFilterAsItWasAndTheOpenFilterLetsAllThrough) {
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);
  // 500 single identifiers: 0x000, 0x002, ..., 0x3E6.
  for (uint32_t id = 0; id < 1000; id += 2) ASSERT_EQ(FilterMessages(h, id, id, 0), StatusOK) << id;
  auto before = ChannelFilters(h);
  ASSERT_EQ(before->size(), 500u);
  // 0x401..0x7FE needs far more than the 12 filters left.
  EXPECT_EQ(FilterMessages(h, 0x401, 0x7FE, 0), StatusFilterLimit);
  auto after = ChannelFilters(h);
  ASSERT_EQ(after->size(), 500u);
  for (size_t i = 0; i < 500; ++i) {
    ASSERT_EQ((*after)[i].can_id, (*before)[i].can_id);
    ASSERT_EQ((*after)[i].can_mask, (*before)[i].can_mask);
  }
  // The kernel still filters with the old list.
  peer.SendClassic(0x500, {});
  peer.SendClassic(0x002, {});
  peer.SendClassic(0x003, {});
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{0x002}));

  // Up to 512 in all is fine, for us and for the kernel.
  for (uint32_t id = 1; id < 24; id += 2) ASSERT_EQ(FilterMessages(h, id, id, 0), StatusOK) << id;
  EXPECT_EQ(ChannelFilters(h)->size(), 512u);
  EXPECT_EQ(FilterMessages(h, 0x7FF, 0x7FF, 0), StatusFilterLimit);
  peer.SendClassic(0x017, {});
  peer.SendClassic(0x019, {});
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{0x017}));

  // Refusals of SetValue leave it alone.
  uint32_t open = FilterOpen;
  uint16_t shortValue = 1;
  uint32_t notOpen = 2;
  EXPECT_EQ(SetValue(h, 5, &open, sizeof open), StatusNotSupported);
  EXPECT_EQ(SetValue(h, ParamMessageFilter, &shortValue, sizeof shortValue), StatusInvalidInterface);
  EXPECT_EQ(SetValue(h, ParamMessageFilter, nullptr, 4), StatusInvalidInterface);
  EXPECT_EQ(SetValue(h, ParamMessageFilter, &notOpen, sizeof notOpen), StatusNotSupported);
  EXPECT_EQ(ChannelFilters(h)->size(), 512u);

  // The open filter: everything passes, and later ranges start afresh.
  ASSERT_EQ(SetValue(h, ParamMessageFilter, &open, sizeof open), StatusOK);
  EXPECT_TRUE(ChannelFilters(h)->empty());
  peer.SendClassic(0x500, {});
  peer.SendClassic(0x3 | CAN_EFF_FLAG, {});
  peer.SendClassic(0x4 | CAN_RTR_FLAG, {});
  uint32_t ext = static_cast<uint32_t>(MsgTypeExtended) << 29;
  uint32_t rtr = static_cast<uint32_t>(MsgTypeRemote) << 29;
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{0x500, 0x3 | ext, 0x4 | rtr}));
  ASSERT_EQ(FilterMessages(h, 0x600, 0x600, 0), StatusOK);
  EXPECT_EQ(ChannelFilters(h)->size(), 1u);
  EXPECT_EQ(SetValue(SocketCANHandle("vcan-never-open"), ParamMessageFilter, &open, sizeof open), StatusNotInitialized);
}

TEST_F(VcanTest, JoinFiltersRequireEveryFilterToMatch) {
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);
  ASSERT_EQ(FilterMessages(h, 0x100, 0x1FF, 0), StatusOK);  // 0x100/0x700
  ASSERT_EQ(FilterMessages(h, 0x100, 0x13F, 0), StatusOK);  // 0x100/0x7C0
  peer.SendClassic(0x120, {});
  peer.SendClassic(0x150, {});
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{0x120, 0x150}));

  ASSERT_EQ(SetCANRawJoinFilters(h, true), StatusOK);
  peer.SendClassic(0x120, {});
  peer.SendClassic(0x150, {});
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{0x120}));

  ASSERT_EQ(SetCANRawJoinFilters(h, false), StatusOK);
  peer.SendClassic(0x150, {});
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{0x150}));
}

TEST_F(VcanTest, ErrorFilterSelectsErrorFrames) {
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);
  // Error frames are not delivered until asked for; a data frame after it
  // shows the error frame would have been there first.
  peer.SendClassic(CAN_ERR_FLAG | CAN_ERR_BUSOFF, std::vector<uint8_t>(8));
  peer.SendClassic(0x10, {});
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{0x10}));

  ASSERT_EQ(SetCANRawErrFilter(h, CAN_ERR_BUSOFF), StatusOK);
  peer.SendClassic(CAN_ERR_FLAG | CAN_ERR_BUSOFF, std::vector<uint8_t>(8));
  peer.SendClassic(CAN_ERR_FLAG | CAN_ERR_CRTL, std::vector<uint8_t>(8));
  // The error bit itself is not part of the decoded identifier.
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{CAN_ERR_BUSOFF}));

  ASSERT_EQ(SetCANRawErrFilter(h, CAN_ERR_CRTL), StatusOK);
  peer.SendClassic(CAN_ERR_FLAG | CAN_ERR_BUSOFF, std::vector<uint8_t>(8));
  peer.SendClassic(CAN_ERR_FLAG | CAN_ERR_CRTL, std::vector<uint8_t>(8));
  EXPECT_EQ(DrainIDs(h), (std::vector<uint32_t>{CAN_ERR_CRTL}));
}

// ---- socket options ----

TEST_F(VcanTest, LoopbackAndOwnMessages) {
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);
  TPCANMsg m{};
  m.ID = 0x77;
  m.Len = 1;

  // Default: other sockets on the interface see it, the sender does not.
  ASSERT_EQ(Write(h, &m), StatusOK);
  EXPECT_EQ(peer.Recv().size(), sizeof(can_frame));
  EXPECT_TRUE(DrainIDs(h, 100ms).empty());

  ASSERT_EQ(SetCANRawSockoptInt(h, CAN_RAW_RECV_OWN_MSGS, 1), StatusOK);
  ASSERT_EQ(Write(h, &m), StatusOK);
  EXPECT_EQ(peer.Recv().size(), sizeof(can_frame));
  EXPECT_EQ(DrainIDs(h, 100ms), (std::vector<uint32_t>{0x77}));

  // Without local loopback no socket of this host sees the frame.
  ASSERT_EQ(SetCANRawSockoptInt(h, CAN_RAW_LOOPBACK, 0), StatusOK);
  ASSERT_EQ(Write(h, &m), StatusOK);
  EXPECT_TRUE(peer.Recv(150ms).empty());
  EXPECT_TRUE(DrainIDs(h, 100ms).empty());

  EXPECT_EQ(SetCANRawSockoptInt(h, 999, 1), StatusUnknown);  // ENOPROTOOPT
  EXPECT_EQ(SetSocketBuffers(h, 1 << 16, 1 << 16), StatusOK);
  EXPECT_EQ(SetReadWriteTimeout(h, 5ms, 5ms), StatusOK);
}

// A frame sent long before it is read carries the kernel's receive time, not
// the time of the read. vcan stamps a frame inside the sender's send call, so
// the time lies between the moments just before and just after that call.
// Only the order is checked: inside an emulated VM on a busy host the guest's
// clock can stall and jump, so distances are not reliable.
void checkKernelTime(uint64_t ts, uint64_t beforeSend, uint64_t afterSend) {
  EXPECT_GE(ts + 2000, beforeSend);  // not before the send (2 ms of clock slack)
  EXPECT_LE(ts, afterSend);          // not the time of the read, which came later
}

TEST_F(VcanTest, ReceiveTimestampsComeFromTheKernel) {
  ASSERT_TRUE(kernelStampsOnArrival());
  Peer peer(kClassic, false);
  TPCANHandle h = OpenClassic(kClassic);
  EXPECT_EQ(EnableRxTimestamp(h, 4), StatusInvalidInterface);
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(EnableRxTimestamp(h, mode), StatusOK);
    uint64_t beforeSend = wallMicros();
    peer.SendClassic(0x300 + mode, {static_cast<uint8_t>(mode)});
    uint64_t afterSend = wallMicros();
    std::this_thread::sleep_for(300ms);
    TPCANMsg m;
    TPCANTimestamp ts;
    ASSERT_EQ(ReadWithin(h, &m, &ts), StatusOK);
    EXPECT_EQ(m.ID, 0x300u + mode);
    checkKernelTime(TimestampToMicros(ts), beforeSend, afterSend);
  }
}

TEST_F(VcanTest, FDReceiveTimestampsComeFromTheKernel) {
  ASSERT_TRUE(kernelStampsOnArrival());
  Peer peer(kFD, true);
  TPCANHandle h = OpenFD(kFD);
  // vcan has no hardware clock: the hardware request falls back to the
  // kernel's software time.
  ASSERT_EQ(EnableRxTimestamp(h, 3), StatusOK);
  uint64_t beforeSend = wallMicros();
  peer.SendFD(0x33, CANFD_BRS, std::vector<uint8_t>(48, 1));
  uint64_t afterSend = wallMicros();
  std::this_thread::sleep_for(300ms);
  TPCANMsgFD m;
  uint64_t ts = 0;
  ASSERT_EQ(ReadFDWithin(h, &m, &ts), StatusOK);
  EXPECT_EQ(m.DLC, 14);
  checkKernelTime(ts, beforeSend, afterSend);
}

}  // namespace
}  // namespace canio::raw

// ---- the bus layer on the real kernel ----

namespace canio {
namespace {

using namespace std::chrono_literals;

base::ContextPtr timeout(base::Duration d) {
  // Kept for the whole run: the deadline timer must not drop the last
  // reference of a context it has just ended.
  static std::mutex mu;
  static std::vector<base::ContextPtr> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  std::lock_guard lock(mu);
  keep.push_back(ctx);
  return ctx;
}

Frame classic(uint32_t id, std::vector<uint8_t> data) {
  auto f = NewFrame(id, data);
  EXPECT_OK(f);
  return *f;
}

class VcanBusTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_VCAN(); }
  void TearDown() override {
    for (auto& b : buses_) (void)b->Close();
  }
  BusPtr OpenBus(const char* iface, bool fd, Options opts = {}) {
    auto b = fd ? OpenFD(SocketCAN(iface), "", std::move(opts)) : Open(SocketCAN(iface), std::move(opts));
    EXPECT_OK(b);
    if (!b.ok()) return nullptr;
    buses_.push_back(*b);
    return *b;
  }
  std::vector<BusPtr> buses_;
};

TEST_F(VcanBusTest, ClassicAndFDExchange) {
  raw::Peer classicPeer(raw::kClassic, false);
  raw::Peer fdPeer(raw::kFD, true);
  BusPtr c = OpenBus(raw::kClassic, false);
  BusPtr f = OpenBus(raw::kFD, true);
  ASSERT_TRUE(c && f);
  EXPECT_EQ(c->Status().value(), 0u);

  ASSERT_OK(c->SendMany(nullptr, {classic(0x101, {1}), classic(0x102, {2, 2}), classic(0x103, {3, 3, 3})}));
  for (uint32_t id : {0x101u, 0x102u, 0x103u}) {
    auto r = classicPeer.Recv();
    ASSERT_EQ(r.size(), sizeof(can_frame));
    EXPECT_EQ(raw::recordID(r), id);
    EXPECT_EQ(r[4], id - 0x100);
  }
  auto fd = NewFDFrame(0x1ABCDE, std::vector<uint8_t>(32, 0x5A), true, true);
  ASSERT_OK(fd);
  ASSERT_OK(f->Send(nullptr, *fd));
  auto r = fdPeer.Recv();
  ASSERT_EQ(r.size(), sizeof(canfd_frame));
  EXPECT_EQ(raw::recordID(r), 0x1ABCDEu | CAN_EFF_FLAG);
  EXPECT_EQ(r[4], 32);
  EXPECT_EQ(r[5], CANFD_FDF | CANFD_BRS);

  // An FD frame on the classic bus never reaches the channel.
  EXPECT_TRUE(base::Is(c->Send(nullptr, *fd), ErrFDRequiresFDBus));

  classicPeer.SendClassic(0x55, {9, 8});
  fdPeer.SendFD(0x66, CANFD_BRS, std::vector<uint8_t>(64, 7));
  auto got = c->ReadOne(timeout(2s));
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, 0x55u);
  EXPECT_EQ(got->Data, (std::vector<uint8_t>{9, 8}));
  EXPECT_GT(got->TimestampMicros, 0u);
  got = f->ReadOne(timeout(2s));
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, 0x66u);
  EXPECT_EQ(got->Flags, FlagFD | FlagBRS);
  EXPECT_EQ(got->Data.size(), 64u);
}

TEST_F(VcanBusTest, ClassicSendOfBadFramesFailsWithTheChannelStatus) {
  raw::Peer peer(raw::kClassic, false);
  BusPtr c = OpenBus(raw::kClassic, false);
  ASSERT_TRUE(c);
  Frame nine;
  nine.ID = 0x10;
  nine.Data.assign(9, 0);
  auto err = c->Send(nullptr, nine);
  auto* rec = base::As<Error>(err);
  ASSERT_NE(rec, nullptr) << err.Text();
  EXPECT_EQ(rec->Op, "CAN_Write");
  EXPECT_EQ(rec->Status, 0x20000u);
  EXPECT_EQ(rec->Msg, "invalid CAN frame data");
  Frame wide;
  wide.ID = 0x800;
  err = c->Send(nullptr, wide);
  rec = base::As<Error>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Status, 0x20000u);
  EXPECT_TRUE(peer.Recv(100ms).empty());

  // A second bus on the same interface is refused by the channel table.
  auto again = Open(SocketCAN(raw::kClassic));
  ASSERT_FALSE(again.ok());
  rec = base::As<Error>(again.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Op, "CAN_Initialize");
  EXPECT_EQ(rec->Status, 0x400u);
  auto missing = OpenFD(SocketCAN("vcan-missing"), "");
  ASSERT_FALSE(missing.ok());
  rec = base::As<Error>(missing.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Op, "CAN_InitializeFD");
  EXPECT_EQ(rec->Status, 0x8000u);
}

TEST_F(VcanBusTest, FiltersAndOptionsThroughTheBus) {
  raw::Peer peer(raw::kClassic, false);
  LinuxOptions lc;
  lc.recvOwnMsgs = true;
  lc.rxTimestamp = RxTimestampSocketNS;
  BusPtr c = OpenBus(raw::kClassic, false, {.linux_ = lc});
  ASSERT_TRUE(c);
  // Own messages come back.
  ASSERT_OK(c->Send(nullptr, classic(0x11, {1})));
  auto got = c->ReadOne(timeout(2s));
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, 0x11u);

  ASSERT_OK(c->SetFilter(0x200, 0x20F, FilterStandard));
  for (uint32_t id : {0x1FFu, 0x200u, 0x20Fu, 0x210u}) peer.SendClassic(id, {});
  std::vector<uint32_t> ids;
  for (;;) {
    auto g = c->ReadOne(timeout(300ms));
    if (!g.ok()) break;
    ids.push_back(g->ID);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x200, 0x20F}));
  auto err = c->SetFilter(0x10, 0x800, FilterStandard);
  auto* rec = base::As<Error>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Op, "CAN_FilterMessages");
  EXPECT_EQ(rec->Status, 0x8000u);
  ASSERT_OK(c->ResetFilter());
  peer.SendClassic(0x1FF, {});
  got = c->ReadOne(timeout(2s));
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, 0x1FFu);
  ASSERT_OK(c->SetErrFilter(CAN_ERR_BUSOFF));
  peer.SendClassic(CAN_ERR_FLAG | CAN_ERR_BUSOFF, std::vector<uint8_t>(8));
  got = c->ReadOne(timeout(2s));
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, static_cast<uint32_t>(CAN_ERR_BUSOFF));
  ASSERT_OK(c->SetJoinFilters(true));

  ASSERT_OK(c->Close());
  EXPECT_EQ(raw::GetStatus(SocketCAN(raw::kClassic)), raw::StatusNotInitialized);
  EXPECT_TRUE(base::Is(c->Send(nullptr, classic(0x1, {})), ErrBusClosed));
  // The interface opens again once the bus is closed.
  EXPECT_TRUE(OpenBus(raw::kClassic, false));
}

TEST_F(VcanBusTest, HardwareTimestampRequestFallsBackToKernelTime) {
  ASSERT_TRUE(raw::kernelStampsOnArrival());
  raw::Peer peer(raw::kClassic, false);
  LinuxOptions lc;
  lc.rxTimestamp = RxTimestampHardware;
  // A slow poll leaves the frame in the socket for a while before it is read.
  BusPtr c = OpenBus(raw::kClassic, false, {.pollInterval = 1s, .linux_ = lc});
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(50ms);
  uint64_t beforeSend = raw::wallMicros();
  peer.SendClassic(0x44, {});
  uint64_t afterSend = raw::wallMicros();
  auto got = c->ReadOne(timeout(5s));
  ASSERT_OK(got);
  // The frame's time is the kernel's, taken in the send call, while the
  // reader only turned it into a Frame after its poll interval. (Order only,
  // as above: the emulated guest's clock keeps no reliable distances.)
  EXPECT_GE(got->TimestampMicros + 2000, beforeSend);
  EXPECT_LE(got->TimestampMicros, afterSend);
  auto receivedMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(got->ReceivedAt.time_since_epoch()).count();
  EXPECT_GT(static_cast<uint64_t>(receivedMicros), afterSend);
}

TEST_F(VcanBusTest, InterfaceTakenDownWhileTheBusReads) {
  raw::Peer peer(raw::kDownUp, false);
  BusPtr c = OpenBus(raw::kDownUp, false);
  ASSERT_TRUE(c);
  peer.SendClassic(0x1, {1});
  auto got = c->ReadOne(timeout(2s));
  ASSERT_OK(got);

  raw::UpAgain guard{raw::kDownUp};
  ASSERT_TRUE(raw::setUp(raw::kDownUp, false)) << std::strerror(errno);
  // The reader meets the kernel's ENETDOWN and reports it; it keeps polling.
  auto e = c->Errors().PopFor(3s);
  ASSERT_TRUE(e.has_value());
  auto* rec = base::As<Error>(*e);
  ASSERT_NE(rec, nullptr) << e->Text();
  EXPECT_EQ(rec->Op, "CAN_Read");
  EXPECT_EQ(rec->Status, 0x8000u);
  EXPECT_EQ(rec->Msg, "invalid SocketCAN interface");
  // Sending on a down interface fails the same way.
  auto err = c->Send(nullptr, classic(0x2, {}));
  rec = base::As<Error>(err);
  ASSERT_NE(rec, nullptr) << err.Text();
  EXPECT_EQ(rec->Status, 0x8000u);

  ASSERT_TRUE(raw::setUp(raw::kDownUp, true));
  // The peer's socket got the same ENETDOWN; its next call reports it once.
  int first = peer.TrySendClassic(0x3);
  if (first != 0) {
    EXPECT_EQ(first, ENETDOWN);
    EXPECT_EQ(peer.TrySendClassic(0x3), 0) << std::strerror(errno);
  }
  got = c->ReadOne(timeout(2s));
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, 0x3u);
  ASSERT_OK(c->Send(nullptr, classic(0x4, {})));
  auto r = peer.Recv();
  ASSERT_EQ(r.size(), sizeof(can_frame));
  EXPECT_EQ(raw::recordID(r), 0x4u);
}

}  // namespace
}  // namespace canio

// Legacy advertising against a stand-in kernel: the far end of a
// SOCK_SEQPACKET socketpair, which keeps message boundaries the way the
// management socket does, reads each command and answers from a script.
#include "provisioning/legacy_advertising.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"

#include "testutil/status.h"

namespace provisioning {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A management message: event (or opcode), index, length, parameters.
Bytes Msg(uint16_t event, uint16_t index, const Bytes& params) {
  Bytes out = {static_cast<unsigned char>(event),         static_cast<unsigned char>(event >> 8),
               static_cast<unsigned char>(index),         static_cast<unsigned char>(index >> 8),
               static_cast<unsigned char>(params.size()), static_cast<unsigned char>(params.size() >> 8)};
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

Bytes Complete(uint16_t index, uint16_t opcode, uint8_t status, const Bytes& rest = {}) {
  return Msg(0x0001, index,
             Cat({{static_cast<unsigned char>(opcode), static_cast<unsigned char>(opcode >> 8), status}, rest}));
}

Bytes CmdStatus(uint16_t index, uint16_t opcode, uint8_t status) {
  return Msg(0x0002, index, {static_cast<unsigned char>(opcode), static_cast<unsigned char>(opcode >> 8), status});
}

uint16_t Opcode(const Bytes& cmd) { return static_cast<uint16_t>(cmd.at(0) | cmd.at(1) << 8); }

// The service UUID a411fa73-adea-4f56-95e7-d227e26014b9 as it goes on the
// air: its bytes in reverse order.
const Bytes kUUIDOnAir = {0xb9, 0x14, 0x60, 0xe2, 0x27, 0xd2, 0xe7, 0x95,
                          0x56, 0x4f, 0xea, 0xad, 0x73, 0xfa, 0x11, 0xa4};

// Plays the kernel: records every command and answers with what the script
// returns for it (the commands seen so far counted from 1), after `delay`.
class FakeKernel {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes& command, int n)>;

  explicit FakeKernel(Script script, std::chrono::milliseconds delay = 0ms)
      : script_(std::move(script)), delay_(delay) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << errno;
      return;
    }
    commanderFd_ = fds[0];
    peerFd_ = fds[1];
    thread_ = std::thread([this] { Run(); });
  }

  ~FakeKernel() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (peerFd_ >= 0) ::close(peerFd_);
    if (commanderFd_ >= 0) ::close(commanderFd_);
  }

  // The commander over the other end; it owns that end from now on.
  std::unique_ptr<MgmtCommander> Commander() {
    int fd = commanderFd_;
    commanderFd_ = -1;
    return NewMgmtSocket(fd);
  }

  // The commands received, without the reads of the advertising
  // features that precede a registration (AllCommands has them too).
  std::vector<Bytes> Commands() {
    std::vector<Bytes> out;
    for (auto& c : AllCommands()) {
      if (Opcode(c) != kMgmtOpReadAdvertisingFeatures) out.push_back(std::move(c));
    }
    return out;
  }
  std::vector<Bytes> AllCommands() {
    std::lock_guard<std::mutex> l(mu_);
    return commands_;
  }

  // True once the commander's end has been closed (within `within`).
  bool HungUp(std::chrono::milliseconds within = 1s) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (hungUp_) return true;
      std::this_thread::sleep_for(5ms);
    }
    return hungUp_;
  }

 private:
  void Run() {
    unsigned char buf[70000];
    int n = 0;
    while (!stop_) {
      pollfd p{peerFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t got = ::recv(peerFd_, buf, sizeof buf, 0);
      if (got < 0) continue;
      if (got == 0) {
        hungUp_ = true;
        return;
      }
      Bytes cmd(buf, buf + got);
      {
        std::lock_guard<std::mutex> l(mu_);
        commands_.push_back(cmd);
      }
      auto replies = script_(cmd, ++n);
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      for (const auto& r : replies) {
        if (::send(peerFd_, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) {
          ADD_FAILURE() << "the stand-in kernel could not answer: " << errno;
        }
      }
    }
  }

  Script script_;
  std::chrono::milliseconds delay_;
  int commanderFd_ = -1;
  int peerFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hungUp_{false};
  std::mutex mu_;
  std::vector<Bytes> commands_;
};

// Read Advertising Features as a kernel answers it: supported flags, data
// lengths, the number of instances and those in use.
Bytes FeaturesReply(uint8_t maxInstances, const Bytes& used) {
  return Cat({{0xFF, 0xFF, 0x00, 0x00, 31, 31, maxInstances, static_cast<unsigned char>(used.size())}, used});
}

// Answers every command with its Command Complete and the given status
// (success when there are no more statuses). Read Advertising Features
// takes no status from the list: it is answered with `features`, or as an
// unknown command (an older kernel) when there are none.
FakeKernel::Script AnswerWith(std::vector<uint8_t> statuses, std::optional<Bytes> features = std::nullopt) {
  auto count = std::make_shared<int>(0);
  return [statuses, features, count](const Bytes& cmd, int) {
    uint16_t index = static_cast<uint16_t>(cmd.at(2) | cmd.at(3) << 8);
    if (Opcode(cmd) == kMgmtOpReadAdvertisingFeatures) {
      return std::vector<Bytes>{features ? Complete(index, Opcode(cmd), 0, *features)
                                         : CmdStatus(index, Opcode(cmd), 0x01)};
    }
    const int n = ++*count;
    uint8_t status = n <= static_cast<int>(statuses.size()) ? statuses[n - 1] : 0;
    Bytes rest;
    if (status == 0 && Opcode(cmd) == kMgmtOpAddAdvertising) rest = {cmd.at(6)};  // the instance added
    return std::vector<Bytes>{Complete(index, Opcode(cmd), status, rest)};
  };
}

TEST(AddAdvertisingTest, BytesOnTheWire) {
  const std::string longName = "ZH-" + std::string(37, 'x');  // 40 bytes
  struct Case {
    const char* label;
    uint16_t index;
    std::string name;
    Bytes want;
  };
  const Case cases[] = {
      {"short name on hci0", 0, "ZH-12cd",
       Cat({{0x3E, 0x00, 0x00, 0x00, 0x29, 0x00},
            {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x09},
            {0x02, 0x01, 0x06},
            {0x11, 0x07},
            kUUIDOnAir,
            {0x08, 0x09},
            Text("ZH-12cd")})},
      {"long name cut to 29 bytes, index 0x0102", 0x0102, longName,
       Cat({{0x3E, 0x00, 0x02, 0x01, 0x3F, 0x00},
            {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x1F},
            {0x02, 0x01, 0x06},
            {0x11, 0x07},
            kUUIDOnAir,
            {0x1E, 0x09},
            Text(longName.substr(0, 29))})},
      {"exactly 29 bytes stay whole", 1, longName.substr(0, 29),
       Cat({{0x3E, 0x00, 0x01, 0x00, 0x3F, 0x00},
            {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x1F},
            {0x02, 0x01, 0x06},
            {0x11, 0x07},
            kUUIDOnAir,
            {0x1E, 0x09},
            Text(longName.substr(0, 29))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeKernel kernel(AnswerWith({}));
    auto adv = RegisterLegacyAdvertisement(base::Context::Background(), kernel.Commander(), c.index, 1, c.name);
    ASSERT_OK(adv);
    auto cmds = kernel.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_THAT(cmds[0], ElementsAreArray(c.want));
  }
}

TEST(AddAdvertisingTest, ServiceUUIDMustBeSixteenBytes) {
  struct Case {
    std::string uuid;
    std::string want;
  };
  const Case cases[] = {
      {"a411fa73", "解析 BLE 服务 UUID: 长度为 4 字节，应为 16 字节"},
      {"a411fa73-adea-4f56-95e7-d227e26014b9-00", "解析 BLE 服务 UUID: 长度为 17 字节，应为 16 字节"},
      {"a411fa73-adea-4f56-95e7-d227e26014bz", "解析 BLE 服务 UUID: 无效的十六进制字符 \"z\""},
      {"a411fa73-adea-4f56-95e7-d227e26014b", "解析 BLE 服务 UUID: 十六进制位数为奇数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    auto p = AddAdvertisingParams(1, c.uuid, "ZH-1");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.want);
  }
  // Upper-case hex reads the same as lower-case.
  auto upper = AddAdvertisingParams(1, "A411FA73-ADEA-4F56-95E7-D227E26014B9", "n");
  ASSERT_OK(upper);
  EXPECT_EQ(Bytes(upper->begin() + 16, upper->begin() + 32), kUUIDOnAir);
}

TEST(RegisterTest, InstanceChoiceAndFailures) {
  const std::string capPrefix = "注册兼容 BLE 广播需要 CAP_NET_ADMIN，请通过 systemd 服务或 sudo 启动控制台: ";
  struct Case {
    const char* label;
    uint32_t instances;
    std::vector<uint8_t> statuses;  // one per attempt; success after them
    int wantInstance;               // 0: registration fails
    std::string wantErr;
    std::vector<int> wantTried;
    std::optional<Bytes> features{};  // none: the kernel cannot list its instances
  };
  const Case cases[] = {
      {"instances 1 and 2 busy, 3 free", 4, {0x0A, 0x0A}, 3, "", {1, 2, 3}},
      {"instances in use by others are passed over", 4, {}, 2, "", {2}, FeaturesReply(5, {0x01, 0x03})},
      {"the kernel's count wins over BlueZ's", 1, {0x0A}, 4, "", {2, 4}, FeaturesReply(5, {0x01, 0x03})},
      {"every instance in use",
       4,
       {},
       0,
       "注册兼容 BLE 广播: 没有空闲的广播实例（共 2 个）",
       {},
       FeaturesReply(2, {0x02, 0x01})},
      {"no instance count means one", 0, {}, 1, "", {1}},
      {"taken, refused, bad parameters all move on", 5, {0x07, 0x0B, 0x0D}, 4, "", {1, 2, 3, 4}},
      {"busy up to the last instance",
       2,
       {0x0A, 0x0A},
       0,
       "注册兼容 BLE 广播: Bluetooth Management 返回 忙碌 (0x0a)",
       {1, 2}},
      {"a failed command stops at once",
       4,
       {0x03},
       0,
       "注册兼容 BLE 广播: Bluetooth Management 返回 执行失败 (0x03)",
       {1}},
      {"not supported stops at once", 4, {0x0C}, 0, "注册兼容 BLE 广播: Bluetooth Management 返回 不支持 (0x0c)", {1}},
      {"powered off", 4, {0x0F}, 0, "注册兼容 BLE 广播: Bluetooth Management 返回 适配器未开启 (0x0f)", {1}},
      {"an unnamed status", 4, {0x42}, 0, "注册兼容 BLE 广播: Bluetooth Management 返回 错误 (0x42)", {1}},
      {"no rights", 4, {0x14}, 0, capPrefix + "Bluetooth Management 返回 权限不足 (0x14)", {1}},
      {"no rights after a busy instance",
       4,
       {0x0A, 0x14},
       0,
       capPrefix + "Bluetooth Management 返回 权限不足 (0x14)",
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeKernel kernel(AnswerWith(c.statuses, c.features));
    auto adv = RegisterLegacyAdvertisement(base::Context::Background(), kernel.Commander(), 0, c.instances, "ZH-12cd");
    // The features are read first, always.
    auto all = kernel.AllCommands();
    ASSERT_FALSE(all.empty());
    EXPECT_THAT(all[0], ElementsAre(0x3D, 0x00, 0x00, 0x00, 0x00, 0x00));
    std::vector<int> tried;
    for (const auto& cmd : kernel.Commands()) {
      EXPECT_EQ(Opcode(cmd), kMgmtOpAddAdvertising);
      tried.push_back(cmd.at(6));
    }
    EXPECT_EQ(tried, c.wantTried);
    if (c.wantInstance == 0) {
      ASSERT_FALSE(adv.ok());
      EXPECT_EQ(adv.error().Text(), c.wantErr);
      EXPECT_TRUE(kernel.HungUp()) << "the socket stays open after a failed registration";
      continue;
    }
    ASSERT_OK(adv);
    EXPECT_EQ((*adv)->Instance(), c.wantInstance);
  }
}

// A cancelled start ends the search for a free instance.
TEST(RegisterTest, CancelledContextStopsTheSearch) {
  FakeKernel kernel(AnswerWith({}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto adv = RegisterLegacyAdvertisement(ctx, kernel.Commander(), 0, 4, "ZH-12cd");
  ASSERT_FALSE(adv.ok());
  EXPECT_EQ(adv.error().Text(), "注册兼容 BLE 广播: context canceled");
  EXPECT_TRUE(base::Is(adv.error(), base::ErrCanceled));
  EXPECT_TRUE(kernel.AllCommands().empty());
  EXPECT_TRUE(kernel.HungUp());
}

TEST(MgmtSocketTest, ReplyDecoding) {
  constexpr uint16_t kIdx = 1;
  constexpr uint16_t kOp = kMgmtOpAddAdvertising;
  struct Case {
    const char* label;
    std::vector<Bytes> replies;
    Bytes want;  // when wantErr is empty
    std::string wantErr;
    int wantStatus = -1;  // the status an error carries, when it is one
  };
  const Case cases[] = {
      {"Command Complete gives what follows the status", {Complete(kIdx, kOp, 0, {0x03, 0x04})}, {0x03, 0x04}, ""},
      {"Command Status 0 gives nothing", {CmdStatus(kIdx, kOp, 0)}, {}, ""},
      {"a reply for another opcode is skipped",
       {Complete(kIdx, kMgmtOpRemoveAdvertising, 0, {0x09}), CmdStatus(kIdx, 0x0005, 0x0A),
        Complete(kIdx, kOp, 0, {0x01})},
       {0x01},
       ""},
      {"another adapter's replies are skipped, even short ones",
       {Msg(0x0001, 2, {0x3E}), Complete(2, kOp, 0x0A), Complete(kIdx, kOp, 0, {0x01})},
       {0x01},
       ""},
      {"unrelated events are skipped",
       {Msg(0x0006, kIdx, {0x3E, 0x00, 0x00, 0x00}), Msg(0x0023, kIdx, {0x3E, 0x00, 0x0A}), Msg(0x0006, kIdx, {}),
        Complete(kIdx, kOp, 0, {0x01})},
       {0x01},
       ""},
      {"bytes past the declared length are not reply data",
       {Cat({{0x01, 0x00, 0x01, 0x00, 0x04, 0x00}, {0x3E, 0x00, 0x00, 0x07, 0xEE, 0xEE}})},
       {0x07},
       ""},
      {"status error", {Complete(kIdx, kOp, 0x12)}, {}, "Bluetooth Management 返回 适配器被 RFKill 禁用 (0x12)", 0x12},
      {"status error in Command Status",
       {CmdStatus(kIdx, kOp, 0x08)},
       {},
       "Bluetooth Management 返回 超时 (0x08)",
       0x08},
      {"status 0x01", {CmdStatus(kIdx, kOp, 0x01)}, {}, "Bluetooth Management 返回 未知命令 (0x01)", 0x01},
      {"fewer than six bytes", {{0x01, 0x00, 0x01, 0x00, 0x03}}, {}, "Bluetooth Management 响应头不完整"},
      {"an empty message", {{}}, {}, "Bluetooth Management 响应头不完整"},
      {"fewer parameter bytes than announced",
       {{0x01, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x3E, 0x00, 0x00}},
       {},
       "Bluetooth Management 响应数据不完整"},
      {"a reply without its status", {Msg(0x0001, kIdx, {0x3E, 0x00})}, {}, "Bluetooth Management 命令响应不完整"},
      {"a Command Status without parameters", {Msg(0x0002, kIdx, {})}, {}, "Bluetooth Management 命令响应不完整"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeKernel kernel([&c](const Bytes&, int) { return c.replies; });
    auto cmd = kernel.Commander();
    const Bytes params = {0x01, 0x02};
    auto got = cmd->Command(base::Context::Background(), kOp, kIdx, params);
    ASSERT_EQ(kernel.Commands().size(), 1u);
    EXPECT_THAT(kernel.Commands()[0], ElementsAre(0x3E, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x02));
    if (c.wantErr.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.wantErr);
    auto* status = base::As<MgmtStatusError>(got.error());
    if (c.wantStatus < 0) {
      EXPECT_EQ(status, nullptr);
    } else {
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->status(), c.wantStatus);
    }
  }
}

TEST(MgmtSocketTest, WaitsEndWithTheContext) {
  const Bytes params = {0x01};
  struct Case {
    const char* label;
    std::chrono::milliseconds timeout;      // of the caller's context
    std::chrono::milliseconds cancelAfter;  // 0: never cancelled
    const base::Error* want;
  };
  const Case cases[] = {
      {"caller's deadline", 300ms, 0ms, &base::ErrDeadlineExceeded},
      {"caller cancels", 10s, 150ms, &base::ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeKernel kernel([](const Bytes&, int) { return std::vector<Bytes>{}; });  // never answers
    auto cmd = kernel.Commander();
    // Timed from before the context starts its clock: a pause between the
    // two (a loaded machine) must not make the wait look short.
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.timeout);
    std::thread canceller;
    if (c.cancelAfter > 0ms) {
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.cancelAfter);
        cancel();
      });
    }
    auto got = cmd->Command(ctx, kMgmtOpAddAdvertising, 0, params);
    auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
    EXPECT_EQ(kernel.Commands().size(), 1u);
    // Noticed within a poll step or two of the end, far below the 5 s limit.
    EXPECT_GE(took, std::max(c.timeout < 1s ? c.timeout : 0ms, c.cancelAfter) - 10ms);
    EXPECT_LT(took, std::max(c.timeout < 1s ? c.timeout : 0ms, c.cancelAfter) + 1s);
  }
}

TEST(MgmtSocketTest, AnswerAfterSeveralPollStepsIsTaken) {
  FakeKernel kernel(AnswerWith({}), 350ms);
  auto cmd = kernel.Commander();
  const Bytes params = {0x02};
  auto got = cmd->Command(base::Context::Background(), kMgmtOpAddAdvertising, 0, params);
  ASSERT_OK(got);
  EXPECT_THAT(*got, ElementsAre(0x02));
}

TEST(MgmtSocketTest, ShortWriteNamesBothCounts) {
  // A stream socket with a small buffer takes part of a large message;
  // the management socket never should, so the rest is not sent.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto cmd = NewMgmtSocket(fds[0]);
  const Bytes params(60000, 0xAB);
  auto got = cmd->Command(base::Context::Background(), kMgmtOpAddAdvertising, 0, params);
  ::close(fds[1]);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(),
              MatchesRegex("Bluetooth Management 消息未完整发送 \\([0-9]+/60006\\): operation not permitted"));
  EXPECT_THAT(LegacyAdvertisingError("注册兼容 BLE 广播", got.error()).Text(),
              ::testing::StartsWith("注册兼容 BLE 广播需要 CAP_NET_ADMIN"));
}

TEST(MgmtSocketTest, ClosedSocketRefusesCommands) {
  FakeKernel kernel(AnswerWith({}));
  auto cmd = kernel.Commander();
  EXPECT_OK(cmd->Close());
  EXPECT_TRUE(kernel.HungUp());
  EXPECT_OK(cmd->Close());
  const Bytes params = {0x01};
  auto got = cmd->Command(base::Context::Background(), kMgmtOpRemoveAdvertising, 0, params);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "bad file descriptor");
}

TEST(LegacyAdvertisementTest, CloseRemovesTheInstanceOnce) {
  // Instance 1 is busy, so the advertisement runs on 2 of adapter 5.
  FakeKernel kernel(AnswerWith({0x0A}));
  auto adv = RegisterLegacyAdvertisement(base::Context::Background(), kernel.Commander(), 5, 4, "ZH-12cd");
  ASSERT_OK(adv);
  ASSERT_EQ((*adv)->Instance(), 2);
  EXPECT_FALSE(kernel.HungUp(50ms));

  base::Error first, second;
  std::thread other([&] { second = (*adv)->Close(); });
  first = (*adv)->Close();
  other.join();
  EXPECT_OK(first);
  EXPECT_OK(second);
  EXPECT_OK((*adv)->Close());
  EXPECT_TRUE(kernel.HungUp());

  auto cmds = kernel.Commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_THAT(cmds[2], ElementsAre(0x3F, 0x00, 0x05, 0x00, 0x01, 0x00, 0x02));
}

TEST(LegacyAdvertisementTest, CloseKeepsTheRemoveError) {
  FakeKernel kernel(AnswerWith({0x00, 0x03}));  // added, then the removal fails
  auto adv = RegisterLegacyAdvertisement(base::Context::Background(), kernel.Commander(), 0, 1, "ZH-12cd");
  ASSERT_OK(adv);
  base::Error err = (*adv)->Close();
  EXPECT_EQ(err.Text(), "Bluetooth Management 返回 执行失败 (0x03)");
  ASSERT_NE(base::As<MgmtStatusError>(err), nullptr);
  EXPECT_TRUE(kernel.HungUp()) << "the socket is closed even when the removal fails";
  EXPECT_TRUE((*adv)->Close().SameAs(err));
  EXPECT_EQ(kernel.Commands().size(), 2u);
}

// Close runs at shutdown, after the start context has ended: the removal
// gets a limit of its own.
TEST(LegacyAdvertisementTest, CloseDoesNotUseTheStartContext) {
  FakeKernel kernel(AnswerWith({}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto adv = RegisterLegacyAdvertisement(ctx, kernel.Commander(), 0, 1, "ZH-12cd");
  ASSERT_OK(adv);
  cancel();
  EXPECT_OK((*adv)->Close());
  auto cmds = kernel.Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(Opcode(cmds[1]), kMgmtOpRemoveAdvertising);
}

TEST(LegacyAdvertisingErrorTest, Wording) {
  const std::string cap = "需要 CAP_NET_ADMIN，请通过 systemd 服务或 sudo 启动控制台: ";
  const base::Error eperm = NewMgmtSyscallError(EPERM);
  const base::Error denied = NewMgmtStatusError(0x14);
  const base::Error wrapped = base::Errorf("Bluetooth Management 消息未完整发送 (%d/%d): %w", 3, 9, eperm);
  const base::Error eacces = NewMgmtSyscallError(EACCES);
  const base::Error busy = NewMgmtStatusError(0x0A);
  struct Case {
    std::string action;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"打开蓝牙管理接口", eperm, "打开蓝牙管理接口" + cap + "operation not permitted"},
      {"注册兼容 BLE 广播", denied, "注册兼容 BLE 广播" + cap + "Bluetooth Management 返回 权限不足 (0x14)"},
      {"注册兼容 BLE 广播", wrapped,
       "注册兼容 BLE 广播" + cap + "Bluetooth Management 消息未完整发送 (3/9): operation not permitted"},
      {"打开蓝牙管理接口", eacces, "打开蓝牙管理接口: permission denied"},
      {"注册兼容 BLE 广播", busy, "注册兼容 BLE 广播: Bluetooth Management 返回 忙碌 (0x0a)"},
      {"注册兼容 BLE 广播", base::Error(), "注册兼容 BLE 广播失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error got = LegacyAdvertisingError(c.action, c.err);
    EXPECT_EQ(got.Text(), c.want);
    if (!c.err.ok()) {
      EXPECT_TRUE(base::Is(got, c.err));
    }
  }
}

TEST(BluezAdapterIndexTest, Paths) {
  struct Case {
    std::string path;
    int want;  // -1: fails
    std::string wantErr;
  };
  const Case cases[] = {
      {"/org/bluez/hci0", 0, ""},
      {"/org/bluez/hci1", 1, ""},
      {"/org/bluez/hci65535", 65535, ""},
      {"hci7", 7, ""},
      {"/org/bluez/hci65536", -1,
       "BlueZ 适配器索引无效 \"/org/bluez/hci65536\": strconv.ParseUint: parsing \"65536\": value out of range"},
      {"/org/bluez/hcix", -1,
       "BlueZ 适配器索引无效 \"/org/bluez/hcix\": strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"/org/bluez/hci-1", -1,
       "BlueZ 适配器索引无效 \"/org/bluez/hci-1\": strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"/org/bluez/hci", -1, "无法从 BlueZ 适配器路径 \"/org/bluez/hci\" 读取索引"},
      {"/org/bluez/adapter0", -1, "无法从 BlueZ 适配器路径 \"/org/bluez/adapter0\" 读取索引"},
      {"/org/bluez/hci0/", -1, "无法从 BlueZ 适配器路径 \"/org/bluez/hci0/\" 读取索引"},
      {"", -1, "无法从 BlueZ 适配器路径 \"\" 读取索引"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = BluezAdapterIndex(c.path);
    if (c.want >= 0) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
}

// This machine's kernel has no Bluetooth: opening the control channel
// fails, and the failure is worded for the operator.
TEST(OpenMgmtCommandSocketTest, FailureIsWorded) {
  int probe = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, 1);
  const int errnum = errno;
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this kernel has Bluetooth sockets";
  }
  const std::string want = LegacyAdvertisingError("打开蓝牙管理接口", NewMgmtSyscallError(errnum)).Text();
  ASSERT_THAT(want, ::testing::StartsWith("打开蓝牙管理接口"));

  auto sock = OpenMgmtCommandSocket();
  ASSERT_FALSE(sock.ok());
  EXPECT_EQ(sock.error().Text(), want);
  auto* sys = base::As<MgmtSyscallError>(sock.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->errnum(), errnum);

  auto started = StartLegacyAdvertisement(base::Context::Background(), "/org/bluez/hci0", 4, "ZH-12cd");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Text(), want);

  // The path is read before any socket is tried.
  auto badPath = StartLegacyAdvertisement(base::Context::Background(), "/org/bluez/foo", 4, "ZH-12cd");
  ASSERT_FALSE(badPath.ok());
  EXPECT_EQ(badPath.error().Text(), "无法从 BlueZ 适配器路径 \"/org/bluez/foo\" 读取索引");
}

}  // namespace
}  // namespace provisioning

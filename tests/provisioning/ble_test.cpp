// The BlueZ provisioning service against a private dbus-daemon and a
// stand-in BlueZ (fake_bluez.h): mostly with a scripted session, whose
// answers the tests choose, and once end to end with the real one.
#include "provisioning/ble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "provisioning/fake_bluez.h"
#include "testutil/status.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// sdbus-c++ is the distribution's build, without ThreadSanitizer's
// instrumentation: the atomic reference counts it drops on the bus loop
// once an asynchronous call is answered are invisible, so whichever side
// frees the call's record last (the loop, or the caller releasing its
// handle) looks like a race with the other's earlier release.
extern "C" const char* __tsan_default_suppressions() {
  return "race:sdbus_async_reply_handler\n"
         "race:PendingAsyncCall\n";
}
#endif
#endif

namespace provisioning {
namespace {

using provtest::FakeBluez;
using provtest::FakeBluezOptions;
using provtest::PrivateBus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace std::chrono_literals;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string statusDoc(const std::string& state) { return "{\"state\":\"" + state + "\"}"; }

// A status notification as a phone at the smallest MTU (23) receives it:
// one ATT notification of at most 20 bytes, which must parse on its own as
// ["<state>",<seq>]. Fails the test otherwise.
struct note {
  std::string state;
  int seq = -1;
};
note parseNote(const Bytes& value) {
  EXPECT_LE(value.size(), 20u) << text(value);
  auto doc = nlohmann::json::parse(value.begin(), value.end(), nullptr, false);
  if (!doc.is_array() || doc.size() != 2 || !doc[0].is_string() || !doc[1].is_number_unsigned()) {
    ADD_FAILURE() << "not a status notification: " << text(value);
    return {};
  }
  return {doc[0].get<std::string>(), doc[1].get<int>()};
}

// Follows notifications until one carries a final state; the states in
// order (repeats dropped) and whether the numbers grew by one each time.
struct noteRun {
  std::vector<std::string> states;
  bool consecutive = true;
};
noteRun followNotes(base::BoundedQueue<Bytes>& values, base::Duration each) {
  noteRun run;
  int lastSeq = -1;
  for (;;) {
    auto v = values.PopFor(each);
    if (!v.ok()) {
      ADD_FAILURE() << "no final state; so far: " << ::testing::PrintToString(run.states);
      return run;
    }
    note n = parseNote(*v);
    if (lastSeq >= 0 && n.seq != lastSeq + 1) run.consecutive = false;
    lastSeq = n.seq;
    if (run.states.empty() || run.states.back() != n.state) run.states.push_back(n.state);
    if (n.state == "complete" || n.state == "error" || n.state.empty()) return run;
  }
}

// Stands in for the provisioning session: reassembles what is written, and
// on a commit plays "network", "enrolling", "complete" in the background
// the way an applied request moves on. A packet of kind 0xEE fails with a
// long, padded text.
class FakeSession : public Session {
 public:
  explicit FakeSession(std::string id) : id_(std::move(id)) {}
  ~FakeSession() override {
    if (apply_.joinable()) apply_.join();
  }

  Bytes Info() const override {
    return bytes("{\"protocol\":1,\"controllerId\":\"" + id_ +
                 "\",\"name\":\"hand\",\"version\":\"v1\",\"cloudConfigured\":false}");
  }

  Bytes Status() const override {
    base::MutexLock lock(mu_);
    return bytes(statusDoc(state_));
  }

  base::Error WritePacket(const base::ContextPtr& ctx, std::span<const unsigned char> packet) override {
    if (packet.empty()) return base::Error::New("BLE 配网数据包为空");
    switch (packet[0]) {
      case 0x01: {
        base::MutexLock lock(mu_);
        buffer_.clear();
        setLocked("receiving");
        return {};
      }
      case 0x02: {
        base::MutexLock lock(mu_);
        buffer_.insert(buffer_.end(), packet.begin() + 1, packet.end());
        setLocked("receiving");
        return {};
      }
      case 0x03: {
        {
          base::MutexLock lock(mu_);
          request_ = text(buffer_);
          buffer_.clear();
        }
        if (apply_.joinable()) apply_.join();
        apply_ = std::thread([this] {
          for (const char* state : {"network", "enrolling", "complete"}) {
            std::this_thread::sleep_for(20ms);
            base::MutexLock lock(mu_);
            setLocked(state);
          }
        });
        return {};
      }
      case 0xEE:
        return base::Error::New("  " + repeat("错", 200) + "  \n");
      case 0xEF:  // quotes a byte the phone sent that is not UTF-8
        return base::Error::New("last read: '\"\xfc'");
      default:
        return base::Error::New("未知的 BLE 配网数据包");
    }
  }

  StatusSubscription Subscribe(size_t size) override {
    auto q = std::make_shared<base::BoundedQueue<Bytes>>(size);
    base::MutexLock lock(mu_);
    q->Offer(bytes(statusDoc(state_)));
    subscribers_.push_back(q);
    return {q, [this, q] {
              base::MutexLock lock(mu_);
              std::erase(subscribers_, q);
            }};
  }

  std::string Request() {
    base::MutexLock lock(mu_);
    return request_;
  }
  size_t Subscribers() {
    base::MutexLock lock(mu_);
    return subscribers_.size();
  }

  static std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }

 private:
  void setLocked(const std::string& state) REQUIRES(mu_) {
    state_ = state;
    for (auto& q : subscribers_) q->Offer(bytes(statusDoc(state)));
  }

  const std::string id_;
  mutable base::Mutex mu_;
  std::string state_ GUARDED_BY(mu_) = "idle";
  Bytes buffer_ GUARDED_BY(mu_);
  std::string request_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<base::BoundedQueue<Bytes>>> subscribers_ GUARDED_BY(mu_);
  std::thread apply_;
};

// Log lines, kept for the assertions.
class LogCapture {
 public:
  base::LoggerPtr logger() {
    return std::make_shared<base::Logger>(base::Level::kDebug, [this](std::string_view line) {
      base::MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }
  int count(const std::string& part) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(const std::string& part) {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(LocalNameTest, LastFourCharactersWithoutHyphens) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"f3a9-77b1-12cd", "ZH-12cd"},
      {"a-bc", "ZH-abc"},
      {"abcd", "ZH-abcd"},
      {"abcde", "ZH-bcde"},
      {"----", "ZH-hand"},
      {"", "ZH-hand"},
      {"控制器一二三四五", "ZH-二三四五"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalName(c.id), c.want) << c.id;
}

// Whatever the status document holds, its notification is the state and
// the number, small enough for one notification at MTU 23.
TEST(StatusNotificationTest, StateAndNumberInTwentyBytes) {
  const std::string longError =
      R"({"state":"error","message":"登记云端控制器: 连接云服务登记控制器: Post https://cloud.example.test/api: dial tcp: connection refused"})";
  struct Case {
    std::string doc;
    uint16_t seq;
    std::string want;
  } cases[] = {
      {statusDoc("idle"), 0, R"(["idle",0])"},
      {statusDoc("receiving"), 65535, R"(["receiving",65535])"},
      {statusDoc("enrolling"), 12345, R"(["enrolling",12345])"},
      {longError, 7, R"(["error",7])"},
      {"not json", 3, R"(["",3])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const Bytes n = StatusNotification(bytes(c.doc), c.seq);
    EXPECT_EQ(text(n), c.want);
    parseNote(n);
  }
}

TEST(StartBLETest, WithoutSessionFails) {
  auto svc = StartBLE(base::Context::Background(), BLEConfig{}, nullptr);
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().Text(), "BLE 配网会话不能为空");
}

TEST(StartBLETest, WithoutBusIsOneError) {
  char tmpl[] = "/tmp/zelvix-nobus-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string addr = std::string("unix:path=") + tmpl + "/no-such-socket";
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 1), 0);
  LogCapture logs;
  auto svc = StartBLE(base::Context::Background(), BLEConfig{.Window = 90s, .Log = logs.logger()},
                      std::make_shared<FakeSession>("f3a9-77b1-12cd"));
  rmdir(tmpl);
  ASSERT_FALSE(svc.ok());
  EXPECT_THAT(svc.error().Text(), StartsWith("BLE 配网不可用: 连接 BlueZ D-Bus: "));
  EXPECT_EQ(svc.error().Text().find('\n'), std::string::npos) << svc.error().Text();
  EXPECT_TRUE(base::Is(svc.error(), ErrBLEUnavailable));
  EXPECT_TRUE(logs.lines().empty());
}

// A private bus with the stand-in BlueZ; the code under test finds it
// through DBUS_SYSTEM_BUS_ADDRESS.
class BLEServiceTest : public ::testing::Test {
 protected:
  void startBluez(FakeBluezOptions opts = {}) {
    auto bus = PrivateBus::Start();
    ASSERT_OK(bus);
    bus_ = std::move(*bus);
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1), 0);
    auto fake = FakeBluez::Start(bus_->address(), opts);
    ASSERT_OK(fake);
    bluez_ = std::move(*fake);
  }

  base::Result<std::unique_ptr<BLEService>> start(base::Duration window = 90s) {
    return StartBLE(base::Context::Background(), BLEConfig{.Window = window, .Log = logs_.logger()}, session_);
  }

  void TearDown() override {
    // The fake leaves the bus before the daemon stops.
    bluez_.reset();
    bus_.reset();
  }

  void expectAdapterRestored() {
    EXPECT_FALSE(bluez_->Powered());
    EXPECT_FALSE(bluez_->Pairable());
    EXPECT_EQ(bluez_->PairableTimeout(), 180u);
  }

  // The calls that undo a start, in the order they must come.
  std::vector<std::string> tail(size_t n) {
    auto calls = bluez_->Calls();
    if (calls.size() < n) return calls;
    return std::vector<std::string>(calls.end() - static_cast<std::ptrdiff_t>(n), calls.end());
  }

  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>("f3a9-77b1-12cd");
  LogCapture logs_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeBluez> bluez_;
};

const std::string kRoot = kAppRootPath;

TEST_F(BLEServiceTest, StartOpensTheAdapterAndExportsTheApplication) {
  startBluez();
  auto svc = start(90s);
  ASSERT_OK(svc);

  EXPECT_TRUE(bluez_->Powered());
  EXPECT_TRUE(bluez_->Pairable());
  EXPECT_EQ(bluez_->PairableTimeout(), 90u);
  EXPECT_THAT(bluez_->Calls(), ElementsAre("Set Powered=true", "Set PairableTimeout=90", "Set Pairable=true",
                                           "RegisterAgent " + kRoot + "/agent NoInputNoOutput",
                                           "RequestDefaultAgent " + kRoot + "/agent", "RegisterApplication " + kRoot,
                                           "RegisterAdvertisement " + kRoot + "/advertisement0"));

  // What BlueZ read through the object manager.
  auto objects = bluez_->AppObjects();
  const std::string svcPath = kRoot + "/service0";
  auto service = objects[svcPath]["org.bluez.GattService1"];
  EXPECT_EQ(service["UUID"], kServiceUUID);
  EXPECT_EQ(service["Primary"], "true");
  struct Char {
    std::string rel, uuid, flags;
    bool notify;
  } chars[] = {
      {"char0", kInfoCharUUID, "read,encrypt-read", false},
      {"char1", kRequestCharUUID, "write,encrypt-write", false},
      {"char2", kStatusCharUUID, "read,notify,encrypt-read,encrypt-notify", true},
  };
  for (const auto& c : chars) {
    SCOPED_TRACE(c.rel);
    auto props = objects[svcPath + "/" + c.rel]["org.bluez.GattCharacteristic1"];
    EXPECT_EQ(props["UUID"], c.uuid);
    EXPECT_EQ(props["Service"], svcPath);
    EXPECT_EQ(props["Flags"], c.flags);
    ASSERT_EQ(props.count("Value"), 1u);
    EXPECT_EQ(props["Value"], "");
    if (c.notify) {
      EXPECT_EQ(props["Notifying"], "false");
    } else {
      EXPECT_EQ(props.count("Notifying"), 0u);
    }
  }

  auto adv = bluez_->Advertisement();
  EXPECT_EQ(adv["Type"], "peripheral");
  EXPECT_EQ(adv["ServiceUUIDs"], kServiceUUID);
  EXPECT_EQ(adv["LocalName"], "ZH-12cd");
  EXPECT_EQ(adv["Discoverable"], "true");  // BlueZ adds the Flags a plain scan needs

  ASSERT_OK((*svc)->Close());
  EXPECT_THAT(tail(6), ElementsAre("UnregisterAdvertisement " + kRoot + "/advertisement0",
                                   "UnregisterApplication " + kRoot, "Set Pairable=false", "Set PairableTimeout=180",
                                   "Set Powered=false", "UnregisterAgent " + kRoot + "/agent"));
  expectAdapterRestored();
  EXPECT_EQ(session_->Subscribers(), 0u);
}

TEST_F(BLEServiceTest, FullProvisioningRunNotifiesThroughChar2) {
  startBluez();
  auto svc = start();
  ASSERT_OK(svc);
  auto watch = bluez_->WatchStatus();
  ASSERT_OK(watch);

  ASSERT_OK(bluez_->CallCharacteristic("service0/char2", "StartNotify"));
  auto on = watch->notifying->PopFor(5s);
  ASSERT_OK(on);
  EXPECT_TRUE(*on);

  // A phone writes the request in small fragments, as its MTU allows.
  const std::string request =
      R"({"cloudUrl":"https://cloud.example.test","enrollmentCode":"ABCD-1234","wifiSsid":"lab","wifiPassword":"secret-pass"})";
  ASSERT_OK(bluez_->WriteValue("service0/char1", {0x01}, std::nullopt));
  for (size_t i = 0; i < request.size(); i += 19) {
    Bytes packet{0x02};
    const std::string part = request.substr(i, 19);
    packet.insert(packet.end(), part.begin(), part.end());
    ASSERT_OK(bluez_->WriteValue("service0/char1", packet, std::nullopt));
  }
  ASSERT_OK(bluez_->WriteValue("service0/char1", {0x03}, std::nullopt));

  // Every document the session published reaches the phone, in order,
  // as a short notification with a number one higher than the last.
  noteRun run = followNotes(*watch->values, 5s);
  // The status at subscription ("idle") goes out when the service starts;
  // it reaches the watch only when the watch was quicker.
  if (!run.states.empty() && run.states.front() == "idle") run.states.erase(run.states.begin());
  EXPECT_THAT(run.states, ElementsAre("receiving", "network", "enrolling", "complete"));
  EXPECT_TRUE(run.consecutive);
  EXPECT_EQ(session_->Request(), request);

  // A read after the run gives the final status too.
  auto doc = bluez_->ReadValue("service0/char2", std::nullopt);
  ASSERT_OK(doc);
  EXPECT_EQ(text(*doc), statusDoc("complete"));

  ASSERT_OK(bluez_->CallCharacteristic("service0/char2", "StopNotify"));
  auto off = watch->notifying->PopFor(5s);
  ASSERT_OK(off);
  EXPECT_FALSE(*off);
  ASSERT_OK((*svc)->Close());
}

TEST_F(BLEServiceTest, ReadsHonourTheOffset) {
  startBluez();
  auto svc = start();
  ASSERT_OK(svc);
  const std::string doc = statusDoc("idle");
  const auto len = static_cast<uint16_t>(doc.size());
  const std::string info = text(session_->Info());

  struct Case {
    std::string name, rel;
    std::optional<sdbus::Variant> offset;
    std::string want;     // the value, when wantErr is empty
    std::string wantErr;  // "<name>: <message>"
  } cases[] = {
      {"status without offset", "service0/char2", std::nullopt, doc, ""},
      {"status from 5", "service0/char2", sdbus::Variant(uint16_t{5}), doc.substr(5), ""},
      {"status at its length", "service0/char2", sdbus::Variant(len), "", ""},
      {"status past its length", "service0/char2", sdbus::Variant(static_cast<uint16_t>(len + 1)), "",
       "org.bluez.Error.InvalidOffset: invalid read offset"},
      {"offset of another type counts as 0", "service0/char2", sdbus::Variant(uint32_t{5}), doc, ""},
      {"info", "service0/char0", sdbus::Variant(uint16_t{0}), info, ""},
      {"info from 3", "service0/char0", sdbus::Variant(uint16_t{3}), info.substr(3), ""},
      {"request characteristic", "service0/char1", std::nullopt, "",
       "org.bluez.Error.NotPermitted: characteristic is not readable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bluez_->ReadValue(c.rel, c.offset);
    if (c.wantErr.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(text(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
  ASSERT_OK((*svc)->Close());
}

TEST_F(BLEServiceTest, WritesAndNotificationRequestsAreChecked) {
  startBluez();
  auto svc = start();
  ASSERT_OK(svc);

  struct Case {
    std::string name;
    std::function<base::Error()> call;
    std::string wantErr;
  } cases[] = {
      {"write to info", [&] { return bluez_->WriteValue("service0/char0", {0x01}, std::nullopt); },
       "org.bluez.Error.NotPermitted: characteristic is not writable"},
      {"write to status", [&] { return bluez_->WriteValue("service0/char2", {0x01}, std::nullopt); },
       "org.bluez.Error.NotPermitted: characteristic is not writable"},
      {"write at an offset", [&] { return bluez_->WriteValue("service0/char1", {0x01}, sdbus::Variant(uint16_t{1})); },
       "org.bluez.Error.InvalidOffset: offset writes are not supported"},
      {"offset 0 is a plain write",
       [&] { return bluez_->WriteValue("service0/char1", {0x01}, sdbus::Variant(uint16_t{0})); }, ""},
      {"offset of another type counts as 0",
       [&] { return bluez_->WriteValue("service0/char1", {0x01}, sdbus::Variant(uint32_t{1})); }, ""},
      {"session refuses the packet", [&] { return bluez_->WriteValue("service0/char1", {0x7F}, std::nullopt); },
       "org.bluez.Error.Failed: 未知的 BLE 配网数据包"},
      {"session error trimmed and cut to 160 characters",
       [&] { return bluez_->WriteValue("service0/char1", {0xEE}, std::nullopt); },
       "org.bluez.Error.Failed: " + FakeSession::repeat("错", 160)},
      // The bus drops a sender whose error text is not UTF-8; the rows
      // after this one show the service is still there.
      {"session error quoting a byte that is not UTF-8",
       [&] { return bluez_->WriteValue("service0/char1", {0xEF}, std::nullopt); },
       "org.bluez.Error.Failed: last read: '\"\xEF\xBF\xBD'"},
      {"notify on info", [&] { return bluez_->CallCharacteristic("service0/char0", "StartNotify"); },
       "org.bluez.Error.NotSupported: notifications are not supported"},
      {"stop notify on request", [&] { return bluez_->CallCharacteristic("service0/char1", "StopNotify"); },
       "org.bluez.Error.NotSupported: notifications are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.call();
    if (c.wantErr.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Text(), c.wantErr);
    }
  }
  ASSERT_OK((*svc)->Close());
}

TEST_F(BLEServiceTest, AgentNeedsNoUserAndAuthorisesOnlyTheService) {
  startBluez();
  auto svc = start();
  ASSERT_OK(svc);
  const sdbus::ObjectPath device("/org/bluez/hci0/dev_11_22_33_44_55_66");
  // As the default agent it is asked about other adapters' devices too
  // (hci00 is another adapter, not one of hci0's devices).
  const sdbus::ObjectPath otherAdapters[] = {sdbus::ObjectPath("/org/bluez/hci1/dev_11_22_33_44_55_66"),
                                             sdbus::ObjectPath("/org/bluez/hci00/dev_11_22_33_44_55_66")};
  const std::string notOurs = "org.bluez.Error.Rejected: device is not on the provisioning adapter";
  const std::string upperUUID = "A411FA73-ADEA-4F56-95E7-D227E26014B9";

  struct Case {
    std::string method;
    std::function<void(sdbus::MethodCall&)> args;
    std::string wantErr;
  } cases[] = {
      {"Release", nullptr, ""},
      {"RequestPinCode", [&](sdbus::MethodCall& m) { m << device; },
       "org.bluez.Error.Rejected: PIN pairing is not supported"},
      {"DisplayPinCode", [&](sdbus::MethodCall& m) { m << device << std::string("123456"); }, ""},
      {"RequestPasskey", [&](sdbus::MethodCall& m) { m << device; },
       "org.bluez.Error.Rejected: passkey pairing is not supported"},
      {"DisplayPasskey", [&](sdbus::MethodCall& m) { m << device << uint32_t{123456} << uint16_t{0}; }, ""},
      {"RequestConfirmation", [&](sdbus::MethodCall& m) { m << device << uint32_t{123456}; }, ""},
      {"RequestAuthorization", [&](sdbus::MethodCall& m) { m << device; }, ""},
      {"AuthorizeService", [&](sdbus::MethodCall& m) { m << device << std::string(kServiceUUID); }, ""},
      {"AuthorizeService", [&](sdbus::MethodCall& m) { m << device << upperUUID; }, ""},
      {"AuthorizeService",
       [&](sdbus::MethodCall& m) { m << device << std::string("0000110b-0000-1000-8000-00805f9b34fb"); },
       "org.bluez.Error.Rejected: Bluetooth service is not authorized"},
      {"Cancel", nullptr, ""},
      {"RequestConfirmation", [&](sdbus::MethodCall& m) { m << otherAdapters[0] << uint32_t{123456}; }, notOurs},
      {"RequestAuthorization", [&](sdbus::MethodCall& m) { m << otherAdapters[0]; }, notOurs},
      {"AuthorizeService", [&](sdbus::MethodCall& m) { m << otherAdapters[0] << std::string(kServiceUUID); }, notOurs},
      {"RequestConfirmation", [&](sdbus::MethodCall& m) { m << otherAdapters[1] << uint32_t{123456}; }, notOurs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    base::Error err = bluez_->CallAgent(c.method, c.args);
    if (c.wantErr.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Text(), c.wantErr);
    }
  }
  ASSERT_OK((*svc)->Close());
}

// A phone that forgot the pairing must be able to pair again: BlueZ would
// refuse it while the controller kept the old bond. Bonds made during the
// window go when their phone disconnects and, for those still connected,
// when the service closes; bonds from before stay.
TEST_F(BLEServiceTest, BondsOfTheWindowAreRemoved) {
  startBluez();
  const std::string adapter = FakeBluez::kAdapterPath;
  const std::string earlier = adapter + "/dev_00_00_00_00_00_01";
  const std::string phone = adapter + "/dev_00_00_00_00_00_02";
  const std::string stranger = adapter + "/dev_00_00_00_00_00_03";
  const std::string unpaired = adapter + "/dev_00_00_00_00_00_04";
  ASSERT_OK(bluez_->AddDevice(earlier, true, false));
  auto svc = start();
  ASSERT_OK(svc);
  auto removals = [&] {
    std::vector<std::string> out;
    for (const auto& c : bluez_->Calls()) {
      if (c.rfind("RemoveDevice ", 0) == 0) out.push_back(c);
    }
    return out;
  };

  // The earlier bond's owner comes and goes: its bond stays.
  ASSERT_OK(bluez_->SetDevice(earlier, true, true));
  ASSERT_OK(bluez_->SetDevice(earlier, true, false));
  // A phone pairs, sets the controller up and leaves.
  ASSERT_OK(bluez_->AddDevice(phone, false, true));
  ASSERT_OK(bluez_->SetDevice(phone, true, true));
  ASSERT_OK(bluez_->SetDevice(phone, true, false));
  ASSERT_TRUE(bluez_->WaitForCall("RemoveDevice " + phone, 5s)) << ::testing::PrintToString(bluez_->Calls());
  // A device that connects without pairing leaves nothing to remove.
  ASSERT_OK(bluez_->AddDevice(unpaired, false, true));
  ASSERT_OK(bluez_->SetDevice(unpaired, false, false));
  // A stranger pairs and stays connected until the window closes.
  ASSERT_OK(bluez_->AddDevice(stranger, false, true));
  ASSERT_OK(bluez_->SetDevice(stranger, true, true));
  // BlueZ's signals are taken in the order they come: once a later
  // phone's bond is removed, the stranger's pairing has been noted.
  ASSERT_OK(bluez_->AddDevice(adapter + "/dev_00_00_00_00_00_05", false, true));
  ASSERT_OK(bluez_->SetDevice(adapter + "/dev_00_00_00_00_00_05", true, false));
  ASSERT_TRUE(bluez_->WaitForCall("RemoveDevice " + adapter + "/dev_00_00_00_00_00_05", 5s));

  ASSERT_OK((*svc)->Close());
  EXPECT_THAT(removals(), ElementsAre("RemoveDevice " + phone, "RemoveDevice " + adapter + "/dev_00_00_00_00_00_05",
                                      "RemoveDevice " + stranger));
  // The bonds go before the adapter stops being pairable.
  EXPECT_THAT(tail(7), ElementsAre("RemoveDevice " + stranger, "UnregisterAdvertisement " + kRoot + "/advertisement0",
                                   "UnregisterApplication " + kRoot, "Set Pairable=false", "Set PairableTimeout=180",
                                   "Set Powered=false", "UnregisterAgent " + kRoot + "/agent"));
}

// A connected phone shows the GAP name, BlueZ's adapter alias: it is the
// advertised name while the window is open, and the operator's alias (or
// none) comes back at close.
TEST_F(BLEServiceTest, AliasIsTheLocalNameForTheWindow) {
  struct Case {
    std::string label, stored, wantClose;
  } cases[] = {
      {"no alias of the operator's", "", "Set Alias="},
      {"the operator's alias", "lab-controller", "Set Alias=lab-controller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    startBluez(FakeBluezOptions{.alias = true, .storedAlias = c.stored});
    auto svc = start();
    ASSERT_OK(svc);
    EXPECT_EQ(bluez_->Alias(), "ZH-12cd");
    ASSERT_OK((*svc)->Close());
    EXPECT_EQ(bluez_->Alias(), c.stored);
    auto calls = bluez_->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Set Alias=ZH-12cd"), 1);
    EXPECT_EQ(calls.back(), "UnregisterAgent " + kRoot + "/agent");
    EXPECT_EQ(calls[calls.size() - 2], c.wantClose);
    TearDown();
  }
}

TEST_F(BLEServiceTest, WindowExpiryClosesAndRestoresTheAdapter) {
  startBluez();
  auto svc = start(500ms);
  ASSERT_OK(svc);
  // Half a second is less than BlueZ's unit: it gets the shortest window.
  EXPECT_THAT(bluez_->Calls(), ::testing::Contains("Set PairableTimeout=1"));
  EXPECT_TRUE(bluez_->Pairable());

  ASSERT_TRUE(bluez_->WaitForCall("UnregisterAgent " + kRoot + "/agent", 5000ms));
  EXPECT_TRUE(logs_.contains("level=INFO msg=\"BLE 配网窗口已关闭\"")) << ::testing::PrintToString(logs_.lines());
  EXPECT_THAT(tail(4), ElementsAre("Set Pairable=false", "Set PairableTimeout=180", "Set Powered=false",
                                   "UnregisterAgent " + kRoot + "/agent"));
  expectAdapterRestored();
  EXPECT_TRUE(eventually([&] { return session_->Subscribers() == 0; }));
  // Closing again changes nothing and gives the same result.
  const size_t calls = bluez_->Calls().size();
  EXPECT_OK((*svc)->Close());
  EXPECT_EQ(bluez_->Calls().size(), calls);
}

TEST_F(BLEServiceTest, WindowsWithoutEndStayOpen) {
  struct Case {
    std::string name;
    base::Duration window;
    uint32_t wantTimeout;
  } cases[] = {
      {"zero", 0s, 0},
      {"negative", -5s, 0},
      // Longer than BlueZ's field and than the clock's range from now.
      {"longest", base::Duration::max(), 4294967295U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBluez();
    auto svc = start(c.window);
    ASSERT_OK(svc);
    EXPECT_EQ(bluez_->PairableTimeout(), c.wantTimeout);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(bluez_->Pairable());
    EXPECT_FALSE(logs_.contains("BLE 配网窗口已关闭"));
    ASSERT_OK((*svc)->Close());
    expectAdapterRestored();
    TearDown();
  }
}

TEST_F(BLEServiceTest, CloseFromTwoThreadsRunsOnce) {
  startBluez();
  auto svc = start();
  ASSERT_OK(svc);
  BLEService* s = svc->get();
  std::atomic<bool> go{false};
  base::Error errs[2];
  std::thread a([&] {
    while (!go) std::this_thread::yield();
    errs[0] = s->Close();
  });
  std::thread b([&] {
    while (!go) std::this_thread::yield();
    errs[1] = s->Close();
  });
  go = true;
  a.join();
  b.join();
  EXPECT_OK(errs[0]);
  EXPECT_OK(errs[1]);
  auto calls = bluez_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "UnregisterAgent " + kRoot + "/agent"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Set Powered=false"), 1);
  expectAdapterRestored();
}

// bluetoothd starting after the controller, then restarting under it: the
// service waits for the name org.bluez and registers again each time it
// appears.
TEST_F(BLEServiceTest, BlueZStartingLaterAndRestartingIsFollowed) {
  auto bus = PrivateBus::Start();
  ASSERT_OK(bus);
  bus_ = std::move(*bus);
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1), 0);
  auto svc = start();
  ASSERT_OK(svc);
  EXPECT_TRUE(logs_.contains("level=WARN msg=\"BlueZ 未运行，等待 org.bluez 出现后开放 BLE 配网\" name=ZH-12cd"))
      << ::testing::PrintToString(logs_.lines());
  EXPECT_FALSE(logs_.contains("BLE 配网已开放"));

  const std::vector<std::string> registration = {"Set Powered=true",
                                                 "Set PairableTimeout=90",
                                                 "Set Pairable=true",
                                                 "RegisterAgent " + kRoot + "/agent NoInputNoOutput",
                                                 "RequestDefaultAgent " + kRoot + "/agent",
                                                 "RegisterApplication " + kRoot,
                                                 "RegisterAdvertisement " + kRoot + "/advertisement0"};
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run == 1 ? "bluetoothd started" : "bluetoothd restarted");
    auto fake = FakeBluez::Start(bus_->address(), FakeBluezOptions{});
    ASSERT_OK(fake);
    bluez_ = std::move(*fake);
    ASSERT_TRUE(bluez_->WaitForCall("RegisterAdvertisement " + kRoot + "/advertisement0", 10s))
        << ::testing::PrintToString(bluez_->Calls());
    EXPECT_EQ(bluez_->Calls(), registration);
    EXPECT_TRUE(bluez_->Pairable());
    // Phones reach the service again.
    auto doc = bluez_->ReadValue("service0/char2", std::nullopt);
    ASSERT_OK(doc);
    EXPECT_EQ(text(*doc), statusDoc("idle"));
    for (int i = 0;
         i < 100 && logs_.count("msg=\"BLE 配网已开放\" name=ZH-12cd adapter=/org/bluez/hci0 window=1m30s") < run;
         ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(logs_.count("msg=\"BLE 配网已开放\" name=ZH-12cd adapter=/org/bluez/hci0 window=1m30s"), run)
        << ::testing::PrintToString(logs_.lines());
    bluez_.reset();  // bluetoothd exits
  }
  ASSERT_OK((*svc)->Close());
  EXPECT_EQ(session_->Subscribers(), 0u);
}

TEST_F(BLEServiceTest, NoAdapterWithGattAndAdvertising) {
  startBluez(FakeBluezOptions{.gattAndAdvertising = false});
  auto svc = start();
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().Text(), "BLE 配网不可用: 未找到同时支持 GATT 和 LE 广播的蓝牙适配器");
  EXPECT_TRUE(base::Is(svc.error(), ErrBLEUnavailable));
  EXPECT_TRUE(bluez_->Calls().empty()) << ::testing::PrintToString(bluez_->Calls());
  expectAdapterRestored();
}

TEST_F(BLEServiceTest, RefusedAdvertisementFallsBackAndFailureRestores) {
  // BlueZ refuses the advertisement; the management socket is the fallback,
  // and without Bluetooth in this kernel it cannot open either.
  startBluez(FakeBluezOptions{.refuseAdvertisement = true});
  auto svc = start();
  ASSERT_FALSE(svc.ok());
  EXPECT_THAT(svc.error().Text(), StartsWith(std::string("BLE 配网不可用: 注册 BLE 广播失败（D-Bus: ") +
                                             FakeBluez::kRefusal + "；兼容模式: "));
  EXPECT_THAT(svc.error().Text(), HasSubstr("打开蓝牙管理接口"));
  EXPECT_THAT(svc.error().Text(), ::testing::EndsWith("）"));
  EXPECT_TRUE(base::Is(svc.error(), ErrBLEUnavailable));
  // The failed start undid everything it had done.
  EXPECT_THAT(tail(6), ElementsAre("UnregisterAdvertisement " + kRoot + "/advertisement0",
                                   "UnregisterApplication " + kRoot, "Set Pairable=false", "Set PairableTimeout=180",
                                   "Set Powered=false", "UnregisterAgent " + kRoot + "/agent"));
  expectAdapterRestored();
  EXPECT_EQ(session_->Subscribers(), 0u);
  EXPECT_FALSE(logs_.contains("已启用兼容广播"));
}

// Stands in for the management-socket advertisement.
class FakeLegacy : public LegacyAdvertisement {
 public:
  FakeLegacy(uint8_t instance, base::Error closeErr, std::atomic<int>* closes)
      : instance_(instance), closeErr_(std::move(closeErr)), closes_(closes) {}
  uint8_t Instance() const override { return instance_; }
  base::Error Close() override {
    ++*closes_;
    return closeErr_;
  }

 private:
  uint8_t instance_;
  base::Error closeErr_;
  std::atomic<int>* closes_;
};

TEST_F(BLEServiceTest, RefusedAdvertisementGoesThroughTheManagementSocket) {
  struct Case {
    std::string name;
    uint8_t supported;
    uint32_t wantInstances;
  } cases[] = {
      {"adapter's instances", 4, 4},
      {"no instances reported counts as one", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBluez(FakeBluezOptions{.refuseAdvertisement = true, .supportedInstances = c.supported});
    std::atomic<int> closes{0};
    struct Args {
      std::string adapter, name;
      uint32_t instances = 0;
    } got;
    const base::Error removeErr = base::Error::New("Bluetooth Management 返回 忙碌 (0x0a)");
    BLEConfig cfg{.Window = 90s, .Log = logs_.logger()};
    cfg.Legacy = [&](const base::ContextPtr&, const std::string& adapter, uint32_t instances,
                     const std::string& name) -> base::Result<std::unique_ptr<LegacyAdvertisement>> {
      got = Args{adapter, name, instances};
      return std::unique_ptr<LegacyAdvertisement>(std::make_unique<FakeLegacy>(3, removeErr, &closes));
    };
    auto svc = StartBLE(base::Context::Background(), cfg, session_);
    ASSERT_OK(svc);
    EXPECT_EQ(got.adapter, FakeBluez::kAdapterPath);
    EXPECT_EQ(got.instances, c.wantInstances);
    EXPECT_EQ(got.name, "ZH-12cd");
    EXPECT_TRUE(logs_.contains(std::string("level=WARN msg=\"BlueZ D-Bus 广播不可用，已启用兼容广播\" adapter=") +
                               FakeBluez::kAdapterPath + " instance=3 err=\"" + FakeBluez::kRefusal + "\""))
        << ::testing::PrintToString(logs_.lines());
    // The service runs: phones still reach the characteristics.
    auto doc = bluez_->ReadValue("service0/char2", std::nullopt);
    ASSERT_OK(doc);
    EXPECT_EQ(text(*doc), statusDoc("idle"));

    // Closing removes the instance; its failure is the close error.
    base::Error err = (*svc)->Close();
    EXPECT_EQ(closes.load(), 1);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(base::Is(err, removeErr));
    EXPECT_EQ(err.Text(), removeErr.Text());
    expectAdapterRestored();
    TearDown();
  }
}

// The whole road with the real session: a phone's fragmented request on
// char1, Wi-Fi through a stand-in nmcli first on PATH, enrolment through
// a scripted cloud configurer, and the progress as char2 notifications.
TEST_F(BLEServiceTest, RealSessionJoinsWiFiAndEnrols) {
  char tmpl[] = "/tmp/zelvix-nmcli-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::ofstream f(dir + "/nmcli");
    f << "#!/bin/sh\n"
         "dir=$(dirname \"$0\")\n"
         "printf '%s\\n' \"$@\" > \"$dir/argv\"\n"
         "cat > \"$dir/stdin\"\n"
         "echo \"Device 'wlan0' successfully activated.\"\n";
  }
  ASSERT_EQ(chmod((dir + "/nmcli").c_str(), 0755), 0);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  ASSERT_EQ(setenv("PATH", (dir + ":" + oldPath).c_str(), 1), 0);
  struct restore {
    std::string path, dir;
    ~restore() {
      setenv("PATH", path.c_str(), 1);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } restorePath{oldPath, dir};

  struct enrolment {
    base::Mutex mu;
    std::string url GUARDED_BY(mu), code GUARDED_BY(mu);
  };
  auto enrolled = std::make_shared<enrolment>();
  auto session = NewSession(SessionConfig{
      .ControllerID = "5be0-41aa-9f03",
      .Name = "ZelvixBot lab",
      .Version = "v26.9.3",
      .CloudConfigured = [] { return false; },
      .ConfigureCloud =
          [enrolled](const base::ContextPtr&, const std::string& url, const std::string& code) {
            base::MutexLock lock(enrolled->mu);
            enrolled->url = url;
            enrolled->code = code;
            return base::Error();
          },
      .ConfigureWiFi = ConfigureWiFi,
  });
  ASSERT_OK(session);

  startBluez();
  auto svc = StartBLE(base::Context::Background(), BLEConfig{.Window = 90s, .Log = logs_.logger()}, *session);
  ASSERT_OK(svc);
  EXPECT_EQ(bluez_->Advertisement()["LocalName"], "ZH-9f03");
  auto watch = bluez_->WatchStatus();
  ASSERT_OK(watch);
  ASSERT_OK(bluez_->CallCharacteristic("service0/char2", "StartNotify"));

  auto info = bluez_->ReadValue("service0/char0", std::nullopt);
  ASSERT_OK(info);
  EXPECT_THAT(text(*info), HasSubstr("\"controllerId\":\"5be0-41aa-9f03\""));

  const std::string request =
      R"({"cloudUrl":" https://cloud.example.test ","enrollmentCode":"K7Q2-99XZ","wifiSsid":"Lab 5G","wifiPassword":"pa ss\"word"})";
  ASSERT_OK(bluez_->WriteValue("service0/char1", {0x01}, std::nullopt));
  for (size_t i = 0; i < request.size(); i += 20) {
    Bytes packet{0x02};
    const std::string part = request.substr(i, 20);
    packet.insert(packet.end(), part.begin(), part.end());
    ASSERT_OK(bluez_->WriteValue("service0/char1", packet, std::nullopt));
  }
  ASSERT_OK(bluez_->WriteValue("service0/char1", {0x03}, std::nullopt));

  noteRun run = followNotes(*watch->values, 10s);
  if (!run.states.empty() && run.states.front() == "idle") run.states.erase(run.states.begin());
  EXPECT_THAT(run.states, ElementsAre("receiving", "network", "enrolling", "complete"));

  auto slurp = [&](const std::string& name) {
    std::ifstream f(dir + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(slurp("argv"), "--ask\n--wait\n45\ndevice\nwifi\nconnect\nLab 5G\n");
  EXPECT_EQ(slurp("stdin"), "pa ss\"word\n");
  {
    base::MutexLock lock(enrolled->mu);
    EXPECT_EQ(enrolled->url, "https://cloud.example.test");
    EXPECT_EQ(enrolled->code, "K7Q2-99XZ");
  }
  // A second request while none runs is taken; a malformed one is refused
  // with the session's message as a GATT failure.
  ASSERT_OK(bluez_->WriteValue("service0/char1", {0x01}, std::nullopt));
  base::Error bad = bluez_->WriteValue("service0/char1", {0x01, 0x00}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.Text(), "org.bluez.Error.Failed: BLE 重置数据包格式无效");
  ASSERT_OK((*svc)->Close());
  expectAdapterRestored();
}

}  // namespace
}  // namespace provisioning

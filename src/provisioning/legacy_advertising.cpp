// The Bluetooth management interface (the kernel's "mgmt" control channel
// on a raw HCI socket), used for the one thing BlueZ sometimes refuses us
// over D-Bus: an LE advertising instance.
#include "provisioning/legacy_advertising.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/thread_annotations.h"
#include "provisioning/ble.h"

// The few kernel definitions needed, so that the build does not depend on
// the Bluetooth development headers.
#ifndef AF_BLUETOOTH
#define AF_BLUETOOTH 31
#endif

namespace provisioning {
namespace {

constexpr int kBTProtoHCI = 1;
constexpr uint16_t kHCIDevNone = 0xFFFF;
constexpr uint16_t kHCIChannelControl = 3;

// The kernel's struct sockaddr_hci.
struct SockaddrHCI {
  sa_family_t hci_family;
  unsigned short hci_dev;
  unsigned short hci_channel;
};

constexpr size_t kHeaderLen = 6;
constexpr size_t kReadBufLen = 1024;
constexpr std::chrono::milliseconds kPollStep{100};
// Every advertising structure, name included, must fit the 31 bytes of a
// legacy advertising or scan response PDU.
constexpr size_t kMaxNameLen = 29;
constexpr uint32_t kFlagConnectable = 1u << 0;
constexpr uint8_t kADTypeFlags = 0x01;
constexpr uint8_t kADTypeUUID128Complete = 0x07;
// LE General Discoverable and BR/EDR Not Supported. The kernel would write
// BR/EDR as supported on a dual-mode adapter, and a phone then tries to
// reach the controller over BR/EDR; so the advertisement carries its own
// Flags and asks the kernel for none.
constexpr uint8_t kADFlagsLEOnly = 0x06;
constexpr uint8_t kADTypeNameComplete = 0x09;

constexpr uint8_t kStatusNoResources = 0x07;
constexpr uint8_t kStatusBusy = 0x0A;
constexpr uint8_t kStatusRejected = 0x0B;
constexpr uint8_t kStatusInvalidParams = 0x0D;
constexpr uint8_t kStatusPermissionDenied = 0x14;

const char* statusName(uint8_t status) {
  switch (status) {
    case 0x01:
      return "未知命令";
    case 0x03:
      return "执行失败";
    case 0x07:
      return "资源不足";
    case 0x08:
      return "超时";
    case 0x0A:
      return "忙碌";
    case 0x0B:
      return "被拒绝";
    case 0x0C:
      return "不支持";
    case 0x0D:
      return "参数无效";
    case 0x0F:
      return "适配器未开启";
    case 0x12:
      return "适配器被 RFKill 禁用";
    case 0x14:
      return "权限不足";
    default:
      return "错误";
  }
}

// Lower-case, the way the rest of the system prints system errors.
std::string errnoText(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put16(std::vector<unsigned char>& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

bool isRetryWait(int errnum) { return errnum == EAGAIN || errnum == EWOULDBLOCK || errnum == EINTR; }

// Waits until fd is ready for events or ctx ends, looking at ctx at least
// every kPollStep. Readiness includes errors and hang-ups: the read or
// write that follows reports them.
base::Error waitReady(const base::ContextPtr& ctx, int fd, short events) {
  for (;;) {
    if (base::Error e = ctx->Err(); !e.ok()) return e;
    auto step = std::chrono::duration_cast<std::chrono::milliseconds>(kPollStep);
    if (auto dl = ctx->Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - base::Clock::now());
      step = std::clamp(left, std::chrono::milliseconds(1), step);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(step.count()));
    if (r > 0) return base::Error();
    if (r < 0 && errno != EINTR) return NewMgmtSyscallError(errno);
  }
}

class MgmtSocket final : public MgmtCommander {
 public:
  explicit MgmtSocket(int fd) : fd_(fd) {}
  ~MgmtSocket() override { Close().Ignore(); }

  base::Result<std::vector<unsigned char>> Command(const base::ContextPtr& ctx, uint16_t opcode, uint16_t index,
                                                   std::span<const unsigned char> params) override {
    if (params.size() > 0xFFFF) {
      return base::Errorf("Bluetooth Management 命令参数过长 (%d 字节)", params.size());
    }
    std::vector<unsigned char> msg;
    msg.reserve(kHeaderLen + params.size());
    put16(msg, opcode);
    put16(msg, index);
    put16(msg, static_cast<uint16_t>(params.size()));
    msg.insert(msg.end(), params.begin(), params.end());

    base::MutexLock lock(mu_);
    if (fd_ < 0) return NewMgmtSyscallError(EBADF);
    auto [cctx, cancel] = base::WithTimeout(ctx, kMgmtCommandTimeout);
    base::ScopeExit cancelOnExit(cancel);
    RETURN_IF_ERROR(cctx->Err());
    RETURN_IF_ERROR(sendLocked(cctx, msg));
    return receiveLocked(cctx, opcode, index);
  }

  base::Error Close() override {
    base::MutexLock lock(mu_);
    if (fd_ < 0) return base::Error();
    int rc = ::close(fd_);
    int errnum = errno;
    fd_ = -1;
    if (rc != 0 && errnum != EINTR) return NewMgmtSyscallError(errnum);
    return base::Error();
  }

 private:
  base::Error sendLocked(const base::ContextPtr& ctx, const std::vector<unsigned char>& msg) REQUIRES(mu_) {
    for (;;) {
      ssize_t n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        if (static_cast<size_t>(n) != msg.size()) {
          return base::Errorf("Bluetooth Management 消息未完整发送 (%d/%d): %w", n, msg.size(),
                              NewMgmtSyscallError(EPERM));
        }
        return base::Error();
      }
      if (!isRetryWait(errno)) return NewMgmtSyscallError(errno);
      RETURN_IF_ERROR(waitReady(ctx, fd_, POLLOUT));
    }
  }

  // Reads until the reply to opcode on index arrives; the control channel
  // also carries events of every adapter, which are skipped.
  base::Result<std::vector<unsigned char>> receiveLocked(const base::ContextPtr& ctx, uint16_t opcode, uint16_t index)
      REQUIRES(mu_) {
    unsigned char buf[kReadBufLen];
    for (;;) {
      RETURN_IF_ERROR(waitReady(ctx, fd_, POLLIN));
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (isRetryWait(errno)) continue;
        return NewMgmtSyscallError(errno);
      }
      const size_t got = static_cast<size_t>(n);
      if (got < kHeaderLen) return base::Error::New("Bluetooth Management 响应头不完整");
      const uint16_t event = le16(buf);
      const uint16_t evIndex = le16(buf + 2);
      const size_t plen = le16(buf + 4);
      if (got - kHeaderLen < plen) return base::Error::New("Bluetooth Management 响应数据不完整");
      const unsigned char* p = buf + kHeaderLen;
      if (evIndex != index || (event != kMgmtEvCommandComplete && event != kMgmtEvCommandStatus) ||
          (plen >= 3 && le16(p) != opcode)) {
        continue;
      }
      if (plen < 3) return base::Error::New("Bluetooth Management 命令响应不完整");
      if (p[2] != 0) return NewMgmtStatusError(p[2]);
      if (event == kMgmtEvCommandStatus) return std::vector<unsigned char>();
      return std::vector<unsigned char>(p + 3, p + plen);
    }
  }

  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_);
};

class MgmtAdvertisement final : public LegacyAdvertisement {
 public:
  MgmtAdvertisement(std::unique_ptr<MgmtCommander> commander, uint16_t index, uint8_t instance)
      : commander_(std::move(commander)), index_(index), instance_(instance) {}
  ~MgmtAdvertisement() override { Close().Ignore(); }

  uint8_t Instance() const override { return instance_; }

  base::Error Close() override {
    base::MutexLock lock(mu_);
    if (closed_) return closeErr_;
    closed_ = true;
    // A fresh limit: Close runs at shutdown, when the context the
    // advertisement was started with has usually ended.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kMgmtCommandTimeout);
    const unsigned char params[] = {instance_};
    auto removed = commander_->Command(ctx, kMgmtOpRemoveAdvertising, index_, params);
    cancel();
    base::Error closed = commander_->Close();
    closeErr_ = base::Join({removed.ok() ? base::Error() : removed.error(), closed});
    return closeErr_;
  }

 private:
  const std::unique_ptr<MgmtCommander> commander_;
  const uint16_t index_;
  const uint8_t instance_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error closeErr_ GUARDED_BY(mu_);
};

// Go's strconv.ParseUint(s, 10, 16) and its error texts: the first
// offending character decides between a syntax and a range failure.
base::Result<uint16_t> parseUint16(std::string_view s) {
  auto fail = [&](const char* why) {
    return base::Error::New("strconv.ParseUint: parsing " + base::Quote(s) + ": " + why);
  };
  if (s.empty()) return fail("invalid syntax");
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 0xFFFF) return fail("value out of range");
  }
  return static_cast<uint16_t>(n);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UUID's 16 bytes in the order they are written.
base::Result<std::vector<unsigned char>> parseUUID(std::string_view uuid) {
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex += c;
  }
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i + 1 >= hex.size()) return base::Error::New("十六进制位数为奇数");
    int hi = hexDigit(hex[i]);
    int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return base::Errorf("无效的十六进制字符 %q", hex.substr(hi < 0 ? i : i + 1, 1));
    }
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  if (out.size() != 16) return base::Errorf("长度为 %d 字节，应为 16 字节", out.size());
  return out;
}

// The status byte of a management refusal anywhere on err's chain.
bool hasStatus(const base::Error& err, uint8_t status) {
  if (err.ok()) return false;
  if (auto* r = dynamic_cast<const MgmtStatusError*>(err.record()); r && r->status() == status) return true;
  for (const auto& c : err.Causes()) {
    if (hasStatus(c, status)) return true;
  }
  return false;
}

bool hasErrno(const base::Error& err, int errnum) {
  if (err.ok()) return false;
  if (auto* r = dynamic_cast<const MgmtSyscallError*>(err.record()); r && r->errnum() == errnum) return true;
  for (const auto& c : err.Causes()) {
    if (hasErrno(c, errnum)) return true;
  }
  return false;
}

// An instance that is taken, refused or out of resources may still leave
// a later one free; any other failure will not change with the instance.
bool tryNextInstance(const base::Error& err) {
  auto* r = base::As<MgmtStatusError>(err);
  if (r == nullptr) return false;
  switch (r->status()) {
    case kStatusNoResources:
    case kStatusBusy:
    case kStatusRejected:
    case kStatusInvalidParams:
      return true;
    default:
      return false;
  }
}

}  // namespace

MgmtStatusError::MgmtStatusError(uint8_t status)
    : base::ErrorRecord(base::Sprintf("Bluetooth Management 返回 %s (0x%02x)", statusName(status), status)),
      status_(status) {}

base::Error NewMgmtStatusError(uint8_t status) { return base::Error::Make<MgmtStatusError>(status); }

MgmtSyscallError::MgmtSyscallError(int errnum) : base::ErrorRecord(errnoText(errnum)), errnum_(errnum) {}

base::Error NewMgmtSyscallError(int errnum) { return base::Error::Make<MgmtSyscallError>(errnum); }

std::unique_ptr<MgmtCommander> NewMgmtSocket(int fd) { return std::make_unique<MgmtSocket>(fd); }

base::Result<std::unique_ptr<MgmtCommander>> OpenMgmtCommandSocket() {
  const std::string action = "打开蓝牙管理接口";
  int fd = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, kBTProtoHCI);
  if (fd < 0) return LegacyAdvertisingError(action, NewMgmtSyscallError(errno));
  SockaddrHCI addr{};
  addr.hci_family = AF_BLUETOOTH;
  addr.hci_dev = kHCIDevNone;
  addr.hci_channel = kHCIChannelControl;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int errnum = errno;
    ::close(fd);
    return LegacyAdvertisingError(action, NewMgmtSyscallError(errnum));
  }
  return NewMgmtSocket(fd);
}

base::Result<uint16_t> BluezAdapterIndex(const std::string& adapterPath) {
  std::string_view last = adapterPath;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (last.size() <= 3 || last.substr(0, 3) != "hci") {
    return base::Errorf("无法从 BlueZ 适配器路径 %q 读取索引", adapterPath);
  }
  auto n = parseUint16(last.substr(3));
  if (!n.ok()) return base::Errorf("BlueZ 适配器索引无效 %q: %w", adapterPath, n.error());
  return *n;
}

base::Result<std::vector<unsigned char>> AddAdvertisingParams(uint8_t instance, std::string_view serviceUUID,
                                                              std::string_view localName) {
  auto uuid = parseUUID(serviceUUID);
  if (!uuid.ok()) return base::Errorf("解析 BLE 服务 UUID: %w", uuid.error());
  std::string_view name = localName.substr(0, std::min(localName.size(), kMaxNameLen));

  std::vector<unsigned char> p;
  p.push_back(instance);
  const uint32_t flags = kFlagConnectable;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(flags >> (8 * i)));
  put16(p, 0);                                               // duration
  put16(p, 0);                                               // timeout
  p.push_back(21);                                           // advertising data length
  p.push_back(static_cast<unsigned char>(name.size() + 2));  // scan response length
  p.push_back(0x02);
  p.push_back(kADTypeFlags);
  p.push_back(kADFlagsLEOnly);
  p.push_back(0x11);
  p.push_back(kADTypeUUID128Complete);
  p.insert(p.end(), uuid->rbegin(), uuid->rend());  // little-endian on the air
  p.push_back(static_cast<unsigned char>(name.size() + 1));
  p.push_back(kADTypeNameComplete);
  p.insert(p.end(), name.begin(), name.end());
  return p;
}

std::optional<AdvertisingFeatures> ParseAdvertisingFeatures(std::span<const unsigned char> reply) {
  // Supported flags (4), largest data and scan response (1 each), the
  // number of instances (1), how many are in use (1), then their numbers.
  if (reply.size() < 8) return std::nullopt;
  AdvertisingFeatures f;
  f.maxInstances = reply[6];
  const size_t used = reply[7];
  if (reply.size() < 8 + used) return std::nullopt;
  f.instances.assign(reply.begin() + 8, reply.begin() + 8 + static_cast<std::ptrdiff_t>(used));
  return f;
}

base::Error LegacyAdvertisingError(const std::string& action, const base::Error& err) {
  if (err.ok()) return base::Error::New(action + "失败");
  if (hasErrno(err, EPERM) || hasStatus(err, kStatusPermissionDenied)) {
    return base::Errorf("%s需要 CAP_NET_ADMIN，请通过 systemd 服务或 sudo 启动控制台: %w", action, err);
  }
  return base::Errorf("%s: %w", action, err);
}

base::Result<std::unique_ptr<LegacyAdvertisement>> RegisterLegacyAdvertisement(const base::ContextPtr& ctx,
                                                                               std::unique_ptr<MgmtCommander> commander,
                                                                               uint16_t adapterIndex,
                                                                               uint32_t instances,
                                                                               const std::string& localName) {
  // Instance numbers are one byte.
  const uint32_t count = std::clamp<uint32_t>(instances, 1, 0xFF);
  auto params = AddAdvertisingParams(1, kServiceUUID, localName);
  if (!params.ok()) {
    commander->Close().Ignore();
    return params.error();
  }
  // The instances other applications (BlueZ among them) have added are
  // theirs: adding one of those numbers would replace their advertisement,
  // and removing ours at close would end it. A kernel that cannot list
  // them leaves trying each in turn.
  std::vector<uint32_t> candidates;
  auto features = commander->Command(ctx, kMgmtOpReadAdvertisingFeatures, adapterIndex, {});
  if (auto info = features.ok() ? ParseAdvertisingFeatures(*features) : std::nullopt) {
    for (uint32_t instance = 1; instance <= info->maxInstances; ++instance) {
      if (std::find(info->instances.begin(), info->instances.end(), instance) == info->instances.end()) {
        candidates.push_back(instance);
      }
    }
    if (candidates.empty()) {
      commander->Close().Ignore();
      return LegacyAdvertisingError("注册兼容 BLE 广播",
                                    base::Errorf("没有空闲的广播实例（共 %d 个）", info->maxInstances));
    }
  } else {
    if (base::Error e = ctx->Err(); !e.ok()) {
      commander->Close().Ignore();
      return LegacyAdvertisingError("注册兼容 BLE 广播", e);
    }
    for (uint32_t instance = 1; instance <= count; ++instance) candidates.push_back(instance);
  }
  base::Error last;
  for (uint32_t instance : candidates) {
    (*params)[0] = static_cast<unsigned char>(instance);
    auto reply = commander->Command(ctx, kMgmtOpAddAdvertising, adapterIndex, *params);
    if (reply.ok()) {
      return std::unique_ptr<LegacyAdvertisement>(
          std::make_unique<MgmtAdvertisement>(std::move(commander), adapterIndex, static_cast<uint8_t>(instance)));
    }
    last = reply.error();
    if (!tryNextInstance(last)) break;
  }
  commander->Close().Ignore();
  return LegacyAdvertisingError("注册兼容 BLE 广播", last);
}

base::Result<std::unique_ptr<LegacyAdvertisement>> StartLegacyAdvertisement(const base::ContextPtr& ctx,
                                                                            const std::string& adapterPath,
                                                                            uint32_t instances,
                                                                            const std::string& localName) {
  ASSIGN_OR_RETURN(uint16_t index, BluezAdapterIndex(adapterPath));
  ASSIGN_OR_RETURN(auto commander, OpenMgmtCommandSocket());
  return RegisterLegacyAdvertisement(ctx, std::move(commander), index, instances, localName);
}

}  // namespace provisioning

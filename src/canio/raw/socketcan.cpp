#include "canio/raw/socketcan.h"

#include <linux/can/raw.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "canio/raw/sys.h"

namespace canio::raw {
namespace {

// Socket option numbers as the kernel defines them for 64-bit targets; the
// libc macros may name the y2038 variants instead.
constexpr int kSoTimestamp = 29;
constexpr int kSoTimestampNS = 35;
constexpr int kSoTimestamping = 37;
constexpr int kTimestampingFlags = 0x5C;  // rx hardware, rx software, software and raw hardware reporting

constexpr size_t kControlBytes = 128;

// ---- name registry ----

struct Registry {
  base::Mutex mu;
  std::unordered_map<std::string, TPCANHandle> byName GUARDED_BY(mu);
  std::unordered_map<TPCANHandle, std::string> byHandle GUARDED_BY(mu);
  uint32_t next GUARDED_BY(mu) = 0xA000;
};

Registry& registry() {
  static Registry r;
  return r;
}

// ---- channel table ----

// One open channel. The descriptor is closed only when nobody uses it any
// more: every function that touches the socket holds a use (ChannelUse) for
// the length of its system calls, and Uninitialize, once the entry is out of
// its slot, waits for the uses to end before it closes the descriptor.
// Closing earlier would let a concurrent write land in whatever file the
// kernel hands the same number to next.
//
// Everything a read or a write needs is here, so that the frames of one bus
// never wait for a lock another bus holds.
struct Channel {
  Channel(int fd, bool isFD, std::shared_ptr<Sys> sys) : fd(fd), isFD(isFD), sys(std::move(sys)) {}

  const int fd;
  const bool isFD;
  // The system calls the channel was opened through; it keeps them to the end.
  const std::shared_ptr<Sys> sys;

  // Uses in flight. Taken only while the channel is in its slot (under the
  // slot's lock), so once Uninitialize has emptied the slot the count only
  // falls.
  std::atomic<int> users{0};
  // Set (under mu) once Uninitialize waits for the uses to end. With users,
  // it lets the last use skip the lock unless a close is waiting.
  std::atomic<bool> closing{false};
  // The receive timestamp mode in force: read for every frame, so kept out
  // of the lock; written under mu after its system call succeeded.
  std::atomic<int> rxTimestampMode{0};

  base::Mutex mu;
  std::condition_variable idle;  // users dropped to 0 while closing
  // Settings recorded after their system call succeeded.
  std::vector<can_filter> filters GUARDED_BY(mu);
  uint32_t errFilter GUARDED_BY(mu) = 0;
  bool errFilterSet GUARDED_BY(mu) = false;
  bool joinFilters GUARDED_BY(mu) = false;
  bool joinFiltersSet GUARDED_BY(mu) = false;
};

// The channel table: one slot per handle that was ever opened, indexed by
// the handle and found without a lock. A slot is made on the handle's first
// open and never freed (handles are never reused, and there are at most
// kHandleSpan of them); its lock is held only to look at, fill or empty it,
// never during a system call, and never together with a channel's lock.
struct Slot {
  base::Mutex mu;
  std::shared_ptr<Channel> ch GUARDED_BY(mu);
};

constexpr uint32_t kFirstHandle = 0xA000;
constexpr size_t kHandleSpan = 0x10000 - kFirstHandle;

std::atomic<Slot*> gSlots[kHandleSpan];
base::Mutex gSlotsMu;  // serialises making slots; lookups do without it

Slot* findSlot(TPCANHandle h) {
  if (h < kFirstHandle) return nullptr;
  return gSlots[h - kFirstHandle].load(std::memory_order_acquire);
}

Slot* slotFor(TPCANHandle h) EXCLUDES(gSlotsMu) {
  if (h < kFirstHandle) return nullptr;
  auto& cell = gSlots[h - kFirstHandle];
  if (Slot* s = cell.load(std::memory_order_acquire)) return s;
  base::MutexLock lock(gSlotsMu);
  Slot* s = cell.load(std::memory_order_relaxed);
  if (!s) {
    s = new Slot();  // lives as long as the process: the handle does too
    cell.store(s, std::memory_order_release);
  }
  return s;
}

std::shared_ptr<Channel> openChannel(TPCANHandle h) {
  Slot* s = findSlot(h);
  if (!s) return nullptr;
  base::MutexLock lock(s->mu);
  return s->ch;
}

bool channelOpen(TPCANHandle h) { return openChannel(h) != nullptr; }

// A use of an open channel's socket, held for the length of the system calls
// on it; empty when the handle has no open channel (or it is being closed).
class ChannelUse {
 public:
  explicit ChannelUse(TPCANHandle h) {
    Slot* s = findSlot(h);
    if (!s) return;
    base::MutexLock lock(s->mu);
    if (!s->ch) return;
    ch_ = s->ch;
    ch_->users.fetch_add(1, std::memory_order_relaxed);
  }
  ~ChannelUse() {
    if (!ch_) return;
    // Sequentially consistent, as the store of closing and the load of users
    // in Uninitialize: one side sees the other, so a waiting close always
    // hears of the last use.
    if (ch_->users.fetch_sub(1) != 1 || !ch_->closing.load()) return;
    // Our reference keeps the channel alive until the notice is given.
    base::MutexLock lock(ch_->mu);
    ch_->idle.notify_all();
  }
  ChannelUse(const ChannelUse&) = delete;
  ChannelUse& operator=(const ChannelUse&) = delete;

  explicit operator bool() const { return ch_ != nullptr; }
  Channel* operator->() const { return ch_.get(); }
  Channel& operator*() const { return *ch_; }

 private:
  std::shared_ptr<Channel> ch_;
};

enum class IOKind { kOther, kRead, kWrite };

TPCANStatus mapErrno(int err, IOKind kind) {
  if (kind == IOKind::kRead && (err == EAGAIN || err == EWOULDBLOCK)) return StatusQueueEmpty;
  if (kind == IOKind::kWrite && (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)) return StatusTransmitFull;
  switch (err) {
    case ENODEV:
    case ENXIO:
    case ENETDOWN:
      return StatusInvalidInterface;
    case EPERM:
    case EACCES:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return StatusNotAvailable;
    case EINVAL:
      return StatusInvalidInterface;
    default:
      return StatusUnknown;
  }
}

uint64_t nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

bool linuxCANID(uint32_t id, TPCANMessageType type, bool allowRemote, uint32_t* out) {
  uint32_t v;
  if (type & MsgTypeExtended) {
    if (id >= (1u << 29)) return false;
    v = id | CAN_EFF_FLAG;
  } else {
    if (id >= 0x800) return false;
    v = id;
  }
  if (allowRemote && (type & MsgTypeRemote)) v |= CAN_RTR_FLAG;
  *out = v;
  return true;
}

uint32_t idFromLinux(uint32_t canID) {
  return (canID & CAN_EFF_FLAG) ? (canID & CAN_EFF_MASK) : (canID & CAN_SFF_MASK);
}

TPCANMessageType typeFromLinux(uint32_t canID) {
  TPCANMessageType t = 0;
  if (canID & CAN_EFF_FLAG) t |= MsgTypeExtended;
  if (canID & CAN_RTR_FLAG) t |= MsgTypeRemote;
  return t;
}

TPCANStatus setIntOpt(const std::shared_ptr<Sys>& sys, int fd, int level, int opt, int value) {
  if (sys->SetSockOpt(fd, level, opt, &value, sizeof value) != 0) return mapErrno(errno, IOKind::kOther);
  return StatusOK;
}

TPCANStatus initializeSocketCAN(TPCANHandle handle, bool fd) {
  auto name = SocketCANInterface(handle);
  if (!name) return StatusNotSupported;
  if (channelOpen(handle)) return StatusAlreadyOpen;
  auto sys = CurrentSys();
  unsigned index = sys->IfNameToIndex(*name);
  if (index == 0) return StatusInvalidInterface;
  // Close-on-exec: the program runs ip, udevadm and nmcli as children, which
  // must not inherit a CAN socket.
  int s = sys->Socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
  if (s < 0) return mapErrno(errno, IOKind::kOther);
  auto fail = [&](TPCANStatus st) {
    sys->Close(s);
    return st;
  };
  if (fd) {
    if (auto st = setIntOpt(sys, s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1); st != StatusOK) return fail(st);
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  if (sys->Bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(mapErrno(errno, IOKind::kOther));
  }
  auto ch = std::make_shared<Channel>(s, fd, sys);
  Slot* slot = slotFor(handle);
  {
    base::MutexLock lock(slot->mu);
    if (slot->ch) return fail(StatusAlreadyOpen);
    slot->ch = std::move(ch);
  }
  return StatusOK;
}

// Reads one record into buf (at most cap bytes), with the receive timestamp.
TPCANStatus readRecord(Channel& ch, int tsMode, uint8_t* buf, size_t cap, size_t* n, uint64_t* tsMicros) {
  Sys* sys = ch.sys.get();
  ssize_t got;
  std::optional<uint64_t> ts;
  if (tsMode != 0) {
    iovec iov{buf, cap};
    alignas(cmsghdr) uint8_t control[kControlBytes];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    got = sys->RecvMsg(ch.fd, &msg, 0);
    if (got >= 0) ts = kernelTimestampMicros(&msg);
  } else {
    got = sys->Read(ch.fd, buf, kFDFrameSize);
  }
  if (got < 0) return mapErrno(errno, IOKind::kRead);
  *n = static_cast<size_t>(got);
  *tsMicros = ts ? *ts : nowMicros();
  return StatusOK;
}

TPCANStatus writeRecord(const Channel& ch, const uint8_t* buf, size_t len) {
  Sys* sys = ch.sys.get();
  ssize_t n = sys->Write(ch.fd, buf, len);
  if (n < 0) return mapErrno(errno, IOKind::kWrite);
  if (static_cast<size_t>(n) < len) return StatusTransmitFull;
  return StatusOK;
}

TPCANStatus setFilterList(const std::shared_ptr<Sys>& sys, int fd, const std::vector<can_filter>& filters) {
  const void* data = filters.empty() ? nullptr : filters.data();
  auto len = static_cast<socklen_t>(filters.size() * sizeof(can_filter));
  if (sys->SetSockOpt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, data, len) != 0) return mapErrno(errno, IOKind::kOther);
  return StatusOK;
}

}  // namespace

TPCANTimestamp TimestampFromMicros(uint64_t us) {
  TPCANTimestamp ts;
  uint64_t millis = us / 1000;
  ts.Millis = static_cast<uint32_t>(millis & 0xFFFFFFFFu);
  ts.MillisOverflow = static_cast<uint16_t>(millis >> 32);
  ts.Micros = static_cast<uint16_t>(us % 1000);
  return ts;
}

uint64_t TimestampToMicros(const TPCANTimestamp& ts) {
  return ((static_cast<uint64_t>(ts.MillisOverflow) << 32) + ts.Millis) * 1000ULL + ts.Micros;
}

TPCANHandle SocketCANHandle(const std::string& name) {
  if (name.empty()) return 0;
  auto& r = registry();
  base::MutexLock lock(r.mu);
  if (auto it = r.byName.find(name); it != r.byName.end()) return it->second;
  // 0x6000 names fit between 0xA000 and the top of the 16-bit range; a
  // process never meets that many interfaces.
  if (r.next > 0xFFFF) return 0;
  auto h = static_cast<TPCANHandle>(r.next++);
  r.byName[name] = h;
  r.byHandle[h] = name;
  return h;
}

std::optional<std::string> SocketCANInterface(TPCANHandle handle) {
  auto& r = registry();
  base::MutexLock lock(r.mu);
  auto it = r.byHandle.find(handle);
  if (it == r.byHandle.end()) return std::nullopt;
  return it->second;
}

TPCANStatus Initialize(TPCANHandle handle, uint16_t) { return initializeSocketCAN(handle, false); }
TPCANStatus InitializeFD(TPCANHandle handle, const std::string&) { return initializeSocketCAN(handle, true); }

TPCANStatus Uninitialize(TPCANHandle handle) {
  std::shared_ptr<Channel> ch;
  if (Slot* slot = findSlot(handle)) {
    base::MutexLock lock(slot->mu);
    ch = std::move(slot->ch);
  }
  if (!ch) return StatusNotInitialized;
  {
    // No new use can start (the slot is empty); wait for the running ones,
    // which only make non-blocking system calls.
    base::UniqueLock lock(ch->mu);
    ch->closing.store(true);
    ch->idle.wait(lock.native(), [&] { return ch->users.load() == 0; });
  }
  if (ch->sys->Close(ch->fd) != 0) return mapErrno(errno, IOKind::kOther);
  return StatusOK;
}

namespace {

int timestampMode(const Channel& ch) { return ch.rxTimestampMode.load(std::memory_order_acquire); }

}  // namespace

int ChannelFd(TPCANHandle handle) {
  auto ch = openChannel(handle);
  return ch ? ch->fd : -1;
}

TPCANStatus Read(TPCANHandle handle, TPCANMsg* msg, TPCANTimestamp* ts) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  if (!msg) return StatusInvalidInterface;
  uint8_t buf[kFDFrameSize] = {};
  size_t n = 0;
  uint64_t us = 0;
  const int mode = timestampMode(*ch);
  size_t cap = mode != 0 ? kClassicFrameSize : kFDFrameSize;
  if (auto st = readRecord(*ch, mode, buf, cap, &n, &us); st != StatusOK) return st;
  if (n != kClassicFrameSize) return StatusInvalidFrame;
  if (auto st = decodeLinuxCANFrame(buf, msg); st != StatusOK) return st;
  if (ts) *ts = TimestampFromMicros(us);
  return StatusOK;
}

TPCANStatus ReadFD(TPCANHandle handle, TPCANMsgFD* msg, uint64_t* tsMicros) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  if (!msg) return StatusInvalidInterface;
  uint8_t buf[kFDFrameSize] = {};
  size_t n = 0;
  uint64_t us = 0;
  if (auto st = readRecord(*ch, timestampMode(*ch), buf, kFDFrameSize, &n, &us); st != StatusOK) return st;
  if (auto st = decodeReadFD(buf, n, msg); st != StatusOK) return st;
  if (tsMicros) *tsMicros = us;
  return StatusOK;
}

TPCANStatus Write(TPCANHandle handle, const TPCANMsg* msg) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  if (!msg) return StatusInvalidInterface;
  uint8_t buf[kClassicFrameSize];
  if (auto st = encodeLinuxCANFrame(*msg, buf); st != StatusOK) return st;
  return writeRecord(*ch, buf, sizeof buf);
}

TPCANStatus WriteFD(TPCANHandle handle, const TPCANMsgFD* msg) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  if (!ch->isFD) return StatusNotSupported;
  if (!msg) return StatusInvalidInterface;
  uint8_t buf[kFDFrameSize];
  if (auto st = encodeLinuxCANFDFrame(*msg, buf); st != StatusOK) return st;
  return writeRecord(*ch, buf, sizeof buf);
}

TPCANStatus FilterMessages(TPCANHandle handle, uint32_t from, uint32_t to, TPCANMessageType mode) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  std::vector<can_filter> added;
  if (auto st = socketCANFilters(from, to, mode, &added); st != StatusOK) return st;
  // The channel's lock is held across the read, the system call and the
  // store, so that two callers adding ranges at once cannot lose one.
  base::MutexLock lock(ch->mu);
  std::vector<can_filter> all = ch->filters;
  if (all.size() + added.size() > kMaxFilters) return StatusFilterLimit;
  all.insert(all.end(), added.begin(), added.end());
  if (auto st = setFilterList(ch->sys, ch->fd, all); st != StatusOK) return st;
  ch->filters = std::move(all);
  return StatusOK;
}

TPCANStatus SetValue(TPCANHandle handle, uint8_t parameter, const void* buffer, uint32_t length) {
  ChannelUse ch(handle);
  if (parameter != ParamMessageFilter) return ch ? StatusNotSupported : StatusNotInitialized;
  if (buffer == nullptr || length < 4) return StatusInvalidInterface;
  uint32_t value;
  std::memcpy(&value, buffer, sizeof value);
  if ((value & 0xFF) != FilterOpen) return StatusNotSupported;
  if (!ch) return StatusNotInitialized;
  std::vector<can_filter> open = {can_filter{0, 0}};
  base::MutexLock lock(ch->mu);
  if (auto st = setFilterList(ch->sys, ch->fd, open); st != StatusOK) return st;
  ch->filters.clear();
  return StatusOK;
}

TPCANStatus GetValue(TPCANHandle handle, uint8_t, void*, uint32_t) {
  return channelOpen(handle) ? StatusNotSupported : StatusNotInitialized;
}

TPCANStatus GetStatus(TPCANHandle handle) { return channelOpen(handle) ? StatusOK : StatusNotInitialized; }
TPCANStatus Reset(TPCANHandle handle) { return channelOpen(handle) ? StatusOK : StatusNotInitialized; }

TPCANStatus GetErrorText(TPCANStatus status, uint16_t, std::string* text) {
  const char* t;
  switch (status) {
    case StatusOK:
      t = "no error";
      break;
    case StatusQueueEmpty:
      t = "receive queue empty";
      break;
    case StatusTransmitFull:
      t = "transmit queue full";
      break;
    case StatusNotAvailable:
      t = "SocketCAN is not available";
      break;
    case StatusAlreadyOpen:
      t = "SocketCAN channel is already open";
      break;
    case StatusFilterLimit:
      t = "SocketCAN filter limit exceeded";
      break;
    case StatusInvalidInterface:
      t = "invalid SocketCAN interface";
      break;
    case StatusInvalidFrame:
      t = "invalid CAN frame data";
      break;
    case StatusNotSupported:
      t = "operation is not supported by the SocketCAN backend";
      break;
    case StatusNotInitialized:
      t = "SocketCAN channel is not initialized";
      break;
    default:
      t = "unknown SocketCAN error";
      break;
  }
  if (text) *text = t;
  return StatusOK;
}

TPCANStatus SetCANRawSockoptInt(TPCANHandle handle, int option, int value) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  return setIntOpt(ch->sys, ch->fd, SOL_CAN_RAW, option, value);
}

TPCANStatus SetCANRawErrFilter(TPCANHandle handle, uint32_t mask) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  base::MutexLock lock(ch->mu);
  if (ch->sys->SetSockOpt(ch->fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask) != 0) {
    return mapErrno(errno, IOKind::kOther);
  }
  ch->errFilter = mask;
  ch->errFilterSet = true;
  return StatusOK;
}

TPCANStatus SetCANRawJoinFilters(TPCANHandle handle, bool on) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  base::MutexLock lock(ch->mu);
  if (auto st = setIntOpt(ch->sys, ch->fd, SOL_CAN_RAW, CAN_RAW_JOIN_FILTERS, on ? 1 : 0); st != StatusOK) {
    return st;
  }
  ch->joinFilters = on;
  ch->joinFiltersSet = true;
  return StatusOK;
}

TPCANStatus SetSocketBuffers(TPCANHandle handle, int rcvBytes, int sndBytes) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  const auto& sys = ch->sys;
  if (rcvBytes > 0) {
    if (auto st = setIntOpt(sys, ch->fd, SOL_SOCKET, SO_RCVBUF, rcvBytes); st != StatusOK) return st;
  }
  if (sndBytes > 0) {
    if (auto st = setIntOpt(sys, ch->fd, SOL_SOCKET, SO_SNDBUF, sndBytes); st != StatusOK) return st;
  }
  return StatusOK;
}

TPCANStatus SetReadWriteTimeout(TPCANHandle handle, std::chrono::nanoseconds read, std::chrono::nanoseconds write) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  const auto& sys = ch->sys;
  auto toTimeval = [](std::chrono::nanoseconds d) {
    int64_t us = (d.count() + 999) / 1000;  // rounded up to a whole microsecond
    timeval tv{};
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
    return tv;
  };
  for (const auto& [opt, d] : {std::pair{SO_RCVTIMEO, read}, std::pair{SO_SNDTIMEO, write}}) {
    if (d.count() <= 0) continue;
    timeval tv = toTimeval(d);
    if (sys->SetSockOpt(ch->fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return mapErrno(errno, IOKind::kOther);
  }
  return StatusOK;
}

TPCANStatus EnableRxTimestamp(TPCANHandle handle, int mode) {
  ChannelUse ch(handle);
  if (!ch) return StatusNotInitialized;
  const auto& sys = ch->sys;
  int inForce = mode;
  TPCANStatus st;
  base::MutexLock lock(ch->mu);
  switch (mode) {
    case 1:
      st = setIntOpt(sys, ch->fd, SOL_SOCKET, kSoTimestamp, 1);
      break;
    case 2:
      st = setIntOpt(sys, ch->fd, SOL_SOCKET, kSoTimestampNS, 1);
      break;
    case 3:
      st = setIntOpt(sys, ch->fd, SOL_SOCKET, kSoTimestamping, kTimestampingFlags);
      if (st != StatusOK) {
        // No hardware stamping on this socket: nanosecond software stamps
        // are the next best thing.
        st = setIntOpt(sys, ch->fd, SOL_SOCKET, kSoTimestampNS, 1);
        inForce = 2;
      }
      break;
    default:
      return StatusInvalidInterface;
  }
  if (st != StatusOK) return st;
  ch->rxTimestampMode.store(inForce, std::memory_order_release);
  return StatusOK;
}

std::optional<std::vector<can_filter>> ChannelFilters(TPCANHandle handle) {
  ChannelUse ch(handle);
  if (!ch) return std::nullopt;
  base::MutexLock lock(ch->mu);
  return ch->filters;
}

// ---- codecs ----

TPCANStatus encodeLinuxCANFrame(const TPCANMsg& msg, uint8_t out[kClassicFrameSize]) {
  if (msg.Len > 8) return StatusInvalidFrame;
  uint32_t canID;
  if (!linuxCANID(msg.ID, msg.MsgType, true, &canID)) return StatusInvalidFrame;
  std::memset(out, 0, kClassicFrameSize);
  std::memcpy(out, &canID, 4);
  out[4] = msg.Len;
  std::memcpy(out + 8, msg.Data, msg.Len);
  return StatusOK;
}

TPCANStatus encodeLinuxCANFDFrame(const TPCANMsgFD& msg, uint8_t out[kFDFrameSize]) {
  static constexpr uint8_t kLens[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  if (msg.DLC > 15) return StatusInvalidFrame;
  uint8_t len = kLens[msg.DLC];
  uint32_t canID;
  // The kernel has no remote CAN FD frames, so the remote bit is never written.
  if (!linuxCANID(msg.ID, msg.MsgType, false, &canID)) return StatusInvalidFrame;
  std::memset(out, 0, kFDFrameSize);
  std::memcpy(out, &canID, 4);
  out[4] = len;
  uint8_t flags = CANFD_FDF;
  if (msg.MsgType & MsgTypeBRS) flags |= CANFD_BRS;
  if (msg.MsgType & MsgTypeESI) flags |= CANFD_ESI;
  out[5] = flags;
  std::memcpy(out + 8, msg.Data, len);
  return StatusOK;
}

TPCANStatus decodeLinuxCANFrame(const uint8_t in[kClassicFrameSize], TPCANMsg* msg) {
  uint32_t canID;
  std::memcpy(&canID, in, 4);
  uint8_t len = in[4];
  if (len > 8) return StatusInvalidFrame;
  *msg = TPCANMsg{};
  msg->ID = idFromLinux(canID);
  msg->MsgType = typeFromLinux(canID);
  msg->Len = len;
  std::memcpy(msg->Data, in + 8, len);
  return StatusOK;
}

TPCANStatus decodeLinuxCANFDFrame(const uint8_t in[kFDFrameSize], TPCANMsgFD* msg) {
  static constexpr uint8_t kLens[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  uint32_t canID;
  std::memcpy(&canID, in, 4);
  uint8_t len = in[4];
  if (len > 64) return StatusInvalidFrame;
  *msg = TPCANMsgFD{};
  msg->ID = idFromLinux(canID);
  msg->MsgType = static_cast<TPCANMessageType>(MsgTypeFD | typeFromLinux(canID));
  if (in[5] & CANFD_BRS) msg->MsgType |= MsgTypeBRS;
  if (in[5] & CANFD_ESI) msg->MsgType |= MsgTypeESI;
  msg->DLC = 0;
  for (uint8_t code = 0; code < 16; ++code) {
    if (kLens[code] == len) {
      msg->DLC = code;
      break;
    }
  }
  std::memcpy(msg->Data, in + 8, len);
  return StatusOK;
}

TPCANStatus decodeReadFD(const uint8_t* in, size_t n, TPCANMsgFD* msg) {
  if (n == kClassicFrameSize) {
    TPCANMsg classic;
    if (auto st = decodeLinuxCANFrame(in, &classic); st != StatusOK) return st;
    *msg = TPCANMsgFD{};
    msg->ID = classic.ID;
    msg->MsgType = classic.MsgType;
    msg->DLC = classic.Len;
    std::memcpy(msg->Data, classic.Data, classic.Len);
    return StatusOK;
  }
  if (n == kFDFrameSize || (n > kClassicFrameSize && n < kFDFrameSize && (in[5] & CANFD_FDF))) {
    uint8_t padded[kFDFrameSize] = {};
    std::memcpy(padded, in, n);
    return decodeLinuxCANFDFrame(padded, msg);
  }
  return StatusInvalidFrame;
}

TPCANStatus socketCANFilters(uint32_t from, uint32_t to, TPCANMessageType mode, std::vector<can_filter>* out) {
  const bool ext = (mode & MsgTypeExtended) != 0;
  const uint64_t largest = ext ? CAN_EFF_MASK : CAN_SFF_MASK;
  if (to < from || from > largest || to > largest) return StatusInvalidInterface;
  out->clear();
  uint64_t cur = from;
  const uint64_t end = static_cast<uint64_t>(to) + 1;
  while (cur < end) {
    uint64_t left = end - cur;
    uint64_t n = 1;
    while ((n << 1) <= left && cur % (n << 1) == 0) n <<= 1;
    can_filter f{};
    f.can_id = static_cast<canid_t>(cur) | (ext ? CAN_EFF_FLAG : 0);
    f.can_mask = static_cast<canid_t>(largest & ~(n - 1)) | CAN_EFF_FLAG | CAN_RTR_FLAG;
    out->push_back(f);
    cur += n;
  }
  return StatusOK;
}

std::optional<uint64_t> kernelTimestampMicros(const msghdr* msg) {
  if (!msg || !msg->msg_control || msg->msg_controllen < sizeof(cmsghdr)) return std::nullopt;
  for (const cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(msg)); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(msg), const_cast<cmsghdr*>(c))) {
    // A message must lie inside the buffer: CMSG_NXTHDR only checks that the
    // next header fits, not that this one's cmsg_len stays within
    // msg_controllen.
    const auto* end = static_cast<const uint8_t*>(msg->msg_control) + msg->msg_controllen;
    if (c->cmsg_len < CMSG_LEN(0) || c->cmsg_len > static_cast<size_t>(end - reinterpret_cast<const uint8_t*>(c))) {
      return std::nullopt;
    }
    if (c->cmsg_level != SOL_SOCKET) continue;
    size_t dataLen = c->cmsg_len - CMSG_LEN(0);
    int64_t v[6] = {};
    const uint8_t* data = CMSG_DATA(c);
    switch (c->cmsg_type) {
      case kSoTimestamp:
        if (dataLen < 16) return std::nullopt;
        std::memcpy(v, data, 16);
        return static_cast<uint64_t>(v[0]) * 1000000ULL + static_cast<uint64_t>(v[1]);
      case kSoTimestampNS:
        if (dataLen < 16) return std::nullopt;
        std::memcpy(v, data, 16);
        return static_cast<uint64_t>(v[0]) * 1000000ULL + static_cast<uint64_t>(v[1]) / 1000ULL;
      case kSoTimestamping:
        if (dataLen < 48) return std::nullopt;
        std::memcpy(v, data, 48);
        if (v[4] != 0 || v[5] != 0)
          return static_cast<uint64_t>(v[4]) * 1000000ULL + static_cast<uint64_t>(v[5]) / 1000ULL;
        return static_cast<uint64_t>(v[0]) * 1000000ULL + static_cast<uint64_t>(v[1]) / 1000ULL;
      default:
        continue;
    }
  }
  return std::nullopt;
}

}  // namespace canio::raw

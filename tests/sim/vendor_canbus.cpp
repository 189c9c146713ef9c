// A stand-in for the MiniCANFD vendor library (libcanbus.so), built in the
// tree for tests and benchmarks. It exports the vendor's C functions with the
// vendor's records and result conventions; its adapters carry simulated CAN
// FD hands (sim/fd_hands.h, compiled in), so frames sent through it reach a
// hand and the hand's answers come back through CANFD_Receive.
//
// Variants, chosen at build time:
//   VENDOR_NO_OPTIONAL  no CAN_Reset, CAN_SetFilter, LibCANbus_Init, LibCANbus_Exit
//   VENDOR_NO_RECEIVE   no CANFD_Receive (a broken library)
//
// Tests steer it through the VendorSim_* functions (looked up with dlsym).
// Everything but the exported C functions has hidden visibility.
//
// Outside tests, the environment variable MINICANFD_SIM_HANDS puts simulated
// hands on its adapters: a comma-separated list with one adapter per entry,
// MODEL[:SIDE][@NODE] (R7, T6 or T8; side left or right, default right; an
// R7's node id, default 1), so that `MINICANFD_SIM_HANDS=R7:left@5,T8:right
// dashboard --minicanfd-lib <path>` finds two adapters, serial numbers
// SIM0000 and SIM0001, each with its hand on channel 0. Without it there are
// two adapters (serials MCF1000, MCF1001) and no hands.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/fd_hands.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#pragma pack(push, 1)
struct Msg {
  uint32_t ID;
  uint32_t TimeStamp;
  uint8_t FrameType;
  uint8_t DLC;
  uint8_t ExternFlag;
  uint8_t RemoteFlag;
  uint8_t BusStatus;
  uint8_t ErrStatus;
  uint8_t TECounter;
  uint8_t RECounter;
  uint8_t Data[64];
};
struct Config {
  uint32_t NomBaud;
  uint32_t DatBaud;
  uint16_t NomPre;
  uint8_t NomTseg1, NomTseg2, NomSJW, DatPre, DatTseg1, DatTseg2, DatSJW, Config, Model, Cantype;
};
struct DevInfo {
  char HWType[32];
  char HWSer[32];
  char HWVer[32];
  char FWVer[32];
  char MFDate[32];
};
#pragma pack(pop)
static_assert(sizeof(Msg) == 80 && sizeof(Config) == 20 && sizeof(DevInfo) == 160);

constexpr uint8_t kLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

struct ChannelState {
  bool open = false;
  bool initialised = false;
  Config config{};
  std::shared_ptr<sim::fd::Hand> hand;
  std::deque<Msg> rx;  // for CANFD_Receive
  std::deque<Msg> tx;  // what was transmitted, for tests (bounded)
};

struct State {
  State();
  std::mutex mu;
  std::condition_variable cv;
  int adapters = 2;
  bool simSerials = false;              // serial numbers SIM0000... (adapters from MINICANFD_SIM_HANDS)
  bool hangReceive = false;             // CANFD_Receive blocks until released
  std::map<std::string, int> statuses;  // forced results by function name
  std::map<std::string, int> calls;
  std::map<std::pair<uint32_t, uint32_t>, ChannelState> channels;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// One adapter per entry of MINICANFD_SIM_HANDS, each with its hand on
// channel 0. Caller holds mu (or is the constructor).
void applySimHandsLocked(State& s) {
  const char* env = std::getenv("MINICANFD_SIM_HANDS");
  if (!env || !*env) return;
  std::string list = env;
  int index = 0;
  size_t pos = 0;
  for (;;) {
    size_t comma = list.find(',', pos);
    std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    std::string model = entry, side = "right";
    int node = 1;
    if (auto at = model.find('@'); at != std::string::npos) {
      node = std::atoi(model.c_str() + at + 1);
      model.resize(at);
    }
    if (auto colon = model.find(':'); colon != std::string::npos) {
      side = model.substr(colon + 1);
      model.resize(colon);
    }
    for (auto& c : model) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto hand = (node >= 1 && node <= 31 && (side == "left" || side == "right"))
                    ? sim::fd::NewHand(model, side, static_cast<uint8_t>(node))
                    : nullptr;
    if (hand) {
      s.channels[{static_cast<uint32_t>(index), 0}].hand = std::move(hand);
    } else {
      std::fprintf(stderr,
                   "MINICANFD_SIM_HANDS: entry %d \"%s\" is not MODEL[:SIDE][@NODE] with model R7, T6 or T8; "
                   "its adapter has no hand\n",
                   index + 1, entry.c_str());
    }
    ++index;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  s.adapters = index;
  s.simSerials = true;
}

State::State() { applySimHandsLocked(*this); }

State& st() {
  static State s;
  return s;
}

// The forced status of fn, if any; counts the call. Caller holds mu.
bool forced(State& s, const char* fn, int* status) {
  ++s.calls[fn];
  auto it = s.statuses.find(fn);
  if (it == s.statuses.end()) return false;
  *status = it->second;
  return true;
}

void copyText(char (&dst)[32], const std::string& text) {
  std::memset(dst, 0, sizeof(dst));
  std::memcpy(dst, text.data(), std::min(text.size(), sizeof(dst)));
}

Msg toMsg(const sim::fd::WireFrame& w, uint32_t ts) {
  Msg m{};
  m.ID = w.id;
  m.TimeStamp = ts;
  m.FrameType = static_cast<uint8_t>((w.fd ? 0x04 : 0) | (w.brs ? 0x08 : 0));
  uint8_t dlc = 15;
  for (uint8_t i = 0; i < 16; ++i) {
    if (kLengths[i] >= w.data.size()) {
      dlc = i;
      break;
    }
  }
  m.DLC = dlc;
  m.ExternFlag = w.ext ? 1 : 0;
  m.RemoteFlag = w.remote ? 1 : 0;
  std::memcpy(m.Data, w.data.data(), std::min<size_t>(w.data.size(), 64));
  return m;
}

sim::fd::WireFrame fromMsg(const Msg& m) {
  sim::fd::WireFrame w;
  w.id = m.ID;
  w.fd = (m.FrameType & 0x04) != 0;
  w.brs = (m.FrameType & 0x08) != 0;
  w.ext = m.ExternFlag != 0;
  w.remote = m.RemoteFlag != 0;
  w.data.assign(m.Data, m.Data + kLengths[m.DLC & 0x0F]);
  return w;
}

}  // namespace

// ---- the vendor's functions ----

EXPORT int32_t CAN_ScanDevice() {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "CAN_ScanDevice", &status)) return status;
  return s.adapters;
}

EXPORT int32_t CAN_OpenDevice(uint32_t dev, uint32_t ch) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "CAN_OpenDevice", &status)) return status;
  if (static_cast<int>(dev) >= s.adapters || ch > 1) return -1;
  auto& c = s.channels[{dev, ch}];
  if (c.open) return -2;
  c.open = true;
  c.rx.clear();
  return 0;
}

EXPORT int32_t CAN_CloseDevice(uint32_t dev, uint32_t ch) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "CAN_CloseDevice", &status)) return status;
  auto it = s.channels.find({dev, ch});
  if (it == s.channels.end() || !it->second.open) return -1;
  it->second.open = false;
  it->second.initialised = false;
  s.cv.notify_all();
  return 0;
}

EXPORT int32_t CAN_ReadDevInfo(uint32_t dev, DevInfo* info) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "CAN_ReadDevInfo", &status)) return status;
  if (static_cast<int>(dev) >= s.adapters || !info) return -1;
  copyText(info->HWType, "MiniCANFD");
  if (s.simSerials) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%04u", dev);
    copyText(info->HWSer, serial);
  } else {
    copyText(info->HWSer, "MCF" + std::to_string(1000 + dev));
  }
  copyText(info->HWVer, "V2.1");
  copyText(info->FWVer, "V3.0.7");
  std::memset(info->MFDate, 'D', sizeof(info->MFDate));  // a full field with no NUL
  return 0;
}

EXPORT int32_t CANFD_Init(uint32_t dev, uint32_t ch, Config* cfg) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "CANFD_Init", &status)) return status;
  auto it = s.channels.find({dev, ch});
  if (it == s.channels.end() || !it->second.open || !cfg) return -1;
  it->second.config = *cfg;
  it->second.initialised = true;
  return 0;
}

EXPORT int32_t CANFD_Transmit(uint32_t dev, uint32_t ch, Msg* msgs, uint32_t count, int32_t) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "CANFD_Transmit", &status)) return status;
  auto it = s.channels.find({dev, ch});
  if (it == s.channels.end() || !it->second.initialised) return -1;
  auto& c = it->second;
  const uint32_t ts = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - s.start).count());
  for (uint32_t i = 0; i < count; ++i) {
    if (c.tx.size() < 4096) c.tx.push_back(msgs[i]);
    if (c.hand) {
      for (const auto& out : c.hand->Handle(fromMsg(msgs[i]))) c.rx.push_back(toMsg(out, ts));
    }
  }
  s.cv.notify_all();
  return static_cast<int32_t>(count);
}

#ifndef VENDOR_NO_RECEIVE
EXPORT int32_t CANFD_Receive(uint32_t dev, uint32_t ch, Msg* msgs, uint32_t count, int32_t timeoutMs) {
  auto& s = st();
  std::unique_lock lock(s.mu);
  int status;
  if (forced(s, "CANFD_Receive", &status)) return status;
  // A hung adapter: the call returns only when released, whatever its time-out.
  s.cv.wait(lock, [&] { return !s.hangReceive; });
  auto key = std::make_pair(dev, ch);
  auto ready = [&] {
    auto it = s.channels.find(key);
    return it == s.channels.end() || !it->second.initialised || !it->second.rx.empty();
  };
  s.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  auto it = s.channels.find(key);
  if (it == s.channels.end() || !it->second.initialised) return -1;
  uint32_t n = 0;
  while (n < count && !it->second.rx.empty()) {
    msgs[n++] = it->second.rx.front();
    it->second.rx.pop_front();
  }
  return static_cast<int32_t>(n);
}
#endif

#ifndef VENDOR_NO_OPTIONAL
EXPORT int32_t CAN_Reset(uint32_t dev, uint32_t ch) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "CAN_Reset", &status)) return status;
  auto it = s.channels.find({dev, ch});
  if (it == s.channels.end() || !it->second.open) return -1;
  it->second.rx.clear();
  return 0;
}

EXPORT int32_t CAN_SetFilter(uint32_t dev, uint32_t ch, int8_t a, int8_t b, uint32_t c, uint32_t d, int8_t e) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "CAN_SetFilter", &status)) return status;
  // The program always asks for the same "accept everything" filter.
  return (a == 0 && b == 1 && c == 0 && d == 0 && e == 1) ? 0 : -3;
}

EXPORT int32_t LibCANbus_Init() {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "LibCANbus_Init", &status)) return status;
  return 0;
}

EXPORT int32_t LibCANbus_Exit() {
  auto& s = st();
  std::lock_guard lock(s.mu);
  int status;
  if (forced(s, "LibCANbus_Exit", &status)) return status;
  return 0;
}
#endif

// ---- test controls ----

// Back to two adapters, no hands (or what MINICANFD_SIM_HANDS says), no
// forced statuses, counters at zero.
EXPORT void VendorSim_Reset() {
  auto& s = st();
  std::lock_guard lock(s.mu);
  s.adapters = 2;
  s.simSerials = false;
  s.hangReceive = false;
  s.statuses.clear();
  s.calls.clear();
  s.channels.clear();
  applySimHandsLocked(s);
  s.cv.notify_all();
}

// 1: every CANFD_Receive call from now on blocks until this is called with 0.
EXPORT void VendorSim_HangReceive(int on) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  s.hangReceive = on != 0;
  s.cv.notify_all();
}

EXPORT void VendorSim_SetAdapterCount(int n) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  s.adapters = n;
}

// Makes fn return status from now on; clear with VendorSim_ClearStatus.
EXPORT void VendorSim_SetStatus(const char* fn, int status) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  s.statuses[fn] = status;
}

EXPORT void VendorSim_ClearStatus(const char* fn) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  s.statuses.erase(fn);
}

EXPORT int VendorSim_Calls(const char* fn) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  return s.calls[fn];
}

// Puts a simulated hand ("R7", "T6", "T8") on an adapter channel; 0 on success.
EXPORT int VendorSim_AttachHand(uint32_t dev, uint32_t ch, const char* model, const char* side, int node) {
  auto hand = sim::fd::NewHand(model, side, static_cast<uint8_t>(node));
  if (!hand) return -1;
  auto& s = st();
  std::lock_guard lock(s.mu);
  s.channels[{dev, ch}].hand = std::move(hand);
  return 0;
}

EXPORT int VendorSim_IsOpen(uint32_t dev, uint32_t ch) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  auto it = s.channels.find({dev, ch});
  return it != s.channels.end() && it->second.open;
}

// The configuration CANFD_Init received; 0 when there is one.
EXPORT int VendorSim_LastConfig(uint32_t dev, uint32_t ch, Config* out) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  auto it = s.channels.find({dev, ch});
  if (it == s.channels.end() || !it->second.initialised) return -1;
  *out = it->second.config;
  return 0;
}

// The oldest transmitted message; 1 when there was one.
EXPORT int VendorSim_TakeSent(uint32_t dev, uint32_t ch, Msg* out) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  auto it = s.channels.find({dev, ch});
  if (it == s.channels.end() || it->second.tx.empty()) return 0;
  *out = it->second.tx.front();
  it->second.tx.pop_front();
  return 1;
}

// Queues a message for CANFD_Receive.
EXPORT void VendorSim_Inject(uint32_t dev, uint32_t ch, const Msg* m) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  s.channels[{dev, ch}].rx.push_back(*m);
  s.cv.notify_all();
}

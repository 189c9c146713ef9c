#include "canio/minicanfd.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/duration.h"
#include "base/format.h"
#include "base/thread_annotations.h"

namespace canio {

namespace {

constexpr int kRTLDFlags = RTLD_NOW | RTLD_GLOBAL;  // 0x102
static_assert(kRTLDFlags == 0x102);
constexpr int32_t kIOTimeoutMs = 100;

std::string dlErr() {
  const char* e = dlerror();
  return e ? e : "unknown dynamic loader error";
}

// ---- loading ----

base::Result<void*> miniCANFDDlopen(const std::string& path) {
  // The vendor library needs libusb's symbols globally visible; a system
  // without it may still have a library that does not.
  dlopen("libusb-1.0.so.0", kRTLDFlags);
  std::string name = path;
  for (const char* env : {"MINICANFD_LIBRARY_PATH", "ZELVIXBOT_CANFD_LIB"}) {
    if (!name.empty()) break;
    if (const char* v = std::getenv(env)) name = v;
  }
  if (name.empty()) name = "libcanbus.so";
  void* h = dlopen(name.c_str(), kRTLDFlags);
  if (!h) return base::Error::New(dlErr());
  return h;
}

template <class F>
base::Error bindRequired(void* h, const char* symbol, F& out) {
  dlerror();
  void* p = dlsym(h, symbol);
  if (!p) return base::Errorf("MiniCANFD symbol %s is missing: %v", symbol, dlErr());
  out = reinterpret_cast<F>(p);
  return {};
}

template <class F>
void bindOptional(void* h, const char* symbol, F& out) {
  out = reinterpret_cast<F>(dlsym(h, symbol));
}

base::Error registerMiniCANFDFuncs(void* h, miniCANFDLib& lib) {
  RETURN_IF_ERROR(bindRequired(h, "CAN_ScanDevice", lib.ScanDevice));
  RETURN_IF_ERROR(bindRequired(h, "CAN_OpenDevice", lib.OpenDevice));
  RETURN_IF_ERROR(bindRequired(h, "CAN_CloseDevice", lib.CloseDevice));
  RETURN_IF_ERROR(bindRequired(h, "CAN_ReadDevInfo", lib.ReadDevInfo));
  RETURN_IF_ERROR(bindRequired(h, "CANFD_Init", lib.Init));
  RETURN_IF_ERROR(bindRequired(h, "CANFD_Transmit", lib.Transmit));
  RETURN_IF_ERROR(bindRequired(h, "CANFD_Receive", lib.Receive));
  bindOptional(h, "CAN_Reset", lib.Reset);
  bindOptional(h, "CAN_SetFilter", lib.SetFilter);
  bindOptional(h, "LibCANbus_Init", lib.LibInit);
  bindOptional(h, "LibCANbus_Exit", lib.LibExit);
  return {};
}

// ---- the per-path runtime ----

// Acquiring and releasing a library happen one at a time, so that loading,
// LibCANbus_Init and LibCANbus_Exit run once per path text.
base::Mutex gAcquireMu;

struct miniCANFDRuntime {
  std::shared_ptr<const miniCANFDLib> lib;
  int refs GUARDED_BY(gAcquireMu) = 0;
  bool initialized = false;  // LibCANbus_Init ran; set before the runtime is shared
  bool shutdown GUARDED_BY(gAcquireMu) = false;
};

struct runtimeRegistry {
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<miniCANFDRuntime>> runtimes GUARDED_BY(mu);
};

runtimeRegistry& registry() {
  static runtimeRegistry r;
  return r;
}

base::Error releaseMiniCANFDRuntime(const std::string& path, const std::shared_ptr<miniCANFDRuntime>& rt) {
  auto& reg = registry();
  base::MutexLock acquire(gAcquireMu);
  if (rt->refs > 0) --rt->refs;
  if (rt->refs > 0 || rt->shutdown) return {};
  rt->shutdown = true;
  {
    base::MutexLock lock(reg.mu);
    auto it = reg.runtimes.find(path);
    if (it != reg.runtimes.end() && it->second == rt) reg.runtimes.erase(it);
  }
  if (rt->initialized && rt->lib->LibExit) {
    if (int32_t st = rt->lib->LibExit(); st != 0)
      return base::Errorf("MiniCANFD LibCANbus_Exit failed with status %d", st);
  }
  return {};
}

struct acquired {
  std::shared_ptr<const miniCANFDLib> lib;
  std::function<base::Error()> release;  // gives the reference back; call once
};

base::Result<acquired> acquireMiniCANFDLibrary(const std::string& path) {
  auto& reg = registry();
  base::MutexLock acquire(gAcquireMu);
  std::shared_ptr<miniCANFDRuntime> rt;
  {
    base::MutexLock lock(reg.mu);
    if (auto it = reg.runtimes.find(path); it != reg.runtimes.end()) rt = it->second;
  }
  if (!rt) {
    ASSIGN_OR_RETURN(void* h, miniCANFDDlopen(path));
    auto lib = std::make_shared<miniCANFDLib>();
    RETURN_IF_ERROR(registerMiniCANFDFuncs(h, *lib));
    rt = std::make_shared<miniCANFDRuntime>();
    rt->lib = lib;
    if (lib->LibInit) {
      if (int32_t st = lib->LibInit(); st != 0)
        return base::Errorf("MiniCANFD LibCANbus_Init failed with status %d", st);
      rt->initialized = true;
    }
    base::MutexLock lock(reg.mu);
    reg.runtimes[path] = rt;
  }
  ++rt->refs;
  auto once = std::make_shared<std::once_flag>();
  return acquired{rt->lib, [path, rt, once] {
                    base::Error err;
                    std::call_once(*once, [&] { err = releaseMiniCANFDRuntime(path, rt); });
                    return err;
                  }};
}

// ---- the channel ----

// Transmit and receive each run one library call at a time, marked by a
// busy flag under mu_ rather than by a held lock, so that close can wait for
// them with a limit: a receive call that never returns (a hung adapter) must
// not keep the closer, and the device manager's operation lock it holds,
// waiting for ever. When the limit passes, close gives up with an error and
// the call still running closes the device and gives the library back once
// it returns.
class miniCANFDBackend final : public Backend {
 public:
  miniCANFDBackend(std::shared_ptr<const miniCANFDLib> lib, uint32_t device, uint32_t channel, uint8_t frameType,
                   std::function<base::Error()> release, base::Duration closeTimeout)
      : lib_(std::move(lib)),
        device_(device),
        channel_(channel),
        frameType_(frameType),
        release_(std::move(release)),
        closeTimeout_(closeTimeout) {}

  base::Result<Frame> readFrame() override {
    if (!begin(kRx)) return ErrBusClosed;
    miniCANFDMsg m{};
    int32_t n = lib_->Receive(device_, channel_, &m, 1, kIOTimeoutMs);
    end(kRx);
    if (n == 0) return errInternalQueueEmpty;
    if (n < 0) return base::Errorf("MiniCANFD CANFD_Receive failed with status %d", n);
    return frameFromMiniCANFDMsg(m);
  }

  base::Error send(const Frame& frame) override {
    ASSIGN_OR_RETURN(miniCANFDMsg m, miniCANFDFrameFromFrame(frame, frameType_));
    if (!begin(kTx)) return ErrBusClosed;
    int32_t n = lib_->Transmit(device_, channel_, &m, 1, kIOTimeoutMs);
    end(kTx);
    if (n <= 0) return base::Errorf("MiniCANFD CANFD_Transmit failed with status %d", n);
    return {};
  }

  base::Error reset() override {
    {
      base::UniqueLock lock(mu_);
      if (closed_) return ErrBusClosed;
      if (!lib_->Reset) return ErrNotSupported;
      // Both directions, transmit first, each within the close limit.
      const auto deadline = base::Clock::now() + closeTimeout_;
      if (!idle_.wait_until(lock.native(), deadline, [&]() REQUIRES(mu_) { return closed_ || !txBusy_; })) {
        return base::Errorf("MiniCANFD reset: CANFD_Transmit did not return: %w", ErrCloseTimeout);
      }
      if (closed_) return ErrBusClosed;
      txBusy_ = true;
      const bool rxIdle =
          idle_.wait_until(lock.native(), deadline, [&]() REQUIRES(mu_) { return closed_ || !rxBusy_; });
      if (!rxIdle || closed_) {
        txBusy_ = false;
        idle_.notify_all();
        if (closed_) return ErrBusClosed;
        return base::Errorf("MiniCANFD reset: CANFD_Receive did not return: %w", ErrCloseTimeout);
      }
      rxBusy_ = true;
    }
    base::Error err;
    if (int32_t st = lib_->Reset(device_, channel_); st != 0) {
      err = base::Errorf("MiniCANFD CAN_Reset failed with status %d", st);
    } else if (lib_->SetFilter) {
      if (int32_t st = lib_->SetFilter(device_, channel_, 0, 1, 0, 0, 1); st != 0) {
        err = base::Errorf("MiniCANFD CAN_SetFilter failed with status %d", st);
      }
    }
    end(kRx);
    end(kTx);
    return err;
  }

  base::Error close() override {
    {
      base::UniqueLock lock(mu_);
      if (closed_) return {};
      closed_ = true;      // no new call starts from here on
      idle_.notify_all();  // a reset waiting for its turn gives up
      const bool idle =
          idle_.wait_for(lock.native(), closeTimeout_, [&]() REQUIRES(mu_) { return !txBusy_ && !rxBusy_; });
      if (!idle) {
        orphaned_ = true;
        const char* call = rxBusy_ ? "CANFD_Receive" : "CANFD_Transmit";
        return base::Errorf("MiniCANFD %s did not return within %v, device left to close when it does: %w", call,
                            base::FormatDuration(closeTimeout_), ErrCloseTimeout);
      }
    }
    return closeDevice();
  }

  ~miniCANFDBackend() override { close().Ignore(); }

 private:
  enum Direction { kTx, kRx };
  bool& busyLocked(Direction d) REQUIRES(mu_) { return d == kTx ? txBusy_ : rxBusy_; }

  // Marks a call in flight; false once closed.
  bool begin(Direction d) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    busyLocked(d) = true;
    return true;
  }

  // Ends a call; the last call of a close that gave up closes the device.
  void end(Direction d) EXCLUDES(mu_) {
    bool finishClose = false;
    {
      base::MutexLock lock(mu_);
      busyLocked(d) = false;
      if (orphaned_ && !txBusy_ && !rxBusy_) {
        orphaned_ = false;
        finishClose = true;
      }
      idle_.notify_all();
    }
    if (finishClose) closeDevice().Ignore();
  }

  // Runs once, with no call in flight.
  base::Error closeDevice() {
    int32_t st = lib_->CloseDevice(device_, channel_);
    base::Error rel = release_ ? release_() : base::Error();
    if (st != 0) {
      auto err = base::Errorf("MiniCANFD CAN_CloseDevice failed with status %d", st);
      return !rel.ok() ? base::Join({err, rel}) : err;
    }
    return rel;
  }

  const std::shared_ptr<const miniCANFDLib> lib_;
  const uint32_t device_;
  const uint32_t channel_;
  const uint8_t frameType_;
  const std::function<base::Error()> release_;
  const base::Duration closeTimeout_;

  base::Mutex mu_;
  std::condition_variable idle_;         // a call ended
  bool txBusy_ GUARDED_BY(mu_) = false;  // a transmit (or reset) call runs
  bool rxBusy_ GUARDED_BY(mu_) = false;  // a receive (or reset) call runs
  bool closed_ GUARDED_BY(mu_) = false;
  bool orphaned_ GUARDED_BY(mu_) = false;  // close gave up; the last call closes the device
};

}  // namespace

miniCANFDLinuxConfig miniCANFDLinuxConfigFrom(const miniCANFDConfig& c) {
  miniCANFDLinuxConfig l{};
  l.NomBaud = c.NomBaud;
  l.DatBaud = c.DatBaud;
  l.NomPre = c.NomPre;
  l.NomTseg1 = c.NomTseg1;
  l.NomTseg2 = c.NomTseg2;
  l.NomSJW = c.NomSJW;
  l.DatPre = c.DatPre;
  l.DatTseg1 = c.DatTseg1;
  l.DatTseg2 = c.DatTseg2;
  l.DatSJW = c.DatSJW;
  l.Config = c.Config;
  l.Model = c.Model;
  l.Cantype = c.Cantype;
  return l;
}

std::string miniCANFDString(const char (&field)[32]) { return std::string(field, strnlen(field, sizeof(field))); }

base::Result<miniCANFDMsg> miniCANFDFrameFromFrame(const Frame& f, uint8_t baseFrameType) {
  const bool fd = f.Has(FlagFD);
  if (!fd && f.Data.size() > 8) return ErrDataTooLong;
  if (fd && f.Has(FlagRemote)) return ErrRemoteOnFD;
  if (f.Data.size() > 64) return ErrDataTooLong;
  auto dlc = dataLenToDLC(f.Data.size());
  if (!dlc) return ErrInvalidFDLength;
  miniCANFDMsg m{};
  m.ID = f.ID;
  m.FrameType = static_cast<uint8_t>(baseFrameType & ~0x0C);
  if (fd) {
    m.FrameType |= 0x04;
    if (f.Has(FlagBRS)) m.FrameType |= 0x08;
  }
  m.DLC = *dlc;
  m.ExternFlag = f.Has(FlagExtended) ? 1 : 0;
  m.RemoteFlag = f.Has(FlagRemote) ? 1 : 0;
  // An empty payload's data() may be null, which memcpy must never get.
  if (!f.Data.empty()) std::memcpy(m.Data, f.Data.data(), f.Data.size());
  return m;
}

base::Result<Frame> frameFromMiniCANFDMsg(const miniCANFDMsg& m) {
  auto len = dlcToDataLen(m.DLC);
  if (m.DLC > 15 || !len) return ErrInvalidFDLength;
  Frame f;
  f.ID = m.ID;
  f.Data.assign(m.Data, m.Data + *len);
  f.Flags = static_cast<FrameFlags>(m.FrameType & 0x0C);
  if (m.ExternFlag) f.Flags |= FlagExtended;
  if (m.RemoteFlag) f.Flags |= FlagRemote;
  f.TimestampMicros = m.TimeStamp;
  f.ReceivedAt = std::chrono::system_clock::now();
  return f;
}

base::Result<std::vector<MiniCANFDDeviceInfo>> LookupMiniCANFDDevices(const std::string& path) {
  ASSIGN_OR_RETURN(acquired a, acquireMiniCANFDLibrary(path));
  std::vector<MiniCANFDDeviceInfo> out;
  base::Error err;
  int32_t count = a.lib->ScanDevice();
  if (count < 0) {
    err = base::Errorf("MiniCANFD CAN_ScanDevice failed with status %d", count);
  } else {
    for (int32_t i = 0; i < count; ++i) {
      MiniCANFDDeviceInfo d;
      d.Index = i;
      miniCANFDDevInfo raw{};
      if (a.lib->ReadDevInfo(static_cast<uint32_t>(i), &raw) == 0) {
        d.HardwareType = miniCANFDString(raw.HWType);
        d.SerialNumber = miniCANFDString(raw.HWSer);
        d.HardwareVersion = miniCANFDString(raw.HWVer);
        d.FirmwareVersion = miniCANFDString(raw.FWVer);
        d.ManufactureDate = miniCANFDString(raw.MFDate);
      }
      out.push_back(std::move(d));
    }
  }
  if (auto rel = a.release(); !rel.ok()) err = !err.ok() ? base::Join({err, rel}) : rel;
  if (!err.ok()) return err;
  return out;
}

base::Result<BusPtr> OpenMiniCANFD(const MiniCANFDOptions& o, Options opts) {
  int channel = o.Channel;
  if (channel == 0 && o.ChannelAlt != 0) channel = o.ChannelAlt;
  if (o.DeviceIndex < 0 || o.Channel < 0 || o.ChannelAlt < 0) {
    return base::Errorf("open MiniCANFD: device/channel index must be non-negative: %w", ErrInvalidParameterValue);
  }
  ASSIGN_OR_RETURN(acquired a, acquireMiniCANFDLibrary(o.LibraryPath));
  // Every failure from here on gives the library reference back.
  auto fail = [&](base::Error err) -> base::Error {
    a.release().Ignore();
    return err;
  };
  const auto& lib = *a.lib;
  const uint32_t dev = static_cast<uint32_t>(o.DeviceIndex);
  const uint32_t ch = static_cast<uint32_t>(channel);

  int32_t count = lib.ScanDevice();
  if (count < 0) return fail(base::Errorf("MiniCANFD CAN_ScanDevice failed with status %d", count));
  if (o.DeviceIndex >= count) {
    return fail(base::Errorf("MiniCANFD device index %d out of range (found %d): %w", o.DeviceIndex, count,
                             ErrInvalidParameterValue));
  }
  if (int32_t st = lib.OpenDevice(dev, ch); st != 0) {
    return fail(base::Errorf("MiniCANFD CAN_OpenDevice failed with status %d", st));
  }
  miniCANFDConfig cfg;
  cfg.NomBaud = o.NomBaud == 0 ? 1000000 : o.NomBaud;
  cfg.DatBaud = o.DatBaud == 0 ? 5000000 : o.DatBaud;
  cfg.Config = o.Config == 0 ? 7 : o.Config;
  cfg.Model = o.Model;
  cfg.Cantype = o.Cantype == 0 ? 1 : o.Cantype;
  miniCANFDLinuxConfig lcfg = miniCANFDLinuxConfigFrom(cfg);
  if (int32_t st = lib.Init(dev, ch, &lcfg); st != 0) {
    lib.CloseDevice(dev, ch);
    return fail(base::Errorf("MiniCANFD CANFD_Init failed with status %d", st));
  }
  Options c = resolveOptions(opts);
  if (c.receiveMode == ReceiveEvent) {
    lib.CloseDevice(dev, ch);
    return fail(base::Errorf("open MiniCANFD: event receive mode: %w", ErrNotSupported));
  }
  auto backend = std::make_unique<miniCANFDBackend>(a.lib, dev, ch, o.FrameType == 0 ? 4 : o.FrameType, a.release,
                                                    std::chrono::duration_cast<base::Duration>(c.closeTimeout));
  return OpenBackend(std::move(backend), static_cast<TPCANHandle>(channel), true, std::move(opts));
}

}  // namespace canio

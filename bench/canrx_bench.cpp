// The CAN receive path per frame, from the socket to the wait that consumes
// the frame: heap allocations and controller CPU per received frame, and how
// four saturated buses compare with one.
//
// Each bus is a SocketCAN channel over a stand-in kernel (a SOCK_SEQPACKET
// socketpair per interface, no lock of its own), so the channel functions,
// the bus reader task, the receive queue and the waits all run as in the
// controller. A feeder thread per bus writes frame records at a saturated
// bus's rate (9,000 classic or 18,000 CAN FD frames/s, in 1 ms bursts) and
// throws away what the bus sends. The consumer of a bus is one of:
//
//   wait: the generic driver's shape: one deadline per wait of 20 ms, a
//         request frame sent, then every frame read reported to the device
//         manager's CAN log emitter (whose sink has no listener);
//   r7, t6, hop: the CAN FD clients themselves, each read waiting 20 ms
//         among frames that are not its answer.
//
// Counters: frames (per second of the run), allocs_per_frame (every
// operator new of the process during the run, divided by frames read),
// goal_allocs_per_frame beside it, allocs_per_wait (the same allocations
// divided by the waits: with payloads held in place, a wait's own set-up),
// frames_per_wait,
// cpu_us_per_frame (process CPU minus the feeders' own, per frame) and
// cores (that CPU per second). BM_Scaling runs one bus and then four in the
// same run and reports ratio = CPU of four buses / CPU of one (frames_ratio
// shows that four buses carried four times the frames).
//
// Absolute times depend on the machine and its load; the ratios and the
// allocation counts are the figures to compare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/can.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "canfd/canfd.h"
#include "canio/bus.h"
#include "canio/raw/sys.h"
#include "canlog/canlog.h"
#include "hands/r7/r7.h"
#include "hands/t6/t6.h"
#include "hop/hop.h"

// ---- counting allocator (this binary only) ----

namespace {
std::atomic<uint64_t> gAllocs{0};

void* countedAlloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* countedAlignedAlloc(size_t n, std::align_val_t al) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  size_t a = static_cast<size_t>(al);
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, a, n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t al) { return countedAlignedAlloc(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return countedAlignedAlloc(n, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono;

constexpr int kClassicRate = 9000;  // frames/s of a saturated classic bus
constexpr int kFDRate = 18000;      // frames/s of a saturated CAN FD bus
constexpr auto kWait = milliseconds(20);

// ---- stand-in kernel ----

// Interfaces are added before any channel opens; afterwards the calls touch
// no shared state of their own, so the bus layer's locking is what a run
// measures.
class PairSys final : public canio::raw::Sys {
 public:
  ~PairSys() override {
    for (auto& [name, p] : ifaces_) {
      ::close(p.first);
      ::close(p.second);
    }
  }
  // The feeder's end of a new interface.
  int Add(const std::string& name) {
    std::lock_guard lock(mu_);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) std::abort();
    int big = 4 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ifaces_[name] = {sv[0], sv[1]};
    return sv[1];
  }
  unsigned IfNameToIndex(const std::string& name) override {
    std::lock_guard lock(mu_);
    unsigned i = 1;
    for (auto& [n, p] : ifaces_) {
      if (n == name) return i;
      ++i;
    }
    errno = ENODEV;
    return 0;
  }
  int Socket(int, int type, int) override {
    return ::open("/dev/null", O_RDONLY | ((type & SOCK_CLOEXEC) ? O_CLOEXEC : 0));
  }
  int Bind(int fd, const sockaddr* addr, socklen_t) override {
    std::lock_guard lock(mu_);
    const auto* can = reinterpret_cast<const sockaddr_can*>(addr);
    int i = 1;
    for (auto& [n, p] : ifaces_) {
      if (i++ == can->can_ifindex) return ::dup3(p.first, fd, O_CLOEXEC) < 0 ? -1 : 0;
    }
    errno = ENODEV;
    return -1;
  }
  // CAN-level options have no meaning on the stand-in; nothing the bus
  // layer sets by default reaches here.
  int SetSockOpt(int, int, int, const void*, socklen_t) override { return 0; }
  ssize_t Read(int fd, void* buf, size_t len) override { return ::read(fd, buf, len); }
  ssize_t RecvMsg(int fd, msghdr* msg, int flags) override { return ::recvmsg(fd, msg, flags); }
  ssize_t Write(int fd, const void* buf, size_t len) override { return ::write(fd, buf, len); }
  int Close(int fd) override { return ::close(fd); }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, int>> ifaces_;
};

// ---- feeding ----

// Writes `rate` records a second onto the bus's socket in 1 ms bursts and
// discards the frames the bus sends.
class Feeder {
 public:
  Feeder(int peer, bool fd, int rate, uint32_t id) : peer_(peer), fd_(fd), perMs_(rate / 1000), id_(id) {
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  // CPU this thread has used so far.
  nanoseconds CPU() {
    clockid_t c;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &c) != 0 || clock_gettime(c, &ts) != 0) return {};
    return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
  }

 private:
  void run() {
    uint8_t rec[72] = {};
    uint32_t canID = id_ | CAN_EFF_FLAG;
    std::memcpy(rec, &canID, 4);
    const size_t size = fd_ ? 72 : 16;
    rec[4] = fd_ ? 64 : 8;
    if (fd_) rec[5] = CANFD_FDF;
    std::memset(rec + 8, 0x5A, fd_ ? 64 : 8);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint8_t sink[128];
    while (!stop_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < perMs_; ++i) {
        rec[8] = static_cast<uint8_t>(i);
        (void)!::send(peer_, rec, size, MSG_DONTWAIT);
      }
      while (::recv(peer_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }

  const int peer_;
  const bool fd_;
  const int perMs_;
  const uint32_t id_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- consumers ----

// Counts the frames a client's waits read.
class CountingTransport final : public canio::Transport {
 public:
  CountingTransport(canio::BusPtr bus, std::atomic<int64_t>* frames) : bus_(std::move(bus)), frames_(frames) {}
  base::Result<canio::Frame> ReadOne(const base::ContextPtr& ctx) override {
    auto r = bus_->ReadOne(ctx);
    if (r.ok()) frames_->fetch_add(1, std::memory_order_relaxed);
    return r;
  }
  base::Error Send(const base::ContextPtr& ctx, const canio::Frame& f) override { return bus_->Send(ctx, f); }
  base::Result<canio::Frame> TryRead() override {
    auto r = bus_->TryRead();
    if (r.ok()) frames_->fetch_add(1, std::memory_order_relaxed);
    return r;
  }

 private:
  canio::BusPtr bus_;
  std::atomic<int64_t>* frames_;
};

enum Path { kClassicWait, kFDWait, kR7, kT6, kHOP };

bool isFD(int path) { return path != kClassicWait; }
const char* pathName(int path) {
  static const char* names[] = {"classic/wait", "fd/wait", "fd/r7", "fd/t6", "fd/hop"};
  return names[path];
}

// The device manager's emitter for a bus, its sink without a listener.
canlog::Emitter logEmitter(const std::string& iface);

class Consumer {
 public:
  Consumer(int path, canio::BusPtr bus, const std::string& iface) : path_(path), bus_(std::move(bus)) {
    emit_ = logEmitter(iface);
    thread_ = std::thread([this] { run(); });
  }
  ~Consumer() {
    stop_ = true;
    thread_.join();
  }
  int64_t Frames() const { return frames_.load(); }
  int64_t Waits() const { return waits_.load(); }

 private:
  void run() {
    auto bg = base::Context::Background();
    switch (path_) {
      case kClassicWait:
      case kFDWait: {
        auto req = isFD(path_) ? *canio::NewFDFrame(0x101, std::vector<uint8_t>(8, 1), true, false)
                               : *canio::NewFrame(0x101, std::vector<uint8_t>(8, 1));
        while (!stop_) {
          auto [wait, cancel] = base::WithTimeout(bg, kWait);
          bus_->Send(wait, req).Ignore();
          for (;;) {
            auto f = bus_->ReadOne(wait);
            if (!f.ok()) break;
            emit_(canlog::DirRX, f->ID, f->Has(canio::FlagExtended), f->Data);
            frames_.fetch_add(1, std::memory_order_relaxed);
          }
          cancel();
          waits_.fetch_add(1, std::memory_order_relaxed);
        }
        break;
      }
      default: {
        auto session = canfd::NewSession(std::make_shared<CountingTransport>(bus_, &frames_));
        if (path_ == kR7) {
          auto c = hands::r7::NewClientSession(session, 3, 1, kWait, nullptr, emit_);
          while (!stop_) benchmark::DoNotOptimize(c->GetPositions(bg)), waits_.fetch_add(1);
        } else if (path_ == kT6) {
          auto c = hands::t6::NewClientSession(session, 1, kWait, nullptr, emit_);
          while (!stop_) benchmark::DoNotOptimize(c->GetCurrentPos(bg)), waits_.fetch_add(1);
        } else {
          auto c = hop::NewClient(session, kWait, emit_, 0x101, {0x102});
          while (!stop_) benchmark::DoNotOptimize(c->Read(bg, 0x10, 0, 8, false)), waits_.fetch_add(1);
        }
        break;
      }
    }
  }

  const int path_;
  canio::BusPtr bus_;
  canlog::Emitter emit_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> waits_{0};
  std::thread thread_;
};

nanoseconds processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

struct Figures {
  int64_t frames = 0;
  int64_t waits = 0;
  uint64_t allocs = 0;
  nanoseconds cpu{};
  nanoseconds wall{};
};

// n buses of one path, measured for `span` after a short warm-up.
Figures runBuses(int path, int n, nanoseconds span) {
  static std::atomic<int> serial{0};
  auto sys = std::make_shared<PairSys>();
  canio::raw::SetSys(sys);
  const bool fd = isFD(path);
  std::vector<std::unique_ptr<Feeder>> feeders;
  std::vector<canio::BusPtr> buses;
  std::vector<std::unique_ptr<Consumer>> consumers;
  for (int i = 0; i < n; ++i) {
    std::string name = "rx" + std::to_string(serial++);
    int peer = sys->Add(name);
    auto h = canio::SocketCAN(name);
    auto bus = fd ? canio::OpenFD(h, "") : canio::Open(h);
    if (!bus.ok()) std::abort();
    buses.push_back(*bus);
    consumers.push_back(std::make_unique<Consumer>(path, *bus, name));
    feeders.push_back(std::make_unique<Feeder>(peer, fd, fd ? kFDRate : kClassicRate, 0x1234));
  }
  std::this_thread::sleep_for(milliseconds(300));  // warm-up: queues, first waits
  auto feedCPU = [&] {
    nanoseconds t{};
    for (auto& f : feeders) t += f->CPU();
    return t;
  };
  auto frames = [&] {
    int64_t t = 0;
    for (auto& c : consumers) t += c->Frames();
    return t;
  };
  auto waits = [&] {
    int64_t t = 0;
    for (auto& c : consumers) t += c->Waits();
    return t;
  };
  const int64_t f0 = frames();
  const int64_t n0 = waits();
  const uint64_t a0 = gAllocs.load();
  const nanoseconds c0 = processCPU() - feedCPU();
  const auto w0 = steady_clock::now();
  std::this_thread::sleep_for(span);
  Figures out;
  out.frames = frames() - f0;
  out.waits = waits() - n0;
  out.allocs = gAllocs.load() - a0;
  out.cpu = processCPU() - feedCPU() - c0;
  out.wall = steady_clock::now() - w0;
  feeders.clear();
  consumers.clear();
  for (auto& b : buses) b->Close().Ignore();
  buses.clear();
  canio::raw::SetSys(nullptr);
  return out;
}

void report(benchmark::State& state, const Figures& f) {
  const double frames = static_cast<double>(std::max<int64_t>(f.frames, 1));
  const double secs = duration<double>(f.wall).count();
  state.counters["frames_per_s"] = static_cast<double>(f.frames) / secs;
  state.counters["allocs_per_frame"] = static_cast<double>(f.allocs) / frames;
  state.counters["goal_allocs_per_frame"] = 0.05;
  // A received frame allocates nothing, so this is the wait's own set-up
  // (its deadline, the request it sends, its result).
  state.counters["allocs_per_wait"] =
      static_cast<double>(f.allocs) / static_cast<double>(std::max<int64_t>(f.waits, 1));
  state.counters["frames_per_wait"] =
      static_cast<double>(f.frames) / static_cast<double>(std::max<int64_t>(f.waits, 1));
  state.counters["cpu_us_per_frame"] = duration<double, std::micro>(f.cpu).count() / frames;
  state.counters["cores"] = duration<double>(f.cpu).count() / secs;
}

void BM_Receive(benchmark::State& state) {
  const int path = static_cast<int>(state.range(0));
  const int buses = static_cast<int>(state.range(1));
  state.SetLabel(pathName(path));
  Figures f;
  for (auto _ : state) f = runBuses(path, buses, seconds(2));
  report(state, f);
}
BENCHMARK(BM_Receive)
    ->ArgsProduct({{kClassicWait, kFDWait, kR7, kT6, kHOP}, {1}})
    ->ArgNames({"path", "buses"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One bus, then four, in the same run: ratio = CPU of four / CPU of one.
void BM_Scaling(benchmark::State& state) {
  const int path = static_cast<int>(state.range(0));
  state.SetLabel(pathName(path));
  Figures one, four;
  for (auto _ : state) {
    one = runBuses(path, 1, seconds(3));
    four = runBuses(path, 4, seconds(3));
  }
  const double perSecOne = duration<double>(one.cpu).count() / duration<double>(one.wall).count();
  const double perSecFour = duration<double>(four.cpu).count() / duration<double>(four.wall).count();
  state.counters["ratio"] = perSecFour / perSecOne;
  state.counters["frames_ratio"] = (static_cast<double>(four.frames) / duration<double>(four.wall).count()) /
                                   (static_cast<double>(one.frames) / duration<double>(one.wall).count());
  state.counters["cores_one"] = perSecOne;
  state.counters["cores_four"] = perSecFour;
  state.counters["allocs_per_frame_four"] =
      static_cast<double>(four.allocs) / static_cast<double>(std::max<int64_t>(four.frames, 1));
}
BENCHMARK(BM_Scaling)
    ->ArgsProduct({{kClassicWait, kFDWait, kR7, kHOP}})
    ->ArgNames({"path"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The device manager's emitter, its sink the event hub's with nobody
// connected: the emitter asks and builds nothing.
namespace {
canlog::Emitter logEmitter(const std::string& iface) {
  auto cell = std::make_shared<canlog::SinkCell>();
  cell->Set([](const canlog::Entry& e) { benchmark::DoNotOptimize(e); }, [] { return false; });
  return canlog::NewEmitter(cell, iface, "R7");
}
}  // namespace

BENCHMARK_MAIN();

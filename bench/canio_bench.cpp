// Bus layer figures, measured through the in-memory backend so that only the
// layer itself (reader task, receive queue, ReadOne) is on the path.
//
// Yardsticks: a saturated 1 Mbit/s classic CAN bus carries about 8,000
// frames/s; a saturated CAN FD bus (1 Mbit/s arbitration, 5 Mbit/s data)
// carries roughly 6,000 (64-byte payloads) to 16,000 (8-byte payloads)
// frames/s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "canio/memory.h"

namespace {

using namespace std::chrono;

canio::Frame sample(bool fd) {
  canio::Frame f;
  f.ID = 0x123;
  f.Data.assign(fd ? 64 : 8, 0x5A);
  if (fd) f.Flags = canio::FlagFD | canio::FlagBRS;
  return f;
}

uint64_t nowMicros() {
  return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Frames per second from the backend to one ReadOne consumer, with a producer
// that keeps the backend stocked: the layer's ceiling.
void BM_Throughput(benchmark::State& state) {
  const bool fd = state.range(0) != 0;
  auto link = canio::MemoryLink::New();
  auto bus = *canio::OpenMemory(link, fd);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    const canio::Frame f = sample(fd);
    while (!stop.load(std::memory_order_relaxed)) {
      if (link->Pending() < 4096) {
        for (int i = 0; i < 256; ++i) link->Inject(f);
      } else {
        std::this_thread::yield();
      }
    }
  });
  int64_t frames = 0;
  for (auto _ : state) {
    auto r = bus->ReadOne(nullptr);
    benchmark::DoNotOptimize(r);
    ++frames;
  }
  stop = true;
  producer.join();
  bus->Close().Ignore();
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->ArgName("fd")->UseRealTime();

// Latency of one frame arriving on an idle bus: from injection to ReadOne's
// return: the reader's wake-up from its sleep on the link.
void BM_IdleLatency(benchmark::State& state) {
  auto link = canio::MemoryLink::New();
  auto bus = *canio::OpenMemory(link, false);
  const canio::Frame f = sample(false);
  std::vector<double> samples;
  for (auto _ : state) {
    // Start at a random phase of the poll cycle.
    std::this_thread::sleep_for(microseconds(137 * (samples.size() % 7)));
    auto t0 = steady_clock::now();
    link->Inject(f);
    auto r = bus->ReadOne(nullptr);
    auto dt = duration<double>(steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
    samples.push_back(dt * 1e6);
    state.SetIterationTime(dt);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  }
  bus->Close().Ignore();
}
BENCHMARK(BM_IdleLatency)->UseManualTime()->Iterations(2000);

// Added latency per frame under a paced stream at a saturated bus's rate:
// injection time to the moment ReadOne returns it.
void BM_PacedLatency(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto gap = nanoseconds(1000000000LL / rate);
  auto link = canio::MemoryLink::New();
  auto bus = *canio::OpenMemory(link, false);
  std::vector<double> lat;
  rusage ru0{};
  getrusage(RUSAGE_SELF, &ru0);
  const auto wall0 = steady_clock::now();
  for (auto _ : state) {
    const int n = rate / 4;  // a quarter second of traffic per iteration
    std::atomic<bool> done{false};
    std::thread producer([&] {
      canio::Frame f = sample(false);
      auto next = steady_clock::now();
      for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(next);
        f.TimestampMicros = nowMicros();
        link->Inject(f);
        next += gap;
      }
      done = true;
    });
    for (int i = 0; i < n; ++i) {
      auto r = bus->ReadOne(nullptr);
      lat.push_back(static_cast<double>(nowMicros() - r->TimestampMicros));
    }
    producer.join();
  }
  rusage ru1{};
  getrusage(RUSAGE_SELF, &ru1);
  const double wall = duration<double>(steady_clock::now() - wall0).count();
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  // Producer, reader task and consumer together, at a saturated bus's rate.
  state.counters["cpu_pct"] =
      100 * (secs(ru1.ru_utime) - secs(ru0.ru_utime) + secs(ru1.ru_stime) - secs(ru0.ru_stime)) / wall;
  state.counters["wakeups_per_s"] =
      static_cast<double>((ru1.ru_nvcsw - ru0.ru_nvcsw) + (ru1.ru_nivcsw - ru0.ru_nivcsw)) / wall;
  std::sort(lat.begin(), lat.end());
  double sum = 0;
  for (double v : lat) sum += v;
  state.counters["mean_us"] = sum / static_cast<double>(lat.size());
  state.counters["p50_us"] = lat[lat.size() / 2];
  state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  state.counters["frames_per_s"] = rate;
  bus->Close().Ignore();
}
BENCHMARK(BM_PacedLatency)->Arg(8000)->Arg(16000)->Iterations(4)->Unit(benchmark::kMillisecond);

// Cost of idle buses: process CPU (as % of one core) and wake-ups a second
// (voluntary plus involuntary context switches of every thread) over a few
// seconds with nothing on the buses. The controller's goal for four hands
// and no client is at most 0.3 % of a core; goal_cpu_pct is printed beside.
void BM_IdleCPU(benchmark::State& state) {
  const int buses = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<canio::MemoryLink>> links;
  std::vector<canio::BusPtr> open;
  for (int i = 0; i < buses; ++i) {
    links.push_back(canio::MemoryLink::New());
    open.push_back(*canio::OpenMemory(links.back(), false));
  }
  double cpuShare = 0, wakeups = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(milliseconds(200));  // readers settled
    rusage a{}, b{};
    getrusage(RUSAGE_SELF, &a);
    auto t0 = steady_clock::now();
    std::this_thread::sleep_for(seconds(3));
    getrusage(RUSAGE_SELF, &b);
    double wall = duration<double>(steady_clock::now() - t0).count();
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    double cpu = secs(b.ru_utime) - secs(a.ru_utime) + secs(b.ru_stime) - secs(a.ru_stime);
    cpuShare = cpu / wall;
    // The measuring thread's own sleep counts one.
    wakeups = static_cast<double>((b.ru_nvcsw - a.ru_nvcsw) + (b.ru_nivcsw - a.ru_nivcsw) - 1) / wall;
  }
  state.counters["cpu_pct"] = cpuShare * 100;
  state.counters["cpu_pct_per_bus"] = cpuShare * 100 / buses;
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["goal_cpu_pct"] = 0.3;
  for (auto& b : open) b->Close().Ignore();
}
BENCHMARK(BM_IdleCPU)->Arg(1)->Arg(4)->Arg(8)->ArgName("buses")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

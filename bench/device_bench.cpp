// Device manager benchmarks.
//
// BM_InitializeClassic/N: one Initialize over N simulated classic hands (all
// right hands, so each answers the first C0 query; the 150 ms listening
// window of that query is the floor).
// BM_InitializeMixed/N: N hands cycling through classic and CAN FD models
// and both sides, as `--simulate` would list them.
// BM_AcquireDriver: one lease taken and released, from 1, 2 and 4 threads on
// the same device.
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "config/descriptors.h"
#include "device/device.h"
#include "device/simulate.h"

namespace {

model::RegistryPtr Reg() {
  static auto reg = config::LoadRegistry();
  return *reg;
}

base::LoggerPtr Quiet() {
  static auto l = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
  return l;
}

device::DiscoverFunc NoHardware() {
  return [](const base::ContextPtr&, const std::vector<std::string>&, const std::string&,
            const device::StageReporter&) { return device::Discovery{}; };
}

std::string Classic(int n) {
  static const char* models[] = {"R2", "R3", "R4", "R5", "T2", "T3", "T4"};
  std::string list;
  for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + models[i % 7] + ":right";
  return list;
}

std::string Mixed(int n) {
  static const char* entries[] = {"R2:left",  "T8:right", "R7@4:left", "T6:right",
                                  "T3:right", "T8:left",  "R4:left",   "T6:left"};
  std::string list;
  for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + entries[i % 8];
  return list;
}

void runInitialize(benchmark::State& state, const std::string& list) {
  auto hands = device::ParseSimulatedHands(*Reg(), list);
  if (!hands.ok()) {
    state.SkipWithError(hands.error().Text().c_str());
    return;
  }
  auto mgr =
      device::NewManager(Reg(), Quiet(), {.plugins = {device::SimulatedHandsPlugin(*hands)}, .discover = NoHardware()});
  for (auto _ : state) {
    base::Error err = mgr->Initialize(nullptr);
    if (!err.ok()) state.SkipWithError(err.Text().c_str());
  }
  size_t online = 0;
  for (const auto& d : mgr->List()) online += d.online;
  if (online != hands->size()) state.SkipWithError("not every simulated hand was identified");
  state.counters["hands"] = static_cast<double>(hands->size());
  mgr->Close();
}

void BM_InitializeClassic(benchmark::State& state) { runInitialize(state, Classic(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_InitializeClassic)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InitializeMixed(benchmark::State& state) { runInitialize(state, Mixed(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_InitializeMixed)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

device::ManagerPtr& LeaseManager() {
  static device::ManagerPtr mgr = [] {
    auto hands = device::ParseSimulatedHands(*Reg(), "R2:right");
    auto m = device::NewManager(Reg(), Quiet(),
                                {.plugins = {device::SimulatedHandsPlugin(*hands)}, .discover = NoHardware()});
    m->Initialize(nullptr).Ignore();
    return m;
  }();
  return mgr;
}

void BM_AcquireDriver(benchmark::State& state) {
  auto& mgr = LeaseManager();
  for (auto _ : state) {
    device::Lease lease = mgr->AcquireDriver("sim0");
    if (!lease) {
      state.SkipWithError("no lease");
      break;
    }
    benchmark::DoNotOptimize(lease.Driver().get());
  }
}
BENCHMARK(BM_AcquireDriver)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Classic CAN driver costs through the bus layer's in-memory channel:
//   SetJoints/<model>      building and sending one all-joint write (frames per
//                          call reported as a counter); the far end only counts
//                          frames, so the figure is the driver plus the bus.
//   ReadPosition/<model>   round trip of ReadState(kPosition) against a
//                          simulated hand (bus reader polling included).
#include <benchmark/benchmark.h>

#include <atomic>

#include "canio/memory.h"
#include "config/descriptors.h"
#include "driver/generic_can.h"
#include "sim/hand.h"

namespace {

const model::Registry& Reg() {
  static auto reg = config::LoadRegistry();
  return **reg;
}

void SetJoints(benchmark::State& state, std::string model) {
  auto link = canio::MemoryLink::New();
  std::atomic<uint64_t> frames{0};
  link->SetSendHandler([&frames](const canio::Frame&) {
    frames.fetch_add(1, std::memory_order_relaxed);
    return base::Error();
  });
  auto bus = canio::OpenMemory(link, false);
  auto desc = Reg().Get(model);
  auto drv = driver::NewGenericCAN(desc, *bus, "right", nullptr);
  if (!bus.ok() || !drv.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<double> v(desc->joints.size(), 0.5);
  uint64_t calls = 0;
  for (auto _ : state) {
    v[0] = (calls++ % 2) ? 0.25 : 0.75;
    if (auto err = (*drv)->SetJoints(nullptr, "", v); !err.ok()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.counters["frames_per_call"] = calls ? static_cast<double>(frames.load()) / static_cast<double>(calls) : 0;
  state.counters["inter_frame_ms"] = static_cast<double>(desc->can->interFrameDelayMs);
  (*bus)->Close().Ignore();
}

void ReadPosition(benchmark::State& state, std::string model) {
  auto channel = sim::Channel::New();
  auto hand = sim::NewHandForModel(Reg(), model);
  auto bus = channel->OpenBus();
  if (!hand.ok() || !bus.ok() || !channel->Attach(*hand).ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  auto drv = driver::NewGenericCAN(Reg().Get(model), *bus, "right", nullptr);
  size_t queries = 0;
  for (const auto& f : Reg().Get(model)->can->frames) queries += f.mode != "speed";
  for (auto _ : state) {
    auto r = (*drv)->ReadState(nullptr, driver::StateKind::kPosition);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["queries_per_call"] = static_cast<double>(queries);
  (*bus)->Close().Ignore();
  channel->Close();
}

const int registered = [] {
  for (const std::string m : {"R2", "R3", "R4", "R5", "T2", "T3", "T4"}) {
    benchmark::RegisterBenchmark(("SetJoints/" + m).c_str(), SetJoints, m)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ReadPosition/" + m).c_str(), ReadPosition, m)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(0.3);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();

// CAN FD hands against their simulators on the in-memory channel: the round
// trip of one position read, and the cost of one full SetJoints (R7 and T6
// send without waiting; T8's HOP write waits for the hand's echo of the
// block). The argument is the bus reader's poll interval in microseconds,
// which bounds every answer's latency from below.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "canfd/canfd.h"
#include "config/descriptors.h"
#include "hands/r7/r7.h"
#include "hands/t6/t6.h"
#include "hands/t8/t8.h"
#include "sim/fd_channel.h"

namespace {

std::shared_ptr<const model::Descriptor> desc(const char* name) {
  static auto reg = config::LoadRegistry();
  if (!reg.ok()) std::abort();
  return (*reg)->Get(name);
}

struct Rig {
  sim::fd::Channel ch;
  canio::BusPtr bus;
  driver::HandDriverPtr drv;
  size_t joints = 0;
  Rig(const char* model, int64_t pollMicros) {
    if (std::string(model) == "R7") ch.AddR7(3, 1);
    if (std::string(model) == "T6") ch.AddT6("right");
    if (std::string(model) == "T8") ch.AddT8("right");
    bus = ch.Open({.pollInterval = std::chrono::microseconds(pollMicros)}).value();
    auto session = canfd::SharedSession(bus);
    auto d = desc(model);
    joints = d->joints.size();
    if (std::string(model) == "R7") drv = hands::r7::NewDriverSession(d, session, 3, nullptr);
    if (std::string(model) == "T6") drv = hands::t6::NewDriverSession(d, session, 1, nullptr);
    if (std::string(model) == "T8") drv = hands::t8::NewDriverForSide(d, session, "right", nullptr);
  }
  ~Rig() { bus->Close().Ignore(); }
};

void readPosition(benchmark::State& state, const char* model) {
  Rig r(model, state.range(0));
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto p = r.drv->ReadState(ctx, driver::StateKind::kPosition);
    if (!p.ok()) {
      state.SkipWithError(p.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
}

void setJoints(benchmark::State& state, const char* model) {
  Rig r(model, state.range(0));
  auto ctx = base::Context::Background();
  std::vector<double> v(r.joints, 0.5);
  if (auto err = r.drv->SetJoints(ctx, "", v); !err.ok()) {  // R7 enables on the first one
    state.SkipWithError(err.Text().c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    v[0] = (++i % 100) / 100.0;
    if (auto err = r.drv->SetJoints(ctx, "", v); !err.ok()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
}

BENCHMARK_CAPTURE(readPosition, R7, "R7")->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(readPosition, T6, "T6")->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(readPosition, T8, "T8")->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(setJoints, R7, "R7")->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(setJoints, T6, "T6")->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(setJoints, T8, "T8")->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Gesture and dance stores: what a save costs (it reaches the disk before it
// returns), lookups under load, a start-up load of many records, resolving
// and sending a gesture, and seeding a fresh data directory.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/descriptors.h"
#include "config/presets.h"
#include "dance/dance.h"
#include "gesture/gesture.h"

namespace {

struct Dir {
  std::string path;
  Dir() {
    std::string t = (std::filesystem::temp_directory_path() / "zelvix-bench-XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) path = t;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

gesture::Gesture presetGesture() {
  auto list = config::LoadGesturePresets();
  return list.ok() ? (*list)[4] : gesture::Gesture{};
}

void BM_GestureSave(benchmark::State& state) {
  Dir d;
  auto store = gesture::NewStore(d.path);
  gesture::Gesture g = presetGesture();
  int i = 0;
  for (auto _ : state) {
    g.name = "g" + std::to_string(i++ % 50);
    if (auto err = (*store)->Save(g); !err.ok()) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_GestureSave)->Unit(benchmark::kMicrosecond);

void BM_DanceSave(benchmark::State& state) {
  Dir d;
  auto store = dance::NewStore(d.path);
  auto presets = config::LoadDancePresets();
  dance::Dance dn = (*presets)[4];  // a dance for all ten models
  for (auto _ : state) {
    if (auto err = (*store)->Save(dn); !err.ok()) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_DanceSave)->Unit(benchmark::kMicrosecond);

void BM_GestureGet(benchmark::State& state) {
  Dir d;
  auto store = gesture::NewStore(d.path);
  gesture::Gesture g = presetGesture();
  for (int i = 0; i < 200; ++i) {
    g.name = "g" + std::to_string(i);
    (*store)->Save(g).Ignore();
  }
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize((*store)->Get("g" + std::to_string(i++ % 200)));
}
BENCHMARK(BM_GestureGet)->Threads(1)->Threads(2);

void BM_GestureStoreLoad(benchmark::State& state) {
  Dir d;
  {
    auto store = gesture::NewStore(d.path);
    gesture::Gesture g = presetGesture();
    for (int i = 0; i < state.range(0); ++i) {
      g.name = "g" + std::to_string(i);
      (*store)->Save(g).Ignore();
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(gesture::NewStore(d.path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GestureStoreLoad)->Arg(13)->Arg(200)->Unit(benchmark::kMillisecond);

class NullDriver : public driver::HandDriver {
 public:
  explicit NullDriver(driver::DescriptorPtr d) : d_(std::move(d)) {}
  base::Error SetJoints(const base::ContextPtr&, const std::string&, const std::vector<double>& v) override {
    benchmark::DoNotOptimize(v.data());
    return base::Error();
  }
  base::Error ClearErrors(const base::ContextPtr&) override { return base::Error(); }
  base::Error Close() override { return base::Error(); }
  driver::DescriptorPtr Descriptor() const override { return d_; }
  base::Result<driver::DeviceInfo> DeviceInfo(const base::ContextPtr&) override { return driver::DeviceInfo{}; }
  base::Error Disable(const base::ContextPtr&) override { return base::Error(); }
  base::Error Enable(const base::ContextPtr&) override { return base::Error(); }
  base::Error Home(const base::ContextPtr&) override { return base::Error(); }
  std::string Model() const override { return d_->model; }
  base::Result<std::vector<double>> ReadState(const base::ContextPtr&, driver::StateKind) override {
    return std::vector<double>{};
  }
  base::Result<driver::Tactile> ReadTactile(const base::ContextPtr&, int) override { return driver::Tactile{}; }
  base::Error SetSpeed(const base::ContextPtr&, const std::vector<double>&) override { return base::Error(); }

 private:
  driver::DescriptorPtr d_;
};

// Ten full-vector T8 steps without holds: the cost of playback itself.
void BM_PlayT8(benchmark::State& state) {
  auto reg = config::LoadRegistry();
  NullDriver drv((*reg)->Get("T8"));
  gesture::Gesture g = presetGesture();
  auto& steps = (*g.models)["T8"].steps;
  gesture::Step s = steps[0];
  s.holdMs = 0;
  steps.assign(10, s);
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (auto err = gesture::Play(ctx, drv, g, "T8"); !err.ok()) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_PlayT8);

}  // namespace

BENCHMARK_MAIN();

// Dance engine timing: four simulated classic hands (real generic driver, in-
// memory CAN channels) play one round of 200 timed 50 ms steps in parallel.
// For every step it prints how late the engine issued the send against its
// schedule (run start + 50 ms x step): p50, p99 and max over all hands, and
// the drift (lateness over the last ten steps minus over the first ten).
// The same hands are then driven by a naive loop that sleeps 50 ms after
// each send, to show what relative sleeps accumulate.
//
// Usage: dance_engine_bench [steps] [step-ms]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/descriptors.h"
#include "dance/engine.h"
#include "driver/generic_can.h"
#include "sim/hand.h"

namespace {

using Clock = std::chrono::steady_clock;

// Forwards to a real driver and notes when each SetJoints was issued and how
// long it took.
class TimingDriver : public driver::HandDriver {
 public:
  explicit TimingDriver(driver::HandDriverPtr inner) : inner_(std::move(inner)) {}

  base::Error SetJoints(const base::ContextPtr& ctx, const std::string& mode,
                        const std::vector<double>& values) override {
    auto at = Clock::now();
    auto err = inner_->SetJoints(ctx, mode, values);
    auto done = Clock::now();
    std::lock_guard lock(mu_);
    issued_.push_back(at);
    took_.push_back(done - at);
    return err;
  }
  std::vector<Clock::time_point> Issued() const {
    std::lock_guard lock(mu_);
    return issued_;
  }
  std::vector<Clock::duration> Took() const {
    std::lock_guard lock(mu_);
    return took_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    issued_.clear();
    took_.clear();
  }

  base::Error ClearErrors(const base::ContextPtr& c) override { return inner_->ClearErrors(c); }
  base::Error Close() override { return inner_->Close(); }
  driver::DescriptorPtr Descriptor() const override { return inner_->Descriptor(); }
  base::Result<driver::DeviceInfo> DeviceInfo(const base::ContextPtr& c) override { return inner_->DeviceInfo(c); }
  base::Error Disable(const base::ContextPtr& c) override { return inner_->Disable(c); }
  base::Error Enable(const base::ContextPtr& c) override { return inner_->Enable(c); }
  base::Error Home(const base::ContextPtr& c) override { return inner_->Home(c); }
  std::string Model() const override { return inner_->Model(); }
  base::Result<std::vector<double>> ReadState(const base::ContextPtr& c, const driver::StateKind& k) override {
    return inner_->ReadState(c, k);
  }
  base::Result<driver::Tactile> ReadTactile(const base::ContextPtr& c, int f) override {
    return inner_->ReadTactile(c, f);
  }
  base::Error SetSpeed(const base::ContextPtr& c, const std::vector<double>& v) override {
    return inner_->SetSpeed(c, v);
  }

 private:
  driver::HandDriverPtr inner_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> issued_;
  std::vector<Clock::duration> took_;
};

struct Hand {
  std::string iface, model;
  sim::ChannelPtr channel;
  sim::HandPtr hand;
  canio::BusPtr bus;
  std::shared_ptr<TimingDriver> drv;
};

class Resolver : public dance::DriverResolver, public dance::DriverIdentityLeaseResolver {
 public:
  driver::HandDriverPtr Driver(const std::string& iface) override {
    for (auto& h : *hands) {
      if (h.iface == iface) return h.drv;
    }
    return nullptr;
  }
  dance::DriverIdentityLease AcquireDriverIdentity(const std::string& iface) override {
    for (auto& h : *hands) {
      if (h.iface == iface) return {h.drv, h.model, "right", nullptr};
    }
    return {};
  }
  std::vector<Hand>* hands = nullptr;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Lateness per hand and step against t0 + k*step; prints the summary.
void report(const char* title, const std::vector<Hand>& hands, Clock::time_point t0, int steps, int stepMs) {
  std::vector<double> all, took;
  double worstDrift = 0, firstMean = 0;
  bool complete = true;
  for (const auto& h : hands) {
    auto issued = h.drv->Issued();
    for (auto d : h.drv->Took()) took.push_back(ms(d));
    if (static_cast<int>(issued.size()) != steps) {
      complete = false;
      continue;
    }
    std::vector<double> late;
    for (int k = 0; k < steps; ++k) late.push_back(ms(issued[k] - (t0 + std::chrono::milliseconds(int64_t{k} * stepMs))));
    all.insert(all.end(), late.begin(), late.end());
    int n = std::min(10, steps / 2);
    double head = 0, tail = 0;
    for (int k = 0; k < n; ++k) {
      head += late[k];
      tail += late[steps - 1 - k];
    }
    head /= n;
    tail /= n;
    firstMean += late[0] / static_cast<double>(hands.size());
    worstDrift = std::max(worstDrift, std::abs(tail - head));
  }
  std::printf("%s\n", title);
  if (!complete) std::printf("  WARNING: a hand did not send every step\n");
  std::printf("  sends: %zu over %zu hands, %d steps of %d ms (%.1f s)\n", all.size(), hands.size(), steps, stepMs,
              steps * stepMs / 1000.0);
  std::printf("  lateness vs schedule (ms): p50 %.3f  p99 %.3f  max %.3f\n", percentile(all, 0.5),
              percentile(all, 0.99), percentile(all, 1.0));
  std::printf("  first step lateness (start-up, mean of hands): %.3f ms\n", firstMean);
  std::printf("  drift over the run (last 10 vs first 10 steps, worst hand): %.3f ms\n", worstDrift);
  std::printf("  SetJoints duration (ms): p50 %.3f  p99 %.3f  max %.3f\n", percentile(took, 0.5),
              percentile(took, 0.99), percentile(took, 1.0));
  std::printf("  for scale: the bus layer's reader polls every 1 ms\n");
}

}  // namespace

int main(int argc, char** argv) {
  int steps = argc > 1 ? std::atoi(argv[1]) : 200;
  int stepMs = argc > 2 ? std::atoi(argv[2]) : 50;
  if (steps < 2 || stepMs < 1) {
    std::fprintf(stderr, "usage: dance_engine_bench [steps>=2] [step-ms>=1]\n");
    return 2;
  }
  auto reg = config::LoadRegistry();
  if (!reg.ok()) {
    std::fprintf(stderr, "registry: %s\n", reg.error().Text().c_str());
    return 1;
  }

  std::vector<Hand> hands;
  const char* models[] = {"R2", "T2", "R3", "T4"};
  for (int i = 0; i < 4; ++i) {
    Hand h;
    h.iface = "can" + std::to_string(i);
    h.model = models[i];
    h.channel = sim::Channel::New();
    sim::Options opts;
    opts.side = "right";
    auto hand = sim::NewHandForModel(**reg, h.model, opts);
    if (!hand.ok() || !h.channel->Attach(*hand).ok()) return 1;
    h.hand = *hand;
    auto bus = h.channel->OpenBus();
    if (!bus.ok()) return 1;
    h.bus = *bus;
    auto drv = driver::NewGenericCAN((*reg)->Get(h.model), h.bus, "right", nullptr);
    if (!drv.ok()) return 1;
    h.drv = std::make_shared<TimingDriver>(*drv);
    hands.push_back(std::move(h));
  }

  auto dir = std::filesystem::temp_directory_path() / ("dance-bench-" + std::to_string(::getpid()));
  auto store = dance::NewStore(dir.string());
  if (!store.ok()) {
    std::fprintf(stderr, "store: %s\n", store.error().Text().c_str());
    return 1;
  }
  dance::Dance d{"bench", 0, dance::Models{}};
  for (const auto& h : hands) {
    dance::ModelData md;
    const auto& joints = (*reg)->Get(h.model)->joints;
    for (int k = 0; k < steps; ++k) {
      gesture::JointValues v;
      for (const auto& j : joints) v[j.id] = (k % 10) / 10.0;
      md.steps.push_back({"", v, stepMs});
    }
    md.afterRound = "hold";
    (*d.models)[h.model] = md;
  }
  if (auto e = (*store)->Save(d); e) {
    std::fprintf(stderr, "save: %s\n", e.Text().c_str());
    return 1;
  }

  // The engine: absolute deadlines from the run's start.
  {
    auto res = std::make_shared<Resolver>();
    res->hands = &hands;
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    auto eng = dance::NewEngine(*store, res, [&](const dance::Status& s) {
      if (s.state != dance::kStateStopped) return;
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    });
    std::vector<dance::Target> targets;
    for (const auto& h : hands) targets.push_back({h.iface, 0});
    auto t0 = Clock::now();
    if (auto e = eng->PlayScheduled("bench", targets, {1, 0}, {}); e) {
      std::fprintf(stderr, "play: %s\n", e.Text().c_str());
      return 1;
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(int64_t{steps} * stepMs) + std::chrono::seconds(10),
                [&] { return stopped; });
    report("dance engine, parallel, 4 simulated hands (absolute deadlines)", hands, t0, steps, stepMs);
  }

  // For comparison: each hand sleeps stepMs after each send.
  for (auto& h : hands) h.drv->Clear();
  {
    auto ctx = base::Context::Background();
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (auto& h : hands) {
      threads.emplace_back([&, drv = h.drv] {
        auto v = drv->Descriptor()->ResolvePositionValues("", {});
        for (int k = 0; k < steps; ++k) {
          drv->SetJoints(ctx, "", *v).Ignore();
          std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        }
      });
    }
    for (auto& t : threads) t.join();
    report("naive loop, relative sleeps (for comparison)", hands, t0, steps, stepMs);
  }

  for (auto& h : hands) {
    h.bus->Close().Ignore();
    h.channel->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

// Dance engine timing: four simulated classic hands (real generic driver, in-
// memory CAN channels) play one round of 1200 timed 50 ms steps (60 s) in
// parallel. For every step it prints how late the engine issued the send
// against the run's start + 50 ms x step, and against each hand's own
// schedule (the engine's deadlines, from the hand's round start): p50, p99
// and max over all hands (the hand's schedule is placed so that its best
// step is on time); the drift (lateness over the last ten steps minus over the first
// ten); and the skew between hands within each step (latest minus earliest
// issue of the same step), against the step's bound: the longest send of
// that step (its frames and the descriptor's pauses) plus one poll interval.
//
// The machine's own timer noise is measured in the same run: cyclictest
// (rt-tests) runs beside the engine for the same duration, one thread at the
// engine's scheduling class (no real-time priority), 1 ms interval, and its
// wake-up latency p50/p99/max is printed next to the engine's lateness. On a
// shared machine only this comparison is meaningful: the goal is a lateness
// p99 of at most twice cyclictest's p99.
//
// The same hands are then driven for at most 200 steps by a naive loop that
// sleeps after each send, to show what relative sleeps accumulate.
//
// Usage: dance_engine_bench [steps] [step-ms]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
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
  base::Result<std::vector<double>> ReadState(const base::ContextPtr& c, driver::StateKind k) override {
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

class Resolver : public dance::DriverResolver {
 public:
  dance::DriverLease AcquireDriver(const std::string& iface) override {
    for (auto& h : *hands) {
      if (h.iface == iface) return {h.drv, h.model, "right", nullptr};
    }
    return {};
  }
  std::vector<Hand>* hands = nullptr;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The bus reader's poll interval (the bus layer's default, used here).
constexpr double kPollMs = 1.0;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The reference: cyclictest's wake-up latency over the same span.
struct Reference {
  double p50 = 0, p99 = 0, max = 0;  // ms
  int64_t samples = 0;
};

constexpr int kCyclicIntervalUs = 1000;
constexpr int kHistogramUs = 100000;  // latencies above 100 ms count as overflows (max still exact)

// cyclictest running in the background for a fixed time.
class Cyclictest {
 public:
  // Starts it; false when it cannot be run (not installed).
  bool Start(int seconds) {
    histfile_ =
        (std::filesystem::temp_directory_path() / ("cyclictest-" + std::to_string(::getpid()) + ".hist")).string();
    std::vector<std::string> args = {"cyclictest",
                                     "-q",
                                     "-t1",
                                     "-i",
                                     std::to_string(kCyclicIntervalUs),
                                     "-D",
                                     std::to_string(seconds),
                                     "-h",
                                     std::to_string(kHistogramUs),
                                     "--histfile=" + histfile_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "cyclictest", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  // Waits for it to end and reads its histogram.
  std::optional<Reference> Finish() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    std::ifstream in(histfile_);
    std::vector<std::pair<int64_t, int64_t>> bins;  // (latency us, count)
    int64_t total = 0, overflows = 0, maxUs = -1;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] == '#') {
        long long v;
        if (std::sscanf(line.c_str(), "# Max Latencies: %lld", &v) == 1) maxUs = v;
        if (std::sscanf(line.c_str(), "# Histogram Overflows: %lld", &v) == 1) overflows = v;
        continue;
      }
      long long us, n;
      if (std::sscanf(line.c_str(), "%lld %lld", &us, &n) == 2 && n > 0) {
        bins.emplace_back(us, n);
        total += n;
      }
    }
    std::filesystem::remove(histfile_);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || total == 0) return std::nullopt;
    auto pct = [&](double p) {
      const int64_t all = total + overflows;
      const int64_t want = static_cast<int64_t>(p * static_cast<double>(all - 1) + 0.5) + 1;
      int64_t seen = 0;
      for (auto [us, n] : bins) {
        seen += n;
        if (seen >= want) return us / 1000.0;
      }
      return kHistogramUs / 1000.0;  // among the overflows
    };
    Reference r;
    r.samples = total + overflows;
    r.p50 = pct(0.5);
    r.p99 = pct(0.99);
    r.max = maxUs >= 0 ? maxUs / 1000.0 : pct(1.0);
    return r;
  }

 private:
  pid_t pid_ = -1;
  std::string histfile_;
};

// Lateness per hand and step against t0 + k*step; prints the summary and,
// with a reference, the engine's goals against it.
void report(const char* title, const std::vector<Hand>& hands, Clock::time_point t0, int steps, int stepMs,
            const std::optional<Reference>& ref = std::nullopt, bool goals = false) {
  std::vector<double> all, took;
  std::vector<double> own;  // against each hand's own schedule (see below)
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
    for (int k = 0; k < steps; ++k)
      late.push_back(ms(issued[k] - (t0 + std::chrono::milliseconds(int64_t{k} * stepMs))));
    all.insert(all.end(), late.begin(), late.end());
    const double origin = *std::min_element(late.begin(), late.end());
    for (int k = 0; k < steps; ++k) own.push_back(late[k] - origin);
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
  if (!goals) return;

  // A runner's schedule starts with its round, after the run's start-up
  // (above), at a moment not visible from outside. Its origin is taken as
  // the one that makes the hand's best step exactly on time, so these
  // figures are a lower bound, short by that step's own lateness.
  std::printf("  step lateness vs each hand's own schedule (ms): p50 %.3f  p99 %.3f  max %.3f\n", percentile(own, 0.5),
              percentile(own, 0.99), percentile(own, 1.0));

  // Skew within each step: latest minus earliest issue across hands, against
  // the longest send of the step plus one poll interval.
  std::vector<double> skews;
  int overBound = 0;
  double worstExcess = -1e9;
  if (complete) {
    std::vector<std::vector<Clock::time_point>> issued;
    std::vector<std::vector<Clock::duration>> tookBy;
    for (const auto& h : hands) {
      issued.push_back(h.drv->Issued());
      tookBy.push_back(h.drv->Took());
    }
    for (int k = 0; k < steps; ++k) {
      auto lo = issued[0][k], hi = issued[0][k];
      Clock::duration send{};
      for (size_t i = 0; i < hands.size(); ++i) {
        lo = std::min(lo, issued[i][k]);
        hi = std::max(hi, issued[i][k]);
        send = std::max(send, tookBy[i][k]);
      }
      const double skew = ms(hi - lo);
      const double bound = ms(send) + kPollMs;
      skews.push_back(skew);
      if (skew > bound) ++overBound;
      worstExcess = std::max(worstExcess, skew - bound);
    }
  }
  std::printf("  skew between hands within a step (ms): p50 %.3f  p99 %.3f  max %.3f\n", percentile(skews, 0.5),
              percentile(skews, 0.99), percentile(skews, 1.0));
  std::printf("  steps whose skew exceeds their bound (longest send + %.0f ms poll): %d of %d\n", kPollMs, overBound,
              steps);
  if (ref) {
    std::printf("  cyclictest (%lld wake-ups, %d us interval, same class) latency (ms): p50 %.3f  p99 %.3f  max %.3f\n",
                static_cast<long long>(ref->samples), kCyclicIntervalUs, ref->p50, ref->p99, ref->max);
    const double p99 = percentile(own, 0.99);
    std::printf("  goal step lateness p99 <= 2 x cyclictest p99: %.3f <= %.3f: %s (ratio %.2f)\n", p99, 2 * ref->p99,
                p99 <= 2 * ref->p99 ? "met" : "NOT met", ref->p99 > 0 ? p99 / ref->p99 : 0.0);
  } else {
    std::printf("  cyclictest: not run (install rt-tests: bash scripts/setup.sh); no reference\n");
  }
  const double span = steps * stepMs / 1000.0;
  std::printf("  goal drift < 1 ms%s: %.3f ms: %s\n", span >= 60 ? " over 60 s" : " (run shorter than 60 s)",
              worstDrift, worstDrift < 1.0 ? "met" : "NOT met");
  std::printf("  goal skew within bound: %s\n", complete && overBound == 0 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  int steps = argc > 1 ? std::atoi(argv[1]) : 1200;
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
  if (auto e = (*store)->Save(d); !e.ok()) {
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
    Cyclictest cyclic;
    const int seconds = (steps * stepMs + 999) / 1000;
    const bool cyclicRuns = cyclic.Start(seconds);
    auto t0 = Clock::now();
    if (auto e = eng->PlayScheduled("bench", targets, {1, 0}, {}); !e.ok()) {
      std::fprintf(stderr, "play: %s\n", e.Text().c_str());
      return 1;
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(int64_t{steps} * stepMs) + std::chrono::seconds(10),
                [&] { return stopped; });
    lock.unlock();
    std::optional<Reference> ref = cyclicRuns ? cyclic.Finish() : std::nullopt;
    report("dance engine, parallel, 4 simulated hands (absolute deadlines)", hands, t0, steps, stepMs, ref, true);
  }

  // For comparison: each hand sleeps stepMs after each send.
  for (auto& h : hands) h.drv->Clear();
  steps = std::min(steps, 200);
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

// Cost of the per-request checks of the controller identity: token
// verification (hash plus constant-time comparison against every paired
// client) and the pairing-code check including its attempt bookkeeping.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "remote/access.h"

namespace {

struct Fixture {
  // tick: how far the clock moves on every reading.
  explicit Fixture(int clients, std::chrono::nanoseconds tick = {}) {
    char tmpl[] = "/tmp/zelvix-remote-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto a = remote::Open(dir + "/controller.json", "bench",
                          {.now =
                               [this, tick] {
                                 now += std::chrono::duration_cast<remote::TimePoint::duration>(tick);
                                 return now;
                               },
                           .logger = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {})});
    if (!a.ok()) std::abort();
    access = std::move(a).value();
    for (int i = 0; i < clients; ++i) {
      auto c = access->Pair("10.0.0.1", access->PairingCode(), "bench");
      if (!c.ok()) std::abort();
      tokens.push_back(c->token);
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::unique_ptr<remote::Access> access;
  std::vector<std::string> tokens;
  remote::TimePoint now = std::chrono::system_clock::now();
};

// Authenticate with the last client's token, and with a token nobody holds;
// state.range(0) clients are paired.
void BM_AuthenticateValid(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const std::string token = f.tokens.back();
  for (auto _ : state) benchmark::DoNotOptimize(f.access->Authenticate(token));
}
BENCHMARK(BM_AuthenticateValid)->Arg(1)->Arg(32);

void BM_AuthenticateUnknown(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const std::string token(43, 'A');
  for (auto _ : state) benchmark::DoNotOptimize(f.access->Authenticate(token));
}
BENCHMARK(BM_AuthenticateUnknown)->Arg(0)->Arg(32);

// A wrong code from 4096 rotating sources while the clock moves a second per
// attempt, so every source finds its window expired and is never blocked:
// record lookup, constant-time comparison, failure bookkeeping.
void BM_PairWrongCode(benchmark::State& state) {
  Fixture f(0, std::chrono::seconds(1));
  std::string wrong = f.access->PairingCode();
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  std::vector<std::string> sources;
  for (int i = 0; i < 4096; ++i) sources.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.access->Pair(sources[i++ % sources.size()], wrong, ""));
  }
}
BENCHMARK(BM_PairWrongCode);

// A source already blocked: the cheapest refusal.
void BM_PairBlockedSource(benchmark::State& state) {
  Fixture f(0);
  for (int i = 0; i < remote::kMaxFailures; ++i) (void)f.access->Pair("10.9.9.9", "x", "");
  for (auto _ : state) benchmark::DoNotOptimize(f.access->Pair("10.9.9.9", "123456", ""));
}
BENCHMARK(BM_PairBlockedSource);

}  // namespace

BENCHMARK_MAIN();

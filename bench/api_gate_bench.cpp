// What the access gate adds to a request: the same route served in memory
// through the complete handler (CORS, gate, router) with and without a
// controller identity, for a local caller, a caller with a token (one and
// 32 paired clients) and a caller turned away.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/hub.h"
#include "api/server.h"
#include "config/descriptors.h"
#include "httpserver/server.h"
#include "motion/motion.h"
#include "remote/access.h"

namespace {

// Drops every line it is given, so that writing log output does not enter the timings.
base::LoggerPtr QuietLog() {
  return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
}

// Holds two handlers over the same registry and route that differ only in the access object, so
// the gap between their timings is the gate's cost. A failed setup step aborts the process, since
// nothing measured after it would mean anything.
struct Fixture {
  std::string dir;
  model::RegistryPtr reg;
  std::shared_ptr<remote::Access> access;
  httpserver::Handler gated, ungated;
  std::string route;
  std::string firstToken, lastToken;

  Fixture() {
    char tmpl[] = "/tmp/zelvix-gate-bench-XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl must be a writable array and dir is
    // taken from it afterwards.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    auto r = config::LoadRegistry();
    if (!r.ok()) std::abort();
    reg = *r;
    route = "/api/models/" + reg->All().front()->model;
    auto a = remote::Open(dir + "/controller.json", "bench", {.logger = QuietLog()});
    if (!a.ok()) std::abort();
    access = std::move(a).value();
    // Fills the client table up to kMaxClients, asking for the current pairing code each round.
    // lastToken is overwritten every time and ends as the token of the client paired last.
    for (size_t i = 0; i < remote::kMaxClients; ++i) {
      auto c = access->Pair("10.0.0.1", access->PairingCode(), "client " + std::to_string(i));
      if (!c.ok()) std::abort();
      if (i == 0) firstToken = c->token;
      lastToken = c->token;
    }
    gated = api::NewServer({.registry = reg,
                            .events = api::hub::New(QuietLog()),
                            .motion = motion::Arbiter::New(nullptr, QuietLog()),
                            .log = QuietLog(),
                            .access = access,
                            .version = "bench"})
                ->Handler();
    ungated = api::NewServer({.registry = reg,
                              .events = api::hub::New(QuietLog()),
                              .motion = motion::Arbiter::New(nullptr, QuietLog()),
                              .log = QuietLog(),
                              .version = "bench"})
                  ->Handler();
  }
  ~Fixture() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() {
  // Built on the first call, which comes while a benchmark prepares its arguments, so the pairing
  // stays outside the timed loop.
  static Fixture f;
  return f;
}

// An empty token leaves the Authorization header out altogether. ParseTarget works on the request,
// so it runs after target is set.
httpserver::Request Prototype(const std::string& target, const std::string& remote, const std::string& token) {
  httpserver::Request req;
  req.method = "GET";
  req.target = target;
  req.remoteAddr = remote;
  req.headers.Set("Host", "controller.local:7081");
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  httpserver::ParseTarget(req);
  return req;
}

void Run(benchmark::State& state, const httpserver::Handler& h, const httpserver::Request& proto, int wantStatus) {
  for (auto _ : state) {
    // Each pass serves its own copy, leaving proto unchanged; the copy is timed in every benchmark
    // alike.
    httpserver::Request req = proto;
    auto resp = httpserver::ServeInMemory(h, req);
    // Stops a run that would time the wrong path, such as a 401 where 200 is expected.
    if (resp.status != wantStatus) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(resp.body.data());
  }
}

void BM_NoGate(benchmark::State& state) { Run(state, F().ungated, Prototype(F().route, "203.0.113.7:5555", ""), 200); }
// No token is sent: the 200 rests on the caller's private address.
void BM_GateLocal(benchmark::State& state) {
  Run(state, F().gated, Prototype(F().route, "192.168.1.20:40000", ""), 200);
}
// The matching client first or last of the 32: every stored hash is compared
// either way, so both should cost the same.
void BM_GateTokenFirstClient(benchmark::State& state) {
  Run(state, F().gated, Prototype(F().route, "203.0.113.7:5555", F().firstToken), 200);
}
void BM_GateTokenLastClient(benchmark::State& state) {
  Run(state, F().gated, Prototype(F().route, "203.0.113.7:5555", F().lastToken), 200);
}
// Same outside address as the token cases, but with a token no client was given, so the cost is
// that of a refusal.
void BM_GateRejected(benchmark::State& state) {
  Run(state, F().gated, Prototype(F().route, "203.0.113.7:5555", "not-a-token"), 401);
}

BENCHMARK(BM_NoGate);
BENCHMARK(BM_GateLocal);
BENCHMARK(BM_GateTokenFirstClient);
BENCHMARK(BM_GateTokenLastClient);
BENCHMARK(BM_GateRejected);

}  // namespace

BENCHMARK_MAIN();

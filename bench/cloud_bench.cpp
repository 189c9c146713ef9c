// Cloud service figures.
//
//   cloud_bench                    Argon2id per hash: our library call against
//                                  Debian's `argon2` command-line tool with the
//                                  same parameters (Google Benchmark).
//   cloud_bench idle [N]           resident memory of the built `cloud` per
//                                  idle controller connection, N (2000)
//                                  connections opened from this process.
//   cloud_bench events [B] [E]     events delivered to B (100) browser streams
//                                  per CPU-second of the `cloud` process, one
//                                  controller sending E (20000) events.
//   cloud_bench events-cluster [B] [E]
//                                  the same on one node, then on two nodes
//                                  sharing a throw-away PostgreSQL and a
//                                  nats-server (browsers spread over both,
//                                  the controller on the first; CPU of both
//                                  nodes and the nats-server), and the ratio.
//   cloud_bench store [N]          store operations per second (login
//                                  excluded), N (300) rounds of eight, on
//                                  SQLite and on a throw-away PostgreSQL.
//
// The load modes start the built program on loopback with a fresh data
// directory prepared through the store library, and print "BENCH" lines.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "cloud/store.h"
#include "cloud/test_servers.h"
#include "cloudprotocol/protocol.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

const std::string kSalt(16, 's');

void BM_Argon2idLibrary(benchmark::State& state) {
  for (auto _ : state) {
    auto h = cloud::Argon2idRaw("correct horse battery", kSalt);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Argon2idLibrary)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The reference tool, one process per hash: `argon2 SALT -id -t 2 -m 16 -p 1
// -l 32 -r` with the password on standard input (2^16 KiB = 64 MiB).
void BM_Argon2idCommandLine(benchmark::State& state) {
  for (auto _ : state) {
    FILE* p = ::popen("printf 'correct horse battery' | argon2 ssssssssssssssss -id -t 2 -m 16 -p 1 -l 32 -r", "r");
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf, p);
    benchmark::DoNotOptimize(n);
    if (::pclose(p) != 0) state.SkipWithError("argon2 failed (is the argon2 package installed?)");
  }
}
BENCHMARK(BM_Argon2idCommandLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// User plus system CPU seconds of a process so far.
double CPUSecondsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  if (text.empty()) return 0;
  auto rest = text.substr(text.rfind(')') + 2);
  std::istringstream in(rest);
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct CloudProcess {
  pid_t pid = -1;
  int port = 0;
  std::string dir;

  bool Start(const std::string& data, const std::vector<std::string>& extra = {}) {
    dir = data;
    std::filesystem::create_directories(data);
    std::string log = data + "/cloud.log";
    std::vector<std::string> args = {CLOUD_BIN, "--addr", "127.0.0.1:0", "--data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, CLOUD_BIN, &fa, nullptr, argv.data(), environ) != 0) return false;
    posix_spawn_file_actions_destroy(&fa);
    static const std::regex re(R"re("addr":"127\.0\.0\.1:([0-9]+)")re");
    for (int i = 0; i < 300 && port == 0; ++i) {
      std::this_thread::sleep_for(100ms);
      std::ifstream f(log);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      std::smatch m;
      if (std::regex_search(text, m, re)) port = std::stoi(m[1]);
    }
    return port != 0;
  }
  long RssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  double CPUSeconds() const { return CPUSecondsOf(pid); }
  ~CloudProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

using WS = websocket::stream<beast::tcp_stream>;

// Opens one WebSocket asynchronously; done(ok) when the handshake ended.
void OpenWS(asio::io_context& ioc, int port, std::string target, std::vector<std::pair<std::string, std::string>> hdrs,
            std::string protocol, std::shared_ptr<WS>& out, std::function<void(bool)> done) {
  auto ws = std::make_shared<WS>(ioc);
  out = ws;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  beast::get_lowest_layer(*ws).async_connect(ep, [ws, port, target, hdrs, protocol, done](beast::error_code ec) {
    if (ec) return done(false);
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::decorator([hdrs, protocol](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, protocol);
      for (const auto& [k, v] : hdrs) req.set(k, v);
    }));
    ws->async_handshake("127.0.0.1:" + std::to_string(port), target, [ws, done](beast::error_code ec2) { done(!ec2); });
  });
}

// An administrator and devices enrolled in the store; the session token.
std::string Prepare(const cloud::StorePtr& store, int devices,
                    std::vector<std::pair<std::string, std::string>>& creds) {
  (void)store->EnsureBootstrapAdmin("admin", "admin", "correct horse battery");
  auto login = store->Login("admin", "correct horse battery");
  for (int i = 0; i < devices; ++i) {
    auto code = store->CreateDeviceEnrollment(login->account);
    char id[32];
    std::snprintf(id, sizeof id, "bench-ctrl-%05d", i);
    auto cred = store->EnrollDevice(code->code, id, "Bench", "linux", "amd64", "v26.9.3");
    creds.emplace_back(id, cred->secret);
  }
  return login->token;
}

std::string Prepare(const std::string& dir, int devices, std::vector<std::pair<std::string, std::string>>& creds) {
  auto s = cloud::OpenStore(dir + "/cloud.db");
  if (!s.ok()) return "";
  std::string token = Prepare(*s, devices, creds);
  (*s)->Close().Ignore();
  return token;
}

int IdleMemory(int n) {
  RaiseFileLimit();
  auto dir = std::filesystem::temp_directory_path() / ("zelvix-cloud-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> creds;
  Prepare(dir, n, creds);
  CloudProcess cloud;
  if (!cloud.Start(dir)) return 1;
  std::this_thread::sleep_for(1s);
  long before = cloud.RssKiB();
  asio::io_context ioc;
  std::vector<std::shared_ptr<WS>> conns(n);
  std::atomic<int> ok{0}, failed{0};
  int next = 0;
  std::function<void()> launch = [&] {
    if (next >= n) return;
    int i = next++;
    OpenWS(ioc, cloud.port, "/api/v1/device/connect",
           {{"Authorization", "Bearer " + creds[i].second}, {"X-Zelvix-Device-ID", creds[i].first}}, "zelvix-device-v1",
           conns[i], [&](bool good) {
             (good ? ok : failed)++;
             launch();
           });
  };
  for (int i = 0; i < 50; ++i) launch();  // 50 handshakes in flight
  while (ok + failed < n) ioc.run_for(100ms);
  std::this_thread::sleep_for(2s);
  long after = cloud.RssKiB();
  std::printf("BENCH cloud idle controllers=%d connected=%d rss_before_kib=%ld rss_after_kib=%ld per_conn_kib=%.1f\n",
              n, ok.load(), before, after, ok ? double(after - before) / ok : 0.0);
  for (auto& c : conns) {
    if (c) beast::get_lowest_layer(*c).close();
  }
  std::filesystem::remove_all(dir);
  return ok == n ? 0 : 1;
}

// Where the events flow: the ports of the nodes (the controller connects
// to the first, browsers to each in turn) and the CPU seconds of every
// server process so far.
struct Deployment {
  std::vector<int> ports;
  std::function<double()> cpu;
  std::string token;
  std::pair<std::string, std::string> controller;  // id, secret
};

// Events per CPU-second delivered to the browsers; 0 on failure.
double FanOut(const char* label, const Deployment& d, int browsers, int events) {
  asio::io_context ioc;
  // Keeps run_for working between the phases (an io_context without work
  // stops and returns at once until restarted).
  auto guard = asio::make_work_guard(ioc);
  std::shared_ptr<WS> ctrl;
  bool ctrlUp = false, ctrlDone = false;
  OpenWS(ioc, d.ports[0], "/api/v1/device/connect",
         {{"Authorization", "Bearer " + d.controller.second}, {"X-Zelvix-Device-ID", d.controller.first}},
         "zelvix-device-v1", ctrl, [&](bool good) {
           ctrlUp = good;
           ctrlDone = true;
         });
  while (!ctrlDone) ioc.run_for(100ms);
  if (!ctrlUp) return 0;
  std::vector<std::shared_ptr<WS>> views(browsers);
  std::vector<std::shared_ptr<beast::flat_buffer>> bufs(browsers);
  std::atomic<long> delivered{0};
  int opened = 0, openFailed = 0;
  std::function<void(int)> readLoop = [&](int i) {
    views[i]->async_read(*bufs[i], [&, i](beast::error_code ec, size_t) {
      if (ec) return;
      bufs[i]->consume(bufs[i]->size());
      ++delivered;
      readLoop(i);
    });
  };
  for (int i = 0; i < browsers; ++i) {
    bufs[i] = std::make_shared<beast::flat_buffer>();
    int port = d.ports[i % d.ports.size()];
    OpenWS(ioc, port, "/api/v1/devices/" + d.controller.first + "/events", {{"Authorization", "Bearer " + d.token}},
           "zelvix-cloud-v1", views[i], [&, i](bool good) {
             if (!good) return void(++openFailed);
             ++opened;
             readLoop(i);
           });
  }
  while (opened + openFailed < browsers) ioc.run_for(100ms);
  ioc.run_for(500ms);
  long base = delivered;
  // A canlog-sized event, sent at a steady pace in batches.
  std::string msg =
      R"({"type":"event","event":{"type":"canlog","data":[{"time":"2026-12-16T06:03:21.123Z","iface":"sim0","model":"R2","dir":"tx","id":"0x027","ext":false,"dlc":8,"data":"AQIDBAUGBwg="}]}})";
  double cpu0 = d.cpu();
  auto t0 = std::chrono::steady_clock::now();
  ctrl->text(true);
  for (int i = 0; i < events; ++i) {
    beast::error_code ec;
    ctrl->write(asio::buffer(msg), ec);
    if (ec) break;
    if (i % 100 == 99) ioc.run_for(5ms);  // let the browsers read
  }
  auto expect = base + long(events) * opened;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  long last = -1;
  while (delivered < expect && std::chrono::steady_clock::now() < deadline) {
    ioc.run_for(500ms);
    if (delivered == last) break;  // nothing more is coming (drops)
    last = delivered;
  }
  double cpu = d.cpu() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long got = delivered - base;
  double perCPU = cpu > 0 ? got / cpu : 0.0;
  std::printf(
      "BENCH cloud events%s nodes=%zu browsers=%d sent=%d delivered=%ld of %ld cpu_s=%.2f wall_s=%.2f "
      "events_per_cpu_s=%.0f\n",
      label, d.ports.size(), opened, events, got, long(events) * opened, cpu, wall, perCPU);
  return perCPU;
}

double SingleNodeFanOut(int browsers, int events) {
  auto dir = std::filesystem::temp_directory_path() / ("zelvix-cloud-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> creds;
  std::string token = Prepare(dir, 1, creds);
  double result = 0;
  {
    CloudProcess cloud;
    if (cloud.Start(dir)) {
      result = FanOut("", {{cloud.port}, [&] { return cloud.CPUSeconds(); }, token, creds[0]}, browsers, events);
    }
  }
  std::filesystem::remove_all(dir);
  return result;
}

int EventsPerCPUSecond(int browsers, int events) {
  RaiseFileLimit();
  return SingleNodeFanOut(browsers, events) > 0 ? 0 : 1;
}

int ClusterEventsPerCPUSecond(int browsers, int events) {
  RaiseFileLimit();
  double one = SingleNodeFanOut(browsers, events);
  cloudtest::PgServer pg;
  cloudtest::NatsServer nats;
  if (auto err = pg.Start(); !err.ok()) return std::fprintf(stderr, "%s\n", err.Text().c_str()), 1;
  if (auto err = nats.Start(); !err.ok()) return std::fprintf(stderr, "%s\n", err.Text().c_str()), 1;
  auto url = pg.CreateDatabase("events");
  if (!url.ok()) return std::fprintf(stderr, "%s\n", url.error().Text().c_str()), 1;
  std::vector<std::pair<std::string, std::string>> creds;
  std::string token;
  {
    auto store = cloud::OpenPostgresStore(*url);
    if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().Text().c_str()), 1;
    token = Prepare(*store, 1, creds);
    (*store)->Close().Ignore();
  }
  auto dir = std::filesystem::temp_directory_path() / ("zelvix-cloud-bench-" + std::to_string(::getpid()));
  double two = 0;
  {
    CloudProcess a, b;
    std::vector<std::string> cluster = {"--database", *url, "--nats", nats.URL()};
    if (!a.Start(dir / "a", cluster) || !b.Start(dir / "b", cluster)) return 1;
    two = FanOut(
        "-cluster",
        {{a.port, b.port}, [&] { return a.CPUSeconds() + b.CPUSeconds() + CPUSecondsOf(nats.Pid()); }, token, creds[0]},
        browsers, events);
  }
  std::filesystem::remove_all(dir);
  std::printf("BENCH cloud events two_nodes_vs_one=%.2f\n", one > 0 ? two / one : 0.0);
  return one > 0 && two > 0 ? 0 : 1;
}

// Store operations per second, login excluded: per round an enrolment
// code, an enrolment, the controller's authentication and metadata update,
// the account's list and one device, a share code and a session check.
double StoreOpsPerSecond(const char* label, const cloud::StorePtr& store, int rounds) {
  std::vector<std::pair<std::string, std::string>> none;
  std::string token = Prepare(store, 0, none);
  auto session = store->Authenticate(token);
  if (!session.ok() || !session->has_value()) return 0;
  const cloud::Account account = **session;
  int ops = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "store-bench-%05d", i);
    auto code = store->CreateDeviceEnrollment(account);
    if (!code.ok()) return 0;
    auto cred = store->EnrollDevice(code->code, id, "Bench", "linux", "amd64", "v26.9.3");
    if (!cred.ok()) return 0;
    bool good = store->AuthenticateDevice(id, cred->secret).ok() &&
                store->UpdateDeviceMetadata(id, "Bench 2", "linux", "arm64", "v26.9.3").ok() &&
                store->ListDevices(account).ok() && store->DeviceForAccount(account.id, id).ok() &&
                store->CreateDeviceShare(id, account).ok() && store->Authenticate(token).ok();
    if (!good) return 0;
    ops += 8;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("BENCH cloud store %s rounds=%d ops=%d wall_s=%.2f ops_per_s=%.0f\n", label, rounds, ops, wall,
              ops / wall);
  return ops / wall;
}

int StoreOps(int rounds) {
  auto dir = std::filesystem::temp_directory_path() / ("zelvix-cloud-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  double sqlite = 0, postgres = 0;
  {
    auto s = cloud::OpenStore((dir / "cloud.db").string());
    if (s.ok()) {
      sqlite = StoreOpsPerSecond("sqlite", *s, rounds);
      (*s)->Close().Ignore();
    }
  }
  std::filesystem::remove_all(dir);
  cloudtest::PgServer pg;
  if (auto err = pg.Start(); !err.ok()) return std::fprintf(stderr, "%s\n", err.Text().c_str()), 1;
  auto url = pg.CreateDatabase("store");
  if (!url.ok()) return 1;
  auto s = cloud::OpenPostgresStore(*url);
  if (!s.ok()) return std::fprintf(stderr, "%s\n", s.error().Text().c_str()), 1;
  postgres = StoreOpsPerSecond("postgres", *s, rounds);
  (*s)->Close().Ignore();
  std::printf("BENCH cloud store postgres_vs_sqlite=%.2f\n", sqlite > 0 ? postgres / sqlite : 0.0);
  return sqlite > 0 && postgres > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "idle") return IdleMemory(argc >= 3 ? std::atoi(argv[2]) : 2000);
  if (argc >= 2 && std::string(argv[1]) == "events") {
    return EventsPerCPUSecond(argc >= 3 ? std::atoi(argv[2]) : 100, argc >= 4 ? std::atoi(argv[3]) : 20000);
  }
  if (argc >= 2 && std::string(argv[1]) == "events-cluster") {
    return ClusterEventsPerCPUSecond(argc >= 3 ? std::atoi(argv[2]) : 100, argc >= 4 ? std::atoi(argv[3]) : 20000);
  }
  if (argc >= 2 && std::string(argv[1]) == "store") return StoreOps(argc >= 3 ? std::atoi(argv[2]) : 300);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

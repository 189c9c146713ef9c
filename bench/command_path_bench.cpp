// The command path: POST /api/devices/sim0/joints through the controller's
// HTTP server and API to the frames on the (simulated) bus, against a
// minimal Beast server that parses the same body and hands the same values
// to the same driver of the same device manager (through a motion arbiter,
// the only way to a driver's motion side). The frames are on the bus
// before either server writes its answer, so the round trip bounds the time
// from request to frame.
//
// Eight keep-alive clients run in a child process (this program with
// "clients PORT SECONDS"), so the CPU figures are the server process's
// alone: its HTTP side plus the simulated hand's reply work, the same for
// both servers. Printed per server: requests/s, p50 and p99 of the round
// trip, and requests per CPU-second; then the ratio of the last.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "api/hub.h"
#include "api/server.h"
#include "config/descriptors.h"
#include "device/device.h"
#include "device/simulate.h"
#include "httpserver/http_client.h"
#include "motion/motion.h"
#include "process_usage.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kClients = 8;
constexpr const char* kBody = R"({"mode":"","values":[0.5,0.5,0.5,0.5,0.5,0.5]})";

base::LoggerPtr QuietLog() {
  return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Child mode: eight clients for the given time; prints "n p50 p99 failed".
int runClients(uint16_t port, int seconds) {
  const std::string body = kBody;
  const std::string req =
      "POST /api/devices/sim0/joints HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  const auto warm = Clock::now() + 500ms;
  const auto end = warm + std::chrono::seconds(seconds);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      testhttp::Conn conn(port);
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!conn.Send(req)) break;
        auto r = conn.Read();
        if (r.status != 200) {
          ++failed;
          if (!r.ok) break;
          continue;
        }
        if (t0 >= warm) lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::printf("%zu %.0f %.0f %ld\n", all.size(), percentile(all, 0.5), percentile(all, 0.99), failed.load());
  return 0;
}

struct Figures {
  double rps = 0, p50 = 0, p99 = 0, perCPU = 0;
  long failed = 0;
};

// Runs the client process against port and measures this process's CPU
// over the same time.
Figures measure(const char* self, uint16_t port, int seconds) {
  const std::string cmd = std::string(self) + " clients " + std::to_string(port) + " " + std::to_string(seconds);
  FILE* child = ::popen(cmd.c_str(), "r");
  if (!child) return {};
  std::this_thread::sleep_for(500ms);  // the clients' warm-up
  const double cpu0 = benchutil::CPUSeconds();
  const auto t0 = Clock::now();
  size_t n = 0;
  Figures f;
  if (std::fscanf(child, "%zu %lf %lf %ld", &n, &f.p50, &f.p99, &f.failed) != 4) n = 0;
  const double cpu = benchutil::CPUSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  ::pclose(child);
  f.rps = static_cast<double>(n) / wall;
  f.perCPU = cpu > 0 ? static_cast<double>(n) / cpu : 0;
  return f;
}

// The baseline: Beast's synchronous HTTP reading and writing, a thread per
// connection, the body parsed with nlohmann::json and the values handed to
// the hand's driver under its lease, as the API does, and nothing else.
class beastBaseline {
 public:
  explicit beastBaseline(device::ManagerPtr mgr)
      : mgr_(std::move(mgr)),
        arbiter_(motion::Arbiter::New(mgr_, nullptr)),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~beastBaseline() {
    stop_ = true;
    // A blocked accept wakes on shutdown, not on close.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    acceptThread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      asio::ip::tcp::socket sock(ioc_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      conns_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(asio::ip::tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = answer(req);
      if (res.body() != "{\"code\":0}") res.result(http::status::bad_request);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  std::string answer(const http::request<http::string_body>& req) {
    auto j = nlohmann::json::parse(req.body(), nullptr, false);
    if (j.is_discarded() || !j.contains("values") || !j["values"].is_array()) return "{\"code\":1}";
    std::vector<double> values;
    for (const auto& v : j["values"]) values.push_back(v.get<double>());
    std::string mode = j.value("mode", "");
    base::Error err = arbiter_->RunDeviceCommand(
        base::Context::Background(), "sim0", motion::Operation::kSetJoints,
        [&](driver::HandDriver& d) { return d.SetJoints(base::Context::Background(), mode, values); });
    return !err.ok() ? "{\"code\":1}" : "{\"code\":0}";
  }

  device::ManagerPtr mgr_;
  motion::ArbiterPtr arbiter_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::vector<std::thread> conns_;
};

void print(const char* name, const Figures& f) {
  std::printf("%-34s %8.0f req/s  p50 %5.0f us  p99 %5.0f us  %8.0f req per CPU-second  (%ld failed)\n", name, f.rps,
              f.p50, f.p99, f.perCPU, f.failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "clients") {
    return runClients(static_cast<uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]));
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto reg = config::LoadRegistry();
  if (!reg.ok()) return 1;
  auto mgr = device::NewManager(*reg, QuietLog(),
                                {.plugins = {device::SimulatedHandsPlugin({{"R2", "left"}})},
                                 .discover = [](auto&&...) { return device::Discovery{}; }});
  if (base::Error err = mgr->Initialize(base::Context::Background()); !err.ok()) {
    std::fprintf(stderr, "initialise: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("POST /api/devices/sim0/joints (R2, simulated), %d keep-alive clients, %d s each\n", kClients, seconds);

  // keepWorker: the server's default, where a worker keeps a client that
  // sends request after request; without it every request goes through
  // the I/O thread.
  auto controller = [&](bool keepWorker) {
    auto api = api::NewServer({.registry = *reg,
                               .devices = mgr,
                               .events = api::hub::New(QuietLog()),
                               .motion = motion::Arbiter::New(mgr, QuietLog()),
                               .log = QuietLog()});
    mgr->SetLogSink(api->LogSink(), api->LogListening());
    httpserver::ServerOptions o;
    o.handler = api->Handler();
    o.log = QuietLog();
    if (!keepWorker) o.keepWorkerFor = std::chrono::nanoseconds::zero();
    Figures f;
    {
      testhttp::RunningServer server(std::move(o));
      f = measure(argv[0], server.port(), seconds);
    }
    mgr->SetLogSink(nullptr);
    return f;
  };
  Figures ours = controller(true);
  print("controller (httpserver + API)", ours);
  print("controller, no worker kept", controller(false));

  Figures base;
  {
    beastBaseline baseline(mgr);
    base = measure(argv[0], baseline.port(), seconds);
  }
  print("minimal Beast server, same work", base);
  if (base.perCPU > 0) std::printf("requests per CPU-second, controller / baseline: %.2f\n", ours.perCPU / base.perCPU);
  mgr->Close();
  return 0;
}

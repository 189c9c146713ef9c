// Event stream and device route figures, in one process serving on
// loopback with simulated hands (an R2 on sim0, a T8 on sim1):
//
//   1. latency from POST /api/devices/{iface}/joints to the first TX
//      "canlog" entry of that request reaching a /ws client (p50, p99);
//   2. requests per second of that route with 8 keep-alive clients;
//   3. CPU cost of broadcasting canlog events at about 8,000 events/s to 1,
//      4 and 16 WebSocket clients (three rounds, medians), next to the
//      floor of a write: the CPU a bare send() of the same bytes costs the
//      sender on this machine;
//   4. resident memory with 16 clients connected.
//
// "ws_bench broadcast" runs 3 and 4 only.
//
// WebSocket clients of 3 and 4 run in a child process (this program with
// "clients PORT N SECONDS"), so the CPU and memory figures are the
// server's alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/hub.h"
#include "api/server.h"
#include "api/ws_client.h"
#include "base/queue.h"
#include "config/descriptors.h"
#include "device/device.h"
#include "device/simulate.h"
#include "httpserver/http_client.h"
#include "motion/motion.h"
#include "process_usage.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

base::LoggerPtr QuietLog() {
  return std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Child mode: n clients read until the server closes them or time is up.
int runClients(uint16_t port, int n, int seconds) {
  std::vector<std::thread> threads;
  std::atomic<long> total{0};
  std::atomic<int> connected{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      testws::Client c;
      if (!c.Connect(port)) return;
      ++connected;
      auto end = Clock::now() + std::chrono::seconds(seconds);
      while (Clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !c.Read(left)) break;
        ++total;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("  (client process: %d connected, %ld events received)\n", connected.load(), total.load());
  return 0;
}

// Child mode "pollers": n clients that look at their socket every 5 ms and
// take whatever has arrived, as a browser elsewhere on the network does as
// far as the controller can tell. Clients on this machine that wait in a
// read for every message make each of the controller's writes wake a
// thread of theirs, and on loopback the controller pays for that wake-up;
// over a network it does not. Frames are counted from the raw bytes.
int runPollers(uint16_t port, int n, int seconds) {
  std::vector<std::thread> threads;
  std::atomic<long> total{0};
  std::atomic<int> connected{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return ::close(fd), void();
      const std::string hello =
          "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Protocol: zelvix-v1\r\n\r\n";
      if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
        return ::close(fd), void();
      std::string in;
      char buf[65536];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return ::close(fd), void();
        in.append(buf, static_cast<size_t>(got));
      }
      if (in.rfind("HTTP/1.1 101", 0) != 0) return ::close(fd), void();
      in.erase(0, in.find("\r\n\r\n") + 4);
      ++connected;
      const auto end = Clock::now() + std::chrono::seconds(seconds);
      bool open = true;
      while (open && Clock::now() < end) {
        std::this_thread::sleep_for(5ms);
        for (;;) {
          ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got == 0) open = false;  // the server ended the round
          if (got <= 0) break;
          in.append(buf, static_cast<size_t>(got));
        }
        // Whole unmasked frames: FIN+opcode, length (7, 16 or 64 bits).
        size_t pos = 0;
        for (;;) {
          if (in.size() - pos < 2) break;
          uint64_t len = static_cast<uint8_t>(in[pos + 1]) & 0x7F;
          size_t head = 2;
          if (len == 126 || len == 127) {
            const size_t bytes = len == 126 ? 2 : 8;
            if (in.size() - pos < 2 + bytes) break;
            len = 0;
            for (size_t k = 0; k < bytes; ++k) len = len << 8 | static_cast<uint8_t>(in[pos + 2 + k]);
            head += bytes;
          }
          if (in.size() - pos < head + len) break;
          if ((static_cast<uint8_t>(in[pos]) & 0x0F) == 1) ++total;
          pos += head + static_cast<size_t>(len);
        }
        in.erase(0, pos);
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("  (client process: %d connected, %ld events received)\n", connected.load(), total.load());
  return 0;
}

// The sender's CPU for one send() of `bytes` to each of n loopback
// readers once a millisecond, the readers blocked in recv (or, polling,
// taking what came every 5 ms). Nothing but the system call and what the
// kernel does for it on the sender's side: the floor under the cost of one
// WebSocket write to one client.
double bareSendMicros(int n, bool polling, size_t bytes) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(listener);
    return -1;
  }
  std::vector<int> senders;
  std::vector<std::thread> readers;
  for (int i = 0; i < n; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    int s = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    senders.push_back(s);
    readers.emplace_back([c, polling] {
      char buf[65536];
      for (;;) {
        if (polling) std::this_thread::sleep_for(5ms);
        ssize_t got = ::recv(c, buf, sizeof buf, polling ? MSG_DONTWAIT : 0);
        if (got == 0 || (got < 0 && errno != EAGAIN)) break;
      }
      ::close(c);
    });
  }
  ::close(listener);
  std::this_thread::sleep_for(100ms);
  const std::string data(bytes, 'x');
  auto threadCPU = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  long sends = 0;
  const double c0 = threadCPU();
  auto next = Clock::now();
  for (int tick = 0; tick < 2000; ++tick) {
    for (int s : senders) sends += ::send(s, data.data(), data.size(), MSG_NOSIGNAL) > 0;
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  const double cpu = threadCPU() - c0;
  for (int s : senders) ::shutdown(s, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (int s : senders) ::close(s);
  return sends > 0 ? cpu / static_cast<double>(sends) : -1;
}

pid_t spawnClients(const char* self, const char* kind, uint16_t port, int n, int seconds) {
  std::string p = std::to_string(port), ns = std::to_string(n), s = std::to_string(seconds);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(kind), p.data(), ns.data(), s.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "clients") {
    return runClients(static_cast<uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]), std::stoi(argv[4]));
  }
  if (argc == 5 && std::string(argv[1]) == "pollers") {
    return runPollers(static_cast<uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]), std::stoi(argv[4]));
  }
  auto reg = config::LoadRegistry();
  if (!reg.ok()) return 1;
  auto mgr = device::NewManager(*reg, QuietLog(),
                                {.plugins = {device::SimulatedHandsPlugin({{"R2", "left"}, {"T8", "right"}})},
                                 .discover = [](auto&&...) { return device::Discovery{}; }});
  if (base::Error err = mgr->Initialize(base::Context::Background()); !err.ok()) {
    std::fprintf(stderr, "initialise: %s\n", err.Text().c_str());
    return 1;
  }
  auto api = api::NewServer({.registry = *reg,
                             .devices = mgr,
                             .events = api::hub::New(QuietLog()),
                             .motion = motion::Arbiter::New(mgr, QuietLog()),
                             .log = QuietLog()});
  mgr->SetLogSink(api->LogSink());
  httpserver::ServerOptions o;
  o.handler = api->Handler();
  o.log = QuietLog();
  auto server = std::make_unique<testhttp::RunningServer>(std::move(o));
  const uint16_t port = server->port();
  const long rssIdle = rssKiB();

  struct Target {
    std::string iface, model, body;
  };
  const Target targets[] = {
      {"sim0", "R2", R"({"mode":"","values":[0.5,0.5,0.5,0.5,0.5,0.5]})"},
      {"sim1", "T8",
       R"({"mode":"","values":[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5]})"},
  };

  const bool broadcastOnly = argc == 2 && std::string(argv[1]) == "broadcast";

  // 1. Latency to the first TX entry on the stream.
  for (const auto& t : targets) {
    if (broadcastOnly) break;
    testws::Client ws;
    if (!ws.Connect(port)) return 1;
    base::BoundedQueue<Clock::time_point> arrivals(4096);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop) {
        auto m = ws.Read(2s);
        if (!m) break;
        if (m->find("\"dir\":\"TX\"") != std::string::npos &&
            m->find("\"iface\":\"" + t.iface + "\"") != std::string::npos) {
          arrivals.Offer(Clock::now());
        }
      }
    });
    testhttp::Conn conn(port);
    std::vector<double> us;
    const std::string req = "POST /api/devices/" + t.iface +
                            "/joints HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(t.body.size()) +
                            "\r\n\r\n" + t.body;
    for (int i = 0; i < 600; ++i) {
      while (arrivals.TryPop()) {
      }
      auto t0 = Clock::now();
      conn.Send(req);
      auto first = arrivals.PopFor(2s);
      auto resp = conn.Read();
      if (!first.ok() || resp.status != 200) {
        std::fprintf(stderr, "latency: no TX entry or status %d\n", resp.status);
        break;
      }
      if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(*first - t0).count());
      std::this_thread::sleep_for(2ms);  // the rest of this request's frames
    }
    stop = true;
    reader.join();  // ends at its next read time-out: nothing more arrives
    std::printf("latency joints->ws TX %s (%s): n=%zu p50=%.0f us p99=%.0f us\n", t.iface.c_str(), t.model.c_str(),
                us.size(), percentile(us, 0.5), percentile(us, 0.99));
  }
  api->CloseEventStreams();

  // 2. Requests per second, 8 keep-alive clients, no /ws client.
  for (const auto& t : targets) {
    if (broadcastOnly) break;
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const std::string req = "POST /api/devices/" + t.iface +
                            "/joints HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(t.body.size()) +
                            "\r\n\r\n" + t.body;
    auto start = Clock::now();
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        testhttp::Conn conn(port);
        while (!stop) {
          if (!conn.Send(req)) break;
          auto r = conn.Read();
          (r.status == 200 ? done : failed)++;
          if (!r.ok) break;
        }
      });
    }
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& c : clients) c.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("joints %s (%s), 8 keep-alive clients: %.0f req/s (%ld failed)\n", t.iface.c_str(), t.model.c_str(),
                static_cast<double>(done) / secs, failed.load());
  }

  // 3 and 4. Broadcast cost at ~8,000 canlog events/s, clients in a child:
  // clients that read every message as it comes, then clients that look
  // every 5 ms (see runPollers). Rounds of 0, 1, 4 and 16 clients repeat
  // three times; the figures are the medians of the rounds' differences, which
  // keeps a spell of noise on this shared machine to one round.
  auto sink = api->LogSink();
  const std::vector<uint8_t> payload = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  auto median = [](std::vector<double> v) { return percentile(std::move(v), 0.5); };
  // The bytes of one tick's write: 8 entries, each a text frame.
  size_t tickBytes = 0;
  {
    auto sub = api->SubscribeEvents(4);
    sink(canlog::NewEntry("sim0", "R2", "TX", 0x01, false, payload));
    auto e = sub.queue->PopFor(1s);
    sub.unsubscribe();
    if (!e.ok() || !e->text) return 1;
    tickBytes = 8 * (e->text->size() + (e->text->size() > 125 ? 4 : 2));
  }
  for (const char* kind : {"clients", "pollers"}) {
    std::vector<double> firsts, fews, furthers;
    for (int round = 0; round < 3; ++round) {
      double perEvent[4] = {0, 0, 0, 0};
      int slot = 0;
      for (int n : {0, 1, 4, 16}) {
        const int seconds = 4;
        pid_t child = -1;
        if (n > 0) {
          child = spawnClients(argv[0], kind, port, n, seconds + 3);
          auto until = Clock::now() + 5s;
          while (api->EventClientCount() < static_cast<size_t>(n) && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        }
        const long rssConnected = rssKiB();
        const double cpu0 = benchutil::CPUSeconds();
        auto t0 = Clock::now();
        long events = 0;
        auto next = t0;
        while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
          for (int k = 0; k < 8; ++k, ++events) sink(canlog::NewEntry("sim0", "R2", "TX", 0x01, false, payload));
          next += 1ms;
          std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::this_thread::sleep_for(300ms);  // let the writers finish
        const double cpu = benchutil::CPUSeconds() - cpu0;
        const long rssBusy = rssKiB();
        api->CloseEventStreams();
        if (child > 0) {
          int status = 0;
          ::waitpid(child, &status, 0);
        }
        perEvent[slot++] = 1e6 * cpu / static_cast<double>(events);
        std::printf(
            "broadcast %d ws %s: %.0f events/s, server CPU %.1f%% of one core (%.2f us/event), RSS %ld KiB "
            "connected, %ld KiB busy (idle server %ld KiB)\n",
            n, kind, static_cast<double>(events) / wall, 100.0 * cpu / (wall + 0.3), perEvent[slot - 1], rssConnected,
            rssBusy, rssIdle);
      }
      firsts.push_back(perEvent[1] - perEvent[0]);
      fews.push_back((perEvent[2] - perEvent[1]) / 3);
      furthers.push_back((perEvent[3] - perEvent[1]) / 15);
      std::printf(
          "  round %d: first listener %.2f us/event, each further one %.2f us/event up to 4 clients, %.2f "
          "up to 16\n",
          round + 1, firsts.back(), fews.back(), furthers.back());
    }
    const double first = median(firsts), few = median(fews), further = median(furthers);
    const bool polling = std::string(kind) == "pollers";
    // Up to 4 clients every writer keeps the 1 ms tick: 8 events a write.
    const double floor = bareSendMicros(16, polling, tickBytes);
    std::printf(
        "%s: first listener %.2f us/event; each further one %.2f us/event (%.0f%% of the first) up to 4 "
        "clients (1 ms tick: %.1f us a write, where a bare send() of its %zu bytes costs %.1f us), %.2f "
        "us/event (%.0f%% of the first) up to 16 (4 ms tick); medians of 3 rounds\n",
        kind, first, few, first > 0 ? 100 * few / first : 0, 8 * few, tickBytes, floor, further,
        first > 0 ? 100 * further / first : 0);
  }
  server.reset();
  mgr->Close();
  return 0;
}

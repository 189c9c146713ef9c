// Relay figures for `GET /api/devices`, each against the same request made
// directly to the controller over HTTP, on loopback only:
//
//   BM_ControllerRelay  the built `dashboard` with a simulated R2 (left),
//                       linked to a stand-in cloud in this process that
//                       speaks the device WebSocket protocol: time from a
//                       "request" message leaving the stand-in to its
//                       "response" arriving back (the controller's side of
//                       the relay: decode, local dispatch, encode, writer).
//   BM_CloudRelay       the built `cloud` program (temporary data directory,
//                       bootstrap administrator) with that controller
//                       enrolled and linked: a signed-in user's request
//                       through the relay route against the direct request.
//   BM_StopThroughBusyCloud  POST /api/stop through that cloud while 16
//                       slow relayed requests wait for the controller,
//                       against the direct stop at the same moment (goal:
//                       the relayed stop's median at most 2x the direct).
//   BM_CloudRelayTwoNodes  two `cloud` nodes on a throw-away PostgreSQL and
//                       nats-server, the controller linked to node A: the
//                       request through node B (relayed on over NATS; the
//                       "relay_*" counters) against the same request through
//                       node A (the "direct_*" counters); ratio = B / A.
//
// Every iteration makes one relayed and one direct request (alternating
// which goes first) on keep-alive connections, so both see the same load
// of this shared machine. The manual time is the relayed request; the
// counters are median and p99 (nearest rank) of both, in microseconds, and
// their difference (controller) or ratio (cloud). Iterations are fixed at
// 1,000; `--benchmark_repetitions=N` repeats the whole measurement, each
// repetition with freshly started programs.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "cloud/test_servers.h"
#include "cloudprotocol/protocol.h"
#include "dashboard/child.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dashboard_test::Child;

constexpr int kRequests = 1000;
constexpr int kWarmup = 100;
constexpr auto kStartLimit = 30s;
constexpr auto kIOLimit = 10s;
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kStandInSecret = "stand-in-cloud-device-secret";

// Runs ioc until the operation that start() begins has completed (its
// handler sets *done), at most limit. On time-out the socket is closed so
// that the operation ends, and timed_out is returned.
template <class Start>
error_code RunBounded(asio::io_context& ioc, tcp::socket& sock, std::chrono::nanoseconds limit, Start start) {
  error_code result;
  bool done = false;
  start([&](error_code ec) {
    result = ec;
    done = true;
  });
  ioc.restart();
  auto until = Clock::now() + limit;
  while (!done && Clock::now() < until) ioc.run_one_until(until);
  if (!done) {
    error_code ignored;
    sock.close(ignored);
    ioc.restart();
    while (!done) ioc.run_one();
    return asio::error::timed_out;
  }
  return result;
}

// A keep-alive HTTP/1.1 client on one loopback connection.
class HTTPConn {
 public:
  bool Connect(uint16_t port) {
    port_ = port;
    auto ec = RunBounded(ioc_, stream_.socket(), kIOLimit, [&](auto done) {
      stream_.socket().async_connect({asio::ip::make_address("127.0.0.1"), port}, [done](error_code e) { done(e); });
    });
    if (ec) return false;
    stream_.socket().set_option(tcp::no_delay(true));
    return true;
  }

  struct Answer {
    int status = 0;
    std::string body;
    http::fields headers;
    Clock::time_point sent, received;  // first byte handed to the socket, whole answer read
  };

  std::optional<Answer> Do(http::verb method, const std::string& target, const std::string& token = "",
                           const std::string& body = "") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    Answer a;
    a.sent = Clock::now();
    if (RunBounded(ioc_, stream_.socket(), kIOLimit,
                   [&](auto done) { http::async_write(stream_, req, [done](error_code e, size_t) { done(e); }); })) {
      return std::nullopt;
    }
    http::response<http::string_body> res;
    if (RunBounded(ioc_, stream_.socket(), kIOLimit, [&](auto done) {
          http::async_read(stream_, buf_, res, [&a, done](error_code e, size_t) {
            a.received = Clock::now();
            done(e);
          });
        })) {
      return std::nullopt;
    }
    a.status = res.result_int();
    a.headers = res.base();
    a.body = std::move(res.body());
    return a;
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_{ioc_};
  beast::flat_buffer buf_;
  uint16_t port_ = 0;
};

// The environment of the child programs: nothing that would make them
// reach beyond loopback (cloud address from the environment, the vendor
// library, a proxy for the enrolment request).
std::vector<std::string> ChildEnv(std::vector<std::string> extra = {}) {
  auto env = dashboard_test::HermeticEnv();
  std::erase_if(env, [](const std::string& e) {
    std::string name = e.substr(0, e.find('='));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy";
  });
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zelvix-relay-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Stops a child with SIGTERM, bounded; the Child kills it if it hangs.
void Stop(std::unique_ptr<Child>& c) {
  if (!c) return;
  c->Signal(SIGTERM);
  c->Wait(15s);
  c.reset();
}

// The port of the first stdout match of re (one group), waiting up to the
// start limit for text to appear first; 0 when there is none.
uint16_t PortFromStdout(Child& c, const std::string& text, const std::regex& re) {
  if (!c.WaitForStdout(text, kStartLimit)) return 0;
  std::smatch m;
  std::string out = c.Stdout();
  if (!std::regex_search(out, m, re)) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

uint16_t DashboardPort(Child& c) {
  static const std::regex re(R"(msg=控制台已启动 addr=127\.0\.0\.1:([0-9]+) )");
  return PortFromStdout(c, "控制台已启动", re);
}

// Waits until the controller lists the simulated R2 as identified, so that
// the measured answers are the final device list.
bool WaitForR2(HTTPConn& direct) {
  auto until = Clock::now() + kStartLimit;
  while (Clock::now() < until) {
    auto a = direct.Do(http::verb::get, "/api/devices");
    if (!a) return false;
    auto j = json::parse(a->body, nullptr, false);
    if (a->status == 200 && j.is_object() && j["data"].is_array() && !j["data"].empty() && j["data"][0].is_object() &&
        j["data"][0].value("model", "") == "R2" && j["data"][0].value("online", false)) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The text member `key` of an answer's `data` object, or "" (never throws:
// a start-up answer that is not what we expect is reported, not fatal).
std::string DataText(const std::string& body, const char* key) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) return "";
  const auto& v = j["data"][key];
  return v.is_string() ? v.get<std::string>() : "";
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nearest rank.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// ---------------------------------------------------------------------------
// The stand-in cloud: answers the enrolment with a secret and accepts the
// device WebSocket; the benchmark then drives the cloud's half of the relay.

class StandInCloud {
 public:
  StandInCloud() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {}

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // Serves connections until a controller has opened the device WebSocket:
  // enrolment requests get a secret, anything else 404. Empty on success.
  std::string AcceptController() {
    auto until = Clock::now() + kStartLimit;
    while (Clock::now() < until) {
      tcp::socket sock(ioc_);
      if (auto ec = RunBounded(ioc_, sock, until - Clock::now(),
                               [&](auto done) { acceptor_.async_accept(sock, [done](error_code e) { done(e); }); })) {
        return "accept: " + ec.message();
      }
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      if (RunBounded(ioc_, sock, kIOLimit,
                     [&](auto done) { http::async_read(sock, buf, req, [done](error_code e, size_t) { done(e); }); })) {
        continue;
      }
      if (websocket::is_upgrade(req) && req.target().ends_with("/api/v1/device/connect")) {
        if (req[http::field::authorization] != std::string("Bearer ") + kStandInSecret) return "wrong device secret";
        ws_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
        ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
          res.set(http::field::sec_websocket_protocol, cloudprotocol::kSubprotocol);
        }));
        ws_->read_message_max(0);
        auto ec = RunBounded(ioc_, ws_->next_layer(), kIOLimit,
                             [&](auto done) { ws_->async_accept(req, [done](error_code e) { done(e); }); });
        if (ec) return "websocket accept: " + ec.message();
        ws_->next_layer().set_option(tcp::no_delay(true));
        ws_->text(true);
        return "";
      }
      http::response<http::string_body> res;
      res.version(11);
      res.keep_alive(false);
      res.set(http::field::content_type, "application/json; charset=utf-8");
      if (req.method() == http::verb::post && req.target().ends_with("/api/v1/device/enroll")) {
        res.result(200);
        res.body() = std::string(R"({"code":0,"data":{"secret":")") + kStandInSecret + "\"}}";
      } else {
        res.result(404);
        res.body() = R"({"code":1,"message":"not found"})";
      }
      res.prepare_payload();
      RunBounded(ioc_, sock, kIOLimit,
                 [&](auto done) { http::async_write(sock, res, [done](error_code e, size_t) { done(e); }); });
    }
    return "no controller connected";
  }

  struct Reply {
    cloudprotocol::Message msg;
    Clock::time_point sent, received;
  };

  // Sends one request and reads until its response (events in between are
  // counted and skipped). Pings of the controller are answered by the
  // WebSocket layer while reading.
  std::optional<Reply> RoundTrip(const cloudprotocol::Message& req) {
    auto text = cloudprotocol::Encode(req);
    if (!text.ok()) return std::nullopt;
    Reply r;
    r.sent = Clock::now();
    if (RunBounded(ioc_, ws_->next_layer(), kIOLimit, [&](auto done) {
          ws_->async_write(asio::buffer(*text), [done](error_code e, size_t) { done(e); });
        })) {
      return std::nullopt;
    }
    for (;;) {
      if (RunBounded(ioc_, ws_->next_layer(), kIOLimit, [&](auto done) {
            ws_->async_read(buf_, [&r, done](error_code e, size_t) {
              r.received = Clock::now();
              done(e);
            });
          })) {
        return std::nullopt;
      }
      auto m = cloudprotocol::Decode(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      if (!m.ok()) return std::nullopt;
      if (m->type == cloudprotocol::kTypeResponse && m->id == req.id) {
        r.msg = std::move(m).value();
        return r;
      }
      if (m->type == cloudprotocol::kTypeEvent) ++events_;
    }
  }

  long events() const { return events_; }

  void Close() {
    if (!ws_) return;
    error_code ignored;
    ws_->next_layer().close(ignored);
    ws_.reset();
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
  long events_ = 0;
};

struct PairFigures {
  double relayP50, relayP99, directP50, directP99;
};

// Times one relayed and one direct request per iteration, alternating which
// goes first so neither always finds warm caches, and records the medians
// and 99th percentiles (µs) as counters. Stops at the first failure.
template <class Relay, class Direct>
PairFigures MeasurePairs(benchmark::State& state, Relay& relayOnce, Direct& directOnce, const std::string& failure) {
  std::vector<double> relay, plain;
  relay.reserve(kRequests);
  plain.reserve(kRequests);
  bool relayFirst = true;
  for (auto _ : state) {
    double r, d;
    if (relayFirst) {
      r = relayOnce();
      d = directOnce();
    } else {
      d = directOnce();
      r = relayOnce();
    }
    relayFirst = !relayFirst;
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    relay.push_back(r);
    plain.push_back(d);
    state.SetIterationTime(r / 1e6);
  }
  PairFigures f{Percentile(relay, 0.5), Percentile(relay, 0.99), Percentile(plain, 0.5), Percentile(plain, 0.99)};
  state.counters["relay_p50_us"] = f.relayP50;
  state.counters["relay_p99_us"] = f.relayP99;
  state.counters["direct_p50_us"] = f.directP50;
  state.counters["direct_p99_us"] = f.directP99;
  return f;
}

void ControllerRelay(benchmark::State& state) {
  TempDir dir;
  StandInCloud cloud;
  auto dash = std::make_unique<Child>(
      DASHBOARD_BIN,
      std::vector<std::string>{"--addr", "127.0.0.1:0", "--advertise=false", "--ble-provisioning=false", "--data",
                               dir.path() + "/data", "--simulate", "R2:left", "--cloud-url",
                               "http://127.0.0.1:" + std::to_string(cloud.Port()), "--cloud-enrollment-code",
                               "BENCH-ENROL"},
      ChildEnv(), dir.path());
  // Start-up enrols (blocking the controller's start) and then dials.
  if (std::string why = cloud.AcceptController(); !why.empty()) {
    state.SkipWithError(("stand-in cloud: " + why + "\n" + dash->Stdout()).c_str());
    return;
  }
  uint16_t port = DashboardPort(*dash);
  HTTPConn direct;
  if (port == 0 || !direct.Connect(port) || !WaitForR2(direct)) {
    state.SkipWithError(("controller did not start: " + dash->Stdout()).c_str());
    return;
  }

  uint64_t seq = 0;
  cloudprotocol::Message req;
  req.type = cloudprotocol::kTypeRequest;
  req.method = "GET";
  req.path = "/api/devices";
  req.headers = {{"Accept", {"application/json"}}};
  std::string failure;
  auto relayOnce = [&]() -> double {
    req.id = cloudprotocol::FormatRequestID(++seq);
    auto r = cloud.RoundTrip(req);
    if (!r) {
      failure = "relayed request: no response";
      return -1;
    }
    if (r->msg.status != 200) {
      failure = "relayed request: status " + std::to_string(r->msg.status) + " " + r->msg.error;
      return -1;
    }
    return Micros(r->received - r->sent);
  };
  auto directOnce = [&]() -> double {
    auto a = direct.Do(http::verb::get, "/api/devices");
    if (!a || a->status != 200) {
      failure = "direct request failed";
      return -1;
    }
    return Micros(a->received - a->sent);
  };
  for (int i = 0; i < kWarmup && failure.empty(); ++i) {
    relayOnce();
    directOnce();
  }

  const long eventsBefore = cloud.events();
  const auto [r50, r99, d50, d99] = MeasurePairs(state, relayOnce, directOnce, failure);
  state.counters["diff_p50_us"] = r50 - d50;
  state.counters["diff_p99_us"] = r99 - d99;
  state.counters["events"] = static_cast<double>(cloud.events() - eventsBefore);

  cloud.Close();
  Stop(dash);
}

// A failure while the programs are set up or torn down (a child that
// cannot be spawned) is reported as this benchmark's error, not an abort
// of the whole run.
template <void (*Body)(benchmark::State&)>
void Guarded(benchmark::State& state) {
  try {
    Body(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_ControllerRelay(benchmark::State& state) { Guarded<ControllerRelay>(state); }
BENCHMARK(BM_ControllerRelay)->Iterations(kRequests)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The real cloud.

// A signed-in user at the cloud on cloudPort and the built dashboard with a
// simulated R2 enrolled there and linked: fills token, dash, direct (its
// own API) and returns the controller's id once the cloud lists it online;
// "" after SkipWithError.
std::string LinkController(benchmark::State& state, const TempDir& dir, uint16_t cloudPort, HTTPConn& user,
                           std::string& token, std::unique_ptr<Child>& dash, HTTPConn& direct) {
  // A user session and an enrolment code, over the cloud's own API.
  auto login =
      user.Do(http::verb::post, "/api/v1/auth/login", "", json{{"username", "admin"}, {"password", kPassword}}.dump());
  if (!login || login->status != 200) {
    state.SkipWithError(
        ("login failed: " + (login ? std::to_string(login->status) + " " + login->body : "no answer")).c_str());
    return "";
  }
  token = DataText(login->body, "token");
  auto enrol = user.Do(http::verb::post, "/api/v1/device-enrollments", token);
  if (!enrol || enrol->status != 200) {
    state.SkipWithError(("enrolment code failed: " + (enrol ? enrol->body : "no answer")).c_str());
    return "";
  }
  const std::string code = DataText(enrol->body, "code");
  if (token.empty() || code.empty()) {
    state.SkipWithError(("no token or code in: " + login->body + " " + enrol->body).c_str());
    return "";
  }

  dash = std::make_unique<Child>(
      DASHBOARD_BIN,
      std::vector<std::string>{"--addr", "127.0.0.1:0", "--advertise=false", "--ble-provisioning=false", "--data",
                               dir.path() + "/data", "--simulate", "R2:left", "--cloud-url",
                               "http://127.0.0.1:" + std::to_string(cloudPort), "--cloud-enrollment-code", code},
      ChildEnv(), dir.path());
  uint16_t port = DashboardPort(*dash);
  if (port == 0 || !direct.Connect(port) || !WaitForR2(direct)) {
    state.SkipWithError(("controller did not start: " + dash->Stdout()).c_str());
    return "";
  }
  // The controller's id, once the cloud lists it online.
  std::string id;
  for (auto until = Clock::now() + kStartLimit; id.empty() && Clock::now() < until;) {
    auto list = user.Do(http::verb::get, "/api/v1/devices", token);
    if (!list) break;
    auto j = json::parse(list->body, nullptr, false);
    if (j.is_object() && j["data"].is_array() && j["data"].size() == 1 && j["data"][0].is_object() &&
        j["data"][0].value("online", false)) {
      id = j["data"][0].value("id", "");
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (id.empty()) state.SkipWithError(("controller not online at the cloud: " + dash->Stdout()).c_str());
  return id;
}

// One relayed GET /api/devices through conn; its time in µs, or -1 with
// failure set. Every answer must equal *expect when that is not empty.
double RelayOnce(HTTPConn& conn, const std::string& target, const std::string& token, const std::string* expect,
                 std::string& failure) {
  auto a = conn.Do(http::verb::get, target, token);
  if (!a || a->status != 200 || a->headers["X-Zelvix-Relay"] != "cloud") {
    failure = "relayed request failed" + (a ? ": " + std::to_string(a->status) + " " + a->body : std::string());
    return -1;
  }
  if (expect && !expect->empty() && a->body != *expect) failure = "relayed answer differs from the direct one";
  return Micros(a->received - a->sent);
}

void CloudRelay(benchmark::State& state) {
  TempDir dir;
  auto cloudProc = std::make_unique<Child>(
      CLOUD_BIN, std::vector<std::string>{"--addr", "127.0.0.1:0", "--data", dir.path() + "/cloud-data"},
      ChildEnv({"ZELVIX_CLOUD_BOOTSTRAP_USERNAME=admin", std::string("ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=") + kPassword}),
      dir.path());
  static const std::regex cloudRe(R"re("addr":"127\.0\.0\.1:([0-9]+)")re");
  uint16_t cloudPort = PortFromStdout(*cloudProc, "云服务已启动", cloudRe);
  HTTPConn user;
  if (cloudPort == 0 || !user.Connect(cloudPort)) {
    state.SkipWithError(("cloud did not start: " + cloudProc->Stdout()).c_str());
    return;
  }
  std::string token;
  std::unique_ptr<Child> dash;
  HTTPConn direct;
  const std::string id = LinkController(state, dir, cloudPort, user, token, dash, direct);
  if (id.empty()) return;

  const std::string relayTarget = "/api/v1/devices/" + id + "/relay/api/devices";
  std::string failure;
  std::string directBody;
  auto relayOnce = [&]() -> double { return RelayOnce(user, relayTarget, token, &directBody, failure); };
  auto directOnce = [&]() -> double {
    auto a = direct.Do(http::verb::get, "/api/devices");
    if (!a || a->status != 200) {
      failure = "direct request failed";
      return -1;
    }
    directBody = a->body;
    return Micros(a->received - a->sent);
  };
  for (int i = 0; i < kWarmup && failure.empty(); ++i) {
    directOnce();
    relayOnce();
  }

  const auto [r50, r99, d50, d99] = MeasurePairs(state, relayOnce, directOnce, failure);
  state.counters["ratio_p50"] = d50 > 0 ? r50 / d50 : 0;
  state.counters["ratio_p99"] = d99 > 0 ? r99 / d99 : 0;

  Stop(dash);
  Stop(cloudProc);
}
void BM_CloudRelay(benchmark::State& state) { Guarded<CloudRelay>(state); }
BENCHMARK(BM_CloudRelay)->Iterations(kRequests)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The stop through a busy cloud: 16 users' slow relayed requests (device
// refreshes, about 150 ms each at the controller) wait for the controller,
// and meanwhile POST /api/stop goes through the cloud and straight to the
// controller, one right after the other (alternately first). Each
// iteration starts the 16 anew, waits until they are in flight, times both
// stops, releases the stop and waits for the 16 to end. Counters: the
// median and worst of both stops (ms), the ratio of the medians beside its
// goal (at most 2), the direct stop on the idle controller, one slow
// request alone, and when the last of the 16 ended.
constexpr int kStopIterations = 10;
constexpr int kSlowInFlight = 16;

void StopThroughBusyCloud(benchmark::State& state) {
  TempDir dir;
  auto cloudProc = std::make_unique<Child>(
      CLOUD_BIN, std::vector<std::string>{"--addr", "127.0.0.1:0", "--data", dir.path() + "/cloud-data"},
      ChildEnv({"ZELVIX_CLOUD_BOOTSTRAP_USERNAME=admin", std::string("ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=") + kPassword}),
      dir.path());
  static const std::regex cloudRe(R"re("addr":"127\.0\.0\.1:([0-9]+)")re");
  uint16_t cloudPort = PortFromStdout(*cloudProc, "云服务已启动", cloudRe);
  HTTPConn user;
  if (cloudPort == 0 || !user.Connect(cloudPort)) {
    state.SkipWithError(("cloud did not start: " + cloudProc->Stdout()).c_str());
    return;
  }
  std::string token;
  std::unique_ptr<Child> dash;
  HTTPConn direct;
  const std::string id = LinkController(state, dir, cloudPort, user, token, dash, direct);
  if (id.empty()) return;
  const std::string relayBase = "/api/v1/devices/" + id + "/relay";

  // How long one slow request takes alone, for the report.
  std::vector<double> slowAlone;
  for (int i = 0; i < 5; ++i) {
    auto a = user.Do(http::verb::post, relayBase + "/api/devices/refresh", token, "{}");
    if (!a || a->status != 200) {
      state.SkipWithError(("relayed refresh failed: " + (a ? std::to_string(a->status) + " " + a->body : "")).c_str());
      return;
    }
    slowAlone.push_back(Micros(a->received - a->sent) / 1000);
  }

  // The direct stop on an idle controller, for the report.
  std::vector<double> idleStop;
  for (int i = 0; i < 5; ++i) {
    auto d = direct.Do(http::verb::post, "/api/stop", "", "{}");
    auto release = direct.Do(http::verb::delete_, "/api/stop");
    if (!d || d->status != 200 || !release || release->status != 200) return state.SkipWithError("idle stop failed");
    idleStop.push_back(Micros(d->received - d->sent) / 1000);
  }
  bool relayFirst = true;

  std::vector<HTTPConn> slowConns(kSlowInFlight);
  for (auto& c : slowConns) {
    if (!c.Connect(cloudPort)) return state.SkipWithError("cannot connect to the cloud");
  }
  std::vector<double> relayed, plain, lastSlow;
  std::string failure;
  for (auto _ : state) {
    std::atomic<int> started{0};
    std::vector<std::thread> slow;
    std::vector<double> slowTimes(kSlowInFlight, 0);
    for (int i = 0; i < kSlowInFlight; ++i) {
      slow.emplace_back([&, i] {
        ++started;
        auto a = slowConns[i].Do(http::verb::post, relayBase + "/api/devices/refresh", token, "{}");
        slowTimes[i] = a ? Micros(a->received - a->sent) / 1000 : -1;
      });
    }
    while (started < kSlowInFlight) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);  // all sent and waiting at the cloud
    // Alternately first: the later one may find the stop latched already.
    std::optional<HTTPConn::Answer> r, d;
    if (relayFirst) {
      r = user.Do(http::verb::post, relayBase + "/api/stop", token, "{}");
      d = direct.Do(http::verb::post, "/api/stop", "", "{}");
    } else {
      d = direct.Do(http::verb::post, "/api/stop", "", "{}");
      r = user.Do(http::verb::post, relayBase + "/api/stop", token, "{}");
    }
    relayFirst = !relayFirst;
    if (!r || r->status != 200 || !d || d->status != 200) {
      failure = "stop failed: relayed " + (r ? std::to_string(r->status) + " " + r->body : std::string("-")) +
                ", direct " + (d ? std::to_string(d->status) : std::string("-"));
    } else {
      relayed.push_back(Micros(r->received - r->sent) / 1000);
      plain.push_back(Micros(d->received - d->sent) / 1000);
      state.SetIterationTime(relayed.back() / 1000);
    }
    auto release = direct.Do(http::verb::delete_, "/api/stop");
    for (auto& t : slow) t.join();
    lastSlow.push_back(*std::max_element(slowTimes.begin(), slowTimes.end()));
    if (!failure.empty() || !release || release->status != 200) {
      state.SkipWithError(failure.empty() ? "releasing the stop failed" : failure.c_str());
      break;
    }
  }
  const double r50 = Percentile(relayed, 0.5), d50 = Percentile(plain, 0.5);
  state.counters["stop_relay_p50_ms"] = r50;
  state.counters["stop_relay_max_ms"] = Percentile(relayed, 1.0);
  state.counters["stop_direct_p50_ms"] = d50;
  state.counters["stop_direct_max_ms"] = Percentile(plain, 1.0);
  state.counters["ratio_p50"] = d50 > 0 ? r50 / d50 : 0;
  state.counters["goal_ratio_max"] = 2.0;
  state.counters["slow_alone_p50_ms"] = Percentile(slowAlone, 0.5);
  state.counters["stop_direct_idle_p50_ms"] = Percentile(idleStop, 0.5);
  state.counters["slow_last_p50_ms"] = Percentile(lastSlow, 0.5);

  Stop(dash);
  Stop(cloudProc);
}
void BM_StopThroughBusyCloud(benchmark::State& state) { Guarded<StopThroughBusyCloud>(state); }
BENCHMARK(BM_StopThroughBusyCloud)->Iterations(kStopIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two cloud nodes sharing a throw-away PostgreSQL and a nats-server, the
// controller linked to node A: a request through node B (relayed on to A
// over NATS) against the same request through node A.
void CloudRelayTwoNodes(benchmark::State& state) {
  TempDir dir;
  cloudtest::PgServer pg;
  cloudtest::NatsServer nats;
  if (auto err = pg.Start(); !err.ok()) return state.SkipWithError(err.Text().c_str());
  auto db = pg.CreateDatabase("relay");
  if (!db.ok()) return state.SkipWithError(db.error().Text().c_str());
  if (auto err = nats.Start(); !err.ok()) return state.SkipWithError(err.Text().c_str());
  static const std::regex cloudRe(R"re("addr":"127\.0\.0\.1:([0-9]+)")re");
  std::unique_ptr<Child> nodes[2];
  uint16_t ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    nodes[i] = std::make_unique<Child>(
        CLOUD_BIN,
        std::vector<std::string>{"--addr", "127.0.0.1:0", "--data", dir.path() + "/node" + std::to_string(i),
                                 "--database", *db, "--nats", nats.URL()},
        ChildEnv(
            {"ZELVIX_CLOUD_BOOTSTRAP_USERNAME=admin", std::string("ZELVIX_CLOUD_BOOTSTRAP_PASSWORD=") + kPassword}),
        dir.path());
    ports[i] = PortFromStdout(*nodes[i], "云服务已启动", cloudRe);
    if (ports[i] == 0) return state.SkipWithError(("cloud node did not start: " + nodes[i]->Stdout()).c_str());
  }
  HTTPConn viaA, viaB;
  if (!viaA.Connect(ports[0]) || !viaB.Connect(ports[1])) return state.SkipWithError("cannot connect to the nodes");
  std::string token;
  std::unique_ptr<Child> dash;
  HTTPConn direct;
  const std::string id = LinkController(state, dir, ports[0], viaA, token, dash, direct);
  if (id.empty()) return;

  const std::string relayTarget = "/api/v1/devices/" + id + "/relay/api/devices";
  std::string failure;
  auto twoNodes = [&]() -> double { return RelayOnce(viaB, relayTarget, token, nullptr, failure); };
  auto oneNode = [&]() -> double { return RelayOnce(viaA, relayTarget, token, nullptr, failure); };
  for (int i = 0; i < kWarmup && failure.empty(); ++i) {
    oneNode();
    twoNodes();
  }
  const auto [t50, t99, o50, o99] = MeasurePairs(state, twoNodes, oneNode, failure);
  state.counters["ratio_p50"] = o50 > 0 ? t50 / o50 : 0;
  state.counters["ratio_p99"] = o99 > 0 ? t99 / o99 : 0;

  Stop(dash);
  Stop(nodes[1]);
  Stop(nodes[0]);
}
void BM_CloudRelayTwoNodes(benchmark::State& state) { Guarded<CloudRelayTwoNodes>(state); }
BENCHMARK(BM_CloudRelayTwoNodes)->Iterations(kRequests)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

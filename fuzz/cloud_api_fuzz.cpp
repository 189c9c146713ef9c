// The cloud's HTTP API over a real store (SQLite in a temporary directory),
// driven in process through the server's handler. An input is one request
// in text form:
//
//   METHOD TARGET
//   Header: value          (any number; "@peer: ip:port" sets the peer)
//
//   body
//
// where "$A" and "$O" stand for the sessions of an administrator and an
// operator, "$D" and "$S" for an enrolled controller's id and secret, and
// "$E", "$I", "$H" for a fresh enrolment, invitation and share code. No
// request may throw out of the handler or fail with 500 (only the WebSocket
// routes, which cannot upgrade without a socket, may); every envelope is
// JSON whose code matches its status, every answer and log line is UTF-8
// and every log line is one JSON object.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "cloud/broker.h"
#include "cloud/jsonlog.h"
#include "cloud/server.h"
#include "cloud/store.h"
#include "httpserver/server.h"

namespace {

constexpr const char* kPassword = "correct horse battery";

struct World {
  std::string dir;
  cloud::StorePtr store;
  std::shared_ptr<cloud::Broker> broker;
  std::unique_ptr<cloud::Server> server;
  httpserver::Handler handler;
  cloud::Account admin, op;
  std::string adminToken, opToken, deviceID = "ctrl-fuzz-0001", deviceSecret;
};

void check(bool ok) {
  if (!ok) abort();
}

void logLine(std::string_view line) {
  check(base::ValidUTF8(line));
  check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  check(nlohmann::json::parse(line, nullptr, false).is_object());
}

World& world() {
  static World* w = [] {
    auto* w = new World;
    // TMPDIR=/dev/shm keeps the store's flushes off the disk on long runs.
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvix-cloud-fuzz-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr);
    w->dir = tmpl;
    // The directory goes with the process, however it ends.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(world().dir, ec);
    });
    cloud::StoreOptions opts;
    opts.hashSlots = 1;
    // A fixed clock: codes never expire while fuzzing, and a blocked
    // sign-in source stays blocked, which keeps password hashing rare.
    opts.now = [] { return cloud::Time(std::chrono::seconds(1'800'000'000)); };
    auto store = cloud::OpenStore(w->dir + "/cloud.db", opts);
    check(store.ok());
    w->store = *store;
    check(w->store->EnsureBootstrapAdmin("admin", "Admin", kPassword).ok());
    auto s = w->store->Login("admin", kPassword);
    check(s.ok());
    w->admin = s->account;
    w->adminToken = s->token;
    auto invite = w->store->CreateAccountInvite(std::chrono::hours(24), w->admin);
    check(invite.ok());
    auto reg = w->store->Register("operator", "Operator", kPassword, invite->code);
    check(reg.ok());
    w->op = reg->account;
    w->opToken = reg->token;
    auto code = w->store->CreateDeviceEnrollment(w->admin);
    check(code.ok());
    auto cred = w->store->EnrollDevice(code->code, w->deviceID, "Bench Hand", "linux", "amd64", "v26.9.3");
    check(cred.ok());
    w->deviceSecret = cred->secret;
    auto log = cloud::NewJSONLogger(base::Level::kDebug, logLine);
    w->broker = cloud::Broker::New(log);
    w->server = std::make_unique<cloud::Server>(cloud::ServerConfig{
        w->store, w->broker, log, "https://app.example,http://localhost",
        [] { return cloud::Time(std::chrono::seconds(1'800'000'000)); }, std::chrono::milliseconds(20), std::nullopt});
    w->handler = w->server->Handler();
    return w;
  }();
  return *w;
}

// Replaces the placeholders; fresh codes are made only when asked for.
std::string expand(std::string_view in) {
  World& w = world();
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '$' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    switch (in[++i]) {
      case 'A':
        out += w.adminToken;
        break;
      case 'O':
        out += w.opToken;
        break;
      case 'D':
        out += w.deviceID;
        break;
      case 'S':
        out += w.deviceSecret;
        break;
      case 'E':
        out += w.store->CreateDeviceEnrollment(w.admin)->code;
        break;
      case 'I':
        out += w.store->CreateAccountInvite(std::chrono::hours(1), w.admin)->code;
        break;
      case 'H':
        out += w.store->CreateDeviceShare(w.deviceID, w.admin)->code;
        break;
      default:
        out += '$';
        out += in[i];
    }
  }
  return out;
}

bool webSocketRoute(std::string_view path) {
  return path == "/api/v1/device/connect" ||
         (path.rfind("/api/v1/devices/", 0) == 0 && path.size() > 7 && path.substr(path.size() - 7) == "/events");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nextLine = [&](std::string_view& rest) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view rest = in;
  std::string_view first = nextLine(rest);
  size_t sp = first.find(' ');
  if (sp == std::string_view::npos || sp == 0) return 0;

  httpserver::Request r;
  r.method = std::string(first.substr(0, sp));
  r.target = expand(first.substr(sp + 1));
  // The server refuses a request-target it cannot parse before any handler.
  if (!httpserver::ParseTarget(r)) return 0;
  r.remoteAddr = "203.0.113.7:40000";
  for (;;) {
    if (rest.empty()) break;
    std::string_view line = nextLine(rest);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name(line.substr(0, colon));
    std::string value = expand(base::TrimSpace(line.substr(colon + 1)));
    if (name == "@peer") {
      r.remoteAddr = value;
    } else {
      r.headers.Add(name, value);
    }
  }
  r.body = expand(rest);
  r.host = r.headers.Get("Host");
  r.ctx = base::Context::Background();

  httpserver::ResponseRecorder rec;
  try {
    w.handler(rec, r);
  } catch (...) {
    abort();  // the real server would answer 500 and log a crash
  }
  if (r.Hijacked()) abort();
  const auto resp = rec.Finish(r.method);
  check(resp.status >= 100 && resp.status <= 599);
  if (resp.status == 500) check(webSocketRoute(r.path));
  check(base::ValidUTF8(resp.body));
  if (resp.headers.Get("Content-Type").rfind("application/json", 0) == 0 && r.method != "HEAD") {
    auto env = nlohmann::json::parse(resp.body, nullptr, false);
    check(env.is_object() && env.contains("code") && env["code"].is_number_integer());
    check((env["code"] == 0) == (resp.status == 200));
    if (env.contains("message")) check(env["message"].is_string());
  }
  return 0;
}

// Feeds arbitrary bytes as a request body through the API's decoder into a
// request record, and as a raw request-target through the target parser.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/respond.h"
#include "httpserver/server.h"

namespace {

struct inner {
  double lo = 0;
  std::optional<bool> on;
  static const api::Fields<inner>& JSONFields() {
    static const api::Fields<inner> f("inner", {api::Field("lo", &inner::lo), api::Field("on", &inner::on)});
    return f;
  }
};

struct fuzzRequest {
  std::vector<double> values;
  std::string mode;
  int count = 0;
  uint8_t node = 0;
  std::optional<inner> nested;
  std::map<std::string, std::vector<int>> groups;
  api::json raw;
  static const api::Fields<fuzzRequest>& JSONFields() {
    static const api::Fields<fuzzRequest> f(
        "fuzzRequest", {api::Field("values", &fuzzRequest::values), api::Field("mode", &fuzzRequest::mode),
                        api::Field("count", &fuzzRequest::count), api::Field("node", &fuzzRequest::node),
                        api::Field("nested", &fuzzRequest::nested), api::Field("groups", &fuzzRequest::groups),
                        api::Field("raw", &fuzzRequest::raw)});
    return f;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httpserver::Request r;
  r.method = "POST";
  r.target = "/api/x";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  fuzzRequest req;
  bool ok = false;
  auto resp = httpserver::ServeInMemory(
      [&](httpserver::ResponseWriter& w, httpserver::Request& in) { ok = api::decode(w, in, req); }, r);
  // A failure always answers 400 with a JSON envelope; success writes nothing.
  if (ok != resp.body.empty()) __builtin_trap();
  if (!ok) {
    if (resp.status != 400) __builtin_trap();
    auto env = api::json::parse(resp.body, nullptr, false);
    if (env.is_discarded() || env["code"] != 1) __builtin_trap();
  }

  httpserver::Request t;
  t.target.assign(reinterpret_cast<const char*>(data), size);
  if (httpserver::ParseTarget(t)) {
    std::string again;
    if (!httpserver::PathUnescape(t.rawPath, again) || again != t.path) __builtin_trap();
    (void)t.QueryValue("a");
  }
  return 0;
}

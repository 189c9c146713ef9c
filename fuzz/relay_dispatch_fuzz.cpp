// Relay messages through the controller's dispatch: the input is the text
// of one message from the cloud, decoded as the link decodes it and, when
// it is a request, served by the controller's real API handler (no devices
// attached) into the relay's recorder. The answer must be a response to
// that id whose JSON decodes again, with either an error or a status
// between 100 and 599.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/hub.h"
#include "api/server.h"
#include "base/context.h"
#include "cloudclient/client.h"
#include "cloudprotocol/protocol.h"
#include "config/descriptors.h"
#include "motion/motion.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct World {
  api::ServerPtr api;
  httpserver::Handler handler;
  World() {
    auto reg = config::LoadRegistry();
    check(reg.ok());
    auto log = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
    api = api::NewServer({.registry = *reg,
                          .events = api::hub::New(log),
                          .motion = motion::Arbiter::New(nullptr, log),
                          .log = log,
                          .allowedOrigins = {"https://app.example"},
                          .version = "v"});
    handler = api->Handler();
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto msg = cloudprotocol::Decode(text);
  if (!msg.ok() || msg->type != cloudprotocol::kTypeRequest || msg->id.empty()) return 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  std::string answer = cloudclient::DispatchRelayed(w.handler, ctx, text);
  cancel();
  auto resp = cloudprotocol::Decode(answer);
  check(resp.ok());
  check(resp->type == cloudprotocol::kTypeResponse);
  check(resp->id == msg->id);
  check(resp->error.empty() ? (resp->status >= 100 && resp->status <= 599) : resp->status == 0);
  // Whatever crossed, the link may carry it back.
  check(answer.size() <= cloudprotocol::kMaxMessageBytes);
  return 0;
}

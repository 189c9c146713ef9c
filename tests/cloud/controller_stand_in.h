// A test's side of a controller's relay connection: read the next relayed
// request, send an answer; and a relay through a broker on its own thread.
// Shared by the broker and cluster tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "api/ws_client.h"
#include "cloud/broker.h"
#include "cloudprotocol/protocol.h"
#include "testutil/status.h"

namespace cloudtest {

// The next request at the controller; an empty message when none came.
inline cloudprotocol::Message NextRequest(testws::Client& c,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto text = c.Read(limit);
  if (!text) return {};
  auto m = cloudprotocol::Decode(*text);
  EXPECT_OK(m);
  return m.ok() ? *m : cloudprotocol::Message{};
}

// Answers request id with status (a JSON content type when status is set),
// body and, for an answer without HTTP status, error.
inline void Answer(testws::Client& c, const std::string& id, int status, std::string body = "",
                   std::string error = "") {
  cloudprotocol::Message r;
  r.type = "response";
  r.id = id;
  r.status = status;
  r.body = std::move(body);
  r.error = std::move(error);
  if (status) r.headers["Content-Type"] = {"application/json"};
  ASSERT_TRUE(c.Write(*cloudprotocol::Encode(r)));
}

// A GET of path relayed through broker to controller id on another thread,
// within limit.
inline std::future<base::Result<cloud::RelayAnswer>> RelayAsync(
    std::shared_ptr<cloud::Broker> broker, const std::string& id, std::string path,
    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return std::async(std::launch::async, [broker, id, path, limit] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    cloudprotocol::Message m;
    m.method = "GET";
    m.path = path;
    auto r = broker->Relay(ctx, id, m);
    cancel();
    return r;
  });
}

}  // namespace cloudtest

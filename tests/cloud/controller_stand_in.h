// A test's side of a controller's relay connection: read the next relayed
// request, send an answer. Shared by the broker and cluster tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/ws_client.h"
#include "cloudprotocol/protocol.h"

namespace cloudtest {

// The next request at the controller; an empty message when none came.
inline cloudprotocol::Message NextRequest(testws::Client& c,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto text = c.Read(limit);
  if (!text) return {};
  auto m = cloudprotocol::Decode(*text);
  EXPECT_TRUE(m.ok());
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

}  // namespace cloudtest

// The relay record's JSON form, the path rule both ends apply and the
// request id format.
#include "cloudprotocol/protocol.h"
#include "cloudprotocol/device_id.h"
#include "testutil/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using cloudprotocol::Decode;
using cloudprotocol::Encode;
using cloudprotocol::Message;
using ::testing::HasSubstr;
using ::testing::Not;

std::string MustEncode(const Message& m) {
  auto r = Encode(m);
  EXPECT_OK(r);
  return r.ok() ? *r : std::string();
}

Message MustDecode(std::string_view text) {
  auto r = Decode(text);
  EXPECT_OK(r) << text;
  return r.ok() ? *r : Message{};
}

TEST(MessageJSON, RequestWithEveryMemberInOrder) {
  Message m;
  m.type = "request";
  m.id = "1z";
  m.method = "POST";
  m.path = "/api/devices/can0/joints?x=1";
  m.headers = {{"Content-Type", {"application/json"}}, {"Accept", {"a", "b"}}};
  m.body = "hi!";
  EXPECT_EQ(MustEncode(m), R"({"type":"request","id":"1z","method":"POST","path":"/api/devices/can0/joints?x=1",)"
                           R"("headers":{"Accept":["a","b"],"Content-Type":["application/json"]},"body":"aGkh"})");
}

TEST(MessageJSON, EmptyMembersAreOmittedAndUnsetHeadersAreNull) {
  Message resp;
  resp.type = "response";
  resp.id = "7";
  resp.status = 204;
  resp.headers = {{"Content-Type", {}}, {"Content-Language", {"zh-CN"}}};
  EXPECT_EQ(
      MustEncode(resp),
      R"({"type":"response","id":"7","headers":{"Content-Language":["zh-CN"],"Content-Type":null},"status":204})");

  Message failed;
  failed.type = "response";
  failed.id = "8";
  failed.error = "云端请求路径未获允许";
  EXPECT_EQ(MustEncode(failed), R"({"type":"response","id":"8","error":"云端请求路径未获允许"})");

  // A request with an empty body carries no body key, and reads back empty.
  Message get;
  get.type = "request";
  get.id = "9";
  get.method = "GET";
  get.path = "/api/devices";
  std::string text = MustEncode(get);
  EXPECT_THAT(text, Not(HasSubstr("body")));
  EXPECT_EQ(MustDecode(text), get);
}

TEST(MessageJSON, RoundTripsBinaryBodiesAndText) {
  std::string every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  for (size_t len : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    SCOPED_TRACE(len);
    Message m;
    m.type = "response";
    m.id = "abc";
    m.status = 200;
    m.body = every.substr(0, len);
    m.headers = {{"Content-Type", {"application/octet-stream"}}, {"Content-Language", {}}};
    EXPECT_EQ(MustDecode(MustEncode(m)), m);
  }
  Message quoted;
  quoted.type = "request";
  quoted.id = "1";
  quoted.path = "/api/gestures/\"握拳\"\\\n";
  EXPECT_EQ(MustDecode(MustEncode(quoted)), quoted);
}

TEST(MessageJSON, EventBytesAreCarriedVerbatim) {
  // Spacing, number spelling, escapes and key order of the event survive
  // decoding and encoding untouched.
  const std::string event = R"({ "type" : "canlog", "data" : {"z":1.50,"a":[1e3, -0.0],"s":"\u00e9\"}","n":null} })";
  const std::string text = R"({"type":"event","event":)" + event + "}";
  Message m = MustDecode(text);
  EXPECT_EQ(m.type, "event");
  EXPECT_EQ(m.event, event);
  EXPECT_EQ(MustEncode(m), text);

  // A large list of entries, byte for byte.
  std::string big = R"({"type":"canlog","data":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i) big += ",";
    big += R"({"time":"2026-12-16T12:00:00.000001Z","iface":"can0","dir":"tx","id":)" + std::to_string(i) +
           R"(,"data":"AQIDBA=="})";
  }
  big += "]}";
  Message ev;
  ev.type = "event";
  ev.event = big;
  Message back = MustDecode(MustEncode(ev));
  EXPECT_EQ(back.event, big);
}

TEST(MessageJSON, EncodeRefusesAnEventThatIsNotJSON) {
  Message m;
  m.type = "event";
  m.event = R"({"type":"canlog")";
  EXPECT_FALSE(Encode(m).ok());
}

TEST(MessageJSON, DecodeReadsKeysLikeTheCloudWritesThem) {
  // Any letter case, unknown keys skipped, null members left empty, the last
  // duplicate wins, escaped key names.
  Message m = MustDecode(R"( {"TYPE":"request","Id":"5","unknown":{"x":[1,2]},"method":null,"pa\u0074h":"/api/models",)"
                         R"("status":0,"id":"6","headers":{"Accept":null,"X":["a",null]}} )");
  EXPECT_EQ(m.type, "request");
  EXPECT_EQ(m.id, "6");
  EXPECT_EQ(m.method, "");
  EXPECT_EQ(m.path, "/api/models");
  EXPECT_EQ(m.headers, (cloudprotocol::Headers{{"Accept", {}}, {"X", {"a", ""}}}));
  EXPECT_EQ(MustDecode("null"), Message{});
  EXPECT_EQ(MustDecode("{}"), Message{});
}

TEST(MessageJSON, DecodeFailures) {
  const char* cases[] = {
      "",                               // not JSON
      "{\"type\":\"request\"",          // cut short
      "[1,2]",                          // not an object
      "\"request\"",                    // not an object
      R"({"type":5})",                  // wrong kind
      R"({"id":["1"]})",                // wrong kind
      R"({"status":200.5})",            // not an integer
      R"({"status":"200"})",            // not a number
      R"({"status":99999999999})",      // out of range
      R"({"body":"aGk"})",              // padding missing
      R"({"body":"a!k="})",             // not base64
      R"({"body":5})",                  // wrong kind
      R"({"headers":"Accept"})",        // wrong kind
      R"({"headers":{"Accept":"x"}})",  // values not a list
      R"({"headers":{"Accept":[1]}})",  // values not texts
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Decode(text).ok());
  }
}

TEST(RelayPath, OnlyTheRelayedTreesAndTheStopCross) {
  const std::pair<std::string, bool> table[] = {
      {"/api/models", true},
      {"/api/models/R2", true},
      {"/api/devices", true},
      {"/api/devices?refresh=1&x=%20", true},
      {"/api/devices/can0/joints", true},
      {"/api/gestures", true},
      {"/api/gestures/%E6%8F%A1%E6%8B%B3", true},
      {"/api/dances/d1/play", true},
      {"/api/stop", true},
      {"/api/stop?x=1", true},
      // The stop is one route, not a tree.
      {"/api/stop/now", false},
      {"/api/stopx", false},
      // The prefix without its slash.
      {"/api/devicesx", false},
      {"/api/modelsR2", false},
      {"/api/controller/pair", false},
      {"/api/controller/info", false},
      {"/api/controller/pairing-code", false},
      {"/ws", false},
      {"/", false},
      {"/api", false},
      {"/api/", false},
      {"/API/devices", false},
      {"", false},
      {"api/devices", false},
      {"//api/devices", false},
      {"http://localhost/api/devices", false},
      {"/api/devices/%zz", false},
      {"/api/devices/%4", false},
      {"/api/devices/a b", false},
      {"/api/devices/a\tb", false},
      {std::string("/api/devices/a\0b", 16), false},
      {"/api/devices/../controller/pair", false},
      {"/api/devices/%2e%2e/controller/pair", false},
      {"/api/devices/./x", false},
      {"/api/devices/..", false},
  };
  for (const auto& [path, allowed] : table) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cloudprotocol::RelayPathAllowed(path), allowed);
  }
}

// The requests that take the stop's own lane at both ends: exactly the
// routes that stop motion (and the read of the stop's state), however the
// path is escaped; nothing else rides with them.
TEST(StopRequest, OnlyTheStopRoutes) {
  struct Case {
    std::string method, target;
    bool stop;
  };
  const Case cases[] = {
      {"POST", "/api/stop", true},
      {"GET", "/api/stop", true},
      {"POST", "/api/stop?reason=x", true},
      {"POST", "/api/%73top", true},
      {"POST", "/api/dances/stop", true},
      {"POST", "/api/devices/can0/gestures/stop", true},
      {"POST", "/api/devices/minicanfd0/gestures/%73top", true},
      {"DELETE", "/api/stop", false},
      {"PUT", "/api/stop", false},
      {"post", "/api/stop", false},
      {"GET", "/api/dances/stop", false},
      {"GET", "/api/devices/can0/gestures/stop", false},
      {"POST", "/api/stop/", false},
      {"POST", "/api/stop/x", false},
      {"POST", "//api/stop", false},
      {"POST", "/api/devices//gestures/stop", false},
      {"POST", "/api/devices/a%2Fb/gestures/stop", false},
      {"POST", "/api/devices/can0/gestures/play", false},
      {"POST", "/api/dances/d1/play", false},
      {"POST", "/api/devices", false},
      {"POST", "/api/st%6", false},
      {"POST", "api/stop", false},
      {"POST", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(cloudprotocol::IsStopRequest(c.method, c.target), c.stop);
  }
}

TEST(RequestID, BaseThirtySixLowerCase) {
  const std::pair<uint64_t, std::string> table[] = {
      {0, "0"},     {1, "1"},      {9, "9"},
      {10, "a"},    {35, "z"},     {36, "10"},
      {1295, "zz"}, {1296, "100"}, {UINT64_MAX, "3w5e11264sgsf"},
  };
  for (const auto& [n, text] : table) EXPECT_EQ(cloudprotocol::FormatRequestID(n), text);
}

TEST(RequestID, SequenceStartsAtOneAndNeverRepeats) {
  cloudprotocol::RequestIDSequence seq;
  EXPECT_EQ(seq.Next(), "1");
  for (int i = 2; i < 36; ++i) seq.Next();
  EXPECT_EQ(seq.Next(), "10");

  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& list : got) {
    threads.emplace_back([&seq, &list] {
      for (int i = 0; i < 1000; ++i) list.push_back(seq.Next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> unique;
  for (const auto& list : got) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), 4000u);
}

TEST(KeyDerivedID, IsTheHashOfTheKeyInBase32) {
  // Worked out independently with Python's hashlib and base64.b32encode.
  std::string zeroToThirtyOne;
  for (int i = 0; i < 32; ++i) zeroToThirtyOne.push_back(static_cast<char>(i));
  EXPECT_EQ(cloudprotocol::KeyDerivedID(zeroToThirtyOne), "k1-73qw5jn3ntitoctyd5st72wnsu");
  EXPECT_EQ(cloudprotocol::KeyDerivedID(std::string(32, '\xff')), "k1-bcmgfljteiiurwhwoowxxvo64u");
  EXPECT_EQ(cloudprotocol::KeyDerivedID(std::string(31, 'x')), "");
  EXPECT_EQ(cloudprotocol::KeyDerivedID(""), "");
}

TEST(KeyDerivedID, TheFormIsToldApartFromOlderIds) {
  const std::pair<const char*, bool> cases[] = {
      {"k1-73qw5jn3ntitoctyd5st72wnsu", true},
      {"k1-aaaaaaaaaaaaaaaaaaaaaaaaaa", true},
      {"k1-73qw5jn3ntitoctyd5st72wns", false},    // one short
      {"k1-73qw5jn3ntitoctyd5st72wnsuu", false},  // one long
      {"k1-73QW5JN3NTITOCTYD5ST72WNSU", false},   // upper case
      {"k1-73qw5jn3ntitoctyd5st72wn1u", false},   // not base32
      {"k2-73qw5jn3ntitoctyd5st72wnsu", false},
      {"k1-AbCdEfGh12345", false},  // a random id of the older form
      {"AbCdEfGh12345678", false},
      {"ctrl-0001", false},
      {"", false},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cloudprotocol::IsKeyDerivedID(id), want);
  }
}

}  // namespace

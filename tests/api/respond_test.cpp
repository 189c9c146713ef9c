#include "api/respond.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/server.h"
#include "base/format.h"
#include "driver/errors.h"
#include "httpserver/http_client.h"
#include "testutil/status.h"

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

struct limits {
  double lo = 0;
  double hi = 0;
  static const api::Fields<limits>& JSONFields() {
    static const api::Fields<limits> f("limits", {api::Field("lo", &limits::lo), api::Field("hi", &limits::hi)});
    return f;
  }
};

struct speedRequest {
  std::vector<double> values;
  std::string mode;
  int count = 0;
  uint8_t node = 0;
  bool fast = false;
  std::optional<std::string> label;
  std::optional<limits> range;
  std::map<std::string, int> extra;
  static const api::Fields<speedRequest>& JSONFields() {
    static const api::Fields<speedRequest> f(
        "speedRequest", {api::Field("values", &speedRequest::values), api::Field("mode", &speedRequest::mode),
                         api::Field("count", &speedRequest::count), api::Field("node", &speedRequest::node),
                         api::Field("fast", &speedRequest::fast), api::Field("label", &speedRequest::label),
                         api::Field("range", &speedRequest::range), api::Field("extra", &speedRequest::extra)});
    return f;
  }
};

httpserver::BufferedResponse Decode(std::string body, speedRequest& out, bool& ok) {
  Request r;
  r.method = "POST";
  r.target = "/";
  r.body = std::move(body);
  return httpserver::ServeInMemory([&](ResponseWriter& w, Request& req) { ok = api::decode(w, req, out); }, r);
}

TEST(DecodeTest, Failures) {
  struct Case {
    std::string name, body, wantMessage;
  };
  std::string big = "{\"values\":[" + std::string(api::kMaxBodyBytes, '1') + "]}";
  const Case cases[] = {
      {"empty body", "", "EOF"},
      {"only blanks", " \n\t ", "EOF"},
      {"unknown key", R"({"values":[1],"x":1})", R"(json: unknown field "x")"},
      {"unknown nested key", R"({"range":{"lo":1,"mid":2}})", R"(json: unknown field "mid")"},
      {"cut off", R"({"values":[1,)", "unexpected EOF"},
      {"bad start", "hello", "invalid character 'h' looking for beginning of value"},
      {"bad literal", "[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"bad key", "{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"missing colon", R"({"mode" 1})", "invalid character '1' after object key"},
      {"bad separator", R"({"mode":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {"wrong kind", R"({"values":"x"})",
       "json: cannot unmarshal string into Go struct field speedRequest.values of type array"},
      {"wrong element kind", R"({"values":[true]})",
       "json: cannot unmarshal bool into Go struct field speedRequest.values of type float64"},
      {"fraction into int", R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field speedRequest.count of type int"},
      {"byte overflow", R"({"node":256})",
       "json: cannot unmarshal number 256 into Go struct field speedRequest.node of type uint"},
      {"negative unsigned", R"({"node":-1})",
       "json: cannot unmarshal number -1 into Go struct field speedRequest.node of type uint"},
      {"top-level array", "[1]", "json: cannot unmarshal array into Go value of type speedRequest"},
      {"a second value", R"({"values":[1]}{"values":[2]})", "invalid character '{' after top-level value"},
      {"a word after the value", "{\"values\":[1]} x", "invalid character 'x' after top-level value"},
      {"a number after the value", "{} 1", "invalid character '1' after top-level value"},
      {"a stray bracket", "{}]", "invalid character ']' after top-level value"},
      {"a cut-off text after the value", "{} \"ab", "invalid character '\"' after top-level value"},
      {"a letter right after a number", "1x", "invalid character 'x' after top-level value"},
      {"after a text with escapes", R"("a\"}]" ])", "invalid character ']' after top-level value"},
      {"after nested values", R"({"a":[{"b":"]}"}]} ,)", "invalid character ',' after top-level value"},
      {"over the limit", big, "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    speedRequest req;
    bool ok = true;
    auto resp = Decode(c.body, req, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(resp.status, c.name == std::string("over the limit") ? 413 : 400);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
    api::json want = {{"code", 1}, {"message", "请求体无效: " + c.wantMessage}};
    EXPECT_EQ(resp.body, api::jsonText(want) + "\n");
  }
}

TEST(DecodeTest, AcceptedBodies) {
  speedRequest req;
  req.mode = "keep";
  bool ok = false;
  auto resp = Decode(R"( {"VALUES":[0.5,1],"Count":3,"node":255,"fast":true,"label":"x","mode":null,
      "range":{"lo":0.1,"HI":0.9},"extra":{"a":1}}  )",
                     req, ok);
  ASSERT_TRUE(ok) << resp.body;
  EXPECT_EQ(resp.body, "") << "decode writes nothing on success";
  EXPECT_EQ(req.values, (std::vector<double>{0.5, 1}));
  EXPECT_EQ(req.count, 3);
  EXPECT_EQ(req.node, 255);
  EXPECT_TRUE(req.fast);
  EXPECT_EQ(req.label, "x");
  EXPECT_EQ(req.mode, "keep") << "null leaves a member alone";
  ASSERT_TRUE(req.range.has_value());
  EXPECT_DOUBLE_EQ(req.range->hi, 0.9);
  EXPECT_EQ(req.extra.at("a"), 1);

  // A value that ends inside the limit is accepted even when more white
  // space follows.
  speedRequest second;
  std::string body = R"({"count":7})" + std::string(api::kMaxBodyBytes, ' ');
  Decode(body, second, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(second.count, 7);
}

TEST(DecodeTest, ExactKeyBeatsCaseFold) {
  struct twoKeys {
    int lower = 0;
    int upper = 0;
    static const api::Fields<twoKeys>& JSONFields() {
      static const api::Fields<twoKeys> f("twoKeys",
                                          {api::Field("Mode", &twoKeys::upper), api::Field("mode", &twoKeys::lower)});
      return f;
    }
  };
  auto doc = api::parseValue(R"({"mode":1,"Mode":2,"MODE":3})");
  ASSERT_OK(doc);
  twoKeys k;
  ASSERT_OK(api::bind::Value(*doc, k, ""));
  EXPECT_EQ(k.lower, 1);
  EXPECT_EQ(k.upper, 3) << "exact \"Mode\" first, then the folded \"MODE\" goes to the first declared match";
}

TEST(RespondTest, EnvelopesAndErrorMapping) {
  auto run = [](std::function<void(ResponseWriter&)> f) {
    Request r;
    r.method = "GET";
    r.target = "/";
    return httpserver::ServeInMemory([&](ResponseWriter& w, Request&) { f(w); }, r);
  };
  auto ok = run([](ResponseWriter& w) { api::writeOK(w); });
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"code\":0}\n");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto data = run([](ResponseWriter& w) { api::writeData(w, {{"a", "<b>&"}}); });
  EXPECT_EQ(data.body, "{\"code\":0,\"data\":{\"a\":\"\\u003cb\\u003e\\u0026\"}}\n");

  const base::Error other = base::Error::New("总线错误");
  struct Case {
    std::string name;
    base::Error err;
    int driverStatus, motionStatus;
  };
  const Case cases[] = {
      {"unsupported", driver::ErrUnsupported, 501, 501},
      {"wrapped unsupported", base::Wrap("R2", driver::ErrUnsupported), 501, 501},
      {"invalid argument", base::Errorf("关节数量不符: %w", driver::ErrInvalidArgument), 400, 400},
      {"not enabled", base::Wrap("T8", driver::ErrNotEnabled), 400, 400},
      {"device not found", base::Wrap(api::ErrDeviceNotFound.Text(), base::Error::New("can9")), 500, 500},
      {"device not found wrapping", base::WithCause("设备不存在或未识别: can9", api::ErrDeviceNotFound), 500, 404},
      {"other", other, 500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::json want = {{"code", 1}, {"message", c.err.Text()}};
    auto d = run([&](ResponseWriter& w) { api::writeDriverErr(w, c.err); });
    EXPECT_EQ(d.status, c.driverStatus);
    EXPECT_EQ(d.body, api::jsonText(want) + "\n");
    auto m = run([&](ResponseWriter& w) { api::writeMotionResult(w, c.err); });
    EXPECT_EQ(m.status, c.motionStatus);
    EXPECT_EQ(m.body, api::jsonText(want) + "\n");
  }
  auto none = run([](ResponseWriter& w) { api::writeMotionResult(w, {}); });
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"code\":0}\n");
}

// The decoder over a real connection: the 1 MiB limit applies to what the
// client sent, not to what the server buffered.
TEST(DecodeTest, OverLoopback) {
  httpserver::ServerOptions o;
  o.log = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
  o.handler = [](ResponseWriter& w, Request& r) {
    speedRequest req;
    if (!api::decode(w, r, req)) return;
    api::writeData(w, {{"n", req.values.size()}});
  };
  testhttp::RunningServer s(std::move(o));
  std::string body = "{\"values\":[1,2]" + std::string(api::kMaxBodyBytes - 16, ' ') + "}";
  ASSERT_EQ(body.size(), api::kMaxBodyBytes);
  auto atLimit = testhttp::Do(s.port(), "POST", "/", body);
  EXPECT_EQ(atLimit.status, 200);
  EXPECT_EQ(atLimit.body, "{\"code\":0,\"data\":{\"n\":2}}\n");
  body.insert(body.size() - 1, " ");  // 1 MiB + 1 byte, the value ends past the limit
  auto over = testhttp::Do(s.port(), "POST", "/", body);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "{\"code\":1,\"message\":\"请求体无效: http: request body too large\"}\n");
}

// With the server's body limit at the decoder's (as the controller runs
// it), a large body is refused while it is read: a declared 60 MiB gets the
// envelope at once, without "100 Continue" and without a byte of it read.
TEST(DecodeTest, ServerRefusesLargeBodiesWithTheEnvelope) {
  httpserver::ServerOptions o;
  o.log = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
  o.maxBodyBytes = api::kMaxBodyBytes;
  o.handler = [](ResponseWriter& w, Request& r) {
    speedRequest req;
    if (!api::decode(w, r, req)) return;
    api::writeOK(w);
  };
  testhttp::RunningServer s(std::move(o));
  testhttp::Conn c(s.port());
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n"
             "Content-Length: 62914560\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"code\":1,\"message\":\"请求体无效: http: request body too large\"}\n");

  std::string body = "{\"values\":[1]}" + std::string(api::kMaxBodyBytes, ' ');
  auto chunkedish = testhttp::Do(s.port(), "POST", "/", body);
  EXPECT_EQ(chunkedish.status, 413);
  EXPECT_EQ(testhttp::Do(s.port(), "POST", "/", "{\"values\":[1]}").status, 200);
}

}  // namespace

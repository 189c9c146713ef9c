// Enrolment and account links against the scripted cloud: every kind of
// answer, the requests the controller sends, HTTPS with the test CA, and
// the environment's proxies.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cloudclient/fixture.h"
#include "cloudclient/scripted_cloud.h"
#include "cloudclient/test_pki.h"
#include "cloudclient/test_proxy.h"
#include "testutil/status.h"

namespace cloudtest {
namespace {

using cloudclient::Client;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class EnrollTest : public CloudFixture {};

TEST_F(EnrollTest, EnrolsOnceAndKeepsTheSecret) {
  ScriptedCloud cloud({.basePath = "/cloud"});
  auto client = Client::Open(MakeConfig(cloud.URL() + "//?x=1", " code-1 "));
  ASSERT_OK(client);
  ASSERT_OK((*client)->EnsureEnrolled(base::Context::Background()));

  auto enrolls = cloud.Enrolls();
  ASSERT_EQ(enrolls.size(), 1u);
  EXPECT_EQ(enrolls[0].target, "/cloud/api/v1/device/enroll");
  EXPECT_EQ(enrolls[0].headers.Get("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(enrolls[0].body);
  EXPECT_EQ(body, nlohmann::json({{"arch", "amd64"},
                                  {"code", "code-1"},
                                  {"id", kDeviceID},
                                  {"name", "ZelvixBot 测试"},
                                  {"os", "linux"},
                                  {"version", "v26.9.3"}}));

  auto st = cloudclient::loadState(statePath_);
  ASSERT_OK(st);
  EXPECT_EQ(st->version, 1);
  EXPECT_EQ(st->cloudURL, cloud.URL());  // no trailing slashes, no query
  EXPECT_EQ(st->deviceID, kDeviceID);
  EXPECT_EQ(st->secret, kSecret);
  struct stat sb {};
  ASSERT_EQ(::stat(statePath_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_TRUE(WaitLog("控制器已完成云端登记"));

  // The code is used once: a second call does nothing.
  ASSERT_OK((*client)->EnsureEnrolled(base::Context::Background()));
  EXPECT_EQ(cloud.Enrolls().size(), 1u);

  // After a restart no code is needed; a new address without one is refused,
  // with one the controller enrols again and the file is replaced.
  auto again = Client::Open(MakeConfig(""));
  ASSERT_OK(again);
  ASSERT_OK((*again)->EnsureEnrolled(base::Context::Background()));
  EXPECT_EQ(cloud.Enrolls().size(), 1u);

  ScriptedCloud other;
  EXPECT_EQ(Client::Open(MakeConfig(other.URL())).error().Text(), "云服务地址或控制器 ID 已变化，需要新的设备接入码");
  other.SetEnrollAnswer({200, R"({"code":0,"data":{"secret":"new-secret-after-reenrol"}})"});
  auto moved = Client::Open(MakeConfig(other.URL(), "code-2"));
  ASSERT_OK(moved);
  ASSERT_OK((*moved)->EnsureEnrolled(base::Context::Background()));
  st = cloudclient::loadState(statePath_);
  EXPECT_EQ(st->cloudURL, other.URL());
  EXPECT_EQ(st->secret, "new-secret-after-reenrol");
}

TEST_F(EnrollTest, EveryKindOfEnrolmentAnswer) {
  // An envelope padded to exactly n bytes with a long message.
  auto padded = [](size_t n) {
    std::string head = R"({"code":0,"data":{"secret":"x"},"message":")";
    std::string tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'm') + tail;
  };
  struct Case {
    std::string name;
    Answer answer;
    std::string wantErr;  // empty: enrolled
  };
  const Case cases[] = {
      {"secret", {200, R"({"code":0,"data":{"secret":"x"}})"}, ""},
      {"answer of exactly 1 MiB", {200, padded(1 << 20)}, ""},
      {"no secret, with message", {200, R"({"code":0,"message":"缺少密钥","data":{}})"}, "缺少密钥"},
      {"no secret, no message", {200, R"({"code":0,"data":{"device":{}}})"}, "云服务返回 HTTP 200"},
      {"code 1", {200, R"({"code":1,"message":"设备接入码无效或已过期"})"}, "设备接入码无效或已过期"},
      {"code 1 without message", {200, R"({"code":1,"data":{"secret":"x"}})"}, "云服务返回 HTTP 200"},
      {"HTTP 500 with message", {500, R"({"code":1,"message":"云服务内部错误"})"}, "云服务内部错误"},
      {"HTTP 500 without message", {500, "internal error"}, "云服务返回 HTTP 500"},
      {"HTTP 500 with a secret", {500, R"({"code":0,"data":{"secret":"x"}})"}, "云服务返回 HTTP 500"},
      {"not JSON", {200, "<html>"}, "云服务返回 HTTP 200"},
      // Only the first 1 MiB is read, which cuts the JSON short.
      {"answer of 1 MiB + 1", {200, padded((1 << 20) + 1)}, "云服务返回 HTTP 200"},
  };
  ScriptedCloud cloud;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(statePath_);
    cloud.SetEnrollAnswer(c.answer);
    auto client = Client::Open(MakeConfig(cloud.URL(), "code"));
    ASSERT_OK(client);
    base::Error err = (*client)->EnsureEnrolled(base::Context::Background());
    if (c.wantErr.empty()) {
      EXPECT_OK(err);
      EXPECT_TRUE(cloudclient::Configured(statePath_, kDeviceID));
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Text(), c.wantErr);
      EXPECT_FALSE(std::filesystem::exists(statePath_));
    }
  }
}

TEST_F(EnrollTest, LinkingAnotherAccount) {
  ScriptedCloud cloud;
  WriteState(cloud.URL());
  auto before = base::ReadFile(statePath_);

  auto client = Client::Open(MakeConfig(cloud.URL(), "share-code"));
  ASSERT_OK(client);
  ASSERT_OK((*client)->EnsureEnrolled(base::Context::Background()));
  auto links = cloud.Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].target, "/api/v1/device/link");
  EXPECT_EQ(links[0].headers.Get("Authorization"), std::string("Bearer ") + kSecret);
  EXPECT_EQ(links[0].headers.Get("X-Zelvix-Device-ID"), kDeviceID);
  EXPECT_EQ(links[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(links[0].body), nlohmann::json({{"code", "share-code"}}));
  EXPECT_TRUE(cloud.Enrolls().empty());
  EXPECT_EQ(*base::ReadFile(statePath_), *before);  // the state file is not touched
  EXPECT_TRUE(WaitLog("控制器已关联当前云账号"));

  const std::pair<Answer, std::string> failures[] = {
      {{403, R"({"code":1,"message":"没有权限执行此操作"})"}, "没有权限执行此操作"},
      {{401, ""}, "云服务返回 HTTP 401"},
      {{200, R"({"code":1})"}, "云服务返回 HTTP 200"},
  };
  for (const auto& [answer, want] : failures) {
    SCOPED_TRACE(want);
    cloud.SetLinkAnswer(answer);
    auto c = Client::Open(MakeConfig(cloud.URL(), "share-code"));
    ASSERT_OK(c);
    EXPECT_EQ((*c)->EnsureEnrolled(base::Context::Background()).Text(), want);
  }
}

TEST_F(EnrollTest, TransportFailuresAndCancellation) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto client = Client::Open(MakeConfig(url, "code"));
  ASSERT_OK(client);
  base::Error err = (*client)->EnsureEnrolled(base::Context::Background());
  EXPECT_THAT(err.Text(),
              StartsWith("连接云服务登记控制器: Post \"" + url + "/api/v1/device/enroll\": dial tcp 127.0.0.1:"));
  EXPECT_THAT(err.Text(), HasSubstr("refused"));

  WriteState(url);
  auto linking = Client::Open(MakeConfig(url, "code"));
  EXPECT_THAT((*linking)->EnsureEnrolled(base::Context::Background()).Text(), StartsWith("连接云服务关联控制器: "));

  // A cloud that accepts but never answers: the caller's deadline ends it,
  // recognisably.
  std::filesystem::remove(statePath_);
  auto listener = httpserver::Listen("127.0.0.1:0");  // accepts into its backlog, never reads
  auto silent = Client::Open(MakeConfig("http://127.0.0.1:" + std::to_string((*listener)->Port()), "code"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  err = (*silent)->EnsureEnrolled(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  cancel();
}

TEST_F(EnrollTest, HTTPSAgainstTheTestCA) {
  TestCA ca;
  auto good = ca.Issue({"localhost", "127.0.0.1"});
  auto wrong = ca.Issue({"wrong.example"});
  const std::string caFile = dir_.Write("ca.pem", ca.certPEM());
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);

  ScriptedCloud cloud(
      {.certFile = dir_.Write("good.pem", good.certPEM), .keyFile = dir_.Write("good.key", good.keyPEM)});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    std::filesystem::remove(statePath_);
    auto client = Client::Open(MakeConfig(cloud.URL(host), "code"));
    ASSERT_OK(client);
    base::Error err = (*client)->EnsureEnrolled(base::Context::Background());
    EXPECT_OK(err);
  }

  ScriptedCloud impostor(
      {.certFile = dir_.Write("wrong.pem", wrong.certPEM), .keyFile = dir_.Write("wrong.key", wrong.keyPEM)});
  std::filesystem::remove(statePath_);
  auto client = Client::Open(MakeConfig(impostor.URL("localhost"), "code"));
  base::Error err = (*client)->EnsureEnrolled(base::Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.Text(), HasSubstr("tls: failed to verify certificate"));
  EXPECT_TRUE(impostor.Enrolls().empty());

  // Without the test CA the system store does not know the cloud.
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);  // nothing trusted there
  ::setenv("SSL_CERT_FILE", (dir_.path() + "/empty.pem").c_str(), 1);
  auto untrusted = Client::Open(MakeConfig(cloud.URL("localhost"), "code"));
  EXPECT_THAT((*untrusted)->EnsureEnrolled(base::Context::Background()).Text(), HasSubstr("tls: failed to verify"));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(EnrollTest, ThroughTheEnvironmentsProxy) {
  TestProxy proxy;
  const std::string proxyURL = "http://us%40r:pw@127.0.0.1:" + std::to_string(proxy.Port());

  // Plain http: the request goes to the proxy in absolute form.
  ScriptedCloud cloud;
  ::setenv("HTTP_PROXY", proxyURL.c_str(), 1);
  const std::string viaName = "http://cloud.test:" + std::to_string(cloud.Port());
  auto client = Client::Open(MakeConfig(viaName, "code"));
  base::Error err = (*client)->EnsureEnrolled(base::Context::Background());
  ::unsetenv("HTTP_PROXY");
  ASSERT_OK(err);
  ASSERT_EQ(cloud.Enrolls().size(), 1u);
  auto seen = proxy.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "POST " + viaName + "/api/v1/device/enroll HTTP/1.1");
  EXPECT_EQ(seen[0].authorization, "Basic dXNAcjpwdw==");  // "us@r:pw"

  // https: a CONNECT tunnel, with TLS checked end to end for the cloud's name.
  TestCA ca;
  auto cert = ca.Issue({"cloud.test"});
  ::setenv("SSL_CERT_FILE", dir_.Write("ca.pem", ca.certPEM()).c_str(), 1);
  ScriptedCloud secure({.certFile = dir_.Write("c.pem", cert.certPEM), .keyFile = dir_.Write("c.key", cert.keyPEM)});
  ::setenv("HTTPS_PROXY", proxyURL.c_str(), 1);
  std::filesystem::remove(statePath_);
  const std::string secureName = "https://cloud.test:" + std::to_string(secure.Port());
  auto tunnelled = Client::Open(MakeConfig(secureName, "code"));
  err = (*tunnelled)->EnsureEnrolled(base::Context::Background());
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_OK(err);
  EXPECT_EQ(secure.Enrolls().size(), 1u);
  seen = proxy.SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].requestLine, "CONNECT cloud.test:" + std::to_string(secure.Port()) + " HTTP/1.1");
  EXPECT_EQ(seen[1].authorization, "Basic dXNAcjpwdw==");

  // A proxy that refuses the tunnel fails the enrolment.
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  auto refused = Client::Open(MakeConfig("https://cloud.test:" + std::to_string(ClosedPort()), "code"));
  err = (*refused)->EnsureEnrolled(base::Context::Background());
  ::unsetenv("HTTPS_PROXY");
  EXPECT_THAT(err.Text(), HasSubstr("proxyconnect: 502"));
}

}  // namespace
}  // namespace cloudtest

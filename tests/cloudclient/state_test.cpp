// The cloud address rule, the state file "cloud.json" and what Open makes of
// it.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "cloudclient/fixture.h"
#include "cloudclient/net.h"
#include "cloudprotocol/device_id.h"
#include "testutil/status.h"

namespace cloudtest {
namespace {

using cloudclient::Client;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(NormalizeCloudURL, KeepsSchemeAuthorityAndPathOnly) {
  const std::pair<std::string, std::string> ok[] = {
      {"https://cloud.example.com", "https://cloud.example.com"},
      {"  https://cloud.example.com/ \n", "https://cloud.example.com"},
      {"http://127.0.0.1:8090/base///?q=1#frag", "http://127.0.0.1:8090/base"},
      {"HTTPS://Cloud.Example.com/Zelvix/", "https://Cloud.Example.com/Zelvix"},
      {"https://h/a%20b/", "https://h/a%20b"},
      {"http://[::1]:8090/", "http://[::1]:8090"},
  };
  for (const auto& [in, want] : ok) {
    SCOPED_TRACE(in);
    auto got = cloudclient::normalizeCloudURL(in);
    ASSERT_OK(got);
    EXPECT_EQ(*got, want);
  }
  for (const char* bad : {"", "cloud.example.com", "ftp://cloud.example.com", "http://", "http:///path",
                          "wss://cloud.example.com", "https://cloud example.com"}) {
    SCOPED_TRACE(bad);
    auto got = cloudclient::normalizeCloudURL(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "云服务地址必须是有效的 HTTP 或 HTTPS URL");
  }
}

class StateTest : public CloudFixture {};

TEST_F(StateTest, SavedPrivatelyAndReadBack) {
  WriteState("https://cloud.example.com");
  struct stat st {};
  ASSERT_EQ(::stat(statePath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = base::ReadFile(statePath_);
  ASSERT_OK(text);
  EXPECT_EQ(*text, std::string("{\n  \"version\": 1,\n  \"cloudUrl\": \"https://cloud.example.com\",\n") +
                       "  \"deviceId\": \"" + kDeviceID + "\",\n  \"secret\": \"" + kSecret + "\"\n}\n");
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/data")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_TRUE(cloudclient::Configured(statePath_, kDeviceID));
  EXPECT_FALSE(cloudclient::Configured(statePath_, "ctl-other"));
  EXPECT_FALSE(cloudclient::Configured(dir_.path() + "/none.json", kDeviceID));
}

// The controller's key: made once (0600, in a 0700 directory), the same key
// on every later load, its signatures verify with its public half, and a
// file that is not an Ed25519 key is an error rather than a silent new key.
TEST_F(StateTest, TheControllerKeyIsMadeOnceAndKept) {
  const std::string path = dir_.path() + "/keys/controller-key.pem";
  auto made = cloudclient::DeviceKey::LoadOrCreate(path);
  ASSERT_OK(made);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = base::ReadFile(path);
  ASSERT_OK(text);
  EXPECT_THAT(*text, StartsWith("-----BEGIN PRIVATE KEY-----\n"));

  auto again = cloudclient::DeviceKey::LoadOrCreate(path);
  ASSERT_OK(again);
  const std::string pub = (*made)->PublicKey();
  ASSERT_EQ(pub.size(), 32u);
  EXPECT_EQ((*again)->PublicKey(), pub);

  const std::string message = cloudclient::ProofMessage(" code ", " ctl-1 ");
  EXPECT_EQ(message, "zelvix-device-proof-v1\ncode\nctl-1");
  auto sig = (*again)->Sign(message);
  ASSERT_OK(sig);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  ASSERT_NE(key, nullptr);
  auto verifies = [&](std::string_view msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  };
  EXPECT_TRUE(verifies(message));
  EXPECT_FALSE(verifies(cloudclient::ProofMessage("code", "ctl-2")));
  EVP_PKEY_free(key);

  ASSERT_OK(base::WriteFileAtomic(path, "not a key\n", 0600));
  auto broken = cloudclient::DeviceKey::LoadOrCreate(path);
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Text(), StartsWith("解析控制器密钥: "));
  EXPECT_EQ(*base::ReadFile(path), "not a key\n");  // left for the operator, not replaced
}

TEST_F(StateTest, SaveFailsWhereNoDirectoryCanBeMade) {
  dir_.Write("blocker", "x");
  auto err = cloudclient::saveState(dir_.path() + "/blocker/cloud.json", {1, "https://c", kDeviceID, kSecret});
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.Text(), StartsWith("创建云连接数据目录: "));
}

TEST_F(StateTest, OpenAgainstTheStateFile) {
  struct Case {
    std::string name;
    std::string file;  // content of cloud.json; "-" for none
    std::string url;
    std::string code;
    std::string wantErr;  // prefix; empty for success
    std::string wantBase;
  };
  const std::string stored = std::string(R"({"version":1,"cloudUrl":"https://a.example","deviceId":")") + kDeviceID +
                             R"(","secret":")" + kSecret + R"("})";
  const Case cases[] = {
      {"missing file and no address", "-", "", "", "控制器尚未登记，需要云端设备接入码", ""},
      {"missing file with an address", "-", "https://a.example/", "", "", "https://a.example"},
      {"bad JSON", "{", "https://a.example", "c", "解析云连接状态: ", ""},
      {"wrong kind", R"({"version":"1"})", "https://a.example", "c", "解析云连接状态: ", ""},
      {"version 2", R"({"version":2,"cloudUrl":"https://a.example","deviceId":"x","secret":"y"})", "", "c",
       "云连接状态无效", ""},
      {"blank secret", R"({"version":1,"cloudUrl":"https://a.example","deviceId":"x","secret":"  "})", "", "c",
       "云连接状态无效", ""},
      {"stored address used", stored, "", "", "", "https://a.example"},
      {"same address given", stored, " https://a.example// ", "", "", "https://a.example"},
      {"address changed without a code", stored, "https://b.example", "",
       "云服务地址或控制器 ID 已变化，需要新的设备接入码", ""},
      {"address changed with a code", stored, "https://b.example", "code-2", "", "https://b.example"},
      {"id changed without a code",
       R"({"version":1,"cloudUrl":"https://a.example","deviceId":"ctl-other","secret":"y"})", "", "",
       "云服务地址或控制器 ID 已变化，需要新的设备接入码", ""},
      {"id changed with a code", R"({"version":1,"cloudUrl":"https://a.example","deviceId":"ctl-other","secret":"y"})",
       "", " code-2 ", "", "https://a.example"},
      {"invalid address", "-", "ftp://a.example", "c", "云服务地址必须是有效的 HTTP 或 HTTPS URL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(statePath_);
    if (c.file != "-") {
      std::filesystem::create_directories(dir_.path() + "/data");
      std::ofstream(statePath_) << c.file;
    }
    auto client = Client::Open(MakeConfig(c.url, c.code));
    if (c.wantErr.empty()) {
      ASSERT_OK(client);
      EXPECT_EQ((*client)->baseURL(), c.wantBase);
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_THAT(client.error().Text(), StartsWith(c.wantErr));
    }
  }
}

TEST_F(StateTest, OpenNeedsAHandlerAndAnID) {
  auto cfg = MakeConfig("https://a.example", "c");
  cfg.handler = nullptr;
  EXPECT_EQ(Client::Open(cfg).error().Text(), "云连接缺少本地 HTTP handler");
  cfg = MakeConfig("https://a.example", "c");
  cfg.deviceID = "  ";
  EXPECT_EQ(Client::Open(cfg).error().Text(), "云连接缺少控制器 ID");
}

// The proxy rules, without traffic: which requests go through which proxy.
TEST(ProxyFromEnvironment, SchemesNoProxyAndLoopback) {
  struct Env {
    const char* name;
    const char* value;
  };
  struct Case {
    std::string url;
    std::vector<Env> env;
    std::string wantHost;  // empty: direct
  };
  const Case cases[] = {
      {"http://cloud.test/x", {{"HTTP_PROXY", "http://proxy:3128"}}, "proxy"},
      {"http://cloud.test/x", {{"http_proxy", "proxy-lower:3128"}}, "proxy-lower"},
      {"https://cloud.test/x", {{"HTTP_PROXY", "http://proxy:3128"}}, ""},
      {"https://cloud.test/x", {{"HTTPS_PROXY", "http://sproxy:3128"}}, "sproxy"},
      {"https://127.0.0.1:8443/x", {{"HTTPS_PROXY", "http://sproxy:3128"}}, ""},
      {"https://localhost/x", {{"HTTPS_PROXY", "http://sproxy:3128"}}, ""},
      {"https://[::1]/x", {{"HTTPS_PROXY", "http://sproxy:3128"}}, ""},
      {"https://cloud.test/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", "*"}}, ""},
      {"https://cloud.test/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", "other.test, cloud.test"}}, ""},
      {"https://api.cloud.test/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", "cloud.test"}}, ""},
      {"https://notcloud.test/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", "cloud.test"}}, "sproxy"},
      {"https://cloud.test/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", ".cloud.test"}}, "sproxy"},
      {"https://a.cloud.test/x", {{"HTTPS_PROXY", "http://sproxy"}, {"no_proxy", ".cloud.test"}}, ""},
      {"https://cloud.test:8443/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", "cloud.test:9000"}}, "sproxy"},
      {"https://cloud.test:8443/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", "cloud.test:8443"}}, ""},
      {"https://10.1.2.3/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"https://11.1.2.3/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", "10.0.0.0/8"}}, "sproxy"},
      {"https://10.1.2.3/x", {{"HTTPS_PROXY", "http://sproxy"}, {"NO_PROXY", "10.1.2.3"}}, ""},
  };
  const char* vars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                        "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    for (const char* v : vars) ::unsetenv(v);
    for (const auto& e : c.env) ::setenv(e.name, e.value, 1);
    auto ep = cloudclient::net::endpointOf(c.url);
    ASSERT_OK(ep);
    auto p = cloudclient::net::proxyFor(*ep);
    EXPECT_EQ(p ? p->host : "", c.wantHost);
  }
  ::setenv("HTTP_PROXY", "http://us%40r:p%3Ass@proxy:3128", 1);
  auto p = cloudclient::net::proxyFor(*cloudclient::net::endpointOf("http://cloud.test/"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->port, "3128");
  EXPECT_EQ(p->authorization, "Basic dXNAcjpwOnNz");  // "us@r:p:ss"
  for (const char* v : vars) ::unsetenv(v);
}

}  // namespace
// A new controller, and one that never enrolled, go by the id of their key;
// one enrolled (state file) or keyed before keeps the id it has.
TEST(KeyIDFor, NewAndNeverEnrolledControllersTakeTheirKeysId) {
  struct Case {
    const char* what;
    std::string stored;
    bool stateFile, keyFile;
    bool derived;  // the key's id, else "" (keep the stored one)
  };
  const Case cases[] = {
      {"a new identity", "", false, false, true},
      {"a new identity with a key already", "", false, true, true},
      {"an older id that never enrolled", "AbCdEfGh12345678", false, false, true},
      {"an older id enrolled", "AbCdEfGh12345678", true, false, false},
      {"an older id with a key", "AbCdEfGh12345678", false, true, false},
      {"an id of the key form with a key", "k1-aaaaaaaaaaaaaaaaaaaaaaaaaa", false, true, false},
      {"an id of the key form enrolled", "k1-aaaaaaaaaaaaaaaaaaaaaaaaaa", true, false, false},
      // It could never prove that id again: it takes its new key's.
      {"an id of the key form whose key is gone", "k1-aaaaaaaaaaaaaaaaaaaaaaaaaa", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dashboard_test::TempDir dir;
    const std::string key = dir.path() + "/controller-key.pem";
    const std::string state = c.stateFile ? dir.Write("cloud.json", "{}") : dir.path() + "/cloud.json";
    std::string keyID;
    if (c.keyFile) {
      auto k = cloudclient::DeviceKey::LoadOrCreate(key);
      ASSERT_OK(k);
      keyID = cloudprotocol::KeyDerivedID((*k)->PublicKey());
    }
    auto got = cloudclient::KeyIDFor(c.stored, state, key);
    ASSERT_OK(got);
    if (!c.derived) {
      EXPECT_EQ(*got, "");
      continue;
    }
    EXPECT_TRUE(cloudprotocol::IsKeyDerivedID(*got)) << *got;
    // The key it was derived from is the one kept for enrolment.
    auto k = cloudclient::DeviceKey::LoadOrCreate(key);
    ASSERT_OK(k);
    EXPECT_EQ(*got, cloudprotocol::KeyDerivedID((*k)->PublicKey()));
    if (!keyID.empty()) {
      EXPECT_EQ(*got, keyID);
    }
  }
}

}  // namespace cloudtest

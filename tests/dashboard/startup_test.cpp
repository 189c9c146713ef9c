// Start-up, serving and shutdown of the built dashboard program.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/child.h"
#include "dashboard/test_certs.h"

namespace dashboard_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kStartLimit = 10000ms;
constexpr auto kExitLimit = 10000ms;

std::vector<std::string> BaseArgs(const TempDir& dir) {
  return {"--addr", "127.0.0.1:0", "--advertise=false", "--ble-provisioning=false", "--data", dir.path() + "/data"};
}

std::unique_ptr<Child> Start(const TempDir& dir, std::vector<std::string> extra = {},
                             std::vector<std::string> args = {}) {
  if (args.empty()) args = BaseArgs(dir);
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Child>(DASHBOARD_BIN, args, HermeticEnv(), dir.path());
}

// The port of the "控制台已启动" line, or 0.
int StartedPort(const std::string& out) {
  std::smatch m;
  static const std::regex re("msg=控制台已启动 addr=127\\.0\\.0\\.1:([0-9]+) ");
  if (!std::regex_search(out, m, re)) return 0;
  return std::stoi(m[1]);
}

// A TCP connection to 127.0.0.1:port with send and receive limits.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::string kInfoRequest = "GET /api/controller/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

struct HTTPResponse {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  std::string peerFingerprint;  // TLS only
};

bool ParseResponse(const std::string& raw, HTTPResponse* r) {
  auto headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return false;
  r->status = std::stoi(raw.substr(9, 3));
  r->head = raw.substr(0, headEnd + 2);
  r->body = raw.substr(headEnd + 4);
  return true;
}

// Sends one request on its own connection and reads until the server closes
// it; nothing on a failed connect.
std::optional<std::string> ExchangePlain(int port, std::string_view request) {
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return raw;
}

::testing::AssertionResult GetInfoPlain(int port, HTTPResponse* r) {
  auto got = ExchangePlain(port, kInfoRequest);
  if (!got) return ::testing::AssertionFailure() << "connect failed";
  const std::string& raw = *got;
  if (!ParseResponse(raw, r)) return ::testing::AssertionFailure() << "bad response: " << raw;
  return ::testing::AssertionSuccess();
}

std::string Hex(const unsigned char* p, unsigned int n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 0xf];
  }
  return s;
}

::testing::AssertionResult GetInfoTLS(int port, HTTPResponse* r) {
  int fd = Connect(port);
  if (fd < 0) return ::testing::AssertionFailure() << "connect failed";
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // The certificate is self-signed; the test compares its digest instead.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    ::close(fd);
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    return ::testing::AssertionFailure() << "TLS handshake failed: " << err;
  }
  if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(peer, EVP_sha256(), md, &len);
    r->peerFingerprint = Hex(md, len);
    X509_free(peer);
  }
  SSL_write(ssl.get(), kInfoRequest.data(), static_cast<int>(kInfoRequest.size()));
  std::string raw;
  char buf[4096];
  int n;
  while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  SSL_shutdown(ssl.get());
  ::close(fd);
  if (!ParseResponse(raw, r)) return ::testing::AssertionFailure() << "bad response: " << raw;
  return ::testing::AssertionSuccess();
}

// Waits for the exit and reports how long it took.
std::optional<int> WaitTimed(Child& c, std::chrono::milliseconds* took) {
  auto t0 = std::chrono::steady_clock::now();
  auto st = c.Wait(kExitLimit);
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return st;
}

TEST(StartupTest, TLSOptionErrorsGoToStandardErrorWithStatus2) {
  TempDir dir;
  KeyAndCert a = MakeSelfSigned();
  std::string cert = dir.Write("cert.pem", a.certPEM);
  std::string key = dir.Write("key.pem", a.keyPEM);
  std::string keyFirst = dir.Write("key-first.pem", a.keyPEM + a.certPEM);
  std::string text = dir.Write("notes.txt", "no certificate here\n");

  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--tls-cert", cert}, "--tls-cert 与 --tls-key 必须同时提供\n"},
      {{"--tls-key=" + key}, "--tls-cert 与 --tls-key 必须同时提供\n"},
      {{"--tls-cert", keyFirst, "--tls-key", key}, "TLS 证书无效: 未找到 PEM CERTIFICATE\n"},
      {{"--tls-cert", text, "--tls-key", key}, "TLS 证书无效: 未找到 PEM CERTIFICATE\n"},
      {{"--tls-cert", dir.path() + "/absent.pem", "--tls-key", key},
       "TLS 证书无效: open " + dir.path() + "/absent.pem: no such file or directory\n"},
  };
  for (const auto& [extra, want] : cases) {
    SCOPED_TRACE(want);
    auto c = Start(dir, extra);
    auto st = c->Wait(kExitLimit);
    ASSERT_TRUE(st.has_value()) << "did not exit";
    EXPECT_EQ(*st, 2);
    EXPECT_EQ(c->Stderr(), want);
    EXPECT_THAT(c->Stdout(), IsEmpty());
  }
}

TEST(StartupTest, CommandLineProblemsAndHelp) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrStart;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage of dashboard:\n"},
      {{"-h"}, 0, "Usage of dashboard:\n"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of dashboard:\n"},
      {{"--ble-window=soon"}, 2, "invalid value \"soon\" for flag -ble-window: parse error\nUsage of dashboard:\n"},
      {{"--debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error\nUsage of dashboard:\n"},
      {{"--addr"}, 2, "flag needs an argument: -addr\nUsage of dashboard:\n"},
      // "false" is not a boolean's value here but a leftover argument; the
      // options behind it must not be dropped silently.
      {{"--advertise", "false", "--addr", "127.0.0.1:7999"}, 2, "unexpected argument: false\nUsage of dashboard:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto child = Start(dir, {}, c.args);
    auto st = child->Wait(kExitLimit);
    ASSERT_TRUE(st.has_value()) << "did not exit";
    EXPECT_EQ(*st, c.status);
    std::string err = child->Stderr();
    EXPECT_THAT(err, StartsWith(c.stderrStart));
    EXPECT_THAT(
        err, HasSubstr("  -ble-window duration\n    \t每次启动开放 BLE 配网的时长，0 表示持续开放 (default 15m0s)\n"));
    EXPECT_THAT(child->Stdout(), IsEmpty());
  }
}

TEST(StartupTest, PortInUseIsFatal) {
  TempDir dir;
  std::optional<dashboard_test::HeldPort> held(std::in_place);
  ASSERT_TRUE(held->ok());
  const std::string addr = held->addr();

  auto args = BaseArgs(dir);
  args[1] = addr;
  auto c = Start(dir, {}, args);
  auto st = c->Wait(kExitLimit);
  held.reset();
  ASSERT_TRUE(st.has_value()) << "did not exit";
  EXPECT_EQ(*st, 1);
  std::string out = c->Stdout();
  EXPECT_THAT(out, HasSubstr("level=ERROR msg=监听控制台端口失败 addr=" + addr + " err="));
  EXPECT_THAT(out, ::testing::ContainsRegex("msg=型号描述已加载 count=[1-9]"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("控制台已启动")));
  EXPECT_THAT(c->Stderr(), IsEmpty());
}

TEST(StartupTest, ServesOnAFreePortAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    auto c = Start(dir);
    ASSERT_TRUE(c->WaitForStdout("控制台已启动", kStartLimit)) << c->Stdout() << c->Stderr();
    std::string out = c->Stdout();
    int port = StartedPort(out);
    ASSERT_GT(port, 0) << out;
    EXPECT_THAT(out, HasSubstr("addr=127.0.0.1:" + std::to_string(port) + " scheme=http version=v26.9.3"));

    HTTPResponse r;
    ASSERT_TRUE(GetInfoPlain(port, &r));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.head, Not(HasSubstr("Strict-Transport-Security")));
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j.value("code", -1), 0);
    const auto& d = j["data"];
    EXPECT_EQ(d.value("apiVersion", ""), "v1");
    EXPECT_EQ(d.value("version", ""), "v26.9.3");
    EXPECT_EQ(d.value("os", ""), "linux");
    EXPECT_EQ(d.value("secure", true), false);
    EXPECT_FALSE(d.contains("fingerprint"));

    c->Signal(sig);
    std::chrono::milliseconds took;
    auto st = WaitTimed(*c, &took);
    ASSERT_TRUE(st.has_value()) << "did not stop";
    EXPECT_EQ(*st, 0) << c->Stdout();
    EXPECT_LT(took, 3000ms);
    EXPECT_THAT(c->Stdout(), ::testing::Not(HasSubstr("控制台关闭超时")));
    EXPECT_THAT(c->Stderr(), IsEmpty());
  }
}

// Reads one response with a Content-Length body from a kept-alive connection.
bool ReadOneResponse(int fd, HTTPResponse* r) {
  std::string raw;
  char buf[4096];
  while (true) {
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::smatch m;
      std::string head = raw.substr(0, headEnd);
      static const std::regex re("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)");
      if (!std::regex_search(head, m, re)) return false;
      size_t want = headEnd + 4 + std::stoul(m[1]);
      if (raw.size() >= want) return ParseResponse(raw.substr(0, want), r);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw.append(buf, static_cast<size_t>(n));
  }
}

TEST(StartupTest, IdleKeepAliveConnectionDoesNotHoldUpShutdown) {
  TempDir dir;
  auto c = Start(dir);
  ASSERT_TRUE(c->WaitForStdout("控制台已启动", kStartLimit)) << c->Stdout() << c->Stderr();
  int port = StartedPort(c->Stdout());
  ASSERT_GT(port, 0);

  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/controller/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  HTTPResponse r;
  ASSERT_TRUE(ReadOneResponse(fd, &r));
  EXPECT_EQ(r.status, 200);

  // The connection stays open and idle while the controller shuts down.
  c->Signal(SIGTERM);
  std::chrono::milliseconds took;
  auto st = WaitTimed(*c, &took);
  ::close(fd);
  ASSERT_TRUE(st.has_value()) << "did not stop";
  EXPECT_EQ(*st, 0);
  EXPECT_LT(took, 3000ms);
  EXPECT_THAT(c->Stdout(), ::testing::Not(HasSubstr("控制台关闭超时")));
}

TEST(StartupTest, ServesHTTPSWithTheCertificateFingerprint) {
  TempDir dir;
  KeyAndCert a = MakeSelfSigned();
  auto c = Start(dir, {"--tls-cert", dir.Write("cert.pem", a.certPEM), "--tls-key", dir.Write("key.pem", a.keyPEM)});
  ASSERT_TRUE(c->WaitForStdout("控制台已启动", kStartLimit)) << c->Stdout() << c->Stderr();
  std::string out = c->Stdout();
  int port = StartedPort(out);
  ASSERT_GT(port, 0) << out;
  EXPECT_THAT(out, HasSubstr("scheme=https version=v26.9.3"));

  HTTPResponse r;
  ASSERT_TRUE(GetInfoTLS(port, &r));
  EXPECT_EQ(r.peerFingerprint, a.fingerprint);
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.body;
  EXPECT_EQ(j.value("code", -1), 0);
  EXPECT_EQ(j["data"].value("secure", false), true);
  EXPECT_EQ(j["data"].value("fingerprint", ""), a.fingerprint);
  EXPECT_THAT(r.head, HasSubstr("\r\nStrict-Transport-Security: max-age=31536000\r\n"));

  // The system's own client: TLS 1.2 only with forward-secret AEAD suites.
  struct Offer {
    std::string args;
    bool accepted;
  };
  const Offer offers[] = {
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"-tls1_3", true},
  };
  for (const auto& o : offers) {
    SCOPED_TRACE(o.args);
    std::string cmd =
        "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + o.args + " </dev/null >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(rc) && WEXITSTATUS(rc) == 0, o.accepted) << rc;
  }

  c->Signal(SIGTERM);
  std::chrono::milliseconds took;
  auto st = WaitTimed(*c, &took);
  ASSERT_TRUE(st.has_value()) << "did not stop";
  EXPECT_EQ(*st, 0);
  EXPECT_LT(took, 3000ms);
  EXPECT_THAT(c->Stderr(), IsEmpty());
}

TEST(StartupTest, MismatchedKeyEndsServingWithStatus1) {
  TempDir dir;
  KeyAndCert a = MakeSelfSigned();
  auto c = Start(
      dir, {"--tls-cert", dir.Write("cert.pem", a.certPEM), "--tls-key", dir.Write("other-key.pem", MakeKeyPEM())});
  auto st = c->Wait(kExitLimit);
  ASSERT_TRUE(st.has_value()) << "did not exit";
  EXPECT_EQ(*st, 1);
  EXPECT_THAT(c->Stdout(), ::testing::ContainsRegex("level=ERROR msg=\"HTTP 服务退出\" err="));
  EXPECT_THAT(c->Stderr(), IsEmpty());
}

// One request on a fresh plain connection to 127.0.0.1:port.
::testing::AssertionResult Exchange(int port, const std::string& method, const std::string& target,
                                    const std::string& body, HTTPResponse* r) {
  int fd = Connect(port);
  if (fd < 0) return ::testing::AssertionFailure() << "connect failed";
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (!ParseResponse(raw, r)) return ::testing::AssertionFailure() << "bad response: " << raw;
  return ::testing::AssertionSuccess();
}

nlohmann::json Data(const HTTPResponse& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("data", nlohmann::json()) : nlohmann::json();
}

TEST(StartupTest, UnusableIdentityFileIsFatal) {
  struct Case {
    const char* label;
    std::function<void(const std::string& data)> prepare;
    std::string wantLine;  // the ERROR line, or its beginning
  };
  auto writeIdentity = [](std::string content) {
    return [content](const std::string& data) {
      std::filesystem::create_directories(data);
      std::ofstream(data + "/controller.json") << content;
    };
  };
  const Case cases[] = {
      {"version 2", writeIdentity(R"({"version":2,"id":"AAAAAAAAAAAAAAAA","name":"x"})"),
       "level=ERROR msg=初始化远程访问身份失败 err=\"控制服务状态版本无效: 2\"\n"},
      {"blank id", writeIdentity(R"({"version":1,"id":"  ","name":"x"})"),
       "level=ERROR msg=初始化远程访问身份失败 err=\"控制服务状态版本无效: 1\"\n"},
      {"cut off", writeIdentity(R"({"version":1,"id":)"),
       "level=ERROR msg=初始化远程访问身份失败 err=\"解析控制服务状态: "},
      {"not an object", writeIdentity("[1,2]"), "level=ERROR msg=初始化远程访问身份失败 err=\"解析控制服务状态: "},
      {"unreadable (a directory)",
       // The data directory also holds a file: one with nothing but empty
       // directories counts as empty and would be seeded afresh.
       [](const std::string& data) {
         std::filesystem::create_directories(data + "/controller.json");
         std::ofstream(data + "/device-overrides.json") << "{}";
       },
       "level=ERROR msg=初始化远程访问身份失败 err=\"读取控制服务状态: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.prepare(dir.path() + "/data");
    auto child = Start(dir);
    auto st = child->Wait(kExitLimit);
    ASSERT_TRUE(st.has_value()) << "did not exit";
    EXPECT_EQ(*st, 1);
    std::string out = child->Stdout();
    EXPECT_THAT(out, HasSubstr(c.wantLine)) << out;
    EXPECT_THAT(out, ::testing::Not(HasSubstr("局域网共享控制已启用")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("控制台已启动")));
    EXPECT_THAT(child->Stderr(), IsEmpty());
  }
}

TEST(StartupTest, IdentityIsCreatedServedAndKept) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  std::string id, token, code;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto c = Start(dir, {"--name", "Test Hand"});
    ASSERT_TRUE(c->WaitForStdout("控制台已启动", kStartLimit)) << c->Stdout() << c->Stderr();
    std::string out = c->Stdout();
    EXPECT_THAT(out, HasSubstr("level=INFO msg=局域网共享控制已启用 controller=\"Test Hand\"\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("mDNS")));  // --advertise=false
    int port = StartedPort(out);
    ASSERT_GT(port, 0);

    // The file: private, version 1, the id served by the API.
    struct stat st {};
    ASSERT_EQ(::stat((data + "/controller.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(data + "/controller.json");
    auto file = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file.value("version", 0), 1);
    if (run == 0) id = file.value("id", "");
    EXPECT_EQ(file.value("id", ""), id);
    // Derived from the controller's key, which is made beside it.
    EXPECT_TRUE(std::regex_match(id, std::regex("k1-[a-z2-7]{26}"))) << id;
    ASSERT_EQ(::stat((data + "/controller-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    HTTPResponse r;
    ASSERT_TRUE(Exchange(port, "GET", "/api/controller/info", "", &r));
    auto info = Data(r);
    EXPECT_EQ(info.value("id", ""), id);
    EXPECT_EQ(info.value("name", ""), "Test Hand");
    EXPECT_EQ(info.value("authRequired", true), false);
    EXPECT_EQ(info.value("pairedClients", -1), run);

    ASSERT_TRUE(Exchange(port, "GET", "/api/controller/pairing-code", "", &r));
    EXPECT_EQ(r.status, 200);
    code = Data(r).value("code", "");
    EXPECT_THAT(code, ::testing::MatchesRegex("[0-9]{6}"));
    if (run == 0) {
      ASSERT_TRUE(Exchange(port, "POST", "/api/controller/pair", R"({"code":")" + code + R"(","name":"phone"})", &r));
      ASSERT_EQ(r.status, 200) << r.body;
      token = Data(r).value("token", "");
      EXPECT_EQ(token.size(), 43u);
    }

    c->Signal(SIGTERM);
    auto status = c->Wait(kExitLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    out = c->Stdout();
    if (run == 0) {
      EXPECT_THAT(out, HasSubstr("msg=新客户端已配对 client=phone remote=127.0.0.1\n"));
    }
    for (const std::string& secret : {code, token, std::string("tokenHash")}) {
      EXPECT_THAT(out, ::testing::Not(HasSubstr(secret)));
    }
    std::ifstream again(data + "/controller.json");
    std::string text((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, ::testing::Not(HasSubstr(token)));
  }
}

// --can names interfaces: names no interface can have are a malformed
// command line; a name that is not a CAN interface here (lo) or does not
// exist is a warning at start-up and an offline device, and the controller
// keeps serving.
TEST(StartupTest, NamedCANInterfaces) {
  TempDir dir;
  const std::pair<std::string, std::string> malformed[] = {
      {",", "--can 无效: \",\" 中没有接口名\n"},
      {"can0,can/1", "--can 无效: 接口名 \"can/1\" 含有不允许的字符（空白、控制字符、/ 或 :）\n"},
      {"-can0", "--can 无效: 接口名 \"-can0\" 不能以 - 开头\n"},
  };
  for (const auto& [value, complaint] : malformed) {
    SCOPED_TRACE(value);
    auto c = Start(dir, {"--can=" + value});
    auto st = c->Wait(kExitLimit);
    ASSERT_TRUE(st.has_value()) << "did not exit";
    EXPECT_EQ(*st, 2);
    EXPECT_EQ(c->Stderr(), complaint);
    EXPECT_THAT(c->Stdout(), ::testing::Not(HasSubstr("控制台已启动")));
  }

  auto c = Start(dir, {"--can", " nosuch0,lo,,nosuch0 "});
  ASSERT_TRUE(c->WaitForStdout("设备初始化失败", kStartLimit)) << c->Stdout() << c->Stderr();
  std::string out = c->Stdout();
  int port = StartedPort(out);
  ASSERT_GT(port, 0) << out;
  EXPECT_THAT(out, HasSubstr("level=WARN msg=打开总线失败 iface=nosuch0 backend=socketcan"));
  EXPECT_THAT(out, HasSubstr("level=WARN msg=打开总线失败 iface=lo backend=socketcan"));
  EXPECT_THAT(out, HasSubstr("SocketCAN 接口 \\\"nosuch0\\\" 不存在"));
  EXPECT_THAT(out, HasSubstr("接口 \\\"lo\\\" 不是 CAN 接口（硬件类型 772）"));
  HTTPResponse r;
  ASSERT_TRUE(Exchange(port, "GET", "/api/devices", "", &r));
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = Data(r);
  ASSERT_TRUE(list.is_array()) << r.body;
  ASSERT_EQ(list.size(), 2u) << r.body;  // the repeated name once
  EXPECT_EQ(list[0].value("iface", ""), "lo");
  EXPECT_EQ(list[1].value("iface", ""), "nosuch0");
  for (const auto& d : list) {
    EXPECT_EQ(d.value("backend", ""), "socketcan");
    EXPECT_EQ(d.value("online", true), false);
  }
  c->Signal(SIGTERM);
  auto st = c->Wait(kExitLimit);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_THAT(c->Stderr(), IsEmpty());
}

// The resident memory of a process in KiB (VmRSS), or -1.
long RSSKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Without a system bus (no BlueZ), BLE provisioning costs one warning line
// and the controller serves as before; switched off, not even that.
TEST(StartupTest, BLEProvisioningWithoutABusIsOneWarning) {
  TempDir dir;
  auto quiet = Start(dir);
  ASSERT_TRUE(quiet->WaitForStdout("控制台已启动", kStartLimit)) << quiet->Stdout();
  quiet->Signal(SIGTERM);
  ASSERT_TRUE(quiet->Wait(kExitLimit).has_value());
  EXPECT_THAT(quiet->Stdout(), ::testing::Not(HasSubstr("BLE")));

  auto c = Start(dir, {"--ble-provisioning", "--ble-window", "5m"});
  ASSERT_TRUE(c->WaitForStdout("控制台已启动", kStartLimit)) << c->Stdout();
  int port = StartedPort(c->Stdout());
  ASSERT_GT(port, 0);
  EXPECT_THAT(
      ExchangePlain(port, "GET /api/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").value_or(""),
      StartsWith("HTTP/1.1 200"));
  c->Signal(SIGTERM);
  ASSERT_TRUE(c->Wait(kExitLimit).has_value());
  const std::string out = c->Stdout();
  const std::string ble = "level=WARN msg=\"BLE 配网未启动\" err=\"BLE 配网不可用: 连接 BlueZ D-Bus: ";
  EXPECT_THAT(out, HasSubstr(ble));
  EXPECT_EQ(out.find(ble), out.rfind(ble)) << "one line";
  EXPECT_EQ(out.find("BLE"), out.find(ble) + std::string("level=WARN msg=\"").size()) << "nothing else about BLE";
}

// A request naming a foreign host (DNS rebinding) is refused; the names the
// operator lists are not.
TEST(StartupTest, ForeignHostNamesAreRefused) {
  TempDir dir;
  auto c = Start(dir, {"--allowed-hosts", " hand.example.com ,"});
  ASSERT_TRUE(c->WaitForStdout("控制台已启动", kStartLimit)) << c->Stdout();
  int port = StartedPort(c->Stdout());
  ASSERT_GT(port, 0);
  auto ask = [&](const std::string& host) {
    std::string req = "GET /api/controller/pairing-code HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                      "\r\nConnection: close\r\n\r\n";
    std::string raw = ExchangePlain(port, req).value_or("");
    HTTPResponse r;
    EXPECT_TRUE(ParseResponse(raw, &r)) << raw;
    return r;
  };
  const std::string p = ":" + std::to_string(port);
  HTTPResponse evil = ask("evil.example" + p);
  EXPECT_EQ(evil.status, 403);
  EXPECT_THAT(evil.body, HasSubstr("请求的主机名未获允许"));
  EXPECT_THAT(evil.body, ::testing::Not(::testing::ContainsRegex("[0-9]{6}")));
  for (const std::string& host : {"127.0.0.1" + p, "localhost" + p, "hand.example.com" + p}) {
    EXPECT_EQ(ask(host).status, 200) << host;
  }
  c->Signal(SIGTERM);
  ASSERT_TRUE(c->Wait(kExitLimit).has_value());
}

// Large uploads are refused while they are read: eight concurrent 60 MiB
// bodies (declared and streamed) leave the controller's memory where it was.
TEST(StartupTest, MemoryStaysFlatWithManyLargeUploads) {
  TempDir dir;
  auto c = Start(dir);
  ASSERT_TRUE(c->WaitForStdout("控制台已启动", kStartLimit)) << c->Stdout();
  int port = StartedPort(c->Stdout());
  ASSERT_GT(port, 0);
  HTTPResponse warm;
  ASSERT_TRUE(GetInfoPlain(port, &warm));
  const long before = RSSKiB(c->pid());
  ASSERT_GT(before, 0);

  constexpr size_t kBody = 60u << 20;
  std::atomic<int> refused{0};
  std::atomic<size_t> sentTotal{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < 8; ++i) {
    uploads.emplace_back([&, i] {
      int fd = Connect(port);
      if (fd < 0) return;
      const bool chunked = i % 2 == 1;
      std::string head = "POST /api/gestures HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::string piece(1 << 20, ' ');
      if (chunked) piece = "100000\r\n" + piece + "\r\n";
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      for (size_t sent = 0; sent < kBody && std::chrono::steady_clock::now() < deadline;) {
        ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the server stopped reading and closed
        sent += static_cast<size_t>(n);
        sentTotal += static_cast<size_t>(n);
      }
      std::string raw;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (raw.rfind("HTTP/1.1 413 ", 0) == 0 &&
          raw.find("请求体无效: http: request body too large") != std::string::npos) {
        ++refused;
      }
    });
  }
  for (auto& t : uploads) t.join();
  const long after = RSSKiB(c->pid());
  EXPECT_GE(refused.load(), 4) << "most uploaders read the 413 envelope";
  EXPECT_LT(sentTotal.load(), size_t{8} * kBody / 4) << "the server stopped reading early";
  EXPECT_LT(after - before, 32 * 1024) << "RSS before " << before << " KiB, after " << after << " KiB";
  std::printf("RSS before uploads %ld KiB, after %ld KiB; %zu MiB sent by the clients\n", before, after,
              sentTotal.load() >> 20);

  HTTPResponse still;
  ASSERT_TRUE(GetInfoPlain(port, &still));
  EXPECT_EQ(still.status, 200);
  c->Signal(SIGTERM);
  ASSERT_TRUE(c->Wait(kExitLimit).has_value());
}

}  // namespace
}  // namespace dashboard_test

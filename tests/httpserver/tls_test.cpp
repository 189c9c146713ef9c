#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "httpserver/http_client.h"
#include "httpserver/server.h"
#include "testutil/status.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/httpserver-tls-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

void WriteKey(EVP_PKEY* key, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(f);
}

// A self-signed certificate for "localhost" signed by key.
void WriteCert(EVP_PKEY* key, const std::string& path) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(PEM_write_X509(f, x), 1);
  std::fclose(f);
  X509_free(x);
}

httpserver::ServerOptions TLSOptions(const std::string& cert, const std::string& key) {
  httpserver::ServerOptions o;
  o.handler = [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    w.Write(std::string(r.tls ? "tls " : "plain ") + r.path);
  };
  o.tls = httpserver::TLSFiles{cert, key};
  o.log = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
  return o;
}

TEST(TLSTest, ServesHTTPSWithPEMFiles) {
  TempDir dir;
  EVP_PKEY* key = NewKey();
  ASSERT_NE(key, nullptr);
  WriteKey(key, dir.path + "/key.pem");
  WriteCert(key, dir.path + "/cert.pem");
  EVP_PKEY_free(key);

  testhttp::RunningServer s(TLSOptions(dir.path + "/cert.pem", dir.path + "/key.pem"));
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.port()});
  stream.handshake(asio::ssl::stream_base::client);

  // Two requests on one TLS connection.
  boost::beast::flat_buffer buf;
  for (const char* path : {"/one", "/two"}) {
    SCOPED_TRACE(path);
    http::request<http::empty_body> req{http::verb::get, path, 11};
    req.set(http::field::host, "localhost");
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), std::string("tls ") + path);
    EXPECT_TRUE(res.keep_alive());
  }

  // A plain-text request on the TLS port gets no HTTP answer.
  testhttp::Conn plain(s.port());
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(plain.WaitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(plain.leftover().find("HTTP/1.1 200"), std::string::npos);
}

// The suite a TLS 1.2 (or newer) handshake offering only ciphers agrees
// on, or "" when the server refuses. The client itself accepts anything.
std::string Negotiate(uint16_t port, const std::string& ciphers, bool tls13 = false) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 0);
  std::string out;
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) == 1) {
    testhttp::Conn tcp(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, tcp.fd());
    if (SSL_connect(ssl) == 1) out = tls13 ? SSL_get_version(ssl) : SSL_get_cipher_name(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  SSL_CTX_free(ctx);
  return out;
}

// TLS 1.2 is served with forward-secret AEAD suites only, in the server's
// order; static-RSA and CBC suites are refused. TLS 1.3 works as before.
TEST(TLSTest, OnlyForwardSecretAEADSuitesInTheServersOrder) {
  struct KeyCase {
    const char* name;
    EVP_PKEY* (*make)();
    std::vector<std::pair<std::string, std::string>> offers;  // offer, suite agreed ("" refused)
  };
  const KeyCase keys[] = {
      {"RSA",
       [] { return EVP_RSA_gen(2048); },
       {{"AES128-SHA", ""},
        {"AES256-GCM-SHA384", ""},
        {"ECDHE-RSA-AES128-SHA", ""},
        {"ECDHE-RSA-AES256-SHA384", ""},
        {"DHE-RSA-AES128-GCM-SHA256", ""},
        {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        // The client's preference does not decide.
        {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"}}},
      {"EC",
       [] { return NewKey(); },
       {{"ECDHE-ECDSA-AES128-SHA", ""},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"}}},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    EVP_PKEY* key = k.make();
    ASSERT_NE(key, nullptr);
    WriteKey(key, dir.path + "/key.pem");
    WriteCert(key, dir.path + "/cert.pem");
    EVP_PKEY_free(key);
    testhttp::RunningServer s(TLSOptions(dir.path + "/cert.pem", dir.path + "/key.pem"));
    for (const auto& [offer, want] : k.offers) {
      SCOPED_TRACE(offer);
      EXPECT_EQ(Negotiate(s.port(), offer), want);
    }
    EXPECT_EQ(Negotiate(s.port(), "DEFAULT", true), "TLSv1.3");
  }
}

TEST(TLSTest, BadKeyFilesFailWhenServingStarts) {
  TempDir dir;
  EVP_PKEY* key = NewKey();
  EVP_PKEY* other = NewKey();
  WriteCert(key, dir.path + "/cert.pem");
  WriteKey(other, dir.path + "/other.pem");
  EVP_PKEY_free(key);
  EVP_PKEY_free(other);

  struct Case {
    std::string name, cert, key, want;
  };
  const Case cases[] = {
      {"key of another certificate", dir.path + "/cert.pem", dir.path + "/other.pem",
       "tls: private key does not match public key"},
      {"missing key file", dir.path + "/cert.pem", dir.path + "/nope.pem", "no such file or directory"},
      {"key file that is a certificate", dir.path + "/cert.pem", dir.path + "/cert.pem",
       "tls: failed to load private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = httpserver::Listen("127.0.0.1:0");
    ASSERT_OK(l);
    httpserver::Server srv(TLSOptions(c.cert, c.key));
    base::Error err = srv.Serve(*l);
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.Text(), ::testing::HasSubstr(c.want));
  }
}

}  // namespace

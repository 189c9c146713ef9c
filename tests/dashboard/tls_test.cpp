#include "dashboard/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard/test_certs.h"

#include "testutil/status.h"

namespace dashboard {
namespace {

using dashboard_test::KeyAndCert;
using dashboard_test::MakeKeyPEM;
using dashboard_test::MakeSelfSigned;
using dashboard_test::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A CERTIFICATE block whose bytes are valid base64 but not a certificate.
const char kBogusCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "aGVsbG8gd29ybGQsIHRoaXMgaXMgbm90IGEgY2VydGlmaWNhdGU=\n"
    "-----END CERTIFICATE-----\n";

TEST(CertificateFingerprintTest, DigestOfTheFirstCertificate) {
  TempDir dir;
  KeyAndCert a = MakeSelfSigned();
  KeyAndCert b = MakeSelfSigned("other");
  ASSERT_NE(a.fingerprint, b.fingerprint);

  struct Case {
    std::string label;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"certificate alone", a.certPEM, a.fingerprint},
      {"chain: the first block counts", a.certPEM + b.certPEM, a.fingerprint},
      {"certificate then its key", a.certPEM + a.keyPEM, a.fingerprint},
      {"text before the block is skipped", "subject=CN=127.0.0.1\nissuer=whatever\n" + b.certPEM, b.fingerprint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto fp = certificateFingerprint(dir.Write("cert.pem", c.content));
    ASSERT_OK(fp);
    EXPECT_EQ(*fp, c.want);
    EXPECT_THAT(*fp, MatchesRegex("[0-9a-f]{64}"));
  }
}

TEST(CertificateFingerprintTest, Failures) {
  TempDir dir;
  KeyAndCert a = MakeSelfSigned();
  struct Case {
    std::string label;
    std::string content;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"private key first", a.keyPEM + a.certPEM, "未找到 PEM CERTIFICATE"},
      {"private key only", MakeKeyPEM(), "未找到 PEM CERTIFICATE"},
      {"not PEM at all", "this is not a certificate\n", "未找到 PEM CERTIFICATE"},
      {"DER bytes instead of PEM", std::string("\x30\x82\x01\x0a\x02\x82", 6), "未找到 PEM CERTIFICATE"},
      {"empty file", "", "未找到 PEM CERTIFICATE"},
      {"certificate block that does not parse", kBogusCertificate, "x509: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto fp = certificateFingerprint(dir.Write("cert.pem", c.content));
    ASSERT_FALSE(fp.ok());
    if (c.wantPrefix == "未找到 PEM CERTIFICATE") {
      EXPECT_EQ(fp.error().Text(), c.wantPrefix);
    } else {
      EXPECT_THAT(fp.error().Text(), StartsWith(c.wantPrefix));
    }
  }
}

TEST(CertificateFingerprintTest, ReadErrorIsPassedOn) {
  TempDir dir;
  std::string missing = dir.path() + "/missing.pem";
  auto fp = certificateFingerprint(missing);
  ASSERT_FALSE(fp.ok());
  EXPECT_THAT(fp.error().Text(), HasSubstr(missing));
  EXPECT_THAT(fp.error().Text(), HasSubstr("no such file or directory"));
}

TEST(CheckTLSOptionsTest, PairsAndCertificates) {
  TempDir dir;
  KeyAndCert a = MakeSelfSigned();
  std::string cert = dir.Write("cert.pem", a.certPEM);
  std::string key = dir.Write("key.pem", a.keyPEM);
  std::string keyFirst = dir.Write("mixed.pem", a.keyPEM + a.certPEM);

  struct Case {
    std::string label;
    std::string cert, key;
    std::string wantErr;  // empty: success
    bool wantEnabled = false;
    std::string wantFingerprint;
  };
  const Case cases[] = {
      {"no TLS", "", "", "", false, ""},
      {"certificate without key", cert, "", "--tls-cert 与 --tls-key 必须同时提供", false, ""},
      {"key without certificate", "", key, "--tls-cert 与 --tls-key 必须同时提供", false, ""},
      {"key block where the certificate should be", keyFirst, key, "TLS 证书无效: 未找到 PEM CERTIFICATE", false, ""},
      {"missing certificate file", dir.path() + "/nope.pem", key,
       "TLS 证书无效: open " + dir.path() + "/nope.pem: no such file or directory", false, ""},
      // The key is only loaded when serving starts.
      {"certificate and any key path", cert, dir.path() + "/absent-key.pem", "", true, a.fingerprint},
      {"certificate and key", cert, key, "", true, a.fingerprint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = CheckTLSOptions(c.cert, c.key);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.wantErr);
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->enabled, c.wantEnabled);
    EXPECT_EQ(r->fingerprint, c.wantFingerprint);
  }
}

}  // namespace
}  // namespace dashboard

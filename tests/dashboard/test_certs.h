// Self-signed certificates and keys made with OpenSSL for the TLS tests.
#pragma once

#include <string>

namespace dashboard_test {

struct KeyAndCert {
  std::string keyPEM;       // PKCS#8 "PRIVATE KEY"
  std::string certPEM;      // "CERTIFICATE"
  std::string fingerprint;  // SHA-256 of the DER, lower-case hex, via X509_digest
};

// A fresh P-256 key and a self-signed certificate for 127.0.0.1/localhost.
KeyAndCert MakeSelfSigned(const std::string& commonName = "127.0.0.1");

// A fresh P-256 key alone, as PEM.
std::string MakeKeyPEM();

// A temporary directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes name inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace dashboard_test

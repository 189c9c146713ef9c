// A throw-away certificate authority and server certificates for the TLS
// tests, made with OpenSSL at test time.
#pragma once

#include <string>
#include <vector>

namespace cloudtest {

struct PEMPair {
  std::string certPEM;
  std::string keyPEM;
};

class TestCA {
 public:
  TestCA();  // a fresh P-256 CA key and self-signed CA certificate
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& certPEM() const { return certPEM_; }
  // A server certificate signed by this CA for the given names; entries
  // that parse as IP addresses become IP subject alternative names.
  PEMPair Issue(const std::vector<std::string>& names) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string certPEM_;
};

}  // namespace cloudtest

// An Ed25519 key for tests that play a controller: its raw public key and
// signatures made with OpenSSL, as a controller makes its enrolment proof.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "cloud/store.h"

namespace cloudtest {

class TestKey {
 public:
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  std::string PublicKey() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &n);
    out.resize(n);
    return out;
  }

  std::string Sign(std::string_view message) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    return sig;
  }

  // The proof of an enrolment or link with code for id.
  cloud::DeviceProof Proof(std::string_view code, std::string_view id) const {
    return {PublicKey(), Sign(cloud::DeviceProofMessage(code, id))};
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace cloudtest

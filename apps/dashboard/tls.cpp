#include "dashboard/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/files.h"
#include "base/format.h"

namespace dashboard {

namespace {

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

}  // namespace

base::Result<std::string> certificateFingerprint(const std::string& path) {
  ASSIGN_OR_RETURN(std::string pem, base::ReadFile(path));

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return base::Error::New("x509: out of memory");
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len);
  std::unique_ptr<char, OpenSSLFree> name(rawName);
  std::unique_ptr<char, OpenSSLFree> header(rawHeader);
  std::unique_ptr<unsigned char, OpenSSLFree> data(rawData);
  // The reader leaves "no start line" and similar on the thread's queue.
  ERR_clear_error();
  if (ok != 1 || !name || std::string_view(name.get()) != "CERTIFICATE") {
    return base::Error::New("未找到 PEM CERTIFICATE");
  }

  const unsigned char* p = data.get();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, len), &X509_free);
  if (!cert) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    std::string detail = reason ? reason : "";
    return base::Error::New(detail.empty() ? "x509: malformed certificate" : "x509: malformed certificate: " + detail);
  }
  if (p != data.get() + len) return base::Error::New("x509: trailing data");

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(data.get(), static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return base::Error::New("sha256: digest failed");
  }
  std::string hex;
  hex.reserve(digestLen * 2);
  for (unsigned int i = 0; i < digestLen; ++i) hex += base::Sprintf("%02x", digest[i]);
  return hex;
}

base::Result<TLSSettings> CheckTLSOptions(const std::string& certPath, const std::string& keyPath) {
  if (certPath.empty() != keyPath.empty()) {
    return base::Error::New("--tls-cert 与 --tls-key 必须同时提供");
  }
  TLSSettings s;
  if (certPath.empty()) return s;
  auto fp = certificateFingerprint(certPath);
  if (!fp.ok()) return base::WithCause("TLS 证书无效: " + fp.error().Text(), fp.error());
  s.enabled = true;
  s.fingerprint = *fp;
  return s;
}

}  // namespace dashboard

/*
 * Builds the context for a server's TLS handshakes from a PEM certificate chain and private key.
 * Both files are read first, then protocol limits, ciphers, certificate, key and ALPN are set in
 * turn. The first failure returns an error and drops the half-built context.
 */
#include "httpserver/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/buffer.hpp>

#include "base/files.h"
#include "base/format.h"

namespace httpserver {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// ECDHE with AES-GCM or ChaCha20-Poly1305, strongest-first as widely
// recommended for servers that still serve TLS 1.2 clients.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

base::Result<std::shared_ptr<ssl::context>> NewServerTLSContext(const TLSFiles& t) {
  auto certPEM = base::ReadFile(t.certFile);
  if (!certPEM.ok()) return certPEM.error();
  auto keyPEM = base::ReadFile(t.keyFile);
  if (!keyPEM.ok()) return keyPEM.error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // TLS 1.2 only with forward-secret key exchange and authenticated
  // encryption, in our order rather than the client's (TLS 1.3 suites
  // are all of that kind and stay as the library has them).
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTLS12Ciphers) != 1) {
    // OpenSSL's error queue is per thread; an entry left here could be taken for the failure of a
    // later TLS call on this thread.
    ERR_clear_error();
    return base::Error::New("tls: no usable cipher suite");
  }
  boost::system::error_code ec;
  // The certificate goes in before the key, because OpenSSL compares a new key with the
  // certificate already loaded.
  ctx->use_certificate_chain(asio::buffer(*certPEM), ec);
  if (ec) return base::Errorf("tls: failed to load certificate %s: %s", t.certFile, ec.message());
  ctx->use_private_key(asio::buffer(*keyPEM), ssl::context::pem, ec);
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    return base::Error::New("tls: private key does not match public key");
  }
  if (ec) return base::Errorf("tls: failed to load private key %s: %s", t.keyFile, ec.message());
  // Catches a key of another type than the certificate, say EC against RSA, which the load above
  // accepts since OpenSSL keeps a slot per key type.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  // ALPN wire form: a length byte, 8, then the eight characters of the name. Static, as handshakes
  // read it after this function returns.
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kALPN, sizeof kALPN, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          // A client offering only "h2" lands here, and the handshake goes on without ALPN instead
          // of failing.
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

}  // namespace httpserver

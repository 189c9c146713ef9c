// The controller's Ed25519 key: the id is bound to it at the cloud, which
// accepts a later enrolment or link of that id only with a signature from
// it. Kept as PKCS#8 PEM, readable by the controller alone.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "cloudclient/client.h"
#include "cloudprotocol/device_id.h"

namespace cloudclient {

namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

base::Result<pkeyPtr> parse(const std::string& pem) {
  std::unique_ptr<BIO, bioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  pkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return base::Error::New("not an Ed25519 private key");
  return key;
}

base::Result<std::string> encode(EVP_PKEY* key) {
  std::unique_ptr<BIO, bioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Error::New("PEM encoding failed");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

struct DeviceKey::impl {
  pkeyPtr key;
};

DeviceKey::DeviceKey() = default;
DeviceKey::~DeviceKey() = default;

base::Result<std::shared_ptr<DeviceKey>> DeviceKey::LoadOrCreate(const std::string& path) {
  auto out = std::shared_ptr<DeviceKey>(new DeviceKey());
  out->impl_ = std::make_unique<impl>();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto pem = base::ReadFile(path);
    if (!pem.ok()) return base::Errorf("读取控制器密钥: %w", pem.error());
    auto key = parse(*pem);
    if (!key.ok()) return base::Errorf("解析控制器密钥: %w", key.error());
    out->impl_->key = std::move(*key);
    return out;
  }
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return base::Error::New("生成控制器密钥失败");
  ASSIGN_OR_RETURN(std::string pem, encode(key.get()));
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto e = base::MkdirAll(dir, 0700); !e.ok()) return base::Errorf("保存控制器密钥: %w", e);
  }
  // Written once, atomically, readable by the controller alone: a crash
  // leaves either no key or the whole key.
  if (auto e = base::WriteFileAtomic(path, pem, 0600); !e.ok()) return base::Errorf("保存控制器密钥: %w", e);
  out->impl_->key = std::move(key);
  return out;
}

std::string DeviceKey::PublicKey() const {
  std::string out(32, '\0');
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(impl_->key.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) return "";
  out.resize(n);
  return out;
}

base::Result<std::string> DeviceKey::Sign(std::string_view message) const {
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key.get()) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Error::New("控制器密钥签名失败");
  sig.resize(n);
  return sig;
}

std::string ProofMessage(std::string_view code, std::string_view deviceID) {
  // The same bytes the cloud checks: a fixed prefix, the code, the id.
  std::string m = "zelvix-device-proof-v1\n";
  m += base::TrimSpace(code);
  m += '\n';
  m += base::TrimSpace(deviceID);
  return m;
}

base::Result<std::string> KeyIDFor(std::string_view stored, const std::string& statePath, const std::string& keyPath) {
  if (!stored.empty()) {
    // Enrolled: clouds know the id (its secret links it, its key, if any,
    // re-enrols it). Keyed: the id is the key's or was bound to it.
    std::error_code ec;
    const bool enrolled = std::filesystem::exists(statePath, ec);
    if (ec) return base::Errorf("读取云连接状态: %w", base::Error::New(ec.message()));
    const bool keyed = std::filesystem::exists(keyPath, ec);
    if (ec) return base::Errorf("读取控制器密钥: %w", base::Error::New(ec.message()));
    if (enrolled || keyed) return std::string();
  }
  ASSIGN_OR_RETURN(auto key, DeviceKey::LoadOrCreate(keyPath));
  return cloudprotocol::KeyDerivedID(key->PublicKey());
}

}  // namespace cloudclient

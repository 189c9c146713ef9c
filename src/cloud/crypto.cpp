// Password hashing, token hashing, secure random tokens, base64 and the
// record time format of the store.
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/base64.h"
#include "base/format.h"
#include "base/rfc3339.h"
#include "base/thread_annotations.h"
#include "cloud/store.h"

namespace cloud {

base::Result<std::string> Argon2idRaw(std::string_view password, std::string_view salt) {
  std::string out(kArgonHashLen, '\0');
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return base::Errorf("计算密码哈希: %s", argon2_error_message(rc));
  return out;
}

struct HashGate::State {
  base::Mutex mu;
  std::condition_variable cv;
  size_t running GUARDED_BY(mu) = 0;
  size_t waiting GUARDED_BY(mu) = 0;
};

HashGate::HashGate(size_t slots, size_t maxWaiting, std::chrono::nanoseconds maxWait)
    : slots_(slots == 0 ? 1 : slots), maxWaiting_(maxWaiting), maxWait_(maxWait), state_(std::make_shared<State>()) {}

size_t HashGate::Running() const {
  base::MutexLock lk(state_->mu);
  return state_->running;
}

base::Result<std::string> HashGate::Argon2id(std::string_view password, std::string_view salt) {
  {
    base::UniqueLock lk(state_->mu);
    if (state_->running >= slots_) {
      if (state_->waiting >= maxWaiting_) return ErrHashBusy;
      ++state_->waiting;
      bool got =
          state_->cv.wait_for(lk.native(), maxWait_, [&]() REQUIRES(state_->mu) { return state_->running < slots_; });
      --state_->waiting;
      if (!got) return ErrHashBusy;
    }
    ++state_->running;
  }
  auto result = Argon2idRaw(password, salt);
  {
    base::MutexLock lk(state_->mu);
    --state_->running;
  }
  state_->cv.notify_one();
  return result;
}

std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string TokenHash(std::string_view token) { return SHA256(base::TrimSpace(token)); }

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string raw(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    return base::Error::New("the secure random source failed");
  }
  return raw;
}

base::Result<std::string> RandomToken(size_t n) {
  auto raw = RandomBytes(n);
  if (!raw.ok()) return base::Errorf("生成安全随机值: %w", raw.error());
  return base::Base64Encode(*raw, base::kBase64RawURL);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string FormatTime(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

base::Result<Time> ParseTime(std::string_view text) {
  static const base::Error kBad = base::Error::New("invalid RFC 3339 time");
  auto t = base::ParseRFC3339(text);
  if (!t) return kBad;
  return Time(std::chrono::duration_cast<Time::duration>(t->time_since_epoch()));
}

}  // namespace cloud

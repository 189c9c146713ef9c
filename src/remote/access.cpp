#include "remote/access.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/rfc3339.h"
#include "base/strings.h"

namespace remote {

const base::Error ErrInvalidPairingCode = base::Error::New("配对码无效");
const base::Error ErrTooManyPairingAttempts = base::Error::New("配对尝试过多，请稍后重试");
const base::Error ErrClientLimit = base::Error::New("已配对客户端数量已达上限");
const base::Error ErrClientNotFound = base::Error::New("已配对客户端不存在");

namespace {

constexpr size_t kMaxNameRunes = 64;
constexpr size_t kIDBytes = 12;
constexpr size_t kTokenBytes = 32;
// Attempt records of sources that went quiet are equivalent to no record at
// all; past this many we drop those so a flood of addresses cannot grow the
// map without bound.
constexpr size_t kAttemptPruneThreshold = 1024;

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    out.push_back(r);
    i += n;
  }
  return out;
}

std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Constant-time equality of two texts; texts of different lengths differ.
bool SecureEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<std::string> RandomID(const Options& opts, size_t n) {
  std::vector<uint8_t> buf(n);
  RETURN_IF_ERROR(opts.random(buf));
  std::string s = base::Base64Encode({reinterpret_cast<const char*>(buf.data()), buf.size()}, base::kBase64RawURL);
  OPENSSL_cleanse(buf.data(), buf.size());
  return s;
}

// A uniform number in [0, 999999] formatted with six digits. Rejection
// sampling keeps every code equally likely.
base::Result<std::string> RandomCode(const Options& opts) {
  constexpr uint32_t kRange = 1000000;
  constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kRange + 1) % kRange;  // multiple of kRange, minus 1
  for (;;) {
    uint8_t b[4];
    RETURN_IF_ERROR(opts.random(b));
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    OPENSSL_cleanse(b, sizeof b);
    if (v > kLimit) continue;
    return base::Sprintf("%06d", v % kRange);
  }
}

// ---- JSON of the identity file -------------------------------------------

bool KeyIs(std::string_view key, std::string_view want) { return base::EqualFoldASCII(key, want); }

base::Error DecodeString(const nlohmann::json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return base::Error();
  if (!v.is_string()) return base::Errorf("cannot unmarshal %s into field %s of type string", v.type_name(), field);
  out = v.get<std::string>();
  return base::Error();
}

}  // namespace

// ---- public helpers -------------------------------------------------------

std::string NormalizeName(std::string_view name, std::string_view def) {
  std::vector<char32_t> runes;
  for (char32_t r : Runes(name)) {
    if (!IsControl(r)) runes.push_back(r);
  }
  size_t b = 0, e = runes.size();
  while (b < e && base::IsSpaceRune(runes[b])) ++b;
  while (e > b && base::IsSpaceRune(runes[e - 1])) --e;
  if (b == e) return std::string(def);
  e = std::min(e, b + kMaxNameRunes);
  std::string out;
  for (size_t i = b; i < e; ++i) base::AppendRune(out, runes[i]);
  return out;
}

std::string TokenHash(std::string_view token) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    // Cannot happen with the built-in provider; an empty hash never matches.
    return std::string();
  }
  return Hex(md, n);
}

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string f = base::Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

base::Result<TimePoint> ParseTime(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  if (!t) return base::Errorf("parsing time %q: not an RFC 3339 time", s);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(t->time_since_epoch()));
}

base::Error SystemRandom(std::span<uint8_t> out) {
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::getrandom(out.data() + off, out.size() - off, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("getrandom", "", errno);
    }
    off += static_cast<size_t>(n);
  }
  return base::Error();
}

void to_json(nlohmann::ordered_json& j, const Client& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["createdAt"] = FormatTime(c.createdAt);
}

void to_json(nlohmann::ordered_json& j, const Credential& c) {
  j = nlohmann::ordered_json::object();
  nlohmann::ordered_json client;
  to_json(client, c.client);
  j["client"] = std::move(client);
  j["token"] = c.token;
}

// ---- Access ---------------------------------------------------------------

namespace {

Options Resolve(Options o) {
  if (!o.now) o.now = [] { return std::chrono::system_clock::now(); };
  if (!o.random) o.random = SystemRandom;
  if (!o.logger) o.logger = base::DefaultLogger();
  return o;
}

std::string EncodeState(int64_t version, const std::string& id, const std::string& name,
                        const std::vector<std::pair<Client, std::string>>& clients) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = version;
  j["id"] = id;
  j["name"] = name;
  if (!clients.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& [c, hash] : clients) {
      nlohmann::ordered_json o;
      to_json(o, c);
      o["tokenHash"] = hash;
      arr.push_back(std::move(o));
    }
    j["clients"] = std::move(arr);
  }
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

Access::Access(std::string path, Options opts) : path_(std::move(path)), opts_(std::move(opts)) {}

base::Result<std::unique_ptr<Access>> Open(std::string_view path, std::string_view name, Options options) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return base::Error::New("控制服务状态文件路径不能为空");
  std::unique_ptr<Access> a(new Access(std::string(path), Resolve(std::move(options))));
  std::lock_guard lock(a->mu_);
  RETURN_IF_ERROR(a->loadOrCreateLocked(name));
  auto code = RandomCode(a->opts_);
  if (!code.ok()) return base::Errorf("生成配对码: %w", code.error());
  a->code_ = std::move(code).value();
  return a;
}

base::Error Access::loadOrCreateLocked(std::string_view name) {
  std::string normalized = NormalizeName(name, kDefaultControllerName);
  auto data = base::ReadFile(path_);
  if (!data.ok()) {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
      std::string given;
      if (opts_.idSource) {
        auto sourced = opts_.idSource("");
        if (!sourced.ok()) return base::Errorf("生成控制服务 ID: %w", sourced.error());
        given = std::move(sourced).value();
      }
      if (given.empty()) {
        auto id = RandomID(opts_, kIDBytes);
        if (!id.ok()) return base::Errorf("生成控制服务 ID: %w", id.error());
        given = std::move(id).value();
      }
      State fresh;
      fresh.version = 1;
      fresh.id = std::move(given);
      fresh.name = normalized;
      RETURN_IF_ERROR(persistLocked(fresh));
      state_ = std::move(fresh);
      return base::Error();
    }
    return base::Errorf("读取控制服务状态: %w", data.error());
  }

  State st;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*data);
  } catch (const std::exception& e) {
    return base::Errorf("解析控制服务状态: %w", base::Error::New(e.what()));
  }
  auto decodeErr = [](const base::Error& e) { return base::Errorf("解析控制服务状态: %w", e); };
  if (!j.is_object()) {
    return decodeErr(base::Errorf("cannot unmarshal %s into a controller state object", j.type_name()));
  }
  // Member names match without regard to letter case, the last one winning.
  for (const auto& [key, v] : j.items()) {
    if (KeyIs(key, "version")) {
      if (v.is_null()) continue;
      if (!v.is_number_integer()) {
        return decodeErr(base::Errorf("cannot unmarshal %s into field version of type int", v.type_name()));
      }
      st.version = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? -1 : v.get<int64_t>();
    } else if (KeyIs(key, "id")) {
      if (auto e = DecodeString(v, "id", st.id); !e.ok()) return decodeErr(e);
    } else if (KeyIs(key, "name")) {
      if (auto e = DecodeString(v, "name", st.name); !e.ok()) return decodeErr(e);
    } else if (KeyIs(key, "clients")) {
      if (v.is_null()) continue;
      if (!v.is_array()) {
        return decodeErr(base::Errorf("cannot unmarshal %s into field clients of type array", v.type_name()));
      }
      st.clients.clear();
      for (const auto& item : v) {
        if (item.is_null()) {
          st.clients.push_back({});
          continue;
        }
        if (!item.is_object()) {
          return decodeErr(base::Errorf("cannot unmarshal %s into a client object", item.type_name()));
        }
        StoredClient sc;
        for (const auto& [ck, cv] : item.items()) {
          if (KeyIs(ck, "id")) {
            if (auto e = DecodeString(cv, "clients.id", sc.client.id); !e.ok()) return decodeErr(e);
          } else if (KeyIs(ck, "name")) {
            if (auto e = DecodeString(cv, "clients.name", sc.client.name); !e.ok()) return decodeErr(e);
          } else if (KeyIs(ck, "tokenHash")) {
            if (auto e = DecodeString(cv, "clients.tokenHash", sc.tokenHash); !e.ok()) return decodeErr(e);
          } else if (KeyIs(ck, "createdAt")) {
            if (cv.is_null()) continue;
            if (!cv.is_string()) {
              return decodeErr(
                  base::Errorf("cannot unmarshal %s into field clients.createdAt of type time", cv.type_name()));
            }
            auto t = ParseTime(cv.get<std::string>());
            if (!t.ok()) return decodeErr(t.error());
            sc.client.createdAt = *t;
          }
        }
        st.clients.push_back(std::move(sc));
      }
    }
  }
  if (st.version != 1 || base::TrimSpace(st.id).empty()) {
    return base::Errorf("控制服务状态版本无效: %d", st.version);
  }

  bool rewrite = false;
  if (opts_.idSource) {
    auto replacement = opts_.idSource(st.id);
    if (!replacement.ok()) return base::Errorf("生成控制服务 ID: %w", replacement.error());
    if (!replacement->empty() && *replacement != st.id) {
      opts_.logger->Info("控制器 ID 已改为由密钥派生", {{"from", st.id}, {"to", *replacement}});
      st.id = std::move(replacement).value();
      rewrite = true;
    }
  }
  if (!name.empty() && normalized != st.name) {
    st.name = normalized;
    rewrite = true;
  } else if (base::TrimSpace(st.name).empty()) {
    st.name = std::string(kDefaultControllerName);
    rewrite = true;
  }
  if (rewrite) RETURN_IF_ERROR(persistLocked(st));
  state_ = std::move(st);
  return base::Error();
}

base::Error Access::persistLocked(const State& state) {
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto e = base::MkdirAll(dir, 0700); !e.ok()) return base::Errorf("创建控制服务数据目录: %w", e);

  std::vector<std::pair<Client, std::string>> clients;
  clients.reserve(state.clients.size());
  for (const auto& c : state.clients) clients.emplace_back(c.client, c.tokenHash);
  std::string data;
  try {
    data = EncodeState(state.version, state.id, state.name, clients);
  } catch (const std::exception& e) {
    return base::Errorf("编码控制服务状态: %w", base::Error::New(e.what()));
  }

  // Memory changes only after a complete save; a failure at any step,
  // the directory flush included, fails the operation.
  base::Error err = base::WriteFileAtomic(path_, data, 0600);
  if (err.ok()) return base::Error();
  switch (base::AtomicWriteStep(err).value_or(base::WriteStep::kWrite)) {
    case base::WriteStep::kCreate:
      return base::Errorf("创建控制服务临时状态: %w", err);
    case base::WriteStep::kWrite:
      return base::Errorf("写入控制服务状态: %w", err);
    case base::WriteStep::kRename:
      return base::Errorf("替换控制服务状态: %w", err);
    case base::WriteStep::kSyncDir:
      return base::Errorf("同步控制服务数据目录: %w", err);
  }
  return err;
}

std::string Access::ID() const {
  std::lock_guard lock(mu_);
  return state_.id;
}

std::string Access::Name() const {
  std::lock_guard lock(mu_);
  return state_.name;
}

std::string Access::PairingCode() const {
  std::lock_guard lock(mu_);
  return code_;
}

std::vector<Client> Access::Clients() const {
  std::lock_guard lock(mu_);
  std::vector<Client> out;
  out.reserve(state_.clients.size());
  for (const auto& c : state_.clients) out.push_back(c.client);
  return out;
}

void Access::pruneAttemptsLocked(TimePoint now) {
  if (attempts_.size() < kAttemptPruneThreshold) return;
  std::erase_if(attempts_, [&](const auto& kv) {
    const Attempts& a = kv.second;
    bool blocked = a.blockedUntil && now < *a.blockedUntil;
    bool windowOpen = a.windowStart && now - *a.windowStart <= kAttemptWindow;
    return !blocked && !windowOpen;
  });
}

base::Result<Credential> Access::Pair(std::string_view source, std::string_view code, std::string_view name) {
  std::lock_guard lock(mu_);
  const TimePoint now = opts_.now();
  std::string key(base::TrimSpace(source));
  if (key.empty()) key = "unknown";

  if (global_.blockedUntil && now < *global_.blockedUntil) return ErrTooManyPairingAttempts;
  auto it = attempts_.find(key);
  if (it != attempts_.end() && it->second.blockedUntil && now < *it->second.blockedUntil) {
    return ErrTooManyPairingAttempts;
  }
  if (it == attempts_.end()) {
    pruneAttemptsLocked(now);
    it = attempts_.emplace(key, Attempts{}).first;
  }
  Attempts& rec = it->second;
  if (!rec.windowStart || now - *rec.windowStart > kAttemptWindow) {
    rec = Attempts{now, 0, std::nullopt};
  }

  if (!SecureEqual(base::TrimSpace(code), code_)) {
    if (!global_.windowStart || now - *global_.windowStart >= kGlobalFailureWindow) {
      global_ = Attempts{now, 0, std::nullopt};
    }
    if (++global_.failures >= opts_.globalFailureBudget) {
      // Somebody is guessing from many places: the code they have been
      // narrowing down is worthless from now on, and nobody gets another
      // try for the rest of the window. The new code is shown locally only.
      global_.blockedUntil = *global_.windowStart + kGlobalFailureWindow;
      auto fresh = RandomCode(opts_);
      if (fresh.ok()) {
        code_ = std::move(fresh).value();
        opts_.logger->Warn("配对失败次数过多，已更换配对码并暂停配对",
                           {{"count", global_.failures}, {"until", FormatTime(*global_.blockedUntil)}});
      } else {
        opts_.logger->Warn(
            "配对失败次数过多，已暂停配对（配对码未能更换）",
            {{"count", global_.failures}, {"until", FormatTime(*global_.blockedUntil)}, {"err", fresh.error()}});
      }
      ++rec.failures;
      return ErrTooManyPairingAttempts;
    }
    ++rec.failures;
    if (rec.failures >= kMaxFailures) {
      rec.blockedUntil = now + kBlockDuration;
      opts_.logger->Warn("配对尝试过多，已暂时拒绝该来源", {{"addr", key}, {"count", rec.failures}});
      return ErrTooManyPairingAttempts;
    }
    opts_.logger->Debug("配对码无效", {{"addr", key}, {"count", rec.failures}});
    return ErrInvalidPairingCode;
  }
  attempts_.erase(it);

  if (state_.clients.size() >= kMaxClients) return ErrClientLimit;

  auto id = RandomID(opts_, kIDBytes);
  if (!id.ok()) return base::Errorf("生成客户端 ID: %w", id.error());
  auto token = RandomID(opts_, kTokenBytes);
  if (!token.ok()) return base::Errorf("生成客户端令牌: %w", token.error());

  StoredClient sc;
  sc.client.id = std::move(id).value();
  sc.client.name = NormalizeName(name, kDefaultClientName);
  sc.client.createdAt = now;
  sc.tokenHash = TokenHash(*token);

  state_.clients.push_back(sc);
  if (auto e = persistLocked(state_); !e.ok()) {
    state_.clients.pop_back();
    return e;
  }
  return Credential{sc.client, std::move(token).value()};
}

std::optional<Client> Access::Authenticate(std::string_view token) const {
  std::string t(base::TrimSpace(token));
  if (t.empty()) return std::nullopt;
  const std::string hash = TokenHash(t);
  std::lock_guard lock(mu_);
  // Every stored hash is compared, so the time taken does not tell which
  // client (if any) matched.
  const StoredClient* found = nullptr;
  for (const auto& c : state_.clients) {
    if (SecureEqual(hash, c.tokenHash) && found == nullptr) found = &c;
  }
  if (found == nullptr) return std::nullopt;
  return found->client;
}

base::Error Access::Revoke(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(state_.clients.begin(), state_.clients.end(),
                         [&](const StoredClient& c) { return c.client.id == id; });
  if (it == state_.clients.end()) return ErrClientNotFound;
  std::vector<StoredClient> previous = state_.clients;
  state_.clients.erase(it);
  if (auto e = persistLocked(state_); !e.ok()) {
    state_.clients = std::move(previous);
    return e;
  }
  return base::Error();
}

}  // namespace remote

#include "cloud/records.h"

#include "base/base64.h"
#include "base/format.h"

namespace cloud::records {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kDefaultDeviceName = "ZelvixBot Controller";

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).second;
  return n;
}

base::Result<std::string> bytesField(std::string_view bucket, const nlohmann::json& j, const char* key) {
  auto b = base::Base64Decode(text(j, key));
  if (!b.ok()) return base::Errorf("解码 %s 记录: %w", bucket, b.error());
  return *b;
}

// A record holds texts that came from outside (a controller's name from
// its handshake headers); bytes that are not UTF-8 become U+FFFD instead of
// making the encoder throw in the middle of a transaction.
std::string dumpRecord(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string encodeAccount(const accountRecord& r) {
  json j = r.account;
  j["passwordSalt"] = base::Base64Encode(r.salt);
  j["passwordHash"] = base::Base64Encode(r.hash);
  return dumpRecord(j);
}

std::string encodeDevice(const deviceRecord& r) {
  json j = r.device;
  j.erase("role");  // the reader's, not the controller's
  j["secretHash"] = base::Base64Encode(r.secretHash);
  if (!r.ownerId.empty()) j["ownerId"] = r.ownerId;
  if (!r.publicKey.empty()) j["publicKey"] = base::Base64Encode(r.publicKey);
  if (r.renamed) j["renamed"] = true;
  return dumpRecord(j);
}

std::string encodeExpiring(const expiringRecord& r) {
  json j = json::object();
  j["accountId"] = r.accountId;
  if (!r.deviceId.empty()) j["deviceId"] = r.deviceId;
  j["expiresAt"] = FormatTime(r.expiresAt);
  if (!r.role.empty()) j["role"] = r.role;
  return dumpRecord(j);
}

std::string encodeSession(const std::string& accountId, Time expiresAt) {
  json j = json::object();
  j["accountId"] = accountId;
  j["expiresAt"] = FormatTime(expiresAt);
  return dumpRecord(j);
}

std::string encodeSession(const sessionRecord& r) {
  json j = json::object();
  j["accountId"] = r.accountId;
  j["expiresAt"] = FormatTime(r.expiresAt);
  if (r.createdAt) j["createdAt"] = FormatTime(*r.createdAt);
  if (r.lastUsedAt) j["lastUsedAt"] = FormatTime(*r.lastUsedAt);
  if (!r.address.empty()) j["address"] = r.address;
  if (!r.client.empty()) j["client"] = r.client;
  return j.dump();
}

base::Result<sessionRecord> decodeSession(const std::string& value) {
  ASSIGN_OR_RETURN(auto j, parseRecord("sessions", value));
  sessionRecord r;
  r.accountId = text(j, "accountId");
  ASSIGN_OR_RETURN(r.expiresAt, timeField("sessions", j, "expiresAt"));
  for (auto [key, field] : {std::pair{"createdAt", &r.createdAt}, std::pair{"lastUsedAt", &r.lastUsedAt}}) {
    if (!j.contains(key)) continue;
    ASSIGN_OR_RETURN(Time t, timeField("sessions", j, key));
    *field = t;
  }
  r.address = text(j, "address");
  r.client = text(j, "client");
  return r;
}

sessionRecord newSession(const std::string& accountId, Time now, const ClientInfo& from) {
  sessionRecord r;
  r.accountId = accountId;
  r.expiresAt = now + kSessionLifetime;
  r.createdAt = now;
  r.lastUsedAt = now;
  r.address = from.address;
  // What a client calls itself is shown, never trusted: bounded and on one line.
  std::string client;
  for (char c : from.client) client += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  if (client.size() > 128) {
    size_t cut = 128;
    while (cut > 0 && (static_cast<unsigned char>(client[cut]) & 0xC0) == 0x80) --cut;
    client.resize(cut);
  }
  r.client = std::string(base::TrimSpace(client));
  return r;
}

bool sessionLive(const sessionRecord& r, Time now) {
  if (!(now < r.expiresAt)) return false;
  // Records from before the idle limit have neither time; their first use
  // writes one.
  std::optional<Time> last = r.lastUsedAt ? r.lastUsedAt : r.createdAt;
  return !last || now < *last + kSessionIdleLimit;
}

bool sessionNeedsTouch(const sessionRecord& r, Time now) {
  return !r.lastUsedAt || !(now < *r.lastUsedAt + kSessionTouchEvery);
}

std::string hexText(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view t) {
  if (t.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = digit(t[i]), lo = digit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string sessionID(std::string_view key) { return hexText(key); }

std::optional<std::string> sessionKey(std::string_view id) {
  auto k = unhex(id);
  if (!k || k->size() != 32) return std::nullopt;
  return k;
}

base::Result<nlohmann::json> parseRecord(std::string_view bucket, const std::string& value) {
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("解码 %s 记录: invalid JSON", bucket);
  return j;
}

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

base::Result<Time> timeField(std::string_view bucket, const nlohmann::json& j, const char* key) {
  auto t = ParseTime(text(j, key));
  if (!t.ok()) return base::Errorf("解码 %s 记录: %w", bucket, t.error());
  return *t;
}

base::Result<accountRecord> decodeAccount(const std::string& value) {
  ASSIGN_OR_RETURN(auto j, parseRecord("accounts", value));
  accountRecord r;
  r.account.id = text(j, "id");
  r.account.username = text(j, "username");
  r.account.displayName = text(j, "displayName");
  r.account.role = text(j, "role");
  ASSIGN_OR_RETURN(r.account.createdAt, timeField("accounts", j, "createdAt"));
  if (auto it = j.find("disabled"); it != j.end() && it->is_boolean()) r.account.disabled = it->get<bool>();
  ASSIGN_OR_RETURN(r.salt, bytesField("accounts", j, "passwordSalt"));
  ASSIGN_OR_RETURN(r.hash, bytesField("accounts", j, "passwordHash"));
  return r;
}

base::Result<deviceRecord> decodeDevice(const std::string& value) {
  ASSIGN_OR_RETURN(auto j, parseRecord("devices", value));
  deviceRecord r;
  r.device.id = text(j, "id");
  r.device.name = text(j, "name");
  r.device.os = text(j, "os");
  r.device.arch = text(j, "arch");
  r.device.version = text(j, "version");
  ASSIGN_OR_RETURN(r.device.createdAt, timeField("devices", j, "createdAt"));
  ASSIGN_OR_RETURN(r.secretHash, bytesField("devices", j, "secretHash"));
  r.ownerId = text(j, "ownerId");
  ASSIGN_OR_RETURN(r.publicKey, bytesField("devices", j, "publicKey"));
  auto renamed = j.find("renamed");
  r.renamed = renamed != j.end() && renamed->is_boolean() && renamed->get<bool>();
  return r;
}

base::Result<expiringRecord> decodeExpiring(std::string_view bucket, const std::string& value) {
  ASSIGN_OR_RETURN(auto j, parseRecord(bucket, value));
  expiringRecord r;
  r.accountId = text(j, "accountId");
  r.deviceId = text(j, "deviceId");
  ASSIGN_OR_RETURN(r.expiresAt, timeField(bucket, j, "expiresAt"));
  r.role = text(j, "role");
  return r;
}

std::string membershipKey(std::string_view accountId, std::string_view deviceId) {
  std::string k(accountId);
  k += '\0';
  k += deviceId;
  return k;
}

base::Result<accountRecord> newAccount(std::string_view username, std::string_view displayName,
                                       std::string_view password, const char* role, Time now, HashGate& gate) {
  accountRecord r;
  r.account.username = NormalizeUsername(username);
  RETURN_IF_ERROR(ValidateUsername(r.account.username));
  RETURN_IF_ERROR(ValidatePassword(password));
  r.account.displayName = std::string(base::TrimSpace(displayName));
  if (r.account.displayName.empty()) r.account.displayName = r.account.username;
  if (runeCount(r.account.displayName) > 64) return base::Error::New("显示名称不能超过 64 个字符");
  ASSIGN_OR_RETURN(r.account.id, RandomToken(12));
  r.account.role = role;
  r.account.createdAt = now;
  auto salt = RandomBytes(kSaltLen);
  if (!salt.ok()) return base::Errorf("生成密码盐值: %w", salt.error());
  r.salt = *salt;
  ASSIGN_OR_RETURN(r.hash, gate.Argon2id(password, r.salt));
  return r;
}

// A new controller id goes into URLs, log lines, store keys (the membership
// key ends in it after a zero byte) and the console's pages, so it keeps to
// letters, digits and "-", "_", "." (controllers make theirs from the URL-safe
// base64 alphabet). Only an enrolment checks it: a controller stored before
// the rule keeps authenticating, connecting and being relayed to.
namespace {
bool safeControllerID(std::string_view id) {
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

base::Result<enrolment> normalizeEnrolment(std::string_view id, std::string_view name) {
  enrolment e{std::string(base::TrimSpace(id)), std::string(base::TrimSpace(name))};
  if (e.id.size() < 8 || e.id.size() > 128 || !safeControllerID(e.id)) return base::Error::New("控制器 ID 无效");
  if (e.name.empty()) e.name = kDefaultDeviceName;
  if (runeCount(e.name) > 128) return base::Error::New("控制器名称不能超过 128 个字符");
  return e;
}

}  // namespace cloud::records

namespace cloud {

std::string SessionIDOf(std::string_view token) { return records::sessionID(TokenHash(token)); }

}  // namespace cloud

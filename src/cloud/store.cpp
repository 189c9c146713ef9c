// Records, errors and validation shared by every store implementation.
#include "cloud/store.h"

#include "base/format.h"

namespace cloud {

const base::Error ErrBadCredentials = base::Error::New("用户名或密码错误");
const base::Error ErrInvalidCode = base::Error::New("邀请码无效或已过期");
const base::Error ErrUsernameTaken = base::Error::New("用户名已存在");
const base::Error ErrForbidden = base::Error::New("没有权限执行此操作");
const base::Error ErrDeviceNotFound = base::Error::New("控制器不存在");
const base::Error ErrHashBusy = base::Error::New("云服务繁忙，请稍后重试");

namespace {
// A code error with its own text that callers still recognise as an
// invalid code.
base::Error invalidCode(std::string text) {
  return base::Error::Make<base::ErrorRecord>(std::move(text), std::vector<base::Error>{ErrInvalidCode});
}
}  // namespace

const base::Error ErrInvalidEnrollmentCode = invalidCode("设备接入码无效、已使用或已过期");
const base::Error ErrInvalidShareCode = invalidCode("分享码无效、已使用或已过期");
const base::Error ErrInvalidResetCode = invalidCode("密码重置码无效、已使用或已过期");
const base::Error ErrWrongPassword = base::Error::New("当前密码错误");
const base::Error ErrAccountDisabled = base::Error::New("账号已停用");
const base::Error ErrAccountNotFound = base::Error::New("账号不存在");
const base::Error ErrSessionNotFound = base::Error::New("会话不存在");
const base::Error ErrInviteNotFound = base::Error::New("邀请不存在");
const base::Error ErrLastAdmin = base::Error::New("不能删除或停用最后一个管理员");
// Ownership, roles and the audit log.
const base::Error ErrInvalidRole = base::Error::New("成员角色无效");
const base::Error ErrMemberNotFound = base::Error::New("成员不存在");
const base::Error ErrOwnerMember = base::Error::New("不能更改或移除控制器所有者");
const base::Error ErrDeviceKey = base::Error::New("控制器密钥验证失败");
const base::Error ErrInvalidCursor = base::Error::New("翻页标记无效");

void to_json(nlohmann::ordered_json& j, const Account& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.id;
  j["username"] = a.username;
  j["displayName"] = a.displayName;
  j["role"] = a.role;
  j["createdAt"] = FormatTime(a.createdAt);
  if (a.disabled) j["disabled"] = true;
}

void to_json(nlohmann::ordered_json& j, const SessionInfo& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  if (s.createdAt) j["createdAt"] = FormatTime(*s.createdAt);
  if (s.lastUsedAt) j["lastUsedAt"] = FormatTime(*s.lastUsedAt);
  j["expiresAt"] = FormatTime(s.expiresAt);
  if (!s.address.empty()) j["address"] = s.address;
  if (!s.client.empty()) j["client"] = s.client;
  if (s.current) j["current"] = true;
}

void to_json(nlohmann::ordered_json& j, const InviteInfo& i) {
  j = nlohmann::ordered_json::object();
  j["id"] = i.id;
  j["createdBy"] = i.createdBy;
  j["expiresAt"] = FormatTime(i.expiresAt);
}

void to_json(nlohmann::ordered_json& j, const Device& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  if (!d.os.empty()) j["os"] = d.os;
  if (!d.arch.empty()) j["arch"] = d.arch;
  if (!d.version.empty()) j["version"] = d.version;
  j["createdAt"] = FormatTime(d.createdAt);
  if (!d.role.empty()) j["role"] = d.role;
}

void to_json(nlohmann::ordered_json& j, const Member& m) {
  j = nlohmann::ordered_json::object();
  j["accountId"] = m.accountId;
  j["username"] = m.username;
  j["displayName"] = m.displayName;
  j["role"] = m.role;
  if (m.lastActiveAt) j["lastActiveAt"] = FormatTime(*m.lastActiveAt);
}

void to_json(nlohmann::ordered_json& j, const AuditEntry& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["time"] = FormatTime(e.time);
  j["action"] = e.action;
  if (!e.accountId.empty()) j["accountId"] = e.accountId;
  if (!e.username.empty()) j["username"] = e.username;
  if (!e.deviceId.empty()) j["deviceId"] = e.deviceId;
  if (!e.detail.empty()) j["detail"] = e.detail;
  if (e.status != 0) j["status"] = e.status;
  if (!e.address.empty()) j["address"] = e.address;
}

std::string DeviceProofMessage(std::string_view code, std::string_view deviceID) {
  // A fixed prefix keeps the signature from meaning anything else.
  std::string m = "zelvix-device-proof-v1\n";
  m += base::TrimSpace(code);
  m += '\n';
  m += base::TrimSpace(deviceID);
  return m;
}

void to_json(nlohmann::ordered_json& j, const DeviceCredential& c) {
  j = nlohmann::ordered_json::object();
  j["device"] = c.device;
  j["secret"] = c.secret;
}

void to_json(nlohmann::ordered_json& j, const AuthSession& s) {
  j = nlohmann::ordered_json::object();
  j["account"] = s.account;
  j["token"] = s.token;
}

void to_json(nlohmann::ordered_json& j, const IssuedCode& c) {
  j = nlohmann::ordered_json::object();
  j["code"] = c.code;
  j["expiresAt"] = FormatTime(c.expiresAt);
}

std::string NormalizeUsername(std::string_view username) {
  std::string out(base::TrimSpace(username));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Error ValidateUsername(std::string_view n) {
  static const base::Error kBad = base::Error::New("用户名需为 3-64 位字母、数字或 ._@+-");
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (n.size() < 3 || n.size() > 64 || !alnum(n[0])) return kBad;
  for (char c : n.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '@' && c != '+' && c != '-') return kBad;
  }
  return {};
}

base::Error ValidatePassword(std::string_view password) {
  if (password.size() < 10 || password.size() > 256) return base::Error::New("密码长度需为 10-256 位");
  return {};
}

}  // namespace cloud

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

void to_json(nlohmann::ordered_json& j, const Account& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.id;
  j["username"] = a.username;
  j["displayName"] = a.displayName;
  j["role"] = a.role;
  j["createdAt"] = FormatTime(a.createdAt);
}

void to_json(nlohmann::ordered_json& j, const Device& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  if (!d.os.empty()) j["os"] = d.os;
  if (!d.arch.empty()) j["arch"] = d.arch;
  if (!d.version.empty()) j["version"] = d.version;
  j["createdAt"] = FormatTime(d.createdAt);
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

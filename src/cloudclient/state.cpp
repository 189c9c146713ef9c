// The state file "cloud.json" and the cloud address rules.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "cloudclient/client.h"

namespace cloudclient {

const base::Error ErrNotEnrolled = base::Error::New("控制器尚未登记，需要云端设备接入码");
const base::Error ErrIdentityChanged = base::Error::New("云服务地址或控制器 ID 已变化，需要新的设备接入码");
const base::Error ErrInvalidState = base::Error::New("云连接状态无效");
const base::Error ErrInvalidCloudURL = base::Error::New("云服务地址必须是有效的 HTTP 或 HTTPS URL");

namespace {

using json = nlohmann::ordered_json;

bool keyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// Reads the state's members the way the file is written, accepting any
// letter case of the keys; a value of the wrong kind is an error.
base::Error decodeState(const nlohmann::json& doc, State& st) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Error::New("cannot read a " + std::string(doc.type_name()) + " as the state");
  // Exact names first, then any letter case (the last match wins).
  auto member = [&](std::string_view name) -> const nlohmann::json* {
    if (auto it = doc.find(std::string(name)); it != doc.end()) return &*it;
    const nlohmann::json* found = nullptr;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (keyIs(it.key(), name)) found = &it.value();
    }
    return found;
  };
  auto text = [&](std::string_view name, std::string& out) -> base::Error {
    const nlohmann::json* v = member(name);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return base::Error::New(base::Sprintf("%q is not a text", name));
    out = v->get<std::string>();
    return {};
  };
  if (const nlohmann::json* v = member("version"); v && !v->is_null()) {
    if (!v->is_number_integer()) return base::Error::New("\"version\" is not an integer");
    st.version = v->get<int>();
  }
  RETURN_IF_ERROR(text("cloudUrl", st.cloudURL));
  RETURN_IF_ERROR(text("deviceId", st.deviceID));
  RETURN_IF_ERROR(text("secret", st.secret));
  return {};
}

}  // namespace

base::Result<std::string> normalizeCloudURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(base::TrimSpace(text));
  if (!parsed) return ErrInvalidCloudURL;
  const boost::urls::url_view u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.encoded_host().empty()) {
    return ErrInvalidCloudURL;
  }
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The path was validated by the parser; decoding cannot fail any more,
  // but the rule stays explicit.
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && (i + 2 >= path.size() + 0 || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
                           !std::isxdigit(static_cast<unsigned char>(path[i + 2])))) {
      return base::Errorf("解析云服务路径: %w", base::Error::New("invalid URL escape"));
    }
  }
  return scheme + "://" + std::string(u.encoded_authority()) + path;
}

base::Result<State> loadState(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return State{};
  if (fd >= 0) ::close(fd);
  auto data = base::ReadFile(path);
  if (!data.ok()) return base::Errorf("读取云连接状态: %w", data.error());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*data);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("解析云连接状态: %w", base::Error::New(e.what()));
  }
  State st;
  if (base::Error e = decodeState(doc, st); !e.ok()) return base::Errorf("解析云连接状态: %w", e);
  if (st.version != 1 || base::TrimSpace(st.deviceID).empty() || base::TrimSpace(st.secret).empty()) {
    return ErrInvalidState;
  }
  return st;
}

base::Error saveState(const std::string& path, const State& state) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (base::Error e = base::MkdirAll(dir, 0700); !e.ok()) return base::Errorf("创建云连接数据目录: %w", e);
  std::string data;
  try {
    json doc = {{"version", state.version},
                {"cloudUrl", state.cloudURL},
                {"deviceId", state.deviceID},
                {"secret", state.secret}};
    data = doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("编码云连接状态: %w", base::Error::New(e.what()));
  }
  // Temporary file, flush, 0600, rename, then the directory flushed; the
  // temporary is removed on every failure. A failed directory flush is
  // reported too: the new secret is in place but might not survive a power
  // loss, and the caller should know.
  base::Error e = base::WriteFileAtomic(path, data, 0600);
  if (e.ok()) return {};
  switch (base::AtomicWriteStep(e).value_or(base::WriteStep::kWrite)) {
    case base::WriteStep::kCreate:
      return base::Errorf("创建云连接临时文件: %w", e);
    case base::WriteStep::kWrite:
      return e;
    case base::WriteStep::kRename:
    case base::WriteStep::kSyncDir:
      return base::Errorf("保存云连接状态: %w", e);
  }
  return e;
}

bool Configured(const std::string& statePath, const std::string& deviceID) {
  auto st = loadState(statePath);
  return st.ok() && !st->secret.empty() && st->deviceID == deviceID;
}

}  // namespace cloudclient

#include "gesture/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace gesture::storage {

namespace {

using json = nlohmann::ordered_json;

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// True when j holds a number that is not finite anywhere inside it.
bool hasNonFinite(const json& j, std::string& which) {
  if (j.is_number_float()) {
    double v = j.get<double>();
    if (std::isnan(v)) {
      which = "NaN";
      return true;
    }
    if (std::isinf(v)) {
      which = v > 0 ? "+Inf" : "-Inf";
      return true;
    }
    return false;
  }
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (hasNonFinite(e, which)) return true;
    }
  }
  return false;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    default:
      return "number " + j.dump();
  }
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '/' || name[i] == '\\') {
      out += '_';
      ++i;
    } else if (name.compare(i, 2, "..") == 0) {
      out += '_';
      i += 2;
    } else {
      out += name[i];
      ++i;
    }
  }
  return out;
}

bool UsableAsFileName(std::string_view name) { return name.find('\0') == std::string_view::npos; }

std::string RecordPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty()) p = ".";
  if (p.back() != '/') p += '/';
  return p + SanitizeName(name) + ".json";
}

base::Result<std::string> EncodeIndented(const json& j) {
  std::string which;
  if (hasNonFinite(j, which)) return base::Error::New("json: unsupported value: " + which);
  std::string out;
  try {
    out = j.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("json: ") + e.what());
  }
  // These characters occur only inside strings, so a plain replacement is
  // exact.
  replaceAll(out, "<", "\\u003c");
  replaceAll(out, ">", "\\u003e");
  replaceAll(out, "&", "\\u0026");
  replaceAll(out, "\xE2\x80\xA8", "\\u2028");
  replaceAll(out, "\xE2\x80\xA9", "\\u2029");
  return out;
}

base::Error WriteRecordFile(const std::string& path, std::string_view data) {
  // Every failure fails the save, a failed directory flush too: the store
  // publishes a record only once its file is sure to survive a restart.
  return base::WriteFileAtomic(path, data, 0644);
}

base::Error RemoveRecordFile(const std::string& path) {
  // No file can carry a NUL in its name, so there is nothing to remove.
  if (hasNul(path)) return base::Error();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove", path, errno);
  return base::Error();
}

base::Result<std::vector<std::string>> ListRecordFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::ErrnoError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::ErrnoError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

json Number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return json(static_cast<int64_t>(v));
  }
  return json(v);
}

base::Error TypeError(const json& j, const std::string& path, std::string_view type) {
  return base::Error::New(
      base::Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", kindOf(j), path, type));
}

base::Error DecodeObject(const json& j, const std::string& path, std::string_view type,
                         const std::vector<Field>& fields) {
  if (j.is_null()) return base::Error();
  if (!j.is_object()) return TypeError(j, path, type);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (base::EqualFoldASCII(f.key, it.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    std::string where = path.empty() ? std::string(match->key) : path + "." + std::string(match->key);
    RETURN_IF_ERROR(match->handle(it.value(), where));
  }
  return base::Error();
}

base::Error ReadString(const json& j, const std::string& path, std::string& out) {
  if (j.is_null()) return base::Error();
  if (!j.is_string()) return TypeError(j, path, "string");
  out = j.get<std::string>();
  return base::Error();
}

base::Error ReadInt(const json& j, const std::string& path, int64_t& out) {
  if (j.is_null()) return base::Error();
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return base::Error();
  }
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(j.get<uint64_t>());
    return base::Error();
  }
  return TypeError(j, path, "int");
}

base::Error ReadUint(const json& j, const std::string& path, uint64_t& out) {
  if (j.is_null()) return base::Error();
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
    return base::Error();
  }
  if (j.is_number_integer() && j.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(j.get<int64_t>());
    return base::Error();
  }
  return TypeError(j, path, "uint64");
}

base::Error ReadDouble(const json& j, const std::string& path, double& out) {
  if (j.is_null()) return base::Error();
  if (!j.is_number()) return TypeError(j, path, "float64");
  out = j.get<double>();
  return base::Error();
}

base::Result<json> ParseDocument(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return base::Error::New(e.what());
  }
}

}  // namespace gesture::storage

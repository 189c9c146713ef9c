#include "base/embedded_fs.h"

#include <set>

namespace base {

EmbeddedFS::EmbeddedFS(const EmbeddedFile* files, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    files_.emplace(Clean(files[i].path), std::string_view(reinterpret_cast<const char*>(files[i].data), files[i].size));
  }
}

std::string EmbeddedFS::Clean(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p == ".") return "";
  return std::string(p);
}

Result<std::string_view> EmbeddedFS::ReadFile(std::string_view path) const {
  auto it = files_.find(Clean(path));
  if (it == files_.end()) return Error::New("open " + std::string(path) + ": file does not exist");
  return it->second;
}

bool EmbeddedFS::IsFile(std::string_view path) const { return files_.count(Clean(path)) > 0; }

bool EmbeddedFS::IsDir(std::string_view path) const {
  std::string d = Clean(path);
  if (d.empty()) return true;
  std::string prefix = d + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

Result<std::vector<DirEntry>> EmbeddedFS::ReadDir(std::string_view dir) const {
  std::string d = Clean(dir);
  if (!IsDir(d)) return Error::New("open " + std::string(dir) + ": file does not exist");
  std::string prefix = d.empty() ? "" : d + "/";
  std::map<std::string, bool> entries;
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      entries.emplace(std::string(rest), false);
    } else {
      entries[std::string(rest.substr(0, slash))] = true;
    }
  }
  std::vector<DirEntry> out;
  out.reserve(entries.size());
  for (auto& [name, isDir] : entries) out.push_back(DirEntry{name, isDir});
  return out;
}

Result<EmbeddedFS> EmbeddedFS::Sub(std::string_view dir) const {
  std::string d = Clean(dir);
  if (!IsDir(d)) return Error::New("open " + std::string(dir) + ": file does not exist");
  EmbeddedFS sub;
  std::string prefix = d.empty() ? "" : d + "/";
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    sub.files_.emplace(it->first.substr(prefix.size()), it->second);
  }
  return sub;
}

}  // namespace base

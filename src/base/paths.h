// Names inside a file tree (base::EmbeddedFS, the web application's files).
#pragma once

#include <string_view>

namespace base {

// Go's fs.ValidPath: a name a file tree may be asked for. "." (the root) is
// valid; otherwise no empty, "." or ".." element and no leading or trailing
// slash, so a valid name never leaves the tree.
inline bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace base

// A read-only file tree compiled into the program (model descriptors,
// presets, the web application). Paths are slash-separated and relative to
// the tree's root, without a leading slash.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  EmbeddedFS(const EmbeddedFile* files, size_t count);

  // The file's bytes, or an error whose text names the path ("open x: file
  // does not exist"); directories are not files.
  Result<std::string_view> ReadFile(std::string_view path) const;
  bool IsFile(std::string_view path) const;
  bool IsDir(std::string_view path) const;

  // Entries of one directory sorted by name ("." is the root).
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;

  // The subtree under dir as a tree of its own.
  Result<EmbeddedFS> Sub(std::string_view dir) const;

  size_t FileCount() const { return files_.size(); }

 private:
  static std::string Clean(std::string_view p);
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace base

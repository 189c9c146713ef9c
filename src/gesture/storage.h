// What the gesture and dance stores share: how a record's name becomes a file
// name that stays inside the store directory, how records are encoded for
// people to read, how files are written and listed, and a JSON reading helper
// that matches member names without regard to letter case.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/result.h"

namespace gesture::storage {

// Replaces, left to right, every "/", every backslash and every ".." with
// "_". What remains cannot name a parent or a sub-directory.
std::string SanitizeName(std::string_view name);

// True when name can become a file name at all: a NUL byte would cut the
// path short and name some other file.
bool UsableAsFileName(std::string_view name);

// The stored name, other than name itself, whose file name is the same as
// name's (a/b and a_b both live in a_b.json), or nullptr. Saving name would
// overwrite that record's file, and only one of the two would come back at
// the next start.
template <class Map>
const std::string* NameSharingFile(const Map& names, std::string_view name) {
  const std::string file = SanitizeName(name);
  for (const auto& entry : names) {
    if (entry.first != name && SanitizeName(entry.first) == file) return &entry.first;
  }
  return nullptr;
}

// dir joined with the sanitised name and ".json".
std::string RecordPath(const std::string& dir, std::string_view name);

// Two-space indentation, members in the order of j (maps are already sorted
// by their keys), no trailing newline. "<", ">", "&" and the line and
// paragraph separators are escaped so the file is safe to embed in a page,
// invalid UTF-8 becomes U+FFFD. Non-finite numbers cannot be written.
base::Result<std::string> EncodeIndented(const nlohmann::ordered_json& j);

// Replaces the file at path with data, permission 0644, so that a crash
// leaves either the old or the new content and never a truncated record (a
// single undecodable file would keep the whole store from loading).
base::Error WriteRecordFile(const std::string& path, std::string_view data);

// Removes the file at path; a missing file is no error.
base::Error RemoveRecordFile(const std::string& path);

// Names of the entries of dir that are not directories and end in ".json",
// in ascending byte order.
base::Result<std::vector<std::string>> ListRecordFiles(const std::string& dir);

// Reads and decodes every record file of dir, keyed by the record's name; a
// later file with the same name replaces an earlier one. `kind` names the
// records in the messages ("手势", "手势舞"); any failure ends loading.
template <class T, class Parse>
base::Result<std::map<std::string, std::shared_ptr<const T>, std::less<>>> LoadRecords(const std::string& dir,
                                                                                       std::string_view kind,
                                                                                       Parse parse) {
  auto names = ListRecordFiles(dir);
  if (!names.ok()) return base::Errorf("读取%s目录: %w", kind, names.error());
  std::map<std::string, std::shared_ptr<const T>, std::less<>> items;
  for (const auto& name : *names) {
    auto data = base::ReadFile(dir + "/" + name);
    if (!data.ok()) return base::Errorf("读取%s %q: %w", kind, name, data.error());
    base::Result<T> record = parse(*data);
    if (!record.ok()) return base::Errorf("解析%s %q: %w", kind, name, record.error());
    std::string key = record->name;
    items[key] = std::make_shared<const T>(std::move(record).value());
  }
  return items;
}

// A number as a person would write it: integral values without a fraction.
nlohmann::ordered_json Number(double v);

// Reading with lenient member names. Each handler receives the member's
// value and the path used in messages ("Gesture.models").
using FieldHandler = std::function<base::Error(const nlohmann::ordered_json&, const std::string&)>;
struct Field {
  std::string_view key;
  FieldHandler handle;
};

// Walks the members of an object in document order and hands each one to the
// field whose key matches exactly, else without regard to ASCII letter case;
// unknown members are skipped. null gives nothing to do.
base::Error DecodeObject(const nlohmann::ordered_json& j, const std::string& path, std::string_view type,
                         const std::vector<Field>& fields);

// Typed readers for the handlers; null leaves the target unchanged.
base::Error ReadString(const nlohmann::ordered_json& j, const std::string& path, std::string& out);
base::Error ReadInt(const nlohmann::ordered_json& j, const std::string& path, int64_t& out);
base::Error ReadUint(const nlohmann::ordered_json& j, const std::string& path, uint64_t& out);
base::Error ReadDouble(const nlohmann::ordered_json& j, const std::string& path, double& out);
// A type error in the form the rest of the system prints.
base::Error TypeError(const nlohmann::ordered_json& j, const std::string& path, std::string_view type);

// Parses one JSON document; a syntax error gives its text.
base::Result<nlohmann::ordered_json> ParseDocument(std::string_view text);

}  // namespace gesture::storage

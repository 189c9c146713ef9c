// The record store gestures and dances share: one JSON file per record in a
// directory, all loaded when the store opens, kept in memory by the
// record's name and written through on every change. The record type has a
// `name` and an optional `models` (model name to that model's data); a save
// replaces the models it mentions whole and keeps the others. What differs
// between record types (the revision check of dances) is in the Rules.
//
// Thread safety: any number of threads. List and Get hand out published
// records, which nobody modifies afterwards; Save publishes a new record in
// place of the old one. A save's rules, its file write and its publication
// happen under one hold of the store's lock, so two saves of one name never
// interleave.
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
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "gesture/storage.h"

namespace gesture::storage {

template <class T>
class RecordStore {
 public:
  using Ptr = std::shared_ptr<const T>;

  struct Rules {
    // Names the records in messages ("手势", "手势舞").
    std::string kind;
    // Decodes one file.
    std::function<base::Result<T>(std::string_view text)> parse;
    // Runs before a save is written, with the submitted record, the stored
    // one of the same name (nullptr: none) and the record about to be
    // published (models already merged), which it may complete. An error
    // refuses the save. Empty: no rule.
    std::function<base::Error(const T& submitted, const T* stored, T& record)> revise;
  };

  RecordStore(std::string dir, Rules rules) : dir_(std::move(dir)), rules_(std::move(rules)) {}
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Creates the directory (and its missing parents, 0755) and loads every
  // "*.json" file in it; the first unreadable or undecodable file fails.
  base::Error Open() EXCLUDES(mu_) {
    if (base::Error e = base::MkdirAll(dir_, 0755); !e.ok())
      return base::Errorf("创建%s目录 %q: %w", rules_.kind, dir_, e);
    auto items = LoadRecords<T>(dir_, rules_.kind, rules_.parse);
    if (!items.ok()) return items.error();
    base::MutexLock lock(mu_);
    items_ = std::move(items).value();
    return base::Error();
  }

  // All records, sorted by name in ascending byte order.
  std::vector<Ptr> List() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::vector<Ptr> out;
    out.reserve(items_.size());
    for (const auto& [name, r] : items_) out.push_back(r);  // the map is in byte order
    return out;
  }

  // Exact, case-sensitive lookup; nullptr when there is none.
  Ptr Get(std::string_view name) const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : it->second;
  }

  // Checks the name and the models, merges the submitted models into the
  // stored record of that name, applies the rules, writes the file and
  // publishes the result, which it returns. Nothing changes on any failure.
  base::Result<Ptr> Save(const T& r) EXCLUDES(mu_) {
    const std::string& kind = rules_.kind;
    if (base::TrimSpace(r.name).empty()) return base::Errorf("%s名不能为空", kind);
    if (!r.models) return base::Errorf("%s %q models 不能为空", kind, r.name);
    if (!UsableAsFileName(r.name)) return base::Errorf("%s名称 %q 含有空字符，不能用作文件名", kind, r.name);

    base::MutexLock lock(mu_);
    if (const std::string* other = NameSharingFile(items_, r.name)) {
      return base::Errorf("%s名称 %q 与已有%s %q 使用同一文件", kind, r.name, kind, *other);
    }
    const T* stored = nullptr;
    if (auto it = items_.find(r.name); it != items_.end()) stored = it->second.get();
    auto rec = std::make_shared<T>();
    rec->name = r.name;
    rec->models.emplace();
    if (stored && stored->models) *rec->models = *stored->models;
    for (const auto& [model, data] : *r.models) (*rec->models)[model] = data;
    if (rules_.revise) RETURN_IF_ERROR(rules_.revise(r, stored, *rec));

    auto text = EncodeIndented(nlohmann::ordered_json(*rec));
    if (!text.ok()) return base::Errorf("序列化%s: %w", kind, text.error());
    if (base::Error e = WriteRecordFile(RecordPath(dir_, r.name), *text); !e.ok())
      return base::Errorf("写入%s文件: %w", kind, e);
    Ptr published = std::move(rec);
    items_[r.name] = published;
    return published;
  }

  base::Error Delete(std::string_view name) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = items_.find(name);
    if (it == items_.end()) return base::Errorf("%s %q 不存在", rules_.kind, name);
    // Files renamed by hand can leave two loaded names on one file; that file
    // may hold the other record, which must survive this delete.
    if (NameSharingFile(items_, name) == nullptr) {
      if (base::Error e = RemoveRecordFile(RecordPath(dir_, name)); !e.ok()) {
        return base::Errorf("删除%s文件: %w", rules_.kind, e);
      }
    }
    items_.erase(it);
    return base::Error();
  }

  const std::string& Dir() const { return dir_; }

 private:
  const std::string dir_;
  const Rules rules_;
  mutable base::Mutex mu_;
  std::map<std::string, Ptr, std::less<>> items_ GUARDED_BY(mu_);
};

}  // namespace gesture::storage

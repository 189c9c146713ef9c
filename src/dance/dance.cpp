#include "dance/dance.h"

#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "gesture/storage.h"

namespace dance {

using json = nlohmann::ordered_json;
namespace storage = gesture::storage;

const base::Error ErrRevisionConflict = base::Error::New("手势舞版本冲突");

namespace {

base::Error checkDurations(const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    if (s.durationMs < 0 || s.durationMs > kMaxStepDurationMs) {
      return base::Errorf("durationMs 必须在 0~%dms", kMaxStepDurationMs);
    }
  }
  return base::Error();
}

base::Error decodeValues(const json& j, const std::string& path, gesture::JointValues& out) {
  if (j.is_null()) return base::Error();
  if (!j.is_object()) return storage::TypeError(j, path, "map[string]float64");
  for (auto it = j.begin(); it != j.end(); ++it) {
    double v = 0;
    RETURN_IF_ERROR(storage::ReadDouble(it.value(), path, v));
    out[it.key()] = v;
  }
  return base::Error();
}

base::Error decodeSteps(const json& j, const std::string& path, std::vector<Step>& out) {
  out.clear();
  if (j.is_null()) return base::Error();
  if (!j.is_array()) return storage::TypeError(j, path, "[]dance.Step");
  for (const auto& e : j) {
    Step s;
    RETURN_IF_ERROR(storage::DecodeObject(
        e, path, "dance.Step",
        {
            {"mode", [&](const json& v, const std::string& p) { return storage::ReadString(v, p, s.mode); }},
            {"values", [&](const json& v, const std::string& p) { return decodeValues(v, p, s.values); }},
            {"durationMs",
             [&](const json& v, const std::string& p) { return storage::ReadInt(v, p, s.durationMs); }},
        }));
    out.push_back(std::move(s));
  }
  return base::Error();
}

base::Error decodeModelData(const json& j, const std::string& path, ModelData& m) {
  return storage::DecodeObject(
      j, path, "dance.ModelData",
      {
          {"steps", [&](const json& v, const std::string& p) { return decodeSteps(v, p, m.steps); }},
          {"stepsBySide",
           [&](const json& v, const std::string& p) -> base::Error {
             m.stepsBySide.clear();
             if (v.is_null()) return base::Error();
             if (!v.is_object()) return storage::TypeError(v, p, "map[string][]dance.Step");
             for (auto it = v.begin(); it != v.end(); ++it) {
               std::vector<Step> steps;
               RETURN_IF_ERROR(decodeSteps(it.value(), p, steps));
               m.stepsBySide[it.key()] = std::move(steps);
             }
             return base::Error();
           }},
          {"afterRound",
           [&](const json& v, const std::string& p) { return storage::ReadString(v, p, m.afterRound); }},
      });
}

json stepsJSON(const std::vector<Step>& steps) {
  json a = json::array();
  for (const auto& s : steps) a.push_back(s);
  return a;
}

}  // namespace

bool ModelData::HasSteps() const {
  if (!steps.empty()) return true;
  for (const char* side : {"left", "right"}) {
    if (auto it = stepsBySide.find(side); it != stepsBySide.end() && !it->second.empty()) return true;
  }
  return false;
}

bool Dance::HasSteps() const {
  if (!models) return false;
  for (const auto& [name, m] : *models) {
    if (m.HasSteps()) return true;
  }
  return false;
}

base::Result<std::string> NormalizeAfterRound(std::string_view value) {
  std::string v(base::TrimSpace(value));
  for (auto& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v.empty() || v == kAfterRoundSafety) return std::string(kAfterRoundSafety);
  if (v == kAfterRoundHold) return std::string(kAfterRoundHold);
  return base::Errorf("轮后策略 %q 无效", value);
}

base::Error ModelData::ValidateTiming() const {
  auto after = NormalizeAfterRound(afterRound);
  if (!after.ok()) return after.error();
  RETURN_IF_ERROR(checkDurations(steps));
  for (const char* side : {"left", "right"}) {
    if (auto it = stepsBySide.find(side); it != stepsBySide.end()) RETURN_IF_ERROR(checkDurations(it->second));
  }
  return base::Error();
}

void to_json(json& j, const Step& s) {
  j = json::object();
  if (!s.mode.empty()) j["mode"] = s.mode;
  json values = json::object();
  for (const auto& [id, v] : s.values) values[id] = storage::Number(v);
  j["values"] = std::move(values);
  if (s.durationMs != 0) j["durationMs"] = s.durationMs;
}

void to_json(json& j, const ModelData& m) {
  j = json::object();
  if (!m.steps.empty()) j["steps"] = stepsJSON(m.steps);
  if (!m.stepsBySide.empty()) {
    json bySide = json::object();
    for (const auto& [side, steps] : m.stepsBySide) bySide[side] = stepsJSON(steps);
    j["stepsBySide"] = std::move(bySide);
  }
  if (!m.afterRound.empty()) j["afterRound"] = m.afterRound;
}

void to_json(json& j, const Dance& d) {
  j = json::object();
  j["name"] = d.name;
  if (d.revision != 0) j["revision"] = d.revision;
  if (!d.models) {
    j["models"] = nullptr;
  } else {
    json models = json::object();
    for (const auto& [name, m] : *d.models) models[name] = m;
    j["models"] = std::move(models);
  }
}

base::Result<Dance> DanceFromJSON(const json& j) {
  Dance d;
  base::Error err = storage::DecodeObject(
      j, "Dance", "dance.Dance",
      {
          {"name", [&](const json& v, const std::string& p) { return storage::ReadString(v, p, d.name); }},
          {"revision", [&](const json& v, const std::string& p) { return storage::ReadUint(v, p, d.revision); }},
          {"models",
           [&](const json& v, const std::string& p) -> base::Error {
             if (v.is_null()) {
               d.models.reset();
               return base::Error();
             }
             if (!v.is_object()) return storage::TypeError(v, p, "map[string]dance.ModelData");
             Models models;
             for (auto it = v.begin(); it != v.end(); ++it) {
               ModelData m;
               RETURN_IF_ERROR(decodeModelData(it.value(), p, m));
               models[it.key()] = std::move(m);
             }
             d.models = std::move(models);
             return base::Error();
           }},
      });
  if (err) return err;
  return d;
}

base::Result<Dance> ParseDance(std::string_view text) {
  ASSIGN_OR_RETURN(json j, storage::ParseDocument(text));
  return DanceFromJSON(j);
}

base::Result<StorePtr> NewStore(const std::string& dir) {
  if (base::Error e = base::MkdirAll(dir, 0755)) return base::Errorf("创建手势舞目录 %q: %w", dir, e);
  StorePtr s(new Store(dir));
  RETURN_IF_ERROR(s->load());
  return s;
}

base::Error Store::load() {
  auto items = storage::LoadRecords<Dance>(dir_, "手势舞", ParseDance);
  if (!items.ok()) return items.error();
  std::unique_lock lock(mu_);
  items_ = std::move(items).value();
  return base::Error();
}

std::vector<DancePtr> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<DancePtr> out;
  out.reserve(items_.size());
  for (const auto& [name, d] : items_) out.push_back(d);
  return out;
}

DancePtr Store::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(name);
  return it == items_.end() ? nullptr : it->second;
}

base::Error Store::Save(Dance& d) {
  if (base::TrimSpace(d.name).empty()) return base::Error::New("手势舞名不能为空");
  if (!d.models) return base::Errorf("手势舞 %q models 不能为空", d.name);
  if (!storage::UsableAsFileName(d.name)) return base::Errorf("手势舞名称 %q 含有空字符，不能用作文件名", d.name);

  std::unique_lock lock(mu_);
  if (const std::string* other = storage::NameSharingFile(items_, d.name)) {
    return base::Errorf("手势舞名称 %q 与已有手势舞 %q 使用同一文件", d.name, *other);
  }
  auto rec = std::make_shared<Dance>();
  rec->name = d.name;
  rec->models = Models();
  if (auto it = items_.find(d.name); it != items_.end()) {
    const Dance& stored = *it->second;
    if (d.revision != stored.revision) {
      return base::Errorf("%w: %q 当前版本=%d，提交版本=%d，请重新加载后再保存", ErrRevisionConflict, d.name,
                          stored.revision, d.revision);
    }
    if (stored.models) *rec->models = *stored.models;
    rec->revision = stored.revision + 1;
  } else {
    if (d.revision != 0) {
      return base::Errorf("%w: %q 已被删除或尚不存在，请刷新列表", ErrRevisionConflict, d.name);
    }
    rec->revision = 1;
  }
  for (const auto& [model, data] : *d.models) (*rec->models)[model] = data;

  auto text = storage::EncodeIndented(json(*rec));
  if (!text.ok()) return base::Errorf("序列化手势舞: %w", text.error());
  if (base::Error e = storage::WriteRecordFile(storage::RecordPath(dir_, d.name), *text)) {
    return base::Errorf("写入手势舞文件: %w", e);
  }
  d.revision = rec->revision;
  items_[d.name] = std::move(rec);
  return base::Error();
}

base::Error Store::Delete(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = items_.find(name);
  if (it == items_.end()) return base::Errorf("手势舞 %q 不存在", name);
  // Files renamed by hand can leave two loaded names on one file; that file
  // may hold the other record, which must survive this delete.
  if (storage::NameSharingFile(items_, name) == nullptr) {
    if (base::Error e = storage::RemoveRecordFile(storage::RecordPath(dir_, name))) {
      return base::Errorf("删除手势舞文件: %w", e);
    }
  }
  items_.erase(it);
  return base::Error();
}

}  // namespace dance

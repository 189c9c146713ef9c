#include "dance/dance.h"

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
            {"durationMs", [&](const json& v, const std::string& p) { return storage::ReadInt(v, p, s.durationMs); }},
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
          {"afterRound", [&](const json& v, const std::string& p) { return storage::ReadString(v, p, m.afterRound); }},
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
  if (!err.ok()) return err;
  return d;
}

base::Result<Dance> ParseDance(std::string_view text) {
  ASSIGN_OR_RETURN(json j, storage::ParseDocument(text));
  return DanceFromJSON(j);
}

namespace {

// The revision rule: a save names the revision it was based on, and only
// the stored one (0 for a new dance) is accepted; the saved record counts
// one up from it.
base::Error checkRevision(const Dance& submitted, const Dance* stored, Dance& record) {
  if (stored) {
    if (submitted.revision != stored->revision) {
      return base::Errorf("%w: %q 当前版本=%d，提交版本=%d，请重新加载后再保存", ErrRevisionConflict, submitted.name,
                          stored->revision, submitted.revision);
    }
    record.revision = stored->revision + 1;
  } else {
    if (submitted.revision != 0) {
      return base::Errorf("%w: %q 已被删除或尚不存在，请刷新列表", ErrRevisionConflict, submitted.name);
    }
    record.revision = 1;
  }
  return base::Error();
}

}  // namespace

Store::Store(std::string dir) : records_(std::move(dir), {"手势舞", ParseDance, checkRevision}) {}

base::Result<StorePtr> NewStore(const std::string& dir) {
  StorePtr s(new Store(dir));
  RETURN_IF_ERROR(s->records_.Open());
  return s;
}

base::Error Store::Save(Dance& d) {
  auto saved = records_.Save(d);
  if (!saved.ok()) return saved.error();
  d.revision = (*saved)->revision;
  return base::Error();
}

}  // namespace dance

#include "gesture/gesture.h"

#include "base/files.h"
#include "base/format.h"
#include "gesture/storage.h"

namespace gesture {

using json = nlohmann::ordered_json;

namespace {

base::Error decodeValues(const json& j, const std::string& path, JointValues& out) {
  if (j.is_null()) return base::Error();
  if (!j.is_object()) return storage::TypeError(j, path, "map[string]float64");
  for (auto it = j.begin(); it != j.end(); ++it) {
    double v = 0;
    RETURN_IF_ERROR(storage::ReadDouble(it.value(), path, v));
    out[it.key()] = v;
  }
  return base::Error();
}

base::Error decodeStep(const json& j, const std::string& path, Step& s) {
  return storage::DecodeObject(
      j, path, "gesture.Step",
      {
          {"mode", [&](const json& v, const std::string& p) { return storage::ReadString(v, p, s.mode); }},
          {"values", [&](const json& v, const std::string& p) { return decodeValues(v, p, s.values); }},
          {"holdMs", [&](const json& v, const std::string& p) { return storage::ReadInt(v, p, s.holdMs); }},
      });
}

base::Error decodeModelData(const json& j, const std::string& path, ModelData& m) {
  return storage::DecodeObject(j, path, "gesture.ModelData",
                               {{"steps", [&](const json& v, const std::string& p) -> base::Error {
                                   if (v.is_null()) {
                                     m.steps = model::List<Step>();
                                     return base::Error();
                                   }
                                   if (!v.is_array()) return storage::TypeError(v, p, "[]gesture.Step");
                                   model::List<Step> steps;
                                   steps.SetPresent(true);
                                   for (const auto& e : v) {
                                     Step s;
                                     RETURN_IF_ERROR(decodeStep(e, p, s));
                                     steps.push_back(std::move(s));
                                   }
                                   m.steps = std::move(steps);
                                   return base::Error();
                                 }}});
}

}  // namespace

void to_json(json& j, const Step& s) {
  j = json::object();
  if (!s.mode.empty()) j["mode"] = s.mode;
  json values = json::object();
  for (const auto& [id, v] : s.values) values[id] = storage::Number(v);
  j["values"] = std::move(values);
  j["holdMs"] = s.holdMs;
}

void to_json(json& j, const ModelData& m) {
  j = json::object();
  if (m.steps.IsNull()) {
    j["steps"] = nullptr;
  } else {
    json steps = json::array();
    for (const auto& s : m.steps) steps.push_back(s);
    j["steps"] = std::move(steps);
  }
}

void to_json(json& j, const Gesture& g) {
  j = json::object();
  j["name"] = g.name;
  if (!g.models) {
    j["models"] = nullptr;
  } else {
    json models = json::object();
    for (const auto& [name, m] : *g.models) models[name] = m;
    j["models"] = std::move(models);
  }
}

base::Result<Gesture> GestureFromJSON(const json& j) {
  Gesture g;
  base::Error err = storage::DecodeObject(
      j, "Gesture", "gesture.Gesture",
      {
          {"name", [&](const json& v, const std::string& p) { return storage::ReadString(v, p, g.name); }},
          {"models",
           [&](const json& v, const std::string& p) -> base::Error {
             if (v.is_null()) {
               g.models.reset();
               return base::Error();
             }
             if (!v.is_object()) return storage::TypeError(v, p, "map[string]gesture.ModelData");
             Models models;
             for (auto it = v.begin(); it != v.end(); ++it) {
               ModelData m;
               RETURN_IF_ERROR(decodeModelData(it.value(), p, m));
               models[it.key()] = std::move(m);
             }
             g.models = std::move(models);
             return base::Error();
           }},
      });
  if (!err.ok()) return err;
  return g;
}

base::Result<Gesture> ParseGesture(std::string_view text) {
  ASSIGN_OR_RETURN(json j, storage::ParseDocument(text));
  return GestureFromJSON(j);
}

// Gestures have no rule beyond the merge of models every record store does.
Store::Store(std::string dir) : records_(std::move(dir), {"手势", ParseGesture, nullptr}) {}

base::Result<StorePtr> NewStore(const std::string& dir) {
  StorePtr s(new Store(dir));
  RETURN_IF_ERROR(s->records_.Open());
  return s;
}

base::Error Store::Save(const Gesture& g) {
  auto saved = records_.Save(g);
  return saved.ok() ? base::Error() : saved.error();
}

base::Error Play(const base::ContextPtr& ctx, driver::HandDriver& drv, const Gesture& g, std::string_view model) {
  const ModelData* data = nullptr;
  if (g.models) {
    if (auto it = g.models->find(std::string(model)); it != g.models->end()) data = &it->second;
  }
  if (data == nullptr) return base::Errorf("手势 %q 无型号 %q 的定义", g.name, model);
  if (data->steps.empty()) return base::Error();

  // Every pose is checked before the hand moves at all, so a bad step late in
  // the gesture cannot leave the hand stuck halfway through it.
  driver::DescriptorPtr desc = drv.Descriptor();
  std::vector<std::vector<double>> resolved;
  resolved.reserve(data->steps.size());
  for (size_t i = 0; i < data->steps.size(); ++i) {
    const Step& s = data->steps[i];
    if (!desc) {
      return base::Errorf("手势 %q[%s] 第 %d 帧: %w", g.name, model, i + 1, base::Error::New("驱动未提供型号描述"));
    }
    auto v = desc->ResolvePositionValues(s.mode, s.values);
    if (!v.ok()) return base::Errorf("手势 %q[%s] 第 %d 帧: %w", g.name, model, i + 1, v.error());
    resolved.push_back(std::move(v).value());
  }

  for (size_t i = 0; i < data->steps.size(); ++i) {
    // A stopped gesture must not move the hand again, even between two
    // steps without a hold.
    if (ctx && ctx->Done()) return ctx->Err();
    const Step& s = data->steps[i];
    if (base::Error e = drv.SetJoints(ctx, s.mode, resolved[i]); !e.ok()) {
      return base::Errorf("手势 %q[%s] 第 %d 帧下发: %w", g.name, model, i + 1, e);
    }
    if (s.holdMs > 0) {
      RETURN_IF_ERROR(base::SleepFor(ctx, std::chrono::milliseconds(s.holdMs)));
    }
  }
  return base::Error();
}

}  // namespace gesture

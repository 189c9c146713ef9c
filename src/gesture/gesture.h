// Gestures: short named sequences of hand poses, written once per hand model,
// kept as one JSON file each in a directory, and played on one hand through
// its driver.
//
// Thread safety: a Store may be used from any number of threads. List and Get
// hand out published records, which nobody modifies afterwards; Save publishes
// a new record in place of the old one. Play has no state of its own and may
// run on several hands at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "driver/driver.h"
#include "gesture/record_store.h"
#include "model/descriptor.h"

namespace gesture {

// Target per joint id, normalised 0 to 1 in the built-in gestures.
using JointValues = std::map<std::string, double, std::less<>>;

struct Step {
  std::string mode;    // "mode", left out when empty: the model's default
  JointValues values;  // "values", always written
  int64_t holdMs = 0;  // "holdMs", always written

  bool operator==(const Step&) const = default;
};

struct ModelData {
  model::List<Step> steps;  // "steps", always written; null when absent

  bool operator==(const ModelData&) const = default;
};

// Model name to its steps, in ascending byte order of the model name.
using Models = std::map<std::string, ModelData>;

struct Gesture {
  std::string name;
  // Absent (null in JSON) is different from empty: saving needs a map, even
  // an empty one.
  std::optional<Models> models;

  bool operator==(const Gesture&) const = default;
};

using GesturePtr = std::shared_ptr<const Gesture>;

// JSON forms. Writing follows the member order above; reading matches member
// names without regard to letter case and ignores unknown members.
void to_json(nlohmann::ordered_json& j, const Step& s);
void to_json(nlohmann::ordered_json& j, const ModelData& m);
void to_json(nlohmann::ordered_json& j, const Gesture& g);
base::Result<Gesture> GestureFromJSON(const nlohmann::ordered_json& j);
base::Result<Gesture> ParseGesture(std::string_view text);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // All gestures, sorted by name in ascending byte order.
  std::vector<GesturePtr> List() const { return records_.List(); }
  // Exact, case-sensitive lookup; nullptr when there is none.
  GesturePtr Get(std::string_view name) const { return records_.Get(name); }
  // Merges g into the stored gesture of the same name (models g mentions are
  // replaced whole, the others kept), writes the file and publishes the
  // result. The published map is unchanged on any failure.
  base::Error Save(const Gesture& g);
  base::Error Delete(std::string_view name) { return records_.Delete(name); }

  const std::string& Dir() const { return records_.Dir(); }

 private:
  friend base::Result<std::shared_ptr<Store>> NewStore(const std::string& dir);
  explicit Store(std::string dir);

  storage::RecordStore<Gesture> records_;
};

using StorePtr = std::shared_ptr<Store>;

// Creates dir (and its missing parents, 0755) and loads every "*.json" file
// in it. The first unreadable or undecodable file fails the whole call.
base::Result<StorePtr> NewStore(const std::string& dir);

// Plays the steps of `model` on drv: every step is resolved against the
// driver's descriptor before the first one is sent; each step's hold is
// waited after it is sent, the last one included. Cancelling ctx ends a hold
// at once and returns ctx's own error.
base::Error Play(const base::ContextPtr& ctx, driver::HandDriver& drv, const Gesture& g, std::string_view model);

}  // namespace gesture

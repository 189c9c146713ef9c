// Dances: named choreographies for several hands at once. For every model
// that takes part a dance holds a timed sequence of poses, shared by both
// sides or given per side, and what a hand does after each round. Dances are
// kept as one JSON file each, like gestures, plus a revision number so two
// editors cannot silently overwrite each other.
//
// Thread safety: as for the gesture store. The revision test and the write
// happen under one hold of the store's write lock, so two concurrent saves of
// the same revision give exactly one success and one conflict.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "gesture/gesture.h"
#include "gesture/record_store.h"

namespace dance {

// The longest a timed step may last.
inline constexpr int64_t kMaxStepDurationMs = 60000;

inline constexpr const char* kAfterRoundHold = "hold";
inline constexpr const char* kAfterRoundSafety = "safety";

// Both conflict failures of Save wrap this error ("手势舞版本冲突").
extern const base::Error ErrRevisionConflict;

struct Step {
  std::string mode;             // "mode", left out when empty
  gesture::JointValues values;  // "values", always written
  int64_t durationMs = 0;       // "durationMs", left out when 0; 0 means untimed

  bool operator==(const Step&) const = default;
};

struct ModelData {
  std::vector<Step> steps;                               // "steps", left out when empty
  std::map<std::string, std::vector<Step>> stepsBySide;  // "stepsBySide", left out when empty
  std::string afterRound;                                // "afterRound", left out when empty

  // True when the shared list, or the "left" or "right" list, has a step.
  // Other side keys are kept but never played.
  bool HasSteps() const;

  // Checks "afterRound" and then every step's duration of the shared, the
  // "left" and the "right" list.
  base::Error ValidateTiming() const;

  bool operator==(const ModelData&) const = default;
};

using Models = std::map<std::string, ModelData>;

struct Dance {
  std::string name;
  uint64_t revision = 0;         // "revision", left out when 0 (never stored)
  std::optional<Models> models;  // "models", always written; absent is null

  // True when at least one model has steps.
  bool HasSteps() const;

  bool operator==(const Dance&) const = default;
};

using DancePtr = std::shared_ptr<const Dance>;

// "afterRound" trimmed and lower-cased: "" and "safety" give "safety", "hold"
// gives "hold"; anything else is reported with the value as submitted.
base::Result<std::string> NormalizeAfterRound(std::string_view value);

void to_json(nlohmann::ordered_json& j, const Step& s);
void to_json(nlohmann::ordered_json& j, const ModelData& m);
void to_json(nlohmann::ordered_json& j, const Dance& d);
base::Result<Dance> DanceFromJSON(const nlohmann::ordered_json& j);
base::Result<Dance> ParseDance(std::string_view text);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::vector<DancePtr> List() const { return records_.List(); }
  DancePtr Get(std::string_view name) const { return records_.Get(name); }
  // Saves with optimistic concurrency: d.revision must equal the stored
  // revision (0 for a new dance). Models d mentions replace the stored ones
  // whole; on success d.revision becomes the new stored revision.
  base::Error Save(Dance& d);
  base::Error Delete(std::string_view name) { return records_.Delete(name); }

  const std::string& Dir() const { return records_.Dir(); }

 private:
  friend base::Result<std::shared_ptr<Store>> NewStore(const std::string& dir);
  explicit Store(std::string dir);

  gesture::storage::RecordStore<Dance> records_;
};

using StorePtr = std::shared_ptr<Store>;

base::Result<StorePtr> NewStore(const std::string& dir);

}  // namespace dance

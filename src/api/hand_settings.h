// What this controller last set on each hand (speed, torque, enable state),
// so that every console shows the hand's settings as set rather than a
// page's own defaults. Hands do not report these back, so this is the best
// truth there is; each entry carries the time it was set.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"

namespace api {

class HandSettings {
 public:
  void SetValues(const std::string& iface, const std::string& key, const std::vector<double>& values) EXCLUDES(mu_);
  void SetEnabled(const std::string& iface, bool enabled) EXCLUDES(mu_);
  // {"speed":{"values":[...],"at":TIME}, "torque":{...}, "enabled":{"value":B,"at":TIME}},
  // each member only once set.
  nlohmann::ordered_json Get(const std::string& iface) const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, nlohmann::ordered_json, std::less<>> byIface_ GUARDED_BY(mu_);
};

}  // namespace api

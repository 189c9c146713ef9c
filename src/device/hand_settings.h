// What this controller last set on each hand (speed, torque, enable state),
// so that every console shows the hand's settings as set rather than a
// page's own defaults. Hands do not report these back, so this is the best
// truth there is; each setting carries the time it was set.
//
// The device manager keeps one HandSettings for all hands, by iface; a hand
// that is unplugged and comes back under the same iface keeps its entries.
//
// Thread safety: every operation may be called from any thread; the lock is
// a leaf, held only to copy or replace an entry.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace device {

// One setting of a hand as last set.
struct HandSetting {
  enum class Kind { kSpeed, kTorque, kEnabled };
  Kind kind = Kind::kSpeed;
  std::vector<double> values{};  // kSpeed and kTorque
  bool enabled = false;          // kEnabled
  std::chrono::system_clock::time_point at{};
};

class HandSettings {
 public:
  // Records speed or torque values (kind kSpeed or kTorque) set now.
  void SetValues(const std::string& iface, HandSetting::Kind kind, const std::vector<double>& values) EXCLUDES(mu_);
  // Records the enable state set now.
  void SetEnabled(const std::string& iface, bool enabled) EXCLUDES(mu_);
  // The hand's settings, one per kind that was ever set, in the order each
  // kind was first set (consoles list them so); empty for an unknown iface.
  std::vector<HandSetting> Get(const std::string& iface) const EXCLUDES(mu_);

 private:
  void set(const std::string& iface, HandSetting s) EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, std::vector<HandSetting>, std::less<>> byIface_ GUARDED_BY(mu_);
};

}  // namespace device

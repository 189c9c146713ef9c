#include "device/hand_settings.h"

#include <algorithm>

namespace device {

void HandSettings::set(const std::string& iface, HandSetting s) {
  base::MutexLock lock(mu_);
  auto& list = byIface_[iface];
  auto it = std::find_if(list.begin(), list.end(), [&](const HandSetting& e) { return e.kind == s.kind; });
  if (it != list.end()) {
    *it = std::move(s);  // keeps its place: the order is that of first setting
  } else {
    list.push_back(std::move(s));
  }
}

void HandSettings::SetValues(const std::string& iface, HandSetting::Kind kind, const std::vector<double>& values) {
  set(iface, HandSetting{.kind = kind, .values = values, .at = std::chrono::system_clock::now()});
}

void HandSettings::SetEnabled(const std::string& iface, bool enabled) {
  set(iface,
      HandSetting{.kind = HandSetting::Kind::kEnabled, .enabled = enabled, .at = std::chrono::system_clock::now()});
}

std::vector<HandSetting> HandSettings::Get(const std::string& iface) const {
  base::MutexLock lock(mu_);
  auto it = byIface_.find(iface);
  return it == byIface_.end() ? std::vector<HandSetting>{} : it->second;
}

}  // namespace device

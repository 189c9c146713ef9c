#include "api/hand_settings.h"

#include "canlog/canlog.h"

namespace api {

namespace {
std::string now() { return canlog::FormatTime(std::chrono::system_clock::now()); }
}  // namespace

void HandSettings::SetValues(const std::string& iface, const std::string& key, const std::vector<double>& values) {
  base::MutexLock lock(mu_);
  byIface_[iface][key] = nlohmann::ordered_json{{"values", values}, {"at", now()}};
}

void HandSettings::SetEnabled(const std::string& iface, bool enabled) {
  base::MutexLock lock(mu_);
  byIface_[iface]["enabled"] = nlohmann::ordered_json{{"value", enabled}, {"at", now()}};
}

nlohmann::ordered_json HandSettings::Get(const std::string& iface) const {
  base::MutexLock lock(mu_);
  auto it = byIface_.find(iface);
  return it == byIface_.end() ? nlohmann::ordered_json::object() : it->second;
}

}  // namespace api

#include "cloud/metrics.h"

#include "base/format.h"

namespace cloud {

namespace {

std::string number(double v) { return base::Sprintf("%.9g", v); }

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

void Metrics::RelayDone(int status, std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  base::MutexLock lk(mu_);
  ++relays_[status];
  ++relayCount_;
  relaySeconds_ += seconds;
  for (size_t i = 0; i < kRelayBuckets.size(); ++i) {
    if (seconds <= kRelayBuckets[i]) ++relayBuckets_[i];
  }
}

void Metrics::SignIn(std::string_view result) {
  base::MutexLock lk(mu_);
  auto it = signIns_.find(result);
  if (it == signIns_.end()) it = signIns_.emplace(std::string(result), 0).first;
  ++it->second;
}

void Metrics::StoreError() {
  base::MutexLock lk(mu_);
  ++storeErrors_;
}

std::string Metrics::Render(const Gauges& g) const {
  std::string out;
  family(out, "zelvix_cloud_controllers_connected", "gauge", "Controllers whose link this node holds.");
  out += "zelvix_cloud_controllers_connected " + std::to_string(g.controllers) + "\n";
  family(out, "zelvix_cloud_browsers_connected", "gauge", "Browser event streams open on this node.");
  out += "zelvix_cloud_browsers_connected " + std::to_string(g.browsers) + "\n";
  if (g.natsConnected) {
    family(out, "zelvix_cloud_nats_connected", "gauge", "1 while the link to the NATS cluster is up.");
    out += std::string("zelvix_cloud_nats_connected ") + (*g.natsConnected ? "1" : "0") + "\n";
  }

  base::MutexLock lk(mu_);
  family(out, "zelvix_cloud_relays_total", "counter", "Relayed requests by the HTTP status answered.");
  for (const auto& [status, n] : relays_) {
    out += "zelvix_cloud_relays_total{status=\"" + std::to_string(status) + "\"} " + std::to_string(n) + "\n";
  }
  family(out, "zelvix_cloud_relay_duration_seconds", "histogram", "Time from a relayed request to its answer.");
  for (size_t i = 0; i < kRelayBuckets.size(); ++i) {
    out += "zelvix_cloud_relay_duration_seconds_bucket{le=\"" + number(kRelayBuckets[i]) + "\"} " +
           std::to_string(relayBuckets_[i]) + "\n";
  }
  out += "zelvix_cloud_relay_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(relayCount_) + "\n";
  out += "zelvix_cloud_relay_duration_seconds_sum " + number(relaySeconds_) + "\n";
  out += "zelvix_cloud_relay_duration_seconds_count " + std::to_string(relayCount_) + "\n";
  family(out, "zelvix_cloud_sign_ins_total", "counter", "Sign-in attempts by result.");
  for (const auto& [result, n] : signIns_) {
    out += "zelvix_cloud_sign_ins_total{result=\"" + result + "\"} " + std::to_string(n) + "\n";
  }
  family(out, "zelvix_cloud_store_errors_total", "counter", "Requests that failed because the store did.");
  out += "zelvix_cloud_store_errors_total " + std::to_string(storeErrors_) + "\n";
  return out;
}

}  // namespace cloud

// What an operator watches of one cloud node, in the Prometheus text format
// (version 0.0.4): counters of relays by the status answered with a latency
// histogram, sign-ins by result and store errors, kept here as requests
// finish, and gauges (connected controllers and browsers, the NATS link)
// read from their owners when the metrics are fetched.
//
// Thread safety: every operation may be called from any thread; one lock
// guards the counters and is never held while calling out.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"

namespace cloud {

class Metrics {
 public:
  // Upper bounds of the relay latency buckets, in seconds (the relay limit
  // is 30 s).
  static constexpr std::array<double, 12> kRelayBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

  void RelayDone(int status, std::chrono::nanoseconds took);
  // result: "success", "failure", "blocked", "disabled" or "unavailable".
  void SignIn(std::string_view result);
  void StoreError();

  struct Gauges {
    size_t controllers = 0;
    size_t browsers = 0;
    std::optional<bool> natsConnected;  // nullopt: a single node
  };
  std::string Render(const Gauges& g) const;

 private:
  mutable base::Mutex mu_;
  std::map<int, uint64_t> relays_ GUARDED_BY(mu_);
  std::array<uint64_t, kRelayBuckets.size()> relayBuckets_ GUARDED_BY(mu_){};
  uint64_t relayCount_ GUARDED_BY(mu_) = 0;
  double relaySeconds_ GUARDED_BY(mu_) = 0;
  std::map<std::string, uint64_t, std::less<>> signIns_ GUARDED_BY(mu_);
  uint64_t storeErrors_ GUARDED_BY(mu_) = 0;
};

}  // namespace cloud

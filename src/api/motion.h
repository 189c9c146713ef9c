// Motion arbitration: a hand is moved by single commands from clients, by a
// gesture playing on it, or by a dance the engine plays on several hands.
// The Server's arbitration (motion.cpp) decides, under gestureTxMu_, which
// activity stops before another starts; this header holds what it works
// with: the running gesture playbacks and the view of the dance engine that
// the API needs.
//
// Lock order, outermost first: the device-connection try-lock (refresh and
// reinit), gestureTxMu_, the engine's transition lock, the engine's state
// lock; a device's operation lock (leases) inside them. The Server's
// playingMu_ is a leaf, never held while waiting for a playback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace dance {
class Engine;
}  // namespace dance

namespace api {

// One hand taking part in a dance, as requests name it.
struct DanceTarget {
  std::string iface;
  int64_t stepInterval = 0;  // ms

  bool operator==(const DanceTarget&) const = default;
};

// How the hands of a dance take turns, as requests give it.
struct DanceSchedule {
  std::string mode;  // "parallel" or "rolling"
  int64_t gapMs = 0;
  std::vector<std::string> modelOrder;

  bool operator==(const DanceSchedule&) const = default;
};

// What the API needs of the dance engine. The engine takes its own
// transition lock in every operation; RunWithTargetStopped and
// RunWhileStopped call fn with that lock held, so no dance starts, changes
// or stops while fn runs.
class DanceEngine {
 public:
  virtual ~DanceEngine() = default;

  // Validates and resolves everything, replaces the current run and returns
  // at once.
  virtual base::Error PlayScheduled(const std::string& name, const std::vector<DanceTarget>& targets,
                                    int64_t loopCount, int64_t loopInterval, const DanceSchedule& schedule) = 0;
  // Changes the running dance's loop parameters, step intervals and gap.
  virtual base::Error UpdateParamsScheduled(const std::vector<DanceTarget>& targets, int64_t loopCount,
                                            int64_t loopInterval, const std::optional<DanceSchedule>& schedule) = 0;
  virtual void Stop() = 0;
  // The engine's status record in its JSON form.
  virtual nlohmann::ordered_json Status() const = 0;
  // Stops the whole running dance when iface is one of its active targets,
  // then runs fn.
  virtual base::Error RunWithTargetStopped(const std::string& iface, const std::function<base::Error()>& fn) = 0;
  // Stops any running dance, then runs fn.
  virtual base::Error RunWhileStopped(const std::function<base::Error()>& fn) = 0;
};

using DanceEnginePtr = std::shared_ptr<DanceEngine>;

// The dance engine of the dance package as the API sees it (start-up:
// server->SetDanceEngine(api::AdaptDanceEngine(std::move(engine)))). The
// adapter owns the engine; destroying it stops a running dance.
DanceEnginePtr AdaptDanceEngine(std::shared_ptr<dance::Engine> engine);

// The status the API reports while no engine is attached: the engine's own
// "stopped" record, every other member at its zero value.
nlohmann::ordered_json stoppedDanceStatus();

// One running gesture playback: cancel ends it (its context does not depend
// on the request that started it); done is raised once its task has
// completely ended and released the device.
struct gestureRun {
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  void finish() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  void waitDone() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

}  // namespace api

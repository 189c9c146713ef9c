// CAN log entries: every frame a driver sends or receives, as the live CAN
// log shows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"

namespace canlog {

inline constexpr const char* DirTX = "TX";
inline constexpr const char* DirRX = "RX";

struct Entry {
  std::chrono::system_clock::time_point Time;
  std::string Iface;
  std::string Model;  // omitted from JSON when empty
  std::string Dir;    // "TX" or "RX"
  uint32_t ID = 0;
  bool Ext = false;
  int DLC = 0;  // payload length in bytes
  std::string Data;

  bool operator==(const Entry&) const = default;
};

// Called by a driver for every frame: (direction, identifier, extended, payload).
using Emitter = std::function<void(const std::string& dir, uint32_t id, bool ext, std::span<const uint8_t> payload)>;
// Receives entries; called from whatever task sends or receives the frame.
using Sink = std::function<void(const Entry&)>;

// Whether anybody would receive an entry now. Emitters ask before they build
// one, so that a bus nobody watches pays nothing for its log.
using Listening = std::function<bool()>;

// Where a set of emitters (a device manager's) deliver their entries: a sink
// and the question whether it listens. It can be replaced at any time while
// emitters run; they read it without taking a lock, so every sink ever set is
// kept until the cell goes (an emitter may still be calling a replaced one).
class SinkCell {
 public:
  SinkCell() = default;
  ~SinkCell();
  SinkCell(const SinkCell&) = delete;
  SinkCell& operator=(const SinkCell&) = delete;

  // sink nullptr: emitters report nothing. listening nullptr: the sink
  // wants every entry.
  void Set(Sink sink, Listening listening = nullptr) EXCLUDES(mu_);

 private:
  friend Emitter NewEmitter(std::shared_ptr<const SinkCell>, std::string, std::string);
  struct target {
    Sink sink;
    Listening listening;
  };
  std::atomic<const target*> current_{nullptr};
  base::Mutex mu_;
  std::vector<std::unique_ptr<const target>> kept_ GUARDED_BY(mu_);
};

// The emitter of one bus: entries with the interface name and model go to the
// cell's current sink, in the calling task, when it listens. The HOP client's
// directions "tx" and "rx" are logged as "TX" and "RX".
Emitter NewEmitter(std::shared_ptr<const SinkCell> cell, std::string iface, std::string model);

// An entry stamped with the current time.
Entry NewEntry(const std::string& iface, const std::string& model, const std::string& dir, uint32_t id, bool ext,
               std::span<const uint8_t> payload);

// "01 AB": upper-case two-digit bytes separated by single spaces.
std::string hexBytes(std::span<const uint8_t> payload);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local zone offset ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);
// Reads what FormatTime writes (any offset, 0 to 9 fraction digits).
bool ParseTime(const std::string& text, std::chrono::system_clock::time_point* out);

// The entry as JSON text, appended to out: the bytes the API's encoder
// writes for to_json's tree (same member order, same escapes), built
// without the tree.
void AppendJSON(std::string& out, const Entry& e);

// Members in the order time, iface, model, dir, id, ext, dlc, data.
void to_json(nlohmann::ordered_json& j, const Entry& e);
void to_json(nlohmann::json& j, const Entry& e);
void from_json(const nlohmann::json& j, Entry& e);
void from_json(const nlohmann::ordered_json& j, Entry& e);

}  // namespace canlog

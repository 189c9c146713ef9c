// Classic CAN identification: the C0 device string first, then the legacy
// 64 identity query, each asked on the right identifier before the left.
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "device/device.h"
#include "driver/c0.h"

namespace device {

namespace {

constexpr uint32_t kRightID = 0x27;
constexpr uint32_t kLeftID = 0x28;
constexpr uint32_t kClassicIDs[] = {kRightID, kLeftID};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

struct patternRow {
  const char* model;
  std::vector<const char*> patterns;
};

// Walked in order; the first row with a pattern inside the text names the
// model. The order matters: "ZHK3" texts also contain "K3", T3 firmware
// reports "ZHT2", and so on.
const std::vector<patternRow>& patternTable() {
  static const std::vector<patternRow> rows = {
      {"R5", {"ZHG5", "ZHK5"}}, {"R4", {"R4", "R-4"}}, {"R3", {"R3", "ZHK3"}}, {"T3", {"T3", "ZHT2P"}},
      {"R2", {"R2"}},           {"T4", {"T4"}},        {"T2", {"T2", "72"}},
  };
  return rows;
}

}  // namespace

std::string matchModel(std::string_view text) {
  const std::string up = base::ToUpperASCII(text);
  for (const auto& row : patternTable()) {
    for (const char* p : row.patterns) {
      if (up.find(base::ToUpperASCII(p)) != std::string::npos) return row.model;
    }
  }
  return "";
}

std::string parseSide(std::string_view text) {
  for (auto piece : split(text, '-')) {
    std::string p = base::ToUpperASCII(base::TrimSpace(piece));
    if (p == "L") return kSideLeft;
    if (p == "R") return kSideRight;
  }
  return kSideUnknown;
}

std::string sideForCANID(uint32_t canID) { return canID == kLeftID ? kSideLeft : kSideRight; }

Identity identifyDeviceString(std::string_view raw) {
  Identity id;
  const std::string text = base::ToUpperASCII(base::TrimSpace(raw));
  if (text == "NONE") {
    id.model = "T3";
    return id;
  }
  id.model = matchModel(text);
  if (id.model.empty()) return id;
  if (id.model == "R3") {
    for (auto piece : split(text, '-')) {
      auto p = base::TrimSpace(piece);
      if (p == "06") id.model = "R3";
      if (p == "07") id.model = "R4";
    }
  }
  if (id.model == "T2" && text.find("ZHT2") != std::string::npos) {
    auto pieces = split(text, '-');
    if (pieces.size() >= 2 && base::TrimSpace(pieces[1]) == "03") id.model = "T3";
  }
  id.side = parseSide(raw);
  return id;
}

std::optional<Identity> identityFrom64(const std::array<uint8_t, 8>& a, const std::string& fallbackSide) {
  if (a[0] != 100) return std::nullopt;
  Identity id;
  if (a[1] == 7) {
    id.model = "T4";
  } else if (a[1] == 10) {
    id.model = a[2] == 7 ? "R4" : "R3";
  } else {
    return std::nullopt;
  }
  if (a[4] == 'L') {
    id.side = kSideLeft;
  } else if (a[4] == 'R') {
    id.side = kSideRight;
  } else {
    id.side = fallbackSide;
  }
  return id;
}

Identity identifyCAN(const base::ContextPtr& ctx, canio::Transport& bus, const canlog::Emitter& emit) {
  for (uint32_t canID : kClassicIDs) {
    if (ctx && ctx->Done()) return {};
    auto text = driver::QueryDeviceString(ctx, bus, canID, emit);
    if (!text.ok()) continue;
    Identity id = identifyDeviceString(*text);
    if (id.model.empty()) continue;
    if (id.side == kSideUnknown) id.side = sideForCANID(canID);
    return id;
  }
  // Older firmware knows only the 64 query.
  for (uint32_t canID : kClassicIDs) {
    if (ctx && ctx->Done()) return {};
    auto answer = driver::QueryDeviceIdentity64(ctx, bus, canID, emit);
    if (!answer.ok()) continue;
    if (auto id = identityFrom64(*answer, sideForCANID(canID))) return *id;
  }
  return {};
}

}  // namespace device

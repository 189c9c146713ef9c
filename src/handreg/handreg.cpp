#include "handreg/handreg.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "base/format.h"
#include "driver/generic_can.h"

namespace handreg {

namespace {

struct probeEntry {
  int rank = 0;
  std::vector<std::string> hintModels;
  canfdProbe probe;
};

struct registry {
  std::shared_mutex mu;
  std::map<std::string, canfdBuilder, std::less<>> builders;  // guarded by mu
  std::map<std::string, probeEntry, std::less<>> probes;      // guarded by mu
};

registry& builders() {
  static registry r;
  return r;
}

}  // namespace

void Register(const std::string& adapterKey, canfdBuilder builder) {
  auto& r = builders();
  std::unique_lock lock(r.mu);
  r.builders[adapterKey] = std::move(builder);
}

void RegisterProbe(const std::string& adapterKey, int rank, std::vector<std::string> hintModels, canfdProbe probe) {
  auto& r = builders();
  std::unique_lock lock(r.mu);
  r.probes[adapterKey] = probeEntry{rank, std::move(hintModels), std::move(probe)};
}

std::vector<canfdProbe> ProbesFor(std::string_view hint) {
  std::vector<const probeEntry*> entries;
  auto& r = builders();
  std::shared_lock lock(r.mu);
  for (const auto& [key, e] : r.probes) {
    if (e.probe) entries.push_back(&e);
  }
  // The map walks the keys in order, so a stable sort breaks rank ties by key.
  auto hinted = [hint](const probeEntry* e) {
    return !hint.empty() && std::find(e->hintModels.begin(), e->hintModels.end(), hint) != e->hintModels.end();
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const probeEntry* a, const probeEntry* b) {
    if (hinted(a) != hinted(b)) return hinted(a);
    return a->rank < b->rank;
  });
  std::vector<canfdProbe> out;
  out.reserve(entries.size());
  for (const auto* e : entries) out.push_back(e->probe);
  return out;
}

std::vector<std::string> RegisteredAdapters() {
  auto& r = builders();
  std::shared_lock lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [k, b] : r.builders) out.push_back(k);
  return out;
}

base::Result<driver::HandDriverPtr> Build(const driver::DescriptorPtr& desc, const driver::CANTransportPtr& bus,
                                          const canfd::SessionPtr& session, const std::string& side, uint8_t nodeID,
                                          const canlog::Emitter& emit) {
  if (!desc) return base::Error::New("缺少型号描述");
  if (desc->family == model::kFamilyCAN) {
    auto d = driver::NewGenericCAN(desc, bus, side, emit);
    if (!d.ok()) return d.error();
    return driver::HandDriverPtr(std::move(d).value());
  }
  if (desc->family == model::kFamilyCANFD) {
    if (!desc->canfd) return base::Errorf("%s: 缺少 canfd 段", desc->model);
    canfdBuilder builder;
    {
      auto& r = builders();
      std::shared_lock lock(r.mu);
      auto it = r.builders.find(desc->canfd->adapter);
      if (it != r.builders.end()) builder = it->second;
    }
    if (!builder) return base::Errorf("%s: 未注册的 CANFD 适配器 %q", desc->model, desc->canfd->adapter);
    if (!session) return base::Errorf("%s: 缺少 CAN FD session", desc->model);
    return builder(desc, session, side, nodeID, emit);
  }
  return base::Errorf("%s: 未知型号族 %q", desc->model, desc->family);
}

}  // namespace handreg

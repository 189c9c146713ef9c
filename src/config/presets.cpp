#include "config/presets.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "config/embedded.h"

namespace config {

namespace {

constexpr std::string_view kGestureDir = "presets/gestures";
constexpr std::string_view kDanceDir = "presets/dances";

bool isJSONName(std::string_view name) { return name.size() >= 5 && name.substr(name.size() - 5) == ".json"; }

template <class T, class Parse>
base::Result<std::vector<T>> loadDir(const base::EmbeddedFS& tree, std::string_view dir, std::string_view listMsg,
                                     Parse parse) {
  auto entries = tree.ReadDir(dir);
  if (!entries.ok()) return base::Errorf(listMsg, entries.error());
  std::vector<T> out;
  for (const auto& e : *entries) {
    if (e.isDir || !isJSONName(e.name)) continue;
    auto data = tree.ReadFile(std::string(dir) + "/" + e.name);
    if (!data.ok()) return base::Errorf("读取预设 %q: %w", e.name, data.error());
    auto item = parse(*data);
    if (!item.ok()) return base::Errorf("解析预设 %q: %w", e.name, item.error());
    out.push_back(std::move(item).value());
  }
  return out;
}

}  // namespace

base::Result<std::vector<gesture::Gesture>> LoadGesturePresetsFS(const base::EmbeddedFS& tree) {
  return loadDir<gesture::Gesture>(tree, kGestureDir, "读取内嵌手势预设: %w",
                                   [](std::string_view t) { return gesture::ParseGesture(t); });
}

base::Result<std::vector<dance::Dance>> LoadDancePresetsFS(const base::EmbeddedFS& tree) {
  return loadDir<dance::Dance>(tree, kDanceDir, "读取内嵌手势舞预设: %w",
                               [](std::string_view t) { return dance::ParseDance(t); });
}

base::Result<std::vector<gesture::Gesture>> LoadGesturePresets() { return LoadGesturePresetsFS(EmbeddedConfigFS()); }

base::Result<std::vector<dance::Dance>> LoadDancePresets() { return LoadDancePresetsFS(EmbeddedConfigFS()); }

}  // namespace config

#include "dashboard/data_bootstrap.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "config/presets.h"

namespace dashboard {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPipette = "移液枪_Pipette";
constexpr const char* kBionicHand = "仿生手_BionicHand";
constexpr const char* kWRC = "WRC";

// Removes a path with everything under it; used on the ways out, where a
// failure has nothing better to do than leave the leftovers.
void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

base::Error renameError(const std::string& from, const std::string& to, int err) {
  return base::ErrnoError("rename", from + " " + to, err);
}

// Depth first, in name order, without following symbolic links; stops at the
// first entry that is not a directory.
base::Result<bool> walkForFile(const std::string& path, bool isRoot) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (isRoot && err == ENOENT) return false;
    return base::ErrnoError("lstat", path, err);
  }
  if (!S_ISDIR(st.st_mode)) return true;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::ErrnoError("open", path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::ErrnoError("readdirent", path, err);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto found = walkForFile(path + "/" + n, false);
    if (!found.ok() || *found) return found;
  }
  return false;
}

base::Result<std::map<std::string, gesture::Gesture>> gesturePresetsByName(const PresetSource& presets) {
  auto list = presets.gestures();
  if (!list.ok()) return base::Errorf("加载内嵌手势: %w", list.error());
  std::map<std::string, gesture::Gesture> byName;
  for (auto& g : *list) {
    std::string key = g.name;
    byName[key] = std::move(g);
  }
  return byName;
}

base::Result<std::map<std::string, dance::Dance>> dancePresetsByName(const PresetSource& presets) {
  auto list = presets.dances();
  if (!list.ok()) return base::Errorf("加载内嵌手势舞: %w", list.error());
  std::map<std::string, dance::Dance> byName;
  for (auto& d : *list) {
    std::string key = d.name;
    byName[key] = std::move(d);
  }
  return byName;
}

bool hasModel(const gesture::Gesture& g, const std::string& model) { return g.models && g.models->count(model) > 0; }

bool hasModel(const dance::Dance& d, const std::string& model) { return d.models && d.models->count(model) > 0; }

// The absolute, cleaned form of dir.
base::Result<std::string> absolutePath(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return base::ErrnoError("getwd", dir, EINVAL);
  std::error_code ec;
  fs::path p = fs::absolute(dir.empty() ? fs::path(".") : fs::path(dir), ec);
  if (ec) return base::Error::New(ec.message());
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const PresetSource& embeddedPresets() {
  static const PresetSource src{[] { return config::LoadGesturePresets(); }, [] { return config::LoadDancePresets(); }};
  return src;
}

const std::vector<std::string>& gameGestureNames() {
  static const std::vector<std::string> names{"2", "5", "握拳_Fist"};
  return names;
}

const std::vector<std::string>& t3SystemGestureNames() {
  static const std::vector<std::string> names{"1", "2", "3",   "4",  "5",  "6",        "7",
                                              "8", "9", "Yes", "Yo", "ok", "握拳_Fist"};
  return names;
}

base::Result<bool> dataDirHasFiles(const std::string& dir) {
  auto found = walkForFile(dir, true);
  if (!found.ok()) return base::Errorf("扫描 data 目录: %w", found.error());
  return *found;
}

base::Error seedEmbeddedData(const std::string& dir, const PresetSource& presets) {
  auto gestures = presets.gestures();
  if (!gestures.ok()) return base::Errorf("加载内嵌手势: %w", gestures.error());
  ASSIGN_OR_RETURN(gesture::StorePtr gstore, gesture::NewStore(dir + "/gestures"));
  for (const auto& g : *gestures) {
    if (base::Error e = gstore->Save(g); !e.ok()) return base::Errorf("释放手势 %q: %w", g.name, e);
  }
  auto dances = presets.dances();
  if (!dances.ok()) return base::Errorf("加载内嵌手势舞: %w", dances.error());
  ASSIGN_OR_RETURN(dance::StorePtr dstore, dance::NewStore(dir + "/dances"));
  for (auto& d : *dances) {
    d.revision = 0;
    if (base::Error e = dstore->Save(d); !e.ok()) return base::Errorf("释放手势舞 %q: %w", d.name, e);
  }
  return base::Error();
}

base::Result<bool> initializeDataDir(const std::string& dir, const PresetSource& presets) {
  ASSIGN_OR_RETURN(bool hasFiles, dataDirHasFiles(dir));
  if (hasFiles) return false;

  auto absDir = absolutePath(dir);
  if (!absDir.ok()) return base::Errorf("解析 data 目录: %w", absDir.error());
  const std::string target = *absDir;
  const fs::path tp(target);
  const std::string parent = tp.has_parent_path() ? tp.parent_path().string() : "/";
  const std::string base = tp.filename().string();
  if (base::Error e = base::MkdirAll(parent, 0755); !e.ok()) return base::Errorf("创建 data 父目录: %w", e);

  std::string tmpl = (parent == "/" ? "" : parent) + "/." + base + "-bootstrap-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Errorf("创建 data 临时目录: %w", base::ErrnoError("mkdirtemp", tmpl, errno));
  }
  const std::string staging = tmpl;
  // The staging directory goes on every way out; after a successful install
  // it no longer exists and this does nothing.
  base::ScopeExit removeStaging([&staging] { removeAll(staging); });

  RETURN_IF_ERROR(seedEmbeddedData(staging, presets));

  // Someone may have filled the directory while we were seeding; their files
  // win.
  ASSIGN_OR_RETURN(bool filledMeanwhile, dataDirHasFiles(target));
  if (filledMeanwhile) return false;

  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return base::Errorf("检查 data 目录: %w", base::ErrnoError("lstat", target, err));
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      return base::Errorf("安装内嵌 data: %w", renameError(staging, target, errno));
    }
    return true;
  }

  // An empty directory is in the way: set it aside, move the seeded one in,
  // and put the empty one back if that fails.
  const std::string aside = staging + "-empty";
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    return base::Errorf("暂存空 data 目录: %w", renameError(target, aside, errno));
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (::rename(aside.c_str(), target.c_str()) != 0) {
      // Nothing more can be done here; the error below reports the install.
    }
    return base::Errorf("安装内嵌 data: %w", renameError(staging, target, err));
  }
  removeAll(aside);
  return true;
}

base::Error ensureEmbeddedGestureCoverage(gesture::Store& store, const std::vector<std::string>& names,
                                          const PresetSource& presets) {
  ASSIGN_OR_RETURN(auto byName, gesturePresetsByName(presets));
  for (const auto& name : names) {
    auto it = byName.find(name);
    if (it == byName.end()) return base::Errorf("缺少内嵌系统手势 %q", name);
    const gesture::Gesture& preset = it->second;
    gesture::GesturePtr stored = store.Get(name);

    gesture::Gesture fill{name, gesture::Models()};
    if (preset.models) {
      for (const auto& [model, data] : *preset.models) {
        if (!stored || !hasModel(*stored, model)) (*fill.models)[model] = data;
      }
    }
    if (fill.models->empty()) continue;
    if (base::Error e = store.Save(fill); !e.ok()) return base::Errorf("补齐系统手势 %q: %w", name, e);
  }
  return base::Error();
}

base::Error ensureEmbeddedGestureModelCoverage(gesture::Store& store, const std::vector<std::string>& names,
                                               std::string_view model, const PresetSource& presets) {
  ASSIGN_OR_RETURN(auto byName, gesturePresetsByName(presets));
  for (const auto& name : names) {
    if (byName.count(name) == 0) return base::Errorf("缺少内嵌系统手势 %q", name);
  }
  const std::string m(model);
  for (const auto& name : names) {
    gesture::GesturePtr stored = store.Get(name);
    if (!stored || hasModel(*stored, m)) continue;
    const gesture::Gesture& preset = byName.at(name);
    if (!hasModel(preset, m)) return base::Errorf("内嵌系统手势 %q 未覆盖型号 %s", name, m);
    gesture::Gesture fill{name, gesture::Models{{m, preset.models->at(m)}}};
    if (base::Error e = store.Save(fill); !e.ok()) return base::Errorf("补齐系统手势 %q[%s]: %w", name, m, e);
  }
  return base::Error();
}

base::Error ensureEmbeddedDanceModelCoverage(dance::Store& store, std::string_view model, const PresetSource& presets) {
  auto list = presets.dances();
  if (!list.ok()) return base::Errorf("加载内嵌手势舞: %w", list.error());
  const std::string m(model);
  for (const auto& preset : *list) {
    dance::DancePtr stored = store.Get(preset.name);
    if (!stored || hasModel(*stored, m) || !hasModel(preset, m)) continue;
    dance::Dance fill{preset.name, stored->revision, dance::Models{{m, preset.models->at(m)}}};
    if (base::Error e = store.Save(fill); !e.ok()) return base::Errorf("补齐系统手势舞 %q[%s]: %w", preset.name, m, e);
  }
  return base::Error();
}

base::Error ensureEmbeddedTimelineDances(dance::Store& store, const PresetSource& presets) {
  ASSIGN_OR_RETURN(auto byName, dancePresetsByName(presets));
  for (const char* name : {kPipette, kBionicHand}) {
    if (store.Get(name)) continue;
    auto it = byName.find(name);
    if (it == byName.end()) return base::Errorf("缺少内嵌系统手势舞 %q", name);
    dance::Dance whole = it->second;
    whole.revision = 0;  // a dance that is not stored can only be created from revision 0
    if (base::Error e = store.Save(whole); !e.ok()) return base::Errorf("释放系统手势舞 %q: %w", name, e);
  }

  auto wrc = byName.find(kWRC);
  if (wrc == byName.end()) return base::Errorf("缺少内嵌系统手势舞 %q", kWRC);
  dance::DancePtr stored = store.Get(kWRC);
  if (!stored) return base::Error();
  dance::Models taken;
  for (const char* model : {"T2", "T3"}) {
    if (!hasModel(wrc->second, model)) continue;
    bool missingOrEmpty = true;
    if (stored->models) {
      if (auto it = stored->models->find(model); it != stored->models->end()) {
        missingOrEmpty = !it->second.HasSteps();
      }
    }
    if (missingOrEmpty) taken[model] = wrc->second.models->at(model);
  }
  if (taken.empty()) return base::Error();
  dance::Dance fill{kWRC, stored->revision, std::move(taken)};
  if (base::Error e = store.Save(fill); !e.ok()) return base::Errorf("补齐 WRC 严格时间线: %w", e);
  return base::Error();
}

}  // namespace dashboard

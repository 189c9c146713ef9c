#include "model/registry.h"

#include <mutex>

#include "base/format.h"

namespace model {

std::shared_ptr<const Descriptor> Registry::Get(std::string_view model) const {
  std::shared_lock lock(mu_);
  auto it = models_.find(model);
  return it == models_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Descriptor>> Registry::All() const {
  std::shared_lock lock(mu_);
  // The map is ordered by model name byte by byte already.
  std::vector<std::shared_ptr<const Descriptor>> out;
  out.reserve(models_.size());
  for (const auto& [name, d] : models_) out.push_back(d);
  return out;
}

size_t Registry::Size() const {
  std::shared_lock lock(mu_);
  return models_.size();
}

void Registry::put(std::shared_ptr<const Descriptor> d) {
  std::unique_lock lock(mu_);
  std::string name = d->model;
  models_[std::move(name)] = std::move(d);
}

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

base::Result<RegistryPtr> LoadFS(const base::EmbeddedFS& tree, std::string_view dir) {
  auto entries = tree.ReadDir(dir);
  if (!entries.ok()) return base::Errorf("读取描述目录 %q: %w", dir, entries.error());

  auto reg = std::make_shared<Registry>();
  for (const auto& e : *entries) {
    // Only ".json" in lower case counts; READMEs, editor backups and
    // sub-directories may live beside the descriptors.
    if (e.isDir || !endsWith(e.name, ".json")) continue;
    std::string path = std::string(dir) + "/" + e.name;
    auto data = tree.ReadFile(path);
    if (!data.ok()) return base::Errorf("读取 %q: %w", e.name, data.error());
    auto d = DecodeDescriptor(*data);
    if (!d.ok()) return base::Errorf("解析 %q: %w", e.name, d.error());
    if (auto err = d->Validate(); !err.ok()) return base::Errorf("校验 %q: %w", e.name, err);
    reg->put(std::make_shared<const Descriptor>(std::move(d).value()));
  }
  if (reg->Size() == 0) return base::Errorf("描述目录 %q 未发现任何型号", dir);
  return RegistryPtr(std::move(reg));
}

}  // namespace model

// The registry of hand model descriptors, keyed by model name.
//
// It is filled once by LoadFS and only read afterwards; every read takes the
// lock in shared mode. The descriptors it hands out are immutable and may be
// kept and read without any lock.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_fs.h"
#include "base/result.h"
#include "model/descriptor.h"

namespace model {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Exact, case-sensitive lookup; nullptr when the model is unknown.
  std::shared_ptr<const Descriptor> Get(std::string_view model) const;

  // Every descriptor, sorted by model name in ascending byte order.
  std::vector<std::shared_ptr<const Descriptor>> All() const;

  size_t Size() const;

 private:
  friend base::Result<std::shared_ptr<const Registry>> LoadFS(const base::EmbeddedFS&, std::string_view);

  // Stores d under its model name; a later descriptor replaces an earlier one.
  void put(std::shared_ptr<const Descriptor> d);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Descriptor>, std::less<>> models_;  // guarded by mu_
};

using RegistryPtr = std::shared_ptr<const Registry>;

// Loads, decodes and validates every "*.json" file of one directory of the
// tree. Any failure ends loading and no registry is returned.
base::Result<RegistryPtr> LoadFS(const base::EmbeddedFS& tree, std::string_view dir);

}  // namespace model

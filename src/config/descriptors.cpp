#include "config/descriptors.h"

#include "config/embedded.h"

namespace config {

base::Result<model::RegistryPtr> LoadRegistry() { return model::LoadFS(EmbeddedConfigFS(), "descriptors"); }

}  // namespace config

#include "canio/options.h"

namespace canio {

Options resolveOptions(Options options) {
  if (!options.logger) options.logger = noopLogger();
  return options;
}

}  // namespace canio

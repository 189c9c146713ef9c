// Decodes arbitrary bytes as a model descriptor. Whatever decodes must
// validate without crashing, and its served form must read back to an equal
// descriptor whose served form is the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/descriptor.h"

namespace {

[[noreturn]] void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = model::DecodeDescriptor(text);
  if (!d.ok()) return 0;

  base::Error invalid = d->Validate();
  if (!invalid.ok() && invalid.Text().empty()) die("validation failed without a message", "");
  (void)d->ReadSpecFor("position");
  (void)d->positionJointOrder("position");
  if (d->can) (void)d->can->CANID("left");
  (void)d->ResolvePositionValues("", {});

  std::string served = model::ToJSON(*d).dump();
  auto again = model::DecodeDescriptor(served);
  if (!again.ok()) die("served form does not decode", again.error().Text() + "\n" + served);
  if (!(*again == *d)) die("served form decodes to a different descriptor", served);
  std::string servedAgain = model::ToJSON(*again).dump();
  if (servedAgain != served) die("served form is not stable", served + "\n" + servedAgain);
  if (again->Validate().ok() != invalid.ok()) die("validity changed through the served form", served);
  return 0;
}

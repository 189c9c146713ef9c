#include "driver/scale.h"

#include <cmath>

namespace driver {

double clamp01(double x) {
  if (x < 0) return 0;
  if (x > 1) return 1;
  if (std::isnan(x)) return 0;  // a NaN would otherwise reach the byte conversion unclamped
  return x;
}

uint8_t toByte(double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);  // std::round rounds halves away from zero
  if (r < 0) return 0;
  if (r > 255) return 255;
  return static_cast<uint8_t>(r);
}

uint8_t scaleToProtocol(const model::Joint& joint, double f) {
  return toByte(clamp01(f) * (joint.max - joint.min) + joint.min);
}

uint8_t scaleUnit(double f) { return toByte(clamp01(f) * 255); }

bool scaleFromProtocol(const model::Joint& joint, uint8_t b, double* out) {
  double span = joint.max - joint.min;
  if (!(span > 0)) return false;
  *out = clamp01((static_cast<double>(b) - joint.min) / span);
  return true;
}

double defaultFraction(const model::Joint& joint) {
  double span = joint.max - joint.min;
  if (!(span > 0)) return 0;
  return clamp01((joint.default_ - joint.min) / span);
}

}  // namespace driver

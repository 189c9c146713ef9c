// Conversions between the fractions of the driver interface and the single
// unsigned bytes of the classic CAN wire format.
#pragma once

#include <cstdint>

#include "model/descriptor.h"

namespace driver {

// x limited to 0..1.
double clamp01(double x);

// x rounded to the nearest integer, halves away from zero, then limited to
// 0..255.
uint8_t toByte(double x);

// A joint fraction as the joint's raw byte: toByte(clamp01(f) * (max - min) + min).
uint8_t scaleToProtocol(const model::Joint& joint, double f);

// A speed or torque fraction as a byte, independent of any joint range.
uint8_t scaleUnit(double f);

// A raw joint byte as a fraction of the joint's range; false when the range
// is not positive.
bool scaleFromProtocol(const model::Joint& joint, uint8_t b, double* out);

// The joint's default as a fraction (0 when the range is not positive).
double defaultFraction(const model::Joint& joint);

}  // namespace driver

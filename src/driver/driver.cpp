/*
 * Translates state kinds to their text and back through one table, so both directions agree, and
 * gives the optional hand operations default bodies that ignore their arguments and answer
 * ErrUnsupported.
 */
#include "driver/driver.h"

#include <utility>

namespace driver {

namespace {

// A new StateKind needs a row here: without one, StateKindName returns empty text and
// StateKindFromName never yields the kind.
constexpr std::pair<StateKind, std::string_view> kStateKindNames[] = {
    {StateKind::kPosition, "position"},         {StateKind::kSpeed, "speed"},
    {StateKind::kAcceleration, "acceleration"}, {StateKind::kTorque, "torque"},
    {StateKind::kCurrent, "current"},           {StateKind::kVoltage, "voltage"},
    {StateKind::kTemperature, "temperature"},   {StateKind::kError, "error"},
    {StateKind::kNormalForce, "normalForce"},   {StateKind::kProximity, "proximity"},
};

}  // namespace

std::string_view StateKindName(StateKind kind) {
  for (const auto& [k, name] : kStateKindNames) {
    if (k == kind) return name;
  }
  return "";
}

std::optional<StateKind> StateKindFromName(std::string_view name) {
  for (const auto& [k, text] : kStateKindNames) {
    if (text == name) return k;
  }
  return std::nullopt;
}

base::Error HandDriver::SetTorque(const base::ContextPtr&, const std::vector<double>&) { return ErrUnsupported; }

// Pairs with WritesState, which is false by default; a driver that overrides one must override the
// other, or callers may refuse writes it supports.
base::Error HandDriver::WriteState(const base::ContextPtr&, StateKind, int, const std::vector<double>&) {
  return ErrUnsupported;
}

base::Result<CANCommandResult> HandDriver::ExecuteCANCommand(const base::ContextPtr&, const std::string&,
                                                             const CANCommandOperation&, const std::vector<int64_t>&) {
  return ErrUnsupported;
}

}  // namespace driver

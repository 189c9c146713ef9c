// The API's JSON forms of the records other components hand it: a hand's
// identity, tactile readings and function-code results (driver), the device
// list (device manager), and the dance engine's status and progress. The
// routes, the event stream and the cloud link serve them byte for byte as
// written here; the components themselves know nothing of JSON.
//
// Each form is an nlohmann::adl_serializer specialisation, so that
// ordered_json(record) and nested records convert as usual; a translation
// unit that converts one of these records includes this header.
#pragma once

#include <nlohmann/json.hpp>

#include "dance/engine.h"
#include "device/device.h"
#include "driver/driver.h"

namespace nlohmann {

// Every member but model is left out when empty or 0.
template <>
struct adl_serializer<driver::DeviceInfo> {
  static void to_json(ordered_json& j, const driver::DeviceInfo& v);
};

// An absent Data is written as null; the descriptive members are left out
// when empty or 0.
template <>
struct adl_serializer<driver::Tactile> {
  static void to_json(ordered_json& j, const driver::Tactile& v);
};

template <>
struct adl_serializer<driver::CANCommandFrame> {
  static void to_json(ordered_json& j, const driver::CANCommandFrame& v);
};

// Frames null when none was collected, [] when no reply is expected; text
// left out when empty.
template <>
struct adl_serializer<driver::CANCommandResult> {
  static void to_json(ordered_json& j, const driver::CANCommandResult& v);
};

// Members in the order iface, idPath, backend, protocol, model, side,
// detectedModel, detectedSide, override, nodeId, online; the optional ones
// left out when empty or zero.
template <>
struct adl_serializer<device::Device> {
  static void to_json(ordered_json& j, const device::Device& d);
};

template <>
struct adl_serializer<dance::StepProgress> {
  static void to_json(ordered_json& j, const dance::StepProgress& p);
};

template <>
struct adl_serializer<dance::Params> {
  static void to_json(ordered_json& j, const dance::Params& p);
};

template <>
struct adl_serializer<dance::Target> {
  static void to_json(ordered_json& j, const dance::Target& t);
};

// modelOrder left out when empty.
template <>
struct adl_serializer<dance::Schedule> {
  static void to_json(ordered_json& j, const dance::Schedule& s);
};

template <>
struct adl_serializer<dance::TargetGroup> {
  static void to_json(ordered_json& j, const dance::TargetGroup& g);
};

// Members in the order state, name, params, perModelStepInterval (keyed by
// interface name: the key's name is older than the per-hand intervals),
// targets, startedAt, schedule, groups, currentModel, currentTargets,
// currentRound; the optional ones left out when empty or zero, and
// startedAt while no run is going (no zero time on the wire).
template <>
struct adl_serializer<dance::Status> {
  static void to_json(ordered_json& j, const dance::Status& s);
};

}  // namespace nlohmann

namespace api {

// The engine's status with, while hands play, each one's progress under
// "progress".
nlohmann::ordered_json DanceStatusJSON(const dance::Status& status, const dance::Progress& progress = {});

}  // namespace api

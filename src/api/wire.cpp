/*
 * Builds the JSON objects for driver, device and dance records by assigning keys one at a time to
 * an ordered_json, so the order of the statements is the order of the members on the wire. Each
 * converter first replaces its output with an empty object, then writes the fixed members and
 * tests the optional ones. Nested records, such as the schedule inside a status, go through the
 * other specialisations by plain assignment. DanceStatusJSON starts from a converted status and
 * appends progress last.
 */
#include "api/wire.h"

#include <string>
#include <utility>

#include "canlog/canlog.h"

namespace {

using json = nlohmann::ordered_json;

// An empty string adds no key at all, so a reader sees a missing member rather than "".
void putText(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// 0 counts as unset and adds no key, while 5 or -1 is written.
void putInt(json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

namespace nlohmann {

void adl_serializer<driver::DeviceInfo>::to_json(ordered_json& j, const driver::DeviceInfo& v) {
  j = ordered_json::object();
  j["model"] = v.Model;
  putText(j, "serialNumber", v.SerialNumber);
  putText(j, "softwareVersion", v.SoftwareVersion);
  putText(j, "hardwareVersion", v.HardwareVersion);
  putText(j, "handSide", v.HandSide);
  putInt(j, "nodeId", v.NodeID);
  putText(j, "voltageRange", v.VoltageRange);
  putText(j, "mcuUid", v.MCUUID);
  putText(j, "deviceUid", v.DeviceUID);
  putText(j, "protocol", v.Protocol);
  putText(j, "protocolVersion", v.ProtocolVersion);
  putText(j, "interfaceHardwareVersion", v.InterfaceHardwareVersion);
  putText(j, "adapterHardwareVersion", v.AdapterHardwareVersion);
  putText(j, "controlHardwareVersion", v.ControlHardwareVersion);
  putText(j, "bootloaderVersion", v.BootloaderVersion);
  putText(j, "mechanicalVersion", v.MechanicalVersion);
  putText(j, "buildTime", v.BuildTime);
  putText(j, "supportedInterfaces", v.SupportedInterfaces);
}

void adl_serializer<driver::Tactile>::to_json(ordered_json& j, const driver::Tactile& v) {
  j = ordered_json::object();
  j["finger"] = v.Finger;
  putInt(j, "sensorId", v.SensorID);
  putText(j, "sensorType", v.SensorType);
  putText(j, "name", v.Name);
  putText(j, "unit", v.Unit);
  putInt(j, "totalLength", v.TotalLength);
  putInt(j, "flags", v.Flags);
  // Assigned directly rather than through putInt, so rows, cols and online keep their keys even
  // when 0 or false.
  j["rows"] = v.Rows;
  j["cols"] = v.Cols;
  j["online"] = v.Online;
  if (v.Data) {
    j["data"] = *v.Data;
  } else {
    j["data"] = nullptr;
  }
}

void adl_serializer<driver::CANCommandFrame>::to_json(ordered_json& j, const driver::CANCommandFrame& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["data"] = v.Data;
}

void adl_serializer<driver::CANCommandResult>::to_json(ordered_json& j, const driver::CANCommandResult& v) {
  j = ordered_json::object();
  j["commandId"] = v.CommandID;
  j["code"] = v.Code;
  if (v.Frames) {
    // The explicit array matters when Frames is present but holds nothing: a default value with no
    // push_back would stay null and read the same as absent Frames.
    auto arr = ordered_json::array();
    for (const auto& f : *v.Frames) arr.push_back(f);
    j["frames"] = std::move(arr);
  } else {
    j["frames"] = nullptr;
  }
  putText(j, "text", v.Text);
}

void adl_serializer<device::Device>::to_json(ordered_json& j, const device::Device& d) {
  j = ordered_json::object();
  j["iface"] = d.iface;
  if (!d.idPath.empty()) j["idPath"] = d.idPath;
  if (!d.backend.empty()) j["backend"] = d.backend;
  j["protocol"] = d.protocol;
  j["model"] = d.model;
  j["side"] = d.side;
  if (!d.detectedModel.empty()) j["detectedModel"] = d.detectedModel;
  if (!d.detectedSide.empty()) j["detectedSide"] = d.detectedSide;
  // Tested for presence, not for emptiness: an override that is set is written whatever it holds.
  if (d.override) j["override"] = *d.override;
  if (d.nodeId != 0) j["nodeId"] = d.nodeId;
  j["online"] = d.online;
}

void adl_serializer<dance::StepProgress>::to_json(ordered_json& j, const dance::StepProgress& p) {
  j = ordered_json::object();
  j["round"] = p.round;
  j["step"] = p.step;
  j["steps"] = p.steps;
}

void adl_serializer<dance::Params>::to_json(ordered_json& j, const dance::Params& p) {
  j = ordered_json::object();
  j["loopCount"] = p.loopCount;
  j["loopInterval"] = p.loopInterval;
}

void adl_serializer<dance::Target>::to_json(ordered_json& j, const dance::Target& t) {
  j = ordered_json::object();
  j["iface"] = t.iface;
  j["stepInterval"] = t.stepInterval;
}

void adl_serializer<dance::Schedule>::to_json(ordered_json& j, const dance::Schedule& s) {
  j = ordered_json::object();
  j["mode"] = s.mode;
  j["gapMs"] = s.gapMs;
  if (!s.modelOrder.empty()) j["modelOrder"] = s.modelOrder;
}

void adl_serializer<dance::TargetGroup>::to_json(ordered_json& j, const dance::TargetGroup& g) {
  j = ordered_json::object();
  j["model"] = g.model;
  j["targets"] = g.targets;
}

void adl_serializer<dance::Status>::to_json(ordered_json& j, const dance::Status& s) {
  j = ordered_json::object();
  j["state"] = s.state;
  if (!s.name.empty()) j["name"] = s.name;
  j["params"] = s.params;
  // The object is filled pair by pair, so the interface names appear in the order the container
  // yields them.
  if (!s.perModelStepInterval.empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [iface, interval] : s.perModelStepInterval) m[iface] = interval;
    j["perModelStepInterval"] = std::move(m);
  }
  if (!s.targets.empty()) j["targets"] = s.targets;
  // Dereferenced only when set; the time goes out in the form canlog::FormatTime gives it.
  if (s.startedAt) j["startedAt"] = canlog::FormatTime(*s.startedAt);
  j["schedule"] = s.schedule;
  if (!s.groups.empty()) j["groups"] = s.groups;
  if (!s.currentModel.empty()) j["currentModel"] = s.currentModel;
  if (!s.currentTargets.empty()) j["currentTargets"] = s.currentTargets;
  if (s.currentRound != 0) j["currentRound"] = s.currentRound;
}

}  // namespace nlohmann

namespace api {

nlohmann::ordered_json DanceStatusJSON(const dance::Status& status, const dance::Progress& progress) {
  // Initialised with = because braces could wrap the status in a one-element array.
  nlohmann::ordered_json j = status;
  // An empty progress, which is also the default argument, adds no key, so the result equals the
  // plain status.
  if (!progress.empty()) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    for (const auto& [iface, step] : progress) p[iface] = step;
    j["progress"] = std::move(p);
  }
  return j;
}

}  // namespace api

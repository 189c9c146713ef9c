#include "driver/driver.h"

namespace driver {

namespace {

void putText(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putInt(nlohmann::ordered_json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DeviceInfo& v) {
  j = nlohmann::ordered_json::object();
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

void to_json(nlohmann::ordered_json& j, const Tactile& v) {
  j = nlohmann::ordered_json::object();
  j["finger"] = v.Finger;
  putInt(j, "sensorId", v.SensorID);
  putText(j, "sensorType", v.SensorType);
  putText(j, "name", v.Name);
  putText(j, "unit", v.Unit);
  putInt(j, "totalLength", v.TotalLength);
  putInt(j, "flags", v.Flags);
  j["rows"] = v.Rows;
  j["cols"] = v.Cols;
  j["online"] = v.Online;
  if (v.Data) {
    j["data"] = *v.Data;
  } else {
    j["data"] = nullptr;
  }
}

void to_json(nlohmann::ordered_json& j, const CANCommandFrame& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["data"] = v.Data;
}

void to_json(nlohmann::ordered_json& j, const CANCommandResult& v) {
  j = nlohmann::ordered_json::object();
  j["commandId"] = v.CommandID;
  j["code"] = v.Code;
  if (v.Frames) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& f : *v.Frames) arr.push_back(f);
    j["frames"] = std::move(arr);
  } else {
    j["frames"] = nullptr;
  }
  putText(j, "text", v.Text);
}

}  // namespace driver

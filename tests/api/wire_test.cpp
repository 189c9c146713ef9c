// The API's JSON forms of the records other components hand it: member
// order, what is left out, and null versus empty.
#include "api/wire.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canlog/canlog.h"

namespace {

using nlohmann::ordered_json;

// Comparing dumped text rather than parsed values pins member order as well as content, because
// ordered_json keeps insertion order. A member written even when unset would break this one-key
// result.
TEST(RecordsJSON, DeviceInfoWithOnlyAModelHasOneKey) {
  driver::DeviceInfo info;
  info.Model = "R2";
  EXPECT_EQ(ordered_json(info).dump(), R"({"model":"R2"})");
}

TEST(RecordsJSON, DeviceInfoWritesSetMembersInOrder) {
  driver::DeviceInfo info;
  info.Model = "R3";
  info.SerialNumber = "SN1";
  info.HandSide = "left";
  info.NodeID = 5;
  // The UID is text, so 64 comes out quoted, while the node ID above is a bare number.
  info.DeviceUID = "64";
  info.Protocol = "CAN";
  info.MechanicalVersion = "V1.0.4";
  EXPECT_EQ(ordered_json(info).dump(),
            R"({"model":"R3","serialNumber":"SN1","handSide":"left","nodeId":5,"deviceUid":"64",)"
            R"("protocol":"CAN","mechanicalVersion":"V1.0.4"})");
}

TEST(RecordsJSON, TactileWithoutDataWritesNull) {
  driver::Tactile t;
  // Finger 0 must still appear in the output: zero is written here, as is online=false, while the
  // empty name is left out.
  t.Finger = 0;
  t.Rows = 2;
  t.Cols = 3;
  EXPECT_EQ(ordered_json(t).dump(), R"({"finger":0,"rows":2,"cols":3,"online":false,"data":null})");
  // Six values fill the 2 by 3 grid set above; the list is written flat, not nested by row.
  t.Data = std::vector<int64_t>{1, 2, 3, 4, 5, 6};
  t.Name = "大拇指";
  t.Online = true;
  EXPECT_EQ(ordered_json(t).dump(),
            R"({"finger":0,"name":"大拇指","rows":2,"cols":3,"online":true,"data":[1,2,3,4,5,6]})");
}

TEST(RecordsJSON, CommandResultFramesNullOrEmptyOrListed) {
  driver::CANCommandResult r;
  r.CommandID = "x";
  r.Code = 0xC1;
  EXPECT_EQ(ordered_json(r).dump(), R"({"commandId":"x","code":193,"frames":null})");
  // emplace() without arguments sets the optional to an empty list, which turns null into []; a
  // reader can thus tell no frame list from a list with no frames.
  r.Frames.emplace();
  EXPECT_EQ(ordered_json(r).dump(), R"({"commandId":"x","code":193,"frames":[]})");
  // JSON has no hexadecimal, so 0x27 is expected as 39, just as the code 0xC1 appears as 193.
  r.Frames->push_back(driver::CANCommandFrame{0x27, {193, 1, 2, 3}});
  r.Text = "V1.2.3";
  EXPECT_EQ(ordered_json(r).dump(),
            R"({"commandId":"x","code":193,"frames":[{"id":39,"data":[193,1,2,3]}],"text":"V1.2.3"})");
}

TEST(StatusJSON, StoppedAndFullForms) {
  // Even a default status writes params and schedule with their zero and empty values; names,
  // targets, groups and the start time are dropped.
  EXPECT_EQ(ordered_json(dance::Status{}).dump(), R"({"state":"stopped","params":{"loopCount":0,"loopInterval":0},)"
                                                  R"("schedule":{"mode":"","gapMs":0}})");

  dance::Status s;
  s.state = dance::kStatePlaying;
  s.name = "舞";
  s.params = {3, 100};
  // can1 is given first here but can0 is expected first, since this map is written in key order;
  // targets below keeps the order it was given.
  s.perModelStepInterval = {{"can1", 50}, {"can0", 200}};
  s.targets = {"can1", "can0"};
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::microseconds(250));
  s.startedAt = t;
  s.schedule = {"rolling", 20, {"R7", "T6"}};
  s.groups = {{"R7", {"can1"}}, {"T6", {"can0"}}};
  s.currentModel = "T6";
  s.currentTargets = {"can0"};
  s.currentRound = 2;
  EXPECT_EQ(ordered_json(s).dump(),
            R"({"state":"playing","name":"舞","params":{"loopCount":3,"loopInterval":100},)"
            R"("perModelStepInterval":{"can0":200,"can1":50},"targets":["can1","can0"],"startedAt":")" +
                canlog::FormatTime(t) +
                R"(","schedule":{"mode":"rolling","gapMs":20,"modelOrder":["R7","T6"]},)"
                R"("groups":[{"model":"R7","targets":["can1"]},{"model":"T6","targets":["can0"]}],)"
                R"("currentModel":"T6","currentTargets":["can0"],"currentRound":2})");
  // The expected text above is built with FormatTime itself, so it could not reveal a lost
  // fraction. This checks separately that the 250 microseconds survive as .00025 of a second.
  EXPECT_NE(canlog::FormatTime(t).find(".00025"), std::string::npos);
}

TEST(DeviceJSON, MemberOrderAndOmission) {
  device::Device d;
  d.iface = "can0";
  d.protocol = "CAN";
  d.side = "unknown";
  // Model and online stay even when empty or false; the paths, detected values, override and node
  // ID vanish when unset.
  EXPECT_EQ(ordered_json(d).dump(), R"({"iface":"can0","protocol":"CAN","model":"","side":"unknown","online":false})");
  d.idPath = "pci-0000:00:14.0-usb-0:1:1.0";
  d.backend = "socketcan";
  d.protocol = "CANFD";
  d.model = "R7";
  d.side = "left";
  d.detectedModel = "R7";
  // The detected side differs from the side in use, so the output must carry both, with the
  // override as its own nested object.
  d.detectedSide = "right";
  d.override = device::Configuration{"R7", "left"};
  d.nodeId = 5;
  d.online = true;
  EXPECT_EQ(ordered_json(d).dump(),
            R"({"iface":"can0","idPath":"pci-0000:00:14.0-usb-0:1:1.0","backend":"socketcan","protocol":"CANFD",)"
            R"("model":"R7","side":"left","detectedModel":"R7","detectedSide":"right",)"
            R"("override":{"model":"R7","side":"left"},"nodeId":5,"online":true})");
}

TEST(DanceStatusJSON, ProgressOnlyWhileHandsPlay) {
  EXPECT_FALSE(api::DanceStatusJSON(dance::Status{}).contains("progress"));
  dance::Status s;
  s.state = dance::kStatePlaying;
  // Each triple is round, step, steps: {1,2,5} for can1 becomes round 1, step 2 of 5. The hands
  // come out in key order, whatever order they are passed in.
  const auto j = api::DanceStatusJSON(s, {{"can1", {1, 2, 5}}, {"can0", {2, 1, 3}}});
  EXPECT_EQ(j["progress"].dump(), R"({"can0":{"round":2,"step":1,"steps":3},"can1":{"round":1,"step":2,"steps":5}})");
  EXPECT_EQ(j["state"], "playing");
}

}  // namespace

// The line both faces run on: its speed table against the bridge's commands
// and the port's speeds, and the one time-out rule.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge/protocol.h"
#include "engine/line.h"
#include "hid/jvhid.h"
#include "sim/virtual_backend.h"

namespace {

using namespace transfer;

TEST(LineSpeeds, EachIsItsCommandByteAndThePortRunsAtItsBaud) {
  ASSERT_EQ(kLineSpeedCount, 6);
  for (int i = 0; i < kLineSpeedCount; ++i) {
    SCOPED_TRACE(kLineSpeeds[i].name);
    EXPECT_EQ(kLineSpeeds[i].command, i);
    EXPECT_EQ(serial::BaudRateValue(kLineSpeeds[i].rate), kLineSpeeds[i].baud);
  }
  EXPECT_EQ(kLineSpeeds[0].command, bridge::BridgeCmdSpeedDefault);
  EXPECT_EQ(kLineSpeeds[0].baud, 9600);  // the bridge's default speed
  EXPECT_EQ(kLineSpeeds[5].command, bridge::BridgeCmdSpeed57600);
  // No speed chosen (-1) or an unknown index is the default speed.
  EXPECT_EQ(&SpeedAt(-1), &kLineSpeeds[0]);
  EXPECT_EQ(&SpeedAt(kLineSpeedCount), &kLineSpeeds[0]);
  EXPECT_EQ(FlowControlOf(PcFlow::RtsCts), fcHardware);
  EXPECT_EQ(FlowControlOf(PcFlow::XonXoff), fcSoftware);
  EXPECT_EQ(FlowControlOf(PcFlow::None), fcNone);
  EXPECT_EQ(BridgeFlowCommand(true), bridge::BridgeCmdFlowOn);
  EXPECT_EQ(BridgeFlowCommand(false), bridge::BridgeCmdFlowOff);
}

TEST(TransferTimeOut, AtLeastTheWindowsHundredTicksExtendedByTheWireTime) {
  struct Case {
    std::size_t bytes;
    int baud;
    std::optional<int64_t> explicitMs;
    int ticks;
  };
  const Case cases[] = {
      {16, 4800, {}, 100},      // 33 ms on the wire: the window's 4 s
      {16, 57600, {}, 100},     //
      {16, 0, {}, 100},         // speed unknown
      {2500, 4800, {}, 188},    // 5.21 s on the wire: 5.21 * 1.25 + 1 s
      {16384, 57600, {}, 114},  // 2.84 s: 4.56 s
      {16, 9600, 1, 1},         // an explicit time: the ticks that cover it
      {16, 9600, 4001, 101},    //
      {2500, 4800, 1000, 25},   // never extended
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes at " + std::to_string(c.baud));
    const TimeOutSettings s = TransferTimeOut(c.baud, c.explicitMs);
    EXPECT_EQ(s.tick, std::chrono::milliseconds(40));
    EXPECT_EQ(TimeOutTicks(c.bytes, s), c.ticks);
  }
}

// The bridge is given the whole line, and a refusal names the device, the
// command and the tries it had.
TEST(ConfigureBridge, SendsSpeedFlowAndLimitOrSaysWhichCommandWasRefused) {
  std::string error;
  auto backend = sim::VirtualBridgeBackend::Create(&error);
  ASSERT_NE(backend, nullptr) << error;
  sim::VirtualBridgeBackend &bridge = *backend;
  TJvHidDeviceController controller;
  controller.AddBackend(std::move(backend));
  HidDevicePtr device;
  ASSERT_TRUE(controller.CheckOutByID(device, sim::kVendorId, sim::kProductId));

  LineSettings line;
  line.speedIndex = 5;
  line.bridgeFlow = true;
  line.bufferLimit = 25;
  std::string why;
  ASSERT_TRUE(ConfigureBridge(*device, line, &why)) << why;
  EXPECT_EQ(bridge.Model().SpeedIndex(), 5);
  EXPECT_EQ(bridge.Model().Baud(), 57600u);
  EXPECT_TRUE(bridge.Model().HardwareFlow());
  EXPECT_EQ(bridge.Model().BufferLimit(), 25);

  bridge.Model().SetRefuseFeatureReports(true);
  EXPECT_FALSE(ConfigureBridge(*device, line, &why, 2));
  EXPECT_EQ(why.rfind("the bridge " + device->DevicePath() +
                          " did not take the command (speed 57600) in 2 tries: ",
                      0),
            0u)
      << why;
}

}  // namespace

// The bridge's settings and power, on their own: which feature reports
// change what, and what a power change restores.
#include <gtest/gtest.h>

#include <vector>

#include "sim/device_state.h"

namespace {

using sim::DeviceState;
using Bytes = std::vector<uint8_t>;

Bytes Feature(uint8_t command, uint8_t argument = 0, size_t length = 9, uint8_t id = 0) {
  Bytes r(length, 0);
  if (length > 0) r[0] = id;
  if (length > 1) r[1] = command;
  if (length > 2) r[2] = argument;
  return r;
}

TEST(DeviceState, PowersUpAtDefaultSpeedWithoutFlowControlAndLimit40) {
  DeviceState d;
  EXPECT_TRUE(d.Powered());
  EXPECT_EQ(d.SpeedIndex(), 0);
  EXPECT_EQ(d.Baud(), 9600u);
  EXPECT_FALSE(d.FlowOn());
  EXPECT_EQ(d.BufferLimit(), sim::kPowerUpBufferLimit);
}

TEST(DeviceState, EachCommandChangesItsSettingOnly) {
  DeviceState d;
  ASSERT_TRUE(d.Apply(Feature(5)));
  EXPECT_EQ(d.Baud(), 57600u);
  ASSERT_TRUE(d.Apply(Feature(sim::kCmdFlowOn)));
  EXPECT_TRUE(d.FlowOn());
  ASSERT_TRUE(d.Apply(Feature(sim::kCmdBufferLimit, 7)));
  EXPECT_EQ(d.BufferLimit(), 7);
  EXPECT_EQ(d.Baud(), 57600u);
  ASSERT_TRUE(d.Apply(Feature(sim::kCmdFlowOff)));
  EXPECT_FALSE(d.FlowOn());
  EXPECT_EQ(d.BufferLimit(), 7);
  ASSERT_TRUE(d.Apply(Feature(1)));
  EXPECT_EQ(d.Baud(), 4800u);
}

TEST(DeviceState, AMalformedOrUnknownReportChangesNothing) {
  struct Case {
    const char *what;
    Bytes report;
  };
  const Case cases[] = {
      {"unknown command 6", Feature(6)},       {"unknown command 9", Feature(9)},
      {"unknown command 13", Feature(13, 3)},  {"unknown command 255", Feature(255)},
      {"8 bytes", Feature(1, 0, 8)},           {"10 bytes", Feature(1, 0, 10)},
      {"report ID 1", Feature(1, 0, 9, 1)},    {"empty", Bytes{}},
      {"report ID 12", Feature(12, 3, 9, 12)},
  };
  for (const Case &c : cases) {
    DeviceState d;
    ASSERT_TRUE(d.Apply(Feature(3)));
    EXPECT_FALSE(d.Apply(c.report)) << c.what;
    EXPECT_EQ(d.Baud(), 19200u) << c.what;
    EXPECT_FALSE(d.FlowOn()) << c.what;
    EXPECT_EQ(d.BufferLimit(), sim::kPowerUpBufferLimit) << c.what;
  }
}

TEST(DeviceState, AByteTakesTenBitTimesAtEverySpeed) {
  DeviceState d;
  for (uint8_t index = 0; index <= sim::kCmdSpeedLast; ++index) {
    ASSERT_TRUE(d.Apply(Feature(index)));
    const double expected = 10.0 / sim::BaudForSpeedIndex(index);
    EXPECT_NEAR(std::chrono::duration<double>(d.ByteTime()).count(), expected, 1e-9)
        << "speed index " << int(index);
  }
}

TEST(DeviceState, EveryPowerChangeStartsAnEpochAtThePowerUpSettings) {
  DeviceState d;
  ASSERT_TRUE(d.Apply(Feature(5)));
  ASSERT_TRUE(d.Apply(Feature(sim::kCmdFlowOn)));
  ASSERT_TRUE(d.Apply(Feature(sim::kCmdBufferLimit, 3)));
  const uint64_t epoch = d.Epoch();
  EXPECT_FALSE(d.SetPowered(true)) << "already on";
  EXPECT_EQ(d.Epoch(), epoch);
  EXPECT_EQ(d.Baud(), 57600u) << "no change, no reset";
  ASSERT_TRUE(d.SetPowered(false));
  EXPECT_FALSE(d.Powered());
  ASSERT_TRUE(d.SetPowered(true));
  EXPECT_EQ(d.Epoch(), epoch + 2);
  EXPECT_EQ(d.Baud(), 9600u);
  EXPECT_FALSE(d.FlowOn());
  EXPECT_EQ(d.BufferLimit(), sim::kPowerUpBufferLimit);
}

TEST(FrameGrid, FramesFallOnWholeMillisecondsSharedByEveryBridge) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0(std::chrono::milliseconds(1000));
  EXPECT_EQ(sim::FrameFrom(t0), t0) << "a frame point is its own frame";
  EXPECT_EQ(sim::FrameFrom(t0 + std::chrono::nanoseconds(1)), t0 + sim::kUsbFrame);
  EXPECT_EQ(sim::FrameFrom(t0 + std::chrono::microseconds(999)), t0 + sim::kUsbFrame);
  EXPECT_EQ(sim::NextOnGrid(t0, sim::kUsbFrame), t0 + sim::kUsbFrame) << "strictly after";
  EXPECT_EQ(sim::NextOnGrid(t0, std::chrono::milliseconds(8), std::chrono::milliseconds(4)),
            t0 + std::chrono::milliseconds(4));
}

}  // namespace

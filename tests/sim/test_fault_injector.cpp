// The armed faults on their own: each acts on the next byte of its own
// direction, once per arming, a drop before a corruption.
#include <gtest/gtest.h>

#include "sim/fault_injector.h"

namespace {

using sim::Direction;
using sim::FaultInjector;

TEST(FaultInjector, EachArmedFaultTakesOneByteOfItsDirectionOnly) {
  FaultInjector f;
  sim::Counters counts;
  f.ArmDrop(Direction::UsbToSerial);
  f.ArmCorruption(Direction::UsbToSerial);
  f.ArmCorruption(Direction::SerialToUsb);
  EXPECT_EQ(f.ArmedDrops(Direction::UsbToSerial), 1u);
  EXPECT_EQ(f.ArmedDrops(Direction::SerialToUsb), 0u);

  // Drop first, then the corruption, then bytes pass unchanged.
  EXPECT_EQ(f.Pass(Direction::UsbToSerial, 0x41, &counts), std::nullopt);
  EXPECT_EQ(f.Pass(Direction::UsbToSerial, 0x42, &counts), sim::CorruptByte(0x42));
  EXPECT_EQ(f.Pass(Direction::UsbToSerial, 0x43, &counts), 0x43);
  EXPECT_EQ(f.ArmedCorruptions(Direction::SerialToUsb), 1u) << "the other way stays armed";
  EXPECT_EQ(f.Pass(Direction::SerialToUsb, 0x44, &counts), sim::CorruptByte(0x44));
  EXPECT_EQ(f.Pass(Direction::SerialToUsb, 0x45, &counts), 0x45);
  EXPECT_EQ(counts.bytesDropped, 1u);
  EXPECT_EQ(counts.bytesCorrupted, 2u);
}

TEST(FaultInjector, ArmingsAddUp) {
  FaultInjector f;
  sim::Counters counts;
  for (int i = 0; i < 3; ++i) f.ArmDrop(Direction::SerialToUsb);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.Pass(Direction::SerialToUsb, 1, &counts));
  EXPECT_TRUE(f.Pass(Direction::SerialToUsb, 1, &counts));
  EXPECT_EQ(counts.bytesDropped, 3u);
}

TEST(FaultInjector, AStallOnlyGrowsAndEndsWithAPowerChange) {
  using Clock = FaultInjector::Clock;
  FaultInjector f;
  const Clock::time_point t(std::chrono::seconds(5));
  f.StallUsbUntil(t);
  f.StallUsbUntil(t - std::chrono::seconds(1));
  EXPECT_EQ(f.UsbStalledUntil(), t) << "a shorter stall does not cut a longer one";
  f.EndStall();
  EXPECT_EQ(f.UsbStalledUntil(), Clock::time_point{});
}

TEST(FaultInjector, LateWakeupsAreNeverEarly) {
  FaultInjector f;
  f.SetLateWakeups(-std::chrono::milliseconds(3));
  EXPECT_EQ(f.LateWakeups(), FaultInjector::Clock::duration::zero());
  f.SetLateWakeups(std::chrono::milliseconds(3));
  EXPECT_EQ(f.LateWakeups(), std::chrono::milliseconds(3));
}

}  // namespace

#pragma once
// The faults a test arms on the virtual bridge: the next byte of a direction
// dropped or corrupted, feature reports refused, the USB side stalled, the
// clock's wake-ups made late. A plain object (BridgeModel keeps it under its
// lock); injected input reports wait in the receive path's queue.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "sim/device_state.h"

namespace sim {

// What an injected corruption makes of a byte: a deterministic transform
// that leaves no byte value unchanged.
uint8_t CorruptByte(uint8_t b);

class FaultInjector {
 public:
  using Clock = std::chrono::steady_clock;

  // Each call arms one more byte of that direction.
  void ArmDrop(Direction direction) { ++drops_[Index(direction)]; }
  void ArmCorruption(Direction direction) { ++corruptions_[Index(direction)]; }
  unsigned ArmedDrops(Direction direction) const { return drops_[Index(direction)]; }
  unsigned ArmedCorruptions(Direction direction) const { return corruptions_[Index(direction)]; }
  // A byte going that way meets the armed faults: none when a drop takes
  // it, changed when a corruption does (a drop first). Counted in *counters.
  std::optional<uint8_t> Pass(Direction direction, uint8_t byte, Counters *counters);

  void SetRefuseFeatures(bool refuse) { refuseFeatures_ = refuse; }
  bool RefusesFeatures() const { return refuseFeatures_; }

  // No input report before this frame.
  void StallUsbUntil(Clock::time_point until);
  Clock::time_point UsbStalledUntil() const { return stallUntil_; }
  // Power cycles end a stall; the other faults are the test's and stay.
  void EndStall() { stallUntil_ = {}; }

  // Every timed sleep of the clock ends this much after its deadline.
  void SetLateWakeups(Clock::duration lateness);
  Clock::duration LateWakeups() const { return lateWakeups_; }

 private:
  static size_t Index(Direction d) { return static_cast<size_t>(d); }

  std::array<unsigned, 2> drops_{};
  std::array<unsigned, 2> corruptions_{};
  bool refuseFeatures_ = false;
  Clock::time_point stallUntil_{};
  Clock::duration lateWakeups_{};
};

}  // namespace sim

/*
 * Spends armed faults on passing bytes, at most one per byte, and bounds the stall and wake-up
 * delay.
 */
#include "sim/fault_injector.h"

#include <algorithm>

namespace sim {

uint8_t CorruptByte(uint8_t b) { return static_cast<uint8_t>(~b); }

std::optional<uint8_t> FaultInjector::Pass(Direction direction, uint8_t byte, Counters *counters) {
  const size_t i = Index(direction);
  // Returning here keeps corruptions armed: with one of each, the first byte vanishes and a
  // following 0x0F becomes 0xF0.
  if (drops_[i] > 0) {
    --drops_[i];
    ++counters->bytesDropped;
    return std::nullopt;
  }
  if (corruptions_[i] > 0) {
    --corruptions_[i];
    ++counters->bytesCorrupted;
    return CorruptByte(byte);
  }
  return byte;
}

void FaultInjector::StallUsbUntil(Clock::time_point until) {
  // A shorter stall must not cut a longer one short.
  stallUntil_ = std::max(stallUntil_, until);
}

void FaultInjector::SetLateWakeups(Clock::duration lateness) {
  // Negative lateness becomes zero, so no wake-up is set before its deadline.
  lateWakeups_ = std::max(lateness, Clock::duration::zero());
}

}  // namespace sim

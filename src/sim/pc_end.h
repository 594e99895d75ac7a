#pragma once
// The serial line's PC end as both of the bridge's paths see it: the line (if
// any), whether it still works and why not, and whether the PC end runs at
// the bridge's speed. A plain object (BridgeModel keeps it under its lock).
#include <chrono>
#include <string>

#include "sim/serial_line.h"

namespace sim {

class FaultInjector;
struct Counters;

class PcEnd {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PcEnd(SerialLine *line) : line_(line) {}

  // Null without a line. Read and written with the model's lock held only.
  SerialLine *Line() const { return line_; }
  // There is a line and it has not failed.
  bool Ok() const { return line_ && !failed_; }
  bool IsPty() const { return line_ && line_->IsPty(); }

  // The line stopped working: `what` the bridge tried, and errno.
  void Fail(const std::string &what, int err);
  // Sets the bridge end's speed and flow control on a tty (a pty has none);
  // a refusal is kept as the line's error.
  void Configure(unsigned baud, bool hardwareFlow);
  const std::string &Error() const { return error_; }

  // Whether the two ends' speeds differ, asked of the line once and kept
  // until Forget(): a system call per byte would cost more than the bytes.
  bool SpeedsDiffer(unsigned bridgeBaud, Clock::time_point now);
  void ForgetSpeeds() { speedsDiffer_ = -1; }
  Clock::time_point SpeedsAskedAt() const { return speedsAskedAt_; }
  // Both ends do hardware flow control (the PC end's is asked each time).
  bool HoldsForPc(bool bridgeFlowOn) const;

 private:
  SerialLine *const line_;
  bool failed_ = false;
  std::string error_;
  int speedsDiffer_ = -1;  // 1 or 0; -1: to be asked
  Clock::time_point speedsAskedAt_{};
};

// What the two paths see of the rest of the bridge during one call.
struct PathContext {
  PcEnd *pc = nullptr;
  std::chrono::steady_clock::duration byteTime{};
  unsigned baud = 0;
  size_t limit = 0;        // the receive buffer's limit
  bool holdForPc = false;  // both ends do hardware flow control
  FaultInjector *faults = nullptr;
  Counters *counters = nullptr;
};

}  // namespace sim

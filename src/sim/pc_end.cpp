/*
 * Tracks whether the serial line to the PC still works and how its settings compare with the
 * bridge's; after Fail, Ok() stays false and Configure does nothing.
 */
#include "sim/pc_end.h"

#include <cstring>

#include "sim/device_state.h"

namespace sim {

void PcEnd::Fail(const std::string &what, int err) {
  failed_ = true;
  error_ = what + " " + (line_ ? line_->Description() : std::string()) + ": " + std::strerror(err);
}

void PcEnd::Configure(unsigned baud, bool hardwareFlow) {
  if (!Ok()) return;
  std::string why;
  // A refusal sets only the error text: Ok() stays true.
  if (!line_->Configure(baud, hardwareFlow, &why)) error_ = why;
}

bool PcEnd::SpeedsDiffer(unsigned bridgeBaud, Clock::time_point now) {
  if (speedsDiffer_ < 0) {
    speedsDiffer_ = line_ && line_->IsPty() && line_->PcBaud() != bridgeBaud ? 1 : 0;
    speedsAskedAt_ = now;
  }
  return speedsDiffer_ != 0;
}

bool PcEnd::HoldsForPc(bool bridgeFlowOn) const {
  return bridgeFlowOn && line_ && line_->PcHardwareFlow();
}

}  // namespace sim

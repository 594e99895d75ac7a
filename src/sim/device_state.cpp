#include "sim/device_state.h"

namespace sim {
namespace {

// Vendor page 0xFF80, usage 1, application collection with three reports of
// 8 bytes each and no report IDs. The feature value carries usage 1 so that
// the host finds the command value by page and usage.
constexpr uint8_t kDescriptor[] = {
    0x06, 0x80, 0xFF,  // Usage Page (0xFF80)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x08,        //   Report Count (8)
    0x09, 0x02,        //   Usage (2)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x03,        //   Usage (3)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x09, 0x01,        //   Usage (1)
    0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
    0xC0,              // End Collection
};

}  // namespace

std::span<const uint8_t> ReportDescriptor() { return kDescriptor; }

// A line at the wrong speed samples the wrong bits; any fixed mapping without
// a fixed point stands for that.
uint8_t GarbleByte(uint8_t b) { return static_cast<uint8_t>(b ^ 0xA5); }

bool DeviceState::SetPowered(bool on) {
  if (powered_ == on) return false;
  powered_ = on;
  ++epoch_;
  ResetSettings();
  return true;
}

bool DeviceState::Apply(std::span<const uint8_t> report) {
  if (report.size() != kReportBytes + 1 || report[0] != 0) return false;
  const uint8_t command = report[1];
  if (command <= kCmdSpeedLast) {
    speedIndex_ = command;
  } else if (command == kCmdFlowOff || command == kCmdFlowOn) {
    flowOn_ = command == kCmdFlowOn;
  } else if (command == kCmdBufferLimit) {
    limit_ = report[2];
  } else {
    return false;
  }
  return true;
}

DeviceState::Clock::duration DeviceState::ByteTime() const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL) /
                                                     Baud());
}

void DeviceState::ResetSettings() {
  speedIndex_ = 0;
  flowOn_ = false;
  limit_ = kPowerUpBufferLimit;
}

}  // namespace sim

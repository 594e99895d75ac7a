/*
 * Forwards the engine's purge, flush and write calls to the serial port component or the HID
 * device, and answers 0 or false when there is no target.
 */
#include "engine/endpoints.h"

#include <algorithm>
#include <climits>

#include "bridge/protocol.h"
#include "serial/comport.h"

namespace transfer {

void ComPortEndpoint::PurgeInput() {
  if (port_) port_->ClearBuffer(true, false);
}

void ComPortEndpoint::PurgeOutput() {
  if (port_) port_->ClearBuffer(false, true);
}

std::size_t ComPortEndpoint::Write(std::span<const uint8_t> bytes) {
  if (!port_ || bytes.empty()) return 0;
  // The port counts in int, so a longer span is cut to INT_MAX and the return value tells the
  // caller where to resume.
  const int count = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  const int written = port_->Write(reinterpret_cast<const char *>(bytes.data()), count);
  // A negative result becomes 0, so the engine's send position never moves back.
  return static_cast<std::size_t>(std::clamp(written, 0, count));
}

void HidDeviceEndpoint::FlushInput() {
  if (device_) (void)device_->FlushQueue();
}

std::size_t EarlyDataBytesOf(const TJvHidDevice &device) {
  std::size_t bytes = 0;
  for (const std::vector<uint8_t> &report : device.EarlyInputReports())
    bytes += bridge::JudgeInputReport(report).data.size();
  return bytes;
}

std::size_t HidDeviceEndpoint::EarlyDataBytes() { return device_ ? EarlyDataBytesOf(*device_) : 0; }

// On false the engine still goes on to the next report; it only leaves these bytes out of
// bytesSent.
bool HidDeviceEndpoint::WriteReport(std::span<const uint8_t> report) {
  return device_ && device_->WriteReport(report.data(), report.size(), kReportWriteWait);
}

}  // namespace transfer

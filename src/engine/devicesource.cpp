/*
 * Adapts a HID device object to the callbacks of a report source, translating the device's read
 * results into the engine's own outcomes.
 */
#include "engine/devicesource.h"

#include <algorithm>

namespace transfer {

ReportSource DeviceReportSource(const HidDevicePtr &device) {
  ReportSource source;
  source.reportLength = device->Caps().InputReportByteLength;
  // Clamped before the cast, because -1 would turn into a huge size_t.
  source.bufferCount = static_cast<size_t>(std::max(0, device->NumInputBuffers()));
  source.recount = [device]() -> std::optional<size_t> {
    // No value means the device is unplugged or not checked out; 0 means it is there but its read
    // side did not open.
    if (!device->IsPluggedIn() || !device->IsCheckedOut()) return std::nullopt;
    if (!device->OpenReadSide()) return 0;
    return static_cast<size_t>(std::max(0, device->NumInputBuffers()));
  };
  source.read = [device](uint8_t *buffer, size_t size, const std::atomic<bool> &stop) {
    switch (device->ReadBulk(buffer, size, stop)) {
      case THidReadResult::Completed:
        return ReadOutcome::Completed;
      case THidReadResult::Failed:
        return ReadOutcome::Failed;
      case THidReadResult::NotStarted:
        return ReadOutcome::NotStarted;
      case THidReadResult::Gone:
        return ReadOutcome::Gone;
      case THidReadResult::Stopped:
        break;
    }
    return ReadOutcome::Stopped;
  };
  return source;
}

}  // namespace transfer

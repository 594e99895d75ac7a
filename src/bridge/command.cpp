/*
 * Turns a command byte and an argument into one HID feature report and hands it to the device. The
 * device's feature value capabilities are searched for the bridge's usage page and usage, the
 * first match supplies the report ID, and BuildCommandReport lays out the bytes. A step that fails
 * ends the call, so nothing is sent unless both the search and the build succeeded.
 */
#include "bridge/command.h"

#include <vector>

#include "bridge/protocol.h"

namespace bridge {

bool SendBridgeCommand(TJvHidDevice *device, uint8_t command, uint8_t argument) {
  return SendBridgeCommand(device, command, argument, nullptr);
}

bool SendBridgeCommand(TJvHidDevice *device, uint8_t command, uint8_t argument, std::string *why) {
  const auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  if (why != nullptr) why->clear();
  if (device == nullptr) return fail("no HID device");

  // The feature value capabilities in the HID layer's order; the query's
  // own result is not needed: unfilled records stay zero and match nothing.
  const THIDPCaps &caps = device->Caps();
  std::vector<THIDPValueCaps> values(caps.NumberFeatureValueCaps);
  uint16_t count = caps.NumberFeatureValueCaps;
  device->GetValueCaps(THIDPReportType::Feature, values.data(), count);

  const THIDPValueCaps *match = nullptr;
  // Bounded by the count and by the vector's size, so a count larger than the storage cannot lead
  // to a read past it.
  for (uint16_t i = 0; i < count && i < values.size(); ++i) {
    if (values[i].Usage == BridgeUsage && values[i].UsagePage == BridgeUsagePage) {
      match = &values[i];
      break;
    }
  }
  if (match == nullptr)
    return fail("HID device " + device->DevicePath() +
                " has no bridge command value (usage page 0xFF80, usage 1)");

  const CommandReport report =
      BuildCommandReport(match->ReportID, command, argument, caps.FeatureReportByteLength);
  if (!report) return fail("HID device " + device->DevicePath() + ": " + DescribeError(report));
  if (!device->SetFeature(report.bytes.data(), report.bytes.size()))
    return fail(device->LastError());
  return true;
}

}  // namespace bridge

#pragma once
// Sending one configuration command to the bridge as a feature report.
#include <cstdint>
#include <string>

#include "hid/jvhid.h"

namespace bridge {

// Builds the command report (report ID of the first feature value
// capability with the bridge's usage page and usage, then the command byte
// and the argument byte, zeros up to FeatureReportByteLength) and sends it
// with SetFeature. False when there is no device, no capability matches, the
// feature report is too short for the command (nothing is sent then), or the
// device refuses the report. UI thread.
bool SendBridgeCommand(TJvHidDevice *device, uint8_t command, uint8_t argument);

// The same; *why (when given) says why it failed, empty on success.
bool SendBridgeCommand(TJvHidDevice *device, uint8_t command, uint8_t argument, std::string *why);

}  // namespace bridge

#pragma once
// Capability records in the shape of the Windows HID parser's (HidP_GetCaps,
// HidP_GetSpecificValueCaps), computed here from the report descriptor.
#include <cstdint>

enum class THIDPReportType { Input = 0, Output = 1, Feature = 2 };

// Capabilities of one top-level collection. The byte lengths count the
// report ID byte, also for a device without report IDs; 0 when the
// collection has no report of that type.
struct THIDPCaps {
  uint16_t Usage = 0;
  uint16_t UsagePage = 0;
  uint16_t InputReportByteLength = 0;
  uint16_t OutputReportByteLength = 0;
  uint16_t FeatureReportByteLength = 0;
  uint16_t NumberInputValueCaps = 0;
  uint16_t NumberOutputValueCaps = 0;
  uint16_t NumberFeatureValueCaps = 0;
};

// One value capability (a Variable main item that is not a button).
struct THIDPValueCaps {
  uint16_t UsagePage = 0;
  uint8_t ReportID = 0;
  bool IsRange = false;
  uint16_t Usage = 0;     // NotRange.Usage, or Range.UsageMin
  uint16_t UsageMax = 0;  // Range.UsageMax; equal to Usage when not a range
  uint16_t BitSize = 0;
  uint16_t ReportCount = 0;
};

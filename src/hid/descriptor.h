#pragma once
// Report-descriptor parser: from the raw bytes of an interface's report
// descriptor to the figures the Windows HID parser gives per top-level
// collection (report byte lengths, value capabilities). A malformed
// descriptor gives an error with the byte offset, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hid/hidp.h"

namespace hid {

// One top-level collection of a descriptor.
struct CollectionCaps {
  THIDPCaps caps;  // byte lengths, usage page and usage, value-cap counts
  std::vector<THIDPValueCaps> inputValueCaps;
  std::vector<THIDPValueCaps> outputValueCaps;
  std::vector<THIDPValueCaps> featureValueCaps;
  std::vector<uint8_t> inputReportIds;  // report IDs of its input reports
};

struct DescriptorInfo {
  bool usesReportIds = false;  // any Report ID item in the descriptor
  std::vector<CollectionCaps> collections;
};

struct DescriptorParse {
  bool ok = false;
  DescriptorInfo info;
  size_t errorOffset = 0;  // byte offset of the offending item
  std::string error;       // what is wrong there
};

DescriptorParse ParseReportDescriptor(const uint8_t *data, size_t size);
inline DescriptorParse ParseReportDescriptor(const std::vector<uint8_t> &bytes) {
  return ParseReportDescriptor(bytes.data(), bytes.size());
}

}  // namespace hid

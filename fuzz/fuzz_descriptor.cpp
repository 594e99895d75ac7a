// libFuzzer entry: the report-descriptor parser must accept or reject any
// byte string without reading out of bounds, and its figures must hang
// together when it accepts.
#include <cstdint>
#include <cstdlib>

#include "hid/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const hid::DescriptorParse r = hid::ParseReportDescriptor(data, size);
  if (!r.ok) {
    if (r.error.empty() || r.errorOffset > size) std::abort();
    return 0;
  }
  for (const hid::CollectionCaps &c : r.info.collections) {
    if (c.caps.NumberFeatureValueCaps != c.featureValueCaps.size()) std::abort();
    if (c.caps.NumberInputValueCaps != c.inputValueCaps.size()) std::abort();
    if (c.caps.NumberOutputValueCaps != c.outputValueCaps.size()) std::abort();
    if (c.caps.InputReportByteLength == 1 && !c.inputValueCaps.empty() &&
        c.inputValueCaps[0].BitSize > 0)
      std::abort();
  }
  return 0;
}

#include "hid/descriptor.h"

namespace hid {

DescriptorParse ParseReportDescriptor(const uint8_t *, size_t) {
  DescriptorParse r;
  r.error = "not parsed yet";
  return r;
}

}  // namespace hid

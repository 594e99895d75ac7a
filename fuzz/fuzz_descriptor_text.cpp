// libFuzzer entry: the report descriptor as text for people (halvoric-cli
// describe, the "Bridge descriptor..." dialog) from any bytes a device may
// report. Properties: the text is printable ASCII in lines that each end in
// "\n", so a device cannot put escape sequences on a terminal; the item
// lines are part of the text; the hex part has one row per 16 bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_fields.h"
#include "hid/descriptor_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string text = hid::DescribeReportDescriptor(bytes);
  for (const char c : text) FUZZ_CHECK(c == '\n' || (c >= 0x20 && c <= 0x7E));
  FUZZ_CHECK(text.empty() || text.back() == '\n');

  const std::string items = hid::DescribeItems(bytes);
  FUZZ_CHECK(text.find(items) != std::string::npos);

  const std::string rows = hid::HexRows(bytes);
  size_t lines = 0;
  for (const char c : rows) lines += c == '\n';
  FUZZ_CHECK(lines == (size + 15) / 16);
  FUZZ_CHECK(text.find(rows) != std::string::npos);

  // Names of any usage page and usage are printable too.
  if (size >= 4) {
    const auto page = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const auto usage = static_cast<uint16_t>(data[2] | (data[3] << 8));
    for (const std::string &name : {hid::UsagePageName(page), hid::UsageName(page, usage)}) {
      FUZZ_CHECK(!name.empty());
      for (const char c : name) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
    }
  }
  return 0;
}

// libFuzzer entry: judging the bridge's input reports and walking a read
// buffer's slots. The whole input is one report of length L; its first byte
// also serves as the slot length of the same bytes read as a buffer. Each
// verdict follows the count rules (data 1..L-2, overflow notice 170 at L or
// more, bad otherwise); data never reaches past the report; the slots are
// exactly the whole, non-empty slots in order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bridge/protocol.h"
#include "fuzz_fields.h"

namespace {

using bridge::InputReportKind;

InputReportKind ExpectedKind(std::span<const uint8_t> report) {
  if (report.size() < 2) return InputReportKind::Bad;
  const size_t count = report[1];
  const size_t length = report.size();
  if (count == 0) return InputReportKind::Empty;
  if (count + 2 <= length) return InputReportKind::Data;
  if (count >= length && count == bridge::OverflowMarker) return InputReportKind::Overflow;
  return InputReportKind::Bad;
}

void CheckReport(std::span<const uint8_t> report) {
  const bridge::InputReportInfo info = bridge::JudgeInputReport(report);
  FUZZ_CHECK(info.kind == ExpectedKind(report));
  FUZZ_CHECK(info.count == (report.size() >= 2 ? report[1] : 0));
  if (info.kind == InputReportKind::Data) {
    FUZZ_CHECK(info.data.size() == info.count);
    FUZZ_CHECK(info.data.data() == report.data() + 2);
  } else {
    FUZZ_CHECK(info.data.empty());
  }
}

void CheckSlots(std::span<const uint8_t> buffer, size_t length) {
  std::vector<std::span<const uint8_t>> expected;
  if (length > 0) {
    for (size_t at = 0; at + length <= buffer.size(); at += length) {
      const std::span<const uint8_t> slot = buffer.subspan(at, length);
      if (slot[length >= 2 ? 1 : 0] != 0) expected.push_back(slot);
    }
  }
  const bridge::ReportSlots slots(buffer, length);
  FUZZ_CHECK(slots.slotCount() == (length == 0 ? 0 : buffer.size() / length));
  size_t i = 0;
  for (std::span<const uint8_t> slot : slots) {
    FUZZ_CHECK(i < expected.size());
    FUZZ_CHECK(slot.data() == expected[i].data() && slot.size() == expected[i].size());
    CheckReport(slot);
    ++i;
  }
  FUZZ_CHECK(i == expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  CheckReport(bytes);
  if (size > 0) CheckSlots(bytes.subspan(1), data[0]);
  return 0;
}

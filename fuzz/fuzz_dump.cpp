// libFuzzer entry: the dump text of a received chunk and the raw line of a
// bad report, against the dump's step-by-step description: rows of 8
// bytes, "HH " per byte, blanks to column 25, the character column from 26
// ('.' below 0x20, the byte itself otherwise), rows joined by CR LF.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/dump.h"
#include "fuzz_fields.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string ReferenceDump(std::span<const uint8_t> bytes) {
  std::string text;
  std::string ascii;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && i % 8 == 0) {
      text += ' ' + ascii + "\r\n";
      ascii.clear();
    }
    ascii += bytes[i] >= 0x20 ? static_cast<char>(bytes[i]) : '.';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
    text += ' ';
  }
  if (bytes.empty()) return text;
  const size_t r = bytes.size() % 8;
  text += ' ';
  if (r != 0) text += std::string(3 * (8 - r), ' ');
  return text + ascii;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string dump = transfer::FormatDump(bytes);
  FUZZ_CHECK(dump == ReferenceDump(bytes));

  // One row per 8 bytes; each row's character column starts at column 26.
  size_t rowStart = 0;
  for (size_t row = 0; row * 8 < size; ++row) {
    const size_t end = dump.find("\r\n", rowStart);
    const bool last = (row + 1) * 8 >= size;
    FUZZ_CHECK(last == (end == std::string::npos));
    const size_t length = (last ? dump.size() : end) - rowStart;
    FUZZ_CHECK(length == 25 + std::min<size_t>(8, size - 8 * row));
    rowStart = end + 2;
  }

  const std::string raw = transfer::FormatRawReport(bytes);
  FUZZ_CHECK(raw.size() == 3 * size);
  for (size_t i = 0; i < size; ++i) {
    FUZZ_CHECK(raw[3 * i] == kHex[data[i] >> 4] && raw[3 * i + 1] == kHex[data[i] & 15] &&
               raw[3 * i + 2] == ' ');
  }
  return 0;
}

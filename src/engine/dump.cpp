#include "engine/dump.h"

namespace transfer {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kBytesPerRow = 8;
constexpr std::size_t kAsciiColumn = 25;                       // 0-based start of the ASCII column
constexpr std::size_t kFullRow = kAsciiColumn + kBytesPerRow;  // 33 characters
constexpr std::size_t kRowStride = kFullRow + 2;               // a full row and its CR LF

// The C0 controls show as a dot; every other byte stands for itself (0x20
// is the blank, and DEL and 0x80-0xFF keep their ISO 8859-1 character: the
// view draws one without a glyph as a placeholder in its own cell).
char AsciiOf(uint8_t b) { return b < 0x20 ? '.' : static_cast<char>(b); }

}  // namespace

std::string FormatDump(std::span<const uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return {};
  const std::size_t rows = (n + kBytesPerRow - 1) / kBytesPerRow;
  const std::size_t lastRowBytes = n - (rows - 1) * kBytesPerRow;
  std::string text((rows - 1) * kRowStride + kAsciiColumn + lastRowBytes, ' ');
  char *out = text.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = i / kBytesPerRow;
    const std::size_t col = i % kBytesPerRow;
    char *rowStart = out + row * kRowStride;
    const uint8_t b = bytes[i];
    rowStart[3 * col] = kHexDigits[b >> 4];
    rowStart[3 * col + 1] = kHexDigits[b & 0x0F];
    rowStart[kAsciiColumn + col] = AsciiOf(b);
    if (col == kBytesPerRow - 1 && row + 1 < rows) {
      rowStart[kFullRow] = '\r';
      rowStart[kFullRow + 1] = '\n';
    }
  }
  return text;
}

std::string FormatRawReport(std::span<const uint8_t> report) {
  std::string text(3 * report.size(), ' ');
  char *out = text.data();
  for (const uint8_t b : report) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0x0F];
    ++out;
  }
  return text;
}

}  // namespace transfer

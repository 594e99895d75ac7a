/*
 * Computes a CRC-32C with a 256-entry table built at compile time, one lookup per byte, and writes
 * the value as hex into the caller's buffer.
 */
#include "engine/crc32c.h"

#include <array>

namespace transfer {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32c(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) crc = kTable[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string_view Crc32cHex(uint32_t crc, char (&out)[9]) {
  constexpr char kDigits[] = "0123456789abcdef";
  // Filled from the right, since the lowest nibble comes off first.
  for (int i = 7; i >= 0; --i) {
    out[i] = kDigits[crc & 0xF];
    crc >>= 4;
  }
  out[8] = '\0';
  // The view points into out, so it is valid only while that buffer is.
  return {out, 8};
}

}  // namespace transfer

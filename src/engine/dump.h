#pragma once
// Text of received bytes as the receive views show it.
#include <cstdint>
#include <span>
#include <string>

namespace transfer {

// Hex-and-ASCII dump of one received chunk: rows of 8 bytes joined by CR LF
// (none after the last row). A row is one "HH " entry per byte, blanks up to
// column 25, then from column 26 one character per byte: "." for 0x00-0x1F,
// the byte itself for the rest (0x20 a blank, 0x7F-0xFF unchanged). The
// result is a byte string in Latin-1. Each call starts a fresh row; an empty chunk gives "".
std::string FormatDump(std::span<const uint8_t> bytes);

// All bytes of a report as "HH " entries on one line, ending with a blank.
std::string FormatRawReport(std::span<const uint8_t> report);

}  // namespace transfer

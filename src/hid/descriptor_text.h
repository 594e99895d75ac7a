#pragma once
// A report descriptor for people: every item on its own line with its
// offset, its bytes and its meaning (usage pages and usages by name where
// known, collections indented), then what the parser makes of each
// top-level collection (report lengths, report IDs, value capabilities),
// then the raw bytes in hex. Used by halvoric-cli's describe and the
// Devices page. No Qt inside.
#include <cstdint>
#include <span>
#include <string>

namespace hid {

// The name of a usage page ("Generic Desktop", "Vendor-defined 0xFF80"), or
// "0x0042" when it has none here.
std::string UsagePageName(uint16_t page);

// The name of a usage on a page ("Mouse", "Button 3"), or "0x0030" when it
// has none here.
std::string UsageName(uint16_t page, uint16_t usage);

// The whole text. A malformed descriptor is decoded up to the fault, which
// the text names with its byte offset; nothing is read past the bytes.
std::string DescribeReportDescriptor(std::span<const uint8_t> bytes);

// Only the item lines (the first part of the text), each ending in "\n".
std::string DescribeItems(std::span<const uint8_t> bytes);

// Rows of 16 bytes: "0000  06 80 FF ...", each ending in "\n".
std::string HexRows(std::span<const uint8_t> bytes);

}  // namespace hid

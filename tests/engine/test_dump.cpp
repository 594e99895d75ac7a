#include "engine/dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace transfer {
namespace {

std::string Dump(const std::string &bytes) {
  return FormatDump(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

// The dump built the long way: hex entries and an ASCII column collected
// byte by byte, a row flushed before every ninth byte, the last row padded.
std::string ReferenceDump(const std::vector<uint8_t> &bytes) {
  std::string text, ascii;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && i % 8 == 0) {
      text += " " + ascii + "\r\n";
      ascii.clear();
    }
    const uint8_t b = bytes[i];
    ascii += b < 0x20 ? '.' : static_cast<char>(b);
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", b);
    text += hex;
  }
  const std::size_t r = bytes.size() % 8;
  text += " ";
  if (r != 0) text += std::string(3 * (8 - r), ' ');
  return text + ascii;
}

TEST(FormatDump, ExamplesByteExact) {
  const std::string row1 = "41 42 43 44 45 46 47 48  ABCDEFGH";
  EXPECT_EQ(row1.size(), 33u);
  EXPECT_EQ(Dump("ABCDEFGH"), row1);
  EXPECT_EQ(Dump("ABCDEFGHI"), row1 + "\r\n49" + std::string(23, ' ') + "I");
  EXPECT_EQ(Dump("Hello, World!\r\n"),
            "48 65 6C 6C 6F 2C 20 57  Hello, W\r\n"
            "6F 72 6C 64 21 0D 0A     orld!..");
  const std::string high = Dump("\x1F\x20\x7F\xFF");
  EXPECT_EQ(high, "1F 20 7F FF " + std::string(13, ' ') + ". \x7F\xFF");
  EXPECT_EQ(high.size(), 29u);
}

TEST(FormatDump, RowsJoinedByOneCrLfAndNoneAtTheEnd) {
  const std::string sixteen = Dump("ABCDEFGHIJKLMNOP");
  EXPECT_EQ(sixteen,
            "41 42 43 44 45 46 47 48  ABCDEFGH\r\n"
            "49 4A 4B 4C 4D 4E 4F 50  IJKLMNOP");
  // Each call starts a fresh row: 3 then 5 bytes are two short rows.
  EXPECT_EQ(Dump("abc"), "61 62 63" + std::string(17, ' ') + "abc");
  EXPECT_EQ(Dump("defgh"), "64 65 66 67 68" + std::string(11, ' ') + "defgh");
  EXPECT_EQ(Dump(""), "");
}

TEST(FormatDump, EveryByteValue) {
  // A dot for the C0 controls; the blank, DEL, 0x80-0x9F and every other
  // byte as itself.
  for (int v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    const uint8_t b = static_cast<uint8_t>(v);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", v);
    const char shown = v < 0x20 ? '.' : static_cast<char>(b);
    EXPECT_EQ(FormatDump(std::span(&b, 1)), std::string(hex) + std::string(23, ' ') + shown);
  }
}

TEST(FormatDump, MatchesReferenceForAllLengthsAndValues) {
  std::vector<uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(FormatDump(all), ReferenceDump(all));

  std::mt19937 rng(20240501);
  for (std::size_t n = 1; n <= 300; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bytes(n);
    for (auto &b : bytes) b = static_cast<uint8_t>(rng());
    const std::string text = FormatDump(bytes);
    ASSERT_EQ(text, ReferenceDump(bytes));
    // The ASCII column of every row starts at position 26.
    std::size_t rowStart = 0;
    for (std::size_t row = 0; rowStart < text.size(); ++row) {
      const std::size_t end = std::min(text.find("\r\n", rowStart), text.size());
      const std::size_t r = std::min<std::size_t>(8, n - 8 * row);
      EXPECT_EQ(end - rowStart, 25 + r);
      rowStart = end + 2;
    }
  }
}

TEST(FormatRawReport, AllBytesOnOneLineEndingWithABlank) {
  const std::vector<uint8_t> report{0x00, 0x09, 0x0A, 0xAB, 0xFF, 0x10, 0x00, 0x7F, 0x0D};
  EXPECT_EQ(FormatRawReport(report), "00 09 0A AB FF 10 00 7F 0D ");
  EXPECT_EQ(FormatRawReport({}), "");
}

}  // namespace
}  // namespace transfer

// The descriptor decoder's text: the exact lines for the bridge's own
// descriptor, the whole real-device corpus decoded item by item with the
// parser's figures, and malformed input decoded up to its fault.
#include "hid/descriptor_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "support/testdata.h"

namespace hid {
namespace {

using testsupport::Lines;
using testsupport::ReadFile;
using testsupport::ReadHexBytes;

namespace fs = std::filesystem;

// The virtual bridge's descriptor: vendor page 0xFF80, usage 1, 8-byte input,
// output and feature reports without report IDs.
const std::vector<uint8_t> kBridge = {0x06, 0x80, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26,
                                      0xFF, 0x00, 0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02,
                                      0x09, 0x01, 0x91, 0x02, 0x09, 0x01, 0xB1, 0x02, 0xC0};

// Returns the first number assigned to key, decimal or hex, or -1 when there is none; the pattern
// accepts no minus sign, so -1 cannot come from the text. The key goes into the pattern as it is,
// so brackets in it must be escaped by the caller.
int PpValue(const std::string &text, const std::string &key) {
  const std::regex re(key + R"(\s*=\s*(0x[0-9A-Fa-f]+|\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return -1;
  return static_cast<int>(std::stoul(m[1].str(), nullptr, 0));
}

TEST(DescriptorText, BridgeDescriptorLineByLine) {
  // Offsets are hex, so the last item at 001C is byte 28 of 29. Each open collection indents its
  // items by two spaces, and End Collection goes back to the level of the Collection it closes.
  // The value capabilities come feature first, then input and output.
  const std::string expected =
      "Report descriptor, 29 bytes\n"
      "  Offset Bytes           Item\n"
      "  0000  06 80 FF         Usage Page (Vendor-defined 0xFF80)\n"
      "  0003  09 01            Usage (0x0001)\n"
      "  0005  A1 01            Collection (Application)\n"
      "  0007  15 00              Logical Minimum (0)\n"
      "  0009  26 FF 00           Logical Maximum (255)\n"
      "  000C  75 08              Report Size (8)\n"
      "  000E  95 08              Report Count (8)\n"
      "  0010  09 01              Usage (0x0001)\n"
      "  0012  81 02              Input (Data,Var,Abs)\n"
      "  0014  09 01              Usage (0x0001)\n"
      "  0016  91 02              Output (Data,Var,Abs)\n"
      "  0018  09 01              Usage (0x0001)\n"
      "  001A  B1 02              Feature (Data,Var,Abs)\n"
      "  001C  C0               End Collection\n"
      "\n"
      "Top-level collections: 1 (no report IDs; 0 is put in front)\n"
      "  1. Vendor-defined 0xFF80: 0x0001 (usage page 0xFF80, usage 0x0001)\n"
      "    Report lengths with the report ID byte: input 9, output 9, feature 9\n"
      "    Feature value capabilities: 1\n"
      "      1. Vendor-defined 0xFF80: 0x0001, report ID 0, 8 bits x 8\n"
      "    Input value capabilities: 1\n"
      "      1. Vendor-defined 0xFF80: 0x0001, report ID 0, 8 bits x 8\n"
      "    Output value capabilities: 1\n"
      "      1. Vendor-defined 0xFF80: 0x0001, report ID 0, 8 bits x 8\n"
      "\n"
      "Raw bytes\n"
      "  0000  06 80 FF 09 01 A1 01 15 00 26 FF 00 75 08 95 08\n"
      "  0010  09 01 81 02 09 01 91 02 09 01 B1 02 C0\n";
  // The text is compared as a whole, so any change of spacing, order or wording in the decoder has
  // to be made in the expected string too.
  EXPECT_EQ(DescribeReportDescriptor(kBridge), expected);
}

TEST(DescriptorText, NamesOfPagesAndUsages) {
  struct Case {
    uint16_t page, usage;
    const char *pageName, *usageName;
  };
  // A name is looked up by page and usage together. Usages without one fall back to four hex
  // digits, even on a known page, as with 0x07/0x04. Button names are made from the number, and a
  // vendor page shows its own number.
  const Case cases[] = {
      {0x01, 0x02, "Generic Desktop", "Mouse"},  {0x01, 0x30, "Generic Desktop", "X"},
      {0x09, 0x03, "Button", "Button 3"},        {0x0C, 0xE9, "Consumer", "Volume Increment"},
      {0x0C, 0x238, "Consumer", "AC Pan"},       {0x07, 0xE1, "Keyboard/Keypad", "Left Shift"},
      {0x07, 0x04, "Keyboard/Keypad", "0x0004"}, {0xFF00, 0x01, "Vendor-defined 0xFF00", "0x0001"},
      {0x0042, 0x07, "0x0042", "0x0007"},        {0x08, 0x02, "LED", "Caps Lock"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(UsagePageName(c.page), c.pageName);
    EXPECT_EQ(UsageName(c.page, c.usage), c.usageName) << c.page << " " << c.usage;
  }
}

TEST(DescriptorText, UsagesFollowPushPopAndTheirOwnPage) {
  const std::vector<uint8_t> bytes = {
      0x05, 0x01,                    // Usage Page (Generic Desktop)
      0x09, 0x02,                    // Usage (Mouse)
      0xA1, 0x01,                    // Collection (Application)
      0xA4,                          //   Push
      0x05, 0x09,                    //   Usage Page (Button)
      0x19, 0x01, 0x29, 0x03,        //   Usage Minimum/Maximum (Button 1..3)
      0xB4,                          //   Pop
      0x09, 0x38,                    //   Usage (Wheel), back on Generic Desktop
      0x0B, 0xE9, 0x00, 0x0C, 0x00,  //   Usage (Consumer: Volume Increment), 4-byte form
      0xA1, 0x00,                    //   Collection (Physical)
      0xC0,                          //   End Collection
      0xC0,                          // End Collection
  };
  // DescribeItems gives item lines without a heading, so the index of a line is the index of its
  // item: 13 items, 13 lines.
  const std::vector<std::string> lines = Lines(DescribeItems(bytes));
  ASSERT_EQ(lines.size(), 13u);
  // The item text starts at column 25: two spaces, four offset digits, two spaces and 17
  // characters for the bytes. What is left begins with the indent, two spaces for each open
  // collection.
  EXPECT_EQ(lines[5].substr(25), "  Usage Minimum (Button 1)");
  EXPECT_EQ(lines[6].substr(25), "  Usage Maximum (Button 3)");
  // Pop has brought back Generic Desktop. If the Button page still held, usage 0x38 would read as
  // a button number.
  EXPECT_EQ(lines[8].substr(25), "  Usage (Wheel)");
  // The 4-byte usage names its own page, Consumer, so the page is written in front of the usage;
  // usages on the current page show the name alone.
  EXPECT_EQ(lines[9], "  0010  0B E9 00 0C 00     Usage (Consumer: Volume Increment)");
  EXPECT_EQ(lines[10].substr(25), "  Collection (Physical)");
  EXPECT_EQ(lines[11].substr(25), "  End Collection");
  // The outer End Collection has no indent, since no collection is open around it.
  EXPECT_EQ(lines[12].substr(25), "End Collection");
}

TEST(DescriptorText, RealDevicesDecodeItemByItemWithTheParsersFigures) {
  const fs::path dir = testsupport::TestDataDir() / "hid-descriptors";
  ASSERT_FALSE(testsupport::TestDataDir().empty()) << "no shared test data";
  int cases = 0;
  for (const std::string &stem : testsupport::ListedCases(HALVORIC_DESCRIPTOR_CASES)) {
    SCOPED_TRACE(stem);
    ++cases;
    const std::vector<uint8_t> bytes = ReadHexBytes(dir / (stem + "_expected.rpt_desc"));
    const std::string pp = ReadFile(dir / (stem + ".pp_data"));
    const std::string text = DescribeReportDescriptor(bytes);

    // One line per item; every byte shown once in the item lines, and the
    // collections close where they opened.
    const std::vector<std::string> items = Lines(DescribeItems(bytes));
    // Adds up the bytes shown over all item lines. If the decoder dropped an item or printed one
    // twice, the sum would differ from the size of the descriptor.
    size_t shownBytes = 0;
    for (const std::string &line : items) {
      // Takes the bytes column alone: it starts after the 8 characters of the offset and is 17
      // wide.
      const std::string column = line.substr(8, 17);
      // Two dots would mean that the column does not show all bytes of the item, and the count
      // below would be too low.
      EXPECT_EQ(column.find(".."), std::string::npos) << "no long items in the corpus";
      // n bytes written as hex pairs with single spaces end at index 3n - 2, so adding 2 and
      // dividing by 3 gives n. Three bytes end at index 7, and (7 + 2) / 3 = 3.
      shownBytes += (column.find_last_not_of(' ') + 2) / 3;
    }
    EXPECT_EQ(shownBytes, bytes.size());
    ASSERT_FALSE(items.empty());
    // The last line without any indent shows that every collection opened before it was closed.
    EXPECT_EQ(items.back().substr(25), "End Collection");

    // The Windows parser's lengths and the collection's usage page by name.
    char lengths[128];
    // The brackets in the keys are escaped because PpValue reads them as a pattern. A key missing
    // from the dump puts -1 into the string, so the search below fails and prints it.
    std::snprintf(lengths, sizeof lengths, "input %d, output %d, feature %d",
                  PpValue(pp, R"(caps_info\[0\]->ReportByteLength)"),
                  PpValue(pp, R"(caps_info\[1\]->ReportByteLength)"),
                  PpValue(pp, R"(caps_info\[2\]->ReportByteLength)"));
    EXPECT_NE(text.find(lengths), std::string::npos) << lengths << "\n" << text;
    const uint16_t page = static_cast<uint16_t>(PpValue(pp, R"(pp_data->UsagePage)"));
    EXPECT_NE(text.find("  1. " + UsagePageName(page) + ": "), std::string::npos);
    // The page must appear twice in different forms: in the summary of the first collection and in
    // the decoded Usage Page item.
    EXPECT_NE(text.find("Usage Page (" + UsagePageName(page) + ")"), std::string::npos);
    // The raw rows give the bytes back.
    EXPECT_NE(text.find("\nRaw bytes\n" + HexRows(bytes)), std::string::npos);
  }
  // The parser's corpus test uses the same list and expects the same number, so the two counts
  // change together.
  EXPECT_EQ(cases, 25);
}

TEST(DescriptorText, MalformedInputIsDecodedUpToTheFault) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char *lastItem;  // the last item line's text
    const char *fault;
  };
  // The first three are cut off inside an item, and the item line itself says so. The last three
  // consist of whole items, which are listed as usual; only the parse finds that they do not fit
  // together. The fault line gives the offset in decimal and then in hex, and for a collection
  // left open it is the length of the input.
  const Case cases[] = {
      {{0x05, 0x01, 0x09},
       "(item cut off: 1 data bytes announced, 0 left)",
       "Malformed at byte offset 2 (0002): item data cut off"},
      {{0x06, 0x80},
       "(item cut off: 2 data bytes announced, 1 left)",
       "Malformed at byte offset 0 (0000): item data cut off"},
      {{0xFE, 0x04, 0x10, 0x01},
       "(long item cut off: 4 data bytes announced, 1 left)",
       "Malformed at byte offset 0 (0000): long item data cut off"},
      {{0xA1, 0x01},
       "Collection (Application)",
       "Malformed at byte offset 2 (0002): collection not closed at the end"},
      {{0xC0}, "End Collection", "End Collection without a Collection"},
      {{0xB4}, "Pop", "Pop without Push"},
  };
  for (const Case &c : cases) {
    const std::string text = DescribeReportDescriptor(c.bytes);
    const std::vector<std::string> items = Lines(DescribeItems(c.bytes));
    ASSERT_FALSE(items.empty());
    EXPECT_NE(items.back().find(c.lastItem), std::string::npos) << items.back();
    EXPECT_NE(text.find(c.fault), std::string::npos) << text;
    // The raw bytes are printed in full after a fault too, so the part that could not be decoded
    // can still be read.
    EXPECT_NE(text.find("\nRaw bytes\n" + HexRows(c.bytes)), std::string::npos);
  }
  // Empty input is no fault: the headings stay, with nothing below them and a count of 0.
  EXPECT_EQ(DescribeReportDescriptor({}),
            "Report descriptor, 0 bytes\n  Offset Bytes           Item\n\n"
            "Top-level collections: 0 (no report IDs; 0 is put in front)\n\nRaw bytes\n");
}

}  // namespace
}  // namespace hid

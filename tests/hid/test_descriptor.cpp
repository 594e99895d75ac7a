// The report-descriptor parser against the Windows HID parser's own figures
// for real devices, and against malformed input.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "hid/descriptor.h"
#include "support/testdata.h"

namespace {

using testsupport::ReadFile;
using testsupport::ReadHexBytes;

namespace fs = std::filesystem;

// Checks hid::ParseReportDescriptor from two sides: against recorded dumps of real devices, and
// against small byte arrays whose right answer can be worked out by hand. For the dumps,
// ReadPpData turns one text file into an Expected, the matching descriptor bytes go through the
// parser, and the two results are compared field by field. The dump reader, ValueCaps and the
// comparison loop share one numbering of report types, 0 input, 1 output, 2 feature, so it has to
// change in all of them together. The hand-built cases check lengths, usages and, for malformed
// input, the byte offset of the error.
struct ExpectedCap {
  uint16_t usagePage = 0;
  uint8_t reportId = 0;
  uint16_t usage = 0;  // NotRange.Usage or Range.UsageMin
  bool isButton = false;
  bool isRange = false;
};

// What the Windows parser built for one collection, read from a .pp_data dump.
struct Expected {
  // Both arrays are indexed by report type: 0 input, 1 output, 2 feature. A length with no line in
  // the dump stays 0, the same value the parser is expected to give for a type without reports.
  uint16_t usagePage = 0, usage = 0;
  uint16_t lengths[3] = {0, 0, 0};
  std::vector<ExpectedCap> caps[3];  // per report type, in the dump's order
};

// Reads the dump line by line. A line starting with '#' chooses which report type the cap lines
// after it belong to, while lengths and the collection's own usage are taken wherever they stand.
// A file that cannot be opened gives an Expected of zeros with no caps.
Expected ReadPpData(const fs::path &p) {
  Expected e;
  std::ifstream in(p);
  std::string line;
  int section = -1;
  // The fields of one cap are spread over several lines, so they are gathered under the cap's
  // number. An int key also keeps the caps in numeric order, with cap 10 after cap 9 and not after
  // cap 1, which the comparison by position needs.
  std::map<int, ExpectedCap> caps[3];
  static const std::regex capsInfo(R"(pp_data->caps_info\[(\d)\]->ReportByteLength\s*=\s*(\S+))");
  static const std::regex capField(R"(pp_data->cap\[(\d+)\]->([A-Za-z.]+)\s*=\s*(\S+))");
  // The name has to follow "pp_data->" directly, so "pp_data->cap[0]->UsagePage" does not match
  // here and falls through to the cap branch.
  static const std::regex top(R"(pp_data->(Usage|UsagePage)\s*=\s*(\S+))");
  std::smatch m;
  while (std::getline(in, line)) {
    // Any other '#' line sets the section back to -1, so cap lines below an unrelated heading are
    // not added to the report type before it.
    if (!line.empty() && line[0] == '#') {
      section = line.find("# Input hid_pp_cap") == 0     ? 0
                : line.find("# Output hid_pp_cap") == 0  ? 1
                : line.find("# Feature hid_pp_cap") == 0 ? 2
                                                         : -1;
      continue;
    }
    if (std::regex_search(line, m, capsInfo)) {
      // Base 0 lets the prefix choose the radix: "0x0009" and "9" both give 9.
      e.lengths[std::stoi(m[1])] = static_cast<uint16_t>(std::stoul(m[2], nullptr, 0));
    } else if (std::regex_search(line, m, top)) {
      (m[1] == "Usage" ? e.usage : e.usagePage) =
          static_cast<uint16_t>(std::stoul(m[2], nullptr, 0));
    } else if (section >= 0 && std::regex_search(line, m, capField)) {
      // The first field seen for a cap creates its entry with default values and later fields find
      // it again, so the order of the fields within a cap does not matter.
      ExpectedCap &c = caps[section][std::stoi(m[1])];
      const std::string field = m[2];
      const unsigned long v = std::stoul(m[3], nullptr, 0);
      if (field == "UsagePage") c.usagePage = static_cast<uint16_t>(v);
      if (field == "ReportID") c.reportId = static_cast<uint8_t>(v);
      if (field == "IsButtonCap") c.isButton = v != 0;
      if (field == "IsRange") c.isRange = v != 0;
      // A single usage and the low end of a range share one field, because the comparison looks at
      // one usage per cap. The high end of a range is not kept.
      if (field == "NotRange.Usage" || field == "Range.UsageMin")
        c.usage = static_cast<uint16_t>(v);
    }
  }
  // Only the order survives the move into vectors, not the numbers: caps 0 and 2 with no cap 1
  // would end up at positions 0 and 1.
  for (int t = 0; t < 3; ++t)
    for (const auto &[index, cap] : caps[t]) e.caps[t].push_back(cap);
  return e;
}

// The cases the build lists (their files are checked when it configures).
std::vector<std::string> CorpusCases() {
  return testsupport::ListedCases(HALVORIC_DESCRIPTOR_CASES);
}

// Returns a reference into c, so c must outlive it. Any type other than 0 or 1 gives the feature
// list.
const std::vector<THIDPValueCaps> &ValueCaps(const hid::CollectionCaps &c, int type) {
  return type == 0 ? c.inputValueCaps : type == 1 ? c.outputValueCaps : c.featureValueCaps;
}

TEST(DescriptorCorpus, AgreesWithWindowsParser) {
  const std::vector<std::string> cases = CorpusCases();
  // An assertion that fails here or in the loop ends the whole test, so the cases after it are not
  // run. The EXPECT checks let it go on.
  ASSERT_FALSE(testsupport::TestDataDir().empty()) << "no shared test data";
  // The count is fixed so that a case dropped from the build's list does not go unnoticed. It
  // changes together with that list.
  EXPECT_EQ(cases.size(), 25u);
  const fs::path dir = testsupport::TestDataDir() / "hid-descriptors";
  for (const std::string &name : cases) {
    SCOPED_TRACE(name);
    const Expected want = ReadPpData(dir / (name + ".pp_data"));
    const std::vector<uint8_t> bytes = ReadHexBytes(dir / (name + "_expected.rpt_desc"));
    ASSERT_FALSE(bytes.empty());
    const hid::DescriptorParse got = hid::ParseReportDescriptor(bytes);
    ASSERT_TRUE(got.ok) << got.error << " at byte " << got.errorOffset;
    // An Expected describes one collection, so the descriptor must give exactly one, and the
    // reference taken next relies on it.
    ASSERT_EQ(got.info.collections.size(), 1u);
    const hid::CollectionCaps &col = got.info.collections[0];
    EXPECT_EQ(col.caps.UsagePage, want.usagePage);
    EXPECT_EQ(col.caps.Usage, want.usage);
    EXPECT_EQ(col.caps.InputReportByteLength, want.lengths[0]);
    EXPECT_EQ(col.caps.OutputReportByteLength, want.lengths[1]);
    EXPECT_EQ(col.caps.FeatureReportByteLength, want.lengths[2]);
    static const char *kTypes[] = {"input", "output", "feature"};
    for (int t = 0; t < 3; ++t) {
      SCOPED_TRACE(kTypes[t]);
      // Only value caps are compared. Leaving out the button caps keeps the others in the dump's
      // order, so position i means the same cap on both sides.
      std::vector<ExpectedCap> values;
      for (const ExpectedCap &c : want.caps[t])
        if (!c.isButton) values.push_back(c);
      const std::vector<THIDPValueCaps> &have = ValueCaps(col, t);
      // The loop below reads have[i] for each expected cap, so a different count has to stop the
      // test first.
      ASSERT_EQ(have.size(), values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE("value cap " + std::to_string(i));
        EXPECT_EQ(have[i].UsagePage, values[i].usagePage);
        EXPECT_EQ(have[i].ReportID, values[i].reportId);
        EXPECT_EQ(have[i].Usage, values[i].usage);
        EXPECT_EQ(have[i].IsRange, values[i].isRange);
      }
    }
    EXPECT_EQ(col.caps.NumberFeatureValueCaps, col.featureValueCaps.size());
  }
}

// A bridge-like vendor collection: 8 data bytes in each direction and an
// 8-byte feature report carrying the command value (page 0xFF80, usage 1).
const std::vector<uint8_t> kBridge = {0x06, 0x80, 0xFF,  // Usage Page (0xFF80)
                                      0x09, 0x01,        // Usage (1)
                                      0xA1, 0x01,        // Collection (Application)
                                      0x15, 0x00, 0x26, 0xFF, 0x00,
                                      0x75, 0x08, 0x95, 0x08,  // 0..255, 8 bits, 8 fields
                                      0x09, 0x02, 0x81, 0x02,  // Usage (2), Input (Data, Var)
                                      0x09, 0x03, 0x91, 0x02,  // Usage (3), Output (Data, Var)
                                      0x09, 0x01, 0xB1, 0x02,  // Usage (1), Feature (Data, Var)
                                      0xC0};

// Each direction has 8 fields of 8 bits, which is 64 bits or 8 bytes. The lengths are 9 because
// the byte for the report ID is counted even when the descriptor has no Report ID item; the cap
// then carries ID 0.
TEST(Descriptor, BridgeLengthsAndFeatureCapability) {
  const hid::DescriptorParse r = hid::ParseReportDescriptor(kBridge);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.info.usesReportIds);
  ASSERT_EQ(r.info.collections.size(), 1u);
  const hid::CollectionCaps &c = r.info.collections[0];
  EXPECT_EQ(c.caps.UsagePage, 0xFF80);
  EXPECT_EQ(c.caps.Usage, 1);
  EXPECT_EQ(c.caps.InputReportByteLength, 9);
  EXPECT_EQ(c.caps.OutputReportByteLength, 9);
  EXPECT_EQ(c.caps.FeatureReportByteLength, 9);
  ASSERT_EQ(c.featureValueCaps.size(), 1u);
  EXPECT_EQ(c.featureValueCaps[0].UsagePage, 0xFF80);
  EXPECT_EQ(c.featureValueCaps[0].Usage, 1);
  EXPECT_EQ(c.featureValueCaps[0].ReportID, 0);
  EXPECT_EQ(c.featureValueCaps[0].BitSize, 8);
  // One usage over eight fields makes a single cap with a count of 8, not eight caps.
  EXPECT_EQ(c.featureValueCaps[0].ReportCount, 8);
}

TEST(Descriptor, LengthIsLongestReportIdPlusIdByte) {
  // Two numbered input reports (3 and 10 bytes of fields), a 4-byte Usage
  // carrying its own page, a padding field and a zero-sized field.
  const std::vector<uint8_t> d = {
      0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,              // Generic Desktop, Mouse, Application
      0x85, 0x01, 0x75, 0x08, 0x95, 0x03,              // Report ID 1, 8 bits x 3
      0x0B, 0x05, 0x00, 0x80, 0xFF, 0x81, 0x02,        // Usage 0xFF80:0005 (4 bytes), Input
      0x85, 0x02, 0x75, 0x01, 0x95, 0x04, 0x81, 0x03,  // Report ID 2, 4 padding bits
      0x75, 0x00, 0x95, 0x05, 0x81, 0x03,              // Report Size 0: no bits
      0x75, 0x08, 0x95, 0x09, 0x09, 0x30, 0x81, 0x02,  // 9 more bytes: 76 bits -> 10 bytes
      0xC0};
  const hid::DescriptorParse r = hid::ParseReportDescriptor(d);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.info.usesReportIds);
  const hid::CollectionCaps &c = r.info.collections.at(0);
  // Report 1 has 3 x 8 = 24 bits, so 3 bytes. Report 2 has 4 + 9 x 8 = 76 bits, rounded up to 10
  // bytes. The longer one plus its ID byte gives 11.
  EXPECT_EQ(c.caps.InputReportByteLength, 11);
  // A direction without any report has length 0; the ID byte is not counted on its own.
  EXPECT_EQ(c.caps.OutputReportByteLength, 0);
  EXPECT_EQ(c.caps.FeatureReportByteLength, 0);
  // Of the four Input items, the padding and the zero-sized field give no value cap, though the 4
  // padding bits still count towards the length.
  ASSERT_EQ(c.inputValueCaps.size(), 2u);
  // The upper half of the 4-byte usage, 0xFF80, replaces the page for that usage alone. The next
  // cap is back on page 1, which was never set again.
  EXPECT_EQ(c.inputValueCaps[0].UsagePage, 0xFF80);
  EXPECT_EQ(c.inputValueCaps[0].Usage, 5);
  EXPECT_EQ(c.inputValueCaps[0].ReportID, 1);
  EXPECT_EQ(c.inputValueCaps[1].UsagePage, 0x01);
  EXPECT_EQ(c.inputValueCaps[1].ReportID, 2);
  EXPECT_EQ(c.inputReportIds, (std::vector<uint8_t>{1, 2}));
}

TEST(Descriptor, SeveralTopLevelCollectionsAndPushPop) {
  const std::vector<uint8_t> d = {
      0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,        // vendor collection 1
      0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x09, 0x01,  // ID 0x10, 6 bytes
      0xA4,                                            // Push
      0x85, 0x11, 0x95, 0x13, 0x09, 0x02, 0xB1, 0x02,  // ID 0x11 feature, 19 bytes
      0xB4,                                            // Pop: back to ID 0x10, 6 fields
      0x09, 0x03, 0x81, 0x02, 0xC0,                    // Usage, Input, End Collection
      0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,              // consumer collection 2
      0x85, 0x03, 0x95, 0x02, 0x09, 0xE9, 0x09, 0xEA, 0x81, 0x02, 0xC0};
  const hid::DescriptorParse r = hid::ParseReportDescriptor(d);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.info.collections.size(), 2u);
  const hid::CollectionCaps &a = r.info.collections[0];
  EXPECT_EQ(a.caps.UsagePage, 0xFF00);
  // Pop brings back report ID 0x10 and a count of 6, so the input report is 6 + 1 = 7 bytes. With
  // the values set after Push it would be 19 + 1 = 20 bytes under ID 0x11.
  EXPECT_EQ(a.caps.InputReportByteLength, 7);
  EXPECT_EQ(a.caps.FeatureReportByteLength, 20);
  EXPECT_EQ(a.inputValueCaps.at(0).ReportID, 0x10);
  const hid::CollectionCaps &b = r.info.collections[1];
  EXPECT_EQ(b.caps.UsagePage, 0x0C);
  // The second collection sets no Report Size. The 8 bits from the first one still hold, since
  // global items last across collections: 2 fields of 8 bits plus the ID byte make 3.
  EXPECT_EQ(b.caps.InputReportByteLength, 3);
  EXPECT_EQ(b.caps.FeatureReportByteLength, 0);
  // Two usages in one main item: listed last usage first, one field each.
  ASSERT_EQ(b.inputValueCaps.size(), 2u);
  EXPECT_EQ(b.inputValueCaps[0].Usage, 0xEA);
  EXPECT_EQ(b.inputValueCaps[1].Usage, 0xE9);
}

TEST(Descriptor, LongItemsAreSkipped) {
  // The item is 6 bytes long: the prefix, the size 3, the tag 0x42 and 3 data bytes. A wrong step
  // over it would start the bridge descriptor in the middle of an item and change the result.
  std::vector<uint8_t> d = {0xFE, 0x03, 0x42, 0xAA, 0xBB, 0xCC};  // long item, 3 data bytes
  d.insert(d.end(), kBridge.begin(), kBridge.end());
  const hid::DescriptorParse r = hid::ParseReportDescriptor(d);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.info.collections.at(0).caps.FeatureReportByteLength, 9);
}

struct Malformed {
  const char *what;
  std::vector<uint8_t> bytes;
  // Where the parser must report the fault: the first byte of the item that breaks the rule, or
  // the total length when only the end of the input shows it, as with a collection left open.
  size_t offset;
};

// Joins n copies of unit and then adds tail once. Repeat({0xA4}, 33) is 33 Push items of one byte,
// so the 33rd, the first one too many, stands at offset 32.
std::vector<uint8_t> Repeat(std::vector<uint8_t> unit, size_t n, std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(Descriptor, MalformedIsAnErrorWithOffset) {
  // The offsets of the limit cases follow from the item sizes. 4096 usages of 2 bytes fill offsets
  // 0 to 8191, so one more stands at 8192. A range is refused only at its second end, at 8194,
  // because it counts once both ends are there. The 65th collection starts at 64 x 2 = 128. A
  // report that is too long is reported at the Input item, at 8, and not at the size or count
  // before it.
  const std::vector<Malformed> cases = {
      {"item cut off", {0x05, 0x01, 0x06, 0x80}, 2},
      {"4-byte item cut off", {0x07, 0x80, 0xFF, 0x00}, 0},
      {"long item header cut off", {0x09, 0x01, 0xFE, 0x04}, 2},
      {"long item data cut off", {0xFE, 0x04, 0x00, 0x01, 0x02}, 0},
      {"Pop without Push", {0x05, 0x01, 0xB4}, 2},
      {"Push too deep", Repeat({0xA4}, 33), 32},
      {"End Collection alone", {0xA1, 0x01, 0xC0, 0xC0}, 3},
      {"collection left open", {0x09, 0x01, 0xA1, 0x01, 0x81, 0x02}, 6},
      {"collections too deep", Repeat({0xA1, 0x00}, 65), 128},
      {"Report ID 0", {0xA1, 0x01, 0x85, 0x00}, 2},
      {"Report ID above 255", {0xA1, 0x01, 0x86, 0x00, 0x01}, 2},
      {"report too long", {0xA1, 0x01, 0x76, 0xFF, 0xFF, 0x96, 0xFF, 0xFF, 0x81, 0x02}, 8},
      {"unknown main item", {0xA1, 0x01, 0xD1, 0x00}, 2},
      // An item takes at most 4096 usages, a range counting as one, whichever
      // of its two ends comes first.
      {"usage beyond 4096", Repeat({0x09, 0x01}, 4097), 8192},
      {"range beyond 4096, minimum first", Repeat({0x09, 0x01}, 4096, {0x19, 0x01, 0x29, 0x05}),
       8194},
      {"range beyond 4096, maximum first", Repeat({0x09, 0x01}, 4096, {0x29, 0x05, 0x19, 0x01}),
       8194},
  };
  for (const Malformed &m : cases) {
    SCOPED_TRACE(m.what);
    const hid::DescriptorParse r = hid::ParseReportDescriptor(m.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorOffset, m.offset) << r.error;
    EXPECT_FALSE(r.error.empty());
    // An error leaves no partial result, even for "End Collection alone", where one collection had
    // already been closed before the fault.
    EXPECT_TRUE(r.info.collections.empty());
  }
}

// No bytes at all is a valid descriptor with nothing in it, also when it comes as a null pointer
// with length 0.
TEST(Descriptor, EmptyDescriptorHasNoCollection) {
  const hid::DescriptorParse r = hid::ParseReportDescriptor(nullptr, 0);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.info.collections.empty());
}

}  // namespace

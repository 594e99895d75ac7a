/*
 * Checks the bridge's byte layouts with plain buffers, without a device. Outgoing data is cut into
 * reports of an ID, a count and up to seven data bytes. On the way in, ReportSlots walks a read
 * buffer and yields the filled slots, and JudgeInputReport then classes each by its count byte.
 * Both hand out views into the caller's bytes, so the buffer has to outlive them. Command reports
 * are built to the length the device asks for, or come back with an error that DescribeError puts
 * into words.
 */
#include "bridge/protocol.h"

#include <gtest/gtest.h>

#include <iterator>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace bridge {
namespace {

// Gives n consecutive values, so a lost, repeated or swapped byte shows up in a comparison. The
// values wrap from 0xFF to 0x00.
std::vector<uint8_t> Sequence(std::size_t n, uint8_t first = 0x10) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(OutputReports, CountsPerSendSize) {
  struct Case {
    std::size_t n;
    std::vector<uint8_t> counts;
  };
  // A report with fewer than seven bytes ends each send, so a multiple of seven needs an extra one
  // with count 0. The number of reports is n / 7 + 1: 14 bytes give 7, 7, 0 and 20 give 7, 7, 6.
  const Case cases[] = {
      {1, {1}},        {6, {6}},        {7, {7, 0}},     {10, {7, 3}},
      {14, {7, 7, 0}}, {15, {7, 7, 1}}, {20, {7, 7, 6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    const auto data = Sequence(c.n);
    const auto reports = CutIntoOutputReports(data);
    // Fatal, because the loop below indexes the expected counts by the number of reports.
    ASSERT_EQ(reports.size(), c.counts.size());
    EXPECT_EQ(OutputReportCount(c.n), c.counts.size());
    for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i][1], c.counts[i]);
  }
}

// Every byte of the send appears exactly once, in order, and nothing else is
// set: report ID 0 and zeros behind the data.
TEST(OutputReports, CarryEveryByteInOrderAndZeroElsewhere) {
  // The range takes in the multiples 7, 14, 21 and 28, where the closing report carries no data.
  for (std::size_t n = 1; n <= 30; ++n) {
    SCOPED_TRACE(n);
    // From 17 bytes on the data itself holds a 0x00, which must be carried like any other value
    // and not be taken for padding.
    const auto data = Sequence(n, 0xF0);  // wraps through 0x00
    const auto reports = CutIntoOutputReports(data);
    std::vector<uint8_t> carried;
    for (const OutputReport &r : reports) {
      EXPECT_EQ(r[0], 0);
      // Must stop the test here, since a larger count would move the iterators of the next line
      // past the end of the report.
      ASSERT_LE(r[1], DataBytesPerReport);
      carried.insert(carried.end(), r.begin() + 2, r.begin() + 2 + r[1]);
      for (std::size_t k = 2 + r[1]; k < DataReportSize; ++k) EXPECT_EQ(r[k], 0);
    }
    EXPECT_EQ(carried, data);
  }
}

TEST(OutputReports, ExactBytesOfSmallSends) {
  const std::vector<uint8_t> one{0x41};
  EXPECT_EQ(CutIntoOutputReports(one),
            (std::vector<OutputReport>{{0x00, 0x01, 0x41, 0, 0, 0, 0, 0, 0}}));

  const std::vector<uint8_t> seven{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(CutIntoOutputReports(seven),
            (std::vector<OutputReport>{{0x00, 0x07, 1, 2, 3, 4, 5, 6, 7},
                                       {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0}}));
}

TEST(OutputReports, EmptySendHasNoReportAndIndexIsChecked) {
  EXPECT_TRUE(CutIntoOutputReports({}).empty());
  EXPECT_EQ(OutputReportCount(0), 0u);
  // Seven bytes make two reports, so index 1 is the valid closing one and index 2 is out of range.
  // Empty data has no valid index, not even 0.
  const auto data = Sequence(7);
  EXPECT_NO_THROW(BuildOutputReport(data, 1));
  EXPECT_THROW(BuildOutputReport(data, 2), std::out_of_range);
  EXPECT_THROW(BuildOutputReport({}, 0), std::out_of_range);
}

// Builds a report with ID 0 and the given count. The filler is not zero, so unused bytes look like
// leftovers. The length must be at least 1, and a report of one byte has no room for the count.
std::vector<uint8_t> InputReport(std::size_t length, uint8_t count) {
  std::vector<uint8_t> r(length, 0xEE);
  r[0] = 0;
  if (length > 1) r[1] = count;
  return r;
}

TEST(InputReports, KindByCountForNineByteReports) {
  struct Case {
    uint8_t count;
    InputReportKind kind;
  };
  // Nine bytes leave room for 9 - 2 = 7 data bytes, so counts 1 to 7 are data. Of the larger
  // counts only 170 means an overflow.
  const Case cases[] = {
      {0, InputReportKind::Empty},      {1, InputReportKind::Data},  {7, InputReportKind::Data},
      {8, InputReportKind::Bad},  // L-1: claims a byte it lacks
      {9, InputReportKind::Bad},        {10, InputReportKind::Bad},  {169, InputReportKind::Bad},
      {170, InputReportKind::Overflow}, {171, InputReportKind::Bad}, {255, InputReportKind::Bad},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int{c.count});
    // Kept in a variable because info.data points into it and is compared with its address below.
    const auto report = InputReport(9, c.count);
    const InputReportInfo info = JudgeInputReport(report);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.count, c.count);
    if (c.kind == InputReportKind::Data) {
      EXPECT_EQ(info.data.data(), report.data() + 2);
      EXPECT_EQ(info.data.size(), c.count);
    } else {
      EXPECT_TRUE(info.data.empty());
    }
  }
}

TEST(InputReports, OverflowOnlyAmongCountsOfAtLeastTheLength) {
  // With L = 172 a count of 170 names 170 data bytes, all inside the report.
  EXPECT_EQ(JudgeInputReport(InputReport(172, 170)).kind, InputReportKind::Data);
  // The report is a temporary and the span dangles after this statement, so only its size is read,
  // and within the same expression.
  EXPECT_EQ(JudgeInputReport(InputReport(172, 170)).data.size(), 170u);
  // A report of 171 bytes has room for 169 data bytes, one fewer than claimed. The count is still
  // below the length, so it is not an overflow notice.
  EXPECT_EQ(JudgeInputReport(InputReport(171, 170)).kind, InputReportKind::Bad);  // L-1
  EXPECT_EQ(JudgeInputReport(InputReport(170, 170)).kind, InputReportKind::Overflow);
}

TEST(InputReports, TooShortReportsAreBadWithoutReadingPastThem) {
  EXPECT_EQ(JudgeInputReport({}).kind, InputReportKind::Bad);
  const uint8_t one[] = {0};
  EXPECT_EQ(JudgeInputReport(one).kind, InputReportKind::Bad);
  // L = 2: no room for data; count 1 is L-1.
  EXPECT_EQ(JudgeInputReport(InputReport(2, 0)).kind, InputReportKind::Empty);
  EXPECT_EQ(JudgeInputReport(InputReport(2, 1)).kind, InputReportKind::Bad);
  EXPECT_EQ(JudgeInputReport(InputReport(2, 170)).kind, InputReportKind::Overflow);
  // The data span of a full report ends exactly at the report's end.
  const auto full = InputReport(9, 7);
  const auto info = JudgeInputReport(std::span(full).first(9));
  EXPECT_EQ(info.data.data() + info.data.size(), full.data() + full.size());
}

// Forward iterators can be copied and walked again, which lets a range be measured before it is
// copied.
static_assert(std::forward_iterator<ReportSlots::iterator>);

// Copies the spans but not the bytes: the slots object may be a temporary, while the buffer must
// stay alive and unresized.
std::vector<std::span<const uint8_t>> Collect(const ReportSlots &slots) {
  return {slots.begin(), slots.end()};
}

TEST(ReadBuffer, YieldsFilledSlotsInOrder) {
  constexpr std::size_t L = 9;
  std::vector<uint8_t> buffer(4 * L, 0);
  EXPECT_TRUE(Collect(ReportSlots(buffer, L)).empty());

  buffer[0 * L + 1] = 3;
  // Walking does not judge: a slot with the overflow count is yielded like one with data.
  buffer[1 * L + 1] = 170;
  auto found = Collect(ReportSlots(buffer, L));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].data(), buffer.data());
  EXPECT_EQ(found[1].data(), buffer.data() + L);
  EXPECT_EQ(found[0].size(), L);

  // Gaps are skipped, the last slot counts, a trailing partial slot does not.
  std::vector<uint8_t> gappy(3 * L + 4, 0);
  gappy[2 * L + 1] = 1;
  // This count lies in the four bytes left after three whole slots (31 / 9 = 3), so it must not
  // produce a report.
  gappy[3 * L + 1] = 1;
  ReportSlots slots(gappy, L);
  EXPECT_EQ(slots.slotCount(), 3u);
  found = Collect(slots);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].data(), gappy.data() + 2 * L);
}

// Length 0 must not lead to a division by zero, and a length above the buffer's gives no whole
// slot.
TEST(ReadBuffer, DegenerateReportLengths) {
  std::vector<uint8_t> buffer(8, 0);
  EXPECT_TRUE(Collect(ReportSlots(buffer, 0)).empty());
  EXPECT_TRUE(Collect(ReportSlots(buffer, 100)).empty());
  // Reports of one byte have no count: only non-zero slots show (judged Bad).
  buffer[5] = 0x42;
  const auto found = Collect(ReportSlots(buffer, 1));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].data(), buffer.data() + 5);
  EXPECT_EQ(JudgeInputReport(found[0]).kind, InputReportKind::Bad);
}

TEST(CommandReport, BufferLimitExample) {
  const CommandReport r = BuildCommandReport(0, BridgeCmdBufferLimit, 40, 9);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0x00, 0x0C, 0x28, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(DescribeError(r).empty());
}

TEST(CommandReport, LayoutAndLengths) {
  struct Case {
    uint8_t id, command, argument;
    std::size_t length;
    std::vector<uint8_t> bytes;  // empty: TooShort
  };
  // The command needs two bytes, or three for the buffer limit with its argument; the rest up to
  // the device's length is zero.
  const Case cases[] = {
      {5, BridgeCmdSpeed57600, 0, 4, {5, 5, 0, 0}},
      {0, BridgeCmdSpeedDefault, 0, 2, {0, 0}},
      {1, BridgeCmdFlowOn, 0, 3, {1, 11, 0}},
      {2, BridgeCmdFlowOff, 0, 2, {2, 10}},
      {0, BridgeCmdBufferLimit, 44, 3, {0, 12, 44}},
      {0, BridgeCmdBufferLimit, 40, 2, {}},
      {0, BridgeCmdFlowOn, 0, 1, {}},
      {0, BridgeCmdSpeed4800, 0, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << int{c.command} << " length " << c.length);
    const CommandReport r = BuildCommandReport(c.id, c.command, c.argument, c.length);
    // An empty list can mark the failing cases because a report that was built has at least two
    // bytes.
    if (c.bytes.empty()) {
      EXPECT_FALSE(r);
      EXPECT_EQ(r.error, CommandReportError::TooShort);
      EXPECT_TRUE(r.bytes.empty());
      EXPECT_EQ(r.requiredLength, RequiredCommandReportLength(c.command));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r.bytes, c.bytes);
    }
  }
}

// Both lengths are in the message, and the first takes the singular for 1 byte.
TEST(CommandReport, ErrorMessageNamesCommandAndLengths) {
  const CommandReport r = BuildCommandReport(0, BridgeCmdBufferLimit, 40, 2);
  EXPECT_EQ(DescribeError(r),
            "the feature report of the device is 2 bytes long, bridge command 12 needs 3");
  EXPECT_EQ(DescribeError(BuildCommandReport(0, BridgeCmdFlowOn, 0, 1)),
            "the feature report of the device is 1 byte long, bridge command 11 needs 2");
}

}  // namespace
}  // namespace bridge

/*
 * Cuts a send into fixed-size output reports, classifies the input reports that come back, walks
 * the filled slots of a read buffer and lays out command reports. The functions keep no state
 * between calls, and the input side returns views into the caller's buffer, which must outlive
 * them. A command report that cannot be built comes back as an error value, which DescribeError
 * puts into words.
 */
#include "bridge/protocol.h"

#include <algorithm>
#include <stdexcept>

namespace bridge {

OutputReport BuildOutputReport(std::span<const uint8_t> data, std::size_t index) {
  if (index >= OutputReportCount(data.size())) {
    throw std::out_of_range("output report " + std::to_string(index) + " of a send of " +
                            std::to_string(data.size()) + " bytes does not exist");
  }
  OutputReport report{};
  // For a send of 15 bytes, index 2 starts at byte 14 and carries 1 byte; for a send of 14, index
  // 2 also starts at 14 and carries 0, the closing report.
  const std::size_t first = index * DataBytesPerReport;
  const std::size_t count = std::min(DataBytesPerReport, data.size() - first);
  report[1] = static_cast<uint8_t>(count);
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(first), count, report.begin() + 2);
  return report;
}

std::vector<OutputReport> CutIntoOutputReports(std::span<const uint8_t> data) {
  std::vector<OutputReport> reports;
  const std::size_t n = OutputReportCount(data.size());
  reports.reserve(n);
  for (std::size_t i = 0; i < n; ++i) reports.push_back(BuildOutputReport(data, i));
  return reports;
}

InputReportInfo JudgeInputReport(std::span<const uint8_t> report) {
  const std::size_t length = report.size();
  if (length < 2) return {InputReportKind::Bad, 0, {}};
  const uint8_t count = report[1];
  if (count == 0) return {InputReportKind::Empty, 0, {}};
  // With 9-byte reports a count of 7 is Data, 8 is Bad and 170 is Overflow. Data is tested first,
  // so in a report of 172 bytes or more a count of 170 means data.
  if (count <= length - 2) return {InputReportKind::Data, count, report.subspan(2, count)};
  if (count >= length && count == OverflowMarker) return {InputReportKind::Overflow, count, {}};
  return {InputReportKind::Bad, count, {}};
}

void ReportSlots::iterator::SkipEmpty() {
  while (pos_ < buffer_.size()) {
    const std::size_t countAt = length_ >= 2 ? pos_ + 1 : pos_;
    if (buffer_[countAt] != 0) return;
    // The buffer is a whole number of slots, so stepping lands exactly on its size, which is what
    // end() compares with. A report length of 0 gives an empty buffer, so the loop does not spin.
    pos_ += length_;
  }
}

ReportSlots::ReportSlots(std::span<const uint8_t> buffer, std::size_t reportLength)
    : length_(reportLength), slots_(reportLength == 0 ? 0 : buffer.size() / reportLength) {
  buffer_ = buffer.first(slots_ * length_);
}

CommandReport BuildCommandReport(uint8_t reportId, uint8_t command, uint8_t argument,
                                 std::size_t featureReportByteLength) {
  CommandReport result;
  result.command = command;
  result.featureReportByteLength = featureReportByteLength;
  result.requiredLength = RequiredCommandReportLength(command);
  if (featureReportByteLength < result.requiredLength) {
    result.error = CommandReportError::TooShort;
    return result;
  }
  result.bytes.assign(featureReportByteLength, 0);
  result.bytes[0] = reportId;
  result.bytes[1] = command;
  if (featureReportByteLength > 2) result.bytes[2] = argument;
  return result;
}

std::string DescribeError(const CommandReport &report) {
  switch (report.error) {
    case CommandReportError::None:
      return {};
    case CommandReportError::TooShort: {
      const std::size_t n = report.featureReportByteLength;
      return "the feature report of the device is " + std::to_string(n) +
             (n == 1 ? " byte" : " bytes") + " long, bridge command " +
             std::to_string(report.command) + " needs " + std::to_string(report.requiredLength);
    }
  }
  return "unknown error";
}

}  // namespace bridge

#pragma once
// Byte layouts of the bridge's HID reports: the data output reports a send is
// cut into, the data input reports it answers with (and the read buffer that
// holds several of them), and the feature report of a configuration command.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace bridge {

// Identity of the bridge and of its command value.
inline constexpr uint16_t BridgeVendorId = 0x1209;  // default; a setting may override it
inline constexpr uint16_t BridgeUsagePage = 0xFF80;
inline constexpr uint16_t BridgeUsage = 0x0001;

// Data reports.
inline constexpr std::size_t DataReportSize = 9;      // every output report, report ID included
inline constexpr std::size_t DataBytesPerReport = 7;  // data bytes one output report carries
inline constexpr uint8_t OverflowMarker = 170;        // count of the bridge's overflow notice

// Configuration command bytes. The speed command byte is the index of the
// speed in the list "Default", "4800", "9600", "19200", "38400", "57600".
inline constexpr uint8_t BridgeCmdSpeedDefault = 0;
inline constexpr uint8_t BridgeCmdSpeed4800 = 1;
inline constexpr uint8_t BridgeCmdSpeed9600 = 2;
inline constexpr uint8_t BridgeCmdSpeed19200 = 3;
inline constexpr uint8_t BridgeCmdSpeed38400 = 4;
inline constexpr uint8_t BridgeCmdSpeed57600 = 5;
inline constexpr uint8_t BridgeCmdFlowOff = 10;
inline constexpr uint8_t BridgeCmdFlowOn = 11;
inline constexpr uint8_t BridgeCmdBufferLimit = 12;  // argument: the limit, 0..255

// HID report-type numbering.
enum class ReportType : uint8_t { Input = 0, Output = 1, Feature = 2 };

// ---- Output reports -------------------------------------------------------

// One data output report: byte 0 = report ID 0, byte 1 = count, then up to
// 7 data bytes; the bytes behind the data are 0.
using OutputReport = std::array<uint8_t, DataReportSize>;

// Number of output reports a send of n bytes takes: n div 7 + 1, so a send
// whose length is a multiple of 7 ends with a report of count 0. An empty
// send takes no report (it is never sent).
constexpr std::size_t OutputReportCount(std::size_t n) {
  return n == 0 ? 0 : n / DataBytesPerReport + 1;
}

// Report `index` of the send `data` (0 <= index < OutputReportCount), built
// without allocating. Throws std::out_of_range for an index outside the send.
OutputReport BuildOutputReport(std::span<const uint8_t> data, std::size_t index);

// All output reports of the send `data`, in the order they are written.
std::vector<OutputReport> CutIntoOutputReports(std::span<const uint8_t> data);

// ---- Input reports ---------------------------------------------------------

enum class InputReportKind {
  Empty,     // count 0: an empty slot, never handed on
  Data,      // count 1 .. L-2: carries `count` data bytes
  Overflow,  // count >= L and == OverflowMarker: the bridge's buffer overflowed
  Bad,       // any other count (including L-1), or a report too short to hold a count
};

struct InputReportInfo {
  InputReportKind kind = InputReportKind::Bad;
  uint8_t count = 0;              // byte 1; 0 when the report has no byte 1
  std::span<const uint8_t> data;  // the data bytes of a Data report, else empty
};

// Judges one input report of length L = report.size(). Never reads past the
// report. A count of exactly L-1 names a byte the report does not hold, so
// such a report is Bad, like any report too short to have a count byte.
InputReportInfo JudgeInputReport(std::span<const uint8_t> report);

// The non-empty slots of a read buffer of N slots of reportLength bytes each,
// in slot order. A slot is empty when its count byte is 0 (the buffer is
// zeroed before every read); a slot too short to hold a count byte is empty
// when its only byte is 0. A trailing partial slot is not a slot.
class ReportSlots {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::span<const uint8_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::span<const uint8_t>;

    iterator() = default;
    std::span<const uint8_t> operator*() const { return buffer_.subspan(pos_, length_); }
    iterator &operator++() {
      pos_ += length_;
      SkipEmpty();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator &a, const iterator &b) { return a.pos_ == b.pos_; }

   private:
    friend class ReportSlots;
    iterator(std::span<const uint8_t> buffer, std::size_t length, std::size_t pos)
        : buffer_(buffer), length_(length), pos_(pos) {
      SkipEmpty();
    }
    void SkipEmpty();

    std::span<const uint8_t> buffer_;
    std::size_t length_ = 0;
    std::size_t pos_ = 0;  // start of the current slot; buffer_.size() past the last
  };

  ReportSlots(std::span<const uint8_t> buffer, std::size_t reportLength);

  std::size_t slotCount() const { return slots_; }
  iterator begin() const { return {buffer_, length_, 0}; }
  iterator end() const { return {buffer_, length_, slots_ * length_}; }

 private:
  std::span<const uint8_t> buffer_;  // exactly slots_ * length_ bytes
  std::size_t length_;
  std::size_t slots_;
};

// ---- Configuration command -------------------------------------------------

enum class CommandReportError {
  None,
  TooShort,  // the device's feature report cannot hold the command
};

// A built command report, or why none could be built (bytes then empty).
struct CommandReport {
  std::vector<uint8_t> bytes;
  CommandReportError error = CommandReportError::None;
  uint8_t command = 0;
  std::size_t featureReportByteLength = 0;  // the length asked for
  std::size_t requiredLength = 0;           // bytes the command needs

  explicit operator bool() const { return error == CommandReportError::None; }
};

// Bytes of a feature report the command needs: 3 for BridgeCmdBufferLimit
// (its argument), 2 for every other command.
constexpr std::size_t RequiredCommandReportLength(uint8_t command) {
  return command == BridgeCmdBufferLimit ? 3 : 2;
}

// The zero-filled feature report of featureReportByteLength bytes: byte 0 =
// reportId, byte 1 = command, byte 2 = argument when the report has a byte 2
// (commands other than the buffer limit take argument 0). TooShort when the
// length cannot hold the command; nothing must be sent then.
CommandReport BuildCommandReport(uint8_t reportId, uint8_t command, uint8_t argument,
                                 std::size_t featureReportByteLength);

// A message for a failed build, e.g. "the feature report of the device is
// 2 bytes long, bridge command 12 needs 3"; empty for a built report.
std::string DescribeError(const CommandReport &report);

}  // namespace bridge

#pragma once
// The bridge as the host sees it before any byte moves: its USB identity and
// report descriptor, the layout of its reports, its buffers' sizes, the
// configuration commands and the settings they change, its power, and what
// it counts. DeviceState holds the settings and the power; it is a plain
// object (BridgeModel keeps it under its lock).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace sim {

// Identity (USB descriptors of the bridge).
inline constexpr uint16_t kVendorId = 0x1209;
inline constexpr uint16_t kProductId = 0x0B71;
inline constexpr uint16_t kReleaseNumber = 0x0100;
inline constexpr char kManufacturer[] = "Halvoric";
inline constexpr char kProduct[] = "Virtual USB-RS232 Bridge";
inline constexpr char kSerialNumber[] = "VB0001";
inline constexpr uint16_t kUsagePage = 0xFF80;  // top-level collection and command value
inline constexpr uint16_t kUsage = 0x0001;

// Report geometry: 8 bytes each, no report IDs (9 with the ID byte in the
// Windows layout).
inline constexpr size_t kReportBytes = 8;
inline constexpr size_t kDataBytesPerReport = 7;
inline constexpr uint8_t kOverflowCount = 170;

// The bridge's buffers. The transmit buffer (USB -> serial) makes the USB
// side wait (NAK) when full; the receive buffer (serial -> USB) holds at most
// the buffer limit and loses the excess.
inline constexpr size_t kTransmitBufferBytes = 64;
// The PC end's transmit queue as the bridge keeps it for a pty line (a
// PC's serial driver buffers about as much); beyond it the pty fills and
// the PC's writes wait.
inline constexpr size_t kPcQueueBytes = 4096;
inline constexpr uint8_t kPowerUpBufferLimit = 40;

// Configuration commands (feature report byte 1).
inline constexpr uint8_t kCmdSpeedLast = 5;  // 0..5: speed index
inline constexpr uint8_t kCmdFlowOff = 10;
inline constexpr uint8_t kCmdFlowOn = 11;
inline constexpr uint8_t kCmdBufferLimit = 12;

// Baud rate of speed index 0..5 ("Default" is 9600); 0 for another index.
constexpr unsigned BaudForSpeedIndex(uint8_t index) {
  constexpr unsigned kBauds[] = {9600, 4800, 9600, 19200, 38400, 57600};
  return index < std::size(kBauds) ? kBauds[index] : 0;
}

// The bus's 1 ms frames. Every bridge of a process shares their grid, as the
// devices of one host controller do.
inline constexpr std::chrono::steady_clock::duration kUsbFrame = std::chrono::milliseconds(1);
// The first point of a grid of `period` (shifted by `offset`) after t.
inline std::chrono::steady_clock::time_point NextOnGrid(
    std::chrono::steady_clock::time_point t, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::duration offset = {}) {
  const auto since = t.time_since_epoch() - offset;
  return std::chrono::steady_clock::time_point((since / period + 1) * period + offset);
}
// The first frame at or after t.
inline std::chrono::steady_clock::time_point FrameFrom(std::chrono::steady_clock::time_point t) {
  return t.time_since_epoch() % kUsbFrame == std::chrono::steady_clock::duration::zero()
             ? t
             : NextOnGrid(t, kUsbFrame);
}

// The bridge's report descriptor: vendor page 0xFF80, usage 1, one
// application collection with an 8-byte input, an 8-byte output and an
// 8-byte feature report (the feature value has page 0xFF80, usage 1).
std::span<const uint8_t> ReportDescriptor();

// What a byte becomes on a line whose two ends run at different speeds: a
// deterministic transform that leaves no byte value unchanged.
uint8_t GarbleByte(uint8_t b);

enum class Direction { UsbToSerial, SerialToUsb };

enum class OutputResult {
  Accepted,  // taken (a report with a count above 7 is taken and ignored)
  Busy,      // the transmit buffer has no room or this USB frame is used: retry
  Refused,   // malformed (length or report ID), or the bridge is powered off
};

struct Counters {
  uint64_t outputReports = 0;     // data output reports taken
  uint64_t badOutputReports = 0;  // output reports ignored: count above 7 or missing bytes
  uint64_t refusedOutputReports = 0;
  uint64_t bytesToSerial = 0;    // bytes put on the serial line
  uint64_t bytesFromSerial = 0;  // bytes received on the serial line
  uint64_t inputReports = 0;     // input reports the host took
  uint64_t bytesToUsb = 0;       // data bytes in those reports
  uint64_t bytesLost = 0;        // lost past the buffer limit
  uint64_t overflowNotices = 0;  // overflow notices queued (episodes and injected)
  uint64_t bytesLostAtPc = 0;    // the PC end did not take them (its buffer full)
  uint64_t bytesPurgedAtPc = 0;  // the PC end purged them before the line took them
  uint64_t bytesGarbled = 0;     // sent or received while the two speeds differed
  uint64_t bytesDropped = 0;     // by DropNextByte
  uint64_t bytesCorrupted = 0;   // by CorruptNextByte
  uint64_t featureReportsAccepted = 0;
  uint64_t featureReportsRefused = 0;
};

// The bridge's power and the settings its commands change. Power-up (and
// every power change) restores speed Default, flow control off and buffer
// limit 40; each change of power starts a new epoch, so that what was made
// before it can be told apart.
class DeviceState {
 public:
  using Clock = std::chrono::steady_clock;

  bool Powered() const { return powered_; }
  uint64_t Epoch() const { return epoch_; }
  // False when the bridge had that power already (nothing changes).
  bool SetPowered(bool on);

  // One feature report, report ID first: exactly 9 bytes, ID 0 and a known
  // command (0..5 speed, 10 and 11 flow control, 12 buffer limit from byte
  // 2). False for anything else, which changes nothing.
  bool Apply(std::span<const uint8_t> report);

  uint8_t SpeedIndex() const { return speedIndex_; }
  unsigned Baud() const { return BaudForSpeedIndex(speedIndex_); }
  // One byte on the wire: 10 bit times (start, 8 data, stop) at the speed.
  Clock::duration ByteTime() const;
  bool FlowOn() const { return flowOn_; }
  uint8_t BufferLimit() const { return limit_; }

 private:
  void ResetSettings();

  bool powered_ = true;
  uint64_t epoch_ = 0;
  uint8_t speedIndex_ = 0;
  bool flowOn_ = false;
  uint8_t limit_ = kPowerUpBufferLimit;
};

}  // namespace sim

#pragma once
// What a serial port tells a listener of every chunk it moves: the bytes
// written (what left, or the errno of a failed write) and the bytes read,
// with the state of the line at that moment where the port has one. A
// capture listens here, so that the window and halvoric-cli are recorded
// alike. Called on the port's thread while its call is in progress.
#include <cstdint>
#include <optional>
#include <span>

namespace serial {

// Modem line bits of LineState.
namespace line {
inline constexpr int kCts = 0x01;
inline constexpr int kDcd = 0x02;
inline constexpr int kDsr = 0x04;
inline constexpr int kRts = 0x08;
inline constexpr int kDtr = 0x10;
inline constexpr int kRing = 0x20;
}  // namespace line

// The modem lines and the error counters of the line; empty where the port
// has none (a pseudo-terminal).
struct LineState {
  std::optional<int> modemLines;  // line::k* bits
  struct Counts {
    int frame = 0, parity = 0, brk = 0, overrun = 0, bufferOverrun = 0;
  };
  std::optional<Counts> counts;
};

class PortTap {
 public:
  virtual ~PortTap() = default;
  virtual void Written(std::span<const uint8_t> bytes, int error, const LineState &line) = 0;
  virtual void Read(std::span<const uint8_t> bytes, const LineState &line) = 0;
};

}  // namespace serial

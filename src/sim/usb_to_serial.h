#pragma once
// The bridge's USB -> serial path: output reports taken at most one per 1 ms
// frame into the transmit buffer (64 bytes; a report without room is
// answered Busy), the serial line shifting each byte out in ten bit times at
// the bridge's speed, and the bytes handed to the PC end. A line without
// flow control does not wait: what the PC end cannot take is lost. With
// hardware flow control on both ends the line waits for a PC end that is
// full. While the line streams, the PC end is written to in pieces 8 ms
// apart, the first and last byte of a burst at once.
//
// A plain object: every call gets the time it stands for, so tests drive it
// with made-up times; BridgeModel calls it under its lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "sim/device_state.h"
#include "sim/pc_end.h"

namespace sim {

class TransmitPath {
 public:
  using Clock = std::chrono::steady_clock;

  // The first time at which an output report may take a frame: one per
  // frame of the bus's 1 ms grid, as the host schedules them (a write a
  // little before a full millisecond after the last one still gets the
  // next frame, but never two within half a frame).
  Clock::time_point NextSlot() const;
  // One data output report at `now` (report ID first, 2..9 bytes, ID 0:
  // the caller refuses the rest). Busy when this frame is used or the
  // buffer has no room for its bytes; a count above 7, or above the bytes
  // it carries, is taken off the bus and ignored.
  // The line moves on to `now` first (see Move).
  using SentTap = std::function<void(std::span<const uint8_t> bytes)>;
  OutputResult Take(std::span<const uint8_t> report, Clock::time_point now, const PathContext &c,
                    const SentTap *sent = nullptr);

  // Moves the line on to `now`: bytes leave the buffer one per byte time
  // (a byte starts once the line is free and its report was taken) and
  // wait for the PC end; `sent`, if set, sees those bytes once, in order.
  // True when room was freed in the buffer.
  bool Move(Clock::time_point now, const PathContext &c, const SentTap *sent = nullptr);
  // Writes what waits to the PC end when a write is due.
  void Flush(Clock::time_point now, const PathContext &c);

  // When the path next wants a pass (max: never), and whether it waits for
  // the PC end to take bytes (the pty's room wakes it then).
  Clock::time_point Due(const PathContext &c) const;
  bool WaitsForPc() const { return pcFull_; }

  // When the buffer has room for `bytes` more data bytes: min when it has
  // now, max when nothing on the line frees it.
  Clock::time_point RoomAt(size_t bytes, Clock::duration byteTime) const;
  size_t Buffered() const { return transmit_.size(); }
  // Bytes off the line that the PC end has not been given yet.
  size_t PcPending() const { return pcPending_.size(); }
  // Nothing left to carry: no byte in the buffer or on the line, and every
  // byte handed to the PC end.
  bool Idle() const { return transmit_.empty() && !busy_ && pcPending_.empty(); }

  // Power change: every buffer empties and the line is free.
  void Reset();
  // The PC end went away with whatever waited for it.
  void DropPcSide();

 private:
  struct Waiting {
    uint8_t byte;
    Clock::time_point taken;  // when its output report was taken
  };
  void TakeFrame(Clock::time_point now);

  std::deque<Waiting> transmit_;
  bool busy_ = false;  // a byte is on the line, done at done_
  uint8_t byte_ = 0;
  Clock::time_point done_{};
  Clock::time_point lineFree_{};  // the line can start the next byte
  Clock::time_point lastOutput_{};
  Clock::time_point nextOutFrame_{};  // the next 1 ms frame an output report may take
  std::vector<uint8_t> pcPending_;    // bytes the PC end has not taken yet
  bool pcFull_ = false;               // the PC end refused bytes while flow control holds
  Clock::time_point pcWriteDue_{};    // the next write of pcPending_ while the line streams
};

}  // namespace sim

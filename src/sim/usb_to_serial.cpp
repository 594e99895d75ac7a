#include "sim/usb_to_serial.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sim/fault_injector.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

// How far apart the line's bytes are written to the PC end while it streams.
constexpr auto kPcWritePeriod = std::chrono::duration_cast<TransmitPath::Clock::duration>(8ms);

}  // namespace

TransmitPath::Clock::time_point TransmitPath::NextSlot() const {
  return std::max(lastOutput_ + kUsbFrame / 2, nextOutFrame_ - kUsbFrame / 4);
}

OutputResult TransmitPath::Take(std::span<const uint8_t> report, Clock::time_point now,
                                const PathContext &c, const SentTap *sent) {
  if (now < NextSlot()) return OutputResult::Busy;
  const size_t count = report[1];
  // The line has gone on since the clock's last pass: room is counted now.
  Move(now, c, sent);
  if (count > kDataBytesPerReport || count > report.size() - 2) {
    // The bridge takes the report off the bus and ignores it.
    TakeFrame(now);
    ++c.counters->badOutputReports;
    return OutputResult::Accepted;
  }
  if (transmit_.size() + count > kTransmitBufferBytes) return OutputResult::Busy;
  for (size_t i = 0; i < count; ++i) transmit_.push_back({report[2 + i], now});
  TakeFrame(now);
  ++c.counters->outputReports;
  return OutputResult::Accepted;
}

void TransmitPath::TakeFrame(Clock::time_point now) {
  lastOutput_ = now;
  nextOutFrame_ = std::max(nextOutFrame_, now) + kUsbFrame;
}

bool TransmitPath::Move(Clock::time_point now, const PathContext &c, const SentTap *sent) {
  const size_t pendingBefore = pcPending_.size();
  bool freed = false;
  for (;;) {
    if (busy_) {
      if (done_ > now) break;
      uint8_t b = byte_;
      // Asked once per pass or call, when the first byte leaves.
      if (c.pc->SpeedsDiffer(c.baud, now)) {
        b = GarbleByte(b);
        ++c.counters->bytesGarbled;
      }
      ++c.counters->bytesToSerial;
      if (c.pc->Ok()) pcPending_.push_back(b);
      busy_ = false;
      lineFree_ = done_;
    }
    // With flow control on both ends the bridge waits while the PC end is full.
    if (transmit_.empty() || pcFull_) break;
    // A byte starts once the line is free and its report has been taken.
    const Clock::time_point start = std::max(lineFree_, transmit_.front().taken);
    if (start > now) break;
    const uint8_t b = transmit_.front().byte;
    transmit_.pop_front();
    freed = true;
    const std::optional<uint8_t> out = c.faults->Pass(Direction::UsbToSerial, b, c.counters);
    if (!out) continue;
    byte_ = *out;
    busy_ = true;
    done_ = start + c.byteTime;
  }
  if (sent && *sent && pcPending_.size() > pendingBefore) {
    (*sent)({pcPending_.data() + pendingBefore, pcPending_.size() - pendingBefore});
  }
  return freed;
}

void TransmitPath::Flush(Clock::time_point now, const PathContext &c) {
  if (pcPending_.empty() || !c.pc->Ok()) return;
  // While the line streams, the PC end gets its bytes in pieces
  // kPcWritePeriod apart, as a USB-serial adapter's latency timer hands
  // them on (each write to a pty costs the kernel a work item); the first
  // byte of a burst and its last go at once. A PC end that holds the line
  // back is written to as soon as it has room.
  const bool lineIdle = !busy_ && transmit_.empty();
  if (!pcFull_ && !lineIdle && now < pcWriteDue_) return;
  pcWriteDue_ = lineIdle ? Clock::time_point{} : NextOnGrid(now, kPcWritePeriod);
  const ssize_t n = ::write(c.pc->Line()->Fd(), pcPending_.data(), pcPending_.size());
  if (n > 0) {
    pcPending_.erase(pcPending_.begin(), pcPending_.begin() + n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    c.pc->Fail("cannot write to", errno);
    pcPending_.clear();
    pcFull_ = false;
    return;
  }
  if (!pcPending_.empty() && !c.holdForPc) {
    // A line without flow control does not wait: the PC end loses what it
    // cannot take.
    c.counters->bytesLostAtPc += pcPending_.size();
    pcPending_.clear();
  }
  // A line held for the PC end goes on from now.
  if (pcFull_ && pcPending_.empty()) lineFree_ = std::max(lineFree_, now);
  pcFull_ = !pcPending_.empty();
}

TransmitPath::Clock::time_point TransmitPath::Due(const PathContext &c) const {
  constexpr auto kNever = Clock::time_point::max();
  // Held by the PC end: its room wakes the clock; the byte on the line ends.
  if (pcFull_) return busy_ ? done_ : kNever;
  // The line's bytes are moved when the next write to the PC end is due,
  // or once the line has sent its last.
  auto due = pcPending_.empty() ? kNever : pcWriteDue_;
  if (busy_) {
    due = std::min(due, transmit_.empty() ? done_ : std::max(done_, pcWriteDue_));
  } else if (!transmit_.empty()) {
    // The next report's bytes start later.
    const auto start = std::max(lineFree_, transmit_.front().taken);
    due = std::min(due, std::max(start + c.byteTime, pcWriteDue_));
  }
  return due;
}

TransmitPath::Clock::time_point TransmitPath::RoomAt(size_t bytes, Clock::duration byteTime) const {
  const size_t wanted = transmit_.size() + bytes;
  if (wanted <= kTransmitBufferBytes) return Clock::time_point::min();
  if (!busy_) return Clock::time_point::max();
  // Room comes as the line takes bytes from the buffer, one per byte time
  // after the one on the line.
  const auto leave = static_cast<int64_t>(wanted - kTransmitBufferBytes) - 1;
  return done_ + byteTime * leave;
}

void TransmitPath::Reset() {
  transmit_.clear();
  busy_ = false;
  lineFree_ = {};
  DropPcSide();
  pcWriteDue_ = {};
}

void TransmitPath::DropPcSide() {
  pcPending_.clear();
  pcFull_ = false;
}

}  // namespace sim

#include "sim/serial_to_usb.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "sim/fault_injector.h"

namespace sim {
namespace {

constexpr size_t kMaxReadBatch = 512;

}  // namespace

bool ReceivePath::Held(const PathContext &c) const {
  return receive_.size() + inFlight_.size() >= c.limit && c.holdForPc;
}

void ReceivePath::Arrive(uint8_t byte, const PathContext &c) {
  ++c.counters->bytesFromSerial;
  const std::optional<uint8_t> b = c.faults->Pass(Direction::SerialToUsb, byte, c.counters);
  if (!b) return;
  if (receive_.size() >= c.limit) {
    ++c.counters->bytesLost;
    if (!overflowEpisode_) {
      overflowEpisode_ = true;
      injected_.push_back(Report{kOverflowCount});
      ++c.counters->overflowNotices;
    }
    return;
  }
  receive_.push_back(*b);
}

// Reads what the PC end sent into the PC's queue until it holds upTo bytes
// or nothing more waits; a purge of the PC's output empties it first.
void ReceivePath::Pull(size_t upTo, const PathContext &c) {
  std::array<uint8_t, kMaxReadBatch> buf;
  while (c.pc->Ok()) {
    const size_t room = upTo > pcQueue_.size() ? upTo - pcQueue_.size() : 0;
    bool purged = false;
    const ssize_t n = c.pc->Line()->ReadFromPc(buf.data(), std::min(room, buf.size()), &purged);
    if (purged) {
      // Everything taken off before is older than the purge.
      c.counters->bytesPurgedAtPc += pcQueue_.size();
      pcQueue_.clear();
    }
    if (n > 0) {
      pcQueue_.insert(pcQueue_.end(), buf.begin(), buf.begin() + n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) c.pc->Fail("cannot read from", errno);
    // A full queue that a purge emptied has room for what waits behind it.
    if (n == 0 && purged) continue;
    return;
  }
}

void ReceivePath::Move(Clock::time_point frame, Clock::time_point now, bool powered,
                       const PathContext &c) {
  while (!inFlight_.empty() && inFlight_.front().done <= frame) {
    Arrive(inFlight_.front().byte, c);
    inFlight_.pop_front();
  }
  if (!c.pc->Ok()) return;
  const bool pty = c.pc->IsPty();
  const bool readable = !pty || pcReadable_;
  if (pty) pcReadable_ = false;
  if (!powered) {
    // No power: whatever arrives on the line is lost, and what the PC's
    // queue held with it.
    pcQueue_.clear();
    while (readable) {
      Pull(kMaxReadBatch, c);
      if (pcQueue_.empty()) break;
      pcQueue_.clear();
    }
    continuing_ = false;
    return;
  }
  // A pty's bytes are the PC's transmit queue as soon as they are written;
  // a tty's arrive from its own line and are taken as this one carries them.
  if (pty && readable) Pull(kPcQueueBytes, c);
  if (!inFlight_.empty() || lineFree_ > frame || Held(c)) return;
  const auto bt = c.byteTime;
  // A byte found while the line was busy came right behind the previous one;
  // after an idle line it starts at this frame. One read takes what the line
  // carries until a frame past now, so that a pass reads once.
  const Clock::time_point start = continuing_ ? std::max(lineFree_, frame - 2 * kUsbFrame) : frame;
  size_t slots = static_cast<size_t>((now + kUsbFrame - start) / bt);
  slots = std::clamp<size_t>(slots, 1, kMaxReadBatch);
  if (c.holdForPc) {
    const size_t held = receive_.size() + inFlight_.size();
    slots = std::min<size_t>(slots, c.limit > held ? c.limit - held : 0);
    if (slots == 0) return;
  }
  if (!pty) Pull(slots, c);
  const size_t n = std::min(slots, pcQueue_.size());
  if (n == 0) {
    continuing_ = false;
    return;
  }
  const bool garble = c.pc->SpeedsDiffer(c.baud, now);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = pcQueue_.front();
    pcQueue_.pop_front();
    if (garble) {
      b = GarbleByte(b);
      ++c.counters->bytesGarbled;
    }
    inFlight_.push_back({b, start + bt * static_cast<Clock::rep>(i + 1)});
  }
  lineFree_ = start + bt * static_cast<Clock::rep>(n);
  continuing_ = true;
  while (!inFlight_.empty() && inFlight_.front().done <= frame) {
    Arrive(inFlight_.front().byte, c);
    inFlight_.pop_front();
  }
}

void ReceivePath::SkipIdleFrames(Clock::time_point now) {
  if (!Waiting()) nextFrame_ = std::max(nextFrame_, FrameFrom(now));
}

void ReceivePath::ResumeFrames(Clock::time_point now) {
  nextFrame_ = std::max(nextFrame_, FrameFrom(now));
}

void ReceivePath::Postpone(Clock::duration paused) {
  for (InFlight &b : inFlight_) b.done += paused;
  if (continuing_) lineFree_ += paused;
}

bool ReceivePath::CarriesReport(bool catchingUp, size_t limit) const {
  if (!injected_.empty()) return true;
  if (receive_.empty()) return false;
  const bool partial =
      receive_.size() < kDataBytesPerReport && receive_.size() + kDataBytesPerReport < limit;
  return !(catchingUp && partial);
}

void ReceivePath::PassFrame(Clock::time_point frame, Clock::time_point now) {
  // The next frame, or the first from now once the line is quiet.
  const bool quiet = receive_.empty() && inFlight_.empty();
  nextFrame_ = quiet ? std::max(frame + kUsbFrame, FrameFrom(now)) : frame + kUsbFrame;
}

ReceivePath::Offer ReceivePath::NextReport() const {
  Offer o;
  if (!injected_.empty()) {
    o.report = injected_.front();
    o.injected = true;
    return o;
  }
  o.data = std::min(receive_.size(), kDataBytesPerReport);
  o.report[0] = static_cast<uint8_t>(o.data);
  std::copy_n(receive_.begin(), o.data, o.report.begin() + 1);
  return o;
}

size_t ReceivePath::MarkSeen(const Offer &offer) {
  const size_t seen = std::min(receiveSeen_, offer.data);
  receiveSeen_ = std::max(receiveSeen_, offer.data);
  return offer.data - seen;
}

void ReceivePath::Taken(const Offer &offer, Clock::time_point frame, Counters *counters) {
  if (offer.injected) {
    injected_.pop_front();
  } else {
    receive_.erase(receive_.begin(), receive_.begin() + static_cast<std::ptrdiff_t>(offer.data));
    receiveSeen_ -= std::min(receiveSeen_, offer.data);
    counters->bytesToUsb += offer.data;
  }
  if (receive_.empty()) overflowEpisode_ = false;
  ++counters->inputReports;
  nextFrame_ = frame + kUsbFrame;
}

void ReceivePath::Inject(const Report &report, Clock::time_point now, Counters *counters) {
  // Frames in which nothing waited passed unused: the report takes the
  // next one from now.
  SkipIdleFrames(now);
  injected_.push_back(report);
  if (report[0] == kOverflowCount) ++counters->overflowNotices;
}

ReceivePath::Clock::time_point ReceivePath::LineDue(const PathContext &c) const {
  if (!inFlight_.empty()) return inFlight_.front().done;
  // The PC's queue no longer wakes the clock through the line's descriptor
  // once taken off it: its next byte goes when the line is free.
  if (c.pc->Ok() && (continuing_ || !pcQueue_.empty()) && !Held(c)) return lineFree_;
  return Clock::time_point::max();
}

short ReceivePath::PollEvents(bool powered, const PathContext &c) const {
  if (!c.pc->Ok()) return 0;
  if (c.pc->IsPty()) {
    // The PC's bytes are taken as they come while the queue has room; its
    // purges are seen even when it is full.
    return static_cast<short>(POLLPRI | (pcQueue_.size() < kPcQueueBytes ? POLLIN : 0));
  }
  return inFlight_.empty() && !continuing_ && !(powered && Held(c)) ? POLLIN : 0;
}

size_t ReceivePath::QueuedReports(uint8_t count) const {
  return static_cast<size_t>(std::count_if(injected_.begin(), injected_.end(),
                                           [count](const Report &r) { return r[0] == count; }));
}

void ReceivePath::Reset(Clock::time_point now) {
  inFlight_.clear();
  lineFree_ = {};
  continuing_ = false;
  receive_.clear();
  receiveSeen_ = 0;
  overflowEpisode_ = false;
  injected_.clear();
  nextFrame_ = FrameFrom(now);
}

}  // namespace sim

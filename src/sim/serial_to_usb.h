#pragma once
// The bridge's serial -> USB path: the PC end's transmit queue (on a pty the
// bridge takes the PC's bytes off at once, up to 4096, so that the PC's
// output purge can empty it), the serial line carrying each byte in ten bit
// times at the bridge's speed, the receive buffer with its buffer limit (a
// byte past it is lost, and the first loss of an episode queues one overflow
// notice; the episode ends once the buffer has run empty), and the input
// reports: at most one per 1 ms frame, injected and overflow reports ahead of
// up to seven data bytes. With hardware flow control on both ends the line
// holds the PC back at the limit instead of losing bytes.
//
// A plain object: every call gets the time it stands for, so tests drive it
// with made-up times; BridgeModel calls it under its lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>

#include "sim/device_state.h"
#include "sim/pc_end.h"

namespace sim {

class ReceivePath {
 public:
  using Clock = std::chrono::steady_clock;
  using Report = std::array<uint8_t, kReportBytes>;

  // The line's poll said that something waits on a pty (a write or a
  // purge of the PC end); a pty is read only then.
  void MarkReadable() { pcReadable_ = true; }
  bool Readable() const { return pcReadable_; }

  // Moves the line on: bytes whose last bit came by `frame` go to the
  // receive buffer, and the line takes from the PC's queue what it carries
  // until just past `now`. Without power whatever arrives is lost.
  void Move(Clock::time_point frame, Clock::time_point now, bool powered, const PathContext &c);

  // --- The frames ----------------------------------------------------------
  // Something waits for a frame: a report, or bytes on the line.
  bool Waiting() const { return !injected_.empty() || !receive_.empty() || !inFlight_.empty(); }
  bool HasReport() const { return !injected_.empty() || !receive_.empty(); }
  // The next frame that may carry a report. Frames in which nothing waits
  // pass unused: the schedule then goes on from the first frame after now.
  Clock::time_point NextFrame() const { return nextFrame_; }
  void SkipIdleFrames(Clock::time_point now);
  // The host took no report for a while: the schedule goes on from now.
  void ResumeFrames(Clock::time_point now);
  // Held off by more than the clock catches up: the line's bytes come that
  // much later, as if the bridge had paused.
  void Postpone(Clock::duration paused);
  // Whether `frame` carries a report: an injected one always; data unless
  // the clock is catching up and the frame would carry less than a full
  // report while the buffer is far from its limit (the next frame takes
  // them, so that a burst of made-up frames is as short as it can be).
  bool CarriesReport(bool catchingUp, size_t limit) const;
  // The frame passes without a report.
  void PassFrame(Clock::time_point frame, Clock::time_point now);

  // The report of the next frame: the first injected report, or a count
  // and up to seven data bytes. `data` is its count of data bytes.
  struct Offer {
    Report report{};
    size_t data = 0;
    bool injected = false;
  };
  Offer NextReport() const;
  // Of the offer's data bytes, those not seen by an earlier offer (a host
  // that refused a report is offered the same bytes again).
  size_t MarkSeen(const Offer &offer);
  // The host took the offer in `frame`: it leaves, and the next frame is
  // the one after.
  void Taken(const Offer &offer, Clock::time_point frame, Counters *counters);

  // An injected report goes ahead of the data, in the next free frame.
  void Inject(const Report &report, Clock::time_point now, Counters *counters);

  // When the path next wants a pass for its line (max: never), and the
  // events of the line's poll it waits for.
  Clock::time_point LineDue(const PathContext &c) const;
  short PollEvents(bool powered, const PathContext &c) const;

  size_t Buffered() const { return receive_.size(); }
  size_t PcQueued() const { return pcQueue_.size(); }
  size_t QueuedReports(uint8_t count) const;

  // Power change: the line, the buffer and the reports go (the PC's queue
  // stays: it is the PC's); frames start again at now.
  void Reset(Clock::time_point now);
  // The PC end went away, and its transmit queue with it.
  void DropPcSide() { pcQueue_.clear(); }

 private:
  struct InFlight {
    uint8_t byte;
    Clock::time_point done;
  };
  // At the limit with flow control on both ends: the PC is held back.
  bool Held(const PathContext &c) const;
  void Arrive(uint8_t byte, const PathContext &c);
  void Pull(size_t upTo, const PathContext &c);

  std::deque<uint8_t> pcQueue_;  // the PC's transmit queue: written, not on the line yet
  bool pcReadable_ = true;
  std::deque<InFlight> inFlight_;
  Clock::time_point lineFree_{};
  bool continuing_ = false;  // the line was busy at the last look
  std::deque<uint8_t> receive_;
  size_t receiveSeen_ = 0;  // bytes at the front of receive_ an offer carried
  bool overflowEpisode_ = false;
  std::deque<Report> injected_;
  Clock::time_point nextFrame_{};
};

}  // namespace sim
